// CapacityRing: a ring that can be resized while it is in use, with the
// capacity sidecar of a managed handle.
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
#include "vrel/adaptive/capacity_ring.hpp"
#include "vrel/adaptive/capacity_sidecar.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SpscRingLayout::kCapacity>;
using MaxProducers = Counted<std::uint64_t, PeerTableLayout::kProducers>;
using MaxConsumers = Counted<std::uint64_t, PeerTableLayout::kConsumers>;
using ScanIntervalUs = ScanIntervalUs;

// Shared by make_ring, ring_morph_to and ring_prewarm, which run the same capacity_ok test, so a
// bad capacity is refused in the same words whether it comes at construction or at a resize.
constexpr const char kCapacityMessage[] = "capacity must be a power of two and at least two";
constexpr const char kCountsMessage[] = "a ring needs at least one producer and one consumer";

// The state behind one Python handle. The functions bound in CapacityRingClass take it by
// reference and reach the ring through it.
struct CapacityRingValue {
  SharedCapacityRing ring;  // shared with the capacity sidecar
  // Null on a handle that make_ring built without a scan interval, so code that reads it has to
  // test it first, as ring_sidecar_morphs and ring_sidecar_prewarms do.
  std::unique_ptr<CapacitySidecar> sidecar;

  CapacityRingValue(SharedCapacityRing r, std::unique_ptr<CapacitySidecar> s)
      : ring(std::move(r)), sidecar(std::move(s)) {}
  // Declaring the destructor below suppresses the implicit move constructor, and the unique_ptr
  // rules out copying, so without this line make_ring could not return the value. A moved-from
  // value has a null sidecar, and its destructor then passes that null to drop_detached.
  CapacityRingValue(CapacityRingValue&&) noexcept = default;
  ~CapacityRingValue() { drop_detached(sidecar); }  // the thread may be finishing a resize

};

// c & (c - 1) clears the lowest set bit, so it leaves zero only when at most one bit was set: 8 &
// 7 is 0 and passes, 12 & 11 is 8 and is refused. The c >= 2 test is needed as well, because 0 and
// 1 would both pass the bit test.
bool capacity_ok(std::uint64_t c) { return c >= 2 && (c & (c - 1)) == 0; }

// Builds the value for both ring_new and ring_open, with `attach` choosing between them. The
// sizes, the id counts, the sidecar options and the thread reservation are settled in that order
// before the ring is touched, so a refusal in one of those steps returns without a ring having
// been created or attached.
PyResult<CapacityRingValue> make_ring(std::string_view path, std::uint64_t capacity, std::uint64_t max_producers,
                                      std::uint64_t max_consumers, bool stamped, bool managed,
                                      std::optional<std::uint64_t> scan_interval_us, bool attach) {
  if (!capacity_ok(capacity)) return count_refused(kCapacityMessage, SpscRingLayout::kCapacity, capacity);
  if (auto ok = check_id_counts(max_producers, max_consumers, kCountsMessage, kCountsMessage); !ok) {
    return std::unexpected(ok.error());
  }
  // Two layers: the outer result says whether the options were acceptable, and the inner optional
  // is empty when no sidecar is to run. The tests below keep them apart as `!interval` and
  // `*interval`.
  auto interval = managed_ring_options(managed, scan_interval_us, false, "capacity ring");
  if (!interval) return std::unexpected(interval.error());
  // Reserved ahead of the ring, so that failing to get a thread is reported while there is still
  // no ring to undo.
  auto thread = reserve_scan_thread(*interval, attach ? "attaching to the ring" : "opening the ring");
  if (!thread) return std::unexpected(thread.error());
  // tsc where the processor's counter is invariant, else a shared counter; an
  // attaching handle takes the kind of the region it opens.
  auto ring = attach ? CapacityAdaptiveRing::attach(path, capacity, max_producers, max_consumers, stamped)
                     : CapacityAdaptiveRing::create(path, capacity, max_producers, max_consumers,
                                                    stamped ? std::optional(automatic_stamp_kind()) : std::nullopt);
  if (!ring) return ring_failed(attach ? "attaching to the ring" : "opening the ring", ring.error());
  std::unique_ptr<CapacitySidecar> sidecar;
  if (*interval) {
    // Only the interval comes from the caller; the rest of the policy keeps the defaults
    // CapacityScanPolicy gives it.
    CapacityScanPolicy policy;
    policy.scan_interval = std::chrono::microseconds((*interval)->count());
    // This has to come before the return below, which moves *ring away: started afterwards, the
    // sidecar would be handed a moved-from handle. Dereferencing `thread` twice relies on the
    // reservation having yielded a thread whenever an interval is set.
    sidecar = CapacitySidecar::start(*ring, policy, std::move(**thread));
  }
  return CapacityRingValue(std::move(*ring), std::move(sidecar));
}

