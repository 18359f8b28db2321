// A channel end: one process's handle on a channel, the front-door queue
// between processes. The items travel through a shared ring file at the
// channel's path; waiting receivers park in the waker table at path + ".cw",
// waiting senders in the one at path + ".pw". Two ends opened on one path, in
// one process or in two, are two ends of the same channel.
//
// Waking: after a successful send, an end on which a timed receive has ever
// run wakes the receivers parked (in any process) whose key the enqueue
// position has reached; after a receive, an end on which a timed send has run
// wakes parked senders likewise. An end that never waited wakes nobody, and a
// receiver elsewhere then sees the item when its current park ends, at most
// 1 ms later. Every park is at most 1 ms long for that reason.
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
  // Takes the next item without waiting: nothing when the ring is empty, and
  // Marshal(InvalidEncoding) for a record whose length is out of range (that
  // record is consumed, so the next call answers the following item).
  std::expected<std::optional<ItemRecord>, TransportError> try_recv() noexcept;
  // Takes up to `max` items into `out` without waiting. A record out of range
  // met after other items ends the run: those items are answered, and the
  // fault is reported by this end's next receive, so nothing that arrived
  // whole is lost to a damaged neighbour.
  std::expected<void, TransportError> try_recv_many(std::uint64_t max, std::vector<ItemRecord>& out);

  // The first attempt of a timed call: it marks this end as one that waits
  // (from now on its operations wake the other side's parked waiters) and
  // tries once. An answer here needed no waiting, so a caller holding an
  // interpreter makes this attempt before it lets go, and the wait below only
  // when it found nothing.
  bool send_for_first_try(const ItemRecord& record) noexcept;
  std::expected<std::optional<ItemRecord>, TransportError> recv_for_first_try() noexcept;

  // The timed calls, for a caller that has let go of the interpreter: true
  // once sent, false when the timeout passed first. `stop` is consulted every
  // few milliseconds; when it asks to stop, the call answers Io(Interrupted)
  // having sent or taken nothing.
  std::expected<bool, TransportError> send_for(const ItemRecord& record, Timeout timeout, const Interrupt& stop = {});
  // The next item, or nothing when the timeout passed first.
  std::expected<std::optional<ItemRecord>, TransportError> recv_for(Timeout timeout, const Interrupt& stop = {});

  const SharedRingView& ring() const noexcept { return ring_.view(); }
  bool receiver_has_waited() const noexcept { return receiver_has_waited_.load(std::memory_order_relaxed) != 0; }
  bool sender_has_waited() const noexcept { return sender_has_waited_.load(std::memory_order_relaxed) != 0; }

 private:
  bool take(ItemRecord& out) noexcept;
  bool take_deferred_fault() noexcept;
  void wake_receivers() noexcept;
  void wake_senders() noexcept;

  SharedRing ring_;
  std::shared_ptr<WakerTable> receiver_wakers_;
  std::shared_ptr<WakerTable> sender_wakers_;
  std::atomic<std::uint8_t> receiver_has_waited_{0};
  std::atomic<std::uint8_t> sender_has_waited_{0};
  std::atomic<std::uint32_t> deferred_faults_{0};  // invalid records a batch took after answering items
};

}  // namespace quenlor
