#include "py/bind/carried.hpp"

#include <string_view>

namespace quenlor::py {

namespace {

// Adds `text` as a note of `exc`: null when it took, else the refusal (a new reference).
PyObject* add_note(PyObject* exc, const std::string& text) {
  if (PyObject* r = PyObject_CallMethod(exc, "add_note", "s", text.c_str())) {
    Py_DECREF(r);
    return nullptr;
  }
  PyObject* refusal = compat::fetch_exception();
  return refusal ? refusal : Py_NewRef(Py_None);
}

// What an object says of itself: its str, or its repr where that is empty (SystemExit()).
std::string said_by(PyObject* o) {
  std::string text;
  for (auto shown : {&PyObject_Str, &PyObject_Repr}) {
    if (PyObject* s = o ? shown(o) : nullptr) {
      if (const char* chars = PyUnicode_AsUTF8(s)) text = chars;
      Py_DECREF(s);
    }
    PyErr_Clear();
    if (!text.empty()) break;
  }
  return text.empty() ? "?" : text;
}

// The exception named for a report: "KeyboardInterrupt" or "Sealed('from the handler')".
std::string named(PyObject* exc) {
  const std::string type = Py_TYPE(exc)->tp_name;
  const std::string words = said_by(exc);
  return words == "?" || words == type + "()" ? type : type + " (" + words + ")";
}

std::string filled(std::string text, std::string_view token, const std::string& with) {
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size())) {
    text.replace(at, token.size(), with);
  }
  return text;
}

// Says `text` through the unraisable hook, with `refusal` as the exception it reports
// (sys.unraisablehook gets both; the default hook writes them to standard error).
void report_unraisable(const std::string& text, PyObject* refusal) {
  compat::restore_exception(Py_NewRef(refusal));
  const std::string line = "quenlor: " + text;
#if PY_VERSION_HEX >= 0x030D0000
  PyErr_FormatUnraisable("%s", line.c_str());
#else
  PyObject* said = PyUnicode_FromString(line.c_str());
  PyErr_WriteUnraisable(said);
  Py_XDECREF(said);
#endif
  PyErr_Clear();
}

}  // namespace

void carry_on_raised(const char* name, PyObject* value, const CarriedNotes& notes) {
  PyObject* exc = compat::fetch_exception();
  if (!exc) return;
  if (PyObject_SetAttrString(exc, name, value) == 0) {
    if (PyObject* refusal = add_note(exc, notes.carried)) Py_DECREF(refusal);  // the attribute says it
  } else {
    PyObject* refusal = compat::fetch_exception();
    const std::string why = said_by(refusal);
    if (refusal) PyException_SetContext(exc, refusal);  // steals the reference
    if (PyObject* note_refused = add_note(exc, filled(notes.refused, "{why}", why))) {
      report_unraisable(filled(filled(notes.unsaid, "{why}", why), "{exc}", named(exc)), note_refused);
      Py_DECREF(note_refused);
    }
  }
  compat::restore_exception(exc);
}

}  // namespace quenlor::py
