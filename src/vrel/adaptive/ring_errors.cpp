/*
 * Turns shape tags and error values into text, and shape names back into shapes. Naming and
 * parsing share one table, so each name given out parses back to the same shape.
 */
#include "vrel/adaptive/ring_errors.hpp"

#include <array>
#include <stdexcept>

namespace quenlor {

namespace {
// Indexed by tag, so the order must follow the values of RingShape.
constexpr std::array<std::string_view, kRingShapeCount> kShapeNames{"Spsc", "Mpsc", "Mpmc", "Vyukov"};
}  // namespace

void throw_corrupted_shape(std::uint8_t tag) {
  throw std::logic_error("AdaptiveRing shape_tag corrupted: " + std::to_string(tag));
}

std::string_view ring_shape_name(std::uint8_t tag) {
  if (tag >= kRingShapeCount) throw_corrupted_shape(tag);
  return kShapeNames[tag];
}

std::optional<RingShape> parse_ring_shape(std::string_view name) noexcept {
  // The match is exact, case included: "Mpmc" gives tag 2, "mpmc" gives none.
  for (std::uint8_t t = 0; t < kRingShapeCount; ++t) {
    if (kShapeNames[t] == name) return static_cast<RingShape>(t);
  }
  return std::nullopt;
}

std::string RegistrationError::debug() const {
  switch (code) {
    case Code::TooManyProducers: return "TooManyProducers";
    case Code::TooManyConsumers: return "TooManyConsumers";
    case Code::GrowthFailed: return "GrowthFailed";
  }
  // Reached only when code holds a value outside the enum, as each enumerator returns above.
  return "GrowthFailed";
}

std::string CapacityRingError::debug() const {
  switch (code) {
    case Code::InvalidCapacity: return "InvalidCapacity";
    case Code::Ring: return "Ring(" + ring.debug() + ")";
    case Code::Adaptive: return "Adaptive(" + registration.debug() + ")";
    case Code::CannotShrinkInFlight:
      return "CannotShrinkInFlight { in_flight: " + std::to_string(in_flight) +
             ", new_capacity: " + std::to_string(new_capacity) + " }";
  }
  return "InvalidCapacity";
}

}  // namespace quenlor
