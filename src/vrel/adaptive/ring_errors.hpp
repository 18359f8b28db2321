// The adaptive ring's shapes and the errors of its registration and capacity
// operations. The error of sends, receives and construction is RingError, the
// SPSC ring's (vrel/rings/spsc_ring.hpp), shared with the ring cores below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vrel/rings/spsc_ring.hpp"

namespace quenlor {

// Which backing takes new items. Stored as one byte; the tag is the value.
enum class RingShape : std::uint8_t {
  Spsc = 0,    // one SPSC ring: one producer, the sole consumer
  Mpsc = 1,    // an SPSC ring per producer, all read by the sole consumer
  Mpmc = 2,    // an SPSC ring per producer, each read by the consumer that owns it
  Vyukov = 3,  // one SharedRing: any producers, any consumers
};
inline constexpr std::uint8_t kRingShapeCount = 4;

// "Spsc", "Mpsc", "Mpmc", "Vyukov"; a tag above 3 is a broken invariant and
// throws std::logic_error "AdaptiveRing shape_tag corrupted: {tag}".
std::string_view ring_shape_name(std::uint8_t tag);
inline std::string_view ring_shape_name(RingShape s) { return ring_shape_name(static_cast<std::uint8_t>(s)); }
// The shape a tag names, or the same throw. Inline: every send and receive
// asks, and only the throw is worth a call.
[[noreturn]] void throw_corrupted_shape(std::uint8_t tag);
inline RingShape ring_shape_of(std::uint8_t tag) {
  if (tag >= kRingShapeCount) [[unlikely]] throw_corrupted_shape(tag);
  return static_cast<RingShape>(tag);
}
// The shape a name answers; none for any other text.
std::optional<RingShape> parse_ring_shape(std::string_view name) noexcept;

// Why a ring could not be made, attached or given stamps: the ring error, and,
// where one of the ring's own files is not what a ring keeps there (a
// LayoutMismatch), what was found, in words naming the file. A file from
// another process is outside input: the refusal says what stood there.
struct RingRefusal {
  RingError error;
  std::string found;  // empty when the error says it all

  // A refusal with nothing more to say than its error.
  RingRefusal(RingError e, std::string f = {}) : error(e), found(std::move(f)) {}  // NOLINT: converts
  bool operator==(const RingRefusal&) const = default;
  std::string debug() const { return error.debug(); }
};

struct RegistrationError {
  enum class Code : std::uint8_t { TooManyProducers, TooManyConsumers, GrowthFailed };
  Code code = Code::GrowthFailed;

  static RegistrationError of(Code c) { return {c}; }
  bool operator==(const RegistrationError&) const = default;
  std::string debug() const;
};

struct CapacityRingError {
  enum class Code : std::uint8_t { InvalidCapacity, Ring, Adaptive, CannotShrinkInFlight };
  Code code = Code::InvalidCapacity;
  RingError ring;                  // Ring
  RegistrationError registration;  // Adaptive
  std::uint64_t in_flight = 0;     // CannotShrinkInFlight
  std::uint64_t new_capacity = 0;  // CannotShrinkInFlight
  std::string found;               // Ring: what a LayoutMismatch found, as RingRefusal's

  static CapacityRingError invalid_capacity() { return {}; }
  static CapacityRingError from(RingError e) { return {Code::Ring, e}; }
  static CapacityRingError from(const RingRefusal& r) { return {Code::Ring, r.error, {}, 0, 0, r.found}; }
  static CapacityRingError from(RegistrationError e) { return {Code::Adaptive, {}, e}; }
  static CapacityRingError cannot_shrink(std::uint64_t in_flight, std::uint64_t new_capacity) {
    return {Code::CannotShrinkInFlight, {}, {}, in_flight, new_capacity};
  }
  bool operator==(const CapacityRingError&) const = default;
  // "Ring(Full)", "Adaptive(GrowthFailed)",
  // "CannotShrinkInFlight { in_flight: 3, new_capacity: 2 }".
  std::string debug() const;
};

}  // namespace quenlor
