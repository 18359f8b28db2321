#include "vrel/link/sens_unified.hpp"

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

std::optional<CodeSwitch> parse_code_switch(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < kCodeSwitchBytes || d[0] != kCodeSwitchType) return std::nullopt;
  return CodeSwitch{load_le<std::uint64_t>(&d[1]), d[9] != 0 ? LinkCode::Block : LinkCode::Sliding};
}

}  // namespace quenlor
