// Putting stamped items back in order on the reading side.
//
// A window (BasicReorderWindow, over any item with a stamp; ReorderWindow, over
// payloads copied in) holds items in a min-heap by (stamp, arrival) and
// releases the smallest once more than `window` are held; an item released
// below one released before counts a correction and doubles the window (up to
// its cap).
// OrderedReader reads a stamped ring through such a window (`Reorder`), or
// leaves the order to the ring's own merge (`Strict`) or to the clock
// (`Direct`). Both live in process memory only, and neither is thread-safe:
// their owners serialise calls.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vrel/adaptive/adaptive_ring.hpp"

namespace quenlor {

struct WindowItem {
  static constexpr std::uint64_t kPayload = 56;
  std::uint64_t stamp = 0;
  std::uint64_t arrival = 0;
  std::uint64_t length = 0;  // at most 56
  std::array<std::byte, kPayload> payload{};

  std::span<const std::byte> bytes() const noexcept { return {payload.data(), static_cast<std::size_t>(length)}; }
};

// The window over any item type that carries `stamp` and `arrival` fields (a
// payload of the caller's own, say), so a holder of its own kind of payload
// shares the ordering and the correction rule. Items move through the heap, so
// a small item (a key and a handle) keeps each step cheap.
template <class Item>
class BasicReorderWindow {
 public:
  // window = floor, cap = max(cap, floor).
  BasicReorderWindow(std::uint64_t floor, std::uint64_t cap) : window_(floor), cap_(std::max(cap, floor)) {}

  // Holds one item; its arrival is set here, so equal stamps leave in push order.
  void push(Item item) {
    item.arrival = arrivals_++;
    held_.push_back(std::move(item));
    std::push_heap(held_.begin(), held_.end(), later);
  }
  // The smallest item, once more than `window` are held.
  std::optional<Item> take_ready() {
    if (held_.size() <= window_) return std::nullopt;
    return take();
  }
  // The smallest item regardless (a stream's end), counting a correction when
  // it is below the last one released.
  std::optional<Item> take() {
    if (held_.empty()) return std::nullopt;
    std::pop_heap(held_.begin(), held_.end(), later);
    std::optional<Item> item(std::move(held_.back()));
    held_.pop_back();
    if (emitted_ && item->stamp < last_emitted_) {
      ++corrections_;
      const std::uint64_t doubled = window_ > std::numeric_limits<std::uint64_t>::max() / 2
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : 2 * window_;
      window_ = std::max<std::uint64_t>(1, std::min(cap_, doubled));
    }
    last_emitted_ = item->stamp;
    emitted_ = true;
    return item;
  }
  // window = n (and cap at least n) when n exceeds the window.
  void widen_to(std::uint64_t n) noexcept {
    if (n <= window_) return;
    window_ = n;
    cap_ = std::max(cap_, n);
  }

  std::uint64_t size() const noexcept { return held_.size(); }
  std::uint64_t window() const noexcept { return window_; }
  std::uint64_t cap() const noexcept { return cap_; }
  std::uint64_t corrections() const noexcept { return corrections_; }

 private:
  // std's heap algorithms keep the largest on top: "before" is later. A type
  // of its own rather than a function, so the algorithms inline it.
  struct Later {
    bool operator()(const Item& a, const Item& b) const noexcept {
      return a.stamp != b.stamp ? a.stamp > b.stamp : a.arrival > b.arrival;
    }
  };
  static constexpr Later later{};

  std::vector<Item> held_;  // a binary min-heap
  std::uint64_t window_;
  std::uint64_t cap_;
  std::uint64_t last_emitted_ = 0;
  std::uint64_t arrivals_ = 0;
  std::uint64_t corrections_ = 0;
  bool emitted_ = false;
};

// The window over payloads of up to 56 bytes, copied in.
class ReorderWindow : public BasicReorderWindow<WindowItem> {
 public:
  using BasicReorderWindow::BasicReorderWindow;
  using BasicReorderWindow::push;
  // Holds one item; a payload over 56 bytes keeps its first 56.
  void push(std::uint64_t stamp, std::span<const std::byte> payload);
};

enum class ReceiveStrategy : std::uint8_t { Reorder, Strict, Direct };
std::string_view receive_strategy_name(ReceiveStrategy s);

class OrderedReader {
 public:
  static constexpr std::uint64_t kFloor = 8;
  static constexpr std::uint64_t kCap = 1024;
  static constexpr std::uint64_t kStrictAbove = 256;

  // Picks the strategy from how the ring is stamped and sets the ring's mode:
  // counter stamps buffer a window of max(P, 8) (P the published rings or
  // max_producers, whichever is larger) under merge_by_stamp, or past 256
  // senders wait on every sender (merge_strict); clock stamps take the ring's
  // own order. NotStamped on an unstamped ring.
  static std::expected<OrderedReader, RingError> make(SharedAdaptiveRing ring, std::uint64_t consumer);

  // One ring read: the next item in order, or none (still filling, nothing
  // waiting, or any refusal of the ring, NotDrainer included), and whether
  // the ring gave an item (a drain stops at the first read that finds none).
  // LayoutMismatch only where the ring's shared words are damaged (its
  // unsound() says how), which no later read mends.
  struct Stepped {
    std::optional<WindowItem> item;
    bool drew = false;
  };
  std::expected<Stepped, RingError> step();
  // The next item held back in the window (Reorder only).
  std::optional<WindowItem> flush();

  ReceiveStrategy strategy() const noexcept { return strategy_; }
  std::uint64_t corrections() const noexcept { return window_ ? window_->corrections() : 0; }
  std::uint64_t window() const noexcept { return window_ ? window_->window() : 0; }
  const SharedAdaptiveRing& ring() const noexcept { return ring_; }

 private:
  OrderedReader(SharedAdaptiveRing ring, std::uint64_t consumer, ReceiveStrategy strategy,
                std::optional<ReorderWindow> window)
      : ring_(std::move(ring)), consumer_(consumer), strategy_(strategy), window_(std::move(window)) {}
  std::expected<std::optional<WindowItem>, RingError> receive();

  SharedAdaptiveRing ring_;
  std::uint64_t consumer_;
  ReceiveStrategy strategy_;
  std::optional<ReorderWindow> window_;  // Reorder only
};

}  // namespace quenlor
