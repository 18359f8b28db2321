/*
 * Counts u64 values into buckets kept in a mapped file that several processes share, and estimates
 * percentiles from those counts. A factory validates the caller's boundaries, maps the file
 * against a header built from them, and hands mapping and boundary count to the object. Recording
 * finds the bucket by binary search, then bumps that bucket's counter and the running total with
 * atomic adds, taking no lock. Readers load the same words, so what they see may be moving while
 * they read.
 */
#include "vrel/sketches/shared_histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::string HistogramError::debug() const {
  switch (code) {
    case Code::EmptyBoundaries: return "EmptyBoundaries";
    case Code::NonMonotonicBoundaries: return "NonMonotonicBoundaries";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::OutOfBounds: return "OutOfBounds";
    case Code::IoError: return io_error_debug(kind);
  }
  return "LayoutMismatch";
}

namespace {

std::span<const std::byte> as_header_bytes(std::span<const std::uint64_t> b) { return std::as_bytes(b); }

// A double into a u64: truncated, negative or NaN gives 0, past the range the largest.
std::uint64_t saturating_u64(double x) noexcept {
  // Written as a negation because every comparison with NaN is false, so NaN leaves here too.
  if (!(x > 0)) return 0;
  // The bound is 2^64; converting a double that large to u64 would be undefined behaviour.
  if (x >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(x);
}

}  // namespace

bool SharedHistogram::rising(std::span<const std::uint64_t> b) noexcept {
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (b[i] <= b[i - 1]) return false;
  }
  return true;
}

std::expected<SharedHistogram, HistogramError> SharedHistogram::create_or_attach(
    std::string_view path, std::span<const std::uint64_t> boundaries) {
  if (boundaries.empty()) return std::unexpected(HistogramError::of(HistogramError::Code::EmptyBoundaries));
  if (!rising(boundaries)) return std::unexpected(HistogramError::of(HistogramError::Code::NonMonotonicBoundaries));
  // The header's count is a u32: a longer list could only make a file that fails its own check.
  if (boundaries.size() > 0xFFFF'FFFFu) return std::unexpected(HistogramError::layout_mismatch());
  // The callback lays down only the boundary count and list; it leaves the total and the counters
  // alone.
  auto made = create_or_attach_checked(path, file_kinds::histogram(as_header_bytes(boundaries)),
                                       [&](std::span<std::byte> m) {
                                         store_u32(m, 8, static_cast<std::uint32_t>(boundaries.size()));
                                         std::memcpy(m.data() + 64, boundaries.data(), 8 * boundaries.size());
                                       });
  if (!made) return std::unexpected(attach_error_as<HistogramError>(made.error()));
  return SharedHistogram(std::move(*made), boundaries.size());
}

std::expected<SharedHistogram, HistogramError> SharedHistogram::open(std::string_view path,
                                                                   std::span<const std::uint64_t> boundaries) {
  if (boundaries.empty()) return std::unexpected(HistogramError::of(HistogramError::Code::EmptyBoundaries));
  auto mapped = open_existing(path, file_kinds::histogram(as_header_bytes(boundaries)));
  if (!mapped) return std::unexpected(attach_error_as<HistogramError>(mapped.error()));
  return SharedHistogram(std::move(*mapped), boundaries.size());
}

// Needs n_ >= 1, which both factories ensure by refusing an empty list. If some boundary is at
// most value, the last such one stays within [base, base + size). With boundaries 10, 20, 30 and
// value 25, base moves to 1, 30 is rejected, and 20 <= 25 gives bucket 2.
std::uint64_t SharedHistogram::bucket_of(std::uint64_t value) const noexcept {
  std::uint64_t base = 0, size = n_;
  while (size > 1) {
    const std::uint64_t half = size / 2;
    if (boundary(base + half) <= value) base += half;
    size -= half;
  }
  return boundary(base) <= value ? base + 1 : base;
}

std::uint64_t SharedHistogram::record(std::uint64_t value) noexcept {
  const std::uint64_t bucket = bucket_of(value);
  // The count before the total: a reader taking the total first then finds counts that
  // sum to at least it.
  count_word(bucket).fetch_add(1, std::memory_order_release);
  total_word().fetch_add(1, std::memory_order_release);
  observed_->record(kRecord);
  return bucket;
}

std::expected<std::uint64_t, HistogramError> SharedHistogram::count(std::uint64_t bucket) const noexcept {
  // Bucket n_ itself is valid: n_ boundaries make n_ + 1 counters.
  if (bucket > n_) {
    observed_->record(kCount, 0, kObservedContended);
    return std::unexpected(HistogramError::of(HistogramError::Code::OutOfBounds));
  }
  const std::uint64_t c = count_word(bucket).load(std::memory_order_relaxed);
  observed_->record(kCount);
  return c;
}

// Walks the counts to the bucket where the running sum reaches the target rank, then interpolates
// linearly inside it. With boundaries 10, 20, counts 2, 4, 2 and p = 50, the target is 4, bucket 1
// is entered with 2 counted, and the answer is 10 + 10 * 2/4 = 15.
std::uint64_t SharedHistogram::percentile(double p) const {
  const std::uint64_t total = total_word().load(std::memory_order_acquire);
  if (total == 0) {
    observed_->record(kPercentile, 0, kObservedEmpty);
    return 0;
  }
  observed_->record(kPercentile);
  const double q = std::clamp(p / 100.0, 0.0, 1.0);
  const std::uint64_t target = saturating_u64(std::round(q * static_cast<double>(total)));
  const std::vector<std::uint64_t> c = counts();
  std::uint64_t sum = 0;
  for (std::uint64_t j = 0; j <= n_; ++j) {
    const std::uint64_t before = sum;
    sum = c[j] > ~std::uint64_t{0} - sum ? ~std::uint64_t{0} : sum + c[j];
    if (sum < target) continue;
    const std::uint64_t lower = j == 0 ? 0 : boundary(j - 1);
    std::uint64_t upper;
    if (j < n_) {
      upper = boundary(j);
    } else {
      // The last bucket has no upper boundary, so twice its lower one stands in: from 20 it spans
      // 20 to 40. From 2^63 up doubling would overflow.
      upper = lower >= (std::uint64_t{1} << 63) ? ~std::uint64_t{0} : 2 * lower;
    }
    // Happens only in bucket 0 with target 0, and keeps the division below from dividing by zero.
    if (c[j] == 0) return lower;
    const double d = static_cast<double>(upper - lower) *
                     (static_cast<double>(target - before) / static_cast<double>(c[j]));
    const std::uint64_t step = saturating_u64(d);
    return step > ~std::uint64_t{0} - lower ? ~std::uint64_t{0} : lower + step;
  }
  // Reached only when the counts sum to less than the target.
  return boundary(n_ - 1);
}

// Each counter is loaded separately, so records made during the loop may show in some buckets and
// not others.
std::vector<std::uint64_t> SharedHistogram::counts() const {
  std::vector<std::uint64_t> out(n_ + 1);
  for (std::uint64_t j = 0; j <= n_; ++j) out[j] = count_word(j).load(std::memory_order_acquire);
  return out;
}

std::vector<std::uint64_t> SharedHistogram::boundaries() const {
  std::vector<std::uint64_t> out(n_);
  std::memcpy(out.data(), words(64), 8 * n_);
  return out;
}

std::uint64_t SharedHistogram::total() const noexcept { return total_word().load(std::memory_order_relaxed); }

}  // namespace quenlor
