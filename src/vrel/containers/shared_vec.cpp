#include "vrel/containers/shared_vec.hpp"


#include <atomic>
#include <chrono>
#include <thread>

#include "vrel/coordination/backoff.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

namespace {

using Error = SharedVecError;
using Lock = Seqlock<std::uint32_t>;

constexpr std::size_t kLenAt = 16;
constexpr std::size_t kReservedAt = 24;

std::atomic_ref<std::uint64_t> word_at(const MappedFile& f, std::size_t offset) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(f.base() + offset));
}

std::unexpected<Error> fail(Error::Code c) { return std::unexpected(Error::of(c)); }

// The process inside a slot's write (0: none), beside its version word.
std::uint32_t* writer_of(std::byte* slot) noexcept { return reinterpret_cast<std::uint32_t*>(slot + 4); }

}  // namespace

std::string SharedVecError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::OutOfBounds: return "OutOfBounds";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::ReadOnly: return "ReadOnly";
    case Code::WriterStalled:
      return "WriterStalled: a writer stopped inside its write of this element and never finished; the next "
             "write of the element replaces what it left";
    case Code::Interrupted: return "Interrupted";
    case Code::Damaged:
      return "slot index " + std::to_string(index) + " out of bounds for capacity " + std::to_string(capacity);
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

// ---- creating and attaching --------------------------------------------------------------------

std::expected<SharedVec, SharedVecError> SharedVec::checked(std::expected<MappedFile, AttachError> mapped,
                                                            const VecLayout& layout) {
  if (!mapped) return std::unexpected(attach_error_as<Error>(mapped.error()));
  SharedVec v(std::move(*mapped), layout);
  if (auto ok = v.catch_up_reservations(); !ok) return std::unexpected(ok.error());
  return v;
}

std::expected<SharedVec, SharedVecError> SharedVec::create_or_attach(std::string_view path, const VecLayout& layout) {
  if (!layout.valid_to_create()) return std::unexpected(Error::layout_mismatch());
  const auto kind = file_kinds::vec(layout.capacity, layout.element_size, layout.alignment, layout.tag);
  return checked(create_or_attach_checked(path, kind,
                                          [&](std::span<std::byte> m) {
                                            store_u32(m, 4, static_cast<std::uint32_t>(layout.stride() - layout.element_offset()));
                                            store_u64(m, 8, layout.capacity);
                                            store_u32(m, 32, static_cast<std::uint32_t>(layout.stride()));
                                            store_u32(m, 36, static_cast<std::uint32_t>(layout.element_offset()));
                                            store_u32(m, 40, static_cast<std::uint32_t>(layout.element_size));
                                            store_u32(m, 44, static_cast<std::uint32_t>(layout.alignment));
                                            store_u64(m, 48, layout.tag);
                                          }),
                 layout);
}

std::expected<SharedVec, SharedVecError> SharedVec::attach(std::string_view path, const VecLayout& layout) {
  if (!layout.valid_to_attach()) return std::unexpected(Error::layout_mismatch());
  return checked(open_existing(path, file_kinds::vec(layout.capacity, layout.element_size, layout.alignment, layout.tag)),
                 layout);
}

namespace {
void write_list_header(std::span<std::byte> m, std::uint64_t capacity) {
  store_u32(m, 4, 52);  // what the list form has always written
  store_u64(m, 8, capacity);
  store_u32(m, 32, 64);
  store_u32(m, 36, 8);
  store_u32(m, 40, 8);
  store_u32(m, 44, 8);
}
}  // namespace

std::expected<SharedVec, SharedVecError> SharedVec::create_or_attach_list(std::string_view path,
                                                                          std::uint64_t capacity) {
  const VecLayout layout = list_layout(capacity);
  if (!layout.valid_to_create()) return std::unexpected(Error::layout_mismatch());
  return checked(create_or_attach_checked(path, file_kinds::universal_array(capacity),
                                          [&](std::span<std::byte> m) { write_list_header(m, capacity); }),
                 layout);
}

