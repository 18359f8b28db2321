// The number forms of the wait calibration: how doubles are written into cache
// files and messages, how words are read back, and the range check every
// measured quantity passes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quenlor {

// Shortest text that reads back as the same double, plain notation, no
// fractional part when integral: 150, 0.5, 100000000000000000000, NaN, inf.
std::string number_text(double value);

// The form numbers take inside debug lists: always a fractional part (150.0),
// exponent notation from 1e16 up and below 1e-4 (1e16, 1.5e-5), NaN, inf.
std::string number_debug(double value);

// A decimal float word as cache files hold it (sign, digits, point, exponent,
// inf, infinity, nan). Failure: "cannot parse float from empty string" or
// "invalid float literal".
std::expected<double, std::string> parse_float_word(std::string_view word);

// low <= value <= high, else "{name} {value} lies outside {low} to {high}".
// NaN fails every range.
std::expected<void, std::string> check_range(std::string_view name, double value, double low, double high);

// A double as u64, saturating: negative or NaN gives 0, 2^64 or more the
// largest u64, a fraction is cut off.
std::uint64_t saturating_u64(double value) noexcept;

}  // namespace quenlor
