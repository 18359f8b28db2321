/*
 * Builds an ordered reader over a stamped ring and runs its reads, one ring read per step. The way
 * of reading is picked once, in make, and shows afterwards in whether window_ holds a value: with
 * a window, step pushes what it drew and releases at most one item; without one, it hands the
 * drawn item straight on. At the end of a stream, flush must be called until it returns none, or
 * items stay behind in the window.
 */
#include "vrel/adaptive/reorder.hpp"

#include <algorithm>
#include <cstring>

namespace quenlor {

void ReorderWindow::push(std::uint64_t stamp, std::span<const std::byte> payload) {
  WindowItem item;
  item.stamp = stamp;
  item.length = std::min<std::uint64_t>(payload.size(), WindowItem::kPayload);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (item.length != 0) std::memcpy(item.payload.data(), payload.data(), item.length);
  push(item);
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
  // Exactly 256 senders still get a window. With 3 senders it starts at 8, so the ninth held item
  // causes the first release.
  if (senders > kStrictAbove) {
    order->set_mode(OrderingMode::MergeStrict);
    return OrderedReader(std::move(ring), consumer, ReceiveStrategy::Strict, std::nullopt);
  }
  order->set_mode(OrderingMode::MergeByStamp);
  return OrderedReader(std::move(ring), consumer, ReceiveStrategy::Reorder,
                       ReorderWindow(std::max(senders, kFloor), kCap));
}

std::expected<std::optional<WindowItem>, RingError> OrderedReader::receive() {
  WindowItem item;
  auto got = ring_->recv_stamped(consumer_, item.payload);
  if (!got) {
    // A refusal reads as nothing this time; damage to the ring's files is no
    // answer a later read would change, so it is said.
    if (got.error().code == RingError::Code::LayoutMismatch && ring_->unsound()) return std::unexpected(got.error());
    return std::nullopt;
  }
  item.stamp = got->stamp;
  item.length = got->length;
  return item;
}

std::expected<OrderedReader::Stepped, RingError> OrderedReader::step() {
  if (!window_) {
    auto item = receive();
    if (!item) return std::unexpected(item.error());
    const bool drew = item->has_value();
    return Stepped{std::move(*item), drew};
  }
  // The window follows the senders published so far; past 256 the ring is
  // asked to wait on every sender instead.
  const std::uint64_t senders = ring_->peers().published_rings().load(std::memory_order_acquire);
  // Runs before the read, so the drawn item is judged by the widened window. From a window of 8,
  // 20 senders widen it to 20, and 300 widen it to 256 and switch the mode.
  if (window_->window() < senders) {
    if (senders > kStrictAbove) ring_->ordering()->set_mode(OrderingMode::MergeStrict);
    window_->widen_to(std::min(senders, kStrictAbove));
  }
  auto item = receive();
  if (!item) return std::unexpected(item.error());
  if (*item) window_->push((*item)->stamp, (*item)->bytes());
  // At most one item enters and one leaves per step, so a read that draws nothing releases
  // nothing.
  return Stepped{window_->take_ready(), item->has_value()};
}

std::optional<WindowItem> OrderedReader::flush() {
  if (!window_) return std::nullopt;
  return window_->take();
}

}  // namespace quenlor
