// Little-endian integers in byte buffers: the order every file header and every
// datagram of the module uses, whatever the host's own order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quenlor {

template <typename T>
  requires std::is_unsigned_v<T>
constexpr T load_le(const std::uint8_t* p) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(p[i]) << (8 * i);
  return value;
}

template <typename T>
  requires std::is_unsigned_v<T>
constexpr void store_le(std::uint8_t* p, T value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace quenlor
