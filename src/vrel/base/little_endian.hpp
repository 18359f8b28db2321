// Little-endian integers in byte buffers: the order every file header and every
// datagram of the module uses, whatever the host's own order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quenlor {

// On a little-endian host outside constant evaluation each is one unaligned
// move: the compiler does not always fuse the byte loop into one (a loop of
// eight loads, shifts and ors stood in the receive of every stamped item).
template <typename T>
  requires std::is_unsigned_v<T>
constexpr T load_le(const std::uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      T value;
      std::memcpy(&value, p, sizeof(T));
      return value;
    }
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(p[i]) << (8 * i);
  return value;
}

template <typename T>
  requires std::is_unsigned_v<T>
constexpr void store_le(std::uint8_t* p, T value) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      std::memcpy(p, &value, sizeof(T));
      return;
    }
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace quenlor
