// An ordered map of fixed-width byte keys in one mapped file ("RAWBTREE") that any
// number of processes attach. Keys order by unsigned byte comparison, so every
// language agrees on the order without a comparator.
//
// The file:
//
//   0   u64  magic "RAWBTREE"     8   u32  root (kNoNode: empty)   12  u32  nodes used
//   16  u64  capacity (nodes)     24  u64  entries                 32  u32  free head
//   36  u32  writer (0: none)     40  u64  version word            48  u32  key size K
//   52  u32  value size V         56  u64  tag
//   64  capacity nodes of S bytes: u16 count at 0, u8 leaf flag at 2, 15 keys of K
//       bytes at 8, 16 u32 children at C, 15 values of V bytes at C + 64.
//
// A node holds at most 15 keys (minimum degree 8); every node but the root keeps at
// least 7 while no writer is inside. Freed nodes form a list through children[0].
//
// Lookups take no lock: they walk the tree between two equal even readings of the
// version word. What they read may be torn while a writer is inside, so every walk
// bounds every count (at most 15), every node index (below the capacity) and its depth,
// and retries when a bound fails; a failed bound under a version word that did not
// move is a damaged file (Corrupt), never a read outside the mapping.
//
// Writers exclude each other, in this process and others: a write enters by naming its
// process in the writer word (compare-and-swap from 0), makes the version odd and
// leaves it even again (SeqlockHolderGuard; the writer word was a reserved zero in
// older files, and 0 still means none). Inserts split full nodes and removals borrow or
// merge on the way down, so every change is one pass from the root.
//
// Every write keeps the header fields and each node it changes, as they stood before
// it, in the map's undo journal ("<path>.undo", undo_journal.hpp). A writer killed
// inside its write leaves the word odd; a live writer is waited for however slow, but
// once the writer's process has ended, the first reader or writer to wait
// kSeqlockLivenessProbe puts the tree back as the last whole write left it and everyone
// goes on. Nobody ever takes over the write of a live writer. A map attached without a
// journal (made before writes were journaled, opened where none was made), or a writer
// that kept none, leaves a half-changed tree: everyone who meets it gives up with
// WriterStalled, and only `clear` (which empties the map) takes the write over and
// opens the map again.
//
// Every call takes a BTreeWait, as the slab's calls do: without an Interrupt, a few
// quick attempts and then Busy while a writer is inside (the caller waits detached
// from its interpreter); with one, a wait bounded by the stall limit that answers
// Interrupted when told to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/files/undo_journal.hpp"

namespace quenlor {

struct BTreeMapError {
  enum class Code : std::uint8_t {
    Full, LayoutMismatch, InvalidConfig, IoError,
    WriterStalled,  // a writer stood inside its write for the stall limit
    Corrupt,        // a count or node index out of bounds under a settled version word
    Busy,           // quick attempts only: a writer is inside (the caller waits)
    Interrupted,    // the wait was told to stop; nothing was changed
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only
  bool journal = false;                   // the failure is the undo journal's, not the map file's

  static BTreeMapError layout_mismatch() { return {Code::LayoutMismatch}; }
  BTreeMapError of_journal() const { return {code, kind, true}; }
  static BTreeMapError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const BTreeMapError&) const = default;

  // "Full", "InvalidConfig", "IoError(NotFound)", ...; a stalled writer's and a
  // damaged file's forms explain themselves.
  std::string debug() const;
};

// How a call meets a writer inside: the shared version-word wait (seqlock.hpp).
using BTreeWait = SeqlockWait;

inline constexpr std::uint32_t kNoNode = 0xFFFF'FFFFu;
inline constexpr std::uint32_t kBTreeMaxKeys = 15;

// The geometry of a map; every figure in checked arithmetic (file_kinds' saturating
// rule), so a width near 2^32 gives a length the system refuses, never a small one.
struct BTreeGeometry {
  std::uint64_t capacity = 0;
  std::uint64_t key_size = 0;
  std::uint64_t value_size = 0;

