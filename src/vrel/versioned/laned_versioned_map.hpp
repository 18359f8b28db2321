// The laned map: one versioned map split over several node pools (lanes) in a
// directory of its own, so that several writers work at once, each through a lane it
// has claimed, while readers look across every lane.
//
//   <directory>/lane{i}.bin   the BTREEMAP node pool of lane i (versioned_btree.hpp)
//   <directory>/shared.epochs the one epoch table every lane shares
//   <directory>/lanes.claims  "LANECLM1", u64 lane count at 8, then one 64-byte claim
//                             slot per lane at 64 + 64 x i: u64 word (0 free, all ones
//                             being claimed, 1 held) and i32 pid at 8; from 16, the
//                             lane's notes to the other lanes' writers (lane_notes.hpp)
//
// A claim slot is a holder slot (holder_table.hpp) with the payload 1, and every claim
// operation is the holder slots' own: a claim takes a slot by the one 16-byte
// compare-and-swap that writes the taking marker together with the claimer's pid, so
// a claim in progress always carries its own claimer's pid (never a reaped holder's
// that a reap could misjudge), and a claimer that dies right after winning a slot is
// reaped like any dead holder instead of holding the lane for good. A reap frees only
// the exact (word, pid) pair it judged dead.
//
// Writes into one lane take turns through the lane's version word (the shared writer
// guard), so `sweep` and `void_epoch`, which write into every lane without a claim, can
// never overlap a claim holder's write, in this process or another; each looks at a key
// again inside its own write before it changes it.
//
// A key is written through the lane that holds it current, the lowest such lane should
// there ever be two (a file of an earlier build, or a removal undone by `void_epoch`
// after the key moved): a write through any other lane is refused with KeyInOtherLane
// naming it, and nothing is written. A key no lane holds goes to the first writer that
// puts it; of two writers putting it through different lanes at once, exactly one
// does and the other is refused (lane_notes.hpp says how). Reads answer one value per
// key, the lowest lane's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vrel/files/holder_table.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/versioned/lane_notes.hpp"
#include "vrel/versioned/shared_epochs.hpp"
#include "vrel/versioned/versioned_btree.hpp"

namespace quenlor {

struct LanedMapError {
  enum class Code : std::uint8_t {
    AllLanesHeld, KeyLaneHeld, NoLaneHoldsKey, KeyInOtherLane, ClaimsLayoutMismatch, Lane, ClaimsIo,
  };
  Code code = Code::ClaimsLayoutMismatch;
  std::uint64_t lane = 0;       // KeyLaneHeld, KeyInOtherLane
  VersionedMapError map{};      // Lane
  std::string io_text;          // ClaimsIo: the operating-system error's text, whole
  IoErrorKind io_kind = IoErrorKind::Other;  // ClaimsIo: its kind (a file in the way: NotADirectory)
  int io_code = 0;              // ClaimsIo: the system's error number; 0 for a refusal in the module's words

  static LanedMapError of(Code c, std::uint64_t lane = 0) { return {c, lane}; }
  static LanedMapError of(const VersionedMapError& e) { return {Code::Lane, 0, e}; }
  static LanedMapError claims_io(const IoFailure& f) {
    return {Code::ClaimsIo, 0, {}, f.text(), f.kind(), f.os_code()};
  }
  bool is(Code c) const noexcept { return code == c; }
  bool operator==(const LanedMapError&) const = default;

  // "the claims file was laid out for a different lane count", "lane: {}",
  // "claims file: {}"; the first four variants' texts are the Python layer's.
  std::string text() const;
};

// One scan's answer: the visible pairs merged in key order (a key two lanes show, the
// lower lane's alone), and the key to carry on after: the cut (the least last key of
// the lanes that walked the limit), or without one the greatest key walked; none when
// nothing was.
struct LanedScan {
  std::vector<std::tuple<std::uint64_t, std::uint64_t>> pairs;
  std::optional<std::uint64_t> cut;
};

class LanedMapCore {
 public:
  static constexpr std::uint64_t kPayloadHeld = 1;
  // The most lanes a map has. Every lane is a tree of its own with its own writer, and
  // every process that opens the map holds two mappings per lane: more lanes than this
  // serve no host's writers and only make files.
  static constexpr std::uint64_t kMaxLanes = 4096;
  static constexpr SizeRange kLanes{"lanes", 1, kMaxLanes, "lanes"};

