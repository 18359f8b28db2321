// Who is claiming which position of a channel's ring, so that a position left
// claimed by a process that died is settled by the survivors instead of stopping
// the channel for good.
//
// A sender takes a position by compare-and-swap on the ring's enqueue word, then
// publishes its slot; a receiver takes one on the dequeue word, then frees its
// slot. Killed between the two steps, a process leaves the position claimed:
// receivers stop before an item that is never published, senders before a slot
// that is never freed. The ring's 64-byte slots have no room to name a claimer,
// so the channel keeps its claims in a table after the slots (the ring's annex):
//
//   header, 64 bytes: a holder slot (holder_table.hpp) naming the process settling
//   claims right now, as process_slots.hpp names a holder:
//     0  u64 value        0 free; all ones being taken; 1 held
//     8  u64 owner        the settler's process id (low half)
//     16 u64 start        its start time (clock ticks since boot; 0 unknown)
//     24 u64 moving_from  position + 1 of a dead receiver's item being sent again; 0: none
//     32 u64 moving_to    position + 1 it is being sent again at, once taken; 0: not yet
//   claim slot i, 64 bytes each (256 in a new file), a holder slot of one process:
//     0, 8, 16            value, owner and start, as above
//     24 u64 activity     0 idle; 3 held, nothing claimed yet; 4p + 1 sending at
//                         position p; 4p + 2 receiving from position p
//
// Every operation runs in a claim slot of its own process and names the position
// it is about to take before the compare-and-swap that takes it (release order,
// so whoever sees the position taken sees the name). So every position that is
// claimed and not yet published (or freed) is named in some slot beside its
// claimer's process. The process is named by its id and its start time together, so
// an id the kernel has handed on to a later process never passes for the one named.
// A claimer may also be killed right after a compare-and-swap it lost, its slot
// naming a position another took: a position is therefore settled only when every
// slot that names it belongs to a process that has ended (process_ended: a stopped
// process has not), and never while one lives, however slow or stopped it is.
//
// Settling, by a survivor whose side made no progress for kChannelStallCheck:
// - a dead sender's position gets a record that receivers pass over (its length
//   kSkippedRecord), published as usual: the item was never acknowledged (its send
//   never answered), and whatever part of it was written is never delivered;
// - a dead receiver's item (its receive never answered, so nobody has it) is sent
//   again at the end of the ring, in place when the ring has come round to its
//   own slot, else copied to the next free position. It arrives after items that
//   were sent after it.
// One process settles at a time (the header's holder; one that ended is taken over).
// Each step can be told done or not from the ring itself and the moving record, so
// whoever takes over finishes the work of a settler that died at it, and an item
// is never delivered twice.
//
// A file written before claims were kept has no table: its ends claim and publish
// as before, and a death there stalls the channel as it always did. A process of
// such an older build working on a new file names nothing: where it might, as a
// claimer that lives, race a dead one's stale name, it could have its claim
// settled under it; every process on one channel is meant to run one build.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "vrel/base/process_id.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/coordination/process_slots.hpp"
#include "vrel/files/holder_table.hpp"
#include "vrel/rings/shared_ring.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor {

// How long a survivor's side stands still, its calls finding nothing to take (or
// no room), before it looks for claims whose processes have ended; the look
// repeats as often while the claimer lives. The period of every holder check.
inline constexpr std::chrono::milliseconds kChannelStallCheck = kHolderCheckPeriod;

// The length word of a record settled in place of a dead sender's unfinished item:
// receivers take it and pass over it.
inline constexpr std::uint32_t kSkippedRecord = 0xFFFFFFFF;

enum class ClaimKind : std::uint64_t { Sending = 1, Receiving = 2 };

// Test-only: runs right after an operation of this process took its position and
// before it publishes (or frees) the slot, so a test can stop or kill a claimer
// there. Null in normal use.
inline void (*channel_claimed_pause_for_tests)(ClaimKind kind, std::uint64_t position) = nullptr;
// Test-only: runs inside a settle at each step named here, so a test can kill a
// settler in the middle of its work.
enum class SettleStep : std::uint8_t { Skipping, MovingInPlace, MovingCopied };
inline void (*channel_settle_pause_for_tests)(SettleStep step) = nullptr;

// A claim slot, and the header, are holder slots; the words after the start time:
using ClaimSlot = HolderSlot;
inline std::atomic_ref<std::uint64_t> claim_activity(ClaimSlot& slot) noexcept { return slot_word(slot, 0); }

