// The versioned node pool: an ordered map from u64 keys to versioned entries, kept as
// a B-tree of minimum degree 8 in one mapped file that any number of processes share
// (the "BTREEMAP" file behind VersionedMap and each lane of a LanedMap).
//
//   0    u64  magic "BTREEMAP"          32   u32  free head (all ones: none)
//   8    u32  root (all ones: empty)    36   u32  writer (0: none; reserved zero before)
//   12   u32  nodes taken from the tail 40   u64  version word (odd while a writer is inside)
//   16   u64  capacity (nodes)          48   u32  key width 8     52  u32  value width 24
//   24   u64  entries (keys held)       56   u64  tag 0
//   64 + 552 x i: node i (layout in NodeRef, versioned_btree.cpp)
//
// Readers take no lock: they read between two equal even values of the version word
// and start over otherwise. Writers exclude each other in every thread and process by
// naming their process in the writer word (compare-and-swap from 0) before they make
// the version odd (the shared SeqlockHolderGuard), so one write (a put, or one key's
// removal) is always whole before the next begins. A live writer is waited for however
// long the machine leaves it unscheduled (the wait stops on the caller's Interrupt).
//
// Every write keeps the header fields it changes and each node it changes, as they
// stood before it, in the pool's undo journal ("<path>.undo", one area:
// undo_journal.hpp), sized for the most nodes one write can change in a tree of this
// capacity. A writer killed inside its write leaves the word odd; once its process
// has ended, the first reader or writer to wait kSeqlockLivenessProbe puts the tree
// back as the last whole write left it and everyone goes on. A pool attached without
// a journal (one made before writes were journaled, opened where none was made) or a
// writer that kept none leaves the tree refused instead: every reader and writer then
// gives up with WriterStalled rather than spin for ever or trust a half-made tree.
//
// The file is shared and may be damaged: every count and node index read from it is
// checked before it is used (a count above 15, a node past the capacity, keys out of
// order, a descent deeper than 64 levels). Seen while a writer moved the word, such a
// read is torn and retried; seen between two equal version readings, it is damage and
// answered as Damaged. Nothing reads or writes outside the mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/files/undo_journal.hpp"
#include "vrel/versioned/shared_epochs.hpp"

namespace quenlor {

inline constexpr std::uint64_t kEpochCurrent = ~std::uint64_t{0};  // `died` of a current entry

struct VersionedEntry {
  std::uint64_t born = 0;
  std::uint64_t died = kEpochCurrent;
  std::uint64_t value = 0;

  bool current() const noexcept { return died == kEpochCurrent; }
  bool visible_at(std::uint64_t epoch) const noexcept { return born <= epoch && epoch < died; }
  bool operator==(const VersionedEntry&) const = default;
};

// What a scan collects per key.
struct ScanRecord {
  std::uint64_t key = 0;
  VersionedEntry entry;
};

struct ScanBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::uint64_t key = 0;

  static ScanBound included(std::uint64_t k) { return {Kind::Included, k}; }
  static ScanBound excluded(std::uint64_t k) { return {Kind::Excluded, k}; }
  static ScanBound unbounded() { return {}; }
  static ScanBound included_or_open(std::optional<std::uint64_t> k) { return k ? included(*k) : unbounded(); }
};

struct VersionedMapError {
  enum class Code : std::uint8_t {
    RebornUnderPin, Full, LayoutMismatch, Epochs, IoError,
    WriterStalled,  // a writer stood inside its write for the stall limit
    Damaged,        // the tree read whole is not a valid tree
    Busy,           // quick attempts only: another writer is inside (the caller waits)
    Interrupted,    // the wait was told to stop; nothing was changed by this step
    Declined,       // the caller's own check inside the write turned it down; nothing was changed
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only
  EpochsError epochs{};                   // Epochs only
  bool journal = false;                   // the failure is the undo journal's, not the pool file's

