// How often a link end repeats what its peer may have lost (an
// acknowledgement, a report, a request) once the peer has gone quiet: as often
// as the protocol asks while the peer sends (and for the first 100 ms of its
// silence), then about every half of the silence so far, and at most once a
// second. An idle link then sends a few control datagrams a second, and
// anything from the peer (a resend, a probe) brings the prompt pace back.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quenlor {

inline constexpr std::uint64_t kQuietRepeatMaxNs = 1'000'000'000;
inline constexpr std::uint64_t kQuietAfterNs = 100'000'000;

constexpr std::uint64_t quiet_interval(std::uint64_t every_ns, std::uint64_t quiet_ns) noexcept {
  if (quiet_ns < kQuietAfterNs) return every_ns;
  return std::max(every_ns, std::min(quiet_ns / 2, kQuietRepeatMaxNs));
}

}  // namespace quenlor
