// The shared histogram ("ZRHIST01"): caller-chosen boundaries, fixed for the file's
// life, and one u64 counter per bucket that every process adds to atomically.
//
//   0 u64 magic   8 u32 n (boundaries)   16 u64 total (values recorded)
//   64 n u64 boundaries, strictly rising   64 + 8n: n + 1 u64 counts, bucket 0 first
//
// Bucket 0 holds values below b[0], bucket j values in [b[j-1], b[j]), bucket n values
// from b[n-1] up: a value's bucket is how many boundaries are at most it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

struct HistogramError {
  enum class Code : std::uint8_t { EmptyBoundaries, NonMonotonicBoundaries, LayoutMismatch, OutOfBounds, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static HistogramError layout_mismatch() { return {Code::LayoutMismatch}; }
  static HistogramError io(IoErrorKind k) { return {Code::IoError, k}; }
  static HistogramError of(Code c) { return {c}; }
  bool operator==(const HistogramError&) const = default;
  std::string debug() const;
};

class SharedHistogram {
 public:
  enum Op : std::uint16_t { kRecord = 1, kCount = 2, kPercentile = 3 };

  static std::expected<SharedHistogram, HistogramError> create_or_attach(std::string_view path,
                                                                         std::span<const std::uint64_t> boundaries);
  // Attach only; the list is not tested for rising (such a list matches no header).
  static std::expected<SharedHistogram, HistogramError> open(std::string_view path,
                                                             std::span<const std::uint64_t> boundaries);
  static bool rising(std::span<const std::uint64_t> boundaries) noexcept;

  // The bucket `value` fell in.
  std::uint64_t record(std::uint64_t value) noexcept;
  std::expected<std::uint64_t, HistogramError> count(std::uint64_t bucket) const noexcept;
  // The value at percentile p (0..100, checked by the caller), from the boundaries.
  std::uint64_t percentile(double p) const;
  std::vector<std::uint64_t> counts() const;
  std::vector<std::uint64_t> boundaries() const;
  std::uint64_t n_buckets() const noexcept { return n_ + 1; }
  std::uint64_t total() const noexcept;
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedHistogram(MappedFile file, std::uint64_t n) : observed_(make_observed()), file_(std::move(file)), n_(n) {}
  std::uint64_t* words(std::uint64_t offset) const noexcept {
    return reinterpret_cast<std::uint64_t*>(file_.base() + offset);
  }
  std::uint64_t boundary(std::uint64_t j) const noexcept { return words(64)[j]; }  // fixed since creation
  std::atomic_ref<std::uint64_t> count_word(std::uint64_t bucket) const noexcept {
    return std::atomic_ref<std::uint64_t>(words(64 + 8 * n_)[bucket]);
  }
  std::atomic_ref<std::uint64_t> total_word() const noexcept { return std::atomic_ref<std::uint64_t>(*words(16)); }
  std::uint64_t bucket_of(std::uint64_t value) const noexcept;

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint64_t n_;  // boundaries, as the header check confirmed
};

}  // namespace quenlor
