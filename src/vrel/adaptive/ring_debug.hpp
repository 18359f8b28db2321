// The adaptive ring's debug lines: off unless QUENLOR_RING_DEBUG is set.
#pragma once

#include <string_view>

namespace quenlor {

// Whether debug lines are wanted. The variable is read once per process, the
// first time this is asked: set to any valid text (the empty value included)
// turns the lines on; unset, or not valid text, leaves them off. A later
// change of the variable has no effect.
bool ring_debug_enabled() noexcept;

// Writes "quenlor ring [pid {pid}]: {message}\n" to standard error in one
// write, so lines from several threads never interleave. A failed write is
// ignored. Callers check ring_debug_enabled() first.
void ring_debug_print(std::string_view message) noexcept;

}  // namespace quenlor
