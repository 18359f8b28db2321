/*
 * Keeps fixed-size elements in the slots of a mapped file, each behind a sequence lock, and builds
 * on that a slab whose elements are short version histories. A plain write enters the slot, saves
 * the old bytes in an undo journal, copies the new ones in and leaves; a read copies the element
 * out under the same lock word. The versioned half changes a history inside an update callback,
 * whose false answer leaves the slot as it was. Each record lives from its born epoch up to, but
 * not including, its died epoch, with the newest in record 0. Pinned epochs, shared through a
 * second file, decide which ended records may be dropped.
 */
#include "vrel/versioned/shared_versioned_slab.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {

using Lock = Seqlock<std::uint32_t>;

// The lock word is the first four bytes of the slot, so the slot's own address serves as the
// word's address.
std::uint32_t* seqlock_word(std::byte* slot) noexcept { return reinterpret_cast<std::uint32_t*>(slot); }

}  // namespace

std::string SlabError::debug() const {
  // The inner error is rebuilt from code and kind alone, without the journal mark, so the nested
  // call goes on to the switch instead of coming back here.
  if (journal) return undo_journal_debug(SlabError{code, kind}.debug());
  switch (code) {
    case Code::OutOfBounds: return "OutOfBounds";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::ReadOnly: return "ReadOnly";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::WriterStalled: return "WriterStalled";
    case Code::Busy: return "Busy";
    case Code::Interrupted: return "Interrupted";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

// At alignment 1 the element starts 8 bytes into its slot. An element of 100 bytes then needs 108,
// which the stride rounds up to 128. The data starts after a 64-byte header, or at the alignment
// when that is larger: 64 for an alignment of 16, 4096 for one of 4096.
std::uint64_t SlabLayout::element_offset() const noexcept { return file_kinds::element_payload_offset(alignment); }
std::uint64_t SlabLayout::stride() const noexcept { return file_kinds::element_stride(element_size, alignment); }
std::uint64_t SlabLayout::data_start() const noexcept { return file_kinds::roundup(64, alignment); }
std::uint64_t SlabLayout::file_length() const noexcept {
  return file_kinds::element_file_length(capacity, element_size, alignment);
}

namespace {
// A slot is the element's 8-byte word rounded up to the alignment, then the element,
// rounded up to a whole number of cache lines (or of alignments, when larger), and its
// length is a u32 of the header. At an alignment of 2^31 no element fits, so the
// alignment goes to 2^30, and the element takes the room its alignment leaves.
constexpr SizeRange kAlignment = powers_of_two("alignment", 1, std::uint64_t{1} << 30);

// One whole rounding unit is held back besides the element's offset, so that rounding the slot up
// to its stride still gives a number that fits the header's u32.
constexpr SizeRange element_size_range(std::uint64_t alignment) noexcept {
  const std::uint64_t line = alignment > 64 ? alignment : 64;
  return SizeRange{"element_size", 1, (std::uint64_t{1} << 32) - line - file_kinds::element_payload_offset(alignment),
                   "bytes"};
}
// At alignment 1: 2^32 - 64 - 8 = 4294967224, and with the 8 bytes in front the stride is exactly
// 0xFFFFFFC0. At 2^30 the offset and the unit are both 2^30, which leaves 2^31 for the element and
// a stride of 3 * 2^30 = 0xC0000000.
static_assert(element_size_range(1).most == 4'294'967'224);
static_assert(file_kinds::element_stride(element_size_range(1).most, 1) == 0xFFFF'FFC0);
static_assert(file_kinds::element_stride(element_size_range(1u << 30).most, 1u << 30) == 0xC000'0000);
}  // namespace

// An alignment outside its range cannot be used to work out an offset, so the range for alignment
// 1 stands in for it.
SizeRange SlabLayout::element_size_range() const noexcept {
  return ::quenlor::element_size_range(kAlignment.admits(alignment) ? alignment : 1);
}

SizeRange SlabLayout::capacity_range(std::uint64_t least) const noexcept {
  // The division below needs a sound stride, so a layout with a bad alignment or element size is
  // replaced by the smallest one, a one-byte element in a 64-byte slot. The range answered is then
  // an upper bound for capacities in general, not for this layout.
  const SlabLayout sized = kAlignment.admits(alignment) && element_size_range().admits(element_size)
                               ? *this
                               : SlabLayout{0, 1, 1};
  // As many slots as a file can hold after its header.
  return SizeRange{"capacity", least, (kMaxFileLength - sized.data_start()) / sized.stride(), "slots"};
}

// Alignment is checked before element size, and both before capacity, because each range is worked
// out from the values checked before it.
bool SlabLayout::geometry_fits(std::uint64_t least_capacity) const noexcept {
  if (!kAlignment.check(alignment) || !element_size_range().check(element_size)) return false;
  return capacity_range(least_capacity).check(capacity);
}

std::expected<SharedSlab, SlabError> SharedSlab::create_or_attach(std::string_view path, const FileKind& kind,
                                                                  const SlabLayout& layout) {
  auto journal_path = sibling_path(path, ".undo");
  if (!journal_path) return std::unexpected(SlabError::io(journal_path.error().kind()));
  // The journal has one undo area for each slot, sized to hold one whole element. attach_journal
  // must work out the same capacity and area size, or it would not describe the same journal.
  StructureJournal journal(std::move(*journal_path), layout.capacity, UndoJournal::area_bytes(1, layout.element_size));
  auto mapped = create_or_attach_checked(path, kind, [&](std::span<std::byte> m) {
    // Called from the build step, so the journal learns that the slab is being built and not
    // merely attached to.
    journal.structure_built();
    // The u32 casts here lose nothing as long as the layout is within the ranges above. This
    // function does not check that itself: the caller must have done so.
    store_u32(m, 4, static_cast<std::uint32_t>(layout.stride()));
    store_u64(m, 8, layout.capacity);
    store_u32(m, 16, static_cast<std::uint32_t>(layout.element_offset()));
    store_u32(m, 20, static_cast<std::uint32_t>(layout.element_size));
    store_u32(m, 24, static_cast<std::uint32_t>(layout.alignment));
    store_u64(m, 32, layout.tag);
  });
  if (!mapped) return std::unexpected(attach_error_as<SlabError>(mapped.error()));
  // The journal is finished only once the slab's own file is mapped and its header accepted. Its
  // errors are marked with of_journal, so that debug() tells them from errors of the slab file.
  auto undo = journal.finish();
  if (!undo) return std::unexpected(attach_error_as<SlabError>(undo.error()).of_journal());
  SharedSlab slab(std::move(*mapped), layout, false);
  slab.journal_ = std::move(*undo);
  return slab;
}

// No journal is opened here: a handle that is to write with one needs attach_journal afterwards.
std::expected<SharedSlab, SlabError> SharedSlab::attach(std::string_view path, const FileKind& kind,
                                                        const SlabLayout& layout, Access access) {
  auto mapped = open_existing(path, kind, access);
  if (!mapped) return std::unexpected(attach_error_as<SlabError>(mapped.error()));
  return SharedSlab(std::move(*mapped), layout, access == Access::ReadOnly);
}

// Does no bounds check, so a caller must compare `slot` with the capacity first. With a stride of
// 128 and data from 64, slot 3 starts at 64 + 3 * 128 = 448.
std::byte* SharedSlab::slot_at(std::uint64_t slot) const noexcept {
  return file_.base() + layout_.data_start() + layout_.stride() * slot;
}

std::expected<void, SlabError> SharedSlab::read(std::uint64_t slot, std::span<std::byte> out, SlabWait wait) const {
  // Exactly element_size bytes are copied whatever the size of `out`, which must have room for
  // them.
  return read_with(slot, wait, [&](const std::byte* element) { seqlock_copy_out(element, out.data(), layout_.element_size); });
}

std::uint64_t SharedSlab::copy_run(std::uint64_t first, std::span<std::byte> out) const noexcept {
  // Besides refusing a start past the end, this keeps the subtraction below from wrapping round.
  if (first >= layout_.capacity) return 0;
  // Whole elements only, and none past the last slot: 200 bytes of room for 44-byte elements gives
  // 4, but starting at slot 8 of 10 gives 2.
  const std::uint64_t count = std::min<std::uint64_t>(out.size() / layout_.element_size, layout_.capacity - first);
  const SeqlockSlots slots{slot_at(first), static_cast<std::size_t>(layout_.stride()),
                           static_cast<std::size_t>(layout_.element_offset()),
                           static_cast<std::size_t>(layout_.element_size)};
  return seqlock_copy_run(slots, out.data(), count);
}

// Checks neither the slot number nor read-only access, since write has refused both before
// calling. On success the slot is held open for writing until the caller calls leave.
std::expected<JournaledWrite<std::uint32_t>, SlabError> SharedSlab::enter(std::uint64_t slot, SlabWait wait) {
  std::byte* at = slot_at(slot);
  // A writer whose process ended inside is rolled back first; without a journal, what
  // it left may be torn, so its write stays open and the slot refused (Stalled).
  auto inside = JournaledWrite<std::uint32_t>::enter(seqlock_word(at), slab_detail::writer_word(at), undo_area(slot),
                                                     wait);
  if (!inside) return std::unexpected(slab_detail::wait_error(inside.error()));
  return std::move(*inside);
}

std::expected<void, SlabError> SharedSlab::write(std::uint64_t slot, std::span<const std::byte> in, SlabWait wait) {
  if (slot >= layout_.capacity) return std::unexpected(SlabError{SlabError::Code::OutOfBounds});
  // Refused before entering, because entering already writes to the slot's lock word in the
  // mapping.
  if (read_only_) return std::unexpected(SlabError{SlabError::Code::ReadOnly});
  auto inside = enter(slot, wait);
  if (!inside) return std::unexpected(inside.error());
  std::byte* element = slot_at(slot) + layout_.element_offset();
  // The old bytes must be in the journal before the first new byte lands, or a writer that died in
  // the middle could not be rolled back. If they cannot be saved, the element has not been touched
  // yet.
  if (!inside->save(element, layout_.element_size)) return std::unexpected(SlabError::layout_mismatch());
  // An `in` shorter than the element replaces only its front; the bytes after that keep their old
  // values.
  seqlock_copy_in(element, in.data(), std::min<std::uint64_t>(in.size(), layout_.element_size));
  // Stands between the copy and the leave, so a test can hold the slot with its new bytes in place
  // and the write still open.
  if (write_pause_for_tests) [[unlikely]] write_pause_for_tests();
  inside->leave();
  return {};
}

std::expected<std::uint32_t, SlabError> SharedSlab::version(std::uint64_t slot) const {
  if (slot >= layout_.capacity) return std::unexpected(SlabError{SlabError::Code::OutOfBounds});
  // An odd number means a write is open in the slot. Acquire order keeps the caller's later reads
  // from moving ahead of this load.
  return std::atomic_ref<std::uint32_t>(*seqlock_word(slot_at(slot))).load(std::memory_order_acquire);
}

std::expected<void, SlabError> SharedSlab::attach_journal(std::string_view path) {
  auto journal_path = sibling_path(path, ".undo");
  if (!journal_path) return std::unexpected(SlabError::io(journal_path.error().kind()));
  const std::uint64_t area_bytes = UndoJournal::area_bytes(1, layout_.element_size);
  auto journal = UndoJournal::attach_if_present(*journal_path, layout_.capacity, area_bytes);
  if (!journal) return std::unexpected(attach_error_as<SlabError>(journal.error()).of_journal());
  // A missing journal is not an error: journal_ stays as it was and the call succeeds.
  if (*journal) journal_ = std::move(**journal);
  return {};
}

std::expected<void, SlabError> SharedSlab::flush() const {
  if (read_only_) return {};
  auto done = file_.flush(FlushMode::Sync);
  if (!done) return std::unexpected(SlabError::io(done.error().kind()));
  return {};
}

// ---- the versioned slab ----------------------------------------------------------------------

std::string VersionedSlabError::debug() const {
  switch (code) {
    case Code::Pinned: return "Pinned";
    case Code::BornBelowCurrent:
      return "BornBelowCurrent: epoch " + std::to_string(given) + " is below " + std::to_string(current) +
             ", the born epoch of the slot's newest version; set the tickets of one slot in the order they "
             "were claimed";
    case Code::Epochs: return "Epochs(" + epochs.debug() + ")";
    case Code::Slab: break;
  }
  std::string text = "Slab(" + slab.debug() + ")";
  if (slab.code == SlabError::Code::WriterStalled) {
    text += SlabError::kStalledExplanation;
  }
  return text;
}

std::expected<SharedVersionedSlab, VersionedSlabError> SharedVersionedSlab::create_or_attach(
    std::string_view path, std::uint64_t capacity, std::string_view epochs_path, std::uint64_t max_pins) {
  // A capacity no file holds is a length no file can be made with.
  if (!layout(capacity).valid_to_create()) {
    return std::unexpected(VersionedSlabError::of(SlabError::io(IoErrorKind::InvalidInput)));
  }
  auto slab = SharedSlab::create_or_attach(path, file_kinds::versioned_slab(capacity), layout(capacity));
  if (!slab) return std::unexpected(VersionedSlabError::of(slab.error()));
  auto epochs = SharedEpochs::create_or_attach(epochs_path, max_pins, "max_pins");
  if (!epochs) return std::unexpected(VersionedSlabError::of(epochs.error()));
  return SharedVersionedSlab(std::move(*slab), std::move(*epochs));
}

std::expected<SharedVersionedSlab, VersionedSlabError> SharedVersionedSlab::open(std::string_view path,
                                                                                 std::uint64_t capacity,
                                                                                 std::string_view epochs_path,
                                                                                 std::uint64_t max_pins) {
  if (!layout(capacity).valid_to_attach()) return std::unexpected(VersionedSlabError::of(SlabError::layout_mismatch()));
  // A pin table no constructor makes, before any file is looked at.
  if (!SharedEpochs::kStatedCapacity.named("max_pins").check(max_pins)) {
    return std::unexpected(VersionedSlabError::of(EpochsError::layout_mismatch()));
  }
  // The slab comes first, then its journal, then the epochs; each step returns its own error and
  // the handles already opened go with it.
  auto slab = SharedSlab::attach(path, file_kinds::versioned_slab(capacity), layout(capacity));
  if (!slab) return std::unexpected(VersionedSlabError::of(slab.error()));
  // A slab made before writes were journaled has none until a constructor makes it.
  if (auto journal = slab->attach_journal(path); !journal) {
    return std::unexpected(VersionedSlabError::of(journal.error()));
  }
  auto epochs = SharedEpochs::attach(epochs_path, max_pins, "max_pins");
  if (!epochs) return std::unexpected(VersionedSlabError::of(epochs.error()));
  return SharedVersionedSlab(std::move(*slab), std::move(*epochs));
}

namespace {

std::span<std::byte> bytes_of(SlabHistory& h) noexcept { return {reinterpret_cast<std::byte*>(&h), sizeof h}; }
SlabHistory& history_in(std::span<std::byte> element) noexcept { return *reinterpret_cast<SlabHistory*>(element.data()); }

SlabValue value_of(const SlabVersion& v) {
  SlabValue out;
  const auto b = v.bytes();
  out.length = static_cast<std::uint32_t>(b.size());
  std::memcpy(out.bytes.data(), b.data(), b.size());
  return out;
}

// Keeps, in order, the first `used` records for which `keep` holds; answers how many went.
template <class Keep>
std::uint64_t keep_records(SlabHistory& h, Keep&& keep) {
  // Compacts in place: `kept` cannot pass `i`, so no record is overwritten before it has been
  // looked at. Of four records with the second refused, 0, 2 and 3 move to 0, 1 and 2, the count
  // becomes 3 and the answer is 1. Bytes past the new count are left as they are.
  std::size_t kept = 0;
  const std::size_t used = h.used();
  for (std::size_t i = 0; i < used; ++i) {
    if (keep(h.records[i])) h.records[kept++] = h.records[i];
  }
  h.count = static_cast<std::uint32_t>(kept);
  return used - kept;
}

}  // namespace

// The whole history is copied in one locked read, so its records agree with each other, but
// another writer may change the slot as soon as this returns.
std::expected<SlabHistory, VersionedSlabError> SharedVersionedSlab::load(std::uint64_t slot, SlabWait wait) const {
  SlabHistory h;
  auto read = slab_.read(slot, bytes_of(h), wait);
  if (!read) return std::unexpected(VersionedSlabError::of(read.error()));
  return h;
}

void SharedVersionedSlab::use_up_if_refused(std::uint64_t slot, std::optional<std::uint64_t> given) noexcept {
  // A call without an epoch of its own normally takes one inside the update callback. When the
  // slot number or read-only access keeps it from getting there, the epoch is taken here, so the
  // refused call uses one up too.
  if (!given && (slot >= capacity() || slab_.read_only())) epochs_.advance();
}

std::expected<void, VersionedSlabError> SharedVersionedSlab::write_version(std::uint64_t slot,
                                                                           std::span<const std::byte> value,
                                                                           std::optional<std::uint64_t> born,
                                                                           SlabWait wait) {
  // Stands outside the retry below, so a refused call uses up its epoch here once, however many
  // attempts follow.
  use_up_if_refused(slot, born);
  // The born epoch stays 0 until write_once sets it inside the slot. At most kSlabValueBytes of
  // the value are taken, and the unused bytes are zero.
  SlabVersion fresh{0, kSlabCurrent, static_cast<std::uint32_t>(std::min(value.size(), kSlabValueBytes)), {}};
  std::memcpy(fresh.value, value.data(), fresh.length);
  // A full slot whose records every pin still sees is Pinned; the pin may be a dead
  // reader's, freed between two attempts with the slot left even.
  return epochs_.write_past_dead_pins([&] { return write_once(slot, fresh, born, wait); },
                                      [](const auto& done) { return !done && done.error() == VersionedSlabError::pinned(); });
}

std::expected<void, VersionedSlabError> SharedVersionedSlab::write_once(std::uint64_t slot, SlabVersion fresh,
                                                                        std::optional<std::uint64_t> born,
                                                                        SlabWait wait) {
  // A full slot needs the horizon. With the caller's epoch, compute it before entering
  // when a look says so: the walk may wait on a pin being claimed, and the slot should
  // not stand odd meanwhile. An earlier horizon is never later than the true one, so it
  // is safe. With the next epoch, the horizon is read inside, after the epoch is taken:
  // one read before it would keep the version this write ends, which nothing can see.
  std::optional<std::uint64_t> horizon;
  if (born) {
    // This look is only a hint. If it fails, the update below meets the slot itself and reports
    // the error; if the slot fills up in between, the horizon is worked out inside.
    if (auto seen = load(slot, wait); seen && seen->count >= kSlabDepth) {
      auto walked = epochs_.holders_reclaim_horizon(wait);
      if (!walked) return std::unexpected(VersionedSlabError::of(slab_detail::wait_error(walked.error())));
      horizon = *walked;
    }
  }
  // The callback can only answer whether to write, so the reason for a refusal is carried out
  // through this variable and looked at after the update.
  std::optional<VersionedSlabError> refused;
  SlabHistory scratch;
  auto done = slab_.update(slot, bytes_of(scratch), wait, [&](std::span<std::byte> element) {
    // A pin taken from here on cannot read the slot until the write is whole.
    fresh.born = born ? *born : epochs_.advance();
    SlabHistory& h = history_in(element);
    if (h.count == 0) {
      h.records[0] = fresh;
      h.count = 1;
      return true;
    }
    // Records are kept newest first: one born before the newest would end before it
    // began (tickets of one slot set out of claim order).
    if (born && *born < h.records[0].born) {
      // An equal epoch is let through: the older record then ends where it began, a life that no
      // epoch falls in.
      refused = VersionedSlabError::born_below(*born, h.records[0].born);
      return false;
    }
    // A version already retired keeps its earlier end. Otherwise the old one ends exactly where
    // the new one begins: born at 5 and overwritten at 9, it answers for epochs 5 to 8.
    if (h.records[0].died == kSlabCurrent) h.records[0].died = fresh.born;
    if (h.count >= kSlabDepth) {
      // The records no pin can see go; with none to go there is no room.
      if (!horizon) {
        auto walked = epochs_.holders_reclaim_horizon(wait);
        if (!walked) {
          refused = VersionedSlabError::of(slab_detail::wait_error(walked.error()));
          return false;
        }
        horizon = *walked;
      }
      // A record ended at or before the horizon goes. With a horizon of 9, one that died at 9 is
      // dropped, because a reader at 9 needs a later end, and one that died at 10 stays.
      SlabHistory trial = h;
      if (keep_records(trial, [&](const SlabVersion& v) { return v.died > *horizon; }) == 0) {
        refused = VersionedSlabError::pinned();
        return false;  // nothing written: the slot is unchanged
      }
      h = trial;
    }
    // Copies from the back because source and target overlap. There is room for one more record:
    // either the slot was not full, or the step above dropped at least one.
    std::copy_backward(h.records, h.records + h.count, h.records + h.count + 1);
    h.records[0] = fresh;
    h.count += 1;
    return true;
  });
  if (!done) return std::unexpected(VersionedSlabError::of(done.error()));
  if (refused) return std::unexpected(*refused);
  return {};
}

std::expected<std::optional<SlabValue>, VersionedSlabError> SharedVersionedSlab::retire(
    std::uint64_t slot, std::optional<std::uint64_t> died, SlabWait wait) {
  use_up_if_refused(slot, died);
  std::optional<SlabValue> was;
  SlabHistory scratch;
  auto done = slab_.update(slot, bytes_of(scratch), wait, [&](std::span<std::byte> element) {
    const std::uint64_t stamp = died ? *died : epochs_.advance();  // used up even when nothing is current
    SlabHistory& h = history_in(element);
    // An empty slot, or one whose newest version has already ended, is a success with no value,
    // and the first end stays in force.
    if (h.count == 0 || h.records[0].died != kSlabCurrent) return false;
    // The record itself stays, so read_at still finds it for epochs before the stamp.
    h.records[0].died = stamp;
    was = value_of(h.records[0]);
    return true;
  });
  if (!done) return std::unexpected(VersionedSlabError::of(done.error()));
  return was;
}

std::expected<std::uint64_t, VersionedSlabError> SharedVersionedSlab::sweep_slot(std::uint64_t slot, SlabWait wait) {
  if (slot >= capacity()) return std::unexpected(VersionedSlabError::of(SlabError{SlabError::Code::OutOfBounds}));
  auto walked = epochs_.horizon_of_live_pins(wait);
  if (!walked) return std::unexpected(VersionedSlabError::of(slab_detail::wait_error(walked.error())));
  // Taken before the slot is entered. If pins are released meanwhile, the worst outcome is a
  // record kept until a later sweep.
  const std::uint64_t horizon = *walked;
  std::uint64_t dropped = 0;
  SlabHistory scratch;
  auto done = slab_.update(slot, bytes_of(scratch), wait, [&](std::span<std::byte> element) {
    dropped = keep_records(history_in(element), [&](const SlabVersion& v) { return v.died > horizon; });
    // With nothing dropped the slot is not rewritten. A current version stays because kSlabCurrent
    // compares above the horizon.
    return dropped > 0;
  });
  if (!done) return std::unexpected(VersionedSlabError::of(done.error()));
  return dropped;
}

// Takes back what one epoch did, slot by slot. If 9 ended a record born at 5 and added a new one,
// the new one is dropped and the old one is current again, which counts as 2. An error part way
// leaves the earlier slots already changed; running it again finds nothing of that epoch in them
// and goes on. Records dropped earlier to make room do not come back.
std::expected<std::uint64_t, VersionedSlabError> SharedVersionedSlab::void_epoch(std::uint64_t epoch,
                                                                                 const Interrupt& stop) {
  std::uint64_t touched = 0;
  SlabHistory scratch;
  for (std::uint64_t slot = 0; slot < capacity(); ++slot) {
    auto done = slab_.update(slot, bytes_of(scratch), SlabWait{&stop}, [&](std::span<std::byte> element) {
      SlabHistory& h = history_in(element);
      if (h.count == 0) return false;
      std::uint64_t here = keep_records(h, [&](const SlabVersion& v) { return v.born != epoch; });
      for (std::size_t i = 0; i < h.count; ++i) {
        if (h.records[i].died == epoch) h.records[i].died = kSlabCurrent, ++here;
      }
      touched += here;
      return here > 0;
    });
    if (!done) return std::unexpected(VersionedSlabError::of(done.error()));
  }
  return touched;
}

std::expected<std::optional<SlabValue>, VersionedSlabError> SharedVersionedSlab::read_first(
    std::uint64_t slot, SlabWait wait, FunctionRef<bool(std::size_t, std::uint64_t, std::uint64_t)> wanted) const {
  // Copies the epochs of the records and the one value wanted, not the whole history.
  std::optional<SlabValue> found;
  auto look = [&](const std::byte* element) {
    // A read that overlaps a write may run this again, so whatever an earlier pass found must be
    // forgotten.
    found.reset();
    std::uint32_t count;
    seqlock_copy_out(element + offsetof(SlabHistory, count), reinterpret_cast<std::byte*>(&count), 4);
    // The count may have been read in the middle of a write, so it is bounded here to keep the
    // walk inside the records; the length below is bounded for the same reason.
    for (std::size_t i = 0; i < std::min<std::size_t>(count, kSlabDepth); ++i) {
      const std::byte* record = element + offsetof(SlabHistory, records) + sizeof(SlabVersion) * i;
      std::uint64_t life[2];  // born, died
      seqlock_copy_out(record, reinterpret_cast<std::byte*>(life), sizeof life);
      if (!wanted(i, life[0], life[1])) continue;
      SlabValue& v = found.emplace();
      seqlock_copy_out(record + offsetof(SlabVersion, length), reinterpret_cast<std::byte*>(&v.length), 4);
      v.length = std::min<std::uint32_t>(v.length, kSlabValueBytes);
      seqlock_copy_out(record + offsetof(SlabVersion, value), v.bytes.data(), v.length);
      // Records are newest first, so the first match is the newest one wanted.
      return;
    }
  };
  auto read = slab_.read_with(slot, wait, look);
  if (!read) return std::unexpected(VersionedSlabError::of(read.error()));
  return found;
}

std::expected<std::optional<SlabValue>, VersionedSlabError> SharedVersionedSlab::read_current(std::uint64_t slot,
                                                                                              SlabWait wait) const {
  // Writes keep the current version in record 0: only that record can answer.
  return read_first(slot, wait, [](std::size_t i, std::uint64_t, std::uint64_t died) {
    return i == 0 && died == kSlabCurrent;
  });
}

std::expected<std::optional<SlabValue>, VersionedSlabError> SharedVersionedSlab::read_at(std::uint64_t slot,
                                                                                         std::uint64_t epoch,
                                                                                         SlabWait wait) const {
  // With lives 9 to current and 5 to 9, epoch 8 reads the older record, 9 the newer, and 4
  // neither. A version already dropped reads as no value.
  return read_first(slot, wait, [&](std::size_t, std::uint64_t born, std::uint64_t died) {
    return born <= epoch && epoch < died;
  });
}

std::expected<std::vector<SlabHistoryEntry>, VersionedSlabError> SharedVersionedSlab::read_history(
    std::uint64_t slot, SlabWait wait) const {
  auto h = load(slot, wait);
  if (!h) return std::unexpected(h.error());
  std::vector<SlabHistoryEntry> out;
  for (std::size_t i = 0; i < h->used(); ++i) {
    const SlabVersion& v = h->records[i];
    // A current version has no end to report, so its marker value becomes an empty optional.
    out.push_back({value_of(v), v.born, v.died == kSlabCurrent ? std::nullopt : std::optional(v.died)});
  }
  return out;
}

}  // namespace quenlor
