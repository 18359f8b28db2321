// A channel end: one process's handle on a channel, the front-door queue
// between processes. The items travel through a shared ring file at the
// channel's path; waiting receivers park in the waker table at path + ".cw",
// waiting senders in the one at path + ".pw". Two ends opened on one path, in
// one process or in two, are two ends of the same channel.
//
// Waking: every completed send wakes the receivers parked on the channel, in
// any process, and every completed receive the parked senders, whichever end
// did it and whatever that end did before; a run of sends or receives through
// one call wakes once, after the run.
//
// With nobody parked that costs one load and no fence: a send reads the
// receivers' occupancy word (waker_may_be_parked) right after the
// compare-and-swap that claims its position, both sequentially consistent,
// publishes its item, and wakes when the word said someone may be parked. A
// receiver about to park has set its occupancy bit and fenced, then looks
// again: it finds the item, or, if the item's position is claimed but not yet
// published, waits for the publication a moment instead of parking (its
// sender may have read the word before the bit was set, and will not wake it).
// A receive wakes parked senders the same way, mirrored. Only a sender stopped
// between claim and publication for longer than that moment (descheduled or
// killed) leaves such a waiter to notice the item at the end of its park, at
// most 1 ms later, as every park is bounded.
//
// Keys: a waiter parks with the position whose completion it waits for, plus
// one, read before it claims its slot. A receiver waits for the item of the
// dequeue position d (key d + 1); a sender that found the slot of enqueue
// position e still full waits for the receive of position e - capacity (key
// e - capacity + 1). A send wakes up to the enqueue position it reads after
// publishing, a receive up to the dequeue position, which are past every
// position completed so far: so a waiter is woken by the completion it waits
// for even when that position was claimed before the waiter read its key.
//
// Deaths: every send and receive names the position it takes in the channel's
// claims table (channel_claims.hpp), so a position that a killed process left
// claimed is settled by the survivors once their side has stood still for
// kChannelStallCheck; a channel file written before the table was kept works as
// before, without that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrel/waits/cross_process_waker.hpp"
#include "vrel/waits/deadline.hpp"
#include "vrel/channels/channel_claims.hpp"
#include "vrel/channels/transport_error.hpp"
#include "vrel/rings/shared_ring.hpp"

namespace quenlor {

// What every send and receive on a ring that a new channel at its path has
// replaced answers: Io(StaleNetworkFileHandle), saying to open the channel again.
TransportError channel_replaced();

// The receivers' and the senders' waker files of the channel at `path`.
std::pair<std::string, std::string> channel_waker_names(std::string_view path);

class alignas(64) ChannelEnd {
 public:
  using Timeout = std::optional<std::chrono::nanoseconds>;  // none: no deadline

  // A new channel at `path`: the ring built afresh (a file already there is
  // replaced, never truncated under its other users, and marked replaced before
  // the new one takes the path) and both waker tables
  // created or attached. The capacity must be a power of two of at least 2
  // (else std::invalid_argument). Any ring file failure is Transport(Other);
  // a waker failure keeps its io kind.
  static std::expected<std::unique_ptr<ChannelEnd>, TransportError> create(std::string_view path,
                                                                           std::uint64_t capacity);
  // Attaches an existing channel made with this capacity.
  static std::expected<std::unique_ptr<ChannelEnd>, TransportError> open(std::string_view path,
                                                                         std::uint64_t capacity);

  // Takes over the ring and both tables; the ring's annex, when it holds a claims
  // table, is this end's (see ChannelClaims::fits).
  ChannelEnd(SharedRing ring, std::shared_ptr<WakerTable> receiver_wakers, std::shared_ptr<WakerTable> sender_wakers);
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;

  // Every call that sends or receives answers Transport(Other) when the channel's
  // claims table has no slot left for this process: all of them are held by live
  // processes (or by this one's threads at once).

  // Sends without waiting: false when the ring is full.
  std::expected<bool, TransportError> try_send(const ItemRecord& record) noexcept;
  // Sends record_at(0) to record_at(count - 1) in order without waiting, up to
  // the first that finds the ring full: how many went.
  template <class RecordAt>
  std::expected<std::uint64_t, TransportError> try_send_many(std::uint64_t count, RecordAt&& record_at) noexcept {
    if (replaced()) [[unlikely]] return std::unexpected(channel_replaced());
    ClaimHold held = hold();
    if (refused(held)) [[unlikely]] return std::unexpected(claims_full());
    std::uint64_t sent = 0;
    bool parked = false;
    for (bool settled = false;; settled = true) {
      while (sent < count && put(held.slot(), static_cast<const ItemRecord&>(record_at(sent)), parked)) ++sent;
      if (sent == count || settled || !sends_stood_still()) break;
    }
    if (parked) wake_receivers();
    return sent;
  }
  // Takes the next item without waiting: nothing when the ring is empty, and
  // Marshal(InvalidEncoding) for a record whose length is out of range (that
  // record is consumed, so the next call answers the following item). Inline, so
  // that the usual empty poll costs its caller no call; its error is built out of
  // line (recv_replaced, try_take), since the compiler counts every local of what
  // it inlines in its estimate of the caller's frame, and past a limit keeps the
  // caller itself out of its own callers (a binding's body out of its entry).
  [[gnu::always_inline]] std::expected<std::optional<ItemRecord>, TransportError> try_recv() noexcept {
    if (replaced()) [[unlikely]] return recv_replaced();
    if (idle_poll()) return std::nullopt;
    return try_take();
  }
  // Takes up to `max` items into `out` without waiting. A record out of range
  // met after other items ends the run: those items are answered, and the
  // fault is reported by this end's next receive, so nothing that arrived
  // whole is lost to a damaged neighbour.
  std::expected<void, TransportError> try_recv_many(std::uint64_t max, std::vector<ItemRecord>& out);