// The annex a new channel file keeps for its claims.
inline constexpr std::uint32_t kChannelClaimSlots = 256;
inline constexpr std::uint64_t kChannelClaimsBytes = sizeof(HolderSlot) * (1 + kChannelClaimSlots);

class ChannelClaims;

// Names the position about to be taken (before the compare-and-swap that takes it).
inline void claim_announce(ClaimSlot& slot, ClaimKind kind, std::uint64_t position) noexcept {
  claim_activity(slot).store(position << 2 | static_cast<std::uint64_t>(kind), std::memory_order_relaxed);
}
// Gives a held slot (a claim slot, the header) back in one swap of value and owner
// together. A plain release stores the owner, then the value: a process killed
// between the two leaves the slot held by nobody, which no survivor can ever judge
// dead and take over (for the header: no settling ever again).
inline void claim_slot_release(HolderSlot& slot) noexcept {
  holders_release_exact(slot, slot.value.load(std::memory_order_relaxed), slot.owner.load(std::memory_order_relaxed));
}

// Idle again (release: whoever sees it idle sees what the operation published).
inline void claim_withdraw(ClaimSlot& slot) noexcept {
  claim_activity(slot).store(0, std::memory_order_release);
}

// A claim slot held by one operation of one thread (or none: an end without a
// claims table, or one refused a slot). The operation announces each position
// before the compare-and-swap that may take it.
//
// The slot a thread keeps for itself goes on naming the last position it took
// once the operation is over: a claim that is closed (published or freed) holds
// nobody up, and the operation spares a store. A name that took nothing (a lost
// compare-and-swap, then a full or empty ring) is withdrawn, since the position
// it names is someone else's claim, which a live name would keep from settling.
// A borrowed slot is made idle again at the end, for the next thread to borrow.
class ClaimHold {
 public:
  enum class Tenure : std::uint8_t {
    Kept,       // the slot of the thread that works here first: nobody else uses it
    Borrowed,   // a further slot of the end, borrowed for this operation
    Transient,  // taken for this operation alone, given back when it ends
  };

  ClaimHold() noexcept = default;
  ClaimHold(ClaimHold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)), tenure_(other.tenure_) {}
  ClaimHold& operator=(ClaimHold&&) = delete;
  ~ClaimHold() { end(); }

  explicit operator bool() const noexcept { return slot_ != nullptr; }
  ClaimSlot* slot() const noexcept { return slot_; }
  void end() noexcept {
    if (slot_ == nullptr) return;
    if (tenure_ != Tenure::Kept) claim_withdraw(*slot_);
    if (tenure_ == Tenure::Transient) claim_slot_release(*slot_);
    slot_ = nullptr;
  }

 private:
  friend class ChannelClaims;
  ClaimHold(ClaimSlot* slot, Tenure tenure) noexcept : slot_(slot), tenure_(tenure) {}
  ClaimSlot* slot_ = nullptr;
  Tenure tenure_ = Tenure::Kept;
};

// One channel end's view of the claims table, and the slots this end holds in it.
// The first thread to work on the end keeps a slot of its own (no atomic step to
// take it); other threads borrow further slots of the end by compare-and-swap. A
// process forked from one that used the end takes slots of its own on first use.
// The end gives its slots back when dropped; those of a process that died are taken
// over when the table runs short.
class ChannelClaims {
 public:
  // Whether a ring's annex holds a claims table: a header line and whole slots. (A
  // file written before claims were kept has an empty annex: no table.)
  static bool fits(std::span<const std::byte> annex) noexcept;
  ChannelClaims(const SharedRingView& ring, std::span<std::byte> annex) noexcept;
  ~ChannelClaims();
  ChannelClaims(const ChannelClaims&) = delete;
  ChannelClaims& operator=(const ChannelClaims&) = delete;

