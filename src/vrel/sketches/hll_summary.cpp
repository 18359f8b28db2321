#include "vrel/sketches/hll_summary.hpp"

#include <array>

#include "vrel/base/cpu_pause.hpp"

namespace quenlor {

namespace {

constexpr std::uint64_t kInFlightMask = 0xFFFF;
constexpr unsigned kLeftShift = 16;
constexpr std::uint64_t kLeftMask = kInFlightMask << kLeftShift;
constexpr std::uint64_t kKept = std::uint64_t{1} << 32;
constexpr std::uint64_t kBuilding = std::uint64_t{1} << 33;
constexpr std::uint64_t kGenerationOne = std::uint64_t{1} << 34;
// Leaving a change: one fewer in flight and the next generation, in one add (the
// generation wraps off the top of the word; a change in flight keeps the count above
// zero, so the decrement never borrows).
constexpr std::uint64_t kLeave = kGenerationOne - 1;

// How often a reader that finds a change in flight looks again before it sums the
// registers itself: a change is a few atomic adds, a sum thousands of loads.
constexpr int kReadTries = 64;

// What one register holding r adds to each total; the counts as one word, zeros in
// the low half and high registers in the high half, so a change adjusts both at once.
constexpr std::uint64_t sum_term(unsigned r) noexcept {
  return r <= HllSummary::kFractionBits ? std::uint64_t{1} << (HllSummary::kFractionBits - r) : 0;
}
constexpr std::uint64_t count_term(unsigned r) noexcept {
  return (r == 0 ? 1 : 0) | (r >= HllSummary::kHighRank ? std::uint64_t{1} << 32 : 0);
}
constexpr auto kSumTerms = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned r = 0; r < 256; ++r) t[r] = sum_term(r);
  return t;
}();
constexpr auto kCountTerms = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned r = 0; r < 256; ++r) t[r] = count_term(r);
  return t;
}();

HllTotals unpack(std::uint64_t sum, std::uint64_t counts) noexcept {
  return {sum, static_cast<std::uint32_t>(counts), static_cast<std::uint32_t>(counts >> 32)};
}

// Nothing in flight but what was left for good, and nobody building.
bool quiet(std::uint64_t control) noexcept {
  return (control & kInFlightMask) == (control & kLeftMask) >> kLeftShift && (control & kBuilding) == 0;
}

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void HllSummary::initialise(std::span<std::byte> header, std::uint32_t registers) noexcept {
  HllSummary s(header.data(), nullptr, registers);
  s.word(kSumAt).store(std::uint64_t{registers} * sum_term(0), std::memory_order_relaxed);
  s.word(kCountsAt).store(std::uint64_t{registers} * count_term(0), std::memory_order_relaxed);
  s.word(kControlAt).store(kKept, std::memory_order_relaxed);
}