PyResult<CapacityRingValue> ring_new(FsPath path, Capacity capacity, MaxProducers max_producers,
                                     MaxConsumers max_consumers, bool stamped, bool managed,
                                     std::optional<ScanIntervalUs> scan_interval_us) {
  return make_ring(path, capacity, max_producers, max_consumers, stamped, managed, scan_interval_us, false);
}

// The class and ring_open need each other: define() names &ring_open, while ring_open returns an
// Instance of the class. Declaring both here lets the body of ring_open follow the complete class.
struct CapacityRingClass;
PyResult<Instance<CapacityRingClass>> ring_open(FsPath path, Capacity capacity,
                                                MaxProducers max_producers, MaxConsumers max_consumers,
                                                bool stamped, bool managed,
                                                std::optional<ScanIntervalUs> scan_interval_us);

// Sorts a refused send into its two outcomes. Full becomes the plain answer False, and any other
// code becomes a Python error, for which `length` and `ring` supply the details.
[[gnu::always_inline]] inline PyResult<bool> send_refused(RingError e, std::uint64_t length,
                                                          const CapacityAdaptiveRing& ring) {
  if (e.code == RingError::Code::Full) return false;
  return sending_failed(e, length, ring);
}

// Straight to the backing when that is all a send would do: each way answers
// on its own, so neither waits on a merged answer of both.
[[gnu::always_inline]] inline PyResult<bool> send_bytes(CapacityRingValue& self, std::uint64_t producer,
                                                        std::span<const std::byte> item) {
  // A null answer means that a send has more to do than pass the item to one backing, so the call
  // falls through to the ring's own send. The pointer is fetched anew for each item, because a
  // resize may change the backing between two of them.
  if (AdaptiveRing* plain = self.ring->plain_backing()) [[likely]] {
    auto sent = plain->send(producer, item);
    if (sent) [[likely]] return true;
    // The error is reported against the resizable ring even though the backing refused the item,
    // so both paths give the caller the same kind of message.
    return send_refused(sent.error(), item.size(), *self.ring);
  }
  auto sent = self.ring->send(producer, item);
  if (sent) return true;
  return send_refused(sent.error(), item.size(), *self.ring);
}

[[gnu::always_inline]] inline PyResult<bool> ring_send(CapacityRingValue& self, ProducerId producer, BytesRef item) {
  return send_bytes(self, producer, std::as_bytes(item.data));
}

PyResult<std::uint64_t> ring_send_many(CapacityRingValue& self, ProducerId producer, Seq<SlotRunItem> items) {
  // A long run stops on Ctrl-C between two items, those before it sent.
  PacedRun run("send_many", items.items.size());
  std::uint64_t sent = 0;
  for (const SlotRunItem& item : items.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto one = send_bytes(self, producer, std::span<const std::byte>(item.data(), item.size()));
    if (!one) return run.ended_by(std::move(one.error()));  // the items before it stay sent
    // A full ring ends the run without trying the later items, which keeps what was sent an
    // unbroken prefix of the input. With five items and room for two, the third send answers false
    // and the count stays at 2.
    if (!*one) break;
    ++sent;
  }
  return run.ended(sent, sent, items);
}

