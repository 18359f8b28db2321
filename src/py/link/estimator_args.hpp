// What the link's estimator classes share: the check of a number of
// microseconds, and their reprs' number formatting.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "py/bind/errors.hpp"

namespace quenlor::py {

// Finite and not below zero (negative zero passes); `what` names the value
// ("a delay") in the refusal.
inline PyResult<void> check_microseconds(double value, const char* what) {
  if (std::isfinite(value) && value >= 0.0) return {};
  return value_error(std::string(what) + " is a number of microseconds that is not negative");
}

// `value` written with `decimals` digits after the point, as Python's "{:.Nf}".
inline std::string fixed_decimals(double value, int decimals) {
  char text[400];  // the largest double has 309 digits before the point
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace quenlor::py
