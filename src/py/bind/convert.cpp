#include "py/bind/convert.hpp"

#include <cstring>

#include "py/bind/boundary.hpp"

namespace quenlor::py {

bool wrong_type(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  // The type's own name, as the expected name is given ("Vec", not "quenlor.Vec").
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
  Py_DECREF(name);
  return false;
}

bool convert_fs_path(PyObject* o, std::string& out) {
  PyObject* text = PyUnicode_Check(o) ? Py_NewRef(o) : nullptr;
  if (!text) {
    if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) {
      return wrong_type(o, "PathLike");
    }
    text = PyOS_FSPath(o);
    if (!text) return false;
    if (!PyUnicode_Check(text)) {  // a bytes path: the files here are named by text
      Py_DECREF(text);
      return wrong_type(o, "str");
    }
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (s) out.assign(s, static_cast<std::size_t>(n));
  Py_DECREF(text);
  return s != nullptr;
}

bool convert_u64(PyObject* o, std::uint64_t& out) {
  if (PyLong_Check(o)) {
    out = PyLong_AsUnsignedLongLong(o);
    return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
  }
  PyObject* index = PyNumber_Index(o);
  if (!index) return false;
  out = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

static_assert(sizeof(long) == sizeof(std::int64_t), "a C long holds a signed 64-bit argument");

bool convert_i64(PyObject* o, std::int64_t& out) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_long_in_range(PyObject* o, long lo, long hi, long& out) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v > hi) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  if (v < lo) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  out = v;
  return true;
}

bool convert_bool(PyObject* o, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  // numpy's bool scalar is accepted too, without importing numpy.
  const char* name = Py_TYPE(o)->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return wrong_type(o, "bool");
}

PyObject* sequence_for_run(PyObject* o) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return nullptr;
  }
  if (!PySequence_Check(o)) {
    // Registered with collections.abc.Sequence without the sequence protocol.
    static OnceObject cell;
    PyObject* abc_sequence = cell.get([] {
      PyObject* mod = PyImport_ImportModule("collections.abc");
      if (!mod) return static_cast<PyObject*>(nullptr);
      PyObject* seq = PyObject_GetAttrString(mod, "Sequence");
      Py_DECREF(mod);
      return seq;
    });
    if (!abc_sequence) return nullptr;
    int is = PyObject_IsInstance(o, abc_sequence);
    if (is < 0) return nullptr;
    if (!is) {
      wrong_type(o, "Sequence");
      return nullptr;
    }
  }
  return PySequence_Tuple(o);
}

bool convert_bytes_copy(PyObject* o, std::vector<std::uint8_t>& out) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    // Held against concurrent resizing while it is copied.
    QUENLOR_BEGIN_CRITICAL_SECTION(o);
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out.assign(p, p + PyByteArray_GET_SIZE(o));
    QUENLOR_END_CRITICAL_SECTION();
    return true;
  }
  HeldRef items = HeldRef::adopt(sequence_for_run(o));
  if (!items.get()) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    long v = 0;
    if (!convert_long_in_range(PyTuple_GET_ITEM(items.get(), i), 0, 255, v)) return false;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  }
  return true;
}

}  // namespace quenlor::py
