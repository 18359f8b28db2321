#include "vrel/base/random_draw.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace quenlor {

std::uint64_t random_u64() noexcept {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel older than 3.17 lacks the call; a guessable value
      // would defeat every use of this one, so nothing is answered.
      std::abort();
    }
  }
  return value;
}

}  // namespace quenlor
