// SensSender: the sending end of the link, bound to the thread that made it.
#include <memory>
#include <string>
#include <string_view>

#include "py/bind/compat.hpp"
#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/link/link_ends.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/sens_engine_sender.hpp"

namespace quenlor::py {
namespace {

// Carries items from Python to a link engine and makes sure that ending the sender waits for the
// reader. Construction resolves the peer, builds the config, binds a socket and opens the engine
// on it; sends then go through that engine, and close or the drop calls its finish. Calls that may
// wait run under `interruptible`, whose result has two layers: the outer error is a Python one
// such as Ctrl-C's, the inner one is the link's own failure. The `closed` flag refuses later sends
// and keeps the drop from waiting a second time.
struct SenderValue {
  std::unique_ptr<SensLinkSender> engine;
  // The same limit that went into the engine's config, kept on this side for the size checks and
  // the getter.
  std::uint64_t max_item_size = 0;
  // Set by sender_close once its wait has run to an end, even one where the reader did not
  // acknowledge everything; a wait cut short by Ctrl-C leaves it false.
  bool closed = false;

  SenderValue(std::unique_ptr<SensLinkSender> e, std::uint64_t max) : engine(std::move(e)), max_item_size(max) {}
  // Moving empties the source's `engine`, and the destructor looks at that first, so a value that
  // has been moved from waits for nothing.
  SenderValue(SenderValue&&) noexcept = default;
  SenderValue& operator=(SenderValue&&) noexcept = default;
  // The drop waits as close does; what the reader did not acknowledge is said
  // on standard error, since a drop can raise nothing. A forked child's copy
  // waits for nothing and says nothing: the items are its parent's.
  ~SenderValue() {
    // The null test must stay ahead of `ours()`, which reads through the pointer. A closed sender
    // has already had its wait in sender_close.
    if (!engine || closed || !engine->ours()) return;
    auto finished = interruptible_drop([&](const Interrupt& stop) { return engine->finish(stop); });
    if (!finished) link_diagnostic("quenlor: a SensSender was dropped, and " + finished.error().text() + "\n");
  }
};

// Why `context` cannot be done on this end, if it cannot.
std::optional<std::unexpected<PendingError>> unusable(const SenderValue& s, std::string_view context) {
  // Tested before the fork, so a copy of a closed sender in a child says that it is closed. An
  // empty result means the call may go ahead; otherwise the callers return what is inside
  // unchanged.
  if (s.closed) return fail(Exc::OSError, std::string(context) + ": this sender is closed");
  if (!s.engine->ours()) return forked_copy(context, "sender");
  return std::nullopt;
}

// The ranges the constructor's counts take; past their width, an OverflowError says so.
using MaxItemSize = LinkItemSize;

// Each step returns at its first error, and the order matters: the peer's addresses are needed for
// the bind, and a refused config is reported before a socket is bound.
PyResult<SenderValue> sender_new(HostPort local, HostPort peer, MaxItemSize max_item_size,
                                 std::optional<std::string> code) {
  auto peer_addresses = resolve_peer(peer);
  if (!peer_addresses) return std::unexpected(peer_addresses.error());
  auto config = link_config(max_item_size, code);
  if (!config) return std::unexpected(config.error());
  // The peer and its addresses are passed so that the bind can settle which one to use; the engine
  // is then opened on the `peer` that comes back, and the dereference below relies on its being
  // there.
  auto bound = bind_link_socket(local, &peer, *peer_addresses);
  if (!bound) return std::unexpected(bound.error());
  auto engine = SensLinkSender::open(bound->fd, *bound->peer, *config);
  // A failure to open is reported against the peer's address, where the receiving end names its
  // local one.
  if (!engine) return link_failure("opening the link", engine.error(), AddressRole::Peer, host_port(peer));
  return SenderValue{std::move(*engine), max_item_size};
}

// Callers compare with `>`, so an item of exactly the limit goes through. With a limit of 1200,
// 1200 bytes are sent and 1201 are refused with `at most 1200 bytes, got 1201`.
std::unexpected<PendingError> too_long(const SenderValue& s, std::size_t length) {
  return value_error("an item on this link is at most " + std::to_string(s.max_item_size) + " bytes, got " +
                     std::to_string(length));
}

// The send detaches: the block code may wait for room in its window, and a
// waiting sender must not hold every other Python thread.
PyResult<void> sender_send(SenderValue& s, BytesRef item) {
  if (auto refused = unusable(s, "sending")) return *refused;
  if (item.size() > s.max_item_size) return too_long(s, item.size());
  auto sent = interruptible([&](const Interrupt& stop) { return s.engine->send_item(item.data, stop); });
  // The outer layer is tested first because the inner one exists just when the call was not
  // interrupted. It already holds a Python error and is passed on, while the inner failure still
  // has to be turned into one.
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) return link_failure("sending", sent->error());
  return {};
}

// Raises `error` with the attribute `sent`, the items of the call that went
// before it: a caller must know which of them to send again. An OSError says
// it in its message too; any other exception (Ctrl-C's) carries them as `done`
// too, with the note of every producing run a signal stops.
std::unexpected<PendingError> failed_part_way(const PendingError& error, std::size_t sent, std::size_t of) {
  // With 3 sent out of 10, an OSError reads `sending: 3 of the 10 items of this call went: ` and
  // then the cause.
  const std::string went = std::to_string(sent) + " of the " + std::to_string(of) + " items of this call went";
  // The error is raised at once instead of being returned as pending, because `sent` can be set
  // only on an exception object that exists.
  if (error.kind == Exc::OSError) {
    raise(PendingError{Exc::OSError, "sending: " + went + ": " + error.message});
  } else {
    raise(error);
  }
  // Takes the exception out of the interpreter, since the calls that follow should not run with
  // one set. If there is none to take, there is nothing to attach the count to.
  PyObject* exc = compat::fetch_exception();
  if (!exc) return already_raised();
  PyObject* count = PyLong_FromSize_t(sent);
  // Failing to make or attach the count clears that second error, so the caller still sees the
  // first one, merely without `sent`.
  if (!count || PyObject_SetAttrString(exc, "sent", count) != 0) PyErr_Clear();
  // Setting the attribute takes its own reference, so this one is dropped; `count` is null if the
  // integer could not be made, hence the X form.
  Py_XDECREF(count);
  compat::restore_exception(exc);
  // Anything else is a signal handler's exception (Ctrl-C): it says so as every
  // producing run a signal stops does, with `done` and its note.
  if (error.kind != Exc::OSError) return ProducingRun("send_many", of).stopped(sent);
  // The exception is already set in the interpreter, so the caller gets a marker saying so rather
  // than an error to raise again.
  return already_raised();
}

// Every item is checked first; a failure part way says how many went.
PyResult<std::uint64_t> sender_send_many(SenderValue& s, Seq<BytesCopy> items) {
  if (auto refused = unusable(s, "sending")) return *refused;
  for (const auto& item : items.items) {
    if (item.data.size() > s.max_item_size) return too_long(s, item.data.size());
  }
  // Declared outside the lambda because both failure paths below need it after the lambda has
  // returned.
  std::size_t went = 0;
  auto sent = interruptible([&](const Interrupt& stop) -> std::expected<void, IoFailure> {
    for (const auto& item : items.items) {
      // The count goes up after a send has succeeded, so the failing item is left out: if the
      // third of five fails, `went` is 2 and the caller resends from index 2.
      if (auto one = s.engine->send_item(item.data, stop); !one) return one;
      ++went;
    }
    return {};
  });
  if (!sent) return failed_part_way(sent.error(), went, items.items.size());
  // The link's failure is given the OSError kind here so that failed_part_way puts the count into
  // the message; an interruption on the line above keeps its own kind and takes the other branch.
  if (!*sent) return failed_part_way(PendingError{Exc::OSError, sent->error().text()}, went, items.items.size());
  const std::size_t n = items.items.size();
  return ProducingRun("send_many", n).ended(n, n, items);
}

// Waits detached until the reader has acknowledged everything; Ctrl-C leaves
// the end open (a later close, or the drop, waits again).
PyResult<void> sender_close(SenderValue& s) {
  // Comes before the fork test, so closing again is quiet everywhere, even in a child whose copy
  // was closed before the fork.
  if (s.closed) return {};
  if (!s.engine->ours()) return forked_copy("closing", "sender");
  auto finished = interruptible([&](const Interrupt& stop) { return s.engine->finish(stop); });
  // Returning before `closed` is set is what keeps the sender usable after Ctrl-C: it can send
  // again, and a later close starts a new wait.
  if (!finished) return std::unexpected(finished.error());
  s.engine->close();
  // Set before the link's failure is looked at. If the reader never acknowledged everything, this
  // call raises, yet the sender is closed: the next close returns at once and the drop does not
  // repeat the wait.
  s.closed = true;
  if (!*finished) return link_failure("closing", finished->error());
  return {};
}

std::uint64_t sender_max_item_size(SenderValue& s) { return s.max_item_size; }
// Asks the socket instead of echoing the `local` argument, so a port given as 0 shows up as the
// one the system chose.
PyResult<std::pair<std::string, std::uint16_t>> sender_local_addr(SenderValue& s) {
  return local_address(s.engine->fd());
}
std::string_view sender_code(SenderValue& s) { return code_name(s.engine->code()); }
std::uint64_t sender_switches(SenderValue& s) { return s.engine->switches(); }
std::optional<double> sender_loss(SenderValue& s) { return s.engine->loss(); }
std::pair<std::uint64_t, std::uint64_t> sender_datagrams(SenderValue& s) {
  return {s.engine->data_sent(), s.engine->peer_received()};
}

std::string sender_repr(SenderValue& s) {
  return end_repr("SensSender", s.engine->code(), s.engine->switches());
}

struct SensSenderClass {
  using Value = SenderValue;
  static constexpr const char* name = "SensSender";
  // Bound to its thread, unlike the estimators, and not frozen, because close changes the value.
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<SensSenderClass>& c) {
    c.doc("SensSender(local, peer, max_item_size, code=None)\n--\n\n"
          "The sending end of a link across a network that keeps working as the\n"
          "network gets worse.\n\n"
          "It sends more than the items themselves, so a reader can rebuild what\n"
          "the network lost without asking for it again. There are two ways of\n"
          "working out that extra, and which one is better depends on how much\n"
          "is being lost: a sliding one is quicker while losses are light, and a\n"
          "block one carries heavy sustained loss for less extra traffic. The\n"
          "link measures the loss the reader reports and changes between them\n"
          "while running, without either end reconnecting. `code` says which it\n"
          "is on now and `switches` how many times it has changed.\n\n"
          "The two differ in when a reader sees an item. Under the sliding code\n"
          "an item can come out as soon as it arrives. Under the block code\n"
          "items are grouped in eights, and a reader sees none of a group until\n"
          "enough of it has arrived, so a run shorter than a group waits for the\n"
          "rest of the group, or until the sender has been idle for 10 ms, before\n"
          "any of it is delivered.\n\n"
          "An item may be anything up to `max_item_size`, which is fixed when\n"
          "the link is made and must match at both ends. The length travels with\n"
          "each item, so a short one arrives as the short one it was.\n\n"
          "`close`, and dropping the sender, wait until the reader has\n"
          "acknowledged every item sent, so none is lost without a word.");
    c.constructor<&sender_new>();
    // Send, send_many and close test for a forked copy themselves and word the refusal after what
    // was attempted, which is why they are bound with ForkedCopy::Answers. A new method bound this
    // way needs the same test before it uses the engine.
    c.method<&sender_send, Borrow::Exclusive, ForkedCopy::Answers>(
        "send($self, item)\n--\n\nSend one item, of anything up to `max_item_size` bytes.");
    c.producing_run<&sender_send_many, Borrow::Exclusive, ForkedCopy::Answers>(
        "send_many($self, items)\n--\n\n"
        "Send a run of items in one crossing, which is the shape to reach\n"
        "for: the work per item is small enough that the crossing would\n"
        "otherwise be most of the cost.\n\n"
        "Every item is checked for size before any is sent, so a run with\n"
        "one item too large sends none of them rather than stopping\n"
        "partway. A failure after that (OSError, or Ctrl-C) carries `sent`,\n"
        "how many of this call's items went before it, and the OSError\n"
        "says \"N of the M items of this call went\": those items are on\n"
        "their way, and the rest were not sent. Ctrl-C's exception also\n"
        "carries them as `done`, as every run a signal stops does.");
    c.method<&sender_close, Borrow::Exclusive, ForkedCopy::Answers>(
        "close($self)\n--\n\n"
        "Send what the block code holds back, wait until the reader has\n"
        "acknowledged every item sent, then stop the link's thread. This can\n"
        "take as long as the reader takes to catch up.\n\n"
        "Raises OSError naming the items not acknowledged when the reader\n"
        "acknowledges nothing for 10 s, or waits for an item this end no\n"
        "longer holds. Ctrl-C stops the wait and leaves the sender open.\n"
        "Dropping an open sender waits the same way and writes what was not\n"
        "acknowledged on standard error. A closed sender sends nothing more;\n"
        "closing it again does nothing.");
    c.getter<&sender_max_item_size>("max_item_size", "The largest an item may be on this link.");
    c.getter<&sender_local_addr>("local_addr",
                                 "The address this sends from, which is worth reading when the port\n"
                                 "was left to the system to pick.");
    c.getter<&sender_code>("code",
                           "Which way of working out the extra traffic is in use now, `rlc`\n"
                           "or `rs`.");
    c.getter<&sender_switches>("switches", "How many times the link has changed between the two.");
    c.getter<&sender_loss>("loss",
                           "The share of what was sent that the reader reports never\n"
                           "arrived, between zero and one, or None before the reader has\n"
                           "reported anything at all.\n\n"
                           "None and zero are different answers: None is nothing measured\n"
                           "yet, zero is measured and nothing lost. This is the number the\n"
                           "link watches when deciding to change code.\n\n"
                           "It counts data datagrams, resends and repairs among them, against\n"
                           "what the reader counted arriving, over about the last second of\n"
                           "sending: it is sampled as items are sent, what may still be on its\n"
                           "way counts as neither sent nor lost, and the link's first second\n"
                           "only starts it.");
    c.getter<&sender_datagrams>("datagrams",
                                "Datagrams sent and datagrams received on this link, in that\n"
                                "order. These count what went on the wire, which is more than the\n"
                                "items, because the extra traffic is on it too.");
    c.repr<&sender_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(SensSender, quenlor::py::SensSenderClass)
