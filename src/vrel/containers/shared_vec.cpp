#include "vrel/containers/shared_vec.hpp"


#include <algorithm>
#include <atomic>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

namespace {

using Error = SharedVecError;
using Lock = Seqlock<std::uint32_t>;

constexpr std::size_t kLenAt = 16;
constexpr std::size_t kReservedAt = 24;
constexpr std::size_t kTailWriterAt = 56;
constexpr std::size_t kTailTurnAt = 60;

using Guard = SeqlockHolderGuard<std::uint32_t>;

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
  return SharedVec(std::move(*mapped), layout);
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
  if (!made) return std::unexpected(attach_error_from_io<Error>(made.error()));
  return checked(check_header(std::move(*made), kind), layout);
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
      [&] { return seqlock_writer_lives(writer_of(slot)); }, kSeqlockLivenessProbe);
  if (done) return {};
  return fail(done.error() == SeqlockWaitEnd::Interrupted ? Error::Code::Interrupted : Error::Code::WriterStalled);
}

// Writers of one slot take turns through the seqlock, the writer's process named in the
// slot's word at 4. A writer whose process ended inside leaves the word odd; since this
// write replaces the whole element, the next writer takes that write over and writes
// over what it left. A live writer is waited for.
std::expected<void, SharedVecError> SharedVec::write_slot(std::uint64_t index, std::span<const std::byte> value,
                                                          const Interrupt& stop) noexcept {
  std::byte* slot = slot_at(index);
  auto inside = Guard::enter(reinterpret_cast<std::uint32_t*>(slot), writer_of(slot),
                             SeqlockWait{&stop}, SeqlockNoOpen{}, kSeqlockLivenessProbe);
  if (!inside) return fail(Error::Code::Interrupted);  // waits with an Interrupt end no other way
  seqlock_copy_in(slot + layout_.element_offset(), value.data(), layout_.element_size);
  inside->leave();
  return {};
}

// ---- operations ----------------------------------------------------------------------------------

// The turn at the tail, held for one push, pop or clear; handed on when it goes. A turn
// taken over from a process that died in it is whole once `reserved` is back at len,
// which every holder sees to first.
class SharedVec::Tail {
 public:
  explicit Tail(Guard turn) noexcept : turn_(std::move(turn)) {}
  Tail(Tail&&) noexcept = default;
  ~Tail() { turn_.leave(); }

 private:
  Guard turn_;
};

std::expected<SharedVec::Tail, SharedVecError> SharedVec::take_tail(const Interrupt& stop) {
  std::byte* base = file_.base();
  auto turn = Guard::enter(reinterpret_cast<std::uint32_t*>(base + kTailTurnAt),
                           reinterpret_cast<std::uint32_t*>(base + kTailWriterAt), SeqlockWait{&stop}, SeqlockNoOpen{},
                           kSeqlockLivenessProbe);
  if (!turn) return fail(Error::Code::Interrupted);  // waits with an Interrupt end no other way
  Tail tail(std::move(*turn));
  // The previous holder's stores are ours (the turn is taken with acquire).
  const std::uint64_t n = word_at(file_, kLenAt).load(std::memory_order_relaxed);
  auto reserved = word_at(file_, kReservedAt);
  if (reserved.load(std::memory_order_relaxed) != n) reserved.store(n, std::memory_order_relaxed);
  return tail;
}

std::expected<std::optional<std::uint64_t>, SharedVecError> SharedVec::push(std::span<const std::byte> value,
                                                                            const Interrupt& stop) {
  if (read_only_) return fail(Error::Code::ReadOnly);
  if (value.size() != layout_.element_size) return fail(Error::Code::PayloadTooLarge);
  auto tail = take_tail(stop);
  if (!tail) return std::unexpected(tail.error());
  auto len = word_at(file_, kLenAt);
  const std::uint64_t n = len.load(std::memory_order_relaxed);
  if (n >= layout_.capacity) {
    if (n > layout_.capacity) return std::unexpected(Error{Error::Code::Damaged, {}, n, layout_.capacity});
    return std::optional<std::uint64_t>{};
  }
  // Nobody but a writer that died can be inside the slot at len; told to stop while
  // waiting for it, the push has changed nothing.
  if (auto w = write_slot(n, value, stop); !w) return std::unexpected(w.error());
  if (push_pause_for_tests) [[unlikely]] push_pause_for_tests();
  // Release: a reader that sees the new length sees the element written.
  len.store(n + 1, std::memory_order_release);
  word_at(file_, kReservedAt).store(n + 1, std::memory_order_relaxed);
  return std::optional<std::uint64_t>{n};
}

