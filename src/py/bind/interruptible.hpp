// Waits and long loops that Ctrl-C can stop. The body runs detached from the
// interpreter and receives an Interrupt (vrel/base/interrupt.hpp) to hand to
// the structure, which consults it every few milliseconds. Each consultation
// re-attaches, runs the signal handlers (PyErr_CheckSignals) and detaches
// again; when a handler raised (KeyboardInterrupt on Ctrl-C), the structure
// is told to stop, and the raised exception is what the call answers.
//
//   auto taken = interruptible([&](const Interrupt& stop) { return end.recv_for(limit, stop); });
//   if (!taken) return std::unexpected(taken.error());  // a handler raised
//   // *taken is what the body answered
//
// This is the one way a binding waits: use it in place of a bare Detached for
// every call that may block or loop for longer than a few milliseconds. A drop
// that waits, where nothing may be raised, uses interruptible_drop instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/bind/boundary.hpp"
#include "py/bind/compat.hpp"
#include "py/bind/interpreter_gate.hpp"
#include "vrel/base/interrupt.hpp"

namespace quenlor::py {

// Detached for the life of the guard; interrupt() is the check to pass down,
// which re-attaches, asks `Stop` whether to stop, and detaches again. The
// check must run on the thread that made the guard.
template <bool (*Stop)()>
class DetachedCheck {
 public:
  DetachedCheck() : state_(PyEval_SaveThread()) {}
  ~DetachedCheck() { reattach(state_); }
  DetachedCheck(const DetachedCheck&) = delete;
  DetachedCheck& operator=(const DetachedCheck&) = delete;

  const Interrupt& interrupt() const noexcept { return interrupt_; }
  // Whether the check answered stop during the wait.
  bool stopped() const noexcept { return stopped_; }

 private:
  bool check() {
    if (stopped_) return true;
    const InterpreterEntry entry;
    // The interpreter is exiting without this thread: end the wait, which then
    // parks for good on its way back (nothing reads this answer).
    if (!entry.allowed()) return stopped_ = true;
    PyEval_RestoreThread(state_);
    stopped_ = Stop();
    state_ = PyEval_SaveThread();
    return stopped_;
  }

  PyThreadState* state_;
  bool stopped_ = false;
  struct Check {
    DetachedCheck* self;
    bool operator()() const { return self->check(); }
  } check_{this};
  // Both checks answer stop only after a signal came: a parked wait lets the
  // signal end its park rather than waking every few milliseconds to ask.
  Interrupt interrupt_ = Interrupt::raised_by_signals(check_);
};

namespace detail {
inline bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }
inline bool sigint_taken() { return PyOS_InterruptOccurred() != 0; }
}  // namespace detail

// The check of every wait: it runs the signal handlers.
class InterruptibleDetach : public DetachedCheck<&detail::signal_handler_raised> {
 public:
  // Whether a signal handler raised during the wait; the exception stays set.
  bool raised() const noexcept { return stopped(); }
};

// The same check for a call that stays attached: a loop that makes Python
// objects as it goes (a long run of items taken one by one), or a call that
// takes a path (a constructor, an open, a reset), whose long steps deep inside
// (reserving a large file's bytes, waiting out another process's creator)
// consult it as this thread's ambient interrupt (AmbientInterrupt). It runs the
// signal handlers directly. Pace it with an InterruptPacer; once it has
// answered true (raised()), the raised exception is set and the call answers
// already_raised().
//
// Made with Others::Run, a look also lets go of the interpreter for a moment,
// so the process's other threads run through a long call too: one waiting for
// the interpreter asks for it once its switch interval passes with no other
// thread taking it, and is then handed it here. Every let-go wakes that waiter
// and starts its interval afresh, so they come no oftener than kLetGoEvery,
// past the interval: let go at every look (every few milliseconds, or oftener
// in a run of pieces), the waiter would never ask and never run. Only for a
// caller that holds nothing another thread could change under it meanwhile: no
// borrowed item of a list it walks in place.
class AttachedInterrupt {
 public:
  enum class Others : std::uint8_t { Wait, Run };
  explicit AttachedInterrupt(Others others = Others::Wait) noexcept : others_run_(others == Others::Run) {}
  AttachedInterrupt(const AttachedInterrupt&) = delete;
  AttachedInterrupt& operator=(const AttachedInterrupt&) = delete;

  const Interrupt& interrupt() const noexcept { return interrupt_; }
  bool raised() const noexcept { return raised_; }

