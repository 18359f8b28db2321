/*
 * Runs the monitor-wait spin template on the processor's own instructions, for 32-bit and 64-bit
 * words.
 */
#include "vrel/waits/monitor_wait.hpp"

#include "vrel/waits/monitor_instructions.hpp"

namespace quenlor {

bool monitor_wait_spin(const ParkSpin& setting, const std::uint32_t* word, std::uint32_t expected) noexcept {
  // HardwareMonitor has no state, so each call can make its own.
  HardwareMonitor m;
  return monitor_wait_spin_on(m, setting, word, expected);
}

bool monitor_wait_spin(const ParkSpin& setting, const std::uint64_t* word, std::uint64_t expected) noexcept {
  HardwareMonitor m;
  return monitor_wait_spin_on(m, setting, word, expected);
}

}  // namespace quenlor