// One receive into `slot`: its byte count, 0 when empty, kSlotRaised when it
// raised. A stale backing holding items this consumer cannot take yet is waited
// on (boundedly) with the interpreter free.
[[gnu::noinline]] std::uint64_t recv_into_any(CapacityRingValue& self, std::uint64_t consumer, std::byte* slot) {
  const std::span<std::byte> out(slot, kSlotBytes);
  bool blocked = false;
  // The first attempt passes false and so does not wait; `blocked` comes back true when a stale
  // backing is what stands in the way. An ordinary empty ring therefore skips the costlier
  // interruptible call.
  auto got = self.ring->recv(consumer, out, false, &blocked);
  if (!got && blocked) [[unlikely]] {
    auto waited = interruptible([&](const Interrupt& stop) { return self.ring->recv(consumer, out, true, nullptr, stop); });
    if (!waited) return slot_failed(std::unexpected(waited.error()));
    // The outer result only says whether the wait itself was broken off. The inner one is the
    // receive's own answer, and it replaces the first attempt's so that the checks below judge
    // both alike.
    got = *waited;
  }
  // Callers copy this many bytes out of a slot of kSlotBytes, so the cap keeps a larger count from
  // taking them past its end.
  if (got) return std::min<std::uint64_t>(*got, kSlotBytes);
  if (got.error().code == RingError::Code::Empty) return 0;
  return receiving_failed(got.error(), *self.ring);
}

// The same, straight from the backing when that is all a receive would do.
[[gnu::always_inline]] inline std::uint64_t recv_into(CapacityRingValue& self, std::uint64_t consumer,
                                                      std::byte* slot) {
  // With no plain backing, older items may still have to come first, so the slower path takes
  // over; it alone can wait. On the fast path an empty backing is reported as 0 straight away.
  AdaptiveRing* plain = self.ring->plain_backing();
  if (!plain) [[unlikely]] return recv_into_any(self, consumer, slot);
  auto got = plain->recv(consumer, std::span<std::byte>(slot, kSlotBytes));
  if (got) [[likely]] return *got;
  if (got.error().code == RingError::Code::Empty) return 0;
  return receiving_failed(got.error(), *plain);
}

// After the class; inline into the entry, as the send.
[[gnu::always_inline]] inline NewRef ring_recv(This<CapacityRingClass> self, ConsumerId consumer);

// A run long enough to feel goes in pieces, each item made into its answer's object
// as taken, so that Ctrl-C stops it between two with what it took (and a failure
// part way carries them too).
[[gnu::cold, gnu::noinline]] PyResult<NewRef> ring_recv_long(CapacityRingValue& self, ConsumerId consumer,
                                                            std::uint64_t max_items) {
  std::byte slot[kSlotBytes];
  // The callback tells take_in_pieces how a piece went: -1 when an error was raised, `want` when
  // the piece was filled, and a smaller count when the ring ran dry. Asked for 100 with three
  // items waiting, it appends three and returns 3 on the fourth turn.
  return take_in_pieces(max_items, "recv_many", [&](PyObject* list, std::uint64_t want) -> std::int64_t {
    for (std::uint64_t i = 0; i < want; ++i) {
      const std::uint64_t n = recv_into(self, consumer, slot);
      if (n == kSlotRaised) return -1;
      if (n == 0) return static_cast<std::int64_t>(i);
      if (!append_bytes(list, slot, n)) return -1;
    }
    return static_cast<std::int64_t>(want);
  });
}

// Gathers a short run in C++ storage, and ring_recv_many turns it into a list afterwards. A
// max_items of 0 never enters the loop, so the answer is empty and nothing is taken from the ring.
PyResult<std::vector<Bytes>> ring_recv_run(CapacityRingValue& self, ConsumerId consumer, std::uint64_t max_items) {
  std::vector<Bytes> out;
  std::byte slot[kSlotBytes];
  while (out.size() < max_items) {
    const std::uint64_t n = recv_into(self, consumer, slot);
    // The items in `out` have already left the ring, so they travel with the error; returning the
    // error alone would lose them.
    if (n == kSlotRaised) return raise_with_taken(out, "recv_many", RunEnded::AsRaised);  // a wait Ctrl-C stopped
    if (n == 0) break;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(slot);
    // The bytes are copied out because the next turn receives into the same slot.
    out.push_back(Bytes{{bytes, bytes + n}});
  }
  return out;
}