  // The constructor's path: the directory (and parents) made when missing, every lane
  // file, "shared.epochs" and "lanes.claims" created or attached. Files that would not
  // fit together on the file system are refused before the first is made (Lane
  // carrying IoError(StorageFull)); a refused call takes away the files and directories
  // it made. The caller keeps `lanes` at most kMaxLanes.
  //
  // The directory is the map's path, and is treated as every class treats its path: a
  // symbolic link there is refused (ClaimsIo(FilesystemLoop)), whatever it points at,
  // before anything is made; the directory is held open from the look on, so its
  // files go into the very directory looked at (held_directory.hpp). Another user's
  // directory this call did not make is theirs: nothing is built in it; a map
  // finished there is attached, as `attach` would, and one that is not (a file
  // missing) is refused by words naming the directory and its owner, untouched.
  static std::expected<LanedMapCore, LanedMapError> create_or_attach(std::string_view directory, std::uint64_t lanes,
                                                                     std::uint64_t nodes_per_lane,
                                                                     std::uint64_t max_pins);
  // `open`: every file must exist; nothing is created or waited for. A link at the
  // directory is refused as the constructor refuses it; whose the directory is does
  // not matter.
  static std::expected<LanedMapCore, LanedMapError> attach(std::string_view directory, std::uint64_t lanes,
                                                           std::uint64_t nodes_per_lane, std::uint64_t max_pins);

  std::uint64_t lanes() const noexcept { return lanes_.size(); }
  SharedEpochs& epochs() noexcept { return epochs_; }
  VersionedBTree& lane(std::uint64_t i) noexcept { return lanes_[i]; }

  // ---- claims ----
  // The lowest free lane, claimed for this process; AllLanesHeld when none is free.
  std::expected<std::uint64_t, LanedMapError> claim_lane();
  // The key's lane claimed: NoLaneHoldsKey, or KeyLaneHeld when its slot is not free.
  std::expected<std::uint64_t, LanedMapError> claim_lane_for(std::uint64_t key, SeqlockWait wait);
  void release_claim(std::uint64_t lane) noexcept;
  // Frees the slots of holders whose process is gone: how many.
  std::uint64_t reap_dead_claims() noexcept;
  // Slots not free (a claim in progress, or a dead holder's, counts).
  std::uint64_t held_lanes() const noexcept;

  // ---- reads across the lanes ----
  // The lowest lane whose entry for the key is current.
  std::expected<std::optional<std::uint64_t>, LanedMapError> lane_of(std::uint64_t key, SeqlockWait wait) const;
  // That lane's value.
  std::expected<std::optional<std::uint64_t>, LanedMapError> get(std::uint64_t key, SeqlockWait wait) const;
  // The value visible at `epoch` in the lowest lane that has one.
  std::expected<std::optional<std::uint64_t>, LanedMapError> get_at(std::uint64_t key, std::uint64_t epoch,
                                                                    SeqlockWait wait) const;
  // Every lane walked from `low` to `high` (inclusive, none = open), at most `limit`
  // records each; the pairs visible at `epoch`, cut at the least last key of the lanes
  // that walked `limit` records (every visible pair up to it is in the answer).
  std::expected<LanedScan, LanedMapError> scan(std::optional<std::uint64_t> low, std::optional<std::uint64_t> high,
                                               std::uint64_t limit, std::uint64_t epoch, SeqlockWait wait) const;
  // Keys held across the lanes, tombstones included (saturating).
  std::uint64_t entries() const noexcept;

  // ---- writes through a claim on `lane` ----
  // The entry is born at `born`, or at the next epoch taken inside the write when it is
  // nullopt (VersionedMapOps::insert). KeyInOtherLane, with nothing written, when
  // another lane holds the key (or takes it first).
  std::expected<std::optional<std::uint64_t>, LanedMapError> insert(std::uint64_t lane, std::uint64_t key,
                                                                     std::uint64_t value,
                                                                     std::optional<std::uint64_t> born,
                                                                     SeqlockWait wait);
  // Before a run of inserts: KeyInOtherLane for the first of `keys` another lane holds
  // now, so that a run refused for it writes nothing.
  std::expected<void, LanedMapError> check_keys(std::uint64_t lane, std::span<const std::uint64_t> keys,
                                                SeqlockWait wait) const;
  // The epoch of the removal is taken inside the write, and only when the key is
  // current in this lane, unless `died` names it. KeyInOtherLane when another lane
  // holds the key.
  std::expected<std::optional<std::uint64_t>, LanedMapError> remove(std::uint64_t lane, std::uint64_t key,
                                                                     std::optional<std::uint64_t> died,
                                                                     SeqlockWait wait);

