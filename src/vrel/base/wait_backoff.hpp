// The one backoff of every wait that looks again and again rather than parking
// on a waker table (a spinning lock or semaphore acquire, a barrier, a value
// another process computes, a wait for another thread or process to finish a
// step). Each refused look counts: the first ones pause, the next yield the
// processor for a little while, and every later one naps on CLOCK_MONOTONIC,
// each nap 10 microseconds longer than the one before, from 50 microseconds up to
// a millisecond (reached after about 50 ms of napping).
//
// Why naps rather than yields: on a busy machine one yield gives the processor
// away for a whole time slice of whoever else is runnable (milliseconds to tens
// of milliseconds each), and a yielding thread is runnable all along, so no
// signal can cut a yield short: Ctrl-C waited for a long run of them to end. A
// nap is a sleep: a signal ends it at once (EINTR), and the wait then consults
// its Interrupt at once; and a sleeper whose timer fires is run again promptly.
// The yields end after kYieldSpan (or kYieldBelow looks), so on a busy machine
// a wait yields once or twice. The naps grow so that a long wait costs about a
// thousand wake-ups a second at most (under 1% of a processor), near what a
// parked wait costs; they grow slowly, so that a wait whose holder lets go within
// a few milliseconds still sees it within a few hundred microseconds.
//
// The Interrupt is consulted through an InterruptPacer: after a nap a signal
// ended, at once; otherwise at most every kInterruptPoll, reading the clock
// every look once the looks yield or nap (each costs far more than a reading of
// the clock), and every 16 looks while they only pause. The clock is first read
// at the first refusal, so a wait that is never refused pays nothing for it.
//
//   WaitBackoff backoff(stop);
//   while (!attempt()) {
//     if (backoff.stop_requested()) return interrupted;
//     backoff.refused();
//   }
#pragma once

#include <chrono>
#include <cstdint>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/interrupt.hpp"

namespace quenlor {

class WaitBackoff {
 public:
  static constexpr std::uint32_t kPauseBelow = 32;
  static constexpr std::uint32_t kYieldBelow = 256;
  static constexpr std::chrono::microseconds kYieldSpan{250};
  static constexpr std::chrono::microseconds kFirstNap{50};
  static constexpr std::chrono::microseconds kLongestNap{1000};
  static constexpr std::chrono::microseconds kNapGrowth{10};
  static constexpr std::uint32_t kPausingLooksPerClockRead = 16;

  WaitBackoff() noexcept : WaitBackoff(detail::kNoInterrupt) {}
  explicit WaitBackoff(const Interrupt& stop) noexcept : pacer_(stop, 1, InterruptPacer::Start::Later) {}
  WaitBackoff(const WaitBackoff&) = delete;
  WaitBackoff& operator=(const WaitBackoff&) = delete;

  // Whether the caller's Interrupt asks the wait to stop now.
  bool stop_requested() {
    if (signalled_) [[unlikely]] {
      signalled_ = false;
      return pacer_.stop_at_once();
    }
    if (looks_ < kPauseBelow && looks_ % kPausingLooksPerClockRead != 0) return false;
    pacer_.start();
    return pacer_.stop_now();
  }

  // One refused look: a pause, a yield or a nap.
  void refused() noexcept {
    if (looks_ + 1 < kPauseBelow) [[likely]] {
      ++looks_;
      cpu_pause();
      return;
    }
    refused_long();
  }

  // Starts the looks afresh (the way opened and shut again before this waiter got
  // through), keeping the Interrupt's pace.
  void restart() noexcept {
    looks_ = 0;
    napping_ = false;
    yields_end_ = {};
  }

  bool ever_refused() const noexcept { return looks_ != 0; }
  // Whether the looks have passed the pauses: each further one yields or naps.
  bool past_pauses() const noexcept { return looks_ + 1 >= kPauseBelow; }
  // Whether the looks have passed the yields: the wait has gone on.
  bool napping() const noexcept { return napping_; }

 private:
  void refused_long() noexcept;

  std::uint32_t looks_ = 0;  // saturates at kYieldBelow
  bool napping_ = false;
  bool signalled_ = false;  // the last nap was ended by a signal
  // Zero until the yields begin, and until the naps do: a wait never refused stores
  // nothing but zeros for them.
  std::chrono::steady_clock::time_point yields_end_{};
  std::chrono::nanoseconds nap_{0};
  InterruptPacer pacer_;
};

}  // namespace quenlor
