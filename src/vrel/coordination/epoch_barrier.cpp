/*
 * Holds a caller at one shared 64-bit word until its epoch opens. A wait runs in two phases: it
 * first adds the caller to the arrivals of its epoch, then loops until another waiter opens that
 * epoch or it can do so itself. Both phases act only on a word they have just read, and share one
 * backoff, which must outlive them. The peers needed come from the caller's quorum or from a fresh
 * count of the heartbeat table.
 */
#include "vrel/coordination/epoch_barrier.hpp"

#include <bit>

#include "vrel/coordination/backoff.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor {
namespace {

std::expected<std::string, EpochBarrierError> state_path(std::string_view path) {
  auto name = sibling_path(path, ".state.bin");
  if (!name) return std::unexpected(EpochBarrierError::cell(attach_error_from_io(name.error())));
  return std::move(*name);
}

}  // namespace

// Arrivals change only the low half, so a wait parked on these four bytes does not see its value
// change until the epoch moves.
WatchedWord EpochBarrier::epoch_watch(std::uint32_t epoch) const noexcept {
  static_assert(std::endian::native == std::endian::little, "the epoch is the word's upper half");
  const auto* halves = reinterpret_cast<const std::uint32_t*>(cell_.file().base() + AtomicCell::kValueOffset);
  return {halves + 1, epoch};
}

std::string EpochBarrierError::debug() const {
  switch (code) {
    case Code::Timeout: return "Timeout";
    case Code::NoLivePeers: return "NoLivePeers";
    case Code::Atomic: break;
  }
  return "Atomic(" + atomic.debug() + ")";
}

std::expected<EpochBarrier, EpochBarrierError> EpochBarrier::create_or_attach(std::string_view path,
                                                                              std::shared_ptr<HeartbeatTable> table,
                                                                              std::uint64_t grace_epochs) {
  // The name comes first, so one that is refused makes no file.
  auto name = state_path(path);
  if (!name) return std::unexpected(name.error());
  auto cell = AtomicCell::create_or_attach(*name, 8, 0);
  if (!cell) return std::unexpected(EpochBarrierError::cell(cell.error()));
  return EpochBarrier(std::move(*cell), std::move(table), grace_epochs);
}

std::expected<EpochBarrier, EpochBarrierError> EpochBarrier::open(std::string_view path,
                                                                  std::shared_ptr<HeartbeatTable> table,
                                                                  std::uint64_t grace_epochs) {
  auto name = state_path(path);
  if (!name) return std::unexpected(name.error());
  auto cell = AtomicCell::open(*name, 8);
  if (!cell) return std::unexpected(EpochBarrierError::cell(cell.error()));
  return EpochBarrier(std::move(*cell), std::move(table), grace_epochs);
}

std::optional<EpochBarrier::Outcome> EpochBarrier::arrive(std::uint32_t epoch, const Deadline& deadline,
                                                          RefusalBackoff& backoff) noexcept {
  auto w = word();
  std::uint64_t seen = w.load(std::memory_order_acquire);
  for (;;) {
    BarrierState s = unpack(seen);
    // Asked before the epochs are compared: a saturated last epoch still equals `epoch`, yet it is
    // open and takes no arrival.
    if (open_past(s, epoch)) return Outcome::Opened;
    if (epoch == s.epoch) {
      // At the cap the count stays put, since one more would wrap it to 0 and lose every arrival.
      // Below it, epoch 5 with 2 arrivals becomes epoch 5 with 3.
      BarrierState next{s.epoch, s.arrived == kSaturated ? kSaturated : s.arrived + 1};
      // A failed swap leaves the current word in `seen`, so the retry needs no load of its own.
      if (w.compare_exchange_weak(seen, pack(next), std::memory_order_acq_rel, std::memory_order_acquire))
        return std::nullopt;
      continue;  // the word moved: judge it afresh at once
    }
    // The barrier is still below `epoch`: wait for it as for the opening, however far
    // away it is.
    if (deadline_passed(deadline)) return Outcome::TimedOut;
    if (backoff.stop_requested()) return Outcome::Interrupted;
    backoff.refused(epoch_watch(s.epoch));
    seen = w.load(std::memory_order_acquire);
  }
}

std::expected<std::uint64_t, EpochBarrier::Outcome> EpochBarrier::live_peers_until(const Deadline& deadline,
                                                                                 const Interrupt& stop) const {
  // The count's wait paces its looks at the interrupt itself, so this check asks the
  // caller's at once.
  std::optional<Outcome> gave_up;
  // The count's error does not tell a passed deadline from the caller's interrupt, so the check
  // notes which one ended it. The deadline wins when both hold.
  auto until = [&] {
    if (deadline_passed(deadline)) gave_up = Outcome::TimedOut;
    else if (stop.requested()) gave_up = Outcome::Interrupted;
    return gave_up.has_value();
  };
  const Interrupt ends(until);
  const auto live = live_peers(SeqlockWait{&ends});
  if (!live) return std::unexpected(gave_up.value_or(Outcome::Interrupted));
  return *live;
}

EpochBarrier::Outcome EpochBarrier::await_opening(std::uint32_t epoch, const Deadline& deadline,
                                                  std::optional<std::uint32_t> quorum, const Interrupt& stop,
                                                  RefusalBackoff& backoff) noexcept {
  auto w = word();
  backoff.restart();  // the waiting phase counts its refusals afresh
  for (;;) {
    if (deadline_passed(deadline)) return Outcome::TimedOut;
    std::uint64_t seen = w.load(std::memory_order_acquire);
    BarrierState s = unpack(seen);
    if (open_past(s, epoch)) return Outcome::Opened;
    // Counted anew each round: with 2 arrived and 3 live the wait goes on, and once one peer's
    // beats fall behind, 2 suffice without another arrival.
    const auto needed = quorum ? std::expected<std::uint64_t, Outcome>(*quorum) : live_peers_until(deadline, stop);
    if (!needed) return needed.error();
    // Without this, 0 arrivals needed would open the epoch with nobody live. A quorum of 0 named
    // by the caller does open it.
    if (!quorum && *needed == 0) return Outcome::NoLivePeers;
    if (s.arrived < *needed) {
      if (backoff.stop_requested()) return Outcome::Interrupted;
      backoff.refused(epoch_watch(s.epoch));
      continue;
    }
    // Swapping the whole word lets one waiter alone turn epoch 5 with 3 arrivals into epoch 6 with
    // 0. A loser, or a waiter overtaken by a late arrival, reads the word again.
    if (w.compare_exchange_strong(seen, pack(opened(s)), std::memory_order_acq_rel, std::memory_order_acquire))
      return Outcome::Opened;
  }
}

EpochBarrier::Outcome EpochBarrier::wait(std::uint32_t epoch, Deadline deadline, std::optional<std::uint32_t> quorum,
                                         const Interrupt& stop) noexcept {
  // One backoff for both phases: the interrupt's pace runs across them.
  RefusalBackoff backoff(stop, deadline);
  std::optional<Outcome> early = arrive(epoch, deadline, backoff);
  Outcome out = early ? *early : await_opening(epoch, deadline, quorum, stop, backoff);
  // Recorded once per wait, whichever phase ended it.
  observed_->record(kWait, 0, out == Outcome::Opened ? 0 : kObservedContended);
  return out;
}

}  // namespace quenlor
