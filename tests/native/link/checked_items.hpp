// Self-checking items for the link's end-to-end tests: each carries its
// sequence number and a checksum of all it holds, so a reader tells a lost,
// repeated, reordered or altered item from the item itself, whoever sent it
// and whatever code carried it; and the ends such tests open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/link_support.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/link/sens_engine_receiver.hpp"
#include "vrel/link/sens_engine_sender.hpp"

namespace quenlor::testing {

// What both ends of a test link open with: the code, and items of up to `max_item` bytes.
inline SensLinkConfig test_link_config(LinkCodeSetting code, std::size_t max_item) {
  SensLinkConfig c;
  c.symbol_size = max_item + 2;
  c.code = code;
  return c;
}

// An end that reads no interface and watches no route.
inline SensEngineSetup quiet_engine_setup() {
  SensEngineSetup s;
  s.sensor = std::make_unique<QuietLinkSensor>();
  s.watch_net_events = false;
  return s;
}

inline constexpr std::size_t kCheckedItemMin = 16;  // the sequence number and the checksum

inline std::uint64_t item_checksum(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Item `seq`: 16 to `max_item` bytes, its length varying with the number.
inline std::vector<std::uint8_t> checked_item(std::uint64_t seq, std::size_t max_item) {
  std::vector<std::uint8_t> v(kCheckedItemMin + seq * 7919 % (max_item - kCheckedItemMin + 1));
  store_le(v.data(), seq);
  for (std::size_t j = 8; j + 8 < v.size(); ++j) v[j] = static_cast<std::uint8_t>(seq + j * 31);
  const std::size_t end = v.size() - 8;
  store_le(v.data() + end, item_checksum(std::span(v).first(end)));
  return v;
}

// The item's sequence number, or none when it is not an item `checked_item` made.
inline std::optional<std::uint64_t> checked_seq(std::span<const std::uint8_t> item) {
  if (item.size() < kCheckedItemMin) return std::nullopt;
  const std::size_t end = item.size() - 8;
  if (load_le<std::uint64_t>(item.data() + end) != item_checksum(item.first(end))) return std::nullopt;
  return load_le<std::uint64_t>(item.data());
}

// What one reader took: every item must be the next in order, and intact.
struct ItemLedger {
  std::optional<std::uint64_t> first;  // the first sequence taken (a reader may join mid-stream)
  std::uint64_t next = 0;              // the sequence expected next
  std::uint64_t taken = 0;
  std::set<std::uint64_t> senders;     // the identifiers the items came under
  std::string fault;                   // the first thing wrong, empty while all is well

  // Takes one item; answers false from the first fault on.
  bool take(const LinkItem& item) {
    if (!fault.empty()) return false;
    const auto seq = checked_seq(item.bytes);
    if (!seq) {
      fault = "item " + std::to_string(taken) + " is damaged (" + std::to_string(item.bytes.size()) + " bytes)";
      return false;
    }
    if (!first) first = next = *seq;
    if (*seq != next) {
      fault = "item " + std::to_string(*seq) + " came where " + std::to_string(next) + " was due";
      return false;
    }
    senders.insert(item.sender);
    ++next;
    ++taken;
    return true;
  }
};

// Polls a receiving engine on a thread of its own until stopped, into a ledger.
class PollingReader {
 public:
  explicit PollingReader(std::unique_ptr<SensLinkReceiver> engine) : engine_(std::move(engine)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto got = engine_->poll();
        if (!got) {
          ledger_.fault = "poll failed: " + got.error().text();
          failed_ = true;
          return;
        }
        for (const LinkItem& item : *got) {
          if (!ledger_.take(item)) failed_ = true;
          sender_seen_.store(item.sender);
        }
        taken_.store(ledger_.taken);
        std::lock_guard lock(counters_lock_);
        counters_ = engine_->counters();
      }
    });
  }
  ~PollingReader() { stop(); }
  PollingReader(const PollingReader&) = delete;
  PollingReader& operator=(const PollingReader&) = delete;

  // Ends the polling; the ledger and the engine may be read afterwards.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t taken() const { return taken_.load(); }
  // The identifier the latest item came under (0 before any).
  std::uint64_t sender_seen() const { return sender_seen_.load(); }
  bool failed() const { return failed_.load(); }
  // Waits until `n` items are taken, a fault, or the limit; answers whether all came.
  bool wait_for(std::uint64_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (taken() < n && !failed() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return taken() >= n && !failed();
  }
  // The engine's counters as of its latest poll, readable while it polls.
  SensReceiverCounters counters() const {
    std::lock_guard lock(counters_lock_);
    return counters_;
  }
  // Read after stop().
  const ItemLedger& ledger() const { return ledger_; }
  SensLinkReceiver& engine() { return *engine_; }

 private:
  std::unique_ptr<SensLinkReceiver> engine_;
  ItemLedger ledger_;
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> sender_seen_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex counters_lock_;
  SensReceiverCounters counters_;
  std::thread thread_;
};

}  // namespace quenlor::testing
