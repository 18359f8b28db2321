// Undo journals: beside a structure whose writes change many bytes in place (a B-tree's
// nodes, the four-version history of a slab slot), a file of its own that keeps, for
// the write under way at each version word, the bytes that write is about to change.
// Whoever takes over the write of a process that ended inside it (the holder named
// beside the version word, seqlock.hpp) puts those bytes back: the structure is again
// as the last whole write left it, and everyone goes on. A writer's death costs its
// own unfinished write, never one that another process was told had landed.
//
// The file ("<structure file>.undo"):
//
//   0   u64  magic "UNDOJRNL"
//   8   u64  areas        one per version word (each slot of a slab; a tree's pool)
//   16  u64  area bytes   a multiple of 8
//   24  40 bytes reserved
//   64  the areas, `area bytes` each:
//         0   u64  stamp   the odd version value of the write the area belongs to
//         8   u64  used    bytes of records below, raised after each whole record
//         16  records: u64 offset into the structure's mapping, u64 length, then the
//             bytes that stood there before the write, zero-padded to a multiple of 8
//
// A journaled writer stamps its area (used 0, then the stamp) once the holder word is
// its own and before the version turns odd, and saves each range before it first
// changes it. So a version left odd at V by a writer whose process ended is undone
// exactly when the area's stamp is V: its records are put back latest first, so the
// earliest save of a byte, what stood there before the write, is what stays. Putting
// them back changes nothing in the area, so a taker that dies while doing it leaves
// the next one the same work. Any other stamp means the writer kept no journal here
// (a handle opened where there was none, or an older build): what it left cannot be
// undone, and it stays refused, as the plain holder guard leaves it.
//
// Records are bounded by their area and by the structure's mapping, whatever the file
// says: a damaged journal can put back wrong bytes, as a damaged structure file can
// hold them, but never writes outside either.
//
// Typical write:
//
//   auto inside = JournaledWrite<std::uint64_t>::enter(version, holder, journal.area(0, map), wait);
//   if (!inside) return error(inside.error());          // Busy, Interrupted, Stalled
//   if (!inside->save(node, node_bytes)) return ...;    // before the node changes
//   change(node);
//   inside->leave();
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

// One area of a journal, and the mapping its records put bytes back into. An empty
// area is a structure without a journal: nothing is kept and nothing can be undone.
class UndoArea {
 public:
  static constexpr std::uint64_t kHeaderBytes = 16;
  static constexpr std::uint64_t kRecordHeaderBytes = 16;

  UndoArea() noexcept = default;
  UndoArea(std::byte* area, std::uint64_t bytes, std::span<std::byte> target) noexcept
      : area_(area), bytes_(bytes), target_(target) {}
  explicit operator bool() const noexcept { return area_ != nullptr; }

  // For the write about to open at `stamp` (an odd version value): the area emptied and
  // stamped. Runs before the version turns odd.
  void open(std::uint64_t stamp) noexcept;
  // The write the area served is whole, or was put back: nothing in it is anyone's to
  // put back, at whatever version a later write opens. For a structure that stamps an
  // area only for some of its writes, once the version is odd (a hash map's value
  // replacements): a stamp it left standing could match a later write that kept none.
  void close() noexcept;
  // Keeps [at, at + n) of the target before the write first changes it. False when the
  // range lies outside the target or the area has no room left: the write must then not
  // change those bytes. Without an area, true (nothing is kept).
  bool save(const std::byte* at, std::size_t n) noexcept;
  // Puts back what the write stamped `stamp` saved, latest first: true when the area was
  // that write's (the target is as it stood before it), false when it was not or its
  // records cannot be trusted (then nothing was put back).
  bool roll_back(std::uint64_t stamp);

 private:
  std::byte* area_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::span<std::byte> target_{};
};

// The journal file of one structure. An empty one (default-made) is a structure
// without a journal: its areas are empty.
class UndoJournal {
 public:
  static constexpr std::uint64_t kHeaderBytes = 64;

  // Area bytes for `saves` saves of at most `largest` bytes each.
  static constexpr std::uint64_t area_bytes(std::uint64_t saves, std::uint64_t largest) {
    return UndoArea::kHeaderBytes + saves * (UndoArea::kRecordHeaderBytes + (largest + 7) / 8 * 8);
  }

