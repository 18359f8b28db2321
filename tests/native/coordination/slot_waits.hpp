// What the coordination tests pass to and read from a call that may meet another
// writer inside a slot's version word.
#pragma once

#include <expected>
#include <optional>

#include "vrel/base/interrupt.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor::testing {

// Waits as long as a call's waits go (an empty Interrupt never stops them).
inline const Interrupt never{};
inline const SeqlockWait kWait{&never};

// How a call's wait ended, or nothing when the call answered.
template <class T>
std::optional<SeqlockWaitEnd> end_of(const std::expected<T, SeqlockWaitEnd>& answer) {
  if (answer) return std::nullopt;
  return answer.error();
}

}  // namespace quenlor::testing
