// The three places a locale ring's items may live, and their words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor {

// Stored as a u32 in the locale ring's tag cell.
enum class Locale : std::uint32_t {
  Anon = 0,   // anonymous memory of the calling process
  File = 1,   // mapped files beside the ring's path
  Shmfs = 2,  // named POSIX shared memory
};
inline constexpr std::uint32_t kLocaleCount = 3;

std::string_view locale_name(Locale l) noexcept;
// "anon", "file", "shmfs" exactly; none for any other word.
std::optional<Locale> parse_locale(std::string_view word) noexcept;
// "unknown locale {word}, expected anon, file or shmfs".
std::string unknown_locale(std::string_view word);

// The index of `word` in `names` as an E, or none: the exact, case-sensitive
// match every word parser here makes.
template <class E, std::size_t N>
std::optional<E> word_of(std::string_view word, const std::string_view (&names)[N]) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (word == names[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace quenlor
