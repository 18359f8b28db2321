// Readings of a hybrid logical clock and the vector clock of sixteen
// participants: plain values, no memory shared. The shared FenceClock steps its
// slots by the same two rules (hlc_advance for a local event, hlc_merge for a
// received reading), so the value classes and the file agree on every answer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenlor {

// Ordered by (physical, logical): the physical time in microseconds, and a count
// that orders events sharing one physical reading. Counts wrap modulo 2^64.
struct HlcReading {
  std::uint64_t physical = 0;
  std::uint64_t logical = 0;

  friend constexpr auto operator<=>(const HlcReading&, const HlcReading&) = default;
};

// The next reading for a local event at physical time t: t when the clock is
// behind it, otherwise the same physical time with the count stepped.
constexpr HlcReading hlc_advance(HlcReading own, std::uint64_t t) noexcept {
  if (t > own.physical) return {t, 0};
  return {own.physical, own.logical + 1};
}

// What a receiver takes on `received` at physical time t: the latest of the
// three physical times, with a count past every reading that shares it, so the
// received event orders after whatever caused it.
constexpr HlcReading hlc_merge(HlcReading own, HlcReading received, std::uint64_t t) noexcept {
  std::uint64_t m = own.physical;
  if (received.physical > m) m = received.physical;
  if (t > m) m = t;
  if (m == own.physical) {
    std::uint64_t base = own.logical;
    if (received.physical == own.physical && received.logical > base) base = received.logical;
    return {m, base + 1};
  }
  if (m == received.physical) return {m, received.logical + 1};
  return {m, 0};
}

// The hash of a reading: the count rotated by 32 bits over the physical time,
// never -1 (the interpreter's error answer), which reads as -2 instead.
constexpr std::int64_t hlc_hash(HlcReading r) noexcept {
  auto h = static_cast<std::int64_t>(std::rotl(r.logical, 32) ^ r.physical);
  return h == -1 ? -2 : h;
}

// ---- the vector clock --------------------------------------------------------------

inline constexpr std::size_t kCausalNodes = 16;

struct CausalCounts {
  std::array<std::uint64_t, kCausalNodes> counts{};
};

enum class CausalOrder : std::uint8_t { Before, After, Equal, Concurrent };

constexpr std::string_view causal_order_name(CausalOrder o) noexcept {
  switch (o) {
    case CausalOrder::Before: return "before";
    case CausalOrder::After: return "after";
    case CausalOrder::Equal: return "equal";
    case CausalOrder::Concurrent: break;
  }
  return "concurrent";
}

// `node` must be below kCausalNodes.
constexpr CausalCounts causal_tick(CausalCounts c, std::size_t node) noexcept {
  ++c.counts[node];
  return c;
}

constexpr CausalCounts causal_merge(const CausalCounts& a, const CausalCounts& b) noexcept {
  CausalCounts out;
  for (std::size_t i = 0; i < kCausalNodes; ++i) out.counts[i] = a.counts[i] > b.counts[i] ? a.counts[i] : b.counts[i];
  return out;
}

// Where `mine` stands against `theirs`: every count at most theirs with one
// below is before, the mirror after, neither concurrent.
constexpr CausalOrder causal_compare(const CausalCounts& mine, const CausalCounts& theirs) noexcept {
  bool some_less = false, some_greater = false;
  for (std::size_t i = 0; i < kCausalNodes; ++i) {
    some_less |= mine.counts[i] < theirs.counts[i];
    some_greater |= mine.counts[i] > theirs.counts[i];
  }
  if (some_less && some_greater) return CausalOrder::Concurrent;
  if (some_less) return CausalOrder::Before;
  if (some_greater) return CausalOrder::After;
  return CausalOrder::Equal;
}

}  // namespace quenlor
