// A producing run (send_many, push_many, insert_many, record_many...) that a
// signal handler's exception ends says how far it got: every item before index
// `done` is in, none after. The exception carries it as its attribute `done` (an
// int), with a note: "send_many was stopped by a signal after 1234 of 3000000
// items". A caller can so go on from there, sending neither twice nor never.
//
// A run is stopped at a look for signals between two items (or within one, an
// item's wait), or in the conversion of its items, before any is done (`done`
// 0: the entry's conversion says so, for an entry declared a producing run); and
// like a consuming run (taken_run.hpp), one that did any item looks once more
// after its last (ended()): a signal that came during the call is raised from
// inside it with `done`, rather than by the interpreter as the call returns,
// which would drop the answer and say nothing of what was done. What is left is
// the few instructions between that look and the interpreter's own: there a
// signal's exception carries no `done`, as one raised before the call began.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/bind/boundary.hpp"
#include "py/bind/convert.hpp"
#include "py/bind/interruptible.hpp"

namespace quenlor::py {

// Sets `done` (and the note naming `call`, `done` and `of`) on the raised
// exception, and answers already_raised(). A refusal of the attribute leaves the
// note, and one of the note too is said through the unraisable hook
// (carry_on_raised).
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> raise_with_done(std::size_t done, std::size_t of,
                                                                          const char* call);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The account of one producing run: its name, as the note says it, and how many
// items it was given.
class ProducingRun {
 public:
  constexpr ProducingRun(const char* call, std::size_t items) noexcept : call_(call), items_(items) {}

  // The exception of a run a signal handler stopped after `done` items.
  std::unexpected<PendingError> stopped(std::size_t done) const { return raise_with_done(done, items_, call_); }

  // A failure that ended the run after `done` items: one already raised is a
  // signal handler's (a producing run's loop makes no Python object), and carries
  // `done`; any other is answered as it is.
  std::unexpected<PendingError> ended_by(PendingError error, std::size_t done) const {
    if (error.kind == Exc::Raised) return stopped(done);
    return std::unexpected(std::move(error));
  }

  // The run's answer once it has done `done` items, after the last look for
  // signals, when it did any (a few loads when none is pending). What could take
  // time on the way out is done before the look: `held` (the run's converted
  // items, copies of them) is let go, and an answer of a value an item is made
  // into its list here, so that what follows the look is only the return. A long
  // list is made as any long answer is (Ret<std::vector<T>>): a signal stops it,
  // the run done whole, and the process's other threads run meanwhile.
  template <class T, class... Held>
  [[gnu::always_inline]] auto ended(T&& answer, std::size_t done, Held&... held) const
      -> PyResult<std::conditional_t<IsVector<std::decay_t<T>>::value, NewRef, std::decay_t<T>>> {
    (let_go(held), ...);
    if constexpr (IsVector<std::decay_t<T>>::value) {
      PyObject* list = Ret<std::decay_t<T>>::convert(answer);
      let_go(answer);
      if (!list) return stopped_or_failed(done, items_, call_);
      if (done != 0 && PyErr_CheckSignals() != 0) [[unlikely]] {
        Py_DECREF(list);
        return stopped(done);
      }
      return NewRef{list};
    } else {
      if (done != 0 && PyErr_CheckSignals() != 0) [[unlikely]] return stopped(done);
      return std::forward<T>(answer);
    }
  }
  // The same for a run that answers nothing.
  template <class... Held>
  [[gnu::always_inline]] PyResult<void> ended_void(std::size_t done, Held&... held) const {
    (let_go(held), ...);
    if (done != 0 && PyErr_CheckSignals() != 0) [[unlikely]] return stopped(done);
    return {};
  }

  std::size_t items() const noexcept { return items_; }

 private:
  // An answer's list that did not make it: stopped by a signal handler, after every
  // item (`done`) was done; or out of memory, a failure as it stands. (Static, as
  // everything out of line here: the run's address never leaves the caller's frame,
  // where a loop keeps its countdown in a register.)
  [[gnu::cold, gnu::noinline]] static std::unexpected<PendingError> stopped_or_failed(std::size_t done,
                                                                                     std::size_t of,
                                                                                     const char* call) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return already_raised();
    return raise_with_done(done, of, call);
  }
  // Frees what `held` keeps (a long run's copies take a while to give back).
  template <class H>
  static void let_go(H& held) {
    held = H{};
  }

  const char* call_;
  std::size_t items_;
};

// A producing run whose loop over its items is the body's own, paced as RunPace
// paces one: a long run looks for signals between two items every few
// milliseconds. stop_now() is asked once at the head of each item, so the run
// knows, out of the loop's way, which item a stop or a failure came at: the
// items before it are the ones done.
//
//   PacedRun run("push_many", items.items.size());
//   for (const auto& item : items.items) {
//     if (run.stop_now()) [[unlikely]] return run.stopped();
//     if (auto one = push(item); !one) return run.ended_by(std::move(one.error()));
//   }
//   return run.ended(answer, items.items.size(), items);
class PacedRun : public ProducingRun {
 public:
  PacedRun(const char* call, std::size_t items) : ProducingRun(call, items), pace_(items) {}

  // True once a signal handler raised; the exception is then set.
  bool stop_now() { return pace_.stop_now(); }

  using ProducingRun::ended_by;
  using ProducingRun::stopped;
  // The same at the item stop_now() was last asked for, which is not done.
  std::unexpected<PendingError> stopped() const { return stopped(pace_.steps() - 1); }
  std::unexpected<PendingError> ended_by(PendingError error) const {
    return ended_by(std::move(error), pace_.steps() - 1);
  }

 private:
  RunPace pace_;
};

// A producing run's long loop, run detached and out of line as run_long_loop runs
// one: `paced(interrupt)` answers how many of the run's items it did, all of them
// unless a signal handler stopped it, which then answers stopped(done).
template <class Paced>
[[gnu::noinline, gnu::cold]] PyResult<std::size_t> run_long_producing(const ProducingRun& run, Paced paced) {
  auto [done, raised] = detail::run_detached<InterruptibleDetach>(paced);
  if (raised) return run.stopped(done);
  return done;
}

// interruptible_loop for a producing run: `plain()` while the loop of `steps` steps is
// short, else `paced(interrupt)`, which answers how many items it did, through
// run_long_producing; then the last look, `held` let go first (ended).
template <class Plain, class Paced, class... Held>
PyResult<void> producing_loop(const ProducingRun& run, std::uint64_t steps, Plain&& plain, Paced&& paced,
                              Held&... held) {
  if (long_loop(steps)) [[unlikely]] {
    if (auto done = run_long_producing(run, std::forward<Paced>(paced)); !done) return std::unexpected(done.error());
  } else {
    plain();
  }
  return run.ended_void(run.items(), held...);
}

}  // namespace quenlor::py
