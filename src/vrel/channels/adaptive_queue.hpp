// The adaptive queue: a front-door queue of small items that keeps a stamped
// adaptive ring and a work-stealing deque side by side and moves its senders
// between them as its traffic changes. Files, beside the path's stem S:
//
//   S.ring       base of the adaptive ring's files (stamped, one ordering header)
//   S.ctl.bin    u32 atomic cell: the shape tag, 0 ring, 1 work_stealing
//   S.pingen.bin u64 atomic cell: the shape generation
//   S.deque.bin  the "WDEQ" deque of 56-byte ItemRecords, emptied in place by
//                every constructor (never truncated under its other users)
//   S.wakers.bin the waker tables of timed receives and sends, with their wake
//                sequences (adaptive_queue_wakers.hpp)
//
// A sender puts each item into the container the tag names; a receiver looks
// into the other container first, so items sent before a move come out before
// items sent after it. Nothing is copied when the shape moves.
//
// Waking: every completed send, one item or a run, wakes the receivers parked
// in recv_for through any handle in any process, and every completed receive
// the parked senders; with nobody parked that costs a fence and one read of the
// table's occupancy word (waker_wake_parked).
//
// Callers: every handle sends as the ring's producer 0 and pushes the deque's
// owner end, and receives as the ring consumer it registered on its first
// receive (a handle registers as producer on its first send into the ring).
// Sends are serialised over every handle in every process by the senders'
// turn in the waker file (take_send_turn), so any number may send at once; a
// turn whose holder's process ended is taken over, and one whose holder lives
// is waited for (a timed send until its deadline). One receive may run at a
// time over all handles on a path. Calls through one handle are serialised
// here too (a send lock and a receive lock, each a SpinLock on a line of its
// own); the locks and the turn are held only across container operations,
// never across a wait, and a send takes the turn before the send lock, so a
// send waiting for the turn keeps no other thread of its process spinning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/base/atomic_pair.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/channels/adaptive_queue_wakers.hpp"
#include "vrel/channels/transport_error.hpp"
#include "vrel/coordination/spin_lock.hpp"
#include "vrel/files/atomic_cell.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/rings/work_stealing_deque.hpp"
#include "vrel/waits/cross_process_waker.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor {

// The sibling of `path` with `suffix`: the last component's stem (up to its last
// dot, unless that dot is its first character) followed by the suffix, in the
// last component's place; a trailing slash is ignored.
std::string adaptive_queue_sibling_path(std::string_view path, std::string_view suffix);

// The four bits of a batch of n items in the size-class filter.
std::uint64_t adaptive_queue_size_class_bits(std::uint64_t n) noexcept;

class AdaptiveQueue {
 public:
  using Timeout = std::optional<std::chrono::nanoseconds>;  // none: no deadline
  using Deadline = std::optional<MonotonicTime>;             // none: no limit
  // A deadline that has always passed: a send that finds the senders' turn held
  // answers Timeout at its first look, having done nothing.
  static constexpr Deadline kLookOnce{MonotonicTime::min()};
  static constexpr std::uint32_t kRingTag = 0;
  static constexpr std::uint32_t kDequeTag = 1;
  static constexpr std::uint32_t kWakerSlots = kWakerFileSlots;

  struct Options {
    std::uint64_t capacity = 1024;
    std::uint64_t readers = 1;
    bool global_fifo = false;
    std::optional<double> auto_order;
  };
  // Creates or attaches the queue at `path` (the caller has checked the counts,
  // auto_order and the ordering word). Failures carry their step's prefix.
  static std::expected<std::unique_ptr<AdaptiveQueue>, TransportError> create(std::string_view path,
                                                                              const Options& options);
  AdaptiveQueue(const AdaptiveQueue&) = delete;
  AdaptiveQueue& operator=(const AdaptiveQueue&) = delete;
  // Gives this handle's registrations back, then removes the queue's names
  // (every handle on the path loses them; mappings stay valid).
  ~AdaptiveQueue();

