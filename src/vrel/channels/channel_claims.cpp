#include "vrel/channels/channel_claims.hpp"

#include <time.h>

#include <cstring>
#include <utility>

namespace quenlor {
namespace {

constexpr std::uint64_t kIdle = 0;
constexpr std::uint64_t kHeld = 3;

template <class T>
std::atomic_ref<T> shared(T& word) noexcept {
  return std::atomic_ref<T>(word);
}

std::uint64_t position_of(std::uint64_t activity) noexcept { return activity >> 2; }
bool names_claim(std::uint64_t activity) noexcept {
  const auto kind = static_cast<ClaimKind>(activity & 3);
  return kind == ClaimKind::Sending || kind == ClaimKind::Receiving;
}
bool is_sending(std::uint64_t activity) noexcept {
  return (activity & 3) == static_cast<std::uint64_t>(ClaimKind::Sending);
}
bool after(std::uint64_t a, std::uint64_t b) noexcept { return static_cast<std::int64_t>(a - b) > 0; }

// The value of a held slot (the header's, a claim slot's).
constexpr std::uint64_t kHeldSlot = 1;

std::atomic_ref<std::uint64_t> moving_from(HolderSlot& header) noexcept { return slot_word(header, 0); }
std::atomic_ref<std::uint64_t> moving_to(HolderSlot& header) noexcept { return slot_word(header, 1); }

// Takes a free slot for this process: its start time written, then published held.
bool take_free(HolderSlot& slot) noexcept {
  if (!holders_take({&slot, 1}, this_process_id())) return false;
  slot_start(slot).store(this_process_start(), std::memory_order_relaxed);
  return true;
}

}  // namespace

// Which holders have ended, asked of the kernel once per process in one look at the
// table. This process has not; nor has a free slot's.
class ChannelClaims::Endings {
 public:
  bool ended(HolderSlot& slot) noexcept {
    const std::uint64_t value = slot.value.load(std::memory_order_acquire);
    const std::uint64_t owner = slot.owner.load(std::memory_order_acquire);
    const std::int32_t pid = named_pid(owner);
    if (value == kHolderFree || pid == 0) return false;
    // Our own name: ours while a take of ours holds the slot (asked each time: our
    // threads take and give back meanwhile), else a dead predecessor's that bore our
    // pid and started in our clock tick.
    if (holder_names_this_process(owner)) return holder_slot_ended(slot, owner);
    // The owner word names the holder whole, its pid and the low half of its start
    // time written by the one swap that took the slot: judged by it, a look never
    // pairs a new taker's pid with the start word of the holder before it (stored
    // after the take), which would judge a live claimant ended. Only an owner written
    // without a start (an older build's) is judged with the start word; a slot being
    // taken has none yet and is judged by its id alone.
    const bool whole = (owner >> 32) != 0 || value == kHolderTaking;
    const std::uint64_t start = whole ? 0 : slot_start(slot).load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count_; ++i) {
      if (seen_[i].owner == owner && seen_[i].start == start) return seen_[i].ended;
    }
    const bool ended = whole ? holder_owner_ended(owner) : process_ended(pid, start);
    if (count_ < seen_.size()) seen_[count_++] = {owner, start, ended};
    return ended;
  }

 private:
  struct Seen {
    std::uint64_t owner;
    std::uint64_t start;
    bool ended;
  };
  std::array<Seen, 32> seen_{};
  std::size_t count_ = 0;
};

bool ChannelClaims::fits(std::span<const std::byte> annex) noexcept {
  return annex.size() >= 2 * sizeof(HolderSlot) && annex.size() % sizeof(HolderSlot) == 0;
}

ChannelClaims::ChannelClaims(const SharedRingView& ring, std::span<std::byte> annex) noexcept
    : ring_(ring),
      header_(reinterpret_cast<HolderSlot*>(annex.data())),
      slots_(holder_slots(annex.data() + sizeof(HolderSlot), annex.size() / sizeof(HolderSlot) - 1)) {}

ChannelClaims::~ChannelClaims() {
  // Only this process's slots: a child forked from the process that took the others
  // drops its copy of the end without giving back what its parent still uses.
  const std::int32_t me = this_process_id();
  auto drop = [&](std::uint64_t h) {
    if (h != 0 && holder_pid(h) == me) give_back(holder_index(h));
  };
  drop(primary_.load(std::memory_order_acquire));
  for (auto& extra : extras_) drop(extra.load(std::memory_order_acquire));
}

