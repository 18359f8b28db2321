// Python face of the epoch table: `Epochs`.
#include <string>
#include <tuple>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/writer_waiting.hpp"
#include "vrel/versioned/shared_epochs.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SharedEpochs::kStatedCapacity>;

// Breaks a circle: `epochs_open` names this type in its result, while the class's `define` takes
// the address of `epochs_open`.
struct EpochsClass;

// A capacity of 0 is refused before the path is opened. Otherwise the table is created, or joined
// if it is already there.
PyResult<SharedEpochs> epochs_new(FsPath path, Capacity capacity) {
  if (capacity == 0) return count_refused("capacity must be at least one", SharedEpochs::kStatedCapacity, 0);
  auto made = SharedEpochs::create_or_attach(path, capacity);
  if (!made) return os_error("opening the epochs", made.error());
  return std::move(*made);
}

// Declared early for `define`; its body comes after the class, because building an `Instance` uses
// the complete descriptor.
PyResult<Instance<EpochsClass>> epochs_open(FsPath path, Capacity capacity);

std::uint64_t epochs_capacity(SharedEpochs& e) { return e.capacity(); }
// Quick tries while attached, then, while a process stands half-way through claiming a
// ticket (stopped, say), detached and stopped by Ctrl-C.
PyResult<std::uint64_t> epochs_now(SharedEpochs& e) {
  // Two layers come back: the outer fails when the wait itself was interrupted, with the Python
  // error pending, and the inner when the table gave no epoch. Only a Busy end is waited on.
  auto now = writer_waiting([&](SeqlockWait w) { return e.now(w); },
                            [](SeqlockWaitEnd end) { return end == SeqlockWaitEnd::Busy; });
  if (!now) return std::unexpected(now.error());
  // The inner failure is a bare wait ending, converted to an `EpochsError` so that `os_error` can
  // report it like the others.
  if (!*now) return os_error("reading the epoch", EpochsError::of(now->error()));
  return **now;
}
std::uint64_t epochs_open_tickets(SharedEpochs& e) { return e.open_tickets(); }
std::uint64_t epochs_advance(SharedEpochs& e) { return e.advance(); }

// Answers slot first, epoch second. Both are the same integer type, so swapping them would
// compile, yet callers need them apart: after `(3, 17)`, the ticket is given back with
// `publish_ticket(3)`, while `free_dead_ticket` takes an epoch such as 17.
PyResult<std::tuple<std::uint64_t, std::uint64_t>> epochs_claim_ticket(SharedEpochs& e) {
  auto ticket = e.claim_ticket();
  if (!ticket) return os_error("claiming a ticket", ticket.error());
  return std::tuple<std::uint64_t, std::uint64_t>{ticket->first, ticket->second};
}

PyResult<void> epochs_publish_ticket(SharedEpochs& e, std::uint64_t slot) {
  // A slot past the row is refused before anything is written.
  auto done = e.publish_ticket(static_cast<std::size_t>(slot));
  // A bad slot is the caller's argument, so it raises `ValueError` with the error's own text,
  // where the other failures here become `OSError`.
  if (!done) return value_error(done.error().text());
  return {};
}

// Lists epochs, not slots, in the form `free_dead_ticket` accepts: read the list, then free each
// one. A `False` from that call means nothing was freed and is not an error.
std::vector<std::uint64_t> epochs_dead_tickets(SharedEpochs& e) { return e.holders_dead_tickets(); }
bool epochs_free_dead_ticket(SharedEpochs& e, std::uint64_t epoch) { return e.free_dead_ticket(epoch); }

// Can wait and raise, since it goes through `epochs_now`. The epoch and the ticket count are two
// separate reads, so under concurrent claims they may describe different moments.
PyResult<std::string> epochs_repr(SharedEpochs& e) {
  auto now = epochs_now(e);
  if (!now) return std::unexpected(now.error());
  return "<quenlor.Epochs at " + std::to_string(*now) + " with " + std::to_string(e.open_tickets()) +
         " open tickets>";
}