PyResult<NewRef> ring_recv_many(CapacityRingValue& self, ConsumerId consumer, std::uint64_t max_items) {
  // The choice goes by how many items were asked for, not by how many are waiting, so a huge
  // max_items on an empty ring still takes the long path.
  if (max_items >= kLongWalk) [[unlikely]] return ring_recv_long(self, consumer, max_items);
  return answered_as_list(ring_recv_run(self, consumer, max_items), "recv_many");
}

// A capacity no file can hold is named in a note as the constructor names it
// ("capacity must be a power of two from 2 to ... slots; given capacity=...").
PyResult<void> build_failed(PyResult<void> failed, const RefusalNotes& found) {
  note_refused_sizes(failed.error(), found);
  return failed;
}

// The lambda ignores its Interrupt argument, so a build that has started is not told to stop and
// runs until morph_to returns.
PyResult<void> ring_morph_to(CapacityRingValue& self, Capacity capacity) {
  if (!capacity_ok(capacity)) return count_refused(kCapacityMessage, SpscRingLayout::kCapacity, capacity);
  RefusalNotes found;
  // Building a backing makes and maps a set of files: the interpreter is free meanwhile.
  auto done = interruptible([&](const Interrupt&) { return self.ring->morph_to(capacity); });
  // The outer result carries an error from the interruptible call, already in Python's terms, and
  // is passed on as it is. The inner one is the resize's own failure, which still has to be turned
  // into an error and given its notes.
  if (!done) return std::unexpected(done.error());
  if (!*done) return build_failed(ring_failed("resizing", done->error()), found);
  return {};
}