  static VersionedMapError of(Code c) { return {c}; }
  static VersionedMapError layout_mismatch() { return {Code::LayoutMismatch}; }
  static VersionedMapError io(IoErrorKind k) { return {Code::IoError, k}; }
  static VersionedMapError of(const EpochsError& e) { return {Code::Epochs, IoErrorKind::Other, e}; }
  static VersionedMapError of(SeqlockWaitEnd end);
  VersionedMapError of_journal() const {
    VersionedMapError e = *this;
    e.journal = true;
    return e;
  }
  bool operator==(const VersionedMapError&) const = default;
  bool is(Code c) const noexcept { return code == c; }
  // The operating-system kind the failure carries, the epoch table's included (which
  // picks the OSError subclass; a directory where the table goes).
  std::optional<IoErrorKind> os_kind() const noexcept {
    if (code == Code::IoError) return kind;
    if (code == Code::Epochs && epochs.code == EpochsError::Code::IoError) return epochs.kind;
    return std::nullopt;
  }

  // The text form ("node arena full, nothing reclaimable", "epoch table: {}", ...),
  // what a laned map shows.
  std::string text() const;
  // The variant form ("Full", "Epochs(PinsExhausted)", "IoError(NotFound)"; the two
  // faults of a shared file add what they mean), what VersionedMap shows.
  std::string debug() const;
};

// One process's handle on one node pool.
class VersionedBTree {
 public:
  static constexpr std::uint64_t kHeaderBytes = 64;
  static constexpr std::uint64_t kNodeBytes = 552;
  static constexpr std::uint32_t kMaxKeys = 15;
  static constexpr std::uint32_t kMinKeys = 7;  // every node but the root, once a removal is whole
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // Node indices are 32 bits, all ones meaning none.
  static constexpr SizeRange kCapacity{"capacity", 1, kNone - 1, "nodes"};
  static constexpr std::uint32_t kMaxDepth = 64;
  // Records read in one consistent pass of a scan: at first, and at least (scan()).
  static constexpr std::uint64_t kScanPassFirst = 256;
  static constexpr std::uint64_t kScanPassLeast = 8;

  // Creates the pool or attaches to the one at `path` (create-or-attach protocol), and
  // its undo journal at `journal_path`. A file shorter than this capacity asks is
  // IoError(InvalidData); another capacity or header is LayoutMismatch.
  static std::expected<VersionedBTree, VersionedMapError> create_or_attach(std::string_view path,
                                                                           std::string_view journal_path,
                                                                           std::uint64_t capacity);
  // The same for a lane of a laned map: a shorter file is LayoutMismatch too.
  static std::expected<VersionedBTree, VersionedMapError> create_or_attach_lane(std::string_view path,
                                                                                std::string_view journal_path,
                                                                                std::uint64_t capacity);
  // Attaches to an existing pool only: missing is IoError(NotFound), shorter or other
  // header LayoutMismatch. The journal is attached when there is one.
  static std::expected<VersionedBTree, VersionedMapError> attach(std::string_view path,
                                                                 std::string_view journal_path,
                                                                 std::uint64_t capacity);

