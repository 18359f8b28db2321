// How soon a repair goes again. A reader repeats its request until the repair
// arrives (the block code every 12 ms), so while the path holds the first
// repair in a queue, every request after it asks for what is on its way:
// served each time, the repairs fill that queue further, the reader waits
// longer and asks more. A repair sent is therefore left 1.2 round trips (at
// least 18 ms, at most 240 ms) to arrive before it goes again; and each time
// the same thing goes again, it is left twice as long as the time before, up
// to `kResendBackoffCapNs`. The round trip a sender knows is the path's
// least, or none at all while a hole holds its reader back: on a path whose
// queue has grown to seconds (a relay, a router or a host starved of the
// processor) a fixed guard let a missing shard go again forty times a second,
// each copy queued behind the last, and took the path from what the reader
// waited for.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

namespace quenlor {

constexpr std::uint64_t resend_guard_us(std::uint64_t rtt_us) noexcept {
  return std::clamp<std::uint64_t>(rtt_us, 15'000, 200'000) * 12 / 10;
}

inline constexpr std::uint64_t kResendBackoffCapNs = 1'000'000'000;

// How long after its latest copy a thing sent again `times` times (1: once)
// may go once more, given the round trip's guard.
constexpr std::uint64_t resend_backoff_ns(std::uint64_t guard_ns, std::uint32_t times) noexcept {
  std::uint64_t wait = guard_ns;
  for (std::uint32_t n = 1; n < times && wait < kResendBackoffCapNs; ++n) wait *= 2;
  return std::max(guard_ns, std::min(wait, kResendBackoffCapNs));
}

// When each shard of each block was last sent again, and how many times, for
// the blocks still held.
class ShardResends {
 public:
  static constexpr std::size_t kShards = 32;

  // Of the shards of `block` in `mask`, those due: not sent again yet, or
  // longer ago than their backoff from `guard_ns`; they count as sent now.
  std::uint32_t due(std::uint64_t block, std::uint32_t mask, std::uint64_t now_ns, std::uint64_t guard_ns) {
    auto& at = sent_[block];
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
      if (((mask >> i) & 1) == 0) continue;
      Sent& s = at[i];
      if (s.times != 0 && now_ns >= s.at_ns && now_ns - s.at_ns < resend_backoff_ns(guard_ns, s.times)) continue;
      s.at_ns = now_ns;
      ++s.times;
      out |= std::uint32_t{1} << i;
    }
    return out;
  }
  // The shards of `block` in `mask` go again whatever their backoff (to a
  // reader new at the address, which has none of them): each counts from
  // one copy, sent now.
  void sent(std::uint64_t block, std::uint32_t mask, std::uint64_t now_ns) {
    auto& at = sent_[block];
    for (std::size_t i = 0; i < kShards; ++i) {
      if (((mask >> i) & 1) != 0) at[i] = Sent{now_ns, 1};
    }
  }
  // Blocks below `block` are released: their times go.
  void release_below(std::uint64_t block) { sent_.erase(sent_.begin(), sent_.lower_bound(block)); }
  std::size_t blocks() const noexcept { return sent_.size(); }

 private:
  struct Sent {
    std::uint64_t at_ns = 0;
    std::uint32_t times = 0;
  };
  std::map<std::uint64_t, std::array<Sent, kShards>> sent_;
};

}  // namespace quenlor
