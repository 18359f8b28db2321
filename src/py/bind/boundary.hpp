// The call boundary shared by every entry: deferred reference-count work,
// detaching around waits, and once-only cells for process-wide Python objects.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "py/bind/compat.hpp"
#include "py/bind/errors.hpp"
#include "py/bind/interpreter_gate.hpp"

namespace quenlor::py {

namespace detail {
// Defined here, not in one source file: a variable every entry reads is then
// addressed directly, where an extern one goes through the global offset table.
inline std::atomic<bool> g_deferred_pending{false};
void apply_deferred_decrefs_slow();
void queue_decref(PyObject* obj);
}  // namespace detail

// Step 1 of every entry: apply the decrements that threads not attached to
// the interpreter queued since the last entry. One relaxed load when none are.
inline void enter_boundary() {
  if (detail::g_deferred_pending.load(std::memory_order_relaxed)) detail::apply_deferred_decrefs_slow();
}

// Drop a reference from any thread: at once when attached, otherwise queued
// for the next entry of any thread. Inline: most drops are attached ones (a
// permit's reference to its semaphore, dropped with the permit).
inline void decref_anywhere(PyObject* obj) {
  if (!obj) return;
  if (compat::attached_thread_state()) [[likely]] {
    Py_DECREF(obj);
    return;
  }
  detail::queue_decref(obj);
}

// A strong reference owned by native code that may be dropped on any thread
// (a scan thread, a thread not attached to the interpreter).
class HeldRef {
 public:
  HeldRef() = default;
  // Takes a new reference to `obj` (the thread must be attached).
  static HeldRef take(PyObject* obj) {
    HeldRef r;
    r.obj_ = Py_XNewRef(obj);
    return r;
  }
  // Adopts a reference the caller owns.
  static HeldRef adopt(PyObject* obj) {
    HeldRef r;
    r.obj_ = obj;
    return r;
  }
  HeldRef(HeldRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  HeldRef& operator=(HeldRef&& other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~HeldRef() {
    if (obj_) decref_anywhere(obj_);  // most are empty: moved from, or released
  }
  PyObject* get() const { return obj_; }
  // Hands the reference to the caller, who then owns it.
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  PyObject* obj_ = nullptr;
};

// A strong reference that a call holds while it runs and drops on the same
// thread, attached: a plain decrement, without HeldRef's look for a thread that
// is not attached.
class CallRef {
 public:
  explicit CallRef(PyObject* adopted) : obj_(adopted) {}
  ~CallRef() { Py_XDECREF(obj_); }
  CallRef(const CallRef&) = delete;
  CallRef& operator=(const CallRef&) = delete;
  PyObject* get() const { return obj_; }
  // Hands the reference to the caller, who then owns it.
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  PyObject* obj_;
};

// Detach from the interpreter for the life of the guard. The way back passes the
// interpreter's gate: once the interpreter exits, the thread parks there for good.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { reattach(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

// Drops `owned` (a thread of the object's own, whose join may wait for the
// work under way) with other Python threads free to run meanwhile, when this
// thread is attached; as it stands otherwise.
template <class T>
void drop_detached(std::unique_ptr<T>& owned) {
  if (!owned) return;
  if (compat::attached_thread_state()) {
    Detached detached;
    owned.reset();
  } else {
    owned.reset();
  }
}

// A process-wide once-only cell for a pointer made by the interpreter (a type,
// an exception type, a method definition). Filled at most once; a thread that
// finds it empty waits detached for whichever thread fills it, then every
// reader answers the same pointer.
template <class T>
class OnceCell {
 public:
  // make() runs attached, at most once at a time; answers the pointer, or null
  // with an exception set (the cell then stays empty and a later use retries).
  template <class Make>
  T* get(Make&& make) {
    if (T* p = value_.load(std::memory_order_acquire)) return p;
    // Taken attached: a thread that parks for good on its way back into an
    // exiting interpreter must not hold it. Until it is free, wait detached.
    while (!mutex_.try_lock()) {
      Detached detached;
      const std::lock_guard wait_out(mutex_);
    }
    std::unique_lock lock(mutex_, std::adopt_lock);  // released even if make() throws
    T* p = value_.load(std::memory_order_acquire);
    if (!p) {
      p = make();
      if (p) value_.store(p, std::memory_order_release);
    }
    return p;
  }
  T* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
  std::mutex mutex_;
};

// The cell for a Python object; make() answers a new reference.
using OnceObject = OnceCell<PyObject>;

}  // namespace quenlor::py
