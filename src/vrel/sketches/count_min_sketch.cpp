#include "vrel/sketches/count_min_sketch.hpp"

#include <algorithm>
#include <cmath>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::string SketchError::debug() const {
  switch (code) {
    case Code::IoError: return io_error_debug(kind);
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::InvalidConfig: return "InvalidConfig";
  }
  return "LayoutMismatch";
}

// A geometry whose size passes 64 bits saturates in the row: creating it fails in the
// system calls (IoError) and no file can be found that large (LayoutMismatch).
std::expected<SharedCountMinSketch, SketchError> SharedCountMinSketch::create_or_attach(std::string_view path,
                                                                                     std::uint32_t depth,
                                                                                     std::uint32_t width) {
  if (depth == 0 || width == 0) return std::unexpected(SketchError{SketchError::Code::InvalidConfig});
  auto made = create_or_attach_checked(path, file_kinds::count_min(depth, width), [&](std::span<std::byte> m) {
    store_u32(m, 8, depth);
    store_u32(m, 12, width);
  });
  if (!made) return std::unexpected(attach_error_as<SketchError>(made.error()));
  return SharedCountMinSketch(std::move(*made), depth, width);
}

// No zero check: a zero dimension can only meet a header that differs.
std::expected<SharedCountMinSketch, SketchError> SharedCountMinSketch::open(std::string_view path,
                                                                         std::uint32_t depth, std::uint32_t width) {
  // No sketch is made of no rows or counters: refused before the path is looked at.
  if (!kDepth.check(depth) || !kWidth.check(width)) return std::unexpected(SketchError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::count_min(depth, width));
  if (!mapped) return std::unexpected(attach_error_as<SketchError>(mapped.error()));
  return SharedCountMinSketch(std::move(*mapped), depth, width);
}

namespace {
constexpr double kE = 2.718281828459045;
}  // namespace

std::pair<std::uint32_t, std::uint32_t> SharedCountMinSketch::suggest_config(double epsilon, double delta) noexcept {
  // Clamped to the u32 range and truncated; below 2 becomes 1.
  auto dimension = [](double x) -> std::uint32_t {
    const double c = std::clamp(x, 0.0, 4294967295.0);
    const auto v = static_cast<std::uint32_t>(c);
    return v < 2 ? 1 : v;
  };
  return {dimension(std::ceil(std::log(1.0 / delta))), dimension(std::ceil(kE / epsilon))};
}

double SharedCountMinSketch::least_epsilon() noexcept {
  constexpr double kMostWidth = 4294967295.0;
  double e = kE / kMostWidth;
  while (std::ceil(kE / e) > kMostWidth) e = std::nextafter(e, 1.0);  // a step or two past rounding
  return e;
}

std::uint32_t SharedCountMinSketch::column(const sketch::SketchHashes& h, std::uint32_t row,
                                           std::uint32_t width) noexcept {
  const std::uint64_t g = h.first + static_cast<std::uint64_t>(row) * h.second;
  if ((width ^ (width - 1)) > width - 1) return static_cast<std::uint32_t>(g) & (width - 1);  // a power of two
  return static_cast<std::uint32_t>(sketch::fast_range(g, width));
}

namespace {

// Adds `count` to a counter that stops at 2^64 - 1 rather than wrap to a small number: an
// estimate must never fall below the true count. A compare-and-swap costs what the
// locked add did, and a counter at the top is left as it is, without a write.
void add_saturating(std::atomic_ref<std::uint64_t> counter, std::uint64_t count) noexcept {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  std::uint64_t sum;
  do {
    if (__builtin_add_overflow(seen, count, &sum)) sum = ~std::uint64_t{0};
    if (sum == seen) return;
  } while (!counter.compare_exchange_weak(seen, sum, std::memory_order_relaxed));
}

// A cell takes nanoseconds: a paced loop looks at the clock this rarely.
constexpr std::uint32_t kCellsPerLook = 4096;

// A run paces item by item while an item has this few rows: a look in every row would
// cost the run's loop more than the rows themselves. An item of more is paced row by row.
constexpr std::uint32_t kRowsPerStep = 64;
// The items of `rows` each between two looks at the clock, when a run paces by item.
constexpr std::uint32_t run_stride(std::uint32_t rows) noexcept {
  return rows <= kRowsPerStep ? kCellsPerLook / rows : kCellsPerLook;
}

}  // namespace

