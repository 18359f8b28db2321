// The atomic-cell file: 64 bytes holding one unsigned integer, 8 or 4 bytes wide,
// that every process mapping the file changes with single atomic instructions.
//
//   offset 0  u32  magic "ZRTC"
//   offset 4  u32  width of the value in bytes, 8 or 4
//   offset 8  the value (u64 or u32), accessed only atomically
//
// Behind the Python `Atomic` (width 8) and the counters of Semaphore, EpochBarrier,
// LocaleRing and AdaptiveQueue (file_kinds::atomic_cell lists the attach check).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

class AtomicCell {
 public:
  static constexpr std::uint64_t kFileLength = 64;
  static constexpr std::size_t kValueOffset = 8;

  // A spare word's first value in a cell this call makes (spare_u64).
  struct SpareInit {
    std::size_t offset;
    std::uint64_t value;
  };

  // Creates the cell with `init` (and `spare`, written before the cell is
  // published) or attaches the one there (whose words stay). The width must be
  // 4 or 8; a cell of the other width is LayoutMismatch. `built`, when given,
  // says whether this call made the cell (the one builder among racing
  // creators).
  static std::expected<AtomicCell, AttachError> create_or_attach(std::string_view path, std::uint32_t width,
                                                                 std::uint64_t init, bool* built = nullptr,
                                                                 std::span<const SpareInit> spare = {});
  // Attaches an existing cell only, leaving its value alone.
  static std::expected<AtomicCell, AttachError> open(std::string_view path, std::uint32_t width);

  std::uint32_t width() const noexcept { return width_; }
  // The value, for a cell of width 8 / of width 4.
  std::atomic_ref<std::uint64_t> u64() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + kValueOffset));
  }
  std::atomic_ref<std::uint32_t> u32() const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(file_.base() + kValueOffset));
  }
  const MappedFile& file() const noexcept { return file_; }
  // A spare word of the file (offsets 16 to 56, zero in a new cell), for a
  // structure that keeps a little state beside the value.
  std::atomic_ref<std::uint64_t> spare_u64(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(
        *reinterpret_cast<std::uint64_t*>(file_.base() + (std::clamp<std::size_t>(offset, 16, 56) & ~std::size_t{7})));
  }

 private:
  AtomicCell(MappedFile file, std::uint32_t width) : file_(std::move(file)), width_(width) {}
  MappedFile file_;
  std::uint32_t width_;
};

// ---- memory orderings named by text ----------------------------------------------------

enum class MemoryOrdering : std::uint8_t { Relaxed, Acquire, Release, AcqRel, SeqCst };

// The four kinds of operation, by which orderings they take.
enum class AtomicOpKind : std::uint8_t { Load, Store, ReadModifyWrite, CompareExchange };

// "relaxed", "acquire", "release", "acq_rel", "seq_cst" exactly; nullopt otherwise.
std::optional<MemoryOrdering> parse_memory_ordering(std::string_view name) noexcept;

// Why an operation refuses an ordering ("there is no such thing as a release load"),
// or nullptr when it takes it.
const char* refused_ordering(AtomicOpKind op, MemoryOrdering ordering) noexcept;

inline std::memory_order to_memory_order(MemoryOrdering ordering) noexcept {
  switch (ordering) {
    case MemoryOrdering::Relaxed: return std::memory_order_relaxed;
    case MemoryOrdering::Acquire: return std::memory_order_acquire;
    case MemoryOrdering::Release: return std::memory_order_release;
    case MemoryOrdering::AcqRel: return std::memory_order_acq_rel;
    case MemoryOrdering::SeqCst: break;
  }
  return std::memory_order_seq_cst;
}

// ---- the Python Atomic's handle --------------------------------------------------------

// A 64-bit cell with the object's observation ring; every operation records one
// observation (kinds below) while the process-wide gate is open. Orderings must have
// passed refused_ordering for their operation.
class AtomicHandle {
 public:
  enum OpKind : std::uint16_t { kLoad = 1, kStore = 2, kFetchModify = 3, kExchange = 4 };
  enum class Fetch : std::uint8_t { Add, Sub, Or, And, Xor };

  explicit AtomicHandle(AtomicCell cell) : observed_(make_observed()), cell_(std::move(cell)) {}

  std::uint64_t load(MemoryOrdering o) const noexcept;
  void store(std::uint64_t v, MemoryOrdering o) const noexcept;
  std::uint64_t swap(std::uint64_t v, MemoryOrdering o) const noexcept;
  // The previous value; it equals `expected` exactly when the exchange happened.
  std::uint64_t compare_exchange(std::uint64_t expected, std::uint64_t desired, MemoryOrdering o) const noexcept;
  std::uint64_t fetch(Fetch op, std::uint64_t v, MemoryOrdering o) const noexcept;
  // `count` separate additions (not one atomic step); the first one's previous value,
  // or 0 when count is 0. `stop` is consulted every few milliseconds; when it asks
  // to stop, the additions made so far stay made and the rest are not. `added`,
  // where given, is told how many were made.
  std::uint64_t fetch_add_many(std::uint64_t count, std::uint64_t v, MemoryOrdering o, const Interrupt& stop = {},
                               std::uint64_t* added = nullptr) const;
  // A plain (relaxed) read for the repr; records a load.
  std::uint64_t peek() const noexcept;

  const AtomicCell& cell() const noexcept { return cell_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  // Declared first so that it is freed last: the mapping goes before its ring.
  ObservedPtr observed_;
  AtomicCell cell_;
};

// The single operations are inline: each is one instruction on the shared
// value and the observation gate's load, and a call from Python pays for
// nothing else.
inline std::uint64_t AtomicHandle::load(MemoryOrdering o) const noexcept {
  std::uint64_t v = cell_.u64().load(to_memory_order(o));
  observed_->record(kLoad);
  return v;
}

inline void AtomicHandle::store(std::uint64_t v, MemoryOrdering o) const noexcept {
  cell_.u64().store(v, to_memory_order(o));
  observed_->record(kStore);
}

inline std::uint64_t AtomicHandle::swap(std::uint64_t v, MemoryOrdering o) const noexcept {
  std::uint64_t old = cell_.u64().exchange(v, to_memory_order(o));
  observed_->record(kExchange);
  return old;
}

inline std::uint64_t AtomicHandle::fetch(Fetch op, std::uint64_t v, MemoryOrdering o) const noexcept {
  auto word = cell_.u64();
  const std::memory_order order = to_memory_order(o);
  std::uint64_t old = 0;
  switch (op) {
    case Fetch::Add: old = word.fetch_add(v, order); break;
    case Fetch::Sub: old = word.fetch_sub(v, order); break;
    case Fetch::Or: old = word.fetch_or(v, order); break;
    case Fetch::And: old = word.fetch_and(v, order); break;
    case Fetch::Xor: old = word.fetch_xor(v, order); break;
  }
  observed_->record(kFetchModify);
  return old;
}

}  // namespace quenlor
