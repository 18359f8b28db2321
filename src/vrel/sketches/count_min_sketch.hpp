// The shared count-min sketch ("ZRCMS001"): depth rows of width u64 counters that every
// process adds to atomically, so an item's count is estimated without a lock and never
// below its true value (a counter stops at 2^64 - 1 rather than wrap).
//
//   0 u64 magic   8 u32 depth   12 u32 width   16 u64 total (occurrences added)
//   64 u64 cells, row-major: row r, column c at 64 + 8 * (r * width + c)
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/sketches/sketch_hashing.hpp"

namespace quenlor {

struct SketchError {
  enum class Code : std::uint8_t { IoError, LayoutMismatch, InvalidConfig };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static SketchError layout_mismatch() { return {Code::LayoutMismatch}; }
  static SketchError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const SketchError&) const = default;
  std::string debug() const;
};

class SharedCountMinSketch {
 public:
  enum Op : std::uint16_t { kInsert = 1, kEstimate = 2, kReset = 3 };
  // What the header's u32 fields hold. Together they may still ask for more than a file
  // holds: the system refuses that size.
  static constexpr SizeRange kDepth{"depth", 1, 0xFFFF'FFFF, "rows"};
  static constexpr SizeRange kWidth{"width", 1, 0xFFFF'FFFF, "counters"};

  static std::expected<SharedCountMinSketch, SketchError> create_or_attach(std::string_view path,
                                                                           std::uint32_t depth, std::uint32_t width);
  static std::expected<SharedCountMinSketch, SketchError> open(std::string_view path, std::uint32_t depth,
                                                               std::uint32_t width);
  // (depth, width) for an error of epsilon with confidence delta, both in (0, 1).
  // The width is capped at the u32 most, so an epsilon below least_epsilon() gets
  // a width that does not meet it: the caller refuses such an epsilon.
  static std::pair<std::uint32_t, std::uint32_t> suggest_config(double epsilon, double delta) noexcept;
  // The smallest epsilon whose width, e / epsilon rounded up, fits a u32.
  static double least_epsilon() noexcept;
  // The column of row `row` for an item's hashes at this width.
  static std::uint32_t column(const sketch::SketchHashes& h, std::uint32_t row, std::uint32_t width) noexcept;

  // Adds `count` to the item's cell in every row, then to the total; nothing at all for 0.
  // Cells and the total saturate at 2^64 - 1.
  void insert_n(const sketch::SketchHashes& h, std::uint64_t count) noexcept;
  void insert(const sketch::SketchHashes& h) noexcept { insert_n(h, 1); }
  std::uint64_t estimate(const sketch::SketchHashes& h) const noexcept;
  void reset() noexcept;

  // The same, and runs of items in order, which many rows or cells make long, stopped by
  // `stop` between two rows or two cells (with no Interrupt set, never). Stopped, an
  // insert has added to the rows before and not to the total, and a reset has zeroed
  // the cells before: each answers false, and an estimate nothing; a run of inserts
  // answers how many of its items it recorded whole (all unless stopped), the one it
  // stopped in added to the rows before. `estimates[i]` is the estimate of `items[i]`.
  bool insert_n(const sketch::SketchHashes& h, std::uint64_t count, const Interrupt& stop) noexcept;
  std::optional<std::uint64_t> estimate(const sketch::SketchHashes& h, const Interrupt& stop) const noexcept;
  std::size_t insert_many(std::span<const sketch::SketchHashes> items, const Interrupt& stop) noexcept;
  bool estimate_many(std::span<const sketch::SketchHashes> items, std::span<std::uint64_t> estimates,
                     const Interrupt& stop) const noexcept;
  bool reset(const Interrupt& stop) noexcept;

  std::uint32_t depth() const noexcept { return depth_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint64_t total() const noexcept;
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedCountMinSketch(MappedFile file, std::uint32_t depth, std::uint32_t width)
      : observed_(make_observed()), file_(std::move(file)), depth_(depth), width_(width) {}
  std::atomic_ref<std::uint64_t> cell(std::uint64_t row, std::uint64_t col) const noexcept {
    return std::atomic_ref<std::uint64_t>(
        reinterpret_cast<std::uint64_t*>(file_.base() + 64)[row * width_ + col]);
  }
  // The loops, paced by `pace` (Unpaced, or an InterruptPacer): false, or nothing, when
  // it stopped them.
  template <class Pace>
  bool add_to_rows(const sketch::SketchHashes& h, std::uint64_t count, Pace& pace) noexcept;
  template <class Pace>
  std::optional<std::uint64_t> least_of_rows(const sketch::SketchHashes& h, Pace& pace) const noexcept;
  template <class Pace>
  bool zero_cells(Pace& pace) noexcept;
  template <class Pace>
  std::size_t insert_run(std::span<const sketch::SketchHashes> items, Pace& pace) noexcept;
  template <class Pace>
  bool estimate_run(std::span<const sketch::SketchHashes> items, std::span<std::uint64_t> estimates,
                    Pace& pace) const noexcept;
  std::atomic_ref<std::uint64_t> total_word() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16));
  }

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint32_t depth_, width_;
};

}  // namespace quenlor
