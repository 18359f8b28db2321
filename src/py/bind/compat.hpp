// One place for the differences between CPython 3.11 and 3.14, with and
// without the interpreter lock. Code elsewhere calls these names only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace quenlor::py::compat {

// Take the raised exception out of the thread state (normalised), or null.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Raise an exception instance (steals the reference).
inline void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// New references to None, True and False, made as the interpreter's own
// macros make them: where those objects are immortal (3.12 on) no count is
// raised, nor looked at.
inline PyObject* new_none() { Py_RETURN_NONE; }
inline PyObject* new_bool(bool v) {
  if (v) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

// The thread state when this thread is attached to the interpreter, else null.
// Safe from any thread, including threads the interpreter never saw.
inline PyThreadState* attached_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet();  // a per-thread variable from 3.12 on
#else
  // Before 3.12 the "current" thread state is one process-wide word naming
  // whichever thread holds the lock: it is ours only when it is this thread's.
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current && current == PyGILState_GetThisThreadState() ? current : nullptr;
#endif
}

// Whether the interpreter has begun finalizing: a thread that is not yet
// attached must not attach any more.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The value of an exact int small enough to be kept in one digit (every int
// below 2**30 in magnitude), read in place without a call; false for any
// other object, which then takes the interpreter's own conversion.
inline bool compact_int_value(PyObject* o, long& out) {
  if (!PyLong_CheckExact(o)) return false;
  auto* n = reinterpret_cast<PyLongObject*>(o);
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Long_IsCompact(n)) return false;
  out = static_cast<long>(PyUnstable_Long_CompactValue(n));
  return true;
#else
  Py_ssize_t size = Py_SIZE(o);
  if (size < -1 || size > 1) return false;
  out = static_cast<long>(size) * static_cast<long>(n->ob_digit[0]);
  return true;
#endif
}

// Whether `o` is an int (not a subclass) equal to zero, from its tag alone.
inline bool int_is_zero(PyObject* o) {
  if (!PyLong_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
  return (reinterpret_cast<PyLongObject*>(o)->long_value.lv_tag & 3) == 1;  // the sign bits say zero
#else
  return Py_SIZE(o) == 0;
#endif
}

// The same for an unsigned target: a compact int that is not negative.
inline bool compact_unsigned_value(PyObject* o, unsigned long& out) {
  if (!PyLong_CheckExact(o)) return false;
  auto* n = reinterpret_cast<PyLongObject*>(o);
#if PY_VERSION_HEX >= 0x030C0000
  // The tag holds the digit count above three bits and the sign below: one
  // positive digit, or zero.
  const std::uintptr_t tag = n->long_value.lv_tag;
  if (tag == (std::uintptr_t{1} << _PyLong_NON_SIZE_BITS)) [[likely]] {
    out = n->long_value.ob_digit[0];
    return true;
  }
  out = 0;
  return tag == 1;
#else
  Py_ssize_t size = Py_SIZE(o);
  if (size < 0 || size > 1) return false;
  out = size == 0 ? 0 : n->ob_digit[0];
  return true;
#endif
}

// Whether a tuple may be refilled in place, as the interpreter's own zip and
// enumerate refill their answer: only when the caller holds the one reference
// (nobody else can see the change), never under free-threading (where a count
// of one proves nothing), and not from 3.14 on (where a tuple caches its hash).
inline bool tuple_refillable(PyObject* t) {
#if defined(Py_GIL_DISABLED) || PY_VERSION_HEX >= 0x030E0000
  (void)t;
  return false;
#else
  return Py_REFCNT(t) == 1;
#endif
}

}  // namespace quenlor::py::compat

// Critical sections exist from 3.13 on; without the free-threaded build they
// are no-ops there too, and before 3.13 the interpreter lock does their work.
#if PY_VERSION_HEX >= 0x030D0000
#define QUENLOR_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define QUENLOR_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define QUENLOR_BEGIN_CRITICAL_SECTION(op) {
#define QUENLOR_END_CRITICAL_SECTION() }
#endif
