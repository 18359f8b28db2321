// The claims table of a channel, read from its file by tests: which process holds
// which slot, and whether a slot names a claim still open.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <set>

#include "vrel/channels/channel_end.hpp"

namespace quenlor::testing {

inline ClaimSlot* claim_slots(const ChannelEnd& end) {
  return reinterpret_cast<ClaimSlot*>(end.ring().base() + 192 + 64 * end.ring().capacity() + sizeof(HolderSlot));
}

// Makes slot i held by process `pid` started at `start` (0: unknown), naming `activity`.
inline void hold_claim_slot(ClaimSlot& slot, std::int32_t pid, std::uint64_t start = 0, std::uint64_t activity = 0) {
  slot.owner.store(static_cast<std::uint32_t>(pid));
  slot_start(slot).store(start);
  claim_activity(slot).store(activity);
  slot.value.store(1);
}

// The processes holding slots, once per slot.
inline std::multiset<std::int32_t> claim_owners(const ChannelEnd& end) {
  std::multiset<std::int32_t> out;
  ClaimSlot* slots = claim_slots(end);
  for (std::uint32_t i = 0; i < kChannelClaimSlots; ++i) {
    if (slots[i].value.load() != kHolderFree) out.insert(slots[i].pid());
  }
  return out;
}

// Whether slot i names a position its claimer took, or is about to take, and has
// not yet published (a send) or freed (a receive).
inline bool names_an_open_claim(const ChannelEnd& end, std::uint32_t i) {
  const std::uint64_t activity = claim_activity(claim_slots(end)[i]).load();
  const std::uint64_t p = activity >> 2, seq = end.ring().sequence_at(p).load();
  if ((activity & 3) == 1) return seq == p;
  return (activity & 3) == 2 && seq == p + 1;
}

// Whether process `pid` (stopped, or dead) stood inside a claim.
inline bool inside_a_claim(const ChannelEnd& end, pid_t pid) {
  ClaimSlot* slots = claim_slots(end);
  for (std::uint32_t i = 0; i < kChannelClaimSlots; ++i) {
    if (slots[i].value.load() != kHolderFree && slots[i].pid() == pid && names_an_open_claim(end, i)) return true;
  }
  return false;
}

}  // namespace quenlor::testing
