// Reading small texts of the environment and of system and cache files:
// blanks, words, and unsigned decimals with the parser's own error words.
#pragma once

#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor {

inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

inline std::string_view trim_blanks(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The words of a line, split at runs of blanks.
inline std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  for (;;) {
    auto start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    auto end = std::min(line.find_first_of(kBlanks), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

// Words joined by single blanks.
inline std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// An unsigned decimal with an optional leading "+", digits only; the error
// is the parser's words for the first fault found left to right.
template <class T>
std::expected<T, const char*> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  if (s.front() == '+' && s.size() > 1) s.remove_prefix(1);
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace quenlor