  // Test-only: runs once an insert has set its lane's mark for a key and before it
  // looks at another lane, so a test can stop or kill a writer there (null in use).
  static inline void (*settle_pause_for_tests)() = nullptr;

  // ---- across every lane, without a claim ----
  std::expected<std::uint64_t, LanedMapError> sweep(SeqlockWait wait);
  std::expected<std::uint64_t, LanedMapError> void_epoch(std::uint64_t epoch, SeqlockWait wait);
  std::expected<void, LanedMapError> flush() const;

 private:
  // A lane just claimed: what its last holder left in its notes made its own.
  void take_notes(std::uint64_t lane) noexcept;
  LanedMapCore(std::vector<VersionedBTree> lanes, SharedEpochs epochs, MappedFile claims) noexcept;
  // create_or_attach's files, in a directory that exists (held).
  static std::expected<LanedMapCore, LanedMapError> build(std::string_view directory, std::uint64_t lanes,
                                                          std::uint64_t nodes_per_lane, std::uint64_t max_pins);
  // attach's files, in a directory held.
  static std::expected<LanedMapCore, LanedMapError> attach_files(std::string_view directory, std::uint64_t lanes,
                                                                 std::uint64_t nodes_per_lane, std::uint64_t max_pins);
  HolderSlots slots() const noexcept;
  LaneNotes notes(std::uint64_t lane) const noexcept { return LaneNotes(slots()[lane]); }
  VersionedMapOps ops(std::uint64_t lane) noexcept { return VersionedMapOps(lanes_[lane], epochs_); }

  // Whether lane m may hold `key` (current or not): inside its cover, or a lane
  // written before covers were kept.
  bool may_hold(std::uint64_t m, std::uint64_t key) const noexcept;
  // The lowest lane in [from, to), `skip` aside, whose entry for the key `wanted`
  // accepts, with the entry; lanes that cannot hold the key are not looked up.
  template <class Wanted>
  std::expected<std::optional<std::pair<std::uint64_t, VersionedEntry>>, VersionedMapError> first_lane(
      std::uint64_t key, std::uint64_t from, std::uint64_t to, std::uint64_t skip, Wanted&& wanted,
      SeqlockWait wait) const;
  // Inside a write of `lane` that finds the key current there: true when no lower lane
  // holds it current, else false with that lane in `owner`.
  std::expected<bool, VersionedMapError> lowest_holder(std::uint64_t lane, std::uint64_t key,
                                                       std::optional<std::uint64_t>& owner, SeqlockWait wait) const;
  // Inside a write of `lane` that finds the key not current there: the key covered,
  // and whether it may be put at once (no other lane can hold it).
  [[gnu::always_inline]] inline bool cover_and_check(std::uint64_t lane, std::uint64_t key) noexcept;
  // The lane's write of the key, asked lowest_holder (a rewrite) or, unless `marked`
  // (the key settled under this lane's mark), cover_and_check (a key new to the lane).
  std::expected<std::optional<std::uint64_t>, VersionedMapError> put_checked(std::uint64_t lane, std::uint64_t key,
                                                                             std::uint64_t value,
                                                                             std::optional<std::uint64_t> born,
                                                                             bool marked,
                                                                             std::optional<std::uint64_t>& owner,
                                                                             SeqlockWait wait);
  // insert past a first write that did not go in.
  [[gnu::noinline]] std::expected<std::optional<std::uint64_t>, LanedMapError> insert_declined(
      std::uint64_t lane, std::uint64_t key, std::uint64_t value, std::optional<std::uint64_t> born,
      VersionedMapError declined, std::optional<std::uint64_t> owner, SeqlockWait wait);
  // A key new to `lane`, settled under the lane's mark (set by `mark`): Free, no other
  // lane holds it and the mark stays until it is put; Held, the lane that holds it;
  // Again, a lower lane's writer settles the same key (the mark was cleared meanwhile).
  enum class Settled : std::uint8_t { Free, Held, Again };
  class MarkHold;
  std::expected<std::pair<Settled, std::uint64_t>, VersionedMapError> settle(std::uint64_t lane, std::uint64_t key,
                                                                             MarkHold& mark, SeqlockWait wait) const;

  std::vector<VersionedBTree> lanes_;
  SharedEpochs epochs_;
  MappedFile claims_;
};

}  // namespace quenlor