  UndoJournal() noexcept = default;
  // Created or attached at `path` through the shared protocol; another geometry is
  // LayoutMismatch.
  static std::expected<UndoJournal, AttachError> create_or_attach(std::string_view path, std::uint64_t areas,
                                                                  std::uint64_t area_bytes);
  // The journal at `path` when there is one (nullopt when nothing is there); never
  // creates it.
  static std::expected<std::optional<UndoJournal>, AttachError> attach_if_present(std::string_view path,
                                                                                 std::uint64_t areas,
                                                                                 std::uint64_t area_bytes);

  explicit operator bool() const noexcept { return static_cast<bool>(file_); }
  // Area i, over the structure mapping `target`; empty without a journal.
  UndoArea area(std::uint64_t i, std::span<std::byte> target) const noexcept;

 private:
  friend class StructureJournal;
  UndoJournal(MappedFile file, std::uint64_t areas, std::uint64_t area_bytes) noexcept
      : file_(std::move(file)), areas_(areas), area_bytes_(area_bytes) {}
  MappedFile file_;
  std::uint64_t areas_ = 0;
  std::uint64_t area_bytes_ = 0;
};

// The journal of a structure file being created or attached. A journal belongs to the
// structure file it journals: a journal left beside a path by a structure file that
// was removed holds stamps and records of that file's writes, which must never be put
// back into a new one (a stamp that happens to match a new write's odd version would
// roll the new structure back to the old one's bytes). So whoever builds the structure
// file replaces the journal before the file is published, and every attacher finds the
// new file's own journal:
//
//   StructureJournal journal(journal_path, areas, area_bytes);
//   auto made = create_or_attach_checked(path, kind, [&](std::span<std::byte> m) {
//     write_header(m);
//     journal.structure_built();   // before the structure is published
//   });
//   auto undo = journal.finish();  // the fresh one, or the one at the path
class StructureJournal {
 public:
  StructureJournal(std::string path, std::uint64_t areas, std::uint64_t area_bytes)
      : path_(std::move(path)), areas_(areas), area_bytes_(area_bytes) {}

  // From the structure's initialiser: whatever journal stands at the path (of any
  // geometry) is replaced by an empty one of this geometry. Anything at the path that
  // is no journal is left as it is and refused (finish() answers it).
  void structure_built();
  // After the structure's create-or-attach: the journal structure_built() made, or
  // else the one at the path, created there when missing (a structure made before
  // there were journals).
  std::expected<UndoJournal, AttachError> finish();

 private:
  std::string path_;
  std::uint64_t areas_;
  std::uint64_t area_bytes_;
  std::optional<std::expected<UndoJournal, AttachError>> fresh_;
};

// How a structure's error shows a failure of its journal rather than of its own file:
// "UndoJournal(LayoutMismatch)".
std::string undo_journal_debug(const std::string& inner);

// The one writer inside a version word with a holder beside it (SeqlockHolderGuard),
// its changes journaled in `area`. A write left open by a writer whose process ended
// is rolled back from the area and closed before this one enters; one that cannot be
// (no journal, or a writer that kept none) ends the wait with Stalled, the write left
// open, unless the caller takes such writes as they are (`Unrecoverable::Take`: it
// replaces the whole structure, as a clear does; inherited() then says so). A live
// writer is waited for however long it takes, and asked after every
// kSeqlockLivenessProbe whether it still runs.
enum class Unrecoverable : std::uint8_t { Refuse, Take };

template <class Word>
class JournaledWrite {
 public:
  static std::expected<JournaledWrite, SeqlockWaitEnd> enter(Word* version, std::uint32_t* holder, UndoArea area,
                                                             SeqlockWait wait,
                                                             Unrecoverable unrecoverable = Unrecoverable::Refuse) {
    for (;;) {
      auto inside = SeqlockHolderGuard<Word>::enter(
          version, holder, wait, [&](Word odd) { area.open(odd); }, kSeqlockLivenessProbe);
      if (!inside) return std::unexpected(inside.error());
      if (!inside->inherited()) return JournaledWrite(std::move(*inside), area);
      if (!area.roll_back(inside->odd())) {
        // Kept no journal: what it left is not the last whole state, and must never be
        // made to look like one by a later roll-back.
        if (unrecoverable == Unrecoverable::Take) return JournaledWrite(std::move(*inside), UndoArea{});
        inside->abandon();
        return std::unexpected(SeqlockWaitEnd::Stalled);
      }
      inside->leave();  // undone and closed: the next attempt enters a whole structure
    }
  }

