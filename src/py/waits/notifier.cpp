// NotifierSet and Notifier: wake-ups between processes that an event loop can watch.
#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/timeouts.hpp"
#include "vrel/files/refusal_notes.hpp"
#include "vrel/waits/notifier.hpp"

namespace quenlor::py {
namespace {

// An absent timeout leaves millis empty, and so does one for which past_the_clock holds; both wait
// without a limit. A timeout the conversion refuses ends the call with an error before the
// notifier is touched. A result of 0 ms only polls, and a larger one blocks through interruptible.
PyResult<bool> notifier_wait(Notifier& self, std::optional<double> timeout) {
  std::optional<int> millis;
  if (timeout) {
    millis = notifier_wait_millis(*timeout);
    if (!millis) return refused_seconds("the timeout must not be negative", *timeout);
    // Runs after the refusal, so a negative timeout is reported and not turned into an endless
    // wait.
    if (past_the_clock(*timeout)) millis.reset();  // as every call that takes None: no limit
  }
  // An empty millis has to fail this test before it is dereferenced, which sends an unlimited wait
  // on to the blocking path.
  if (millis && *millis == 0) return self.wait(0);  // a poll that cannot block: no need to detach
  // millis is passed on still optional, since an empty one is how the wait learns that it has no
  // limit.
  return interruptible([&](const Interrupt& stop) { return self.wait(millis, stop); });
}
void notifier_drain(Notifier& self) { self.drain(); }
bool notifier_is_signaled(Notifier& self) { return self.is_signaled(); }
int notifier_native(Notifier& self) { return self.native(); }
std::uint32_t notifier_index(Notifier& self) { return self.index(); }
// With index 3 and a signal pending, the text between the angle brackets is "quenlor.Notifier 3
// signaled", otherwise "quenlor.Notifier 3 quiet". It is a snapshot: another process may signal
// just afterwards.
std::string notifier_repr(Notifier& self) {
  return "<quenlor.Notifier " + std::to_string(self.index()) + (self.is_signaled() ? " signaled>" : " quiet>");
}

// define registers no constructor, unlike NotifierSetClass; the Python object comes from
// notifier_set_attach, which wraps a freshly attached Notifier.
struct NotifierClass {
  using Value = Notifier;
  static constexpr const char* name = "Notifier";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<NotifierClass>& c) {
    c.doc("One process's end of a notifier set: it waits, and a signal from any\n"
          "process wakes it.\n"
          "\n"
          "Reaching an event loop: the awaitable form is `quenlor.aio.wait`, in the\n"
          "Python package that wraps this module. `native` hands out the notifier's\n"
          "file descriptor, which becomes readable on a signal; an event loop's\n"
          "reader registration (`loop.add_reader` in asyncio) accepts it, and\n"
          "waiting there occupies no thread. Use `native` only to hand the notifier\n"
          "to something that knows what to do with a descriptor. `wait` blocks the\n"
          "calling thread; the awaitable form does not.\n"
          "\n"
          "A signal stays pending until `drain()`: `wait` answers True at once and the\n"
          "descriptor stays readable. So an event loop's reader callback calls `drain()`\n"
          "first; without it one signal runs the callback over and over (tens of\n"
          "thousands of times in 0.1 s).");
    // The part before the "--" line follows CPython's text signature convention: inspect.signature
    // reads it, and help shows the rest as the description. Keep the marker and the blank line
    // after it exact, or the signature turns into ordinary text.
    c.method<&notifier_wait>(
        "wait($self, timeout=None)\n--\n\n"
        "Wait for a signal, up to `timeout` seconds, and say whether one\n"
        "arrived. The interpreter is detached while waiting, so other\n"
        "Python threads keep running.");
    c.method<&notifier_drain>(
        "drain($self)\n--\n\n"
        "Clear a pending signal, so the next wait blocks rather than\n"
        "returning at once on a signal already consumed.");
    c.getter<&notifier_is_signaled>("is_signaled", "Whether a signal is pending right now.");
    c.getter<&notifier_native>("native",
                               "The notifier's native object as an integer: its file descriptor.\n"
                               "See the class note before handing it to an event loop.");
    c.getter<&notifier_index>("index", "This notifier's place in the set.");
    c.repr<&notifier_repr>();
  }
};

PyResult<NotifierSet> notifier_set_new(FsPath path) {
  auto made = NotifierSet::create_or_attach(path);
  if (!made) return os_error("opening the notifier set", made.error());
  // Moves the set out of the local result; returning *made as it stands would ask for a copy.
  return std::move(*made);
}

// A refusal names the set's path, and the FIFO beside it that the attach met, as a
// refusal of a call given the path does.
PyResult<Instance<NotifierClass>> notifier_set_attach(NotifierSet& self) {
  // Constructed before the attach although it is not passed to it, because the failure branch
  // reads from it what was met during that call. Declared any later, it would not exist while the
  // attach runs.
  RefusalNotes found;
  auto notifier = self.attach();
  if (!notifier) {
    auto err = os_error("attaching a notifier", notifier.error());
    // Adds the notes to the error held inside err, so this must come before err is returned.
    note_path(err.error(), self.path(), found.text(), found.file());
    return err;
  }
  return Instance<NotifierClass>{std::move(*notifier)};
}

std::uint64_t notifier_set_signal(NotifierSet& self) { return self.signal(); }
std::uint32_t notifier_set_attached(NotifierSet& self) { return self.attached(); }
// Reads the count at the moment of the call, so with two notifiers attached the text holds
// "quenlor.NotifierSet 2 attached".
std::string notifier_set_repr(NotifierSet& self) {
  return "<quenlor.NotifierSet " + std::to_string(self.attached()) + " attached>";
}

struct NotifierSetClass {
  using Value = NotifierSet;
  static constexpr const char* name = "NotifierSet";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<NotifierSetClass>& c) {
    c.doc("NotifierSet(path)\n--\n\n"
          "A set of notifiers on one file: any process can signal it, and every\n"
          "attached notifier wakes.");
    c.constructor<&notifier_set_new>();
    c.method<&notifier_set_attach>("attach($self)\n--\n\nAttach a notifier of this process's own.");
    c.method<&notifier_set_signal>(
        "signal($self)\n--\n\nWake every attached notifier, and say how many were signaled.");
    c.getter<&notifier_set_attached>("attached", "How many notifiers are attached.");
    c.repr<&notifier_set_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

// Stands at global scope, after both namespaces close, hence the qualified names. The two structs
// have internal linkage, so these lines must stay in the same source file as their definitions.
QUENLOR_CLASS(NotifierSet, quenlor::py::NotifierSetClass)
QUENLOR_CLASS(Notifier, quenlor::py::NotifierClass)
