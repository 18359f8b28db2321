// The shared HyperLogLog counter ("ZRHLLV01"): 2^p one-byte registers that every
// process raises by a byte compare-and-swap, so the count of distinct items seen needs
// no lock and a fixed 64 + 2^p bytes whatever was inserted.
//
//   0 u64 magic   8 u32 precision p (4..16)   12 u32 register count (2^p)
//   16..40 what the estimate needs, kept as registers change (hll_summary.hpp)
//   64 u8 registers: register i holds the largest rank seen for it, 0 when none
//
// The register count is compared on attach like the precision: every walk over the
// registers goes by it, so a file stating another count (not one this system made)
// is refused rather than letting a walk leave the mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/sketches/hll_summary.hpp"
#include "vrel/sketches/sketch_hashing.hpp"

namespace quenlor {

struct HyperLogLogError {
  enum class Code : std::uint8_t { IoError, LayoutMismatch, InvalidPrecision };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static HyperLogLogError layout_mismatch() { return {Code::LayoutMismatch}; }
  static HyperLogLogError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const HyperLogLogError&) const = default;
  std::string debug() const;
};

// The one hash an insert needs: the first of sketch_hashes, without the second pass.
constexpr std::uint64_t hll_item_hash(std::span<const std::uint8_t> item) noexcept { return sketch::first_hash(item); }

class SharedHyperLogLog {
 public:
  enum Op : std::uint16_t { kInsert = 1, kEstimate = 2, kReset = 3 };
  static constexpr unsigned kMinPrecision = 4, kMaxPrecision = 16;
  static constexpr SizeRange kPrecision{"precision", kMinPrecision, kMaxPrecision};

  static std::expected<SharedHyperLogLog, HyperLogLogError> create_or_attach(std::string_view path,
                                                                             unsigned precision);
  static std::expected<SharedHyperLogLog, HyperLogLogError> open(std::string_view path, unsigned precision);

  // The register an item hash raises, and the rank it offers (1 to 65 - p).
  static std::uint32_t register_of(std::uint64_t h, unsigned precision) noexcept;
  static unsigned rank_of(std::uint64_t h, unsigned precision) noexcept;
  // The estimate of registers holding these ranks (what estimate() computes), and the
  // same from their totals, which gives the same answer while no register passes 36.
  static std::uint64_t estimate_of(std::span<const std::uint8_t> registers) noexcept;
  static std::uint64_t estimate_of(const HllTotals& totals, std::uint32_t registers) noexcept;
  // An estimate of every handle this often sums the registers to check the totals, and
  // a counter this small always does: summing its registers costs no more than reading
  // the totals.
  static constexpr std::uint32_t kCheckEvery = 1024;
  static constexpr std::uint32_t kAlwaysSummed = 256;

  void insert(std::uint64_t item_hash) noexcept;
  void insert(std::span<const std::uint8_t> item) noexcept { insert(hll_item_hash(item)); }
  // A run of item hashes in order, as one insert each, stopped by `stop` between two
  // items: answers how many went in (all unless stopped), the items before those in.
  std::size_t insert_many(std::span<const std::uint64_t> item_hashes, const Interrupt& stop) noexcept;
  std::uint64_t estimate() const noexcept;
  void reset() noexcept;
  std::expected<void, HyperLogLogError> flush() const;

  unsigned precision() const noexcept { return precision_; }
  std::uint32_t n_registers() const noexcept { return registers_; }
  const MappedFile& mapping() const noexcept { return file_; }
  HllSummary summary() const noexcept { return {file_.base(), registers(), registers_}; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedHyperLogLog(MappedFile file, unsigned precision)
      : observed_(make_observed()), file_(std::move(file)), precision_(precision),
        registers_(std::uint32_t{1} << precision) {}
  std::uint8_t* registers() const noexcept { return reinterpret_cast<std::uint8_t*>(file_.base() + 64); }

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  unsigned precision_;
  std::uint32_t registers_;  // 2^precision, as the header check confirmed
  // Estimates made through this handle, counted loosely (a lost count only moves the
  // next check): what spaces its checks of the totals; and since when its estimates
  // have found changes in flight at every look (HllSummary::scan_and_mend).
  mutable std::uint32_t estimates_ = 0;
  mutable std::int64_t unsettled_since_ = 0;
};

}  // namespace quenlor