  // The bytes of the undo journal's one area: the header fields and the most nodes one
  // write can change in a valid tree of `capacity` nodes.
  static std::uint64_t undo_area_bytes(std::uint64_t capacity) noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }
  bool journaled() const noexcept { return static_cast<bool>(journal_); }
  const MappedFile& mapping() const noexcept { return file_; }
  // Keys held, tombstones included (the header's count). Inline: a laned map's writers
  // ask it of the other lanes on every insert of a new key.
  static constexpr std::size_t kEntriesAt = 24;
  std::uint64_t entries() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + kEntriesAt))
        .load(std::memory_order_relaxed);
  }
  std::uint64_t version() const noexcept;
  std::expected<void, VersionedMapError> flush() const;

  // ---- lock-free reads (wait: see SeqlockWait) ----
  std::expected<std::optional<VersionedEntry>, VersionedMapError> lookup(std::uint64_t key, SeqlockWait wait) const;
  // Records in ascending key order between the bounds, at most `limit` of them,
  // into `out` (cleared first). Read in short consistent passes, each going on after
  // the last key of the one before, so a busy writer cannot starve a long scan; each
  // record is as one consistent state of the tree held it.
  std::expected<void, VersionedMapError> scan(ScanBound low, ScanBound high, std::uint64_t limit,
                                              std::vector<ScanRecord>& out, SeqlockWait wait) const;

  // ---- writes: one writer at a time, each step a whole write ----
  class Write;
  std::expected<Write, VersionedMapError> begin_write(SeqlockWait wait);

  // Test-only: runs inside every write once the version word is odd, so a test can
  // stop or kill a writer there (null in normal use).
  static inline void (*write_pause_for_tests)() = nullptr;
  // Test-only: runs at the end of every put and removal, its changes made and the
  // version still odd (null in normal use).
  static inline void (*changed_pause_for_tests)() = nullptr;

 private:
  friend class Write;
  VersionedBTree(MappedFile file, std::uint64_t capacity) noexcept : file_(std::move(file)), capacity_(capacity) {}
  static std::expected<VersionedBTree, VersionedMapError> checked(MappedFile file, std::uint64_t capacity);
  // The journal at `journal_path`: made (create) or attached when present.
  std::expected<void, VersionedMapError> attach_journal(std::string_view journal_path);
  std::expected<void, VersionedMapError> adopt_journal(StructureJournal& journal);
  UndoArea undo_area() const noexcept { return journal_.area(0, file_.bytes()); }

  MappedFile file_;
  std::uint64_t capacity_;
  UndoJournal journal_;
};

// One write under way: the version word is odd and no other writer can enter until it
// is dropped. Everything it reads it reads directly (nobody else writes meanwhile).
// Each node is saved in the journal before the write first changes it; a write that
// finds the tree damaged half way puts back what it changed before it answers.
class VersionedBTree::Write {
 public:
  // The key's entry, or none.
  std::expected<std::optional<VersionedEntry>, VersionedMapError> find(std::uint64_t key) const;
  // Insert or replace; the previous entry, or none when the key was new. A key already
  // in the tree has its slot overwritten where it stands, so only a new key can meet Full.
  std::expected<std::optional<VersionedEntry>, VersionedMapError> put(std::uint64_t key, const VersionedEntry& entry);
  // Removes the key; the removed entry, or none when it was absent.
  std::expected<std::optional<VersionedEntry>, VersionedMapError> erase(std::uint64_t key);

  // Before node `n` first changes in this write: false when the journal has no room.
  bool save_node(std::uint32_t n);
  // Before a few bytes of a node change, when the node as a whole does not.
  bool save_bytes(const std::byte* at, std::size_t n);

 private:
  friend class VersionedBTree;
  Write(VersionedBTree& tree, JournaledWrite<std::uint64_t> inside, std::uint32_t taken_before);
  // A change's answer, its damage undone first.
  template <class T>
  std::expected<T, VersionedMapError> settled(std::expected<T, VersionedMapError> r);

  VersionedBTree* tree_;
  JournaledWrite<std::uint64_t> inside_;
  UndoNodes saved_;
};

// The versioned operations over a pool and the epoch table whose horizon governs it.
// `wait` as for the tree; an answer of Busy changed nothing, except that a sweep or a
// void may have finished some of its keys (running it again carries on).
class VersionedMapOps {
 public:
  VersionedMapOps(VersionedBTree& tree, SharedEpochs& epochs) noexcept : tree_(tree), epochs_(epochs) {}

  // Puts {born, current, value}: the previous value when the key held a current entry,
  // else none. A tombstone some pin can still see is RebornUnderPin; Full runs a sweep
  // and tries once more. With `born` nullopt the entry is born at the table's next
  // epoch, taken inside the write (used up even when the write then fails): an epoch
  // taken before the write could be pinned, and read at, before the entry lands, and
  // the entry would then appear in that pin's view.
  std::expected<std::optional<std::uint64_t>, VersionedMapError> insert(std::uint64_t key, std::uint64_t value,
                                                                        std::optional<std::uint64_t> born,
                                                                        SeqlockWait wait);
  // Marks a current entry as having died at `died` (taken from the table's advance,
  // inside the write, when nullopt): its value, or none when the key held no current
  // entry (then no epoch is taken).
  std::expected<std::optional<std::uint64_t>, VersionedMapError> remove(std::uint64_t key,
                                                                        std::optional<std::uint64_t> died,
                                                                        SeqlockWait wait);

