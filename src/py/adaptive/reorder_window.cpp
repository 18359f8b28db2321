// ReorderWindow: the window a reader uses to put stamped items back in order,
// on its own, over items from anywhere.
#include <string>

#include "py/adaptive/window_items.hpp"

namespace quenlor::py {
namespace {

ReorderWindow window_new(std::uint64_t floor, std::uint64_t cap) { return ReorderWindow(floor, cap); }

void window_push(ReorderWindow& w, std::uint64_t stamp, BytesRef payload) { w.push(stamp, std::as_bytes(payload.data)); }

// The whole run is converted before anything is pushed.
std::uint64_t window_push_many(ReorderWindow& w, Seq<StampedPayload> items) {
  for (const StampedPayload& item : items.items) {
    w.push(item.stamp, std::span<const std::byte>(item.payload.data(), item.length));
  }
  return items.items.size();
}

PyResult<NewRef> window_take(ReorderWindow& w) { return item_or_none(w.take_ready()); }
PyResult<NewRef> window_flush(ReorderWindow& w) { return item_or_none(w.take()); }

PyResult<NewRef> window_flush_all(ReorderWindow& w) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  while (auto item = w.take()) {
    if (!append_item(list.get(), *item)) return already_raised();  // what was taken goes with it
  }
  return NewRef{Py_NewRef(list.get())};
}

void window_widen_to(ReorderWindow& w, std::uint64_t window) { w.widen_to(window); }
std::uint64_t window_window(ReorderWindow& w) { return w.window(); }
std::uint64_t window_corrections(ReorderWindow& w) { return w.corrections(); }
std::uint64_t window_len(ReorderWindow& w) { return w.size(); }

std::string window_repr(ReorderWindow& w) {
  return "<quenlor.ReorderWindow holding " + std::to_string(w.size()) + " window=" + std::to_string(w.window()) +
         ">";
}

struct ReorderWindowClass {
  using Value = ReorderWindow;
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
    c.method<&window_push_many, Borrow::Exclusive>(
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
