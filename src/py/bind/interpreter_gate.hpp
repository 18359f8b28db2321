// The way back into the interpreter for a thread that let go of it.
//
// A thread that attaches once the interpreter has begun to finalize is taken off
// by the interpreter itself. Before 3.14 it ends the thread where it stands: a
// forced unwind through every native frame above, which the first noexcept frame
// (a structure's wait, a guard's destructor) turns into std::terminate, and the
// process dies of SIGABRT whatever its exit status was to be. 3.14 hangs the
// thread instead. A daemon thread coming back from a wait of ours must meet
// neither, so every entry into the interpreter from native code that let go of it
// (a wait's way back, the signal check inside a wait, a callback on a thread of
// ours) passes one gate.
//
// The `atexit` hook, which runs before finalization begins, closes the gate and
// waits out the entries under way, detached so that they can finish. After that a
// check or a callback answers without entering, and a thread on its way back parks
// for good, as 3.14 would have it, holding nothing of ours that exit waits on.
//
// Each entry counts itself before it looks at the gate, and the closer closes it
// before it reads the counts (both sequentially consistent): every entry either
// sees the gate closed or is waited out. Two are let through a closed gate: the
// thread that closed it, which goes on to finalize, and an entry nested in one its
// own thread has under way (a policy's wait), which the closer waits out anyway.
#pragma once

#include <optional>

#include "py/bind/compat.hpp"

namespace quenlor::py {

// An entry into the interpreter, counted for the guard's life.
class InterpreterEntry {
 public:
  InterpreterEntry() noexcept;
  ~InterpreterEntry();
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;

  // False once the gate is closed to this thread: it must not attach.
  bool allowed() const noexcept { return allowed_; }

 private:
  bool allowed_;
};

// Closes the gate for good and waits until no entry of another thread is under
// way. The caller is detached, and is let through the gate from then on.
void close_interpreter_gate_and_wait();

// Re-attaches with `state` (what PyEval_SaveThread answered); once the gate is
// closed to this thread, parks it for good instead and never returns.
void reattach(PyThreadState* state) noexcept;

// Attached to the interpreter for the guard's life, from a thread that may not
// have been (a thread of ours, or one detached in a wait): false when the
// interpreter cannot be entered (not initialised, or exiting), and the body must
// then do without it. A thread already attached is left as it is.
class AttachedHere {
 public:
  AttachedHere() noexcept;
  ~AttachedHere();
  AttachedHere(const AttachedHere&) = delete;
  AttachedHere& operator=(const AttachedHere&) = delete;

  explicit operator bool() const noexcept { return attached_; }

 private:
  std::optional<InterpreterEntry> entry_;  // counted until after the release
  PyGILState_STATE state_{};
  bool ensured_ = false;
  bool attached_ = false;
};

}  // namespace quenlor::py
