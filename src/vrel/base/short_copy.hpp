// A copy of a few bytes whose count is known only at run time, done inline: a
// call of the library's copy costs more than the moves themselves at these
// sizes (a ring's 16-byte item took 13 instructions through the call).
#pragma once

#include <cstddef>
#include <cstring>

namespace quenlor {

// Copies n bytes, n at most 64, from src to dst (which do not overlap): two
// copies of one fixed width, from the front and from the back, which overlap
// in the middle when n is not that width.
[[gnu::always_inline]] inline void copy_at_most_64(void* dst, const void* src, std::size_t n) noexcept {
  auto* d = static_cast<std::byte*>(dst);
  const auto* s = static_cast<const std::byte*>(src);
  auto ends = [&]<std::size_t W>() __attribute__((always_inline)) {
    std::memcpy(d, s, W);
    std::memcpy(d + n - W, s + n - W, W);
  };
  if (n >= 16) {
    if (n > 32) ends.template operator()<32>();
    else ends.template operator()<16>();
  } else if (n >= 8) {
    ends.template operator()<8>();
  } else if (n >= 4) {
    ends.template operator()<4>();
  } else if (n != 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace quenlor