  // One record into the current shape: Transport(Full) when there is no room.
  // While another send holds the senders' turn: Io(Interrupted) when `stop`
  // asks, Timeout once `deadline` has passed (nothing sent either way).
  std::expected<void, TransportError> send_record(const ItemRecord& record, const Interrupt& stop = {},
                                                  const Deadline& deadline = std::nullopt);
  // One record, from the container not in use first: Transport(Empty).
  std::expected<ItemRecord, TransportError> recv_record();
  // The same into `out`: false (out unspecified) when there is none.
  std::expected<bool, TransportError> recv_into(ItemRecord& out);
  // Up to out.size() records, in order: how many, 0 when there is none. A
  // failure after some records were taken is answered by the next call.
  std::expected<std::size_t, TransportError> recv_records(std::span<ItemRecord> out);
  // Every record, in order, waiting for room as long as it takes (Io(Interrupted)
  // when `stop` asks; the records before stay sent, nothing is counted).
  // `went_out`, where given, is told how many went, whatever the answer.
  std::expected<void, TransportError> send_batch(std::span<const ItemRecord> records, const Interrupt& stop = {},
                                                 std::size_t* went_out = nullptr);
  // Timed forms: true once sent (the item, once taken), false (nothing) when the
  // timeout passed first.
  std::expected<bool, TransportError> send_for(const ItemRecord& record, Timeout timeout, const Interrupt& stop = {});
  std::expected<std::optional<ItemRecord>, TransportError> recv_for(Timeout timeout, const Interrupt& stop = {});

  // The shape switch: SharedRing or SharedDeque, else WrongFamily.
  std::expected<void, TransportError> set_shape(TransportFamily family);
  std::uint32_t shape_tag() const noexcept { return control_.u32().load(std::memory_order_acquire); }
  std::uint64_t shape_generation() const noexcept { return generation_.u64().load(std::memory_order_acquire); }

  // The shared ordering: global_fifo or per_producer.
  // Transport(Other) while the mode word names no mode (damage).
  std::expected<bool, TransportError> global_fifo() const;
  std::expected<void, TransportError> set_global_fifo(bool global_fifo);
  std::uint64_t inversions() const noexcept;

  struct Traffic {
    std::uint64_t mean_batch;
    double batch_share;
  };
  Traffic traffic() const noexcept;
  // The decision: the shape moved to (or confirmed), or none.
  std::expected<std::optional<std::uint32_t>, TransportError> maybe_change_shape();

  std::uint64_t single_sends() const noexcept { return single_sends_.load(std::memory_order_relaxed); }
  std::uint64_t size_class_filter() const noexcept { return size_class_filter_.load(std::memory_order_relaxed); }
  const std::string& path() const noexcept { return path_; }
  // The slots of each container: the most the queue holds is twice this.
  std::uint64_t capacity() const noexcept { return capacity_; }
  AdaptiveRing& ring() const noexcept { return *ring_; }
  // The tables the timed receives and sends park in (for tests).
  const WakerTable& receiver_wakers() const noexcept { return wakers_.receivers(); }
  const WakerTable& sender_wakers() const noexcept { return wakers_.senders(); }

