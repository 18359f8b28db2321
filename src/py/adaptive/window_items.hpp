// What ReorderWindow and OrderedReceiver share: the (payload, stamp) tuples
// they answer.
#pragma once

#include "py/bind/module.hpp"
#include "vrel/adaptive/reorder.hpp"

namespace quenlor::py {

// (payload bytes, stamp), a new reference or null with the exception set.
inline PyObject* item_tuple(const WindowItem& item) {
  PyObject* payload =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(item.payload.data()), static_cast<Py_ssize_t>(item.length));
  PyObject* stamp = payload ? PyLong_FromUnsignedLongLong(item.stamp) : nullptr;
  PyObject* pair = stamp ? PyTuple_New(2) : nullptr;
  if (!pair) {
    Py_XDECREF(payload);
    Py_XDECREF(stamp);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, payload);
  PyTuple_SET_ITEM(pair, 1, stamp);
  return pair;
}

inline PyResult<NewRef> item_or_none(const std::optional<WindowItem>& item) {
  if (!item) return NewRef{compat::new_none()};
  PyObject* t = item_tuple(*item);
  if (!t) return already_raised();
  return NewRef{t};
}

// Appends item_tuple(item) to `list`; false with the exception set.
inline bool append_item(PyObject* list, const WindowItem& item) {
  HeldRef t = HeldRef::adopt(item_tuple(item));
  return t.get() && PyList_Append(list, t.get()) == 0;
}

}  // namespace quenlor::py
