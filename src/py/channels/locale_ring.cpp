// LocaleRing: a ring that can move the bytes it holds between three places,
// with the locale thread of a managed handle.
#include <memory>
#include <string>
#include <vector>

#include "py/adaptive/ring_ids.hpp"
#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/options.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"
#include "py/rings/slot_items.hpp"
#include "vrel/channels/locale_adaptive_ring.hpp"
#include "vrel/channels/locale_sidecar.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SpscRingLayout::kCapacity>;
using MaxProducers = Counted<std::uint64_t, PeerTableLayout::kProducers>;
using MaxConsumers = Counted<std::uint64_t, PeerTableLayout::kConsumers>;
using ScanIntervalUs = ScanIntervalUs;

constexpr const char kCapacityMessage[] = "capacity must be a power of two and at least two";
// Serves as the message for either count, so a caller with zero producers and one with zero
// consumers read the same words.
constexpr const char kCountsMessage[] = "a ring needs at least one producer and one consumer";
constexpr const char kStrictMessage[] = "request_locale asks a managed ring's sidecar; a strict ring moves with migrate_to";
constexpr const char kForkedCopyMessage[] =
    "request_locale asks this handle's sidecar, which runs in the process that made the handle; a forked child's "
    "copy moves the ring with migrate_to";

// What one Python handle owns: its hold on the ring and, for a managed handle, the thread that
// moves it.
struct LocaleRingValue {
  SharedLocaleRing ring;
  // Null means a strict handle. Non-null does not prove that the thread runs here: in a forked
  // child the pointer is copied but the thread is not, so code that talks to the thread goes
  // through running_sidecar.
  std::unique_ptr<LocaleSidecar> sidecar;  // a managed handle's thread

  LocaleRingValue(SharedLocaleRing r, std::unique_ptr<LocaleSidecar> s) : ring(std::move(r)), sidecar(std::move(s)) {}
  // Written out because declaring a destructor stops the compiler from supplying a move
  // constructor. The moved-from object keeps a null sidecar, so its own destructor has no thread
  // to drop.
  LocaleRingValue(LocaleRingValue&&) noexcept = default;
  ~LocaleRingValue() { drop_detached(sidecar); }  // the thread may be finishing a move

};

// An element of a run: any bytes-like object or a sequence of ints, copied (a run is
// converted whole before anything is sent).
struct ItemBytes {
  // Holds raw bytes, not text: the length comes from the string's size, so zero bytes inside an
  // item are kept.
  std::string data;
  // A view into data, valid only while this element lives and is not filled again.
  std::span<const std::byte> span() const { return std::as_bytes(std::span(data)); }
  void fill(const void* p, std::size_t n) { data.assign(static_cast<const char*>(p), n); }
};

}  // namespace

// The unnamed namespace is closed around this specialization because it must stand in a namespace
// that encloses the primary template, which quenlor::py does and the unnamed one does not.
template <>
struct Arg<ItemBytes> {
  static bool convert(PyObject* o, ItemBytes& out) { return convert_run_element(o, out); }
};

