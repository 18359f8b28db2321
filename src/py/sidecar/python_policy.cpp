/*
 * Asks a Python callable which tag an object should run at and reduces whatever happens to an
 * optional tag. `decide` attaches to the interpreter, `call` builds the arguments and makes the
 * call, and `tag_of` reads the answer. An empty result means the tag stays, and it covers an
 * answer of None, a failure and an interpreter that can no longer be entered. Failures are told
 * apart by the PolicyState shared with the registration, where `keep_failure` counts them and
 * stores the latest exception.
 */
#include "py/sidecar/python_policy.hpp"

#include <string>

#include "py/bind/interpreter_gate.hpp"
#include "py/sidecar/observe.hpp"

namespace quenlor::py {

namespace {

constexpr long long kMaxTag = 0xFFFFFFFFLL;

// Null or text that cannot be encoded, such as a lone surrogate, gives an empty string. In the
// second case the Python error stays set, and describe_answer checks for it.
std::string utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = str ? PyUnicode_AsUTF8AndSize(str, &n) : nullptr;
  return s ? std::string(s, static_cast<std::size_t>(n)) : std::string();
}

// repr(answer), or what stands in for it when repr itself raises.
std::string describe_answer(PyObject* answer) {
  if (PyObject* repr = PyObject_Repr(answer)) {
    std::string text = utf8_of(repr);
    Py_DECREF(repr);
    if (!PyErr_Occurred()) return text;
  }
  PyObject* exc = compat::fetch_exception();
  std::string text = "an object whose repr raised ";
  PyObject* qualname = PyType_GetQualName(Py_TYPE(exc));
  text += utf8_of(qualname);
  Py_XDECREF(qualname);
  text += ": ";
  PyObject* str = PyObject_Str(exc);
  if (str) {
    text += utf8_of(str);
    Py_DECREF(str);
  }
  if (!str || PyErr_Occurred()) {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  Py_DECREF(exc);
  return text;
}

// The tag an answer names: an int, or an object with __index__, from 0 to
// 2^32 - 1 (True is 1). None for anything else.
std::optional<std::uint32_t> tag_of(PyObject* answer) {
  if (!PyIndex_Check(answer)) return std::nullopt;
  PyObject* index = PyNumber_Index(answer);
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  // A value too large for long long sets `overflow` without raising. So 4294967295 is accepted,
  // while 4294967296, -1 and 2^70 all end as no tag.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (PyErr_Occurred()) PyErr_Clear();
  if (overflow || v < 0 || v > kMaxTag) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::uint32_t> PythonPolicy::decide(const sidecar::InstanceStats& stats, std::uint32_t tag) {
  // Counted in flight before it looks at the gate: once the interpreter exits,
  // every policy keeps the tag.
  const AttachedHere attached;
  if (!attached) return std::nullopt;
  enter_boundary();
  return call(stats, tag);
}

std::optional<std::uint32_t> PythonPolicy::call(const sidecar::InstanceStats& stats, std::uint32_t tag) {
  // Each step runs only if the one before it succeeded, so a null `answer` always comes with the
  // exception of the first step that failed.
  PyObject* args[2] = {new_instance_stats(stats), nullptr};
  if (args[0]) args[1] = PyLong_FromUnsignedLong(tag);
  PyObject* answer = args[1] ? PyObject_Vectorcall(callable_.get(), args, 2, nullptr) : nullptr;
  Py_XDECREF(args[0]);
  Py_XDECREF(args[1]);
  if (!answer) {
    keep_failure(compat::fetch_exception());
    return std::nullopt;
  }
  if (answer == Py_None) {
    Py_DECREF(answer);
    return std::nullopt;
  }
  if (auto t = tag_of(answer)) {
    Py_DECREF(answer);
    return t;
  }
  const std::string message =
      "a policy answers a tag, an int from 0 to 4294967295, or None; it answered " + describe_answer(answer);
  Py_DECREF(answer);
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  PyObject* exc = text ? PyObject_CallOneArg(PyExc_TypeError, text) : nullptr;
  Py_XDECREF(text);
  // If the TypeError itself cannot be built, the exception raised by that attempt is kept in its
  // place.
  keep_failure(exc ? exc : compat::fetch_exception());
  return std::nullopt;
}

// Takes over the caller's reference to `exc`. A null still counts as a failure but leaves the
// previously stored exception in place.
void PythonPolicy::keep_failure(PyObject* exc) {
  state_->policy_errors.fetch_add(1, std::memory_order_acq_rel);
  if (exc) state_->last_policy_error.store(make_shared_value<HeldRef>(HeldRef::adopt(exc)));
}

}  // namespace quenlor::py
