// The one way a binding runs an operation over a version word (seqlock.hpp) that may
// find a writer inside: a few quick attempts while attached, then, while the writer
// stays inside, the same operation again detached from the interpreter and waiting for
// it. Ctrl-C stops the wait; a writer that died inside its write ends it after the
// stall limit with the structure's stalled error.
#pragma once

#include <type_traits>
#include <utility>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor::py {

// `op(SeqlockWait)` answers an expected; `busy(error)` says whether its error was the
// quick attempts' Busy. Only ops that changed nothing when they answered Busy come
// here (or that resume where they stopped), so the second run starts afresh.
template <class Op, class IsBusy>
auto writer_waiting(Op&& op, IsBusy&& busy) -> PyResult<decltype(op(SeqlockWait{}))> {
  auto quick = op(SeqlockWait{});
  if (quick || !busy(quick.error())) return quick;
  auto waited = interruptible([&](const Interrupt& stop) { return op(SeqlockWait{&stop}); });
  if (!waited) return std::unexpected(waited.error());
  return std::move(*waited);
}

// The same for an op whose only failures are the wait's own (SeqlockWaitEnd): its
// value, or the exception a signal handler raised (Interrupted comes with nothing else).
// Such an op never gives up at a stall, reading past it or taking it over.
template <class Op>
auto seqlock_waiting(Op&& op) -> PyResult<typename decltype(op(SeqlockWait{}))::value_type> {
  using T = typename decltype(op(SeqlockWait{}))::value_type;
  auto r = writer_waiting(std::forward<Op>(op), [](SeqlockWaitEnd e) { return e == SeqlockWaitEnd::Busy; });
  if (!r) return std::unexpected(r.error());
  if (!*r) {
    if (r->error() == SeqlockWaitEnd::Interrupted) return already_raised();
    return fail(Exc::Panic, "a wait on a version word gave up at a stall");
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**r);
  }
}

}  // namespace quenlor::py
