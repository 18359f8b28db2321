#include "vrel/sketches/hyper_log_log.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::string HyperLogLogError::debug() const {
  switch (code) {
    case Code::IoError: return io_error_debug(kind);
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::InvalidPrecision: return "InvalidPrecision";
  }
  return "LayoutMismatch";
}

namespace {

bool precision_valid(unsigned p) {
  return p >= SharedHyperLogLog::kMinPrecision && p <= SharedHyperLogLog::kMaxPrecision;
}

std::atomic_ref<std::uint8_t> register_ref(std::uint8_t* regs, std::uint32_t i) noexcept {
  return std::atomic_ref<std::uint8_t>(regs[i]);
}

// E rounded half away from zero into a u64, saturating: negative or NaN gives 0.
std::uint64_t saturating_round(double e) noexcept {
  const double r = std::round(e);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::expected<SharedHyperLogLog, HyperLogLogError> SharedHyperLogLog::create_or_attach(std::string_view path,
                                                                                     unsigned precision) {
  if (!precision_valid(precision)) return std::unexpected(HyperLogLogError{HyperLogLogError::Code::InvalidPrecision});
  auto made = create_or_attach_checked(path, file_kinds::hyper_log_log(precision), [&](std::span<std::byte> m) {
    store_u32(m, 8, precision);
    store_u32(m, 12, std::uint32_t{1} << precision);
    HllSummary::initialise(m, std::uint32_t{1} << precision);
  });
  if (!made) return std::unexpected(attach_error_as<HyperLogLogError>(made.error()));
  return SharedHyperLogLog(std::move(*made), precision);
}

// No range check before the file: a precision the file does not have ends in
// LayoutMismatch by the size or the header. One outside 4..16 names no file this system
// makes, so even a header claiming it is refused.
std::expected<SharedHyperLogLog, HyperLogLogError> SharedHyperLogLog::open(std::string_view path,
                                                                         unsigned precision) {
  // No counter is made of another precision: refused before the path is looked at.
  if (!kPrecision.check(precision)) return std::unexpected(HyperLogLogError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::hyper_log_log(precision));
  if (!mapped) return std::unexpected(attach_error_as<HyperLogLogError>(mapped.error()));
  return SharedHyperLogLog(std::move(*mapped), precision);
}

std::uint32_t SharedHyperLogLog::register_of(std::uint64_t h, unsigned precision) noexcept {
  return static_cast<std::uint32_t>(h >> (64 - precision));
}

// The remaining 64 - p bits moved to the top, with a guard bit at p - 1 so the word is
// never 0 and the rank never passes 65 - p.
unsigned SharedHyperLogLog::rank_of(std::uint64_t h, unsigned precision) noexcept {
  const std::uint64_t w = (h << precision) | (std::uint64_t{1} << (precision - 1));
  return static_cast<unsigned>(std::countl_zero(w)) + 1;
}

// A register that already holds the rank costs one load: once a counter has filled,
// nearly every insert ends here. A rise keeps the estimate's totals (summary().raise).
void SharedHyperLogLog::insert(std::uint64_t item_hash) noexcept {
  const std::uint32_t index = register_of(item_hash, precision_);
  const auto rank = static_cast<std::uint8_t>(rank_of(item_hash, precision_));
  if (register_ref(registers(), index).load(std::memory_order_relaxed) < rank) summary().raise(index, rank);
  observed_->record(kInsert);
}

std::size_t SharedHyperLogLog::insert_many(std::span<const std::uint64_t> item_hashes,
                                           const Interrupt& stop) noexcept {
  // An insert takes nanoseconds: the clock is read this rarely.
  return with_pace(stop, 4096, [&](auto& pace) {
    for (std::size_t i = 0; i < item_hashes.size(); ++i) {
      insert(item_hashes[i]);
      if (pace.stop_now()) return i + 1;
    }
    return item_hashes.size();
  });
}

namespace {

double alpha_of(std::uint32_t m) noexcept {
  switch (m) {
    case 16: return 0.673;
    case 32: return 0.697;
    case 64: return 0.709;
    default: return 0.7213 / (1.0 + 1.079 / static_cast<double>(m));
  }
}

// E from the sum of 2^-r and the count of zero registers, with the small-range
// correction, rounded.
std::uint64_t finish_estimate(std::uint32_t registers, double sum, std::uint64_t zeros) noexcept {
  const double m = static_cast<double>(registers);
  double e = alpha_of(registers) * m * m / sum;
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
  return saturating_round(e);
}

}  // namespace

std::uint64_t SharedHyperLogLog::estimate_of(std::span<const std::uint8_t> registers) noexcept {
  // 2^-r for every byte a register can hold (each exact), summed in index order.
  static const std::array<double, 256> kInversePowers = [] {
    std::array<double, 256> t{};
    for (int r = 0; r < 256; ++r) t[static_cast<std::size_t>(r)] = std::ldexp(1.0, -r);
    return t;
  }();
  double sum = 0;
  std::uint64_t zeros = 0;
  for (const std::uint8_t r : registers) {
    sum += kInversePowers[r];
    zeros += r == 0;
  }
  return finish_estimate(static_cast<std::uint32_t>(registers.size()), sum, zeros);
}

// With no register past 36 the fixed-point sum is exactly the index-order double sum
// (hll_summary.hpp), so this answers what the pass over the registers answers.
std::uint64_t SharedHyperLogLog::estimate_of(const HllTotals& totals, std::uint32_t registers) noexcept {
  constexpr double kUnit = 1.0 / static_cast<double>(std::uint64_t{1} << HllSummary::kFractionBits);  // exact
  return finish_estimate(registers, static_cast<double>(totals.sum) * kUnit, totals.zeros);
}

// Three words of the header while the totals are kept and no register has passed 36;
// otherwise, on the first and every kCheckEvery-th estimate of this handle, and for a
// small counter, a pass over the registers (which also builds or mends the totals).
std::uint64_t SharedHyperLogLog::estimate() const noexcept {
  std::atomic_ref<std::uint32_t> made(estimates_);
  const std::uint32_t n = made.load(std::memory_order_relaxed);
  made.store(n + 1, std::memory_order_relaxed);
  std::optional<HllTotals> totals;
  if (registers_ > kAlwaysSummed && n % kCheckEvery != 0) totals = summary().kept(unsettled_since_);
  if (!totals) totals = summary().scan_and_mend(unsettled_since_);
  std::uint64_t e;
  if (totals->high == 0) {
    e = estimate_of(*totals, registers_);
  } else {
    // Plain byte loads while others insert: the estimate counts any mix of them.
    std::uint8_t copy[std::size_t{1} << kMaxPrecision];
    for (std::uint32_t i = 0; i < registers_; ++i) copy[i] = register_ref(registers(), i).load(std::memory_order_relaxed);
    e = estimate_of({copy, registers_});
  }
  observed_->record(kEstimate);
  return e;
}

void SharedHyperLogLog::reset() noexcept {
  summary().reset();
  observed_->record(kReset);
}

std::expected<void, HyperLogLogError> SharedHyperLogLog::flush() const {
  auto done = file_.flush(FlushMode::Sync);
  if (!done) return std::unexpected(HyperLogLogError::io(done.error().kind()));
  return {};
}

}  // namespace quenlor