  std::uint64_t children_offset() const noexcept;  // C = 8 + roundup(15 K, 4)
  std::uint64_t values_offset() const noexcept { return children_offset() + 64; }
  std::uint64_t node_size() const noexcept;        // S = roundup(C + 64 + 15 V, 8)
  std::uint64_t file_length() const noexcept;      // 64 + capacity S
  // The capacities one file holds of these nodes (of the narrowest, for widths refused).
  SizeRange capacity_range() const noexcept;
};

class SharedBTreeMap {
 public:
  static constexpr SizeRange kKeySize{"key_size", 1, 0xFFFF'FFFF, "bytes"};
  static constexpr SizeRange kValueSize{"value_size", 0, 0xFFFF'FFFF, "bytes"};
  // The constructor's step: widths (InvalidConfig), then a file length that fits a
  // signed 64-bit length (IoError(InvalidData)), then the shared create-or-attach
  // protocol and the header check (LayoutMismatch), then the undo journal.
  static std::expected<SharedBTreeMap, BTreeMapError> create_or_attach(std::string_view path,
                                                                       const BTreeGeometry& geometry,
                                                                       std::uint64_t tag);
  // Attach only; a missing file is IoError(NotFound). The journal is attached when
  // there is one.
  static std::expected<SharedBTreeMap, BTreeMapError> open(std::string_view path, const BTreeGeometry& geometry,
                                                           std::uint64_t tag);

  const BTreeGeometry& geometry() const noexcept { return geometry_; }
  const MappedFile& mapping() const noexcept { return file_; }
  bool journaled() const noexcept { return static_cast<bool>(journal_); }

  // Header counters, read without validation.
  std::uint64_t entries() const noexcept;
  std::uint32_t nodes_used() const noexcept;

  // Readers. `key` is K bytes, `value` and `key_out` buffers of V and K bytes.
  // Whether the key is present, its value copied out.
  std::expected<bool, BTreeMapError> get(std::span<const std::byte> key, std::span<std::byte> value,
                                         BTreeWait wait) const;
  // The smallest or largest key and its value; false when the map is empty.
  std::expected<bool, BTreeMapError> first(std::span<std::byte> key_out, std::span<std::byte> value,
                                           BTreeWait wait) const;
  std::expected<bool, BTreeMapError> last(std::span<std::byte> key_out, std::span<std::byte> value,
                                          BTreeWait wait) const;

  // Writers. Insert answers whether it replaced a value (the old one copied into
  // `old` when that is not empty); Full leaves every key and value as it was.
  std::expected<bool, BTreeMapError> insert(std::span<const std::byte> key, std::span<const std::byte> value,
                                            std::span<std::byte> old, BTreeWait wait);
  // Whether the key was present, its value copied into `value` (V bytes).
  std::expected<bool, BTreeMapError> remove(std::span<const std::byte> key, std::span<std::byte> value,
                                            BTreeWait wait);
  // Empties the map in place; also takes back a word a dead writer left odd.
  std::expected<void, BTreeMapError> clear(BTreeWait wait);

  // msync, waiting.
  std::expected<void, BTreeMapError> flush() const;

  // Test-only: runs inside every write, after its changes and before the version
  // word turns even again, so a test can stop or kill a writer there. Null in normal
  // use.
  static inline void (*write_pause_for_tests)() = nullptr;

 private:
  SharedBTreeMap(MappedFile file, const BTreeGeometry& geometry) noexcept : file_(std::move(file)), geometry_(geometry) {}
  // The journal beside `path`: made (create) or attached when present.
  // The journal at ".undo" beside `path`: the one `made` holds (a constructor's), else
  // the one there, if any (open).
  std::expected<void, BTreeMapError> add_journal(std::string_view path, StructureJournal* made);
  static std::uint64_t undo_area_bytes(const BTreeGeometry& geometry) noexcept;
  UndoArea undo_area() const noexcept { return journal_.area(0, file_.bytes()); }
  enum class Edge : std::uint8_t { First, Last };
  std::expected<bool, BTreeMapError> edge(Edge which, std::span<std::byte> key_out, std::span<std::byte> value,
                                          BTreeWait wait) const;
  // Runs `change(tree)` as the one writer inside, over a view of the tree that keeps
  // every node it changes; `change` answers the write's result.
  template <class Change>
  auto write(BTreeWait wait, Change&& change, bool heals = false);
  std::uint64_t* version_word() const noexcept;

  MappedFile file_;
  BTreeGeometry geometry_;
  UndoJournal journal_;
};

}  // namespace quenlor
