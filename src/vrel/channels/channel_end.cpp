#include "vrel/channels/channel_end.hpp"

#include <atomic>
#include <thread>

#include "vrel/base/cpu_pause.hpp"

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

TransportError invalid_encoding() { return TransportError::marshal(MarshalError::invalid_encoding()); }

// What a ring file failure becomes at the front door: Transport(Other), its
// detail not kept, except a shortage of space, which keeps its text so that
// the reader learns what ran out.
TransportError ring_failure(const IoFailure& f) {
  if (f.kind() == IoErrorKind::StorageFull || f.kind() == IoErrorKind::QuotaExceeded) return TransportError::io(f);
  return TransportError::other();
}

// Taken once per timed call. A deadline past the clock's range (centuries
// away) is no deadline at all.
std::optional<MonotonicTime> deadline_for(ChannelEnd::Timeout timeout) {
  if (!timeout) return std::nullopt;
  return deadline_after(*timeout);
}

}  // namespace

std::pair<std::string, std::string> channel_waker_names(std::string_view path) {
  std::string base(path);
  return {base + ".cw", base + ".pw"};
}

std::expected<std::unique_ptr<ChannelEnd>, TransportError> ChannelEnd::create(std::string_view path,
                                                                              std::uint64_t capacity) {
  // Every file is built and checked before the ring is put in place: a failure
  // on the way leaves the channel that was at the path, with its items, as it was.
  auto staged = SharedRing::stage_file(path, capacity);
  if (!staged) return std::unexpected(ring_failure(staged.error()));
  auto wakers = waker_pair(path, &create_or_attach_waker);
  if (!wakers) return std::unexpected(std::move(wakers.error()));
  if (auto published = staged->second.publish(); !published) return std::unexpected(ring_failure(published.error()));
  return std::make_unique<ChannelEnd>(std::move(staged->first), std::move(wakers->first), std::move(wakers->second));
}

std::expected<std::unique_ptr<ChannelEnd>, TransportError> ChannelEnd::open(std::string_view path,
                                                                            std::uint64_t capacity) {
  auto ring = SharedRing::open_file(path, capacity);
  if (!ring) return std::unexpected(TransportError::other());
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
// position when it looks again (take_or_await), and waits for the item.
bool ChannelEnd::put(const ItemRecord& record, bool& parked) noexcept {
  const SharedRingView& ring = ring_.view();
  auto claim = ring.claim_send();
  if (!claim) return false;
  parked |= waker_may_be_parked(*receiver_wakers_);
  ring.publish(*claim, &record);
  return true;
}

// Channels record no telemetry, so the ring is used through its view.
bool ChannelEnd::take(ItemRecord& out, bool& parked) noexcept {
  const SharedRingView& ring = ring_.view();
  auto claim = ring.claim_recv();
  if (!claim) return false;
  parked |= waker_may_be_parked(*sender_wakers_);
  ring.release(*claim, &out);
  return true;
}

namespace {

// How long an attempt waits for a position the other side has claimed and not
// yet completed: pause hints while it is likely only instructions away, then
// yields, in case its process lost the processor in between.
constexpr int kAwaitPauses = 256;
constexpr int kAwaitYields = 16;

template <class Attempt, class OnItsWay>
bool attempt_or_await(Attempt&& attempt, OnItsWay&& on_its_way) noexcept {
  for (int round = 0;; ++round) {
    if (attempt()) return true;
    if (round == kAwaitPauses + kAwaitYields || !on_its_way()) return false;
    if (round < kAwaitPauses) {
      cpu_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace

bool ChannelEnd::put_or_await(const ItemRecord& record, bool& parked) noexcept {
  const SharedRingView& ring = ring_.view();
  // The slot of the enqueue position is a lap's item, whose receive has
  // claimed it (the dequeue position has passed it) and not yet given it back.
  return attempt_or_await([&] { return put(record, parked); }, [&] {
    const std::uint64_t e = ring.enqueue_position();
    return ring.dequeue_position() + ring.capacity() > e;
  });
}

bool ChannelEnd::take_or_await(ItemRecord& out, bool& parked) noexcept {
  const SharedRingView& ring = ring_.view();
  // A sender has claimed the dequeue position and not yet published its item.
  return attempt_or_await([&] { return take(out, parked); }, [&] {
    const std::uint64_t e = ring.enqueue_position();
    return e > ring.dequeue_position();
  });
}

bool ChannelEnd::try_send(const ItemRecord& record) noexcept {
  bool parked = false;
  if (!put(record, parked)) return false;
  if (parked) wake_receivers();
  return true;
}

bool ChannelEnd::take_deferred_fault() noexcept {
  std::uint32_t n = deferred_faults_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (deferred_faults_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

std::expected<std::optional<ItemRecord>, TransportError> ChannelEnd::try_recv() noexcept {
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  ItemRecord record;
  bool parked = false;
  if (!take(record, parked)) return std::nullopt;
  if (parked) wake_senders();
  if (!record.valid()) return std::unexpected(invalid_encoding());
  return record;
}

std::expected<void, TransportError> ChannelEnd::try_recv_many(std::uint64_t max, std::vector<ItemRecord>& out) {
  if (max == 0) return {};
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  ItemRecord record;
  bool parked = false;
  bool invalid = false;
  while (out.size() < max && take(record, parked)) {
    if (!record.valid()) {
      invalid = true;
      break;
    }
    out.push_back(record);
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
  bool parked = false;
  auto waited = waker_wait(*sender_wakers_, [&] { return put_or_await(record, parked); }, awaited_receive, deadline,
                           WaitStyle::slot_bounded().interruptible_by(stop));
  if (parked) wake_receivers();
  if (waited) return true;
  if (waited.error().code == WakerError::Code::Timeout) return false;
  return std::unexpected(TransportError::from_waker(waited.error()));
}

std::expected<std::optional<ItemRecord>, TransportError> ChannelEnd::recv_for(Timeout timeout, const Interrupt& stop) {
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  auto deadline = deadline_for(timeout);
  ItemRecord record;
  bool parked = false;
  auto waited = waker_wait(
      *receiver_wakers_, [&] { return take_or_await(record, parked); },
      [&] { return ring_.view().dequeue_position(); }, deadline, WaitStyle::slot_bounded().interruptible_by(stop));
  if (parked) wake_senders();
  if (!waited) {
    if (waited.error().code == WakerError::Code::Timeout) return std::nullopt;
    return std::unexpected(TransportError::from_waker(waited.error()));
  }
  if (!record.valid()) return std::unexpected(invalid_encoding());
  return record;
}

}  // namespace quenlor
