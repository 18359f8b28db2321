// The shared HyperLogLog counter ("ZRHLLV01"): 2^p one-byte registers that every
// process raises by a byte compare-and-swap, so the count of distinct items seen needs
// no lock and a fixed 64 + 2^p bytes whatever was inserted.
//
//   0 u64 magic   8 u32 precision p (4..16)   12 u32 register count (2^p)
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
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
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
constexpr std::uint64_t hll_item_hash(std::span<const std::uint8_t> item) noexcept {
  return sketch::fmix64(sketch::fnv1a_64(item, sketch::kSketchBasis1));
}

class SharedHyperLogLog {
 public:
  enum Op : std::uint16_t { kInsert = 1, kEstimate = 2, kReset = 3 };
  static constexpr unsigned kMinPrecision = 4, kMaxPrecision = 16;

  static std::expected<SharedHyperLogLog, HyperLogLogError> create_or_attach(std::string_view path,
                                                                             unsigned precision);
  static std::expected<SharedHyperLogLog, HyperLogLogError> open(std::string_view path, unsigned precision);

  // The register an item hash raises, and the rank it offers (1 to 65 - p).
  static std::uint32_t register_of(std::uint64_t h, unsigned precision) noexcept;
  static unsigned rank_of(std::uint64_t h, unsigned precision) noexcept;
  // The estimate of registers holding these ranks (what estimate() computes).
  static std::uint64_t estimate_of(std::span<const std::uint8_t> registers) noexcept;

  void insert(std::uint64_t item_hash) noexcept;
  void insert(std::span<const std::uint8_t> item) noexcept { insert(hll_item_hash(item)); }
  std::uint64_t estimate() const noexcept;
  void reset() noexcept;
  std::expected<void, HyperLogLogError> flush() const;

  unsigned precision() const noexcept { return precision_; }
  std::uint32_t n_registers() const noexcept { return registers_; }
  const MappedFile& mapping() const noexcept { return file_; }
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
};

}  // namespace quenlor
