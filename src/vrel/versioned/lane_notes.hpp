// What one lane of a laned map tells the writers of the other lanes about its keys,
// kept in the reserved bytes of the lane's claim slot (lanes.claims, 64 + 64 x i):
//
//   16  u64  the least key the lane may hold, bitwise inverted (so a zeroed slot holds none)
//   24  u64  the greatest key the lane may hold
//   32  u64  mark: odd while the lane's writer settles a key no lane held (below)
//   40  u64  the key it settles
//   48  u64  the process that set the mark (process_name: pid, start time)
//
// A key belongs to one lane at a time. A writer putting a key its own lane does not
// hold must know that no other lane holds it and that no other writer is putting it
// in at the same moment; the notes let it know that without a lock and, in the usual
// case, without touching any line another writer writes:
//
// The cover [least, greatest] only widens, always before a key inside it is put, and
// with slack, so that a writer of ascending keys widens it a few dozen times in a
// hundred thousand inserts. A writer that covers its key, fences, and finds it outside
// every other lane's cover may put it at once (the other lanes cannot hold it, and a
// writer of another lane putting the same key at the same moment must then find it
// inside this lane's cover). Otherwise it sets its mark, fences, and looks at the
// other lanes' marks: a lower lane settling the same key goes first (this writer
// withdraws and waits for it), a higher one waits for this one. Once no other writer
// settles the key, the trees of the lanes whose cover holds it are looked up; the mark
// stays until the key is put.
//
// A lane whose cover is empty while its tree holds entries was written before covers
// were kept: it may hold any key, and its cover is never widened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vrel/files/holder_table.hpp"

namespace quenlor {

class LaneNotes {
 public:
  explicit LaneNotes(HolderSlot& slot) noexcept : at_(reinterpret_cast<std::uint64_t*>(&slot)) {}

  // The lane's claim slot, whose holder alone sets the mark.
  const HolderSlot& slot() const noexcept { return *reinterpret_cast<const HolderSlot*>(at_); }
  // Whether the writer that set a mark (named `owner`) has ended: judged as the claim it
  // set the mark under, so a mark our very name left, under a lane none of our writers
  // holds, is a dead predecessor's.
  bool mark_setter_ended(std::uint64_t owner) const noexcept { return holder_slot_ended(slot(), owner); }

  // ---- the cover ----
  struct Cover {
    std::uint64_t least = ~std::uint64_t{0}, greatest = 0;
    bool empty() const noexcept { return least > greatest; }
    bool holds(std::uint64_t key) const noexcept { return least <= key && key <= greatest; }
  };
  // Read greatest first: the writer widens least first, so a reader that sees the new
  // greatest sees the new least too.
  Cover cover() const noexcept {
    const std::uint64_t greatest = word(kGreatest).load(std::memory_order_seq_cst);
    return {~word(kLeastInverted).load(std::memory_order_seq_cst), greatest};
  }
  // By the lane's one writer, inside its write: the cover made to hold `key`.
  void widen(std::uint64_t key) noexcept;

  // ---- the mark ----
  struct Mark {
    std::uint64_t seq = 0, key = 0, owner = 0;
  };
  // The mark standing now (one consistent reading), or none.
  std::optional<Mark> mark() const noexcept;
  std::uint64_t mark_seq() const noexcept { return word(kSeq).load(std::memory_order_acquire); }
  // Sets this process's mark for `key`; a stale one of a writer that died is replaced.
  void set_mark(std::uint64_t key) noexcept;
  // Clears it: whoever sees it cleared sees what was put under it. Inline: every
  // lane claim clears a mark that is almost never there.
  void clear_mark() noexcept {
    const std::uint64_t seq = word(kSeq).load(std::memory_order_relaxed);
    if (seq & 1) [[unlikely]] word(kSeq).store(seq + 1, std::memory_order_release);
  }

 private:
  static constexpr int kLeastInverted = 2, kGreatest = 3, kSeq = 4, kKey = 5, kOwner = 6;  // u64 words of the slot
  std::atomic_ref<std::uint64_t> word(int i) const noexcept { return std::atomic_ref<std::uint64_t>(at_[i]); }

  std::uint64_t* at_;
};

static_assert(sizeof(HolderSlot) == 64 && offsetof(HolderSlot, reserved) == 16,
              "the notes live in the claim slot's reserved bytes");

}  // namespace quenlor