// Entering the change before the swap and leaving after the adds brackets both: a
// builder that scanned the new register value, or a reader that saw any of the adds,
// sees the control word changed (acquire-release on every step), so neither takes
// totals that hold part of the change.
void HllSummary::raise(std::uint32_t i, std::uint8_t rank) noexcept {
  auto control = word(kControlAt);
  control.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_ref<std::uint8_t> reg(registers_[i]);
  std::uint8_t seen = reg.load(std::memory_order_relaxed);
  while (seen < rank && !reg.compare_exchange_weak(seen, rank, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  if (seen < rank) {
    // Only this swap moved the register from `seen` to `rank`: its difference is ours
    // to add, and the rises of one register telescope whoever made them.
    word(kSumAt).fetch_sub(sum_term(seen) - sum_term(rank), std::memory_order_acq_rel);
    word(kCountsAt).fetch_add(count_term(rank) - count_term(seen), std::memory_order_acq_rel);
  }
  control.fetch_add(kLeave, std::memory_order_acq_rel);
}

void HllSummary::reset() noexcept {
  auto control = word(kControlAt);
  control.fetch_add(1, std::memory_order_acq_rel);
  control.fetch_and(~kKept, std::memory_order_acq_rel);
  for (std::uint32_t i = 0; i < count_; ++i) std::atomic_ref<std::uint8_t>(registers_[i]).store(0, std::memory_order_relaxed);
  control.fetch_add(kLeave, std::memory_order_acq_rel);
  HllTotals scanned;
  try_build(control.load(std::memory_order_acquire), scanned);
}

std::optional<HllTotals> HllSummary::kept() const noexcept {
  auto control = word(kControlAt);
  for (int tries = 0; tries < kReadTries; ++tries) {
    const std::uint64_t before = control.load(std::memory_order_acquire);
    if ((before & kKept) == 0) return std::nullopt;
    if (quiet(before)) {
      const std::uint64_t sum = word(kSumAt).load(std::memory_order_acquire);
      const std::uint64_t counts = word(kCountsAt).load(std::memory_order_acquire);
      if (control.load(std::memory_order_acquire) == before) return unpack(sum, counts);
    }
    cpu_pause();
  }
  return std::nullopt;
}

std::optional<HllTotals> HllSummary::kept(std::int64_t& unsettled_since) const noexcept {
  auto totals = kept();
  if (totals) {
    std::atomic_ref<std::int64_t> since(unsettled_since);
    if (since.load(std::memory_order_relaxed) != 0) since.store(0, std::memory_order_relaxed);
  }
  return totals;
}

HllTotals HllSummary::scan() const noexcept {
  std::uint64_t sum = 0, counts = 0;
  for (std::uint32_t i = 0; i < count_; ++i) {
    const std::uint8_t r = std::atomic_ref<std::uint8_t>(registers_[i]).load(std::memory_order_relaxed);
    sum += kSumTerms[r];
    counts += kCountTerms[r];
  }
  // Register values seen above are ordered before the control word read after this.
  std::atomic_thread_fence(std::memory_order_acquire);
  return unpack(sum, counts);
}

HllTotals HllSummary::scan_and_mend(std::int64_t& unsettled_since) noexcept {
  auto control = word(kControlAt);
  std::uint64_t before = control.load(std::memory_order_acquire);
  note_unsettled(before, unsettled_since);
  before = control.load(std::memory_order_acquire);
  HllTotals scanned;
  if ((before & kKept) == 0) {
    try_build(before, scanned);
    return scanned;
  }
  const HllTotals held = unpack(word(kSumAt).load(std::memory_order_acquire), word(kCountsAt).load(std::memory_order_acquire));
  scanned = scan();
  // Wrong only when nothing changed through the whole comparison: the registers were
  // changed by someone who does not keep the totals. Drop them and build anew.
  if (quiet(before) && held != scanned && control.compare_exchange_strong(before, before & ~kKept)) {
    try_build(before & ~kKept, scanned);
  }
  return scanned;
}

// Changes in flight at every look since the note was made, for kStuckAfter: count
// them as left for good (and a build bit as abandoned), leaving the totals unkept
// for the rebuild that follows. A quiet look (here, or kept() reading the totals)
// starts over.
void HllSummary::note_unsettled(std::uint64_t seen, std::int64_t& unsettled_since) noexcept {
  std::atomic_ref<std::int64_t> since(unsettled_since);
  if (quiet(seen)) {
    since.store(0, std::memory_order_relaxed);
    return;
  }
  const std::int64_t now = steady_now_ns();
  const std::int64_t first = since.load(std::memory_order_relaxed);
  if (first == 0) {
    since.store(now, std::memory_order_relaxed);
    return;
  }
  if (now - first < std::chrono::nanoseconds(kStuckAfter).count()) return;
  since.store(0, std::memory_order_relaxed);
  const std::uint64_t in_flight = seen & kInFlightMask;
  word(kControlAt).compare_exchange_strong(seen, (seen & ~(kLeftMask | kBuilding | kKept)) | in_flight << kLeftShift,
                                           std::memory_order_acq_rel);
}

// Claims the build from a control word showing the totals unkept and nothing in
// flight, scans, publishes, and makes the totals kept only if the word is still the
// claimed one: no change began or ended meanwhile, so the scan is the registers at one
// moment and every later change adds to what was published. `scanned` is the scan
// either way.
bool HllSummary::try_build(std::uint64_t seen, HllTotals& scanned) noexcept {
  auto control = word(kControlAt);
  std::uint64_t claimed = seen | kBuilding;
  if ((seen & kKept) != 0 || !quiet(seen) || !control.compare_exchange_strong(seen, claimed)) {
    scanned = scan();
    return false;
  }
  scanned = scan();
  word(kSumAt).store(scanned.sum, std::memory_order_relaxed);
  word(kCountsAt).store(std::uint64_t{scanned.zeros} | std::uint64_t{scanned.high} << 32, std::memory_order_relaxed);
  if (control.compare_exchange_strong(claimed, (claimed & ~kBuilding) | kKept, std::memory_order_acq_rel)) return true;
  control.fetch_and(~kBuilding, std::memory_order_acq_rel);
  return false;
}

}  // namespace quenlor