  // The timed calls, for a caller that has let go of the interpreter: true
  // once sent, false when the timeout passed first. `stop` is consulted every
  // few milliseconds; when it asks to stop, the call answers Io(Interrupted)
  // having sent or taken nothing.
  std::expected<bool, TransportError> send_for(const ItemRecord& record, Timeout timeout, const Interrupt& stop = {});
  // The next item, or nothing when the timeout passed first.
  std::expected<std::optional<ItemRecord>, TransportError> recv_for(Timeout timeout, const Interrupt& stop = {});

  const SharedRingView& ring() const noexcept { return ring_.view(); }
  // Whether a new channel at the path has replaced this end's ring: every send
  // and receive then answers channel_replaced().
  bool replaced() const noexcept { return ring_.view().replaced(); }
  // The claims table; null for a channel file written before it was kept.
  const ChannelClaims* claims() const noexcept { return claims_ ? &*claims_ : nullptr; }

 private:
  // The claim slot of one operation: none for a file without a claims table, and
  // none either (refused) when the table has no slot left for this process.
  ClaimHold hold() noexcept { return claims_ ? claims_->hold() : ClaimHold(); }
  bool refused(const ClaimHold& held) const noexcept { return claims_.has_value() && !held; }
  // The refusal then: the transport's Other, with its cause for the reader.
  [[gnu::cold]] static TransportError claims_full();
  ClaimSlot* kept() const noexcept { return claims_ ? claims_->kept() : nullptr; }

  // The ring's send and receive, each claim named in `named` (null for a file
  // without claims). Each notes in `parked` whether a waiter of the other side may
  // be parked, read right after its claim; the caller wakes them once its sends
  // or receives are complete. A receive passes over records settled in place of a
  // dead sender's item.
  bool put(ClaimSlot* named, const ItemRecord& record, bool& parked) noexcept;
  bool take(ClaimSlot* named, ItemRecord& out, bool& parked) noexcept;
  // The attempts of the timed calls: as above, and when the position they wait
  // for is claimed by the other side but not yet complete, they wait for it a
  // moment rather than answer that there is nothing (see Waking above), never
  // past the call's deadline.
  bool put_or_await(ClaimSlot* named, const ItemRecord& record, bool& parked,
                    const std::optional<MonotonicTime>& deadline) noexcept;
  bool take_or_await(ClaimSlot* named, ItemRecord& out, bool& parked,
                     const std::optional<MonotonicTime>& deadline) noexcept;
  // Called where a side found no room, or nothing to take: once its position has
  // stood for the check interval, settles what processes that ended left claimed,
  // and answers whether that changed anything (worth trying again).
  bool sends_stood_still() noexcept { return settle_after_standing_still(sends_standing_, ring().enqueue_position()); }
  bool receives_stood_still() noexcept {
    return settle_after_standing_still(receives_standing_, ring().dequeue_position());
  }
  bool settle_after_standing_still(StallWatch& watch, std::uint64_t position) noexcept;
  // The usual empty poll, answered on the spot: this thread keeps its claim slot (so
  // no slot is to be taken, nor refused), no fault is held over from a batch, nothing
  // is published at the dequeue position, and the stall watch has no look due.
  // Writes nothing shared; false sends the call the whole way (try_take).
  bool idle_poll() noexcept {
    if (!claims_ || !claims_->keeps_slot() || deferred_faults_.load(std::memory_order_relaxed) != 0) return false;
    const SharedRingView ring = ring_.view();  // a copy: its base and mask stay in registers
    const std::optional<std::uint64_t> d = ring.empty_at();
    return d && !receives_standing_.looks_due(*d);
  }
  std::expected<std::optional<ItemRecord>, TransportError> try_take() noexcept;
  // try_recv's answer on a replaced ring, built out of line: a TransportError is 88
  // bytes, and building one inline takes two (see try_recv).
  [[gnu::cold, gnu::noinline]] static std::expected<std::optional<ItemRecord>, TransportError> recv_replaced() noexcept;
  std::expected<bool, TransportError> take_held(ItemRecord& out, bool& parked) noexcept;
  bool take_deferred_fault() noexcept;
  void wake_receivers() noexcept;
  void wake_senders() noexcept;

  SharedRing ring_;
  std::shared_ptr<WakerTable> receiver_wakers_;
  std::shared_ptr<WakerTable> sender_wakers_;
  std::optional<ChannelClaims> claims_;  // in place: the hot path reads it without a further load
  std::atomic<std::uint32_t> deferred_faults_{0};  // invalid records a batch took after answering items
  StallWatch sends_standing_;     // where this end's sends last found no room
  StallWatch receives_standing_;  // where its receives last found nothing
};

}  // namespace quenlor
