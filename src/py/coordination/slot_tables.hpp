// The argument rules shared by the tables of participants (Heartbeat,
// FenceClock): capacities, slot indices and the pid of a registration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "py/bind/errors.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor::py {

// 1 to `range.most` slots; a table file of more would be longer than any file can be.
inline PyResult<void> check_table_capacity(std::uint64_t capacity, const SizeRange& range) {
  if (capacity == 0) return count_refused("capacity must be at least one", range, capacity);
  if (capacity > range.most) {
    return count_refused("capacity must be at most " + std::to_string(range.most) +
                             ", or the file would be longer than any file can be",
                         range, capacity);
  }
  return {};
}

// A slot at or past the capacity would reach past the mapping.
inline void check_slot_index(std::uint64_t slot, std::uint64_t capacity) {
  if (slot >= capacity) {
    refuse_argument("slot index " + std::to_string(slot) + " out of range " + std::to_string(capacity));
  }
}

// The pid a registration records: this process's when None; 0 marks a free slot.
inline std::uint32_t registering_pid(std::optional<std::uint32_t> pid) {
  std::uint32_t p = pid ? *pid : static_cast<std::uint32_t>(this_process_id());
  if (p == 0) refuse_argument("pid must be != EMPTY_PID");
  return p;
}

}  // namespace quenlor::py
