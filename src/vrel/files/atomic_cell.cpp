/*
 * Makes or attaches the one-integer cell file and carries the handle operations too long to be
 * inline. Both factories derive the expected file kind from the width, pass it to the attach layer
 * and wrap the mapping they get back. An ordering arrives as text, is parsed, is checked against
 * the kind of operation, and only then reaches a handle method. Those methods act on the shared
 * word first and record the observation afterwards.
 */
#include "vrel/files/atomic_cell.hpp"

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::expected<AtomicCell, AttachError> AtomicCell::create_or_attach(std::string_view path, std::uint32_t width,
                                                                    std::uint64_t init, bool* built,
                                                                    std::span<const SpareInit> spare) {
  auto mapped = create_or_attach_checked(path, file_kinds::atomic_cell(width), [&](std::span<std::byte> m) {
    // Written only here, when this call builds the cell, and never set to false, so the caller
    // must start it at false.
    if (built != nullptr) *built = true;
    store_u32(m, 4, width);
    if (width == 8) {
      store_u64(m, kValueOffset, init);
    } else {
      // Keeps the low 32 bits of `init`: 0x100000005 starts the cell at 5.
      store_u32(m, kValueOffset, static_cast<std::uint32_t>(init));
    }
    // Same rounding as spare_u64, so a word is read back where it was put: offset 20 goes to 16, 3
    // to 16, 60 to 56. The value at 8 stays untouched and the last word ends at byte 64.
    for (const SpareInit& w : spare) store_u64(m, std::clamp<std::size_t>(w.offset, 16, 56) & ~std::size_t{7}, w.value);
  });
  if (!mapped) return std::unexpected(mapped.error());
  return AtomicCell(std::move(*mapped), width);
}

std::expected<AtomicCell, AttachError> AtomicCell::open(std::string_view path, std::uint32_t width) {
  auto mapped = open_existing(path, file_kinds::atomic_cell(width));
  if (!mapped) return std::unexpected(mapped.error());
  return AtomicCell(std::move(*mapped), width);
}

std::optional<MemoryOrdering> parse_memory_ordering(std::string_view name) noexcept {
  if (name == "relaxed") return MemoryOrdering::Relaxed;
  if (name == "acquire") return MemoryOrdering::Acquire;
  if (name == "release") return MemoryOrdering::Release;
  if (name == "acq_rel") return MemoryOrdering::AcqRel;
  if (name == "seq_cst") return MemoryOrdering::SeqCst;
  return std::nullopt;
}

// These pairs are undefined behaviour in std::atomic_ref, so they must be stopped before
// to_memory_order. Read-modify-write and compare-exchange take all five orderings.
const char* refused_ordering(AtomicOpKind op, MemoryOrdering ordering) noexcept {
  if (op == AtomicOpKind::Load) {
    if (ordering == MemoryOrdering::Release) return "there is no such thing as a release load";
    if (ordering == MemoryOrdering::AcqRel) return "there is no such thing as an acquire-release load";
  }
  if (op == AtomicOpKind::Store) {
    if (ordering == MemoryOrdering::Acquire) return "there is no such thing as an acquire store";
    if (ordering == MemoryOrdering::AcqRel) return "there is no such thing as an acquire-release store";
  }
  return nullptr;
}

std::uint64_t AtomicHandle::compare_exchange(std::uint64_t expected, std::uint64_t desired,
                                             MemoryOrdering o) const noexcept {
  // A failed comparison reads with acquire whatever the ordering; the success
  // ordering is raised to include acquire where it lacks it, which only strengthens
  // it and keeps the failure ordering no stronger than the success one.
  std::memory_order success = std::memory_order_seq_cst;
  switch (o) {
    case MemoryOrdering::Relaxed:
    case MemoryOrdering::Acquire: success = std::memory_order_acquire; break;
    case MemoryOrdering::Release:
    case MemoryOrdering::AcqRel: success = std::memory_order_acq_rel; break;
    case MemoryOrdering::SeqCst: break;
  }
  // A failed exchange overwrites `seen` with the value found, a successful one leaves it:
  // expecting 5 in a cell holding 7 returns 7.
  std::uint64_t seen = expected;
  bool won = cell_.u64().compare_exchange_strong(seen, desired, success, std::memory_order_acquire);
  observed_->record(kExchange, 0, won ? 0 : kObservedContended);
  return seen;
}

std::uint64_t AtomicHandle::fetch_add_many(std::uint64_t count, std::uint64_t v, MemoryOrdering o,
                                           const Interrupt& stop, std::uint64_t* added) const {
  std::uint64_t made = 0, first = 0;
  if (count != 0) {
    first = fetch(Fetch::Add, v, o);
    InterruptPacer pacer(stop, 4096);  // an addition takes nanoseconds: look at the clock rarely
    // The first addition is already made, so a stop requested beforehand still leaves one.
    // Breaking out before the next fetch keeps `made` exact.
    for (made = 1; made < count; ++made) {
      if (pacer.stop_now()) break;
      fetch(Fetch::Add, v, o);
    }
  }
  if (added) *added = made;
  return first;
}

std::uint64_t AtomicHandle::peek() const noexcept {
  std::uint64_t v = cell_.u64().load(std::memory_order_relaxed);
  observed_->record(kLoad);
  return v;
}

}  // namespace quenlor