namespace {

// Both callers run this before they touch the sidecar or the ring, so an unknown word changes
// nothing.
PyResult<Locale> locale_of(std::string_view word) {
  if (auto l = parse_locale(word)) return *l;
  return value_error(unknown_locale(word));
}

// Shared by the constructor and open, which differ only in `attach`. The steps go from cheap to
// costly: numbers and options first, then the thread, then the ring, and the sidecar last because
// it needs both.
PyResult<LocaleRingValue> make_ring(std::string_view path, std::uint64_t capacity, std::uint64_t max_producers,
                                    std::uint64_t max_consumers, bool stamped, bool managed,
                                    std::optional<std::uint64_t> scan_interval_us, bool attach) {
  // A power of two has one bit set, so clearing its lowest bit leaves zero: 16 & 15 is 0, while 12
  // & 11 is 8 and is refused. The test for less than 2 is needed because 0 and 1 also pass the bit
  // test.
  if (capacity < 2 || (capacity & (capacity - 1)) != 0) {
    return count_refused(kCapacityMessage, SpscRingLayout::kCapacity, capacity);
  }
  // Only a create is stopped here, before the managed options are looked at. An attach with a zero
  // count goes on to the second count check, which has a separate message for each count.
  if (!attach && (max_producers == 0 || max_consumers == 0)) {
    return std::unexpected(check_id_counts(max_producers, max_consumers, kCountsMessage, kCountsMessage).error());
  }
  // The result carries an optional interval: an engaged one means a managed handle, and it decides
  // below whether a sidecar is started.
  auto interval = managed_ring_options(managed, scan_interval_us, false, "locale ring");
  if (!interval) return std::unexpected(interval.error());
  // An attach names the count it lacks, in the ring's own words.
  if (auto ok = check_id_counts(max_producers, max_consumers, AdaptiveRing::kNoProducers, AdaptiveRing::kNoConsumers);
      !ok) {
    return std::unexpected(ok.error());
  }
  // The thread is reserved before the ring is opened, so failing to get one returns while nothing
  // has been created or attached at the path.
  auto thread = reserve_scan_thread(*interval, "starting the locale sidecar");
  if (!thread) return std::unexpected(thread.error());
  const LocaleAdaptiveRing::Geometry g{capacity, max_producers, max_consumers, stamped};
  // Both paths take the same geometry. For create it describes the ring to make, for attach the
  // ring that is expected to be there.
  auto ring = attach ? LocaleAdaptiveRing::attach(path, g) : LocaleAdaptiveRing::create(path, g);
  if (!ring) return ring_failed(attach ? "attaching to the ring" : "opening the ring", ring.error());
  std::unique_ptr<LocaleSidecar> sidecar;
  if (*interval) {
    // The ring is passed without std::move because the value returned below still needs it. The
    // reserved thread is moved in, since the sidecar takes it over.
    auto started = LocaleSidecar::start(*ring, std::chrono::microseconds((*interval)->count()), std::move(**thread));
    if (!started) return fail(Exc::OSError, "starting the locale sidecar: LayoutMismatch");
    sidecar = std::move(*started);
  }
  return LocaleRingValue(std::move(*ring), std::move(sidecar));
}

PyResult<LocaleRingValue> ring_new(FsPath path, Capacity capacity, MaxProducers max_producers,
                                   MaxConsumers max_consumers, bool stamped, bool managed,
                                   std::optional<ScanIntervalUs> scan_interval_us) {
  return make_ring(path, capacity, max_producers, max_consumers, stamped, managed, scan_interval_us, false);
}

struct LocaleRingClass;
// Declared early so that define can bind it; the body follows the class, whose Instance it
// returns.
PyResult<Instance<LocaleRingClass>> ring_open(FsPath path, Capacity capacity,
                                              MaxProducers max_producers, MaxConsumers max_consumers, bool stamped,
                                              bool managed, std::optional<ScanIntervalUs> scan_interval_us);

// One send; a move under way is waited out, Ctrl-C stopping the wait.
PyResult<bool> send_one(LocaleRingValue& self, std::uint64_t producer, std::span<const std::byte> item) {
  AttachedInterrupt stop;
  auto sent = self.ring->send(producer, item, stop.interrupt());
  // Looked at before the send's own result: once a Python exception is set, the call has to end as
  // a failure, and returning true or false would leave that exception pending.
  if (stop.raised()) return already_raised();
  if (sent) return true;
  // A full place is an ordinary answer, not an error. ring_send_many relies on this to tell a
  // filled ring from a failure.
  if (sent.error().code == RingError::Code::Full) return false;
  // The item's size and the ring's item width go along with the error, so that a note about the
  // item can be added to the message.
  return with_item_note(ring_failed("sending", sent.error(), *self.ring), sent.error(), item.size(),
                        item_width(*self.ring));
}

// The usual send inline, straight into the live place; the whole call otherwise.
[[gnu::always_inline]] inline PyResult<bool> ring_send(LocaleRingValue& self, ProducerId producer, BytesRef item) {
  // Two layers again: an empty outer result means the quick path gave no answer and the full call
  // below must do the send, while a filled one is final, be it success or error.
  if (auto sent = self.ring->try_send_now(producer, std::as_bytes(item.data))) [[likely]] {
    if (*sent) return true;
    // Must match the mapping in send_one, so that Python sees the same answers whichever path the
    // send took.
    if (sent->error().code == RingError::Code::Full) return false;
    return sending_failed(sent->error(), item.size(), *self.ring);
  }
  return send_one(self, producer, std::as_bytes(item.data));
}

// Sends one item at a time through send_one, so each item can wait out a move by itself. Items
// already sent stay in the ring however the run ends.
PyResult<std::uint64_t> ring_send_many(LocaleRingValue& self, ProducerId producer, Seq<ItemBytes> items) {
  // A long run stops on Ctrl-C between two items, those before it sent.
  PacedRun run("send_many", items.items.size());
  std::uint64_t sent = 0;
  for (const ItemBytes& item : items.items) {
    // Asked before each send and not after it, so a stop falls between two items and `sent` counts
    // exactly those that went.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto one = send_one(self, producer, item.span());
    if (!one) return run.ended_by(std::move(one.error()));  // a move's wait Ctrl-C stopped, or a failure
    // Full ends the run without an error: if the fourth of ten items finds no room, the answer is
    // 3.
    if (!*one) break;
    ++sent;
  }
  return run.ended(sent, sent, items);
}

// One receive into `slot`: its byte count, 0 when empty.
PyResult<std::uint64_t> recv_into(LocaleRingValue& self, std::uint64_t consumer, std::byte* slot) {
  AttachedInterrupt stop;  // consulted only while a dead mover's move is finished
  auto got = self.ring->recv(consumer, std::span<std::byte>(slot, kSlotBytes), stop.interrupt());
  // As in send_one, an exception already set wins over whatever the receive answered.
  if (stop.raised()) return already_raised();
  // The count is held to the buffer's size because callers read that many bytes from slot; a
  // larger one would take them past its end.
  if (got) return std::min<std::uint64_t>(*got, kSlotBytes);
  // Zero stands for empty, which lets the callers end their loops on a plain number.
  if (got.error().code == RingError::Code::Empty) return 0;
  return ring_failed("receiving", got.error(), *self.ring);
}

// After the class: it receives into the object's spare answer, as Ring's receive.
[[gnu::always_inline]] inline NewRef ring_recv(This<struct LocaleRingClass> self, ConsumerId consumer);

// A run long enough to feel goes in pieces, each item made into its answer's object
// as taken, so that Ctrl-C stops it between two with what it took (and a failure
// part way carries them too).
[[gnu::cold, gnu::noinline]] PyResult<NewRef> ring_recv_long(LocaleRingValue& self, ConsumerId consumer,
                                                            std::uint64_t max_items) {
  // One buffer serves every item, so each must be appended to the list before the next receive
  // overwrites it.
  std::byte slot[kSlotBytes];
  // The callback answers how many items it added, or -1 with the Python exception set.
  return take_in_pieces(max_items, "recv_many", [&](PyObject* list, std::uint64_t want) -> std::int64_t {
    for (std::uint64_t i = 0; i < want; ++i) {
      auto got = recv_into(self, consumer, slot);
      if (!got) {
        raise(got.error());
        return -1;
      }
      const std::uint64_t n = *got;
      // Running empty is a short piece, not a failure: if 100 are wanted and the eighth receive
      // finds nothing, i is 7 and seven items are reported.
      if (n == 0) return static_cast<std::int64_t>(i);
      if (!append_bytes(list, slot, n)) return -1;
    }
    // Reached only when every receive in the piece got an item, so the count is the full `want`.
    return static_cast<std::int64_t>(want);
  });
}

PyResult<std::vector<Bytes>> ring_recv_run(LocaleRingValue& self, ConsumerId consumer, std::uint64_t max_items) {
  std::vector<Bytes> out;
  std::byte slot[kSlotBytes];
  // The size is tested before each receive, so no item is taken that could not be returned, and a
  // max_items of 0 gives an empty list without touching the ring.
  while (out.size() < max_items) {
    auto n = recv_into(self, consumer, slot);
    if (!n) {  // a move's wait Ctrl-C stopped, or a failure: the items taken so far go with it
      // Exc::Raised marks an exception that Python already holds, such as the one from a stopped
      // wait; raising again would put another in its place.
      if (n.error().kind != Exc::Raised) raise(n.error());
      // The items in `out` have already left the ring, so they travel with the exception; dropping
      // them here would lose them.
      return raise_with_taken(out, "recv_many", RunEnded::AsRaised);
    }
    if (*n == 0) break;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(slot);
    // Copies the bytes out of slot, which the next round overwrites.
    out.push_back(Bytes{{bytes, bytes + *n}});
  }
  return out;
}

PyResult<NewRef> ring_recv_many(LocaleRingValue& self, ConsumerId consumer, std::uint64_t max_items) {
  // Runs of kLongWalk items or more go through the piecewise version, which can be stopped part
  // way; shorter ones are collected in one go and turned into a list at the end.
  if (max_items >= kLongWalk) [[unlikely]] return ring_recv_long(self, consumer, max_items);
  return answered_as_list(ring_recv_run(self, consumer, max_items), "recv_many");
}

PyResult<void> ring_migrate_to(LocaleRingValue& self, std::string_view word) {
  auto target = locale_of(word);
  if (!target) return std::unexpected(target.error());
  // The sidecar holds the ring in the locale last asked for, so without this request a later scan
  // could move the ring back. A strict handle or a forked copy has no running sidecar and skips
  // the step. The request is not withdrawn if the move below fails.
  if (auto* sidecar = running_sidecar(self.sidecar)) sidecar->request(*target);  // so it holds the ring there
  // Another holder's move may be under way: wait for it with the interpreter free.
  auto moved = interruptible([&](const Interrupt& stop) { return self.ring->migrate_to(*target, stop); });
  // The outer result covers the interruptible wait, the inner one on the next line the move
  // itself.
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return ring_failed("migrating", moved->error(), *self.ring);
  return {};
}

// Only leaves a request with the sidecar and returns; the move is made later on the sidecar's
// thread, so the locale read straight afterwards may still be the old one.
PyResult<void> ring_request_locale(LocaleRingValue& self, std::string_view word) {
  auto target = locale_of(word);
  if (!target) return std::unexpected(target.error());
  // The two refusals are told apart by the pointer: null means the handle was made strict, while a
  // pointer without a running thread means a forked copy. The null test has to come first, or a
  // strict handle would get the message about forking.
  if (!self.sidecar) return value_error(kStrictMessage);
  LocaleSidecar* sidecar = running_sidecar(self.sidecar);
  if (!sidecar) return value_error(kForkedCopyMessage);
  sidecar->request(*target);
  return {};
}

PyResult<std::uint64_t> ring_register_producer(LocaleRingValue& self) {
  auto id = self.ring->register_producer();
  if (!id) {
    auto err = os_error("registering a producer", id.error());
    // Only this code gets the note, because its advice about max_producers would mislead for other
    // registration failures.
    if (id.error().code == RegistrationError::Code::TooManyProducers) {
      err.error().with_note("the ring was made for " + std::to_string(self.ring->geometry().max_producers) +
                            " producers (max_producers), and a live producer holds each of their ids");
    }
    return err;
  }
  return *id;
}

PyResult<std::uint64_t> ring_register_consumer(LocaleRingValue& self) {
  auto id = self.ring->register_consumer();
  if (!id) return os_error("registering a consumer", id.error());
  return *id;
}

PyResult<void> ring_set_ordering_mode(LocaleRingValue& self, OrderingMode mode) {
  // The cast goes by number from the binding's enum to the ring's own, and ring_ordering_mode
  // casts back the same way, so both enums must give each mode the same value.
  auto set = self.ring->set_ordering_mode(static_cast<quenlor::OrderingMode>(mode));
  if (!set) return os_error("setting the ordering mode", set.error());
  return {};
}

PyResult<std::string_view> ring_locale(LocaleRingValue& self) {
  // An empty answer means the stored locale could not be read as one of the known places, and it
  // becomes an error here, whereas ring_repr prints "damaged" for the same case.
  if (auto live = self.ring->locale()) return locale_name(*live);
  return ring_failed("reading the locale", RingError::layout_mismatch(), *self.ring);
}
std::uint64_t ring_generation(LocaleRingValue& self) { return self.ring->generation(); }
bool ring_stamped(LocaleRingValue& self) { return self.ring->stamped(); }
PyResult<std::optional<std::string_view>> ring_ordering_mode(LocaleRingValue& self) {
  auto mode = self.ring->ordering_mode();
  if (mode) return ordering_mode_name(static_cast<OrderingMode>(*mode));
  // A missing mode has two meanings. On an unstamped ring it is normal and becomes None; on a
  // stamped ring there should be one, so the code falls through to a layout error.
  if (!self.ring->stamped()) return std::nullopt;
  return ring_failed("reading the ordering mode", RingError::layout_mismatch(), *self.ring);
}
std::uint64_t ring_inversions(LocaleRingValue& self) { return self.ring->inversions(); }
// Asks for a running thread and not just a pointer, so a forked child's copy of a managed handle
// answers False.
bool ring_managed(LocaleRingValue& self) { return running_sidecar(self.sidecar) != nullptr; }
// Tests the pointer alone, unlike ring_managed, so a forked copy still reads the counter it
// inherited. A strict handle answers 0.
std::uint64_t ring_migrations(LocaleRingValue& self) { return self.sidecar ? self.sidecar->moves() : 0; }
// False lets an exception raised inside the with block carry on to the caller.
bool ring_exit(LocaleRingValue&) { return false; }
// Never raises: a damaged tag shows as such (the getter says what was found).
std::string ring_repr(LocaleRingValue& self) {
  const auto live = self.ring->locale();
  return "<quenlor.LocaleRing locale=" + std::string(live ? locale_name(*live) : "damaged") + ">";
}

// Binds the functions above to the Python class, with one LocaleRingValue held by each instance.
// It stands between the declarations of ring_recv and ring_open and their bodies, because define
// needs their names and the bodies need the finished class.
struct LocaleRingClass {
  using Value = LocaleRingValue;
  static constexpr const char* name = "LocaleRing";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<LocaleRingClass>& c) {
    c.doc(
        "LocaleRing(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "A ring that can move the bytes it holds between three places while senders and readers keep\n"
        "using it: `anon` (memory of this process, the cheapest to send through), `file` (mapped files\n"
        "beside `path`, which any process can open) and `shmfs` (named shared memory other processes\n"
        "can reach, never written to disk). A fresh ring lives in `anon`; `migrate_to` moves it.\n\n"
        "A move carries every item in flight to the new place, each producer's items in the order it\n"
        "sent them, and runs alone: sends and receives wait for it, and a second move waits for the\n"
        "first; a process killed inside a move loses and repeats nothing, the next caller finishing\n"
        "it. While the ring is in `anon`, every process sends into and receives from its own memory,\n"
        "and a move carries only the moving process's items.\n\n"
        "The constructor creates the ring or attaches to the one there (the items in `file` and\n"
        "`shmfs` stay); another capacity, count or `stamped` than the ring was made with is refused.\n"
        "Dropping a process's last handle of the ring removes every file and shared-memory object\n"
        "of the ring, whoever else still holds it. Each ring names its `shmfs` objects apart, so paths\n"
        "with the same final component never share them.\n\n"
        "`managed=True` starts the locale sidecar: a thread that holds the ring in the locale last\n"
        "requested (`request_locale`, or `migrate_to`), moving it there on a scan every\n"
        "`scan_interval_us` microseconds, no sooner than 250 ms after its own previous move.");
    // The constructor and open take the same parameters in the same order, so a change to one
    // signature has to be made in the other, in both signature texts and in make_ring.
    c.constructor<&ring_new>();
    c.static_method<&ring_open>(
        "open(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "Attach to a ring another holder created. The counts, the capacity and `stamped` must all be the "
        "ones it was created with; `managed` and `scan_interval_us` are this handle's own, as on the "
        "constructor.");
    c.method<&ring_send>(
        "send($self, producer, item)\n--\n\n"
        "Send one item (bytes, at most 64) as `producer`, answering False when the live place is full.");
    // Bound as a producing run, unlike the single send, to go with the run object that
    // ring_send_many reports its count through.
    c.producing_run<&ring_send_many>(
        "send_many($self, producer, items)\n--\n\n"
        "Send items in order, answering how many went: a short answer means the live place filled.");
    c.method<&ring_recv>(
        "recv($self, consumer)\n--\n\nThe next item as `consumer` (64 bytes), or None when there is nothing to take.");
    c.method<&ring_recv_many>(
        "recv_many($self, consumer, max_items)\n--\n\n"
        "Up to `max_items` items, stopping at the first empty receive.");
    c.method<&ring_migrate_to>(
        "migrate_to($self, locale)\n--\n\n"
        "Move the ring to `locale` ('anon', 'file' or 'shmfs') now. On a managed ring the sidecar is first "
        "asked to hold it there.");
    c.method<&ring_request_locale>(
        "request_locale($self, locale)\n--\n\n"
        "Ask the sidecar of a managed ring to move it to `locale` on a later scan; answers at once.");
    c.method<&ring_register_producer>(
        "register_producer($self)\n--\n\n"
        "A producer id below `max_producers` (one a live producer holds is not handed out again). "
        "Register before anything is sent.");
    c.method<&ring_register_consumer>(
        "register_consumer($self)\n--\n\n"
        "A consumer id. Register before anything is sent: a consumer starts where the ring is when it "
        "registers.");
    c.method<&ring_set_ordering_mode>(
        "set_ordering_mode($self, mode)\n--\n\n"
        "unordered, merge_by_stamp or merge_strict, for all three places at once (stamped rings only).");
    c.getter<&ring_locale>("locale", "Where the items live now: anon, file or shmfs.");
    c.getter<&ring_generation>("locale_generation", "How many moves have started.");
    c.getter<&ring_stamped>("stamped", "Whether items carry stamps.");
    c.getter<&ring_ordering_mode>("ordering_mode", "The ordering mode, or None on an unstamped ring.");
    c.getter<&ring_inversions>("inversions", "Cross-producer inversions, summed over the three places.");
    c.getter<&ring_managed>("managed", "Whether this handle runs a locale sidecar.");
    c.getter<&ring_migrations>("sidecar_migrations", "Moves this handle's sidecar has made.");
    c.enter();
    c.method<&ring_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block. The ring stays in whichever locale it was migrated to, and a position taken "
        "inside the block is still registered.");
    c.repr<&ring_repr>();
  }
};

