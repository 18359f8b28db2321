#include "vrel/adaptive/reorder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quenlor {

namespace {

// std's heap algorithms keep the largest on top: "before" is later.
bool later(const WindowItem& a, const WindowItem& b) noexcept {
  return a.stamp != b.stamp ? a.stamp > b.stamp : a.arrival > b.arrival;
}

}  // namespace

void ReorderWindow::push(std::uint64_t stamp, std::span<const std::byte> payload) {
  WindowItem item;
  item.stamp = stamp;
  item.arrival = arrivals_++;
  item.length = std::min<std::uint64_t>(payload.size(), WindowItem::kPayload);
  if (item.length != 0) std::memcpy(item.payload.data(), payload.data(), item.length);
  held_.push_back(item);
  std::push_heap(held_.begin(), held_.end(), later);
}

std::optional<WindowItem> ReorderWindow::take_ready() {
  if (held_.size() <= window_) return std::nullopt;
  return take();
}

std::optional<WindowItem> ReorderWindow::take() {
  if (held_.empty()) return std::nullopt;
  std::pop_heap(held_.begin(), held_.end(), later);
  WindowItem item = held_.back();
  held_.pop_back();
  if (emitted_ && item.stamp < last_emitted_) {
    ++corrections_;
    const std::uint64_t doubled =
        window_ > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * window_;
    window_ = std::max<std::uint64_t>(1, std::min(cap_, doubled));
  }
  last_emitted_ = item.stamp;
  emitted_ = true;
  return item;
}

void ReorderWindow::widen_to(std::uint64_t n) noexcept {
  if (n <= window_) return;
  window_ = n;
  cap_ = std::max(cap_, n);
}

std::string_view receive_strategy_name(ReceiveStrategy s) {
  switch (s) {
    case ReceiveStrategy::Reorder: return "reorder";
    case ReceiveStrategy::Strict: return "strict";
    case ReceiveStrategy::Direct: return "direct";
  }
  return "reorder";
}

std::expected<OrderedReader, RingError> OrderedReader::make(SharedAdaptiveRing ring, std::uint64_t consumer) {
  OrderingRegion* order = ring->ordering();
  if (!order) return std::unexpected(RingError::of(RingError::Code::NotStamped));
  if (order->kind() != StampKind::Counter) {
    return OrderedReader(std::move(ring), consumer, ReceiveStrategy::Direct, std::nullopt);
  }
  const std::uint64_t senders =
      std::max<std::uint64_t>(ring->peers().published_rings().load(std::memory_order_acquire), ring->max_producers());
  if (senders > kStrictAbove) {
    order->set_mode(OrderingMode::MergeStrict);
    return OrderedReader(std::move(ring), consumer, ReceiveStrategy::Strict, std::nullopt);
  }
  order->set_mode(OrderingMode::MergeByStamp);
  return OrderedReader(std::move(ring), consumer, ReceiveStrategy::Reorder,
                       ReorderWindow(std::max(senders, kFloor), kCap));
}

std::optional<WindowItem> OrderedReader::receive() {
  WindowItem item;
  auto got = ring_->recv_stamped(consumer_, item.payload);
  if (!got) return std::nullopt;
  item.stamp = got->stamp;
  item.length = got->length;
  return item;
}

std::optional<WindowItem> OrderedReader::step() {
  if (!window_) return receive();
  // The window follows the senders published so far; past 256 the ring is
  // asked to wait on every sender instead.
  const std::uint64_t senders = ring_->peers().published_rings().load(std::memory_order_acquire);
  if (window_->window() < senders) {
    if (senders > kStrictAbove) ring_->ordering()->set_mode(OrderingMode::MergeStrict);
    window_->widen_to(std::min(senders, kStrictAbove));
  }
  if (auto item = receive()) window_->push(item->stamp, item->bytes());
  return window_->take_ready();
}

std::optional<WindowItem> OrderedReader::flush() {
  if (!window_) return std::nullopt;
  return window_->take();
}

}  // namespace quenlor