// Takes the same steps as ring_morph_to, but builds the ring without making it current. Its
// failures are reported as system errors rather than ring errors.
PyResult<void> ring_prewarm(CapacityRingValue& self, Capacity capacity) {
  if (!capacity_ok(capacity)) return count_refused(kCapacityMessage, SpscRingLayout::kCapacity, capacity);
  RefusalNotes found;
  auto done = interruptible([&](const Interrupt&) { return self.ring->prewarm(capacity); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return build_failed(os_error("prewarming", done->error()), found);
  return {};
}

void ring_clear_warm(CapacityRingValue& self) { self.ring->clear_warm(); }

PyResult<std::uint64_t> ring_register_producer(CapacityRingValue& self) {
  auto id = self.ring->register_producer();
  if (!id) return os_error("registering a producer", id.error());
  return *id;
}

PyResult<std::uint64_t> ring_register_consumer(CapacityRingValue& self) {
  auto id = self.ring->register_consumer();
  if (!id) return os_error("registering a consumer", id.error());
  return *id;
}

PyResult<void> ring_set_ordering_mode(CapacityRingValue& self, OrderingMode mode) {
  // The cast goes by number, so the binding's OrderingMode must give each mode the same value as
  // quenlor::OrderingMode. ring_ordering_mode relies on the same match in the other direction.
  auto set = self.ring->set_ordering_mode(static_cast<quenlor::OrderingMode>(mode));
  if (!set) return os_error("setting the ordering mode", set.error());
  return {};
}

std::uint64_t ring_capacity(CapacityRingValue& self) { return self.ring->capacity(); }
std::uint64_t ring_pin_generation(CapacityRingValue& self) { return self.ring->pin_generation(); }
std::optional<std::uint64_t> ring_warm_capacity(CapacityRingValue& self) { return self.ring->warm_capacity(); }
std::uint64_t ring_warm_hits(CapacityRingValue& self) { return self.ring->warm_hits(); }
std::uint64_t ring_stale_pops(CapacityRingValue& self) { return self.ring->stale_pops(); }
bool ring_stamped(CapacityRingValue& self) { return self.ring->stamped(); }
PyResult<std::optional<std::string_view>> ring_ordering_mode(CapacityRingValue& self) {
  auto mode = self.ring->ordering_mode();
  if (mode) return ordering_mode_name(static_cast<OrderingMode>(*mode));
  // A missing mode has two meanings. On an unstamped ring it is normal and becomes None; on a
  // stamped ring there should be one, so its absence is raised as a layout mismatch.
  if (!self.ring->stamped()) return std::nullopt;
  return ring_failed("reading the ordering mode", RingError::layout_mismatch(), *self.ring);
}
std::uint64_t ring_inversions(CapacityRingValue& self) { return self.ring->inversions(); }
// Asks running_sidecar rather than testing the pointer, while the two counters below need only the
// sidecar object and go on answering for as long as it exists.
bool ring_managed(CapacityRingValue& self) { return running_sidecar(self.sidecar) != nullptr; }
std::uint64_t ring_sidecar_morphs(CapacityRingValue& self) { return self.sidecar ? self.sidecar->morphs() : 0; }
std::uint64_t ring_sidecar_prewarms(CapacityRingValue& self) { return self.sidecar ? self.sidecar->prewarms() : 0; }
// Returning False from __exit__ tells Python to let an exception raised inside the `with` block
// carry on instead of swallowing it.
bool ring_exit(CapacityRingValue&) { return false; }
std::string ring_repr(CapacityRingValue& self) {
  return "<quenlor.CapacityRing capacity=" + std::to_string(self.ring->capacity()) + ">";
}

// Describes the Python type to the binding layer. Functions are passed as template arguments, so
// each wrapper is generated for its function at compile time and the parameter types above decide
// how the Python arguments are converted.
struct CapacityRingClass {
  using Value = CapacityRingValue;
  static constexpr const char* name = "CapacityRing";
  // Every member takes a shared borrow, which never conflicts: no borrow word.
  static constexpr bool frozen = true, thread_bound = false;
  static void define(ClassBuilder<CapacityRingClass>& c) {
    // CPython reads the text before the "--" line as the signature shown by help() and inspect,
    // and it looks for the type's or method's own name at the start. A rename or a changed default
    // therefore has to be made in these strings too.
    c.doc(
        "CapacityRing(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "A ring that can be resized while it is in use.\n\n"
        "A resize (`morph_to`) builds a whole new ring of the new capacity beside `path` and makes it\n"
        "current; the old one is drained first, so an item sent before a resize is received before any\n"
        "sent after it. `prewarm` builds the next ring ahead of the resize that needs it. A resize\n"
        "belongs to this handle: other handles on the same path keep the ring they hold.\n\n"
        "`managed=True` starts the capacity sidecar: a thread that doubles the ring when it is 85%\n"
        "full and halves it at 10%, within 64 to 65,536 slots and no sooner than 100 ms after its\n"
        "last resize, scanning every `scan_interval_us` microseconds, and prewarms a resize it\n"
        "sees coming. Files stay on disk: path + '.cap_{capacity}.bin' for the first ring,\n"
        "'.cap_{capacity}_g{build}.bin' for later ones, '.cap_builds.bin' for the build counter.");
    c.constructor<&ring_new>();
    c.static_method<&ring_open>(
        "open(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "Attach to the first ring another holder created at `path`, with the capacity it was created "
        "with; `managed` and `scan_interval_us` are this handle's own.");
    c.method<&ring_send>(
        "send($self, producer, item)\n--\n\n"
        "Send one item. False means the ring is full, which is an answer rather than a failure.");
    c.producing_run<&ring_send_many>(
        "send_many($self, producer, items)\n--\n\n"
        "Send items in order, stopping at the first that does not fit; answers how many landed.");
    c.method<&ring_recv>(
        "recv($self, consumer)\n--\n\n"
        "The next item (the whole 64-byte payload area), or None. Items of a superseded ring come first.");
    c.method<&ring_recv_many>(
        "recv_many($self, consumer, max_items)\n--\n\n"
        "Up to `max_items` items. An empty list means there was nothing, which is the same answer `recv` "
        "gives as `None`.");
    c.method<&ring_morph_to>("morph_to($self, capacity)\n--\n\nResize the ring to `capacity` slots per ring.");
    c.method<&ring_prewarm>(
        "prewarm($self, capacity)\n--\n\nBuild the ring of `capacity` ahead of the resize that will want it.");
    c.method<&ring_clear_warm>(
        "clear_warm($self)\n--\n\nDrop the prewarmed ring, giving back its mappings (its files stay).");
    c.method<&ring_register_producer>(
        "register_producer($self)\n--\n\nA producer id. Register before anything is sent.");
    c.method<&ring_register_consumer>(
        "register_consumer($self)\n--\n\n"
        "A consumer id. A consumer starts where the ring is when it registers, so register before "
        "anything is sent.");
    c.method<&ring_set_ordering_mode>(
        "set_ordering_mode($self, mode)\n--\n\nunordered, merge_by_stamp or merge_strict (stamped rings only).");
    c.getter<&ring_capacity>("capacity", "Slots per ring of the current backing.");
    c.getter<&ring_pin_generation>(
        "pin_generation",
        "Steps when the backing changes, so a holder of a pin can tell that what it pinned has been superseded.");
    c.getter<&ring_warm_capacity>("warm_capacity", "The prewarmed ring's capacity, or None.");
    c.getter<&ring_warm_hits>("warm_hits", "Resizes that took the prewarmed ring.");
    c.getter<&ring_stale_pops>("stale_pops", "Items received from superseded rings.");
    c.getter<&ring_stamped>("stamped", "Whether items carry stamps.");
    c.getter<&ring_ordering_mode>("ordering_mode", "The ordering mode, or None on an unstamped ring.");
    c.getter<&ring_inversions>("inversions", "Cross-producer inversions of the current backing.");
    c.getter<&ring_managed>("managed", "Whether this handle runs a capacity sidecar.");
    c.getter<&ring_sidecar_morphs>("sidecar_morphs", "Resizes this handle's sidecar has made.");
    c.getter<&ring_sidecar_prewarms>("sidecar_prewarms", "Rings this handle's sidecar built ahead of a resize.");
    c.enter();
    c.method<&ring_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block. Nothing is closed: a prewarmed ring is still held (`clear_warm` gives it "
        "back), and a position taken inside the block stays registered.");
    c.repr<&ring_repr>();
  }
};

// received_slot supplies the buffer, and the lambda answers in recv_into's terms: a byte count, 0
// for empty, or kSlotRaised. The lambda carries always_inline as well, since otherwise the inlined
// path could end at the call to it.
[[gnu::always_inline]] inline NewRef ring_recv(This<CapacityRingClass> self, ConsumerId consumer) {
  return received_slot(self.answers(),
                       [&](std::byte* slot) __attribute__((always_inline)) { return recv_into(self.value, consumer, slot); });
}

PyResult<Instance<CapacityRingClass>> ring_open(FsPath path, Capacity capacity,
                                                MaxProducers max_producers, MaxConsumers max_consumers,
                                                bool stamped, bool managed,
                                                std::optional<ScanIntervalUs> scan_interval_us) {
  // The final true selects attaching. The checks are those of the constructor, so a bad capacity
  // is refused here before an attach is tried.
  auto made = make_ring(path, capacity, max_producers, max_consumers, stamped, managed, scan_interval_us, true);
  if (!made) return std::unexpected(made.error());
  return Instance<CapacityRingClass>{std::move(*made)};
}

}  // namespace
}  // namespace quenlor::py

// Stands outside the namespaces, so the class is named in full.
QUENLOR_CLASS(CapacityRing, quenlor::py::CapacityRingClass)