  // The same with the caller's last word on the write, `admit(held)` (answering
  // std::expected<bool, VersionedMapError>), asked inside the write once the key's
  // entry in this pool is known (none, a tombstone or current; a removal asks only of
  // a current one) and before anything changes (an insert has taken its epoch by then;
  // a removal has not): true lets it go on, false ends it as Declined, an error ends it
  // as that error; either way nothing is written. A pool with several writers' trees
  // beside it (a laned map) decides there whether the key is this tree's to write.
  // Templates, so that the check is compiled into the write.
  template <class Admit>
  std::expected<std::optional<std::uint64_t>, VersionedMapError> insert_if(std::uint64_t key, std::uint64_t value,
                                                                           std::optional<std::uint64_t> born,
                                                                           SeqlockWait wait, Admit&& admit);
  template <class Admit>
  std::expected<std::optional<std::uint64_t>, VersionedMapError> remove_if(std::uint64_t key,
                                                                           std::optional<std::uint64_t> died,
                                                                           SeqlockWait wait, Admit&& admit);
  // Takes away every tombstone at or below the horizon: how many (0 is an answer here).
  // `batch` (tests) hears the size of each batch of records walked.
  std::expected<std::uint64_t, VersionedMapError> sweep(SeqlockWait wait,
                                                        FunctionRef<void(std::size_t)> batch = [](std::size_t) {});
  // Undoes every write stamped at `epoch`: how many entries were touched.
  std::expected<std::uint64_t, VersionedMapError> void_epoch(std::uint64_t epoch, SeqlockWait wait);

  static constexpr std::uint64_t kBatch = 4096;

 private:
  // insert_if without the freeing of dead readers' pins.
  template <class Admit>
  std::expected<std::optional<std::uint64_t>, VersionedMapError> insert_once(std::uint64_t key, std::uint64_t value,
                                                                             std::optional<std::uint64_t> born,
                                                                             SeqlockWait wait, Admit& admit);
  // The caller's word on a write: it goes on, or ends as Declined or as the check's
  // own error.
  template <class Admit>
  static std::expected<void, VersionedMapError> admitted(Admit& admit, const std::optional<VersionedEntry>& held) {
    std::expected<bool, VersionedMapError> said = admit(held);
    if (!said) return std::unexpected(said.error());
    if (!*said) return std::unexpected(VersionedMapError::of(VersionedMapError::Code::Declined));
    return {};
  }
  template <class Visit>
  std::expected<std::uint64_t, VersionedMapError> walk_batches(SeqlockWait wait, FunctionRef<void(std::size_t)> batch,
                                                               Visit&& visit);
  VersionedBTree& tree_;
  SharedEpochs& epochs_;
};

template <class Admit>
std::expected<std::optional<std::uint64_t>, VersionedMapError> VersionedMapOps::insert_if(
    std::uint64_t key, std::uint64_t value, std::optional<std::uint64_t> born, SeqlockWait wait, Admit&& admit) {
  // The pin that keeps a tombstone may be a dead reader's: it is freed between two
  // attempts, with the pool left even, before the insert is refused.
  return epochs_.write_past_dead_pins(
      [&] { return insert_once(key, value, born, wait, admit); },
      [](const auto& put) { return !put && put.error().is(VersionedMapError::Code::RebornUnderPin); });
}

