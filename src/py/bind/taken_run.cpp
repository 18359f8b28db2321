#include "py/bind/taken_run.hpp"

#include <string>

#include "py/bind/compat.hpp"
#include "py/bind/errors.hpp"

namespace quenlor::py {

namespace {

// Adds `text` as a note of `exc`; a note that does not take is let go.
void add_note(PyObject* exc, const std::string& text) {
  if (PyObject* r = PyObject_CallMethod(exc, "add_note", "s", text.c_str())) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
}

}  // namespace

std::unexpected<PendingError> raise_with_taken(PyObject* items, const char* call, RunEnded why) {
  const Py_ssize_t n = PyList_GET_SIZE(items);
  if (n == 0) return already_raised();
  PyObject* exc = compat::fetch_exception();
  if (!exc) return already_raised();
  const std::string count = std::to_string(n) + (n == 1 ? " item" : " items");
  if (PyObject_SetAttrString(exc, "items", items) == 0) {
    add_note(exc, std::string(call) + (why == RunEnded::BySignal ? " was stopped by a signal" : " failed") +
                      " after taking " + count + ": they are this exception's items");
  } else {
    // The exception takes no attribute: say what was lost, and why, on the one raised.
    PyObject* refusal = compat::fetch_exception();
    std::string why_not = "?";
    if (PyObject* text = refusal ? PyObject_Str(refusal) : nullptr) {
      if (const char* s = PyUnicode_AsUTF8(text)) why_not = s;
      Py_DECREF(text);
    }
    PyErr_Clear();
    if (refusal) {
      PyException_SetContext(exc, refusal);  // steals the reference
    }
    add_note(exc, std::string(call) + " took " + count + " before this exception, which could not carry them (" +
                      why_not + "): they are lost");
  }
  compat::restore_exception(exc);
  return already_raised();
}

}  // namespace quenlor::py
