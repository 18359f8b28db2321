// Condvar: a condition variable shared between processes, waited on with a
// Python predicate.
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/timeouts.hpp"
#include "vrel/coordination/shared_condvar.hpp"

namespace quenlor::py {
namespace {

// The predicate as the wait's check: the wait runs detached, and each check
// attaches, calls the predicate, takes its truth value and detaches again. A
// predicate that raises ends the wait as a true one would; its exception is
// kept and raised once the wait is over. Once the interpreter exits, the
// predicate is not called and the wait ends.
class PredicateCheck {
 public:
  // The predicate is borrowed, not retained, so the caller must hold a reference for as long as
  // this object is used; `condvar_wait_for` does so through its own argument. The exception in
  // `raised_` is the only reference owned here.
  explicit PredicateCheck(PyObject* predicate) : predicate_(predicate) {}
  // A copy would share `raised_`, and both destructors would release it.
  PredicateCheck(const PredicateCheck&) = delete;
  PredicateCheck& operator=(const PredicateCheck&) = delete;
  // Must run attached, which holds because the object is a local of `condvar_wait_for` and dies
  // after the wait has returned. An exception still kept at that point, as when Ctrl-C ended the
  // wait, is dropped here.
  ~PredicateCheck() { Py_XDECREF(raised_); }

  bool operator()() {
    // Declared first so that it is destroyed last: each Python call below, the release of the
    // answer included, happens while attached.
    const AttachedHere attached;
    if (!attached) return true;
    // Starts at -1 so that a call that raised looks the same as a `PyObject_IsTrue` that failed,
    // and the one test below catches both.
    int truth = -1;
    if (PyObject* answer = PyObject_CallNoArgs(predicate_)) {
      truth = PyObject_IsTrue(answer);
      Py_DECREF(answer);
    }
    // Takes the exception out of the thread, so none is pending when the wait detaches again.
    if (truth < 0) raised_ = compat::fetch_exception();
    // Of the three values, 1 and -1 end the wait and 0 lets it go on.
    return truth != 0;
  }

  // Attached: puts the kept exception back, if there is one.
  bool restore_raised() {
    if (!raised_) return false;
    // Restoring gives the reference away, so the member is nulled in the same step to keep the
    // destructor from releasing it again.
    compat::restore_exception(std::exchange(raised_, nullptr));
    return true;
  }

 private:
  PyObject* predicate_;
  PyObject* raised_ = nullptr;
};

PyResult<SharedCondvar> condvar_new(FsPath path) {
  auto made = SharedCondvar::create_or_attach(path);
  if (!made) return os_error("opening the condition", made.error());
  return std::move(*made);
}

// `define` sits inside the class body and names `condvar_open`, which in turn returns an instance
// of that class. Declaring both here breaks the circle, and the function's body follows once the
// class is complete.
struct CondvarClass;
PyResult<Instance<CondvarClass>> condvar_open(FsPath path);

PyResult<bool> condvar_wait_for(SharedCondvar& self, AnyObject predicate, std::optional<double> timeout) {
  // Fixed once, before the wait, so wake-ups that find the predicate false do not extend the
  // timeout. A timeout that is refused returns before the predicate has been called.
  auto deadline = positive_timeout_deadline(timeout);
  if (!deadline) return std::unexpected(deadline.error());
  PredicateCheck check(predicate.obj);
  // Two results are nested here: the outer one fails when a signal ended the wait, and the inner
  // one is the condition's own answer or error. `check` stays outside the lambda because it is
  // asked for its exception afterwards.
  auto waited = interruptible([&](const Interrupt& stop) { return self.wait(check, *deadline, stop); });
  if (!waited) return std::unexpected(waited.error());  // Ctrl-C
  // Has to come before the inner answer is read. A predicate that raised ended the wait as a true
  // one does, so without this test the call would return True and lose the exception.
  if (check.restore_raised()) return already_raised();
  const auto& answer = *waited;
  if (!answer) return os_error("waiting on the condition", answer.error());
  // True when the predicate came true, false when the deadline passed first.
  return *answer;
}

std::uint64_t condvar_notify_all(SharedCondvar& self) { return self.notify_all(); }
std::uint64_t condvar_notify_one(SharedCondvar& self) { return self.notify_one(); }
std::uint64_t condvar_generation(SharedCondvar& self) { return self.generation(); }
std::string condvar_repr(SharedCondvar& self) {
  return "<quenlor.Condvar generation=" + std::to_string(self.generation()) + ">";
}

struct CondvarClass {
  using Value = SharedCondvar;
  static constexpr const char* name = "Condvar";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<CondvarClass>& c) {
    c.doc("Condvar(path)\n--\n\n"
          "A condition variable shared between processes.\n\n"
          "It has no mutex: a waiter passes a predicate, which `wait_for` calls itself\n"
          "before it sleeps and after every wake-up, so a notify that lands between a\n"
          "check and the sleep is never lost. The state the predicate reads lives\n"
          "wherever the caller keeps it (typically another mapped structure). A notifier\n"
          "first makes the predicate true, then calls `notify_one` or `notify_all`. At\n"
          "most 32 waiters, over all processes, can sleep on one path at a time.");
    c.constructor<&condvar_new>();
    c.static_method<&condvar_open>(
        "open(path)\n--\n\nAttach to a condition that already exists, raising `OSError` when it does not.");
    c.method<&condvar_wait_for>(
        "wait_for($self, predicate, timeout=None)\n--\n\n"
        "Wait until `predicate()` is true (True), or until `timeout` seconds pass with it\n"
        "still false (False). None waits as long as it takes. The interpreter is free for\n"
        "other threads while waiting; the predicate runs with it. An exception the\n"
        "predicate raises ends the wait and is raised from here.");
    c.method<&condvar_notify_all>(
        "notify_all($self)\n--\n\nWake every waiter. Answers how many parked waiters it woke.");
    c.method<&condvar_notify_one>(
        "notify_one($self)\n--\n\n"
        "Wake at most one waiter. Answers 1 when it woke one, 0 when none was parked. Make\n"
        "the predicate true first.");
    c.getter<&condvar_generation>(
        "generation",
        "Steps on every notify. A waiter that sees the same value twice knows nothing was\n"
        "announced between the two readings.");
    c.repr<&condvar_repr>();
  }
};

PyResult<Instance<CondvarClass>> condvar_open(FsPath path) {
  auto opened = SharedCondvar::attach(path);
  if (!opened) return os_error("attaching to the condition", opened.error());
  return Instance<CondvarClass>{std::move(*opened)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Condvar, quenlor::py::CondvarClass)