template <class Pace>
bool SharedCountMinSketch::add_to_rows(const sketch::SketchHashes& h, std::uint64_t count, Pace& pace) noexcept {
  if (count == 0) return true;
  for (std::uint32_t r = 0; r < depth_; ++r) {
    add_saturating(cell(r, column(h, r, width_)), count);
    if (pace.stop_now()) return false;
  }
  add_saturating(total_word(), count);
  observed_->record(kInsert);
  return true;
}

template <class Pace>
std::optional<std::uint64_t> SharedCountMinSketch::least_of_rows(const sketch::SketchHashes& h,
                                                                 Pace& pace) const noexcept {
  std::uint64_t least = ~std::uint64_t{0};
  for (std::uint32_t r = 0; r < depth_; ++r) {
    least = std::min(least, cell(r, column(h, r, width_)).load(std::memory_order_relaxed));
    if (pace.stop_now()) return std::nullopt;
  }
  observed_->record(kEstimate, 0, least == 0 ? kObservedEmpty : 0);
  return least;
}

template <class Pace>
bool SharedCountMinSketch::zero_cells(Pace& pace) noexcept {
  const std::uint64_t cells = std::uint64_t{depth_} * width_;
  auto* words = reinterpret_cast<std::uint64_t*>(file_.base() + 64);
  for (std::uint64_t i = 0; i < cells; ++i) {
    std::atomic_ref<std::uint64_t>(words[i]).store(0, std::memory_order_relaxed);
    if (pace.stop_now()) return false;
  }
  total_word().store(0, std::memory_order_relaxed);
  observed_->record(kReset);
  return true;
}

void SharedCountMinSketch::insert_n(const sketch::SketchHashes& h, std::uint64_t count) noexcept {
  Unpaced pace;
  add_to_rows(h, count, pace);
}

std::uint64_t SharedCountMinSketch::estimate(const sketch::SketchHashes& h) const noexcept {
  Unpaced pace;
  return *least_of_rows(h, pace);
}

void SharedCountMinSketch::reset() noexcept {
  Unpaced pace;
  zero_cells(pace);
}

bool SharedCountMinSketch::insert_n(const sketch::SketchHashes& h, std::uint64_t count,
                                    const Interrupt& stop) noexcept {
  return with_pace(stop, kCellsPerLook, [&](auto& pace) { return add_to_rows(h, count, pace); });
}

std::optional<std::uint64_t> SharedCountMinSketch::estimate(const sketch::SketchHashes& h,
                                                            const Interrupt& stop) const noexcept {
  return with_pace(stop, kCellsPerLook, [&](auto& pace) { return least_of_rows(h, pace); });
}

template <class Pace>
std::size_t SharedCountMinSketch::insert_run(std::span<const sketch::SketchHashes> items, Pace& pace) noexcept {
  if (depth_ <= kRowsPerStep) {
    // Each item one step of the pace, its rows run as one call's are.
    Unpaced unpaced;
    for (std::size_t i = 0; i < items.size(); ++i) {
      add_to_rows(items[i], 1, unpaced);
      if (pace.stop_now()) return i + 1;
    }
    return items.size();
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!add_to_rows(items[i], 1, pace)) return i;
  }
  return items.size();
}

template <class Pace>
bool SharedCountMinSketch::estimate_run(std::span<const sketch::SketchHashes> items,
                                        std::span<std::uint64_t> estimates, Pace& pace) const noexcept {
  if (depth_ <= kRowsPerStep) {
    Unpaced unpaced;
    for (std::size_t i = 0; i < items.size(); ++i) {
      estimates[i] = *least_of_rows(items[i], unpaced);
      if (pace.stop_now()) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::optional<std::uint64_t> least = least_of_rows(items[i], pace);
    if (!least) return false;
    estimates[i] = *least;
  }
  return true;
}

std::size_t SharedCountMinSketch::insert_many(std::span<const sketch::SketchHashes> items,
                                              const Interrupt& stop) noexcept {
  return with_pace(stop, run_stride(depth_), [&](auto& pace) { return insert_run(items, pace); });
}

bool SharedCountMinSketch::estimate_many(std::span<const sketch::SketchHashes> items,
                                         std::span<std::uint64_t> estimates, const Interrupt& stop) const noexcept {
  return with_pace(stop, run_stride(depth_), [&](auto& pace) { return estimate_run(items, estimates, pace); });
}

bool SharedCountMinSketch::reset(const Interrupt& stop) noexcept {
  return with_pace(stop, kCellsPerLook, [&](auto& pace) { return zero_cells(pace); });
}

std::uint64_t SharedCountMinSketch::total() const noexcept { return total_word().load(std::memory_order_relaxed); }

}  // namespace quenlor
