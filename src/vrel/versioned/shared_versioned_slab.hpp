// Versioned slabs: numbered slots shared between processes, each keeping its last
// four versions, so that a reader pinned at an epoch sees the whole slab as it stood
// then while writers go on.
//
// The raw slab file under it ("ZRSL"):
//
//   0   u32  magic "ZRSL"        4   u32  stride
//   8   u64  capacity            16  u32  element offset      20  u32  element size
//   24  u32  alignment           28  u32  reserved            32  u64  tag
//   40  24 bytes reserved
//   64  capacity slots of `stride` bytes: a u32 seqlock word at 0, a u32 writer at 4
//       (the process inside the slot's write, 0: none), the element at the element
//       offset, zero padding to the stride
//
// The geometry is file_kinds' element rule (element_payload_offset, element_stride),
// which the shared arrays' Slab uses too. A versioned slab's element is a
// SlabHistory (264 bytes, offset 8, stride 320, tag 0).
//
// Writers of one slot exclude each other: a write names its process in the slot's
// writer word, makes the seqlock word odd (SeqlockHolderGuard) and reads, changes and
// writes the element back inside, so two writers never copy at once and no update
// is lost. A live writer is waited for however long it goes unscheduled.
//
// A slab with an undo journal ("<path>.undo", one area per slot: undo_journal.hpp)
// keeps each element as it stood before the write that replaces it. A writer killed
// inside its write leaves the word odd; once its process has ended, the first reader
// or writer of the slot to wait kSeqlockLivenessProbe puts the element back and
// closes the write, and everyone goes on with the slot as the last whole write left
// it. Without a journal (a slab attached where there is none), or after a writer that
// kept none, the slot stays refused instead: readers and writers give up with
// WriterStalled rather than spin for ever or answer a torn element. So does a read-only
// handle, which cannot put anything back, until a writable one does.
//
// Every slot operation takes a SlabWait: without an Interrupt it makes a few quick
// attempts and answers Busy while another writer is inside (the caller then waits
// detached from its interpreter); with one it waits (for a live writer as long as it
// takes, for a dead one the stall limit) and answers Interrupted when told to stop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/undo_journal.hpp"
#include "vrel/versioned/shared_epochs.hpp"

namespace quenlor {

struct SlabError {
  enum class Code : std::uint8_t {
    OutOfBounds, LayoutMismatch, ReadOnly, PayloadTooLarge, IoError,
    WriterStalled,  // a writer stood inside its write of the slot for the stall limit
    Busy,           // quick attempts only: another writer is inside (the caller waits)
    Interrupted,    // the wait was told to stop; nothing was changed
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only
  bool journal = false;                   // the failure is the undo journal's, not the slab file's

  static SlabError layout_mismatch() { return {Code::LayoutMismatch}; }
  SlabError of_journal() const { return {code, kind, true}; }
  static SlabError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const SlabError&) const = default;

  // "OutOfBounds", "IoError(NotFound)", ...
  std::string debug() const;
  // What the owning class's message adds after a WriterStalled form.
  static constexpr const char* kStalledExplanation =
      ": a writer stopped inside its write of this slot and never finished, where nothing could put the slot "
      "back (a slab without its undo journal, or a handle that can only read); without a journal the slot "
      "cannot be trusted until the slab file is rebuilt";
};

// How a slot operation meets a writer inside the slot: null stop, a few attempts then
// Busy; else waiting until the stall limit, consulting *stop (the shared version-word
// wait of seqlock.hpp).
using SlabWait = SeqlockWait;

namespace slab_detail {
inline SlabError wait_error(SeqlockWaitEnd end) noexcept {
  switch (end) {
    case SeqlockWaitEnd::Busy: return SlabError{SlabError::Code::Busy};
    case SeqlockWaitEnd::Stalled: return SlabError{SlabError::Code::WriterStalled};
    case SeqlockWaitEnd::Interrupted: break;
  }
  return SlabError{SlabError::Code::Interrupted};
}
}  // namespace slab_detail

// The layout of a raw slab, by the shared element geometry (the shared vector file
// uses it too, as VecLayout).
struct SlabLayout {
  std::uint64_t capacity = 0;
  std::uint64_t element_size = 0;
  std::uint64_t alignment = 8;
  std::uint64_t tag = 0;

