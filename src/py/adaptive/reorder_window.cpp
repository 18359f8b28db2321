// ReorderWindow: the window a reader uses to put stamped items back in order,
// on its own, over items from anywhere.
#include <algorithm>
#include <string>

#include "py/adaptive/window_items.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"

namespace quenlor::py {
namespace {

// The window holds the objects it was given rather than copies of their
// bytes: a bytes payload of at most 56 bytes and an int stamp go back out as
// they came in, so taking an item makes one tuple and nothing else (bytes and
// ints cannot change, and hold no references of their own, so holding them
// keeps nothing else alive and forms no cycle). A longer payload, or one of a
// bytes subclass, is held as its first 56 bytes in a bytes of its own; a stamp
// that is not exactly an int, as a new int of its value.
struct HeldItem {
  std::uint64_t stamp = 0;
  std::uint64_t arrival = 0;
  HeldRef payload;    // exactly bytes, at most 56 of them
  HeldRef stamp_int;  // exactly an int, of value `stamp`
};
using HeldWindow = BasicReorderWindow<HeldItem>;

struct WindowValue {
  HeldWindow window;
  // The tuple the last take answered. Once its caller has let go of it, the
  // next take refills it instead of making another, so a stream of takes whose
  // answers are dropped as they are read makes no object at all.
  HeldRef answered;
};

// The arguments as given, once checked: the value orders the window, the
// objects are what the window then holds.
struct StampArg {
  std::uint64_t value = 0;
  PyObject* given = nullptr;
};
struct PayloadArg {
  PyObject* given = nullptr;  // a bytes object: the one given, or the copy of another bytes-like one
  HeldRef copy;
};

// The item to hold for a checked stamp and payload; false with the exception set.
bool hold(const StampArg& stamp, PyObject* payload, HeldItem& out) {
  out.stamp = stamp.value;
  out.stamp_int = HeldRef::adopt(PyLong_CheckExact(stamp.given) ? Py_NewRef(stamp.given)
                                                                  : Ret<std::uint64_t>::convert(stamp.value));
  const Py_ssize_t length = std::min<Py_ssize_t>(PyBytes_GET_SIZE(payload), WindowItem::kPayload);
  out.payload = HeldRef::adopt(PyBytes_CheckExact(payload) && length == PyBytes_GET_SIZE(payload)
                                   ? Py_NewRef(payload)
                                   : PyBytes_FromStringAndSize(PyBytes_AS_STRING(payload), length));
  return out.stamp_int.get() && out.payload.get();
}

// (payload, stamp), handing the item's references to the tuple; a new
// reference or null with the exception set.
PyObject* held_tuple(HeldItem&& item) {
  PyObject* pair = PyTuple_New(2);
  if (!pair) return nullptr;  // the item lets go of both as it goes
  PyTuple_SET_ITEM(pair, 0, item.payload.release());
  PyTuple_SET_ITEM(pair, 1, item.stamp_int.release());
  return pair;
}

PyResult<NewRef> answer(WindowValue& v, std::optional<HeldItem>&& item) {
  if (!item) return NewRef{compat::new_none()};
  if (PyObject* t = v.answered.get(); t && compat::tuple_refillable(t)) {
    PyObject* payload = PyTuple_GET_ITEM(t, 0);
    PyObject* stamp = PyTuple_GET_ITEM(t, 1);
    PyTuple_SET_ITEM(t, 0, item->payload.release());
    PyTuple_SET_ITEM(t, 1, item->stamp_int.release());
    Py_DECREF(payload);  // a bytes and an int: dropping them runs no Python code
    Py_DECREF(stamp);
    return NewRef{Py_NewRef(t)};
  }
  PyObject* t = held_tuple(std::move(*item));
  if (!t) return already_raised();
  v.answered = HeldRef::take(t);
  return NewRef{t};
}

}  // namespace

template <>
struct Arg<StampArg> {
  static bool convert(PyObject* o, StampArg& out) {
    out.given = o;
    return Arg<std::uint64_t>::convert(o, out.value);
  }
};
template <>
struct Arg<PayloadArg> {
  static bool convert(PyObject* o, PayloadArg& out) {
    if (!PyBytes_Check(o)) {  // another bytes-like object: its bytes, in a bytes object of its own
      out.copy = HeldRef::adopt(bytes_copy_of_item(o));
      o = out.copy.get();
      if (!o) return false;
    }
    out.given = o;
    return true;
  }
};
// A (stamp, payload) pair of push_many, held as it is converted: the whole run
// is checked before anything is pushed.
template <>
struct Arg<HeldItem> {
  static bool convert(PyObject* o, HeldItem& out) {
    std::pair<StampArg, PayloadArg> pair;
    if (!Arg<std::pair<StampArg, PayloadArg>>::convert(o, pair)) return false;
    return hold(pair.first, pair.second.given, out);
  }
};

namespace {

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kFloor{"floor", 0, std::numeric_limits<std::uint64_t>::max()};
using Floor = Counted<std::uint64_t, kFloor>;
constexpr SizeRange kCap{"cap", 0, std::numeric_limits<std::uint64_t>::max()};
using Cap = Counted<std::uint64_t, kCap>;

WindowValue window_new(Floor floor, Cap cap) { return WindowValue{HeldWindow(floor, cap), {}}; }

PyResult<void> window_push(WindowValue& v, StampArg stamp, PayloadArg payload) {
  HeldItem item;
  if (!hold(stamp, payload.given, item)) return already_raised();
  v.window.push(std::move(item));
  return {};
}

PyResult<std::uint64_t> window_push_many(WindowValue& v, Seq<HeldItem> items) {
  const std::size_t n = items.items.size();
  PacedRun run("push_many", n);
  for (HeldItem& item : items.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    v.window.push(std::move(item));
  }
  return run.ended(n, n, items);
}

PyResult<NewRef> window_take(WindowValue& v) { return answer(v, v.window.take_ready()); }
PyResult<NewRef> window_flush(WindowValue& v) { return answer(v, v.window.take()); }

PyResult<NewRef> window_flush_all(WindowValue& v) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  // A wide window's flush stops on Ctrl-C, what it took going with the exception.
  TakenPace pace;
  while (auto item = v.window.take()) {
    HeldRef t = HeldRef::adopt(held_tuple(std::move(*item)));
    if (!t.get() || PyList_Append(list.get(), t.get()) != 0) {
      return raise_with_taken(list.get(), "flush_all", RunEnded::ByFailure);  // all but this one
    }
    if (pace.stop_now()) [[unlikely]] return raise_with_taken(list.get(), "flush_all");
  }
  return answer_taken(list.release(), "flush_all");
}

// Any width: past the cap it widens to the cap.
constexpr SizeRange kWindow{"window", 0, std::numeric_limits<std::uint64_t>::max()};
void window_widen_to(WindowValue& v, Counted<std::uint64_t, kWindow> window) { v.window.widen_to(window); }
std::uint64_t window_window(WindowValue& v) { return v.window.window(); }
std::uint64_t window_corrections(WindowValue& v) { return v.window.corrections(); }
std::uint64_t window_len(WindowValue& v) { return v.window.size(); }

std::string window_repr(WindowValue& v) {
  return "<quenlor.ReorderWindow holding " + std::to_string(v.window.size()) + " window=" + std::to_string(v.window.window()) +
         ">";
}

struct ReorderWindowClass {
  using Value = WindowValue;
  static constexpr const char* name = "ReorderWindow";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<ReorderWindowClass>& c) {
    c.doc(
        "ReorderWindow(floor=8, cap=1024)\n--\n\n"
        "The window a reader uses to put items back in order, on its own.\n\n"
        "Items go in with the stamp their sender gave them and come out smallest stamp first,\n"
        "once more than `window` of them are held.\n\n"
        "The window grows by itself when an item turns up further out of order than it covered,\n"
        "and `corrections` counts how often that happened: zero means the starting window was\n"
        "wide enough all along.\n\n"
        "`Ring.ordered_receiver` uses one of these against a ring; this class is the same window\n"
        "over items from anywhere else.");
    c.constructor<&window_new>();
    c.method<&window_push, Borrow::Exclusive>(
        "push($self, stamp, payload)\n--\n\nHold one item, with the stamp its sender gave it.");
    c.producing_run<&window_push_many, Borrow::Exclusive>(
        "push_many($self, items)\n--\n\n"
        "Hold a run of items in one crossing, each a (stamp, payload) pair; answer how many.");
    c.method<&window_take, Borrow::Exclusive>(
        "take($self)\n--\n\n"
        "The next item and its stamp, as (payload, stamp), or None while the window has not yet\n"
        "filled.");
    c.method<&window_flush, Borrow::Exclusive>(
        "flush($self)\n--\n\n"
        "The next item regardless of how full the window is, or None once nothing is held: this\n"
        "is how a stream ends.");
    c.method<&window_flush_all, Borrow::Exclusive>(
        "flush_all($self)\n--\n\nEverything still held, in order, in one crossing.");
    c.method<&window_widen_to, Borrow::Exclusive>(
        "widen_to($self, window)\n--\n\n"
        "Widen the window to at least `window`, which is what a caller does when the number of\n"
        "senders grows.");
    c.getter<&window_window>("window", "The window right now, which growth changes.");
    c.getter<&window_corrections>(
        "corrections",
        "Times an item arrived further out of order than the window covered, each of which widened it.");
    c.len<&window_len>();
    c.repr<&window_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(ReorderWindow, quenlor::py::ReorderWindowClass)