template <class Admit>
std::expected<std::optional<std::uint64_t>, VersionedMapError> VersionedMapOps::insert_once(
    std::uint64_t key, std::uint64_t value, std::optional<std::uint64_t> born, SeqlockWait wait, Admit& admit) {
  using Code = VersionedMapError::Code;
  for (bool swept = false;; swept = true) {
    {
      if (!born) epochs_.prepare_advance();  // on its way while the tree is walked
      auto write = tree_.begin_write(wait);
      if (!write) return std::unexpected(write.error());
      auto held = write->find(key);
      if (!held) return std::unexpected(held.error());
      if (*held && !(*held)->current()) {
        // A tombstone some pin can still see stays.
        auto horizon = epochs_.holders_reclaim_horizon(wait);
        if (!horizon) return std::unexpected(VersionedMapError::of(horizon.error()));
        if ((*held)->died > *horizon) return std::unexpected(VersionedMapError::of(Code::RebornUnderPin));
      }
      // A pin taken from here on cannot read this pool until the write is whole, so the
      // epoch it reads at is below `stamp` or the entry is already in place for it.
      // Every attempt takes its own: the sweep between two lets pins be taken.
      const std::uint64_t stamp = born ? *born : epochs_.advance();
      // Asked once the epoch is taken, so that the epoch's line, fetched while the tree
      // was walked, is used before another writer of the table takes it away.
      if (auto go = admitted(admit, *held); !go) return std::unexpected(go.error());
      auto put = write->put(key, {stamp, kEpochCurrent, value});
      if (put) {
        if (*put && (*put)->current()) return (*put)->value;
        return std::nullopt;
      }
      if (!put.error().is(Code::Full) || swept) return std::unexpected(put.error());
    }
    auto taken = sweep(wait);
    if (!taken) return std::unexpected(taken.error());
    if (*taken == 0) return std::unexpected(VersionedMapError::of(Code::Full));
  }
}

template <class Admit>
std::expected<std::optional<std::uint64_t>, VersionedMapError> VersionedMapOps::remove_if(
    std::uint64_t key, std::optional<std::uint64_t> died, SeqlockWait wait, Admit&& admit) {
  if (!died) epochs_.prepare_advance();  // on its way while the tree is walked, as for insert
  auto write = tree_.begin_write(wait);
  if (!write) return std::unexpected(write.error());
  auto held = write->find(key);
  if (!held) return std::unexpected(held.error());
  if (!*held || !(*held)->current()) return std::nullopt;
  if (auto go = admitted(admit, *held); !go) return std::unexpected(go.error());
  // The key is in the tree, so marking it overwrites its slot where it stands: no node
  // is taken and the put cannot meet Full.
  const VersionedEntry marked{(*held)->born, died ? *died : epochs_.advance(), (*held)->value};
  auto put = write->put(key, marked);
  if (!put) return std::unexpected(put.error());
  return (*held)->value;
}

// What a VersionedMap holds: its node pool and the epoch table that governs it.
class SharedVersionedMap {
 public:
  // The pool at `path` (created or attached) with its journal "<path>.undo", and the
  // table at `epochs_path` with `max_pins` slots. A table failure is Epochs(...).
  static std::expected<SharedVersionedMap, VersionedMapError> create_or_attach(std::string_view path,
                                                                               std::uint64_t capacity,
                                                                               std::string_view epochs_path,
                                                                               std::uint64_t max_pins);
  // Both files must exist; nothing is created (the journal is attached when there is one).
  static std::expected<SharedVersionedMap, VersionedMapError> open(std::string_view path, std::uint64_t capacity,
                                                                   std::string_view epochs_path,
                                                                   std::uint64_t max_pins);

  VersionedBTree& tree() noexcept { return tree_; }
  const VersionedBTree& tree() const noexcept { return tree_; }
  SharedEpochs& epochs() noexcept { return epochs_; }
  VersionedMapOps ops() noexcept { return VersionedMapOps(tree_, epochs_); }

 private:
  SharedVersionedMap(VersionedBTree tree, SharedEpochs epochs) noexcept
      : tree_(std::move(tree)), epochs_(std::move(epochs)) {}
  VersionedBTree tree_;
  SharedEpochs epochs_;
};

}  // namespace quenlor
