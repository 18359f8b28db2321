// Unpredictable 64-bit values from the kernel's random source, for anything a
// peer must not guess: session identifiers, path-check nonces, challenges.
#pragma once

#include <cstdint>

namespace quenlor {

// Eight bytes of getrandom. It waits only while the kernel's pool is still
// unseeded at boot; a signal just repeats the call.
std::uint64_t random_u64() noexcept;

}  // namespace quenlor