  // A slot for one operation of this thread; none when every slot of the table is
  // held by a live process.
  ClaimHold hold() noexcept {
    if (ClaimSlot* slot = kept()) [[likely]] return ClaimHold(slot, ClaimHold::Tenure::Kept);
    return hold_slow();
  }
  // The slot the calling thread keeps, when it is the thread that works here first
  // (the usual case, one thread per Channel object), else null: two loads and two
  // comparisons. Both words were settled, in this process, before that thread could
  // see itself named, so relaxed loads serve.
  ClaimSlot* kept() const noexcept {
    const std::uint64_t mine = primary_.load(std::memory_order_relaxed);
    if (holder_pid(mine) != this_process_id() || primary_thread_.load(std::memory_order_relaxed) != this_thread()) {
      return nullptr;
    }
    return &slots_[holder_index(mine)];
  }
  // Whether kept() would answer a slot, for a path that needs no slot when it does
  // (an idle poll). Against the cached process id: before this process first asked,
  // no thread has been named here (the thread word reads 0), so nothing matches.
  bool keeps_slot() const noexcept {
    return holder_pid(primary_.load(std::memory_order_relaxed)) == cached_process_id() &&
           primary_thread_.load(std::memory_order_relaxed) == this_thread();
  }

  // Settles every claim whose claimers have all ended (see the top of this file).
  // Answers whether it changed the ring, so the caller tries again and wakes the
  // other side. Cheap when there is nothing to settle: one pass over the table, no
  // system call.
  bool settle() noexcept;

 private:
  class Endings;

  static std::uintptr_t this_thread() noexcept { return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()); }
  // A slot of this end: its process in the high half, its index + 1 in the low; 0 none.
  static std::uint64_t holder(std::int32_t pid, std::uint32_t index) noexcept {
    return std::uint64_t{static_cast<std::uint32_t>(pid)} << 32 | (index + 1);
  }
  static std::int32_t holder_pid(std::uint64_t h) noexcept { return static_cast<std::int32_t>(h >> 32); }
  static std::uint32_t holder_index(std::uint64_t h) noexcept { return static_cast<std::uint32_t>(h) - 1; }

  ClaimHold hold_slow() noexcept;
  std::optional<std::uint32_t> take_slot() noexcept;
  std::optional<std::size_t> take_spread() noexcept;
  void give_back(std::uint32_t index) noexcept;

  // Settling, by the holder of the header.
  bool take_settler(Endings& endings) noexcept;
  bool pending(std::uint64_t activity) const noexcept;
  bool named_by_the_living(std::uint64_t activity, Endings& endings) const noexcept;
  void forget_the_dead(std::uint64_t activity, Endings& endings) noexcept;
  bool skip(std::uint64_t position) noexcept;
  bool send_again(std::uint64_t position) noexcept;
  bool finish_move() noexcept;
  void copy_and_publish(std::uint64_t from, const SharedRingView::Claim& to) noexcept;

  SharedRingView ring_;
  HolderSlot* header_;
  HolderSlots slots_;
  std::atomic<std::uint64_t> primary_{0};           // the slot of the first thread to work here
  std::atomic<std::uintptr_t> primary_thread_{0};   // that thread (never reset: one live thread matches)
  std::array<std::atomic<std::uint64_t>, 16> extras_{};  // slots other threads borrow
};

// Notices a side that stands still: a call that found nothing to take (or no room)
// reports the ring position it stopped at; once one position has been reported for
// kChannelStallCheck, due() answers true, and then again after as long. It reads the
// coarse monotonic clock (no system call), and only on calls that found nothing, and
// never a word of the ring: a receiver that polled the enqueue position would pull
// that line from the sender, whose claim then waits for it on every send. Whatever
// the pace, a look settles only what processes that have ended left claimed.
class StallWatch {
 public:
  bool due(std::uint64_t position) noexcept;
  // For the idle poll: whether a call now would look, without taking the look,
  // which the caller's whole path then takes through due(). Inline: every empty
  // poll asks it.
  bool looks_due(std::uint64_t position) noexcept {
    const std::int64_t now = coarse_monotonic_ns();
    if (moved_to(position, now)) return false;
    return now - since_.load(std::memory_order_relaxed) >= std::chrono::nanoseconds(kChannelStallCheck).count();
  }

 private:
  // Starts the watch at `position` if the side stands somewhere new; whether it did.
  bool moved_to(std::uint64_t position, std::int64_t now) noexcept {
    if (position_.load(std::memory_order_relaxed) == position) return false;
    // A side that stands here from now on: its watch starts now.
    position_.store(position, std::memory_order_relaxed);
    since_.store(now, std::memory_order_relaxed);
    return true;
  }

  std::atomic<std::uint64_t> position_{~std::uint64_t{0}};
  std::atomic<std::int64_t> since_{0};  // when position_ was first seen standing, or last looked at (ns)
};

}  // namespace quenlor
