// The epoch barrier: participants meet cycle after cycle, counted against the
// live slots of a heartbeat table (or a quorum the caller names), so a process
// that dies while the others wait stops holding them once its beats fall behind.
//
// The whole shared state is one 64-bit word in an atomic-cell file beside the
// caller's path ("<name>.state.bin"): the epoch in the high half, the arrivals of
// that epoch in the low half. Arrivals and openings are compare-and-swaps on it,
// so exactly one waiter opens each epoch and no arrival is lost. An arrival is
// never withdrawn, not even by a wait that times out.
//
// Epoch 4294967295 has no next epoch: its opening leaves the epoch where it is
// and saturates the arrivals at 4294967295, which every waiter of that epoch,
// and every later one, reads as open. It is the barrier's last cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/coordination/heartbeat.hpp"
#include "vrel/files/atomic_cell.hpp"
#include "vrel/waits/near_deadline.hpp"

namespace quenlor {

class RefusalBackoff;

struct EpochBarrierError {
  enum class Code : std::uint8_t { Atomic, Timeout, NoLivePeers };
  Code code = Code::Atomic;
  AttachError atomic{};  // meaningful for Atomic only

  static EpochBarrierError cell(AttachError e) { return {Code::Atomic, e}; }
  static EpochBarrierError timeout() { return {Code::Timeout, {}}; }
  static EpochBarrierError no_live_peers() { return {Code::NoLivePeers, {}}; }
  bool operator==(const EpochBarrierError&) const = default;

  std::string debug() const;
};

struct BarrierState {
  std::uint32_t epoch = 0;
  std::uint32_t arrived = 0;
  bool operator==(const BarrierState&) const = default;
};

class EpochBarrier {
 public:
  enum OpKind : std::uint16_t { kWait = 3 };
  static constexpr std::uint32_t kLastEpoch = 0xFFFF'FFFF;
  static constexpr std::uint32_t kSaturated = 0xFFFF'FFFF;

  static std::expected<EpochBarrier, EpochBarrierError> create_or_attach(std::string_view path,
                                                                         std::shared_ptr<HeartbeatTable> table,
                                                                         std::uint64_t grace_epochs);
  static std::expected<EpochBarrier, EpochBarrierError> open(std::string_view path,
                                                             std::shared_ptr<HeartbeatTable> table,
                                                             std::uint64_t grace_epochs);

  enum class Outcome : std::uint8_t { Opened, TimedOut, NoLivePeers, Interrupted };
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Arrives at `epoch` (once the barrier has reached it) and waits until it
  // opens past it. `stop` is consulted every few milliseconds; when it asks,
  // the wait gives up (the arrival, if made, stays counted).
  Outcome wait(std::uint32_t epoch, Deadline deadline, std::optional<std::uint32_t> quorum,
               const Interrupt& stop = {}) noexcept;

  BarrierState state() const noexcept { return unpack(word().load(std::memory_order_acquire)); }
  // The table's live slots by this barrier's grace, meeting a slot under write as
  // HeartbeatTable::live_count does.
  std::expected<std::uint64_t, SeqlockWaitEnd> live_peers(SeqlockWait wait) const {
    return table_->live_count(grace_epochs_, wait);
  }
  std::uint64_t grace_epochs() const noexcept { return grace_epochs_; }
  Observed& observed() const noexcept { return *observed_; }

  static constexpr BarrierState unpack(std::uint64_t w) noexcept {
    return {static_cast<std::uint32_t>(w >> 32), static_cast<std::uint32_t>(w)};
  }
  static constexpr std::uint64_t pack(BarrierState s) noexcept {
    return std::uint64_t{s.epoch} << 32 | s.arrived;
  }
  // The word an opening of `s` leaves.
  static constexpr BarrierState opened(BarrierState s) noexcept {
    return s.epoch == kLastEpoch ? BarrierState{kLastEpoch, kSaturated} : BarrierState{s.epoch + 1, 0};
  }
  // Whether the barrier in state `s` has opened past `epoch`.
  static constexpr bool open_past(BarrierState s, std::uint32_t epoch) noexcept {
    return epoch < s.epoch || (s.epoch == kLastEpoch && s.arrived == kSaturated);
  }

 private:
  EpochBarrier(AtomicCell cell, std::shared_ptr<HeartbeatTable> table, std::uint64_t grace_epochs)
      : observed_(make_observed()), cell_(std::move(cell)), table_(std::move(table)), grace_epochs_(grace_epochs) {}
  std::atomic_ref<std::uint64_t> word() const noexcept { return cell_.u64(); }
  // The word's epoch half, seen at `epoch`: a wait near its deadline parks on it,
  // and an opening changes it (but the last one's, which only the arrivals show).
  WatchedWord epoch_watch(std::uint32_t epoch) const noexcept;

  // nullopt once this caller has arrived; otherwise why it will not.
  std::optional<Outcome> arrive(std::uint32_t epoch, const Deadline& deadline, RefusalBackoff& backoff) noexcept;
  Outcome await_opening(std::uint32_t epoch, const Deadline& deadline, std::optional<std::uint32_t> quorum,
                        const Interrupt& stop, RefusalBackoff& backoff) noexcept;
  // live_peers(), or why the wait ends first: a slot under write holds the count for
  // up to the stall limit, so the count gives up at the deadline and the interrupt
  // as the wait does.
  std::expected<std::uint64_t, Outcome> live_peers_until(const Deadline& deadline, const Interrupt& stop) const;

  // Declared first so that it is freed last: the mapping goes before its ring.
  ObservedPtr observed_;
  AtomicCell cell_;
  std::shared_ptr<HeartbeatTable> table_;
  std::uint64_t grace_epochs_;
};

}  // namespace quenlor
