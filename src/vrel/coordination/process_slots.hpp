// Per-process slots beside a structure whose word cannot name its holders (a
// lock's reader count, a semaphore's free permits): each process that takes part
// holds one slot, naming itself by process id and start time, and counts there
// what it holds. A survivor that has waited judges a slot's process and, once it
// has ended, takes back what the slot holds; the structure decides how.
//
// File (its own sibling of the structure, 64 + 64 x 128 bytes):
//
//   header  0  u64 magic "ZRPSLOTS"   8  u32 capacity (128)
//          12  u32 high water: every slot ever taken lies below it
//   slot i at 64 + 64 i, a holder slot (holder_table.hpp):
//           0  u64 value (0 free, all ones being taken, else the owner's count)
//           8  u64 owner (pid in the low half)
//          16  u64 start time of the holding process (0: unknown)
//          24  u64 the structure's first word    32  u64 its second    40..63 zero
//
// A process takes its slot at its first use of the structure (again in a child
// after fork) and gives it back when its handle goes, if the structure says that
// nothing is held in it. Slots are taken lowest first and readers of the whole
// table look only below the high water, so a table used by a few processes at a
// time costs a look at a few slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/files/holder_table.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

inline constexpr std::uint32_t kProcessSlotCount = 128;

// The words of a process slot beyond the holder's value and pid.
inline std::atomic_ref<std::uint64_t> slot_start(HolderSlot& s) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(s.reserved));
}
inline std::atomic_ref<std::uint64_t> slot_word(HolderSlot& s, int k) noexcept {  // k = 0 or 1
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(s.reserved + 8 + 8 * k));
}

class ProcessSlots {
 public:
  // Whether a slot about to be given back holds nothing (checked when a handle goes).
  using Idle = bool (*)(HolderSlot&);

  static std::expected<ProcessSlots, AttachError> create_or_attach(std::string_view path, Idle idle);
  // The file when it is there; nullopt when it is not (a structure made before its
  // slots were kept works on without them).
  static std::expected<std::optional<ProcessSlots>, AttachError> attach_if_present(std::string_view path, Idle idle);

  // Moves are for handles not yet in use by other threads.
  ProcessSlots(ProcessSlots&& other) noexcept
      : file_(std::move(other.file_)), idle_(other.idle_), taking_(std::move(other.taking_)),
        own_(other.own_.exchange(0, std::memory_order_relaxed)) {}
  ProcessSlots& operator=(ProcessSlots&&) = delete;
  ~ProcessSlots();

  // This process's slot, or nullptr when it has none: taken at the first call in each
  // process, with `prepare` run on it before it is published (the structure's words
  // start afresh there) and, when every slot is held, `make_room` (a sweep of ended
  // processes) and one more try. A process that finds no room keeps none, and counts
  // in the structure's word as before slots were kept.
  template <class Prepare, class MakeRoom>
  HolderSlot* own(Prepare&& prepare, MakeRoom&& make_room) {
    const std::uint64_t w = own_.load(std::memory_order_acquire);
    if (static_cast<std::int32_t>(w >> 32) == this_process_id()) return slot_of(w);
    return take_own(prepare, make_room);
  }
  // The slot this process took, without taking one; nullptr when it has none.
  HolderSlot* own_if_taken() const noexcept {
    const std::uint64_t w = own_.load(std::memory_order_acquire);
    return static_cast<std::int32_t>(w >> 32) == this_process_id() ? slot_of(w) : nullptr;
  }
  // The index + 1 of the slot this process took, 0 when it has none: the cheap form
  // of own_if_taken() for hot paths, one load and a compare with the cached pid.
  [[gnu::always_inline]] std::uint32_t own_number() const noexcept {
    const std::uint64_t w = own_.load(std::memory_order_acquire);
    const auto n = static_cast<std::uint32_t>(w);
    return static_cast<std::int32_t>(w >> 32) == this_process_id() && n != kNoSlot ? n : 0;
  }
  // Whether this process asked for a slot and found none: it counts in the word.
  bool without_slot_here() const noexcept {
    const std::uint64_t w = own_.load(std::memory_order_acquire);
    return static_cast<std::int32_t>(w >> 32) == this_process_id() && static_cast<std::uint32_t>(w) == kNoSlot;
  }
  std::uint32_t index_of(const HolderSlot& s) const noexcept {
    return static_cast<std::uint32_t>(&s - slots().data());
  }
  HolderSlot& at(std::uint32_t i) const noexcept { return slots()[i]; }

  // The slots and the high-water word, for handles that keep them at hand (they
  // stay where they are for as long as this table's mapping lives, moves included).
  HolderSlot* first_slot() const noexcept { return slots().data(); }
  std::uint32_t* high_water_word() const noexcept { return reinterpret_cast<std::uint32_t*>(file_.base() + 12); }

  // Every slot that may be held: those below the high water.
  HolderSlots in_use() const noexcept {
    const std::uint32_t water = high_water().load(std::memory_order_seq_cst);
    return slots().first(water < kProcessSlotCount ? water : kProcessSlotCount);
  }

  // Whether the process holding `s` has ended, judged by the owner word's name (its pid
  // and the low half of its start time); an owner word without a start, by its pid and
  // the slot's start word. A free slot has not.
  static bool holder_ended(HolderSlot& s) noexcept;
  // The same judgement of a slot's words as loaded (its value, owner and start word),
  // for a caller that acts on exactly the owner it judged. A slot that names this
  // process has ended when none of our handles holds it (holder_slot_ended); it is
  // freed or taken over only through the claim record (holders_reclaim_exact,
  // own_claim_settle), so a take of ours landing meanwhile is never lost.
  static bool holder_ended(const HolderSlot& s, std::uint64_t value, std::uint64_t owner,
                           std::uint64_t start) noexcept;

 private:
  static constexpr std::uint32_t kNoSlot = 0xFFFF'FFFF;
  HolderSlot* slot_of(std::uint64_t own_word) const noexcept {
    const auto i = static_cast<std::uint32_t>(own_word);
    return i == 0 || i == kNoSlot ? nullptr : &slots()[i - 1];
  }
  HolderSlot* take_own(FunctionRef<void(HolderSlot&)> prepare, FunctionRef<void()> make_room);
  ProcessSlots(MappedFile file, Idle idle)
      : file_(std::move(file)), idle_(idle), taking_(std::make_unique<std::mutex>()) {}
  HolderSlots slots() const noexcept { return holder_slots(file_.base() + 64, kProcessSlotCount); }
  std::atomic_ref<std::uint32_t> high_water() const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(file_.base() + 12));
  }

  MappedFile file_;
  Idle idle_;
  std::unique_ptr<std::mutex> taking_;  // held while this process takes its slot
  std::atomic<std::uint64_t> own_{0};  // pid << 32 | index + 1 (all ones: none) of this process's slot
};

}  // namespace quenlor