 private:
  bool check_signals() {
    if (raised_) return true;
    raised_ = PyErr_CheckSignals() != 0;
    if (!raised_ && others_run_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_let_go_) {
        next_let_go_ = now + kLetGoEvery;
        reattach(PyEval_SaveThread());
      }
    }
    return raised_;
  }

  // Twice the interpreter's usual switch interval (5 ms).
  static constexpr std::chrono::milliseconds kLetGoEvery{10};
  std::chrono::steady_clock::time_point next_let_go_{};  // the first look lets go

  bool raised_ = false;
  bool others_run_;
  struct Check {
    AttachedInterrupt* self;
    bool operator()() const { return self->check_signals(); }
  } check_{this};
  Interrupt interrupt_{check_};
};

// The pace of a walk over Python objects that the caller's run makes long (the
// conversion of a run's items, the list an answer of many makes): it stays attached,
// and every kInterruptPoll runs the signal handlers and lets the process's other
// threads take the interpreter for a moment (AttachedInterrupt, Others::Run).
// stop_now() answers true once a handler raised, the exception then set. A walk
// makes one only past kLongWalk items (with_walk_pace), so a short one reads no
// clock; the clock is read every `stride` items.
class AttachedPacer {
 public:
  explicit AttachedPacer(std::uint32_t stride) noexcept : pacer_(signals_.interrupt(), stride) {}
  AttachedPacer(const AttachedPacer&) = delete;
  AttachedPacer& operator=(const AttachedPacer&) = delete;
  bool stop_now() { return pacer_.stop_now(); }

 private:
  AttachedInterrupt signals_{AttachedInterrupt::Others::Run};
  InterruptPacer pacer_;
};

inline constexpr std::size_t kLongWalk = std::size_t{1} << 14;
inline constexpr std::uint32_t kWalkStride = 256;

// Runs the walk `walk(pace)` of `items` items, written once for either pace: Unpaced
// while it is short, else an AttachedPacer reading the clock every `stride` calls of
// stop_now (an item, or a piece of them). Answers what the walk answered.
template <class Walk>
auto with_walk_pace(std::size_t items, std::uint32_t stride, Walk&& walk) {
  if (items < kLongWalk) [[likely]] {
    Unpaced pace;
    return walk(pace);
  }
  AttachedPacer pace(stride);
  return walk(pace);
}
template <class Walk>
auto with_walk_pace(std::size_t items, Walk&& walk) {
  return with_walk_pace(items, kWalkStride, std::forward<Walk>(walk));
}

// A run of `items` items worked a piece at a time: `piece(begin, end)` works items
// [begin, end) with a plain loop of its own and answers false to stop the run (its
// exception set). A long run goes in pieces of kWalkStride items, and between two of
// them Ctrl-C is looked for and the process's other threads may run (an AttachedPacer
// reading the clock once a piece); a short one is one piece that reads no clock. The
// items' loop so costs what it costs unpaced. Answers false when a piece stopped the
// run or a signal handler raised (the exception then set).
//
//   return in_paced_pieces(n, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t i = begin; i < end; ++i) ...;
//     return true;
//   });
template <class Piece>
bool in_paced_pieces(std::size_t items, Piece&& piece) {
  if (items < kLongWalk) [[likely]] return piece(std::size_t{0}, items);
  AttachedPacer pace(1);
  for (std::size_t at = 0; at < items;) {
    const std::size_t end = at + std::min<std::size_t>(kWalkStride, items - at);
    if (!piece(at, end)) return false;
    at = end;
    if (at < items && pace.stop_now()) [[unlikely]] return false;
  }
  return true;
}

// The same for a body's own loop over the items of a run, one structure call each
// (attached: an item may make Python objects, or raise): a long run stops on Ctrl-C
// between two items, the items before it done, and lets the process's other threads
// run meanwhile; a short one reads no clock.
//
//   RunPace pace(values.items.size());
//   for (const auto& v : values.items) {
//     if (pace.stop_now()) return already_raised();
//     ...
//   }
//
// A step costs a countdown and a branch: the countdown is the guard's own (it never
// leaves the caller's frame, so it may stay in a register across the structure's
// calls), and only every kWalkStride items does it ask the pacer, kept apart for that.
class RunPace {
 public:
  explicit RunPace(std::size_t items) {
    if (items >= kLongWalk) [[unlikely]] {
      long_ = std::make_unique<Long>();
      left_ = kWalkStride;
    }
  }
  RunPace(const RunPace&) = delete;
  RunPace& operator=(const RunPace&) = delete;

  // True once a signal handler raised; the exception is then set.
  bool stop_now() {
    if (--left_ != 0) [[likely]] return false;
    left_ = kWalkStride;
    return look(long_.get());
  }

  // How many times stop_now() was asked: where it is asked at the head of each item,
  // the items begun (the one it was last asked for among them). Out of the loop's way:
  // the looks are counted where the pacer is, the countdown being what is left.
  std::size_t steps() const noexcept {
    if (!long_) return std::numeric_limits<std::uint32_t>::max() - left_;
    return long_->looks * kWalkStride + (kWalkStride - left_);
  }

