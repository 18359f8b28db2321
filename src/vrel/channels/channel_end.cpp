#include "vrel/channels/channel_end.hpp"

#include <atomic>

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

// The fence pairs with the one a waiter issues between publishing its slot
// and re-checking the ring: either this side sees the slot, or the waiter's
// re-check sees the item.
void ChannelEnd::wake_receivers() noexcept {
  if (!receiver_has_waited_.load(std::memory_order_relaxed)) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  waker_wake_up_to(*receiver_wakers_, ring_.view().enqueue_position());
}

void ChannelEnd::wake_senders() noexcept {
  if (!sender_has_waited_.load(std::memory_order_relaxed)) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  waker_wake_up_to(*sender_wakers_, ring_.view().dequeue_position());
}

bool ChannelEnd::try_send(const ItemRecord& record) noexcept {
  if (!ring_.view().try_send(record)) return false;
  wake_receivers();
  return true;
}

bool ChannelEnd::take(ItemRecord& out) noexcept {
  // Channels record no telemetry, so the ring is used through its view.
  if (!ring_.view().try_recv(out)) return false;
  wake_senders();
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
  if (!take(record)) return std::nullopt;
  if (!record.valid()) return std::unexpected(invalid_encoding());
  return record;
}

std::expected<void, TransportError> ChannelEnd::try_recv_many(std::uint64_t max, std::vector<ItemRecord>& out) {
  if (max == 0) return {};
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  ItemRecord record;
  while (out.size() < max && take(record)) {
    if (!record.valid()) {
      if (out.empty()) return std::unexpected(invalid_encoding());
      deferred_faults_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    out.push_back(record);
  }
  return {};
}

bool ChannelEnd::send_for_first_try(const ItemRecord& record) noexcept {
  sender_has_waited_.store(1, std::memory_order_relaxed);
  return try_send(record);
}

std::expected<std::optional<ItemRecord>, TransportError> ChannelEnd::recv_for_first_try() noexcept {
  receiver_has_waited_.store(1, std::memory_order_relaxed);
  return try_recv();
}

std::expected<bool, TransportError> ChannelEnd::send_for(const ItemRecord& record, Timeout timeout,
                                                         const Interrupt& stop) {
  sender_has_waited_.store(1, std::memory_order_relaxed);
  auto deadline = deadline_for(timeout);
  auto waited = waker_wait(
      *sender_wakers_, [&] { return try_send(record); }, [&] { return ring_.view().dequeue_position(); }, deadline,
      WaitStyle::slot_bounded().interruptible_by(stop));
  if (waited) return true;
  if (waited.error().code == WakerError::Code::Timeout) return false;
  return std::unexpected(TransportError::from_waker(waited.error()));
}

std::expected<std::optional<ItemRecord>, TransportError> ChannelEnd::recv_for(Timeout timeout, const Interrupt& stop) {
  receiver_has_waited_.store(1, std::memory_order_relaxed);
  if (take_deferred_fault()) return std::unexpected(invalid_encoding());
  auto deadline = deadline_for(timeout);
  ItemRecord record;
  auto waited = waker_wait(
      *receiver_wakers_, [&] { return take(record); }, [&] { return ring_.view().enqueue_position(); }, deadline,
      WaitStyle::slot_bounded().interruptible_by(stop));
  if (!waited) {
    if (waited.error().code == WakerError::Code::Timeout) return std::nullopt;
    return std::unexpected(TransportError::from_waker(waited.error()));
  }
  if (!record.valid()) return std::unexpected(invalid_encoding());
  return record;
}

}  // namespace quenlor
