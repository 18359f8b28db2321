// The parking semaphore: the three cells of SharedSemaphore (its `inner`) and
// a waker table at the path's text + ".waker.bin", so that a timed acquire
// sleeps on a futex until a release or its deadline. The spinning and the
// parking waits are two ways of waiting at one semaphore: both take from the
// same count and announce themselves in the same waiters cell.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vrel/coordination/shared_semaphore.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/waits/cross_process_waker.hpp"

namespace quenlor {

struct BlockingSemaphoreError {
  // Interrupted: the caller asked the wait to stop; nothing was taken.
  enum class Code : std::uint8_t { Semaphore, Waker, Timeout, Interrupted };
  Code code = Code::Timeout;
  SemaphoreError semaphore{};  // Semaphore only
  WakerError waker{};          // Waker only

  static BlockingSemaphoreError of_semaphore(SemaphoreError e) { return {Code::Semaphore, e}; }
  // A waker Timeout is the semaphore's own Timeout.
  static BlockingSemaphoreError of_waker(WakerError e) {
    if (e.code == WakerError::Code::Timeout) return timeout();
    if (e.code == WakerError::Code::Interrupted) return {Code::Interrupted};
    return {Code::Waker, {}, e};
  }
  static BlockingSemaphoreError timeout() { return {Code::Timeout}; }
  bool operator==(const BlockingSemaphoreError&) const = default;

  // "Semaphore(ReleaseOverflow)", "Semaphore(Atomic(IoError(NotFound)))", "Waker(Full)", "Timeout".
  std::string debug() const;
};

class BlockingSemaphore {
 public:
  // The count cell's u32 holds every count from none to the most; the limit is a count too.
  static constexpr SizeRange kInitial{"initial", 0, 0xFFFF'FFFF, "permits"};
  static constexpr SizeRange kMaxPermits{"max_permits", 0, 0xFFFF'FFFF, "permits"};
  // The three cells, then the waker table. Every name is checked before any
  // file is made; the first failure ends the call, and files made stay.
  static std::expected<BlockingSemaphore, BlockingSemaphoreError> create_or_attach(std::string_view path,
                                                                                   std::uint32_t initial,
                                                                                   std::uint32_t max_permits);
  static std::expected<BlockingSemaphore, BlockingSemaphoreError> attach(std::string_view path,
                                                                         std::uint32_t max_permits);

  // One attempt; the permits of ended processes it gives back wake the waiters.
  // Inline, as release_and_wake: a permit taken and given back call by call.
  [[gnu::always_inline]] bool try_acquire() noexcept {
    return inner_.try_acquire([this] { wake_all(); });
  }
  // The polling wait of the inner semaphore, waking the parked waiters when it
  // gives back the permits of ended processes.
  bool acquire(const Interrupt& stop = {}) noexcept;
  // Attempts, spinning attempts, then parks (announced as a waiter) until a
  // release or the deadline (Timeout), looking again every check period for the
  // permits of processes that ended. Waker(Full) at once when all 32 slots of the
  // table are taken.
  std::expected<void, BlockingSemaphoreError> acquire_until(MonotonicTime deadline, const Interrupt& stop = {}) noexcept;
  // Gives a permit process `taker` took back and wakes the parked waiters;
  // Semaphore(ReleaseOverflow), waking nobody, past the limit.
  std::expected<void, BlockingSemaphoreError> release_and_wake(std::int32_t taker = this_process_id()) noexcept {
    auto released = inner_.release(taker);
    if (!released) [[unlikely]] return std::unexpected(BlockingSemaphoreError::of_semaphore(released.error()));
    // A release that found no waiter announced needs no scan: a waiter that
    // announces later finds the permit on its re-check. Otherwise the bound is
    // the sequence read after the release's step.
    if (*released) wake_all();
    return {};
  }

  // release_and_wake's usual way alone (the inner release_in_place), for a caller
  // that gives back permits this process took, call by call: false, with nothing
  // changed, when the permit cannot go back that way and release_and_wake must
  // give it.
  [[gnu::always_inline]] bool release_in_place() noexcept {
    const std::optional<bool> stepped = inner_.release_in_place();
    if (!stepped) return false;
    if (*stepped) wake_all();
    return true;
  }

  SharedSemaphore& inner() noexcept { return inner_; }
  const SharedSemaphore& inner() const noexcept { return inner_; }
  const WakerTable& wakers() const noexcept { return wakers_; }
  Observed& observed() const noexcept { return inner_.observed(); }

 private:
  BlockingSemaphore(SharedSemaphore inner, WakerTable wakers) : inner_(std::move(inner)), wakers_(std::move(wakers)) {}
  void wake_all() noexcept { waker_wake_up_to(wakers_, inner_.wake_sequence()); }

  SharedSemaphore inner_;
  WakerTable wakers_;
};

std::string semaphore_waker_path(std::string_view path);

}  // namespace quenlor
