// SensReceiver: the reading end of the link, bound to the thread that made it.
#include <memory>
#include <string>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/taken_run.hpp"
#include "py/link/link_ends.hpp"
#include "vrel/link/sens_engine_receiver.hpp"

namespace quenlor::py {
namespace {

struct ReceiverValue {
  std::unique_ptr<SensLinkReceiver> engine;
  std::uint64_t max_item_size = 0;

  ReceiverValue(std::unique_ptr<SensLinkReceiver> e, std::uint64_t max) : engine(std::move(e)), max_item_size(max) {}
  ReceiverValue(ReceiverValue&&) noexcept = default;
  ReceiverValue& operator=(ReceiverValue&&) noexcept = default;
  // The drop tells the senders once more what the polls handed out, which may
  // wait a moment for a sender that has only just been checked (Ctrl-C ends it).
  // A forked child's copy tells nobody anything and waits for nothing.
  ~ReceiverValue() {
    if (!engine || !engine->ours()) return;
    interruptible_drop([&](const Interrupt& stop) {
      engine->close(stop);
      return 0;
    });
  }
};

// The ranges the constructor's counts take; past their width, an OverflowError says so.
using MaxItemSize = LinkItemSize;

PyResult<ReceiverValue> receiver_new(HostPort local, MaxItemSize max_item_size, std::optional<std::string> code) {
  auto config = link_config(max_item_size, code);
  if (!config) return std::unexpected(config.error());
  auto bound = bind_link_socket(local);
  if (!bound) return std::unexpected(bound.error());
  auto engine = SensLinkReceiver::open(bound->fd, *config);
  if (!engine) return link_failure("opening the link", engine.error(), AddressRole::Local, host_port(local));
  return ReceiverValue{std::move(*engine), max_item_size};
}

// One pass of the code in use, detached (an empty pass sleeps 100 µs). Items a
// poll took when Ctrl-C ends it go back to the end, for the next poll, and
// are not acknowledged; otherwise they are the caller's, acknowledged before
// it sees them.
PyResult<std::vector<LinkItem>> poll_items(ReceiverValue& r) {
  if (!r.engine->ours()) return forked_copy("reading", "receiver");
  std::vector<LinkItem> taken;
  auto got = interruptible([&](const Interrupt& stop) -> std::expected<void, IoFailure> {
    auto items = r.engine->poll(stop, false);
    if (!items) return std::unexpected(items.error());
    taken = std::move(*items);
    return {};
  });
  if (!got) {
    r.engine->give_back(std::move(taken));
    return std::unexpected(got.error());
  }
  {
    Detached detached;  // it may wait for the reader thread's turn
    r.engine->handed();
  }
  if (!*got) return link_failure("reading", got->error());
  return taken;
}

// The items are the caller's once handed, acknowledged: a signal that came during
// the poll is raised from inside it, with them (answered_whole).
PyResult<NewRef> receiver_poll(ReceiverValue& r) {
  auto items = poll_items(r);
  if (!items) return std::unexpected(items.error());
  std::vector<Bytes> out;
  out.reserve(items->size());
  for (auto& it : *items) out.push_back({std::move(it.bytes)});
  return answered_whole(out, "poll");
}

PyResult<NewRef> receiver_poll_from(ReceiverValue& r) {
  auto items = poll_items(r);
  if (!items) return std::unexpected(items.error());
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  out.reserve(items->size());
  for (auto& it : *items) out.emplace_back(it.sender, Bytes{std::move(it.bytes)});
  return answered_whole(out, "poll_from");
}

std::uint64_t receiver_max_item_size(ReceiverValue& r) { return r.max_item_size; }
PyResult<std::pair<std::string, std::uint16_t>> receiver_local_addr(ReceiverValue& r) {
  return local_address(r.engine->fd());
}
std::string_view receiver_code(ReceiverValue& r) { return code_name(r.engine->code()); }
std::uint64_t receiver_switches(ReceiverValue& r) { return r.engine->switches(); }
std::uint64_t receiver_send_failures(ReceiverValue& r) { return r.engine->send_failures(); }
// A forked child's copy has no reading thread of its own.
bool receiver_alive(ReceiverValue& r) { return r.engine->ours() && r.engine->alive(); }

std::string receiver_repr(ReceiverValue& r) {
  return end_repr("SensReceiver", r.engine->code(), r.engine->switches());
}

struct SensReceiverClass {
  using Value = ReceiverValue;
  static constexpr const char* name = "SensReceiver";
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<SensReceiverClass>& c) {
    c.doc("SensReceiver(local, max_item_size, code=None)\n--\n\n"
          "The reading end of a link across a network that keeps working as the\n"
          "network gets worse.\n\n"
          "Items do not arrive one at a time. `poll` drives the link and answers\n"
          "everything it could rebuild this time round, which may be nothing,\n"
          "one item, or a run of them held back while a lost piece was being\n"
          "recovered. A reader calls it in a loop.");
    c.constructor<&receiver_new>();
    c.method<&receiver_poll, Borrow::Exclusive, ForkedCopy::Answers>(
        "poll($self)\n--\n\n"
        "Drive the link and answer every item it could rebuild this time\n"
        "round. An empty answer is ordinary and means nothing was ready,\n"
        "not that anything is wrong.");
    c.method<&receiver_poll_from, Borrow::Exclusive, ForkedCopy::Answers>(
        "poll_from($self)\n--\n\n"
        "As `poll`, and also which sender each item came from, for a\n"
        "reader taking from several at once.");
    c.getter<&receiver_max_item_size>("max_item_size", "The largest an item may be on this link.");
    c.getter<&receiver_local_addr>("local_addr",
                                   "The address this listens on, which is worth reading when the port\n"
                                   "was left to the system to pick.");
    c.getter<&receiver_code>("code",
                             "Which way of working out the extra traffic is in use now, `rlc`\n"
                             "or `rs`.");
    c.getter<&receiver_switches>("switches", "How many times the link has changed between the two.");
    c.getter<&receiver_send_failures>("send_failures",
                                      "Answers this end owed a sender and could not send: feedback, path\n"
                                      "checks, handshakes. Each one leaves a sender waiting, so a link\n"
                                      "that has gone quiet is worth reading this on.");
    c.getter<&receiver_alive, ForkedCopy::Answers>("alive",
                              "Whether the thread reading the socket is still running. A reader\n"
                              "whose thread has stopped looks exactly like a healthy process\n"
                              "nobody is sending to, which is why this is worth asking.");
    c.repr<&receiver_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(SensReceiver, quenlor::py::SensReceiverClass)
