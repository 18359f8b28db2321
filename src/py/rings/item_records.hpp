// Items of the length-prefixed record queues (Channel, WorkQueue): the conversions of
// an item on its way into a record, of a run of them, and of records taken back out,
// with the one refusal of an item too long for a record.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "py/bind/module.hpp"
#include "vrel/rings/shared_ring.hpp"

namespace quenlor::py {

// An item on its way into a record, and the item's own length, which may exceed what
// a record holds (its bytes are then not copied, and the body refuses it in its turn).
struct OutgoingItem {
  ItemRecord record;
  std::size_t length = 0;

  void fill(const void* data, std::size_t n) {
    length = n;
    if (n <= ItemRecord::kMaxItem) record = ItemRecord::of({static_cast<const std::uint8_t*>(data), n});
  }
};
// An element of a run: any bytes-like object, or a sequence of ints.
struct RunItem : OutgoingItem {};
// A record taken out (its length already checked), answered as bytes.
struct ReceivedItem {
  ItemRecord record;
};
// The same for a receive whose usual answer is an item, which is then most of what the
// call costs (the adaptive queue's): made unzeroed, for the receive copies a whole record
// into it before anyone reads it, and copied into its answer inline. Not for a receive
// whose usual answer is None (a Channel's empty poll): the inline copy grows the call's
// trampoline past what the compiler inlines, and the poll would pay a second frame.
struct TakenItem {
  union {
    ItemRecord record;
  };
  TakenItem() noexcept {}
};
struct ReceivedRun {
  std::vector<ItemRecord> records;
};

inline PyObject* item_bytes(const ItemRecord& r) {
  auto item = r.item();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(item.data()), static_cast<Py_ssize_t>(item.size()));
}

// What takes an item longer than a record: the module's answers, for the refusal's note.
inline constexpr const char kLongerItems[] =
    "for longer items (file paths, say) keep the bytes in an Arena, whose intern_bytes answers an int "
    "reference, and send the reference as 8 bytes (reference.to_bytes(8, 'little')) for the receiver's "
    "Arena.get_bytes; or send them as frames of up to 8,192 bytes on a Ring that is not stamped "
    "(send_frame, recv_frame)";

// ValueError "a value here is at most 52 bytes, got {}" for an item too long for a record,
// with a note on what takes longer ones; built out of line, off the sending path.
[[gnu::noinline, gnu::cold]] inline std::unexpected<PendingError> item_too_long_refusal(std::size_t length) {
  auto refused = value_error("a value here is at most " + std::to_string(ItemRecord::kMaxItem) + " bytes, got " +
                             std::to_string(length));
  refused.error().with_note(kLongerItems);
  return refused;
}
inline PyResult<void> check_item_size(const OutgoingItem& item) {
  if (item.length <= ItemRecord::kMaxItem) [[likely]] return {};
  return item_too_long_refusal(item.length);
}

// `item`: any bytes-like object, as every item argument.
template <>
struct Arg<OutgoingItem> {
  [[gnu::always_inline]] static bool convert(PyObject* o, OutgoingItem& out) { return convert_item(o, out, false); }
};
template <>
struct Arg<RunItem> {
  static bool convert(PyObject* o, RunItem& out) { return convert_run_element(o, out); }
};
template <>
struct Ret<ReceivedItem> {
  static PyObject* convert(const ReceivedItem& r, SpareAnswers& answers) {
    auto item = r.record.item();
    return answers.bytes_of(item.data(), static_cast<Py_ssize_t>(item.size()));
  }
  static PyObject* convert(const ReceivedItem& r) { return item_bytes(r.record); }
};
template <>
struct Ret<TakenItem> {
  static PyObject* convert(const TakenItem& r, SpareAnswers& answers) {
    auto item = r.record.item();
    return answers.short_bytes_of(item.data(), item.size());
  }
  static PyObject* convert(const TakenItem& r) { return item_bytes(r.record); }
};
// Appends each of `records` to `list` as bytes: false with the exception set on a failure.
inline bool append_records(PyObject* list, std::span<const ItemRecord> records) {
  for (const ItemRecord& r : records) {
    PyObject* item = item_bytes(r);
    if (!item) return false;
    const int appended = PyList_Append(list, item);
    Py_DECREF(item);
    if (appended < 0) return false;
  }
  return true;
}

template <>
struct Ret<ReceivedRun> {
  static PyObject* convert(const ReceivedRun& run) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(run.records.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < run.records.size(); ++i) {
      PyObject* item = item_bytes(run.records[i]);
      if (!item) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }
};

}  // namespace quenlor::py