// Descriptor of the Python class. `define` can sit inside it because everything it binds is
// already declared above.
struct EpochsClass {
  using Value = SharedEpochs;
  static constexpr const char* name = "Epochs";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<EpochsClass>& c) {
    c.doc("Epochs(path, capacity)\n--\n\n"
          "Epoch-based reclamation shared between processes: readers take a ticket at the\n"
          "current epoch, and memory is only reused once every ticket that could still see\n"
          "it has gone.\n\n"
          "This is the table every versioned structure given the same `epochs_path` shares:\n"
          "its counter, its published epoch and its tickets. It offers no pin of its own:\n"
          "readers pin through the pin objects of the versioned structures, which know their\n"
          "slot and give it back. A ticket hands its slot to the caller, so tickets are\n"
          "offered here. The constructor creates the table at `path` or attaches to the one\n"
          "already there.");
    c.constructor<&epochs_new>();
    c.static_method<&epochs_open>(
        "open(path, capacity)\n--\n\n"
        "Attach to an epoch table that already exists, raising `OSError` when it does not. "
        "`capacity` must be the one it was created with.");
    c.getter<&epochs_capacity>("capacity", "How many pin slots, and as many ticket slots, the table has.");
    // A plain attribute read in Python, but one that may wait on another process and raise.
    c.getter<&epochs_now>(
        "now",
        "The PUBLISHED epoch, which is not the same as the latest one.\n\n"
        "An open ticket holds it one below the ticket's epoch until the ticket is\n"
        "published, however far `advance` has moved the counter meanwhile. That is the\n"
        "mechanism working, not a lag.");
    c.getter<&epochs_open_tickets>("open_tickets", "How many tickets are outstanding.");
    c.method<&epochs_advance>(
        "advance($self)\n--\n\n"
        "Take the next epoch and return it, for a writer stamping a version as it supersedes the last.\n\n"
        "The epoch returned is not necessarily what `now` then reports: an older open\n"
        "ticket holds the published epoch below it.");
    c.method<&epochs_claim_ticket>(
        "claim_ticket($self)\n--\n\n"
        "Reserve the next epoch for a compound write, returning the slot holding the ticket and the "
        "epoch it took.\n\n"
        "Nothing stamped with that epoch is visible until the ticket is published:\n"
        "`now` stays one below it meanwhile. The slot is what gives it back\n"
        "(`publish_ticket`). Raises `OSError` when every ticket slot is held.");
    c.method<&epochs_publish_ticket>(
        "publish_ticket($self, slot)\n--\n\n"
        "Give a ticket back.\n\n"
        "Whatever the slot holds is freed; a slot beyond the table raises `ValueError`.");
    c.method<&epochs_dead_tickets>(
        "dead_tickets($self)\n--\n\n"
        "The epochs of tickets whose holders are gone, which is what makes a crashed reader stop "
        "holding reclamation up for ever.");
    c.method<&epochs_free_dead_ticket>(
        "free_dead_ticket($self, epoch)\n--\n\n"
        "Free a ticket whose holder died. `True` when one was freed.");
    c.repr<&epochs_repr>();
  }
};

PyResult<Instance<EpochsClass>> epochs_open(FsPath path, Capacity capacity) {
  // A table of no slots is none the constructor makes: refused before the path is
  // looked at, as a table of another capacity would be, its range noted.
  if (!SharedEpochs::kStatedCapacity.check(capacity)) {
    // Zero, for instance, is reported as a layout mismatch (`OSError`) here, whereas the
    // constructor refuses it as a bad count.
    return os_error("attaching to the epochs", EpochsError::layout_mismatch());
  }
  // `attach` never creates a table, unlike the constructor's `create_or_attach`.
  auto opened = SharedEpochs::attach(path, capacity);
  if (!opened) return os_error("attaching to the epochs", opened.error());
  return Instance<EpochsClass>{std::move(*opened)};
}

}  // namespace
}  // namespace quenlor::py

// Placed after both namespaces close, so the descriptor is named in full; being in an anonymous
// namespace, it can be registered only from this source file.
QUENLOR_CLASS(Epochs, quenlor::py::EpochsClass)
