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
  if (HolderSlot* s = own_if_taken(); s != nullptr && idle_(*s)) holders_release(*s);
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
  if (v == kHolderFree) return false;
  const std::uint64_t owner = s.owner.load(std::memory_order_acquire);
  if (named_pid(owner) == 0) return false;
  // A slot being taken may not have its whole start time written yet: the half the
  // take wrote beside the pid judges it.
  if (v == kHolderTaking) return holder_owner_ended(owner);
  return process_ended(named_pid(owner), slot_start(s).load(std::memory_order_relaxed));
}

}  // namespace quenlor
