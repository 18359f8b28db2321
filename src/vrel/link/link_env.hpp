// The link's environment switches and its diagnostic lines on standard error.
#pragma once

#include <cstdint>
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

// The bound a sender waits on its reader's acknowledgements, and its reader on
// an item it no longer holds: 10 s. For tests only, QUENLOR_TEST_ACK_WAIT_SECONDS
// (a whole number from 1 to 9) shortens it, so that a test of a gone or deaf
// reader need not wait out the full bound; anything else leaves it. Read each
// time a sender opens, so that a test may set it for its own senders alone.
std::uint64_t link_ack_wait_ns();

// The receive room a link end asks for the socket its peer's words come on
// (the kernel doubles what it grants, and grants at most net.core.rmem_max).
inline constexpr int kPeerReceiveRoom = 8 << 20;

// The room a sender asks for its reader's words: kPeerReceiveRoom. For tests only,
// QUENLOR_TEST_SENDER_RECEIVE_KIB (a whole number of KiB from 1 to 8192)
// asks for that instead, so that a test can show what a socket's default room
// (104 KiB asked, 208 KiB granted) does; anything else leaves it. Read each
// time a sender opens.
int link_sender_receive_room();

// Writes one diagnostic line ("quenlor: ..." with its newline) to standard
// error in one write, or to the sink tests install in its place.
void link_diagnostic(std::string_view line);
// For tests: every following diagnostic goes to `sink` (none restores stderr).
void set_link_diagnostic_sink(std::function<void(std::string_view)> sink);

}  // namespace quenlor