void ChannelClaims::give_back(std::uint32_t index) noexcept {
  claim_activity(slots_[index]).store(kIdle, std::memory_order_release);
  claim_slot_release(slots_[index]);
}

ClaimHold ChannelClaims::hold_slow() noexcept {
  const std::int32_t me = this_process_id();
  std::uint64_t mine = primary_.load(std::memory_order_acquire);
  if (holder_pid(mine) != me) {
    // The first operation of this process here (or the first since it was forked
    // from the process that took the slots this end names).
    auto taken = take_slot();
    if (!taken) return {};
    const std::uint64_t desired = holder(me, *taken);
    while (holder_pid(mine) != me) {
      if (primary_.compare_exchange_weak(mine, desired, std::memory_order_acq_rel, std::memory_order_acquire)) {
        mine = desired;
      }
    }
    if (mine != desired) give_back(*taken);  // another thread of this process was first
  }
  // The primary slot is used without an atomic step by exactly one thread: the
  // first that came here. Two live threads never share a thread pointer, so after a
  // fork at most the forking thread's copy matches it.
  const std::uintptr_t self = this_thread();
  std::uintptr_t first = primary_thread_.load(std::memory_order_relaxed);
  if (first == self ||
      (first == 0 && primary_thread_.compare_exchange_strong(first, self, std::memory_order_relaxed))) {
    return ClaimHold(&slots_[holder_index(mine)], ClaimHold::Tenure::Kept);
  }
  // Another thread: a slot of this end that no thread is using now.
  for (auto& extra : extras_) {
    const std::uint64_t h = extra.load(std::memory_order_acquire);
    if (h == 0 || holder_pid(h) != me) continue;
    std::uint64_t idle = kIdle;
    if (claim_activity(slots_[holder_index(h)])
            .compare_exchange_strong(idle, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return ClaimHold(&slots_[holder_index(h)], ClaimHold::Tenure::Borrowed);
    }
  }
  // All in use: one more, kept by the end when there is room in its list.
  auto taken = take_slot();
  if (!taken) return {};
  ClaimSlot& slot = slots_[*taken];
  claim_activity(slot).store(kHeld, std::memory_order_relaxed);
  for (auto& extra : extras_) {
    std::uint64_t h = extra.load(std::memory_order_acquire);
    while (h == 0 || holder_pid(h) != me) {  // free, or a slot of the process this one was forked from
      if (extra.compare_exchange_weak(h, holder(me, *taken), std::memory_order_acq_rel, std::memory_order_acquire)) {
        return ClaimHold(&slot, ClaimHold::Tenure::Borrowed);
      }
    }
  }
  return ClaimHold(&slot, ClaimHold::Tenure::Transient);
}

std::optional<std::size_t> ChannelClaims::take_spread() noexcept {
  // Each process starts its search at a place of its own, two slots from its
  // neighbours': the slot an operation writes on every call then sits apart from the
  // one another process writes (the processor fetches lines in pairs).
  const std::size_t start = std::size_t{static_cast<std::uint32_t>(this_process_id())} * 2 % slots_.size();
  if (auto i = holders_take(slots_.subspan(start), this_process_id())) return start + *i;
  return holders_take(slots_.first(start), this_process_id());
}

std::optional<std::uint32_t> ChannelClaims::take_slot() noexcept {
  auto taken = take_spread();
  if (!taken) {
    // None free: free the slots of processes that ended, unless one still names a
    // claim it left pending (the survivors that claim stalls settle it first).
    Endings endings;
    for (HolderSlot& slot : slots_) {
      const std::uint64_t value = slot.value.load(std::memory_order_acquire);
      const std::uint64_t owner = slot.owner.load(std::memory_order_acquire);
      if (endings.ended(slot) && !pending(claim_activity(slot).load(std::memory_order_acquire))) {
        holders_reclaim_exact(slot, value, owner);
      }
    }
    taken = take_spread();
    if (!taken) return std::nullopt;
  }
  // Whatever the slot named before was closed before it was freed: idle it, then publish.
  HolderSlot& slot = slots_[*taken];
  slot_start(slot).store(this_process_start(), std::memory_order_relaxed);
  claim_activity(slot).store(kIdle, std::memory_order_relaxed);
  holders_publish(slot, kHeldSlot);
  return static_cast<std::uint32_t>(*taken);
}

// Whether the claim an activity names is still open: the position taken (the
// position word has passed it) and its slot not yet published (a send) or freed (a
// receive). Sequence words only grow, so a claim once closed stays closed.
bool ChannelClaims::pending(std::uint64_t activity) const noexcept {
  if (!names_claim(activity)) return false;
  const std::uint64_t p = position_of(activity);
  const std::uint64_t seq = ring_.sequence_at(p).load(std::memory_order_acquire);
  if (is_sending(activity)) return seq == p && after(ring_.enqueue_word().load(std::memory_order_acquire), p);
  return seq == p + 1 && after(ring_.dequeue_word().load(std::memory_order_acquire), p);
}

bool ChannelClaims::settle() noexcept {
  Endings endings;
  // A look without writing anything first: a side that is merely empty or full (the
  // usual reason to come here) finds no open claim of a process that ended.
  bool work = moving_from(*header_).load(std::memory_order_acquire) != 0;
  for (std::size_t i = 0; i < slots_.size() && !work; ++i) {
    const std::uint64_t a = claim_activity(slots_[i]).load(std::memory_order_acquire);
    work = names_claim(a) && pending(a) && endings.ended(slots_[i]);
  }
  if (!work || !take_settler(endings)) return false;
  bool changed = finish_move();
  for (HolderSlot& slot : slots_) {
    const std::uint64_t a = claim_activity(slot).load(std::memory_order_acquire);
    if (!pending(a) || !endings.ended(slot)) continue;
    if (named_by_the_living(a, endings) || !pending(a)) continue;
    const bool settled = is_sending(a) ? skip(position_of(a)) : send_again(position_of(a));
    if (settled) forget_the_dead(a, endings);
    changed = changed || settled;
  }
  claim_slot_release(*header_);
  return changed;
}

// One settler at a time; a settler whose process ended is taken over, its work
// finished. A live one (perhaps another thread of this process) is left at it.
bool ChannelClaims::take_settler(Endings& endings) noexcept {
  if (!take_free(*header_)) {
    const std::uint64_t value = header_->value.load(std::memory_order_acquire);
    const std::uint64_t owner = header_->owner.load(std::memory_order_acquire);
    if (!endings.ended(*header_) || !holders_reclaim_exact(*header_, value, owner) || !take_free(*header_)) return false;
  }
  holders_publish(*header_, kHeldSlot);
  return true;
}

bool ChannelClaims::named_by_the_living(std::uint64_t activity, Endings& endings) const noexcept {
  for (HolderSlot& slot : slots_) {
    if (claim_activity(slot).load(std::memory_order_acquire) != activity) continue;
    if (slot.value.load(std::memory_order_acquire) != kHolderFree && !endings.ended(slot)) return true;
  }
  return false;
}

// Frees the slots of the dead that name a claim now settled. What they name stays:
// a closed claim holds nobody up, and the next taker idles the slot first.
void ChannelClaims::forget_the_dead(std::uint64_t activity, Endings& endings) noexcept {
  for (HolderSlot& slot : slots_) {
    if (claim_activity(slot).load(std::memory_order_acquire) != activity) continue;
    const std::uint64_t value = slot.value.load(std::memory_order_acquire);
    const std::uint64_t owner = slot.owner.load(std::memory_order_acquire);
    if (endings.ended(slot)) holders_reclaim_exact(slot, value, owner);
  }
}

bool ChannelClaims::skip(std::uint64_t p) noexcept {
  auto seq = ring_.sequence_at(p);
  if (seq.load(std::memory_order_acquire) != p) return false;
  if (channel_settle_pause_for_tests) [[unlikely]] channel_settle_pause_for_tests(SettleStep::Skipping);
  // Only the length: whatever the dead sender wrote of its item stays unread.
  shared(*reinterpret_cast<std::uint32_t*>(ring_.slot_at(p) + 8)).store(kSkippedRecord, std::memory_order_relaxed);
  seq.store(p + 1, std::memory_order_release);
  return true;
}

bool ChannelClaims::send_again(std::uint64_t r) noexcept {
  auto seq = ring_.sequence_at(r);
  if (seq.load(std::memory_order_acquire) != r + 1) return false;
  const std::uint64_t capacity = ring_.capacity();
  std::uint8_t* from = ring_.slot_at(r);
  if (shared(*reinterpret_cast<std::uint32_t*>(from + 8)).load(std::memory_order_relaxed) == kSkippedRecord) {
    seq.store(r + capacity, std::memory_order_release);  // nothing in it to send again: free it
    return true;
  }
  auto moving_from = quenlor::moving_from(*header_);
  auto moving_to = quenlor::moving_to(*header_);
  auto enqueue = ring_.enqueue_word();
  std::uint64_t e = enqueue.load(std::memory_order_acquire);
  if (e == r + capacity) {
    // Senders have come round to this very slot and wait for it: the item is sent
    // again where it lies, as the item of position e.
    moving_from.store(r + 1, std::memory_order_release);
    moving_to.store(e + 1, std::memory_order_release);
    const bool taken = enqueue.compare_exchange_strong(e, e + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
    if (taken) {
      if (channel_settle_pause_for_tests) [[unlikely]] channel_settle_pause_for_tests(SettleStep::MovingInPlace);
      seq.store(e + 1, std::memory_order_release);
    }
    moving_to.store(0, std::memory_order_release);
    moving_from.store(0, std::memory_order_release);
    return taken;
  }
  // Elsewhere: copied to the next free position, which this process claims as any
  // sender does, named in a slot of its own.
  ClaimHold hold = this->hold();
  if (!hold) return false;
  moving_from.store(r + 1, std::memory_order_release);
  auto claim = ring_.claim_send([&](std::uint64_t p) { claim_announce(*hold.slot(), ClaimKind::Sending, p); });
  if (claim) {
    moving_to.store(claim->position + 1, std::memory_order_release);
    if (channel_settle_pause_for_tests) [[unlikely]] channel_settle_pause_for_tests(SettleStep::MovingCopied);
    copy_and_publish(r, *claim);
    seq.store(r + capacity, std::memory_order_release);
  } else {
    claim_withdraw(*hold.slot());  // no room: it stays where it is, for a later look
  }
  moving_to.store(0, std::memory_order_release);
  moving_from.store(0, std::memory_order_release);
  return claim.has_value();
}

void ChannelClaims::copy_and_publish(std::uint64_t from, const SharedRingView::Claim& to) noexcept {
  // Nobody writes the source: its receiver is gone and its slot is not free.
  SlotPayload payload;
  std::memcpy(payload.data(), ring_.slot_at(from) + 8, payload.size());
  ring_.publish(to, payload.data());
}

bool ChannelClaims::finish_move() noexcept {
  auto moving_from = quenlor::moving_from(*header_);
  auto moving_to = quenlor::moving_to(*header_);
  const std::uint64_t from = moving_from.load(std::memory_order_acquire);
  if (from == 0) return false;
  const std::uint64_t r = from - 1, to = moving_to.load(std::memory_order_acquire);
  const std::uint64_t capacity = ring_.capacity();
  auto seq_r = ring_.sequence_at(r);
  bool changed = false;
  // A settler that died before it took a position to send at left the item where
  // it was (a position it claimed without recording it is a dead sender's claim,
  // skipped like any other): the sweep sends it again.
  if (to != 0) {
    const std::uint64_t e = to - 1;
    if (e == r + capacity) {
      if (seq_r.load(std::memory_order_acquire) == r + 1) {
        std::uint64_t unclaimed = e;  // unless it died before its compare-and-swap
        ring_.enqueue_word().compare_exchange_strong(unclaimed, e + 1, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed);
        seq_r.store(e + 1, std::memory_order_release);
        changed = true;
      }
    } else {
      auto seq_e = ring_.sequence_at(e);
      if (seq_e.load(std::memory_order_acquire) == e) {
        copy_and_publish(r, SharedRingView::Claim{e, ring_.slot_at(e)});
        changed = true;
      }
      if (seq_r.load(std::memory_order_acquire) == r + 1) {
        seq_r.store(r + capacity, std::memory_order_release);
        changed = true;
      }
    }
  }
  moving_to.store(0, std::memory_order_release);
  moving_from.store(0, std::memory_order_release);
  return changed;
}

bool StallWatch::due(std::uint64_t position) noexcept {
  const std::int64_t now = coarse_monotonic_ns();
  if (moved_to(position, now)) return false;
  std::int64_t since = since_.load(std::memory_order_relaxed);
  if (now - since < std::chrono::nanoseconds(kChannelStallCheck).count()) return false;
  // One caller per interval looks.
  return since_.compare_exchange_strong(since, now, std::memory_order_relaxed);
}

}  // namespace quenlor
