// The link's two ends: for now the code-switch announcement (type 9) by which a
// sender tells its receiver from which item on the other code carries the items.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vrel/link/socket_address.hpp"

namespace quenlor {

inline constexpr std::size_t kCodeSwitchBytes = 10;

enum class LinkCode : std::uint8_t { Sliding = 0, Block = 1 };

struct CodeSwitch {
  std::uint64_t switch_seq = 0;  // the first item the new code carries
  LinkCode code = LinkCode::Sliding;
  // The longer form (18 bytes) our senders write adds two u32: the wire number
  // of the first block that carries item `switch_seq` (a switch to the block
  // code; the reader then numbers block items exactly as the sender did), and
  // the switch's serial, so a reader ignores repeats and late copies of an
  // announcement it already followed.
  std::optional<std::uint32_t> first_block;
  std::optional<std::uint32_t> serial;
  // Where the announcement came from (filled by the reader, not on the wire).
  std::optional<SocketAddress> source;
};

inline constexpr std::size_t kCodeSwitchLongBytes = kCodeSwitchBytes + 8;

std::array<std::uint8_t, kCodeSwitchBytes> code_switch_datagram(const CodeSwitch& s) noexcept;
// The 18-byte form (a missing first block or serial is written as 0).
std::array<std::uint8_t, kCodeSwitchLongBytes> code_switch_datagram_long(const CodeSwitch& s) noexcept;
// None for fewer than 10 bytes; any nonzero code byte names the block code.
std::optional<CodeSwitch> parse_code_switch(std::span<const std::uint8_t> d) noexcept;

}  // namespace quenlor