// The usual receive inline, straight from the live place; the whole call otherwise.
[[gnu::always_inline]] inline NewRef ring_recv(This<LocaleRingClass> self, ConsumerId consumer) {
  LocaleRingValue& value = self.value;
  // The lambda writes straight into the answer's own slot and returns the byte count, with 0 for
  // nothing there, so the usual path needs no second buffer.
  return received_slot(self.answers(), [&](std::byte* slot) __attribute__((always_inline)) -> std::uint64_t {
    const std::span<std::byte> out(slot, kSlotBytes);
    if (auto got = value.ring->try_recv_now(consumer, out)) [[likely]] {
      // Held to the slot's size as in recv_into, since this path does not pass through that
      // function.
      if (*got) [[likely]] return std::min<std::uint64_t>(**got, kSlotBytes);
      if (got->error().code == RingError::Code::Empty) return 0;
      // The lambda can return only a number, so a failure too is handed back through the value of
      // this helper.
      return receiving_failed(got->error(), *value.ring);
    }
    // Reached only when the quick path gave no answer; the full receive writes into the same slot
    // and can wait for a move to be finished.
    auto n = recv_into(value, consumer, slot);
    if (!n) return slot_failed(std::unexpected(n.error()));
    return *n;
  });
}

PyResult<Instance<LocaleRingClass>> ring_open(FsPath path, Capacity capacity,
                                              MaxProducers max_producers, MaxConsumers max_consumers, bool stamped,
                                              bool managed, std::optional<ScanIntervalUs> scan_interval_us) {
  // The last argument selects attach, the one difference from ring_new.
  auto made = make_ring(path, capacity, max_producers, max_consumers, stamped, managed, scan_interval_us, true);
  if (!made) return std::unexpected(made.error());
  // Moves the ring and its sidecar together into the new Python object; the emptied local value
  // then has no thread left to drop.
  return Instance<LocaleRingClass>{std::move(*made)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(LocaleRing, quenlor::py::LocaleRingClass)