  std::uint64_t element_offset() const noexcept;
  std::uint64_t stride() const noexcept;
  std::uint64_t data_start() const noexcept;
  std::uint64_t file_length() const noexcept;
  // Whether the geometry can be built: an element of 1 to 2^32 - 1 bytes, an alignment
  // that is a power of two up to 2^31, a stride that fits its u32 header word and a
  // file length within the signed 64-bit range (which refuses a capacity whose length
  // would wrap into a small file promising more slots than it holds). A file is only
  // made for a capacity of at least 1. Refused geometry is LayoutMismatch before any
  // file is touched, the argument named to the caller's RefusalNotes.
  bool valid_to_attach() const noexcept { return geometry_fits(0); }
  bool valid_to_create() const noexcept { return geometry_fits(1); }
  // The ranges those checks hold each count to, given the others: the element size
  // follows the alignment, and the capacity (from `least`) both. An alignment or element
  // size refused itself bounds nothing (the widest range, as at 1).
  SizeRange element_size_range() const noexcept;
  SizeRange capacity_range(std::uint64_t least) const noexcept;

 private:
  bool geometry_fits(std::uint64_t least_capacity) const noexcept;
};

// Slot 0 starts at 64 rounded up to the alignment (SlabLayout::data_start). That is
// 64 for every alignment up to 64, so the versioned slab (alignment 8) always finds
// its slots at 64 + stride * i; only a Slab with an alignment above 64 starts later,
// so that its elements land on the alignment asked for.

class SharedSlab {
 public:
  // `kind` is the attach check of the caller's flavour (file_kinds::slab or
  // file_kinds::versioned_slab); `layout` is what a new file is built with. The slab
  // comes with its journal ("<path>.undo", one area per slot), made where there is
  // none; a slab file built here gets a fresh one, in place of any left there by a
  // slab file that is gone (StructureJournal). From then on every write keeps the
  // element it replaces there.
  static std::expected<SharedSlab, SlabError> create_or_attach(std::string_view path, const FileKind& kind,
                                                               const SlabLayout& layout);
  static std::expected<SharedSlab, SlabError> attach(std::string_view path, const FileKind& kind,
                                                     const SlabLayout& layout, Access access = Access::ReadWrite);

  std::uint64_t capacity() const noexcept { return layout_.capacity; }
  const MappedFile& mapping() const noexcept { return file_; }

  // For an attached slab (open): the journal beside its file at `path`, only when it is
  // there, so a slab made before writes were journaled attaches as it was.
  std::expected<void, SlabError> attach_journal(std::string_view path);

  // One consistent copy of the element into `out` (element_size bytes).
  std::expected<void, SlabError> read(std::uint64_t slot, std::span<std::byte> out, SlabWait wait) const;
  // The bulk read: slots first, first + 1, ... into `out` (whole elements, packed end to
  // end) in one pass without waiting; how many leading slots were copied whole. It stops
  // at the capacity and before a slot a writer is inside, which the caller reads with
  // read() (waiting there) before it resumes.
  std::uint64_t copy_run(std::uint64_t first, std::span<std::byte> out) const noexcept;
  // A consistent look at part of the element: `look(element)` copies what it needs
  // into private memory with seqlock_copy_out, and is run again whenever a write
  // overlapped it (so what it copied may be torn until the last run).
  template <class Look>
  std::expected<void, SlabError> read_with(std::uint64_t slot, SlabWait wait, Look&& look) const;
  // Replaces the element with `in` (element_size bytes).
  std::expected<void, SlabError> write(std::uint64_t slot, std::span<const std::byte> in, SlabWait wait);
  // The slot's seqlock word as it stands (one acquire load).
  std::expected<std::uint32_t, SlabError> version(std::uint64_t slot) const;
  bool read_only() const noexcept { return read_only_; }
  const SlabLayout& layout() const noexcept { return layout_; }
  // Read-modify-write as the slot's one writer: `change(element)` gets a private copy
  // and answers whether to write it back.
  template <class Change>
  std::expected<void, SlabError> update(std::uint64_t slot, std::span<std::byte> scratch, SlabWait wait,
                                        Change&& change);
  // msync, waiting; nothing for a read-only handle.
  std::expected<void, SlabError> flush() const;

  // Test-only: runs inside every write, after the seqlock word turned odd, so a test
  // can stop or kill a writer there. Null in normal use.
  static inline void (*write_pause_for_tests)() = nullptr;

 private:
  SharedSlab(MappedFile file, const SlabLayout& layout, bool read_only) noexcept
      : file_(std::move(file)), layout_(layout), read_only_(read_only) {}
  std::byte* slot_at(std::uint64_t slot) const noexcept;
  UndoArea undo_area(std::uint64_t slot) const noexcept { return journal_.area(slot, file_.bytes()); }
  std::expected<JournaledWrite<std::uint32_t>, SlabError> enter(std::uint64_t slot, SlabWait wait);
  // The shared version-word wait for a reader of `slot`, its ends told as the slab's
  // errors: a live writer is waited for however slow; the write of one whose process
  // ended is rolled back (journal), or ends the wait (none).
  template <class Attempt>
  auto read_or_wait(std::uint64_t slot, SlabWait wait, Attempt&& attempt) const
      -> std::expected<std::remove_cvref_t<decltype(*attempt())>, SlabError>;

