// What ReorderWindow and OrderedReceiver share: the (stamp, payload) pairs
// they take and the (payload, stamp) tuples they answer.
#pragma once

#include <cstring>

#include "py/bind/module.hpp"
#include "vrel/adaptive/reorder.hpp"

namespace quenlor::py {

// A payload of any bytes-like object, its first 56 bytes copied.
struct WindowPayload {
  std::uint64_t length = 0;
  std::array<std::byte, WindowItem::kPayload> bytes{};
  void fill(const void* data, std::size_t n) {
    length = std::min<std::uint64_t>(n, WindowItem::kPayload);
    if (length != 0) std::memcpy(bytes.data(), data, length);
  }
};
template <>
struct Arg<WindowPayload> {
  static bool convert(PyObject* o, WindowPayload& out) { return convert_item(o, out, false); }
};

// A (stamp, payload) pair of push_many, copied whole (the payload cut to 56
// bytes) while it is converted, so nothing of the caller's objects is kept.
struct StampedPayload {
  std::uint64_t stamp = 0;
  std::uint64_t length = 0;
  std::array<std::byte, WindowItem::kPayload> payload{};
};

template <>
struct Arg<StampedPayload> {
  static bool convert(PyObject* o, StampedPayload& out) {
    std::pair<std::uint64_t, WindowPayload> pair;
    if (!Arg<std::pair<std::uint64_t, WindowPayload>>::convert(o, pair)) return false;
    out.stamp = pair.first;
    out.length = pair.second.length;
    out.payload = pair.second.bytes;
    return true;
  }
};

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
