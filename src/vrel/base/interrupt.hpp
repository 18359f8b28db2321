// Stopping a long call from outside. Structures know nothing of the language
// that calls them, so every wait and every loop that may run long takes an
// `Interrupt`: a check supplied by the caller and consulted at least every
// kInterruptPoll. The Python binding's check re-attaches to the interpreter,
// runs the signal handlers and detaches again (py/bind/interruptible.hpp), so
// Ctrl-C stops the call within milliseconds. An empty Interrupt never stops
// anything; native callers pass one.
//
// A wait that is told to stop answers its Interrupted error having taken
// nothing; a loop stops between two whole steps. Either way the structure is
// left as consistent as after any other answer. The check must be consulted
// on the thread that started the call.
//
// Typical loop:
//
//   InterruptPacer pacer(stop, 1024);  // the clock is read every 1024 steps
//   for (...) {
//     step();
//     if (pacer.stop_now()) return stopped;
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace quenlor {

// How long a wait may go without consulting its Interrupt: a park lasts at
// most this long when an Interrupt is set (one raised by signals: see
// kSignalledInterruptPoll below).
inline constexpr std::chrono::milliseconds kInterruptPoll{2};

// A non-owning reference to the caller's "should this call stop now?" check.
class Interrupt {
 public:
  constexpr Interrupt() noexcept = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Interrupt> && std::is_invocable_r_v<bool, F&>)
  explicit Interrupt(F& check) noexcept
      : object_(static_cast<void*>(std::addressof(check))),
        call_([](void* object) -> bool { return (*static_cast<F*>(object))(); }) {}

  // A check that can answer stop only once a signal has come (one that runs the
  // signal handlers). A signal that reaches the waiting thread ends its park at
  // once, so a parked wait then consults it at once, and otherwise only every
  // kSignalledInterruptPoll: a shorter park would pay for its own timer on every
  // wake (see that constant).
  template <class F>
  static Interrupt raised_by_signals(F& check) noexcept {
    Interrupt i(check);
    i.by_signals_ = true;
    return i;
  }

  // Whether the caller asks the call to stop (false when no check is set).
  bool requested() const { return call_ != nullptr && call_(object_); }
  explicit operator bool() const noexcept { return call_ != nullptr; }
  bool by_signals() const noexcept { return by_signals_; }

 private:
  void* object_ = nullptr;
  bool (*call_)(void*) = nullptr;
  bool by_signals_ = false;
};

// How long a parked wait goes without consulting an Interrupt raised by signals,
// when no signal has reached it. A signal that lands on the waiting thread ends
// the park at once (Ctrl-C reaches the main thread, the only one whose handlers
// run); this bound serves one that landed on another thread, or just before the
// park began. It outlasts a scheduler tick on purpose: a park whose timer would
// end before the processor's next tick makes that timer the processor's next
// event, and a wake that comes first must then reprogram the processor's timer
// as the waiter takes its own back, on a virtual machine an exit to the host,
// which every hand-off to a parked waiter would pay.
inline constexpr std::chrono::milliseconds kSignalledInterruptPoll{10};

// The Interrupt of the call this thread runs, for the waits too deep to have one
// passed down (a constructor waiting out another creator's marker): a scope of
// the language layer sets it, and everything else sees an empty one.
namespace detail {
inline thread_local const Interrupt* t_ambient_interrupt = nullptr;
inline constexpr Interrupt kNoInterrupt{};
}  // namespace detail

inline const Interrupt& ambient_interrupt() noexcept {
  const Interrupt* i = detail::t_ambient_interrupt;
  return i != nullptr ? *i : detail::kNoInterrupt;
}

// Makes `interrupt` this thread's ambient one for the life of the scope.
class AmbientInterrupt {
 public:
  explicit AmbientInterrupt(const Interrupt& interrupt) noexcept
      : previous_(std::exchange(detail::t_ambient_interrupt, &interrupt)) {}
  ~AmbientInterrupt() { detail::t_ambient_interrupt = previous_; }
  AmbientInterrupt(const AmbientInterrupt&) = delete;
  AmbientInterrupt& operator=(const AmbientInterrupt&) = delete;

 private:
  const Interrupt* previous_;
};

// Consults an Interrupt once per kInterruptPoll of running time, reading the
// clock only every `stride` calls, so a tight loop pays a countdown and a
// branch per step (the rest is out of the loop's way). The first consultation comes one period after the start: the
// construction, or for a pacer made to start later (a wait that may never
// loop, and so should read no clock for it) its first start().
class InterruptPacer {
 public:
  enum class Start : std::uint8_t { Now, Later };

  explicit InterruptPacer(const Interrupt& interrupt, std::uint32_t stride = 1, Start start = Start::Now) noexcept
      : interrupt_(interrupt), stride_(stride == 0 ? 1 : stride), left_(stride_) {
    if (start == Start::Now) this->start();
  }

  // Starts the period, once; until then stop_now() answers false.
  void start() noexcept {
    if (started_ || !interrupt_) return;
    start(Clock::now());
  }
  // The same, from a reading of the clock the caller has just taken.
  void start(std::chrono::steady_clock::time_point now) noexcept {
    if (started_ || !interrupt_) return;
    started_ = true;
    left_ = stride_;
    next_ = now + kInterruptPoll;
  }

  // Call once per step (or per park): true when the Interrupt asked to stop.
  bool stop_now() {
    if (--left_ != 0) [[likely]] return false;
    return look();
  }

  // Consults the Interrupt at once, whatever the pace (and starts the period).
  bool stop_at_once() {
    if (!interrupt_) return false;
    started_ = true;
    next_ = Clock::now() + kInterruptPoll;
    return interrupt_.requested();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Every `stride` steps: the clock, and once a period has passed the Interrupt.
  bool look() {
    left_ = stride_;
    if (!started_) return false;
    const auto now = Clock::now();
    if (now < next_) return false;
    next_ = now + kInterruptPoll;
    return interrupt_.requested();
  }

  const Interrupt& interrupt_;
  std::uint32_t stride_;
  std::uint32_t left_;    // steps until the next look
  bool started_ = false;  // only with an Interrupt to consult
  Clock::time_point next_{};
};

// The pace of a loop that nothing stops, for code a loop shares with its paced form
// (templated on the pace): it never asks, and costs nothing.
struct Unpaced {
  static constexpr bool stop_now() noexcept { return false; }
};

// Runs the loop `run(pace)`, written once for either pace, with the one `stop` asks
// for: Unpaced when no Interrupt is set, else an InterruptPacer reading the clock every
// `stride` steps. Answers what the loop answered.
template <class Run>
auto with_pace(const Interrupt& stop, std::uint32_t stride, Run&& run) {
  if (!stop) {
    Unpaced pace;
    return run(pace);
  }
  InterruptPacer pace(stop, stride);
  return run(pace);
}

}  // namespace quenlor
