// The two futex calls every park and wake uses. Always the shared (not
// process-private) kind: the words live in files mapped by several processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenlor {

// Sleeps while *word == expected, for at most `timeout` (none: no limit).
// Answers whether a signal ended the sleep; whether it was woken, the word
// itself decides.
bool futex_wait_shared(const std::uint32_t* word, std::uint32_t expected,
                       std::optional<std::chrono::nanoseconds> timeout) noexcept;

// Wakes up to `count` threads sleeping on `word`; answers how many it woke (a
// thread that has not gone to sleep yet, or whose process ended, is not one).
int futex_wake_shared(const std::uint32_t* word, int count) noexcept;

}  // namespace quenlor
