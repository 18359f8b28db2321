// When a wait asks whether the processes in its way still run. Asking costs system
// calls (process_ended), so the fast path never asks: a wait asks once it has gone
// on for the period, and again every period while it lasts; an attempt that does not
// wait asks, when refused, at most once per period for each handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "vrel/base/function_ref.hpp"

namespace quenlor {

// Called when a call has just cleared a mark that may have turned others away (an
// attempt stepping back, what a dead holder held taken back): they may go on now.
using WakeOthers = FunctionRef<void()>;
inline constexpr auto kNobodyToWake = [] {};

inline constexpr std::chrono::milliseconds kHolderCheckPeriod{10};

// The pace of one wait's checks. The clock is read only every `stride` calls.
class HolderCheckPacer {
 public:
  explicit HolderCheckPacer(std::uint32_t stride = 1) noexcept : stride_(stride == 0 ? 1 : stride) {}

  // True once the wait has gone on for the period since it began or since the last
  // time it answered true.
  bool due() noexcept {
    if (++calls_ % stride_ != 0) return false;
    const auto now = Clock::now();
    if (!started_) {
      started_ = true;
      next_ = now + kHolderCheckPeriod;
      return false;
    }
    if (now < next_) return false;
    next_ = now + kHolderCheckPeriod;
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::uint32_t stride_;
  std::uint32_t calls_ = 0;
  bool started_ = false;
  Clock::time_point next_{};
};

// The pace of a handle's refused attempts, shared by its threads.
class HolderCheckGate {
 public:
  bool due() noexcept {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t next = next_.load(std::memory_order_relaxed);
    if (now < next) return false;
    const std::int64_t after = now + std::chrono::nanoseconds(kHolderCheckPeriod).count();
    return next_.compare_exchange_strong(next, after, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> next_{0};
};

}  // namespace quenlor