 private:
  struct Long {
    AttachedPacer pacer{1};
    std::size_t looks = 0;
  };
  [[gnu::noinline]] static bool look(Long* paced) {
    if (paced == nullptr) return false;
    ++paced->looks;
    return paced->pacer.stop_now();
  }

  // A short run never counts down to a look: it has fewer items than this.
  std::uint32_t left_ = std::numeric_limits<std::uint32_t>::max();
  std::unique_ptr<Long> long_;
};

// The check for a wait inside a drop, where nothing may be raised: Ctrl-C
// (SIGINT's flag, which PyOS_InterruptOccurred takes) ends the wait, and
// interruptible_drop raises the interrupt again once the drop is over, for the
// interpreter to deliver at its next check. Signal handlers are not run here.
using DropInterruptibleDetach = DetachedCheck<&detail::sigint_taken>;

namespace detail {

// Runs `body(interrupt)` detached under `Guard`; answers what it answered and
// whether the guard's check stopped it.
template <class Guard, class Body>
auto run_detached(Body& body) -> std::pair<std::invoke_result_t<Body&, const Interrupt&>, bool> {
  using R = std::invoke_result_t<Body&, const Interrupt&>;
  std::optional<R> out;
  bool stopped = false;
  {
    Guard detached;
    out.emplace(body(detached.interrupt()));
    stopped = detached.stopped();
  }
  return {std::move(*out), stopped};
}

}  // namespace detail

// Runs `body(interrupt)` for a drop: detached, Ctrl-C ending it, and the
// interrupt raised again afterwards (see DropInterruptibleDetach). A thread
// that is not attached runs the body as it stands, with no check. Answers
// the body's result.
template <class Body>
auto interruptible_drop(Body&& body) -> std::invoke_result_t<Body&, const Interrupt&> {
  if (!compat::attached_thread_state()) return body(Interrupt{});
  auto [out, interrupted] = detail::run_detached<DropInterruptibleDetach>(body);
  if (interrupted) PyErr_SetInterrupt();
  return std::move(out);
}

// Runs `body(interrupt)` detached; answers its result, or already_raised()
// when a signal handler raised meanwhile (whatever the body answered then:
// a structure told to stop has taken nothing).
template <class Body>
auto interruptible(Body&& body) -> PyResult<std::invoke_result_t<Body&, const Interrupt&>> {
  auto [out, raised] = detail::run_detached<InterruptibleDetach>(body);
  if (raised) return already_raised();
  return std::move(out);
}

// A loop of `steps` steps of nanoseconds each (additions, probes, words of a file) runs
// as it stands while it is short, and once it is long enough to be felt, detached, with
// Ctrl-C stopping it between two steps: a short call so pays nothing for a check it would
// never need.
inline constexpr std::uint64_t kLongLoopSteps = std::uint64_t{1} << 16;
constexpr bool long_loop(std::uint64_t steps) noexcept { return steps >= kLongLoopSteps; }

// Runs a long loop, `paced(interrupt)`, detached and out of line (inlined, its detaching
// and signal checks would cost every short call registers and stack of its own). For a
// call answering R, `paced` answers R, or an optional R (nothing: stopped), or for a
// call answering nothing whether it ran to its end. It stops only when a signal handler
// raised, and that exception is then what the call answers.
template <class R, class Paced>
[[gnu::noinline, gnu::cold]] PyResult<R> run_long_loop(Paced paced) {
  auto ran = interruptible(paced);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if constexpr (std::is_void_v<R>) {
    return {};
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*ran)>, std::optional<R>>) {
    return std::move(*ran).value_or(R{});
  } else {
    return std::move(*ran);
  }
}

// `plain()` while the loop is short, else `paced` through run_long_loop. A hot call
// tests long_loop itself and builds its `paced` only past it, so that a short call
// keeps nothing of it in registers or on the stack.
template <class Plain, class Paced>
auto interruptible_loop(std::uint64_t steps, Plain&& plain, Paced&& paced) -> PyResult<std::invoke_result_t<Plain&>> {
  using R = std::invoke_result_t<Plain&>;
  if (long_loop(steps)) return run_long_loop<R>(std::forward<Paced>(paced));
  if constexpr (std::is_void_v<R>) {
    plain();
    return {};
  } else {
    return plain();
  }
}

// The loop's steps for `items` of `each` steps, saturating rather than wrapping.
constexpr std::uint64_t loop_steps(std::uint64_t items, std::uint64_t each) noexcept {
  return each != 0 && items > UINT64_MAX / each ? UINT64_MAX : items * each;
}

}  // namespace quenlor::py