std::expected<bool, SharedVecError> SharedVec::pop(std::span<std::byte> out, const Interrupt& stop) {
  if (read_only_) return fail(Error::Code::ReadOnly);
  auto tail = take_tail(stop);
  if (!tail) return std::unexpected(tail.error());
  auto len = word_at(file_, kLenAt);
  const std::uint64_t n = len.load(std::memory_order_relaxed);
  if (n == 0) return false;
  if (auto read = read_slot(n - 1, out.data(), layout_.element_size, layout_.element_offset(), stop); !read) {
    return std::unexpected(read.error());  // nothing taken
  }
  if (pop_pause_for_tests) [[unlikely]] pop_pause_for_tests();
  len.store(n - 1, std::memory_order_release);
  word_at(file_, kReservedAt).store(n - 1, std::memory_order_relaxed);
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
  // Checked against len in a turn at the tail, as a pop lowers it: an overwrite of the
  // last element lands before its pop (which answers it) or is refused, never on a slot
  // popped meanwhile (answered done and lost) or over what a later push put there.
  auto tail = take_tail(stop);
  if (!tail) return std::unexpected(tail.error());
  if (index >= len()) return fail(Error::Code::OutOfBounds);
  if (index >= layout_.capacity) return std::unexpected(Error{Error::Code::Damaged, {}, index, layout_.capacity});
  return write_slot(index, value, stop);
}

std::expected<void, SharedVecError> SharedVec::clear(const Interrupt& stop) {
  if (read_only_) return fail(Error::Code::ReadOnly);
  auto tail = take_tail(stop);
  if (!tail) return std::unexpected(tail.error());
  word_at(file_, kLenAt).store(0, std::memory_order_release);
  word_at(file_, kReservedAt).store(0, std::memory_order_relaxed);
  return {};
}

std::expected<std::uint64_t, SharedVecError> SharedVec::read_range(std::uint64_t start, std::span<std::byte> out,
                                                                   const Interrupt& stop) const {
  const std::uint64_t es = layout_.element_size;
  const std::uint64_t room = out.size() / es;
  const SeqlockSlots slots{slot_at(0), static_cast<std::size_t>(layout_.stride()),
                           static_cast<std::size_t>(layout_.element_offset()), static_cast<std::size_t>(es)};
  std::uint64_t k = 0;
  // A long range is copied a piece at a time, looking for a stop between pieces.
  constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
  const std::uint64_t piece = std::max<std::uint64_t>(1, kPieceBytes / es);
  // (a range of one piece reads no clock for it)
  InterruptPacer pacer(stop, 1, room > piece ? InterruptPacer::Start::Now : InterruptPacer::Start::Later);
  // len is read afresh for every run, so elements published meanwhile are included.
  while (k < room) {
    if (k != 0 && pacer.stop_now()) [[unlikely]] return fail(Error::Code::Interrupted);
    const std::uint64_t at = start + k, n = len();
    if (at < start || at >= n) break;
    if (n > layout_.capacity) return std::unexpected(Error{Error::Code::Damaged, {}, std::max(at, layout_.capacity), layout_.capacity});
    const std::uint64_t run = std::min({room - k, n - at, piece});
    SeqlockSlots from = slots;
    from.first += at * layout_.stride();
    const std::uint64_t copied = seqlock_copy_run(from, out.data() + k * es, run);
    k += copied;
    if (copied == run) continue;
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
                                                                    const Interrupt& stop, std::uint64_t* written) {
  std::uint64_t k = 0;
  const auto wrote = [&]<class R>(R answer) {
    if (written) *written = k;
    return answer;
  };
  if (data.empty()) return wrote(0);
  if (read_only_) return wrote(fail(Error::Code::ReadOnly));
  const std::uint64_t es = layout_.element_size;
  const std::uint64_t n = data.size() / es;
  auto tail = take_tail(stop);  // as set: len holds still for the whole range
  if (!tail) return wrote(std::unexpected(tail.error()));
  // A long range stops between two elements, those before it written; a short one reads
  // no clock for it.
  InterruptPacer pacer(stop, 64, n > 64 ? InterruptPacer::Start::Now : InterruptPacer::Start::Later);
  for (; k < n && start + k >= start && start + k < len(); ++k) {
    if (pacer.stop_now()) [[unlikely]] return wrote(fail(Error::Code::Interrupted));
    if (start + k >= layout_.capacity) {
      return wrote(std::unexpected(Error{Error::Code::Damaged, {}, start + k, layout_.capacity}));
    }
    if (auto w = write_slot(start + k, data.subspan(k * es, es), stop); !w) return wrote(std::unexpected(w.error()));
  }
  return wrote(k);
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
