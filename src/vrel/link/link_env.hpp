// The link's environment switches and its diagnostic lines on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor {

// Read once per process and kept.
bool send_trace_enabled() noexcept;     // QUENLOR_SEND_TRACE is exactly "1"
bool reorder_guard_enabled() noexcept;  // on unless QUENLOR_REORDER_GUARD is exactly "0"
// QUENLOR_PAIR_DEBUG is present (any text, also empty), read when a receiver opens.
bool pair_debug_requested();
// QUENLOR_DGRAM, read each time a link socket opens; none when unset or not text.
std::optional<std::string> dgram_choice();

// Writes one diagnostic line ("quenlor: ..." with its newline) to standard
// error in one write, or to the sink tests install in its place.
void link_diagnostic(std::string_view line);
// For tests: every following diagnostic goes to `sink` (none restores stderr).
void set_link_diagnostic_sink(std::function<void(std::string_view)> sink);

}  // namespace quenlor
