// The link's two ends: for now the code-switch announcement (type 9) by which a
// sender tells its receiver from which item on the other code carries the items.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlor {

inline constexpr std::size_t kCodeSwitchBytes = 10;

enum class LinkCode : std::uint8_t { Sliding = 0, Block = 1 };

struct CodeSwitch {
  std::uint64_t switch_seq = 0;  // the first item the new code carries
  LinkCode code = LinkCode::Sliding;
};

std::array<std::uint8_t, kCodeSwitchBytes> code_switch_datagram(const CodeSwitch& s) noexcept;
// None for fewer than 10 bytes; any nonzero code byte names the block code.
std::optional<CodeSwitch> parse_code_switch(std::span<const std::uint8_t> d) noexcept;

}  // namespace quenlor
