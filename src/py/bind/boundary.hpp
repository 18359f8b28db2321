// The call boundary shared by every entry: deferred reference-count work,
// detaching around waits, and once-only cells for process-wide Python objects.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "py/bind/compat.hpp"
#include "py/bind/errors.hpp"

namespace quenlor::py {

namespace detail {
extern std::atomic<bool> g_deferred_pending;
void apply_deferred_decrefs_slow();
}  // namespace detail

// Step 1 of every entry: apply the decrements that threads not attached to
// the interpreter queued since the last entry. One relaxed load when none are.
inline void enter_boundary() {
  if (detail::g_deferred_pending.load(std::memory_order_relaxed)) detail::apply_deferred_decrefs_slow();
}

// Drop a reference from any thread: at once when attached, otherwise queued
// for the next entry of any thread.
void decref_anywhere(PyObject* obj);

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
  ~HeldRef() { decref_anywhere(obj_); }
  PyObject* get() const { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

// Detach from the interpreter for the life of the guard.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

// A process-wide once-only cell for a Python object (a type, an exception
// type). Filled at most once; a thread that finds it empty waits detached for
// whichever thread fills it, then every reader answers the same object.
class OnceObject {
 public:
  // make() runs attached, at most once at a time; answers a new reference or
  // null with an exception set (the cell then stays empty).
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* obj = value_.load(std::memory_order_acquire)) return obj;
    {
      Detached detached;
      mutex_.lock();
    }
    PyObject* obj = value_.load(std::memory_order_acquire);
    if (!obj) {
      obj = make();
      if (obj) value_.store(obj, std::memory_order_release);
    }
    mutex_.unlock();
    return obj;
  }
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace quenlor::py