  MappedFile file_;
  SlabLayout layout_;
  bool read_only_ = false;
  UndoJournal journal_;
};

// ---- the versioned slab ----------------------------------------------------------------------

inline constexpr std::size_t kSlabDepth = 4;
inline constexpr std::size_t kSlabValueBytes = 44;
inline constexpr std::uint64_t kSlabCurrent = ~std::uint64_t{0};  // died of the current version

struct SlabVersion {
  std::uint64_t born;
  std::uint64_t died;  // kSlabCurrent while current
  std::uint32_t length;
  std::byte value[kSlabValueBytes];

  std::span<const std::byte> bytes() const noexcept { return {value, length < kSlabValueBytes ? length : kSlabValueBytes}; }
  bool visible_at(std::uint64_t e) const noexcept { return born <= e && e < died; }
};
static_assert(sizeof(SlabVersion) == 64);

struct SlabHistory {
  std::uint32_t count;
  std::uint32_t reserved;
  SlabVersion records[kSlabDepth];

  std::size_t used() const noexcept { return count < kSlabDepth ? count : kSlabDepth; }
};
static_assert(sizeof(SlabHistory) == 264);

// A value as read: up to 44 bytes.
struct SlabValue {
  std::uint32_t length = 0;
  std::array<std::byte, kSlabValueBytes> bytes{};
  std::span<const std::byte> span() const noexcept { return {bytes.data(), length}; }
};

struct SlabHistoryEntry {
  SlabValue value;
  std::uint64_t born = 0;
  std::optional<std::uint64_t> died;  // nullopt for the current version
};

struct VersionedSlabError {
  enum class Code : std::uint8_t {
    Slab, Pinned, Epochs,
    BornBelowCurrent,  // a named epoch below the born of the slot's newest version
  };
  Code code = Code::Pinned;
  SlabError slab{};
  EpochsError epochs{};
  std::uint64_t given = 0, current = 0;  // BornBelowCurrent: the epoch asked for, the newest born

  static VersionedSlabError of(SlabError e) { return {Code::Slab, e, {}}; }
  // A wait's end (Busy, Interrupted) as the slab tells it; any other error as it is.
  static VersionedSlabError of(EpochsError e) {
    if (auto end = e.wait_end()) return of(slab_detail::wait_error(*end));
    return {Code::Epochs, {}, e};
  }
  static VersionedSlabError pinned() { return {Code::Pinned, {}, {}}; }
  static VersionedSlabError born_below(std::uint64_t given, std::uint64_t current) {
    return {Code::BornBelowCurrent, {}, {}, given, current};
  }
  bool operator==(const VersionedSlabError&) const = default;

  // "Pinned", "Slab(OutOfBounds)", "Epochs(PinsExhausted)"; a stalled writer's
  // form explains itself.
  std::string debug() const;
};

class SharedVersionedSlab {
 public:
  static constexpr SlabLayout layout(std::uint64_t capacity) { return {capacity, sizeof(SlabHistory), 8, 0}; }

  // Creates or attaches the slab at `path`, then the epoch table at `epochs_path`.
  static std::expected<SharedVersionedSlab, VersionedSlabError> create_or_attach(std::string_view path,
                                                                                 std::uint64_t capacity,
                                                                                 std::string_view epochs_path,
                                                                                 std::uint64_t max_pins);
  static std::expected<SharedVersionedSlab, VersionedSlabError> open(std::string_view path, std::uint64_t capacity,
                                                                     std::string_view epochs_path,
                                                                     std::uint64_t max_pins);

  SharedEpochs& epochs() noexcept { return epochs_; }
  const SharedSlab& slab() const noexcept { return slab_; }
  std::uint64_t capacity() const noexcept { return slab_.capacity(); }

  // A new current version stamped `born` (value at most 44 bytes); Pinned when all
  // four records are still visible to some pin. With `born` nullopt it is stamped with
  // the next epoch, taken inside the slot's write: an epoch taken before could be
  // pinned, and the slot read at it, before the version lands, which would then change
  // that pin's view. Used up even when the write fails or is refused.
  std::expected<void, VersionedSlabError> write_version(std::uint64_t slot, std::span<const std::byte> value,
                                                        std::optional<std::uint64_t> born, SlabWait wait);
  // Ends the current version at `died` (nullopt: the next epoch, as for write_version);
  // what it held, or nullopt when none was current.
  std::expected<std::optional<SlabValue>, VersionedSlabError> retire(std::uint64_t slot,
                                                                     std::optional<std::uint64_t> died,
                                                                     SlabWait wait);
  // Drops the versions no pin can see; how many went.
  std::expected<std::uint64_t, VersionedSlabError> sweep_slot(std::uint64_t slot, SlabWait wait);
  // Takes back every write stamped at exactly `epoch` across the slab; records touched.
  // Must wait (a walk that met a busy slot could not be retried whole).
  std::expected<std::uint64_t, VersionedSlabError> void_epoch(std::uint64_t epoch, const Interrupt& stop);

