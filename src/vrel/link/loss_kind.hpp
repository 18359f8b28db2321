// Telling a loss on a noisy radio from a loss at an overflowing queue: the
// delay core the link's receivers share (`LossKindDelays`, which notices a
// standing queue), and the classifier behind `LossKind` around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quenlor {

inline constexpr double kUnboundedMicroseconds = std::numeric_limits<double>::infinity();

struct LossKindDelays {
  static constexpr std::size_t kRecent = 32;
  // The newest delays, at most 32 (the order does not matter to their minimum).
  std::array<double, kRecent> recent{};
  std::size_t recent_count = 0;
  std::size_t recent_next = 0;
  double base_min = kUnboundedMicroseconds;  // smallest delay ever; only falls
  bool elevated = false;                     // the recent delays stand well above the base

  // Largest minus smallest of the recent delays; 0 with fewer than two.
  double spread() const noexcept;
};

// Takes one delay in microseconds: the standing-queue flag rises when the
// smallest recent delay stands more than 1000 above the smallest ever, and
// falls below 500; between the two it keeps its value.
void loss_kind_observe_delay(LossKindDelays& delays, double delay) noexcept;

enum class LossCause : std::uint8_t { Wireless, Congestion };
const char* loss_cause_name(LossCause cause) noexcept;  // "wireless", "congestion"

// The callers check every spacing and delay: finite and not negative.
struct LossKindSensor {
  LossKindDelays delays;
  double smallest_spacing = kUnboundedMicroseconds;  // smallest positive spacing fed
  double congestion_share = 0.0;                     // exponential average, weight 1/8
  std::uint64_t classifications = 0;

  void observe_spacing(double spacing) noexcept;
  void observe_delay(double delay) noexcept { loss_kind_observe_delay(delays, delay); }
  // A hole is congestion when it is wider than its missing items explain by at
  // least a quarter of the smallest spacing, or while a queue stands.
  LossCause classify(std::uint32_t gap, double spacing) noexcept;
  // 0 before any classification; else the share in single precision.
  float share() const noexcept;
};

}  // namespace quenlor