 private:
  struct Parts;
  explicit AdaptiveQueue(Parts parts);
  // Whether this handle joined the ring's producers (consumers); the joins
  // themselves happen once per handle, on the first use of that side.
  std::expected<void, TransportError> join_as_producer() {
    if (producer_id_) [[likely]] return {};
    return register_as_producer();
  }
  std::expected<void, TransportError> join_as_consumer() {
    if (!consumer_ids_.empty()) [[likely]] return {};
    return register_as_consumer();
  }
  std::expected<void, TransportError> register_as_producer();
  std::expected<void, TransportError> register_as_consumer();
  [[gnu::always_inline]] std::expected<void, TransportError> put_locked(const ItemRecord& record, std::uint32_t tag);
  std::expected<std::uint64_t, TransportError> put_run_locked(std::span<const ItemRecord> run, std::uint32_t tag);
  // The takes answer true with the record in `out`, or false when there was
  // none. The three small ones are inlined into every receive.
  [[gnu::always_inline]] std::expected<bool, TransportError> take_ring(ItemRecord& out);
  [[gnu::always_inline]] bool take_deque(ItemRecord& out) noexcept;
  [[gnu::always_inline]] std::expected<bool, TransportError> take_from(std::uint32_t container, ItemRecord& out);
  std::expected<bool, TransportError> take_one_locked(ItemRecord& out);
  // The receive of the common state, inlined into recv_into: Other when the
  // state is not that one (the general take then looks at everything again).
  enum class QuickTake : std::uint8_t { Took, Nothing, Other };
  [[gnu::always_inline]] QuickTake take_quick(ItemRecord& out);
  struct ShapeSighting {
    std::uint64_t generation;
    std::uint32_t tag;
  };
  ShapeSighting stable_shape() const noexcept;
  // The shape, when the container not in use holds nothing and nothing is held back.
  std::optional<ShapeSighting> other_seen_empty() const;
  std::expected<bool, TransportError> take_in_use_locked(const ShapeSighting& seen, ItemRecord& out);
  void wake_receivers() noexcept;
  void wake_senders() noexcept;
  // The senders' turn across processes: taken by one 16-byte compare-and-swap
  // naming this process (pid and start time) when it is free; otherwise waited
  // for, and taken over from a holder whose process has ended (asked once the
  // wait has gone on for kHolderCheckPeriod). Io(Interrupted) when `stop` asks,
  // Timeout once `deadline` has passed: a holder that lives but does not run
  // (stopped, or descheduled on a busy host) may keep it for as long as it likes.
  //
  // The turn is a claim of this process (own_claims.hpp) from before our name stands in
  // it, so a turn under our very name that no thread of ours holds is a dead
  // predecessor's (our pid, our clock tick), taken over rather than waited on for good.
  // `claims` is this_thread_own_claims(), read once for the take and the give-back: the
  // turn is taken and given back by one thread within one send.
  [[gnu::always_inline]] std::expected<void, TransportError> take_send_turn(OwnClaimRecord& claims,
                                                                          const Interrupt& stop,
                                                                          const Deadline& deadline) noexcept {
    WordPair free{0, 0};
    if (swap_in_send_turn(free, claims)) [[likely]] return {};
    return wait_for_send_turn(stop, deadline, free);
  }
  bool swap_in_send_turn(WordPair& expected, OwnClaimRecord& claims) noexcept {
    own_claim_taking(wakers_.send_turn(), claims);
    if (compare_exchange_pair(wakers_.send_turn(), expected, own_turn())) [[likely]] return true;
    own_claim_take_failed(wakers_.send_turn());
    return false;
  }
  std::expected<void, TransportError> wait_for_send_turn(const Interrupt& stop, const Deadline& deadline,
                                                         WordPair seen) noexcept;
  // The start word first: a waiter that reads the pid alone judges it without one.
  // Release: the next holder sees what this send wrote.
  [[gnu::always_inline]] void give_send_turn(OwnClaimRecord& claims) noexcept {
    std::atomic<std::uint64_t>* turn = wakers_.send_turn();
    turn[1].store(0, std::memory_order_relaxed);
    turn[0].store(0, std::memory_order_release);
    own_claim_dropped(turn, claims);
  }
  // The turn taken, given back when the scope ends (after the send lock, taken inside it).
  struct SendTurnHeld {
    AdaptiveQueue& queue;
    OwnClaimRecord& claims;
    [[gnu::always_inline]] ~SendTurnHeld() { queue.give_send_turn(claims); }
  };
  static WordPair own_turn() noexcept {
    return {static_cast<std::uint64_t>(static_cast<std::uint32_t>(this_process_id())), this_process_start()};
  }
  void count_batch(std::uint64_t n) noexcept;
  void remove_names() const;

  std::string path_;
  // The directory of the queue's files, kept for the handle's life: its drop removes
  // them there, wherever the process has gone since it made the queue.
  std::shared_ptr<const KeptDirectory> dir_;
  std::uint64_t capacity_;
  std::uint64_t readers_;
  std::optional<double> auto_order_;
  SharedAdaptiveRing ring_;
  MappedFile deque_file_;
  DequeView deque_;
  AtomicCell control_;
  AtomicCell generation_;
  AdaptiveQueueWakers wakers_;

  alignas(64) SpinLock send_lock_;
  std::optional<std::uint64_t> producer_id_;  // under send_lock_, once this handle sent into the ring
  std::atomic<std::uint64_t> single_sends_{0};  // written under send_lock_ alone: a load and a store
  alignas(64) SpinLock recv_lock_;
  std::vector<std::uint64_t> consumer_ids_;  // under recv_lock_, once it received from the ring
  std::optional<ItemRecord> held_;  // under recv_lock_: an item kept back behind `held_behind_`'s container
  std::uint32_t held_behind_ = kRingTag;
  std::optional<TransportError> deferred_failure_;  // under recv_lock_: what stopped the last run short
  alignas(64) std::atomic<std::uint64_t> batch_sends_{0};
  std::atomic<std::uint64_t> batch_items_{0};
  std::atomic<std::uint64_t> largest_batch_{0};
  std::atomic<std::uint64_t> size_class_filter_{0};
  std::atomic<std::uint64_t> inversions_seen_{0};
  std::atomic<std::uint64_t> last_order_check_ns_{0};
};

}  // namespace quenlor
