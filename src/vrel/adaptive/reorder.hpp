// Putting stamped items back in order on the reading side.
//
// ReorderWindow holds items in a min-heap by (stamp, arrival) and releases
// the smallest once more than `window` are held; an item released below one
// released before counts a correction and doubles the window (up to its cap).
// OrderedReader reads a stamped ring through such a window (`Reorder`), or
// leaves the order to the ring's own merge (`Strict`) or to the clock
// (`Direct`). Both live in process memory only, and neither is thread-safe:
// their owners serialise calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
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

class ReorderWindow {
 public:
  // window = floor, cap = max(cap, floor).
  ReorderWindow(std::uint64_t floor, std::uint64_t cap) : window_(floor), cap_(std::max(cap, floor)) {}

  // Holds one item; a payload over 56 bytes keeps its first 56.
  void push(std::uint64_t stamp, std::span<const std::byte> payload);
  // The smallest item, once more than `window` are held.
  std::optional<WindowItem> take_ready();
  // The smallest item regardless (a stream's end), counting a correction when
  // it is below the last one released.
  std::optional<WindowItem> take();
  // window = n (and cap at least n) when n exceeds the window.
  void widen_to(std::uint64_t n) noexcept;

  std::uint64_t size() const noexcept { return held_.size(); }
  std::uint64_t window() const noexcept { return window_; }
  std::uint64_t cap() const noexcept { return cap_; }
  std::uint64_t corrections() const noexcept { return corrections_; }

 private:
  std::vector<WindowItem> held_;  // a binary min-heap
  std::uint64_t window_;
  std::uint64_t cap_;
  std::uint64_t last_emitted_ = 0;
  std::uint64_t arrivals_ = 0;
  std::uint64_t corrections_ = 0;
  bool emitted_ = false;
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
  // waiting, or any refusal of the ring, NotDrainer included).
  std::optional<WindowItem> step();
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
  std::optional<WindowItem> receive();

  SharedAdaptiveRing ring_;
  std::uint64_t consumer_;
  ReceiveStrategy strategy_;
  std::optional<ReorderWindow> window_;  // Reorder only
};

}  // namespace quenlor
