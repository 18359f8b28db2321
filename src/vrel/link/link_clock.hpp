// The clock and the sleeps of the link's send path, behind one interface so that
// tests can run minutes of link time in milliseconds.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor {

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  // Monotonic nanoseconds.
  virtual std::uint64_t now_ns() = 0;
  // Sleeps on the monotonic clock, resuming for the rest when a signal interrupts.
  virtual void sleep_ns(std::uint64_t ns) = 0;
};

// The system's monotonic clock.
LinkClock& system_link_clock() noexcept;
inline std::uint64_t monotonic_ns() { return system_link_clock().now_ns(); }

// When a datagram reached its socket, on a clock that reads `now_ns`: the
// kernel's receive stamp (wall clock, since the Unix epoch), carried over by
// its age, since the thread that reads it may read it late; `now_ns` where the
// kernel gave none.
std::uint64_t arrival_on_clock(std::uint64_t now_ns, std::optional<std::uint64_t> received_wall_ns) noexcept;

}  // namespace quenlor
