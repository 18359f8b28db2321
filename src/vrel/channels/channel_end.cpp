#include "vrel/channels/channel_end.hpp"

#include <atomic>
#include <thread>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/waits/near_deadline.hpp"

namespace quenlor {

namespace {

using WakerOpener = std::expected<WakerTable, WakerError> (*)(std::string_view);

std::expected<std::pair<std::shared_ptr<WakerTable>, std::shared_ptr<WakerTable>>, TransportError> waker_pair(
    std::string_view path, WakerOpener open) {
  auto [receivers_path, senders_path] = channel_waker_names(path);
  auto receivers = open(receivers_path);
  if (!receivers) return std::unexpected(TransportError::from_waker(receivers.error()));
  auto senders = open(senders_path);
  if (!senders) return std::unexpected(TransportError::from_waker(senders.error()));
  return std::pair{std::make_shared<WakerTable>(std::move(*receivers)), std::make_shared<WakerTable>(std::move(*senders))};
}

// A file at the path that no channel of this capacity made.
TransportError not_a_channel() {
  return TransportError::other(
      {.kind = IoErrorKind::InvalidData,
       .why = "the file at the path is no channel's, or was made with another capacity: open it with the capacity "
              "it was made with (Channel.open(path, capacity)), or use another path"});
}

// A capacity whose ring no file can hold: its length does not fit a file's, or passes
// the largest file the file system makes.
TransportError too_large_for_a_file() {
  return TransportError::other(
      {.kind = IoErrorKind::FileTooLarge,
       .why = "a ring of this capacity would take a file longer than a file can be: pass a smaller capacity"});
}

// The same, for a capacity the caller gave: the range it may take, told to its
// RefusalNotes, says the rest.
TransportError capacity_too_large(std::uint64_t capacity) {
  SharedRingLayout::kCapacity.refuse(capacity);
  return TransportError::other({.kind = IoErrorKind::FileTooLarge});
}

TransportError invalid_encoding() { return TransportError::marshal(MarshalError::invalid_encoding()); }

// How many times open() looks at the path again while the ring there is marked replaced.
constexpr int kReplacedLooks = 1000;

// What a ring file failure becomes at the front door: Transport(Other), its
// text not kept but its kind beside it (which the binding shows as every structure
// shows it), except a shortage (of space, or of descriptors), which keeps its text
// so that the reader learns what ran out.
TransportError ring_failure(const IoFailure& f) {
  if (is_shortage(f)) return TransportError::io(f);
  if (is_size_mismatch(f)) return not_a_channel();
  if (f.kind() == IoErrorKind::FileTooLarge) return too_large_for_a_file();
  return TransportError::other({.kind = f.kind()});
}

// Taken once per timed call. A deadline past the clock's range (centuries
// away) is no deadline at all.
std::optional<MonotonicTime> deadline_for(ChannelEnd::Timeout timeout) {
  if (!timeout) return std::nullopt;
  return deadline_after(*timeout);
}

}  // namespace

TransportError ChannelEnd::claims_full() {
  return TransportError::other(
      {.why = "the 256 places of the channel's claims table are held by live processes: fewer processes (or "
              "objects) at work on one channel"});
}

TransportError channel_replaced() {
  return TransportError::io(IoFailure::fixed(
      IoErrorKind::StaleNetworkFileHandle,
      "a new Channel at this path has replaced the ring this one was using; open the channel again"));
}

std::pair<std::string, std::string> channel_waker_names(std::string_view path) {
  std::string base(path);
  return {base + ".cw", base + ".pw"};
}

ChannelEnd::ChannelEnd(SharedRing ring, std::shared_ptr<WakerTable> receiver_wakers,
                       std::shared_ptr<WakerTable> sender_wakers)
    : ring_(std::move(ring)), receiver_wakers_(std::move(receiver_wakers)), sender_wakers_(std::move(sender_wakers)) {
  if (ChannelClaims::fits(ring_.annex())) claims_.emplace(ring_.view(), ring_.annex());
}

std::expected<std::unique_ptr<ChannelEnd>, TransportError> ChannelEnd::create(std::string_view path,
                                                                              std::uint64_t capacity) {
  if (!SharedRingLayout::bytes_for(capacity)) return std::unexpected(capacity_too_large(capacity));
  // Every file is built and checked before the ring is put in place: a failure
  // on the way leaves the channel that was at the path, with its items, as it was.
  auto staged = SharedRing::stage_file(path, capacity, kChannelClaimsBytes);
  if (!staged) return std::unexpected(ring_failure(staged.error()));
  auto wakers = waker_pair(path, &create_or_attach_waker);
  if (!wakers) return std::unexpected(std::move(wakers.error()));
  // The ring there is marked before the new one takes its place, so that its
  // ends answer their next call with channel_replaced() instead of sending into a
  // ring nobody will read; the mark is taken back if the new ring does not go in.
  std::optional<MappedFile> marked = SharedRing::mark_file_replaced(path);
  if (auto published = staged->second.publish(); !published) {
    if (marked) SharedRing::unmark_replaced(*marked);
    return std::unexpected(ring_failure(published.error()));
  }
  return std::make_unique<ChannelEnd>(std::move(staged->first), std::move(wakers->first), std::move(wakers->second));
}

std::expected<std::unique_ptr<ChannelEnd>, TransportError> ChannelEnd::open(std::string_view path,
                                                                            std::uint64_t capacity) {
  if (!SharedRingLayout::bytes_for(capacity)) return std::unexpected(capacity_too_large(capacity));
  // No channel is made of another capacity: refused as a ring of another capacity is,
  // before the path is looked at, its range noted.
  if (!SharedRingLayout::kCapacity.check(capacity)) {
    return std::unexpected(TransportError::other({.kind = IoErrorKind::InvalidData}));
  }
  auto ring = SharedRing::open_file(path, capacity);
  if (!ring && ring.error().code == AttachError::Code::IoError) {
    if (is_shortage(ring.error().kind)) return std::unexpected(TransportError::io(ring.error().kind));
    return std::unexpected(TransportError::other({.kind = ring.error().kind}));
  }
  // A ring marked as replaced is about to leave the path (its replacement goes in
  // right after the mark): the path is looked at again for a moment, then the
  // mark is answered (a replacement that failed takes its mark back).
  for (int again = 0; ring && ring->view().replaced() && again < kReplacedLooks; ++again) {
    std::this_thread::yield();
    ring = SharedRing::open_file(path, capacity);
  }
  if (ring && ring->view().replaced()) return std::unexpected(channel_replaced());
  // An annex that is no claims table is no channel's (a file written before the
  // table was kept has none at all).
  if (!ring || (!ring->annex().empty() && !ChannelClaims::fits(ring->annex()))) {
    return std::unexpected(not_a_channel());
  }
  auto wakers = waker_pair(path, &open_waker);
  if (!wakers) return std::unexpected(std::move(wakers.error()));
  return std::make_unique<ChannelEnd>(std::move(*ring), std::move(wakers->first), std::move(wakers->second));
}

// A send wakes up to the enqueue position and a receive up to the dequeue
// position, read once the run is complete: see the keys in the header.
void ChannelEnd::wake_receivers() noexcept { waker_wake_up_to(*receiver_wakers_, ring_.view().enqueue_position()); }

void ChannelEnd::wake_senders() noexcept { waker_wake_up_to(*sender_wakers_, ring_.view().dequeue_position()); }

// The occupancy is read after the claim's compare-and-swap and before the
// publication: a receiver that sets its bit after this read sees the claimed
// position when it looks again (take_or_await), and waits for the item. A name
// that took nothing is withdrawn (see ClaimHold); a call that named nothing (the
// ring full or empty at its first look, the usual poll) writes nothing there.
bool ChannelEnd::put(ClaimSlot* named, const ItemRecord& record, bool& parked) noexcept {
  const SharedRingView& ring = ring_.view();
  bool announced = false;
  auto name = [named, &announced](std::uint64_t p) {
    claim_announce(*named, ClaimKind::Sending, p);
    announced = true;
  };
  auto claim = named ? ring.claim_send(name) : ring.claim_send();
  if (!claim) {
    if (announced) claim_withdraw(*named);
    return false;
  }
  parked |= waker_may_be_parked(*receiver_wakers_);
  if (channel_claimed_pause_for_tests) [[unlikely]] {
    channel_claimed_pause_for_tests(ClaimKind::Sending, claim->position);
  }
  ring.publish(*claim, &record);
  return true;
}

// Channels record no telemetry, so the ring is used through its view.
bool ChannelEnd::take(ClaimSlot* named, ItemRecord& out, bool& parked) noexcept {
  const SharedRingView& ring = ring_.view();
  for (;;) {
    bool announced = false;
    auto name = [named, &announced](std::uint64_t p) {
      claim_announce(*named, ClaimKind::Receiving, p);
      announced = true;
    };
    auto claim = named ? ring.claim_recv(name) : ring.claim_recv();
    if (!claim) {
      if (announced) claim_withdraw(*named);
      return false;
    }
    parked |= waker_may_be_parked(*sender_wakers_);
    if (channel_claimed_pause_for_tests) [[unlikely]] {
      channel_claimed_pause_for_tests(ClaimKind::Receiving, claim->position);
    }
    ring.release(*claim, &out);
    if (!named || out.length != kSkippedRecord) return true;
  }
}

namespace {

// How long an attempt waits for a position the other side has claimed and not
// yet completed: pause hints while it is likely only instructions away, then
// yields, in case its process lost the processor in between; the yields end at
// the call's deadline, and near it give way to parks (NearDeadline).
constexpr int kAwaitPauses = 256;
constexpr int kAwaitYields = 16;

template <class Attempt, class OnItsWay>
bool attempt_or_await(Attempt&& attempt, OnItsWay&& on_its_way, const std::optional<MonotonicTime>& deadline) noexcept {
  NearDeadline near(deadline);
  for (int round = 0;; ++round) {
    if (attempt()) return true;
    if (round == kAwaitPauses + kAwaitYields || !on_its_way()) return false;
    if (round < kAwaitPauses) {
      cpu_pause();
    } else {
      if (deadline_passed(deadline)) return false;
      near.yield_or_park();
    }
  }
}

}  // namespace

bool ChannelEnd::put_or_await(ClaimSlot* named, const ItemRecord& record, bool& parked,
                              const std::optional<MonotonicTime>& deadline) noexcept {
  const SharedRingView& ring = ring_.view();
  // The slot of the enqueue position is a lap's item, whose receive has
  // claimed it (the dequeue position has passed it) and not yet given it back.
  return attempt_or_await([&] { return put(named, record, parked); }, [&] {
    const std::uint64_t e = ring.enqueue_position();
    return ring.dequeue_position() + ring.capacity() > e;
  }, deadline);
}

bool ChannelEnd::take_or_await(ClaimSlot* named, ItemRecord& out, bool& parked,
                               const std::optional<MonotonicTime>& deadline) noexcept {
  const SharedRingView& ring = ring_.view();
  // A sender has claimed the dequeue position and not yet published its item.
  return attempt_or_await([&] { return take(named, out, parked); }, [&] {
    const std::uint64_t e = ring.enqueue_position();
    return e > ring.dequeue_position();
  }, deadline);
}

bool ChannelEnd::settle_after_standing_still(StallWatch& watch, std::uint64_t position) noexcept {
  if (!claims_ || !watch.due(position) || !claims_->settle()) return false;
  wake_receivers();
  wake_senders();
  return true;
}

std::expected<bool, TransportError> ChannelEnd::try_send(const ItemRecord& record) noexcept {
  if (replaced()) [[unlikely]] return std::unexpected(channel_replaced());
  // The usual case first, straight through: the thread that works on this end keeps
  // its claim slot. A full ring is tried once more only after settling changed it.
  bool parked = false;
  if (ClaimSlot* kept = this->kept(); kept != nullptr) [[likely]] {
    const bool sent = put(kept, record, parked) || (sends_stood_still() && put(kept, record, parked));
    if (parked) wake_receivers();
    return sent;
  }
  auto sent = try_send_many(1, [&](std::uint64_t) -> const ItemRecord& { return record; });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return *sent == 1;
}

// A receive through a slot held for it (any thread, any file), where a receive that
// stood still settles what the dead left claimed, and tries once more.
std::expected<bool, TransportError> ChannelEnd::take_held(ItemRecord& out, bool& parked) noexcept {
  ClaimHold held = hold();
  if (refused(held)) [[unlikely]] return std::unexpected(claims_full());
  return take(held.slot(), out, parked) || (receives_stood_still() && take(held.slot(), out, parked));
}

bool ChannelEnd::take_deferred_fault() noexcept {
  std::uint32_t n = deferred_faults_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (deferred_faults_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

std::expected<std::optional<ItemRecord>, TransportError> ChannelEnd::try_take() noexcept {
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  ItemRecord record;
  bool parked = false;
  // The usual case first, straight through, as for a send.
  bool taken = false;
  if (ClaimSlot* kept = this->kept(); kept != nullptr) [[likely]] {
    taken = take(kept, record, parked) || (receives_stood_still() && take(kept, record, parked));
  } else {
    auto held = take_held(record, parked);
    if (!held) return std::unexpected(std::move(held.error()));
    taken = *held;
  }
  if (parked) wake_senders();
  if (!taken) return std::nullopt;
  if (!record.valid()) return std::unexpected(invalid_encoding());
  return record;
}

std::expected<std::optional<ItemRecord>, TransportError> ChannelEnd::recv_replaced() noexcept {
  return std::unexpected(channel_replaced());
}

std::expected<void, TransportError> ChannelEnd::try_recv_many(std::uint64_t max, std::vector<ItemRecord>& out) {
  if (max == 0) return {};
  if (replaced()) [[unlikely]] return std::unexpected(channel_replaced());
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  ClaimHold held = hold();
  if (refused(held)) [[unlikely]] return std::unexpected(claims_full());
  ItemRecord record;
  bool parked = false;
  bool invalid = false;
  for (bool settled = false;; settled = true) {
    while (out.size() < max && take(held.slot(), record, parked)) {
      if (!record.valid()) {
        invalid = true;
        break;
      }
      out.push_back(record);
    }
    if (invalid || !out.empty() || settled || !receives_stood_still()) break;
  }
  if (parked) wake_senders();
  if (invalid) {
    if (out.empty()) return std::unexpected(invalid_encoding());
    deferred_faults_.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

std::expected<bool, TransportError> ChannelEnd::send_for(const ItemRecord& record, Timeout timeout,
                                                         const Interrupt& stop) {
  auto deadline = deadline_for(timeout);
  // The receive this sender waits for: the one that frees the slot of the
  // enqueue position, a lap behind it.
  auto awaited_receive = [&ring = ring_.view()] {
    const std::uint64_t e = ring.enqueue_position();
    return e >= ring.capacity() ? e - ring.capacity() : 0;
  };
  ClaimHold held = hold();
  if (refused(held)) [[unlikely]] return std::unexpected(claims_full());
  bool parked = false;
  bool gone = false;  // the ring was replaced: every attempt looks, so a waiter learns it within a park
  auto waited = waker_wait(
      *sender_wakers_,
      [&] {
        if (replaced()) [[unlikely]] return gone = true;
        return put_or_await(held.slot(), record, parked, deadline) ||
               (sends_stood_still() && put(held.slot(), record, parked));
      },
      awaited_receive, deadline, WaitStyle::slot_bounded().interruptible_by(stop));
  if (parked) wake_receivers();
  if (gone) return std::unexpected(channel_replaced());
  if (waited) return true;
  if (waited.error().code == WakerError::Code::Timeout) return false;
  return std::unexpected(TransportError::from_waker(waited.error()));
}

std::expected<std::optional<ItemRecord>, TransportError> ChannelEnd::recv_for(Timeout timeout, const Interrupt& stop) {
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  auto deadline = deadline_for(timeout);
  ClaimHold held = hold();
  if (refused(held)) [[unlikely]] return std::unexpected(claims_full());
  ItemRecord record;
  bool parked = false;
  bool gone = false;  // as in send_for
  auto waited = waker_wait(
      *receiver_wakers_,
      [&] {
        if (replaced()) [[unlikely]] return gone = true;
        return take_or_await(held.slot(), record, parked, deadline) ||
               (receives_stood_still() && take(held.slot(), record, parked));
      },
      [&] { return ring_.view().dequeue_position(); }, deadline, WaitStyle::slot_bounded().interruptible_by(stop));
  if (parked) wake_senders();
  if (gone) return std::unexpected(channel_replaced());
  if (!waited) {
    if (waited.error().code == WakerError::Code::Timeout) return std::nullopt;
    return std::unexpected(TransportError::from_waker(waited.error()));
  }
  if (!record.valid()) return std::unexpected(invalid_encoding());
  return record;
}

}  // namespace quenlor
