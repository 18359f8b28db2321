/*
 * Turns doubles into text and words back into doubles; a finite value written by number_text comes
 * back unchanged through parse_float_word. Both writers settle non-finite values first, then
 * rearrange the shortest scientific digits from to_chars. Reading strips one sign, leaves the
 * decimal work to from_chars and settles out-of-range words as infinity or zero. The functions
 * share no state.
 */
#include "vrel/waits/wait_calibration_numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace quenlor {

namespace {

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

std::string to_chars_text(double value, std::chars_format format) {
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether an out-of-range decimal (digits, point, exponent) overflowed rather
// than underflowed: the position of its first significant digit decides.
bool overflowed(std::string_view word) {
  // Positions count digits only, not the point. For "1e400", first is 0, point is 1 and the sum is
  // 401, so it overflowed; for "0.001e-400", first is 3, point is 1 and the sum is -402, so it
  // underflowed.
  std::int64_t point = 0, first = -1, index = 0;
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < word.size() && (is_digit(word[i]) || word[i] == '.'); ++i) {
    if (word[i] == '.') {
      seen_point = true;
      continue;
    }
    if (first < 0 && word[i] != '0') first = index;
    ++index;
    if (!seen_point) point = index;
  }
  std::int64_t exponent = 0;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    std::string_view digits = word.substr(i + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing the integer while leaving the sign of
    // the final sum clear for ordinary words.
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return first >= 0 && point - first + exponent > 0;
}

// The shortest round-trip digits in plain notation: to_chars' fixed form would
// print the exact binary value of large numbers (1e23 as 99999999999999991611392).
std::string plain_text(double value) {
  // Callers must have dealt with NaN and infinity already, because the steps below rely on finding
  // an 'e'.
  std::string sci = to_chars_text(value, std::chars_format::scientific);  // "-d.ddde+XX"
  std::string sign = sci[0] == '-' ? "-" : "";
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = sign.size(); i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = std::stoi(sci.substr(e + 1));
  if (digits == "0") return sign + "0";
  // For 1.5e-05 the digits are "15" and the exponent is -5, so four zeros go after the point:
  // 0.000015.
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  // 1.5e+02 has whole = 3 and two digits, so one zero is appended: 150. With 1.2345e+03, whole is
  // 4 and the split below gives 1234.5.
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

std::string number_text(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  return plain_text(value);
}

std::string number_debug(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  double magnitude = std::fabs(value);
  // Zero is excluded here so that it takes the plain branch and prints as 0.0.
  if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    // to_chars writes "1.5e-05" or "1e+16"; the debug form has a bare exponent.
    std::string text = to_chars_text(value, std::chars_format::scientific);
    std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string_view exp(text.c_str() + e + 1);
    bool negative = exp[0] == '-';
    // Scientific output carries a sign even on positive exponents, so one character can be dropped
    // before the leading zeros.
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
  }
  std::string text = plain_text(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::expected<double, std::string> parse_float_word(std::string_view word) {
  if (word.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = word;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::unexpected invalid("invalid float literal");
  // from_chars would take a second sign, "nan(...)" and hexadecimal forms;
  // none of them is a decimal float word.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body.find('(') != std::string_view::npos) {
    return invalid;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole word must be consumed, so "1.5x" fails here. An out-of-range number still passes,
  // because from_chars then points past the matched text.
  if (end != body.data() + body.size()) return invalid;
  if (ec == std::errc::result_out_of_range) {
    value = overflowed(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return invalid;
  }
  // The sign is applied last, so "-0" keeps its negative zero and "-1e400" becomes negative
  // infinity.
  return negative ? -value : value;
}

std::expected<void, std::string> check_range(std::string_view name, double value, double low, double high) {
  if (low <= value && value <= high) return {};
  return std::unexpected(std::string(name) + " " + number_text(value) + " lies outside " + number_text(low) +
                         " to " + number_text(high));
}

std::uint64_t saturating_u64(double value) noexcept {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(value > 0)) return 0;
  // The literal is 2^64. Converting a double that large to u64 is undefined, so it must be caught
  // before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace quenlor