std::expected<SharedVec, SharedVecError> SharedVec::open_list(std::string_view path, std::uint64_t capacity) {
  const VecLayout layout = list_layout(capacity);
  if (!layout.valid_to_create()) return std::unexpected(Error::layout_mismatch());
  return checked(open_existing(path, file_kinds::universal_array(capacity)), layout);
}

std::expected<SharedVec, SharedVecError> SharedVec::create_replacing_list(std::string_view path,
                                                                          std::uint64_t capacity) {
  const VecLayout layout = list_layout(capacity);
  if (!layout.valid_to_create()) return std::unexpected(Error::layout_mismatch());
  const FileKind kind = file_kinds::universal_array(capacity);
  auto made = create_replacing(path, kind, [&](std::span<std::byte> m) { write_list_header(m, capacity); });
  if (!made) return std::unexpected(Error::io(made.error().kind()));
  return checked(check_header(std::move(*made), kind), layout);
}

// A pop that died between taking its slot and lowering len leaves kPopping in
// `reserved`, and a pop that died after lowering len leaves `reserved` marked at len's
// new value: either way appends and pops would wait for good. A count below len (what
// an older pop left) strands them too. Live appends and pops change the pair within
// nanoseconds, and other processes run them while we attach, so what is seen once
// proves nothing: a mark may be a live pop's, and a count below len may be two loads
// with appends between them. Only a pair that stood still for the stall limit belonged
// to a process that is gone; `reserved` then goes from exactly that value to len.
std::expected<void, SharedVecError> SharedVec::catch_up_reservations() {
  auto reserved = word_at(file_, kReservedAt);
  auto len = word_at(file_, kLenAt);
  InterruptPacer pacer(ambient_interrupt(), 1);
  for (;;) {
    std::uint64_t r = reserved.load(std::memory_order_acquire);
    const std::uint64_t l = len.load(std::memory_order_acquire);
    if (!(r & kPopping) && r >= l) return {};
    const auto since = std::chrono::steady_clock::now();
    bool stood_still = true;
    while (std::chrono::steady_clock::now() - since < kSeqlockStallLimit) {
      if (pacer.stop_now()) return std::unexpected(Error::io(IoErrorKind::Interrupted));
      if (reserved.load(std::memory_order_acquire) != r || len.load(std::memory_order_acquire) != l) {
        stood_still = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // sleep, so the one we watch gets the core
    }
    if (stood_still && reserved.compare_exchange_strong(r, l, std::memory_order_seq_cst, std::memory_order_acquire)) {
      return {};
    }
  }
}

// ---- slots ---------------------------------------------------------------------------------------

std::byte* SharedVec::slot_at(std::uint64_t index) const noexcept {
  return file_.base() + layout_.data_start() + layout_.stride() * index;
}

std::uint64_t SharedVec::len() const noexcept { return word_at(file_, kLenAt).load(std::memory_order_acquire); }
std::uint64_t SharedVec::reserved_for_tests() const noexcept {
  return word_at(file_, kReservedAt).load(std::memory_order_acquire);
}

std::expected<void, SharedVecError> SharedVec::read_slot(std::uint64_t index, std::byte* out, std::uint64_t n,
                                                         std::uint64_t offset, const Interrupt& stop) const {
  if (index >= layout_.capacity) return std::unexpected(Error{Error::Code::Damaged, {}, index, layout_.capacity});
  std::byte* slot = slot_at(index);
  const Lock lock(reinterpret_cast<std::uint32_t*>(slot));
  auto copy = [&] { seqlock_copy_out(slot + offset, out, n); };
  // A writer is inside: wait for it while its process lives; give up once one odd value
  // stood for the stall limit under a writer that ended there (the element may be torn).
  auto done = seqlock_attempt_or_wait(
      [&] { return lock.version(); }, SeqlockWait{&stop},
      [&]() -> std::optional<bool> {
        if (lock.try_read(copy, 1)) return true;
        return std::nullopt;
      },
      [&] { return seqlock_writer_lives(writer_of(slot)); });
  if (done) return {};
  return fail(done.error() == SeqlockWaitEnd::Interrupted ? Error::Code::Interrupted : Error::Code::WriterStalled);
}

// Writers of one slot take turns through the seqlock, the writer's process named in the
// slot's word at 4. A writer whose process ended inside leaves the word odd; since this
// write replaces the whole element, the next writer takes that write over after the
// stall limit and writes over what it left. A live writer is waited for.
std::expected<void, SharedVecError> SharedVec::write_slot(std::uint64_t index, std::span<const std::byte> value,
                                                          const Interrupt& stop) noexcept {
  std::byte* slot = slot_at(index);
  auto inside = SeqlockHolderGuard<std::uint32_t>::enter(reinterpret_cast<std::uint32_t*>(slot),
                                                         writer_of(slot), SeqlockWait{&stop});
  if (!inside) return fail(Error::Code::Interrupted);  // waits with an Interrupt end no other way
  seqlock_copy_in(slot + layout_.element_offset(), value.data(), layout_.element_size);
  inside->leave();
  return {};
}

// ---- operations ----------------------------------------------------------------------------------

std::expected<std::optional<std::uint64_t>, SharedVecError> SharedVec::push(std::span<const std::byte> value,
                                                                            const Interrupt& stop) {
  if (read_only_) return fail(Error::Code::ReadOnly);
  if (value.size() != layout_.element_size) return fail(Error::Code::PayloadTooLarge);
  auto reserved = word_at(file_, kReservedAt);
  auto len = word_at(file_, kLenAt);

  // Reserve by compare-and-swap rather than fetch-and-add, so that a full vector is
  // answered without touching the file and no slot is taken while a pop holds its mark.
  RefusalBackoff wait_for_pop(stop);
  std::uint64_t i = reserved.load(std::memory_order_acquire);
  for (;;) {
    if (i & kPopping) {
      if (wait_for_pop.stop_requested()) return fail(Error::Code::Interrupted);  // nothing taken
      wait_for_pop.refused();
      i = reserved.load(std::memory_order_acquire);
      continue;
    }
    if (i >= layout_.capacity) return std::optional<std::uint64_t>{};
    if (reserved.compare_exchange_weak(i, i + 1, std::memory_order_seq_cst, std::memory_order_acquire)) break;
  }

  // No interrupt here: the reservation must be followed by its write and its publish,
  // and nobody but a writer that ended can be inside a slot past the length.
  (void)write_slot(i, value, Interrupt{});

  // Publish in slot order: wait until every lower reservation has published. Only a
  // lower appender can hold us here; should it have died, nothing ever will, and the
  // caller's Interrupt is the way out (the element stays written but unpublished).
  RefusalBackoff wait_for_lower(stop);
  for (;;) {
    std::uint64_t expected = i;
    if (len.compare_exchange_weak(expected, i + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
    if (wait_for_lower.stop_requested()) return fail(Error::Code::Interrupted);
    wait_for_lower.refused();
  }
  return std::optional<std::uint64_t>{i};
}

std::expected<bool, SharedVecError> SharedVec::pop(std::span<std::byte> out, const Interrupt& stop) {
  if (read_only_) return fail(Error::Code::ReadOnly);
  auto reserved = word_at(file_, kReservedAt);
  auto len = word_at(file_, kLenAt);
  RefusalBackoff backoff(stop);
  std::uint64_t n;
  for (;;) {
    n = len.load(std::memory_order_acquire);
    if (n == 0) return false;
    std::uint64_t r = reserved.load(std::memory_order_acquire);
    // Only while no append or pop is in flight; the mark then keeps appends off the
    // slot and away from len until both are lowered.
    if (r == n) {
      if (reserved.compare_exchange_strong(r, (n - 1) | kPopping, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    if (backoff.stop_requested()) return fail(Error::Code::Interrupted);
    backoff.refused();
  }
  if (auto read = read_slot(n - 1, out.data(), layout_.element_size, layout_.element_offset(), stop); !read) {
    reserved.store(n, std::memory_order_release);  // give the slot back untouched
    return std::unexpected(read.error());
  }
  if (pop_pause_for_tests) [[unlikely]] pop_pause_for_tests();
  len.store(n - 1, std::memory_order_release);
  reserved.store(n - 1, std::memory_order_release);  // clears the mark: appends may take slot n - 1 again
  return true;
}

std::expected<bool, SharedVecError> SharedVec::get(std::uint64_t index, std::span<std::byte> out,
                                                   const Interrupt& stop) const {
  if (index >= len()) return false;
  if (auto read = read_slot(index, out.data(), layout_.element_size, layout_.element_offset(), stop); !read) {
    return std::unexpected(read.error());
  }
  return true;
}

std::expected<void, SharedVecError> SharedVec::set(std::uint64_t index, std::span<const std::byte> value,
                                                   const Interrupt& stop) {
  if (read_only_) return fail(Error::Code::ReadOnly);
  if (value.size() != layout_.element_size) return fail(Error::Code::PayloadTooLarge);
  if (index >= len()) return fail(Error::Code::OutOfBounds);
  if (index >= layout_.capacity) return std::unexpected(Error{Error::Code::Damaged, {}, index, layout_.capacity});
  return write_slot(index, value, stop);
}

std::expected<void, SharedVecError> SharedVec::clear() {
  if (read_only_) return fail(Error::Code::ReadOnly);
  word_at(file_, kLenAt).store(0, std::memory_order_release);
  word_at(file_, kReservedAt).store(0, std::memory_order_release);
  return {};
}

std::expected<std::uint64_t, SharedVecError> SharedVec::read_range(std::uint64_t start, std::span<std::byte> out,
                                                                   const Interrupt& stop) const {
  const std::uint64_t es = layout_.element_size;
  const std::uint64_t room = out.size() / es;
  const SeqlockSlots slots{slot_at(0), static_cast<std::size_t>(layout_.stride()),
                           static_cast<std::size_t>(layout_.element_offset()), static_cast<std::size_t>(es)};
  std::uint64_t k = 0;
  // len is read afresh for every run, so elements published meanwhile are included.
  while (k < room) {
    const std::uint64_t at = start + k, n = len();
    if (at < start || at >= n) break;
    if (n > layout_.capacity) return std::unexpected(Error{Error::Code::Damaged, {}, std::max(at, layout_.capacity), layout_.capacity});
    const std::uint64_t run = std::min(room - k, n - at);
    SeqlockSlots from = slots;
    from.first += at * layout_.stride();
    k += seqlock_copy_run(from, out.data() + k * es, run);
    if (k == room || start + k >= n) continue;
    // A writer was inside that slot: wait for it there, then go on with the run.
    if (auto r = read_slot(start + k, out.data() + k * es, es, layout_.element_offset(), stop); !r) {
      return std::unexpected(r.error());
    }
    ++k;
  }
  return k;
}

std::expected<std::uint64_t, SharedVecError> SharedVec::write_range(std::uint64_t start,
                                                                    std::span<const std::byte> data,
                                                                    const Interrupt& stop) {
  if (data.empty()) return 0;
  if (read_only_) return fail(Error::Code::ReadOnly);
  const std::uint64_t es = layout_.element_size;
  const std::uint64_t n = data.size() / es;
  std::uint64_t k = 0;
  for (; k < n && start + k >= start && start + k < len(); ++k) {
    if (start + k >= layout_.capacity) {
      return std::unexpected(Error{Error::Code::Damaged, {}, start + k, layout_.capacity});
    }
    if (auto w = write_slot(start + k, data.subspan(k * es, es), stop); !w) return std::unexpected(w.error());
  }
  return k;
}

std::expected<void, SharedVecError> SharedVec::flush() const {
  if (read_only_) return {};
  auto done = file_.flush(FlushMode::Sync);
  if (!done) return std::unexpected(Error::io(done.error().kind()));
  return {};
}

std::expected<std::vector<std::uint64_t>, SharedVecError> SharedVec::collect(const Interrupt& stop) const {
  const std::uint64_t n = len();
  if (n > layout_.capacity) return std::unexpected(Error{Error::Code::Damaged, {}, layout_.capacity, layout_.capacity});
  std::vector<std::uint64_t> values(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto r = read_slot(i, reinterpret_cast<std::byte*>(&values[i]), 8, 8, stop);
    if (!r) return std::unexpected(r.error());
  }
  return values;
}

}  // namespace quenlor
