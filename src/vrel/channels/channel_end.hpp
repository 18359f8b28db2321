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
#include "vrel/channels/transport_error.hpp"
#include "vrel/rings/shared_ring.hpp"

namespace quenlor {

// The receivers' and the senders' waker files of the channel at `path`.
std::pair<std::string, std::string> channel_waker_names(std::string_view path);

class alignas(64) ChannelEnd {
 public:
  using Timeout = std::optional<std::chrono::nanoseconds>;  // none: no deadline

  // A new channel at `path`: the ring built afresh (a file already there is
  // replaced, never truncated under its other users) and both waker tables
  // created or attached. The capacity must be a power of two of at least 2
  // (else std::invalid_argument). Any ring file failure is Transport(Other);
  // a waker failure keeps its io kind.
  static std::expected<std::unique_ptr<ChannelEnd>, TransportError> create(std::string_view path,
                                                                           std::uint64_t capacity);
  // Attaches an existing channel made with this capacity.
  static std::expected<std::unique_ptr<ChannelEnd>, TransportError> open(std::string_view path,
                                                                         std::uint64_t capacity);

  ChannelEnd(SharedRing ring, std::shared_ptr<WakerTable> receiver_wakers, std::shared_ptr<WakerTable> sender_wakers)
      : ring_(std::move(ring)), receiver_wakers_(std::move(receiver_wakers)), sender_wakers_(std::move(sender_wakers)) {}
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;

  // Sends without waiting: false when the ring is full.
  bool try_send(const ItemRecord& record) noexcept;
  // Sends record_at(0) to record_at(count - 1) in order without waiting, up to
  // the first that finds the ring full: how many went.
  template <class RecordAt>
  std::uint64_t try_send_many(std::uint64_t count, RecordAt&& record_at) noexcept {
    std::uint64_t sent = 0;
    bool parked = false;
    while (sent < count && put(static_cast<const ItemRecord&>(record_at(sent)), parked)) ++sent;
    if (parked) wake_receivers();
    return sent;
  }
  // Takes the next item without waiting: nothing when the ring is empty, and
  // Marshal(InvalidEncoding) for a record whose length is out of range (that
  // record is consumed, so the next call answers the following item).
  std::expected<std::optional<ItemRecord>, TransportError> try_recv() noexcept;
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

 private:
  // The ring's send and receive. Each notes in `parked` whether a waiter of the
  // other side may be parked, read right after its claim; the caller wakes them
  // once its sends or receives are complete.
  bool put(const ItemRecord& record, bool& parked) noexcept;
  bool take(ItemRecord& out, bool& parked) noexcept;
  // The attempts of the timed calls: as above, and when the position they wait
  // for is claimed by the other side but not yet complete, they wait for it a
  // moment rather than answer that there is nothing (see Waking above).
  bool put_or_await(const ItemRecord& record, bool& parked) noexcept;
  bool take_or_await(ItemRecord& out, bool& parked) noexcept;
  bool take_deferred_fault() noexcept;
  void wake_receivers() noexcept;
  void wake_senders() noexcept;

  SharedRing ring_;
  std::shared_ptr<WakerTable> receiver_wakers_;
  std::shared_ptr<WakerTable> sender_wakers_;
  std::atomic<std::uint32_t> deferred_faults_{0};  // invalid records a batch took after answering items
};

}  // namespace quenlor
