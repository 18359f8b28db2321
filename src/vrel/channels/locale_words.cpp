/*
 * Turns locales into words and back through one table, whose order must follow the enum's values
 * because the index is the value.
 */
#include "vrel/channels/locale_words.hpp"

namespace quenlor {

namespace {
constexpr std::string_view kLocales[] = {"anon", "file", "shmfs"};
}

std::string_view locale_name(Locale l) noexcept { return kLocales[static_cast<std::uint32_t>(l) % kLocaleCount]; }
std::optional<Locale> parse_locale(std::string_view word) noexcept { return word_of<Locale>(word, kLocales); }
std::string unknown_locale(std::string_view word) {
  return "unknown locale " + std::string(word) + ", expected anon, file or shmfs";
}

}  // namespace quenlor
