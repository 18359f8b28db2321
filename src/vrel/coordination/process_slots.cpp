#include "vrel/coordination/process_slots.hpp"

#include <algorithm>

#include "vrel/base/process_id.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {
namespace {

std::uint64_t own_word(std::int32_t pid, std::uint32_t index_plus_one) noexcept {
  return std::uint64_t{static_cast<std::uint32_t>(pid)} << 32 | index_plus_one;
}

}  // namespace

std::expected<ProcessSlots, AttachError> ProcessSlots::create_or_attach(std::string_view path, Idle idle) {
  auto made = create_or_attach_checked(path, file_kinds::process_slots(),
                                       [](std::span<std::byte> m) { store_u32(m, 8, kProcessSlotCount); });
  if (!made) return std::unexpected(made.error());
  return ProcessSlots(std::move(*made), idle);
}

std::expected<std::optional<ProcessSlots>, AttachError> ProcessSlots::attach_if_present(std::string_view path,
                                                                                        Idle idle) {
  auto opened = open_existing(path, file_kinds::process_slots());
  if (opened) return std::optional<ProcessSlots>(ProcessSlots(std::move(*opened), idle));
  if (opened.error() == AttachError::io(IoErrorKind::NotFound)) return std::optional<ProcessSlots>();
  return std::unexpected(opened.error());
}

ProcessSlots::~ProcessSlots() {
  if (!taking_) return;  // moved from
  // Value and owner freed in one swap: a death between a release's two stores would
  // leave the slot held by nobody, which no sweep frees.
  if (HolderSlot* s = own_if_taken(); s != nullptr && idle_(*s)) {
    holders_release_exact(*s, s->value.load(std::memory_order_acquire), s->owner.load(std::memory_order_acquire));
  }
}

HolderSlot* ProcessSlots::take_own(FunctionRef<void(HolderSlot&)> prepare, FunctionRef<void()> make_room) {
  const std::int32_t pid = this_process_id();
  // First use in this process (a child after fork inherits its parent's word, which
  // names the parent: the child takes a slot of its own).
  std::lock_guard hold(*taking_);
  if (HolderSlot* s = own_if_taken()) return s;
  if (static_cast<std::int32_t>(own_.load(std::memory_order_relaxed) >> 32) == pid) return nullptr;
  auto taken = holders_take(slots(), pid);
  if (!taken) {
    make_room();
    taken = holders_take(slots(), pid);
  }
  if (!taken) {
    own_.store(own_word(pid, kNoSlot), std::memory_order_release);
    return nullptr;
  }
  HolderSlot& s = slots()[*taken];
  slot_start(s).store(this_process_start(), std::memory_order_relaxed);
  prepare(s);
  // Below the high water before it is published: whoever reads the table after our
  // first count (seq_cst on both sides) looks at this slot.
  auto water = high_water();
  std::uint32_t seen = water.load(std::memory_order_seq_cst);
  while (seen <= *taken && !water.compare_exchange_weak(seen, static_cast<std::uint32_t>(*taken + 1),
                                                         std::memory_order_seq_cst)) {
  }
  holders_publish(s, 1);
  own_.store(own_word(pid, static_cast<std::uint32_t>(*taken + 1)), std::memory_order_release);
  return &s;
}

bool ProcessSlots::holder_ended(HolderSlot& s) noexcept {
  const std::uint64_t v = s.value.load(std::memory_order_acquire);
  const std::uint64_t owner = s.owner.load(std::memory_order_acquire);
  return holder_ended(s, v, owner, slot_start(s).load(std::memory_order_relaxed));
}

bool ProcessSlots::holder_ended(const HolderSlot& s, std::uint64_t value, std::uint64_t owner,
                                std::uint64_t start) noexcept {
  if (value == kHolderFree || named_pid(owner) == 0) return false;
  // Our own name: ours while one of our handles holds the slot, else a dead
  // predecessor's that bore our pid and started in our clock tick.
  const bool whole = (owner >> 32) != 0 || value == kHolderTaking;
  if (holder_names_this_process(owner) && (whole || start == 0 || start == this_process_start())) {
    return holder_slot_ended(s, owner);
  }
  // The owner word names the holder whole, the low half of its start time beside its
  // pid, written together by the take's swap (or a claim's): judged by it alone, a
  // look never pairs one holder's pid with the start word of the holder before it (a
  // slot freed and taken again between the loads, the new taker's start not stored
  // yet), which would judge a live process ended and take back what it holds. The
  // start word judges only an owner written without a start (unknown, or an older
  // build's); a slot being taken has its start word not written yet.
  if ((owner >> 32) != 0 || value == kHolderTaking) return holder_owner_ended(owner);
  return process_ended(named_pid(owner), start);
}

}  // namespace quenlor