  // A write taken over as it was left (Unrecoverable::Take): its value may be torn, and
  // it stays open unless leave() is called once the value is whole again.
  bool inherited() const noexcept { return guard_.inherited(); }

  // Before the write first changes [at, at + n): false when it must not (no room).
  bool save(const std::byte* at, std::size_t n) noexcept { return area_.save(at, n); }
  // Puts back everything this write changed, for a write that cannot finish; false
  // without a journal (what it changed stays).
  bool undo() { return area_.roll_back(guard_.odd()); }
  bool journaled() const noexcept { return static_cast<bool>(area_); }
  void leave() noexcept { guard_.leave(); }
  // Test-only: the write stays open and ours, as a writer stopped inside leaves it.
  void keep_open() noexcept { guard_.keep_open(); }

 private:
  JournaledWrite(SeqlockHolderGuard<Word> guard, UndoArea area) noexcept : guard_(std::move(guard)), area_(area) {}
  SeqlockHolderGuard<Word> guard_;
  UndoArea area_;
};

// The nodes of a pool that one journaled write has saved, so that each is saved once,
// before its first change, and the pool's header fields, saved with the first node a
// write touches (every change of the header comes with a node's). A node the write
// takes from the pool's untouched tail held nothing anyone needs and is not saved:
// putting the count of nodes taken back returns it there. A write that changes only a
// few bytes in place (a value) saves just those, and never the header.
class UndoNodes {
 public:
  // More nodes than one write of a valid tree changes (btree_undo.hpp): a write that
  // would save more has met damage, and its journal has no room for them anyway.
  static constexpr std::size_t kMost = 64;

  // Nodes numbered `tail` and up were untouched when the write began; the header fields
  // a write may change are the `header_bytes` at `header`.
  UndoNodes(std::uint64_t tail, const std::byte* header, std::size_t header_bytes) noexcept
      : tail_(tail), header_(header), header_bytes_(header_bytes) {}
  // Before node `n` (`bytes` at `at`) first changes, or is taken from the tail: false
  // when the journal has no room (the node must not change).
  template <class Word>
  bool save(JournaledWrite<Word>& write, std::uint32_t n, const std::byte* at, std::size_t bytes) {
    if (header_ != nullptr) {
      if (!write.save(header_, header_bytes_)) return false;
      header_ = nullptr;
    }
    if (n >= tail_ || std::find(saved_.begin(), saved_.begin() + count_, n) != saved_.begin() + count_) return true;
    if (count_ == kMost || !write.save(at, bytes)) return false;
    saved_[count_++] = n;
    return true;
  }

 private:
  std::uint64_t tail_;
  const std::byte* header_;  // until saved
  std::size_t header_bytes_;
  std::size_t count_ = 0;
  std::array<std::uint32_t, kMost> saved_;  // a write allocates nothing
};

// What a reader of a journaled version word does once one odd value has stood for the
// probe: true to keep waiting (the writer lives, or the write it left was rolled back
// and closed just now, or someone else moved the word), false when the writer's
// process ended and its write cannot be undone. Readers wait with kSeqlockLivenessProbe
// as their stall limit, as writers do.
template <class Word>
bool undo_stalled_write(Word* version, std::uint32_t* holder, UndoArea area) {
  if (seqlock_writer_lives(holder)) return true;
  auto taken = SeqlockHolderGuard<Word>::take_over_ended(version, holder, [&](Word odd) { area.open(odd); });
  if (!taken) return true;
  if (taken->inherited() && !area.roll_back(taken->odd())) {
    taken->abandon();
    return false;
  }
  taken->leave();
  return true;
}

}  // namespace quenlor
