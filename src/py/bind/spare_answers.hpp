// The answers an object refills. Most callers drop what a call answered before
// they call again on the same object (a value read in a loop, an item received
// and handled), and making a fresh bytes or int object for each answer, then
// freeing it, is most of what such a call costs. So each object keeps the last
// bytes and the last int it answered, and the next answer of the same kind
// refills that one in place when nobody else holds it any more, as the
// interpreter refills a tuple only its zip or enumerate holds, or grows a str
// only `s += t` holds: with the one reference kept here, nobody can see the
// change. A held answer is never touched: the call then makes a new one and
// keeps that instead.
//
// Only where the interpreter lock serialises every call and every reference
// count. Under free-threading a count of one proves nothing to a thread that
// does not own the object, and calls on one object run at once: every answer is
// made fresh there. Before 3.12 an int's digits are laid out otherwise: ints are
// made fresh there too.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "py/bind/compat.hpp"
#include "vrel/base/short_copy.hpp"

namespace quenlor::py {

namespace detail {
// The interpreter's own small ints (-5 to 256) are shared and must stay unique:
// those are always answered by the interpreter.
inline bool small_int(std::int64_t v) { return v >= -5 && v <= 256; }
}  // namespace detail

#if defined(Py_GIL_DISABLED)

class SpareAnswers {
 public:
  static PyObject* bytes(Py_ssize_t size) { return PyBytes_FromStringAndSize(nullptr, size); }
  static PyObject* bytes_of(const void* data, Py_ssize_t size) {
    return PyBytes_FromStringAndSize(static_cast<const char*>(data), size);
  }
  static PyObject* short_bytes_of(const void* data, std::size_t size) {
    return bytes_of(data, static_cast<Py_ssize_t>(size));
  }
  static PyObject* integer(std::uint64_t v) {
    return v <= static_cast<std::uint64_t>(LONG_MAX) ? PyLong_FromLong(static_cast<long>(v))
                                                     : PyLong_FromUnsignedLongLong(v);
  }
  static PyObject* integer(std::int64_t v) { return PyLong_FromLongLong(v); }
  void clear() {}
};

#else

class SpareAnswers {
 public:
  // A new reference to a bytes object of `size` bytes, for the caller to fill
  // before anyone else sees it; null with the exception set.
  PyObject* bytes(Py_ssize_t size) {
    PyObject* kept = bytes_;
    if (kept && Py_REFCNT(kept) == 1 && Py_SIZE(kept) == size) [[likely]] {
      _Py_COMP_DIAG_PUSH
      _Py_COMP_DIAG_IGNORE_DEPR_DECLS
      reinterpret_cast<PyBytesObject*>(kept)->ob_shash = -1;  // its contents change: any hash taken goes
      _Py_COMP_DIAG_POP
      return second_reference(kept);
    }
    return keep_bytes(size);
  }
  // The same, filled with `size` bytes from `data`.
  PyObject* bytes_of(const void* data, Py_ssize_t size) {
    PyObject* out = bytes(size);
    if (out) std::memcpy(PyBytes_AS_STRING(out), data, static_cast<std::size_t>(size));
    return out;
  }
  // The same for at most 64 bytes, copied inline: the library's copy, or the loop the
  // compiler makes of it, costs more than the moves. For an answer that is most of what
  // its call does: the copy grows the caller (see TakenItem).
  PyObject* short_bytes_of(const void* data, std::size_t size) {
    PyObject* out = bytes(static_cast<Py_ssize_t>(size));
    if (out) copy_at_most_64(PyBytes_AS_STRING(out), data, size);
    return out;
  }

  // An int of value `v`, a new reference; null with the exception set.
  PyObject* integer(std::uint64_t v) {
#if PY_VERSION_HEX >= 0x030C0000
    if (v > 256) return refill_int(false, v);
#endif
    return v <= static_cast<std::uint64_t>(LONG_MAX) ? PyLong_FromLong(static_cast<long>(v))
                                                     : PyLong_FromUnsignedLongLong(v);
  }
  PyObject* integer(std::int64_t v) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!detail::small_int(v)) {
      return v < 0 ? refill_int(true, std::uint64_t{0} - static_cast<std::uint64_t>(v))
                   : refill_int(false, static_cast<std::uint64_t>(v));
    }
#endif
    return PyLong_FromLongLong(v);
  }

  // Lets go of both (when the object goes; the thread is attached).
  void clear() {
    Py_CLEAR(bytes_);
    Py_CLEAR(int_);
  }

 private:
  // A second reference to an answer whose only reference is the one kept here:
  // the count is written, as it is known, rather than raised (a raise looks
  // for an immortal object first, which a kept answer never is).
  static PyObject* second_reference(PyObject* only) {
    only->ob_refcnt = 2;
    return only;
  }

  [[gnu::noinline]] PyObject* keep_bytes(Py_ssize_t size) {
    PyObject* fresh = PyBytes_FromStringAndSize(nullptr, size);
    if (fresh) Py_XSETREF(bytes_, Py_NewRef(fresh));  // freeing a bytes object runs no Python code
    return fresh;
  }

#if PY_VERSION_HEX >= 0x030C0000
  // `magnitude` is not 0: 0 is a small int.
  PyObject* refill_int(bool negative, std::uint64_t magnitude) {
    PyObject* kept = int_;
    if (!kept || Py_REFCNT(kept) != 1) [[unlikely]] {
      // Made as wide as any 64-bit value, so every later value fits in its digits.
      PyObject* fresh = PyLong_FromUnsignedLongLong(~std::uint64_t{0});
      if (!fresh) return nullptr;
      Py_XSETREF(int_, fresh);  // freeing an int runs no Python code
      kept = fresh;
    }
    auto& value = reinterpret_cast<PyLongObject*>(kept)->long_value;
    const std::uintptr_t sign = negative ? 2u : 0u;  // the tag's two low bits: 0 for +, 2 for -
    if (magnitude <= PyLong_MASK) [[likely]] {
      value.ob_digit[0] = static_cast<digit>(magnitude);
      value.lv_tag = (std::uintptr_t{1} << _PyLong_NON_SIZE_BITS) | sign;
      return second_reference(kept);
    }
    std::uintptr_t digits = 0;
    do {
      value.ob_digit[digits++] = static_cast<digit>(magnitude & PyLong_MASK);
      magnitude >>= PyLong_SHIFT;
    } while (magnitude != 0);
    value.lv_tag = (digits << _PyLong_NON_SIZE_BITS) | sign;
    return second_reference(kept);
  }
#endif

  PyObject* bytes_ = nullptr;
  PyObject* int_ = nullptr;
};

#endif

}  // namespace quenlor::py