  std::expected<std::optional<SlabValue>, VersionedSlabError> read_current(std::uint64_t slot, SlabWait wait) const;
  std::expected<std::optional<SlabValue>, VersionedSlabError> read_at(std::uint64_t slot, std::uint64_t epoch,
                                                                      SlabWait wait) const;
  std::expected<std::vector<SlabHistoryEntry>, VersionedSlabError> read_history(std::uint64_t slot,
                                                                                SlabWait wait) const;

 private:
  SharedVersionedSlab(SharedSlab slab, SharedEpochs epochs) noexcept
      : slab_(std::move(slab)), epochs_(std::move(epochs)) {}
  std::expected<SlabHistory, VersionedSlabError> load(std::uint64_t slot, SlabWait wait) const;
  // A write at the next epoch that the slab refuses before it can enter the slot (out
  // of range, read-only) uses one up all the same.
  void use_up_if_refused(std::uint64_t slot, std::optional<std::uint64_t> given) noexcept;
  // write_version without the freeing of dead readers' pins; `fresh` lacks its epoch.
  std::expected<void, VersionedSlabError> write_once(std::uint64_t slot, SlabVersion fresh,
                                                     std::optional<std::uint64_t> born, SlabWait wait);
  // The value of the first record, newest first, that `wanted(index, born, died)` picks.
  std::expected<std::optional<SlabValue>, VersionedSlabError> read_first(
      std::uint64_t slot, SlabWait wait, FunctionRef<bool(std::size_t, std::uint64_t, std::uint64_t)> wanted) const;

  SharedSlab slab_;
  SharedEpochs epochs_;
};

// ---- implementation of the template -----------------------------------------------------------

namespace slab_detail {
// The process inside a slot's write (0: none), beside its seqlock word.
inline std::uint32_t* writer_word(std::byte* slot) noexcept { return reinterpret_cast<std::uint32_t*>(slot + 4); }


}  // namespace slab_detail

template <class Attempt>
auto SharedSlab::read_or_wait(std::uint64_t slot, SlabWait wait, Attempt&& attempt) const
    -> std::expected<std::remove_cvref_t<decltype(*attempt())>, SlabError> {
  std::byte* at = slot_at(slot);
  auto* word = reinterpret_cast<std::uint32_t*>(at);
  const Seqlock<std::uint32_t> lock(word);
  auto done = seqlock_attempt_or_wait(
      [&] { return lock.version(); }, wait, attempt,
      [&] {
        // A read-only mapping cannot take a dead writer's write over: it waits for a live
        // one, and leaves a dead one's to a writable handle.
        if (read_only_) return seqlock_writer_lives(slab_detail::writer_word(at));
        return undo_stalled_write(word, slab_detail::writer_word(at), undo_area(slot));
      },
      kSeqlockLivenessProbe);
  if (done) return std::move(*done);
  return std::unexpected(slab_detail::wait_error(done.error()));
}

template <class Look>
std::expected<void, SlabError> SharedSlab::read_with(std::uint64_t slot, SlabWait wait, Look&& look) const {
  if (slot >= layout_.capacity) return std::unexpected(SlabError{SlabError::Code::OutOfBounds});
  std::byte* at = slot_at(slot);
  const std::byte* element = at + layout_.element_offset();
  const Seqlock<std::uint32_t> lock(reinterpret_cast<std::uint32_t*>(at));
  auto copy = [&] { look(element); };
  auto done = read_or_wait(slot, wait, [&]() -> std::optional<bool> {
    if (lock.try_read(copy, 1)) return true;
    return std::nullopt;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

template <class Change>
std::expected<void, SlabError> SharedSlab::update(std::uint64_t slot, std::span<std::byte> scratch, SlabWait wait,
                                                  Change&& change) {
  if (slot >= layout_.capacity) return std::unexpected(SlabError{SlabError::Code::OutOfBounds});
  if (read_only_) return std::unexpected(SlabError{SlabError::Code::ReadOnly});
  auto inside = enter(slot, wait);
  if (!inside) return std::unexpected(inside.error());
  std::byte* element = slot_at(slot) + layout_.element_offset();
  // The one writer inside: the element is stable while we hold the odd word.
  seqlock_copy_out(element, scratch.data(), layout_.element_size);
  if (change(scratch)) {
    if (!inside->save(element, layout_.element_size)) return std::unexpected(SlabError::layout_mismatch());
    seqlock_copy_in(element, scratch.data(), layout_.element_size);
  }
  if (write_pause_for_tests) [[unlikely]] write_pause_for_tests();
  inside->leave();
  return {};
}

}  // namespace quenlor
