// OrderedReceiver: a reader bound to its thread that hands a stamped ring's
// items back in the order their senders made them.
#include "py/adaptive/ordered_receiver.hpp"

#include <string>

#include "py/adaptive/ring_ids.hpp"
#include "py/adaptive/window_items.hpp"
#include "py/bind/interruptible.hpp"
#include "py/bind/taken_run.hpp"

namespace quenlor::py {
namespace {

struct ReceiverValue {
  OrderedReader reader;
  HeldRef ring_object;  // keeps the Ring, and so its ring, alive
};

PyResult<NewRef> receiver_recv(ReceiverValue& r) {
  auto stepped = r.reader.step();
  if (!stepped) return ring_failed("receiving", stepped.error(), *r.reader.ring());
  return item_or_none(stepped->item);
}

// What the window still holds, after what `list` took already. A wide window's
// flush stops on Ctrl-C, what was taken going with the exception (as with a
// failure part way).
PyResult<NewRef> take_rest(OrderedReader& reader, PyObject* list, const char* call) {
  TakenPace pace;
  while (auto item = reader.flush()) {
    if (!append_item(list, *item)) return raise_with_taken(list, call, RunEnded::ByFailure);
    if (pace.stop_now()) [[unlikely]] return raise_with_taken(list, call);
  }
  return answer_taken(Py_NewRef(list), call);
}

PyResult<NewRef> receiver_drain(ReceiverValue& r, std::uint64_t max_items) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  // Until the ring has nothing to give, so the cost follows the items taken,
  // and at most max_items reads, so a sender that keeps writing cannot hold
  // the call open; a long run still stops on Ctrl-C.
  AttachedPacer pacer(1024);
  for (std::uint64_t i = 0; i < max_items; ++i) {
    if (pacer.stop_now()) return raise_with_taken(list.get(), "drain");
    auto stepped = r.reader.step();
    if (!stepped) {
      // What was taken goes out with the rest; the damage, which stays, is said by the next call.
      if (PyList_GET_SIZE(list.get()) != 0) break;
      return ring_failed("receiving", stepped.error(), *r.reader.ring());
    }
    if (stepped->item && !append_item(list.get(), *stepped->item)) {
      return raise_with_taken(list.get(), "drain", RunEnded::ByFailure);
    }
    if (!stepped->drew) break;
  }
  return take_rest(r.reader, list.get(), "drain");
}

PyResult<NewRef> receiver_flush(ReceiverValue& r) { return item_or_none(r.reader.flush()); }

PyResult<NewRef> receiver_flush_all(ReceiverValue& r) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  return take_rest(r.reader, list.get(), "flush_all");
}

std::string_view receiver_strategy(ReceiverValue& r) { return receive_strategy_name(r.reader.strategy()); }
std::uint64_t receiver_corrections(ReceiverValue& r) { return r.reader.corrections(); }

std::string receiver_repr(ReceiverValue& r) {
  return "<quenlor.OrderedReceiver " + std::string(receive_strategy_name(r.reader.strategy())) +
         " corrections=" + std::to_string(r.reader.corrections()) + ">";
}

}  // namespace

struct OrderedReceiverClass {
  using Value = ReceiverValue;
  static constexpr const char* name = "OrderedReceiver";
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<OrderedReceiverClass>& c) {
    c.doc(
        "A reader that delivers a ring's items in the order their senders made them, built by\n"
        "`Ring.ordered_receiver`.\n\n"
        "Under the buffering strategy an item is held back until the window behind it has\n"
        "filled, so at the end of a stream a tail is still inside the receiver: `flush` is what\n"
        "releases it, and a reader that stops at the first None from `recv` loses that tail.\n"
        "Only the thread that made it may use it.");
    c.method<&receiver_recv, Borrow::Exclusive>(
        "recv($self)\n--\n\n"
        "The next item and its stamp, as (payload, stamp), or None while the window is still\n"
        "filling or nothing is waiting. The two Nones cannot be told apart, which is why a stream\n"
        "that ends must finish with `flush_all`, and why `drain` is the easier shape.");
    c.method<&receiver_drain, Borrow::Exclusive>(
        "drain($self, max_items=4096)\n--\n\n"
        "Everything the ring holds now plus everything the window still holds back, in order, in\n"
        "one crossing: the whole of a stream, and the shape to reach for, `recv` alone answering\n"
        "None both while the window fills and when the ring is empty. The reads end at the first\n"
        "that finds nothing, and `max_items` bounds how many there are, so a sender that keeps\n"
        "writing cannot hold the call open.");
    c.method<&receiver_flush, Borrow::Exclusive>(
        "flush($self)\n--\n\n"
        "The next item held back in the window, or None once it is empty; call it in a loop at\n"
        "the end of a stream.");
    c.method<&receiver_flush_all, Borrow::Exclusive>(
        "flush_all($self)\n--\n\n"
        "Everything still held, in order, for a caller that would rather end a stream in one\n"
        "crossing than a loop of them.");
    c.getter<&receiver_strategy>(
        "strategy", "Which strategy this receiver picked: \"reorder\", \"strict\" or \"direct\".");
    c.getter<&receiver_corrections>(
        "corrections",
        "How many times the window had to grow because an item arrived further out of order than the window "
        "covered; zero means the window was wide enough throughout.");
    c.repr<&receiver_repr>();
  }
};

PyResult<NewRef> new_ordered_receiver(PyObject* ring_object, SharedAdaptiveRing ring, std::uint64_t consumer) {
  auto reader = OrderedReader::make(std::move(ring), consumer);
  if (!reader) return os_error("making an ordered receiver", reader.error());
  PyObject* made = make_instance<OrderedReceiverClass>(ReceiverValue{std::move(*reader), HeldRef::take(ring_object)});
  if (!made) return already_raised();
  return NewRef{made};
}

}  // namespace quenlor::py

QUENLOR_CLASS(OrderedReceiver, quenlor::py::OrderedReceiverClass)
