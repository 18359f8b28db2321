/*
 * Packs a code-switch announcement into bytes and reads it back, with integers stored
 * little-endian. The long writer builds on the short one, so the first 10 bytes agree in both
 * forms and the parser reads them the same way.
 */
#include "vrel/link/sens_unified.hpp"

#include <algorithm>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/dgram.hpp"

namespace quenlor {

std::array<std::uint8_t, kCodeSwitchBytes> code_switch_datagram(const CodeSwitch& s) noexcept {
  std::array<std::uint8_t, kCodeSwitchBytes> out{};
  out[0] = kCodeSwitchType;
  store_le(&out[1], s.switch_seq);
  out[9] = static_cast<std::uint8_t>(s.code);
  return out;
}

std::array<std::uint8_t, kCodeSwitchLongBytes> code_switch_datagram_long(const CodeSwitch& s) noexcept {
  std::array<std::uint8_t, kCodeSwitchLongBytes> out{};
  const auto head = code_switch_datagram(s);
  std::copy(head.begin(), head.end(), out.begin());
  store_le(&out[kCodeSwitchBytes], s.first_block.value_or(0));
  store_le(&out[kCodeSwitchBytes + 4], s.serial.value_or(0));
  return out;
}

std::optional<CodeSwitch> parse_code_switch(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < kCodeSwitchBytes || d[0] != kCodeSwitchType) return std::nullopt;
  // Datagrams of 10 to 17 bytes stop here, with block and serial left empty.
  CodeSwitch s{load_le<std::uint64_t>(&d[1]), d[9] != 0 ? LinkCode::Block : LinkCode::Sliding, {}, {}};
  if (d.size() >= kCodeSwitchLongBytes) {
    // A switch to the sliding code has no first block; the 0 written in its place must not pass
    // for block number 0.
    if (s.code == LinkCode::Block) s.first_block = load_le<std::uint32_t>(&d[kCodeSwitchBytes]);
    s.serial = load_le<std::uint32_t>(&d[kCodeSwitchBytes + 4]);
  }
  return s;
}

}  // namespace quenlor
