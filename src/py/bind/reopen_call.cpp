// What a pickling refusal names: the call that opens the object again in another
// process, with the arguments the object was made with.
#include <string>
#include <utility>
#include <vector>

#include "py/bind/class.hpp"

namespace quenlor::py::detail {

namespace {

// Whether repr(v) is a literal that makes v again: None, a bool, an int, a float, a
// str, or a tuple of them (a tuple cannot change under the words that name it).
bool literal(PyObject* v, int depth = 0) {
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v)) {
    return true;
  }
  if (depth < 4 && PyTuple_CheckExact(v)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) {
      if (!literal(PyTuple_GET_ITEM(v, i), depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// A new reference to what is kept of an argument: a path-like one as its text, a list
// as a tuple copied from it (the caller may change the list later), any other literal
// as it is; null for the rest.
PyObject* kept_value(const std::string& name, PyObject* v) {
  if (names_a_path(name) && !PyUnicode_Check(v) && !PyBytes_Check(v)) {
    PyObject* text = PyOS_FSPath(v);
    if (!text) PyErr_Clear();
    return text;
  }
  HeldRef kept = HeldRef::adopt(PyList_CheckExact(v) ? PySequence_Tuple(v) : Py_NewRef(v));
  if (!kept.get()) {
    PyErr_Clear();
    return nullptr;
  }
  return literal(kept.get()) ? Py_NewRef(kept.get()) : nullptr;
}

bool wanted(const Signature& reopen, const std::string& name) {
  for (std::size_t i = 1; i < reopen.names.size(); ++i) {
    if (reopen.names[i] == name) return true;
  }
  return false;
}

// "name=repr(v)", or nothing when repr fails.
bool append_argument(std::string& out, const std::string& name, PyObject* v) {
  HeldRef text = HeldRef::adopt(PyObject_Repr(v));
  if (!text.get()) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  out += name;
  out += '=';
  out.append(s, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

void keep_made_with(PyObject*& kept, const Signature& made_by, const Signature& reopen, PyObject* const* given,
                    Py_ssize_t count) {
  HeldRef args = HeldRef::adopt(PyDict_New());
  if (!args.get()) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < made_by.size(); ++i) {
    const std::string& name = made_by.names[static_cast<std::size_t>(i)];
    if (!wanted(reopen, name)) continue;
    PyObject* v = i < count && given[i] ? given[i] : made_by.defaults[static_cast<std::size_t>(i)];
    if (!v) continue;
    HeldRef value = HeldRef::adopt(kept_value(name, v));
    if (value.get() && PyDict_SetItemString(args.get(), name.c_str(), value.get()) < 0) PyErr_Clear();
  }
  Py_XSETREF(kept, PyDict_GET_SIZE(args.get()) > 0 ? Py_NewRef(args.get()) : nullptr);
}

std::string reopen_call_text(PyObject* self, PyObject* made_with, const std::string& head, const Signature& reopen,
                             const std::vector<std::pair<std::string, std::string>>& getters) {
  std::string out = head + "(" + reopen.names[0];
  for (std::size_t i = 1; i < reopen.names.size(); ++i) {
    const std::string& name = reopen.names[i];
    out += ", ";
    // The argument it was made with, unless that was None: a None the constructor
    // settles (max_permits=None: the initial count) is no value the attach takes,
    PyObject* given = made_with ? PyDict_GetItemString(made_with, name.c_str()) : nullptr;
    if (given && given != Py_None && append_argument(out, name, given)) continue;
    // so then what its getter answers,
    std::string getter = name;
    for (const auto& [param, from] : getters) {
      if (param == name) getter = from;
    }
    HeldRef answer = HeldRef::adopt(PyObject_GetAttrString(self, getter.c_str()));
    if (!answer.get()) PyErr_Clear();
    if (answer.get() && literal(answer.get()) && append_argument(out, name, answer.get())) continue;
    if (given && append_argument(out, name, given)) continue;
    // else the parameter's default, or its bare name.
    if (PyObject* d = reopen.defaults[i]; d && append_argument(out, name, d)) continue;
    out += name;
  }
  out += ')';
  return out;
}

}  // namespace quenlor::py::detail
