// Ring: the adaptive ring as users meet it, over files beside a path, with
// frames for large payloads and, when managed, a shape thread of its own.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/adaptive/ordered_receiver.hpp"
#include "py/adaptive/ring_ids.hpp"
#include "py/bind/options.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"
#include "py/rings/slot_items.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/shape_sidecar.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SpscRingLayout::kCapacity>;
using MaxProducers = Counted<std::uint64_t, PeerTableLayout::kProducers>;
using MaxConsumers = Counted<std::uint64_t, PeerTableLayout::kConsumers>;
using ScanIntervalUs = ScanIntervalUs;

// Passed to check_id_counts for both the producer and the consumer count, so the one wording has
// to fit a zero in either.
constexpr const char kCountsMessage[] = "a ring needs at least one producer and one consumer";
// Goes with SpscRingLayout::capacity_valid, which makes the actual test: the words here must be
// changed along with that rule.
constexpr const char kCapacityMessage[] = "capacity must be pow2 >= 2";
constexpr const char kUnstampedReceiver[] =
    "an ordered receiver needs a ring built with stamps, such as Ring(path, capacity, stamps='counter')";

// What one Python Ring owns: a share in the ring, and the shape thread's sidecar, which stays null
// on an unmanaged handle. The ring can outlive this value, since an ordered receiver or the shape
// thread may hold a share too. The sidecar belongs to this handle alone and ends with it.
struct RingValue {
  SharedAdaptiveRing ring;  // shared with the shape thread
  std::unique_ptr<ShapeSidecar> sidecar;

  RingValue(SharedAdaptiveRing r, std::unique_ptr<ShapeSidecar> s) : ring(std::move(r)), sidecar(std::move(s)) {}
  // Declaring a destructor suppresses the implicit moves, so they are asked for by name;
  // finish_ring and ring_open both hand the value on by move. A moved-from value has a null
  // sidecar, so its destructor has no thread to wait for.
  RingValue(RingValue&&) = default;
  RingValue& operator=(RingValue&&) = default;
  // The join waits for the thread's current sleep and pass: other Python
  // threads run meanwhile.
  ~RingValue() { drop_detached(sidecar); }
  Observed& observed() { return ring->observed(); }
};

// The checks the constructor and `open` share, in their order.
PyResult<std::optional<ScanInterval>> check_arguments(std::uint64_t max_producers, std::uint64_t max_consumers,
                                                      bool managed, std::optional<std::uint64_t> scan_interval_us) {
  // Producers are looked at before consumers, so with both counts zero the error is about
  // producers. The id counts come before the managed options, which decides the error a caller
  // sees when both are wrong.
  if (auto ok = check_id_counts(max_producers, max_consumers, kCountsMessage, kCountsMessage); !ok) {
    return std::unexpected(ok.error());
  }
  return managed_ring_options(managed, scan_interval_us, /*has_default=*/true, "ring");
}

// The stamps word, read before any file is made; None keeps the ring unstamped.
PyResult<std::optional<StampKind>> parse_stamps(const std::optional<std::string_view>& stamps) {
  // Success with an empty optional inside, which is not the same as an error. A caller has to test
  // the result first and only then ask whether a kind is there.
  if (!stamps) return std::optional<StampKind>{};
  if (auto kind = parse_stamp_kind(*stamps)) return kind;
  // The three words are typed out here and again in the `stamps` getter's doc, so a new kind has
  // to be added to both by hand.
  return value_error("unknown stamp kind " + std::string(*stamps) + ", expected tsc, counter or monotonic");
}

// Everything before a ring is built: the argument checks, the capacity (no
// file is made for one the ring cannot have) and the stamps word.
PyResult<std::optional<ScanInterval>> checked(std::uint64_t capacity, std::uint64_t max_producers,
                                              std::uint64_t max_consumers, const std::optional<std::string_view>& stamps,
                                              bool managed, std::optional<std::uint64_t> scan_interval_us,
                                              std::optional<StampKind>& kind) {
  // The first refusal wins, in the order counts, managed options, capacity, stamps. With
  // max_producers=0 and capacity=3 the caller hears about the producers, and about the capacity
  // only once that is put right.
  auto interval = check_arguments(max_producers, max_consumers, managed, scan_interval_us);
  if (!interval) return interval;
  // Refuses 0, 1 and 3, say, and lets 2 and 64 through. The value refused goes along with the
  // message.
  if (!SpscRingLayout::capacity_valid(capacity)) {
    return count_refused(kCapacityMessage, SpscRingLayout::kCapacity, capacity);
  }
  auto parsed = parse_stamps(stamps);
  if (!parsed) return std::unexpected(parsed.error());
  // Written only when every check has passed. On a refusal the caller's `kind` keeps what it held,
  // and both callers start it empty and return without reading it.
  kind = *parsed;
  return interval;
}

// Stamps (a creating handle writes the ordering region afresh, an attaching
// one checks the kind), then the shape thread on the thread reserved for it.
PyResult<RingValue> finish_ring(SharedAdaptiveRing ring, std::optional<StampKind> kind,
                                const std::optional<ScanInterval>& interval, std::optional<ReservedThread> thread) {
  // Without a kind the stamps are not touched at all: a created ring gets none from here, and an
  // attaching handle makes no check of the kind.
  if (kind) {
    // Comes before the sidecar starts, so a refusal here returns with no thread scanning the ring.
    // The reserved thread and this share of the ring are let go as the parameters are destroyed.
    if (auto stamped = ring->add_stamps(kind); !stamped) return ring_failed("putting stamps on the ring", stamped.error());
  }
  std::unique_ptr<ShapeSidecar> sidecar;
  // The reserved thread, not the `managed` flag, decides whether a sidecar starts. `thread` and
  // `interval` have to come as a pair: a thread with an empty interval would make the line below
  // dereference an empty optional.
  if (thread) {
    // `ring` is passed without a move because the returned value still needs it; the thread is
    // moved, as it has a single owner.
    sidecar = ShapeSidecar::start(ring, std::chrono::duration_cast<std::chrono::microseconds>(*interval),
                                  std::move(*thread));
  }
  return RingValue(std::move(ring), std::move(sidecar));
}

// Goes from what is cheap to undo to what is not: arguments, then the reserved thread, then the
// files, then stamps and sidecar. Reserving first means that a thread the system will not give is
// reported before create_files has made anything on disk. The steps should keep this order.
PyResult<RingValue> ring_new(FsPath path, Capacity capacity, MaxProducers max_producers,
                             MaxConsumers max_consumers, std::optional<std::string_view> stamps, bool managed,
                             std::optional<ScanIntervalUs> scan_interval_us) {
  std::optional<StampKind> kind;
  auto interval = checked(capacity, max_producers, max_consumers, stamps, managed, scan_interval_us, kind);
  if (!interval) return std::unexpected(interval.error());
  auto thread = reserve_scan_thread(*interval, "opening the ring");
  if (!thread) return std::unexpected(thread.error());
  auto ring = AdaptiveRing::create_files(path, max_producers, max_consumers, capacity);
  if (!ring) return os_error("opening the ring", ring.error());
  return finish_ring(std::move(*ring), kind, *interval, std::move(*thread));
}

// Declared early because the signatures of ring_open, ring_recv and ring_ordered_receiver name it,
// while the class's own define() needs those functions declared. Their bodies follow the class,
// where its members are complete.
struct RingClass;
PyResult<Instance<RingClass>> ring_open(FsPath path, Capacity capacity, MaxProducers max_producers,
                                        MaxConsumers max_consumers, std::optional<std::string_view> stamps,
                                        bool managed, std::optional<ScanIntervalUs> scan_interval_us);

// ---- sending -----------------------------------------------------------------------

std::span<const std::byte> bytes_of(const BytesRef& b) { return std::as_bytes(b.data); }

// The length is compared before the ring is asked, and an item of exactly the slot's width passes.
// A full ring is an ordinary answer, False, so that a caller can retry; any other refusal becomes
// an exception.
[[gnu::always_inline]] inline PyResult<bool> ring_send(RingValue& self, ProducerId producer, BytesRef item) {
  if (item.size() > item_width(*self.ring)) [[unlikely]] return item_too_long(item.size(), *self.ring);
  auto sent = self.ring->send(producer, bytes_of(item));
  if (sent) return true;
  if (sent.error().code == RingError::Code::Full) return false;
  return sending_failed(sent.error());
}

// Sends pieces until the first refusal: Full ends the run, anything else raises
// with the items before it staying sent. Paced as any long run: a ring of many
// slots takes a while to fill item by item, and Ctrl-C stops it with `done`.
template <class Pieces>
PyResult<std::uint64_t> send_run(AdaptiveRing& ring, std::uint64_t producer, PacedRun& run, std::uint64_t count,
                                 Pieces piece) {
  // `i` is both the index of the next piece and the number already sent, so returning it on Full
  // gives the right count. If the ring fills at i == 3, pieces 0, 1 and 2 are in it and the answer
  // is 3; the caller can go on from items[3].
  for (std::uint64_t i = 0; i < count; ++i) {
    // Asked before the piece is sent, so a run that is stopped never leaves an item sent but
    // uncounted.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    // Only a view, so whatever `piece` points into has to stay alive and unchanged until the send
    // returns.
    const std::span<const std::byte> item = piece(i);
    auto sent = ring.send(producer, item);
    if (sent) continue;
    if (sent.error().code == RingError::Code::Full) return i;
    // Unlike the plain form, this hands over the item's length and the ring, so that an over-long
    // item is named with the width it broke.
    return sending_failed(sent.error(), item.size(), ring);
  }
  return count;
}

// A run's refusal: the run stopped at its first item longer than a slot (a
// producer id with no ring sends item by item instead).
[[gnu::cold]] std::unexpected<PendingError> run_refused(RingError e, std::span<const SlotRunItem> items,
                                                        const AdaptiveRing& ring) {
  const std::uint64_t width = item_width(ring);
  // Strictly longer, as an item that just fills a slot is taken. Lengths of 10, 64 and 70 against
  // a width of 64 find the 70.
  const auto longer = std::ranges::find_if(items, [&](const SlotRunItem& item) { return item.size() > width; });
  // A length of 0 stands for no item being too long: it is within every width, so there is nothing
  // over-long to name.
  return sending_failed(e, longer == items.end() ? 0 : longer->size(), ring);
}

// Tries the whole run in one call first and falls back to send_run when the ring does not take it
// that way. In both cases the answer is the number of items sent, which may be fewer than were
// given.
PyResult<std::uint64_t> ring_send_many(RingValue& self, ProducerId producer, Seq<SlotRunItem> items) {
  PacedRun run("send_many", items.items.size());
  // The answer has two layers. The outer one is empty when the ring declined to send the items as
  // a run, and only then is the loop below used. The inner one is the count or an error.
  if (auto sent = self.ring->send_run(producer, std::span<const SlotRunItem>(items.items))) {
    // No test for Full here, unlike the item-by-item path: an error inside a run is raised
    // whatever its code.
    if (!*sent) return run_refused(sent->error(), items.items, *self.ring);
    return run.ended(**sent, **sent, items);
  }
  auto sent = send_run(*self.ring, producer, run, items.items.size(), [&](std::uint64_t i) {
    const SlotRunItem& item = items.items[i];
    // An over-long element keeps only its length: the send refuses it by that.
    return std::span<const std::byte>(item.data(), item.size());
  });
  if (!sent) return sent;
  return run.ended(*sent, *sent, items);
}

PyResult<std::uint64_t> ring_send_buffer(RingValue& self, ProducerId producer, BytesRef data,
                                         std::uint64_t item_len) {
  // Has to come before the division below, which is undefined for zero.
  if (item_len == 0) return value_error("item_len must not be zero");
  const std::span<const std::byte> all = bytes_of(data);
  // Rounds up, so a short tail still becomes an item: 10 bytes in items of 4 give 2 + 1 = 3.
  // Adding item_len - 1 before dividing could overflow with a huge item_len; this form cannot.
  // Empty data gives 0, so nothing is sent and the answer is 0.
  const std::uint64_t count = all.size() / item_len + (all.size() % item_len != 0);
  PacedRun run("send_buffer", count);
  auto sent = send_run(*self.ring, producer, run, count, [&](std::uint64_t i) {
    // Stays inside the data because i < count. With the same 10 bytes, piece 2 starts at 8 and the
    // min cuts it to the 2 bytes left, so the last item is short rather than padded. The ring
    // judges each piece by this cut length, not by item_len.
    const std::uint64_t from = i * item_len;
    return all.subspan(from, std::min<std::uint64_t>(item_len, all.size() - from));
  });
  if (!sent) return sent;
  return run.ended(*sent, *sent);
}

// Framed payloads have a limit of their own, kFrameBlockBytes, so the note is built here. Going
// through sending_failed would quote the width of a single item instead. A full ring answers
// False, as with a plain send.
PyResult<bool> ring_send_frame(RingValue& self, ProducerId producer, BytesRef payload) {
  auto sent = self.ring->send_frame(producer, bytes_of(payload));
  if (sent) return true;
  if (sent.error().code == RingError::Code::Full) return false;
  // The payload's length is looked at before anything else the frame's send refuses.
  return with_item_note(os_error("sending a frame", sent.error()), sent.error(), payload.size(),
                        AdaptiveRing::kFrameBlockBytes, "payload", "this ring's framed payloads");
}

// ---- receiving ---------------------------------------------------------------------

// One receive into `slot`: its byte count, 0 when empty, kSlotRaised when it raised.
[[gnu::always_inline]] inline std::uint64_t receive_one(AdaptiveRing& ring, std::uint64_t consumer, std::byte* slot) {
  // `slot` has to have room for kSlotBytes whatever the item's length, since the ring is offered
  // all of it. Callers test for kSlotRaised before using the answer as a length, and then pass the
  // failure on without raising again, because the Python exception is already set.
  auto got = ring.recv(consumer, std::span<std::byte>(slot, kSlotBytes));
  if (got) [[likely]] return *got;
  if (got.error().code == RingError::Code::Empty) return 0;
  return receiving_failed(got.error(), ring);
}

// After the class: it refills its answer. Inline into the entry, as the send.
[[gnu::always_inline]] inline NewRef ring_recv(This<RingClass> self, ConsumerId consumer);

// Appends each 64-byte item of `items` (n of them) to `list`.
bool append_items(PyObject* list, const std::byte* items, std::uint64_t n) {
  // Item i starts at i * kSlotBytes, so item 2 is at byte 128. On false a Python exception is set,
  // and the items appended before the failure stay in the list for the caller to deal with.
  for (std::uint64_t i = 0; i < n; ++i) {
    // PyList_Append takes a reference of its own, so the one held here is dropped at the end of
    // each turn; without that drop every item would leak.
    HeldRef bytes =
        HeldRef::adopt(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items + i * kSlotBytes), kSlotBytes));
    if (!bytes.get() || PyList_Append(list, bytes.get()) < 0) return false;
  }
  return true;
}

// Chunks popped with one store of the head while the ring allows it (one SPSC
// ring read by this consumer), item by item otherwise.
PyResult<NewRef> ring_recv_many(RingValue& self, ConsumerId consumer, std::uint64_t max_items) {
  // Bounds the stack buffer, 64 slots of 64 bytes or 4 KiB, and so also how much is popped between
  // two looks at the pacer.
  constexpr std::uint64_t kChunk = 64;
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  std::byte chunk[kChunk * kSlotBytes];
  std::uint64_t taken = 0;
  // Senders that keep up can hold a huge run open: it stops on Ctrl-C, and what it
  // took goes with the exception (raise_with_taken), as with a failure part way.
  AttachedPacer pacer(64);
  // A max_items of 0 skips the loop and gives an empty list. Otherwise it ends at the limit, on an
  // empty ring, on a stop or on a failure.
  while (taken < max_items) {
    if (pacer.stop_now()) return raise_with_taken(list.get(), "recv_many");
    // Keeps the last chunk from popping more than was asked for, as popped items could not be put
    // back: max_items of 150 asks for 64, 64 and then 22.
    const std::uint64_t want = std::min(kChunk, max_items - taken);
    std::uint64_t got = 0;
    // Asked afresh on every pass, because the ring may change shape while the loop runs: one call
    // can mix chunks and single items. An empty answer means that no run can be popped now, while
    // a run of 0 means there was nothing to take.
    if (auto run = self.ring->recv_run(consumer, chunk, want)) {
      got = *run;
      if (!append_items(list.get(), chunk, got)) return raise_with_taken(list.get(), "recv_many", RunEnded::ByFailure);
    } else {
      // Uses only the first slot of the chunk, and nothing is lost by that, since each pass
      // empties the chunk into the list before the next one.
      const std::uint64_t n = receive_one(*self.ring, consumer, chunk);
      if (n == kSlotRaised) return raise_with_taken(list.get(), "recv_many", RunEnded::ByFailure);
      if (n != 0) {
        // The item's own length is used here, whereas append_items takes every item of a run as a
        // full slot.
        HeldRef bytes =
            HeldRef::adopt(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk), static_cast<Py_ssize_t>(n)));
        if (!bytes.get() || PyList_Append(list.get(), bytes.get()) < 0) {
          return raise_with_taken(list.get(), "recv_many", RunEnded::ByFailure);
        }
        got = 1;
      }
    }
    // Only an empty pass ends the loop; a short chunk does not. If 10 items come back where 64
    // were wanted, the ring is asked once more, and items sent in the meantime are taken too.
    if (got == 0) break;
    taken += got;
  }
  // Gives up the list's reference, so the HeldRef does not drop it again on the way out.
  return answer_taken(list.release(), "recv_many");
}

PyResult<NewRef> ring_recv_frame(RingValue& self, ConsumerId consumer) {
  // The ring sizes the vector to the payload, so the caller never has to state a maximum.
  std::vector<std::byte> payload;
  auto got = self.ring->recv_frame(consumer, payload);
  if (!got) {
    // An empty ring gives None, whereas a payload of no bytes gives an empty bytes object, so the
    // two can be told apart; callers should test for None rather than for truth.
    if (got.error().code == RingError::Code::Empty) return NewRef{compat::new_none()};
    return os_error("receiving a frame", got.error());
  }
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()),
                                              static_cast<Py_ssize_t>(payload.size()));
  if (!bytes) return already_raised();
  return NewRef{bytes};
}

// ---- registration and the rest ---------------------------------------------------

PyResult<std::uint64_t> ring_register_producer(RingValue& self) {
  // Hands back a bare number. It becomes a ProducerId when it is passed to a send, where the
  // conversion checks its range but not whether it was ever registered.
  auto id = self.ring->register_producer();
  if (!id) return os_error("registering a producer", id.error());
  return *id;
}

PyResult<std::uint64_t> ring_register_consumer(RingValue& self) {
  auto id = self.ring->register_consumer();
  if (!id) return os_error("registering a consumer", id.error());
  return *id;
}

bool ring_is_empty(RingValue& self) { return self.ring->is_empty(); }

PyResult<NewRef> ring_ordered_receiver(This<RingClass> self, ConsumerId consumer);

std::string_view ring_shape(RingValue& self) { return ring_shape_name(self.ring->shape()); }
std::uint64_t ring_capacity(RingValue& self) { return self.ring->shape_capacity(); }
std::uint64_t ring_total_capacity(RingValue& self) { return self.ring->total_capacity(); }
std::uint64_t ring_approx_len(RingValue& self) { return self.ring->approx_len(); }
std::uint64_t ring_max_producers(RingValue& self) { return self.ring->max_producers(); }
std::uint64_t ring_max_consumers(RingValue& self) { return self.ring->max_consumers(); }
bool ring_stamped(RingValue& self) { return self.ring->stamped(); }
std::optional<std::string_view> ring_stamps(RingValue& self) {
  // Read from the ring's ordering region rather than from the argument this handle was opened
  // with; no region means an unstamped ring.
  if (OrderingRegion* order = self.ring->ordering()) return stamp_kind_name(order->kind());
  return std::nullopt;
}
bool ring_managed(RingValue& self) { return running_sidecar(self.sidecar) != nullptr; }
// Needs only the sidecar object, whereas ring_managed asks whether it is running. The null test
// covers unmanaged handles, which answer 0.
std::uint64_t ring_sidecar_morphs(RingValue& self) { return self.sidecar ? self.sidecar->morphs() : 0; }
std::uint64_t ring_morph_refusals(RingValue& self) { return self.ring->morph_refusals(); }
// Must stay false: a true answer from `__exit__` would make Python swallow the exception raised in
// the block.
bool ring_exit(RingValue&) { return false; }

// The shape, length and capacity are three separate reads with no lock around them, so a morph or
// a send in between can give a line that was never true at one instant. It is for display only.
std::string ring_repr(RingValue& self) {
  return "<quenlor.Ring " + std::string(ring_shape_name(self.ring->shape())) + " about " +
         std::to_string(self.ring->approx_len()) + " of " + std::to_string(self.ring->shape_capacity()) + ">";
}

// Ties the functions above to Python. In the docs, the text before `--` and a blank line is the
// signature CPython splits off for introspection, so that separator has to stay as it is, and the
// names before it should follow the order of the C++ parameters.
struct RingClass {
  using Value = RingValue;
  static constexpr const char* name = "Ring";
  // Every member takes a shared borrow, which never conflicts: no borrow word.
  static constexpr bool frozen = true, thread_bound = false;
  static void define(ClassBuilder<RingClass>& c) {
    // The limits and times in this text are typed by hand and not built from the constants the
    // code uses, so a change to one of those has to be made here as well.
    c.doc(
        "Ring(path, capacity, max_producers=1, max_consumers=1, stamps=None, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "A ring that changes its own shape as the traffic through it changes.\n\n"
        "Producers and consumers register to get an id, and every send and receive names the id\n"
        "it belongs to. Underneath, the ring morphs between shapes (one producer to one consumer,\n"
        "many producers to one consumer, many to many) without the caller doing anything: items\n"
        "already in it stay where they were written and come out first.\n\n"
        "The ring is held by a shared handle, so another holder (a network bridge, an ordered\n"
        "receiver) names the same ring rather than a copy. Its files sit beside `path`, which\n"
        "itself is never created. `capacity` is the slots of each backing, a power of two of at\n"
        "least 2. An item is at most 64 bytes; `send_frame` carries up to 8,192.\n\n"
        "A managed ring runs a shape sidecar of its own, which scans every `scan_interval_us`\n"
        "(250 by default) and morphs the ring to the cheapest shape its registered producers\n"
        "and consumers fit, no sooner than 100 ms after its last morph.");
    c.constructor<&ring_new>();
    // A static method has no object to fill in, so ring_open makes the Instance itself, where
    // ring_new returns just the value.
    c.static_method<&ring_open>(
        "open(path, capacity, max_producers=1, max_consumers=1, stamps=None, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "Attach to a ring another holder created. `stamps` must be the kind it was created with; "
        "`managed` and `scan_interval_us` are this handle's own, as on the constructor.");
    c.method<&ring_send>(
        "send($self, producer, item)\n--\n\nSend one item as `producer`. `False` means the ring was full.");
    c.producing_run<&ring_send_many>(
        "send_many($self, producer, items)\n--\n\nSend a run of items, stopping at the first refusal.");
    c.producing_run<&ring_send_buffer>(
        "send_buffer($self, producer, data, item_len)\n--\n\n"
        "Send items packed end to end, `item_len` bytes each, with no Python object built per item.");
    c.method<&ring_recv>(
        "recv($self, consumer)\n--\n\nReceive one item as `consumer`, or `None` when the ring is empty.");
    c.method<&ring_recv_many>(
        "recv_many($self, consumer, max_items)\n--\n\nReceive up to `max_items` in one crossing.");
    c.method<&ring_send_frame>(
        "send_frame($self, producer, payload)\n--\n\nSend a payload longer than a slot, carried in frames.");
    c.method<&ring_recv_frame>(
        "recv_frame($self, consumer)\n--\n\n"
        "Receive a framed payload, or `None` when there is none waiting.");
    c.method<&ring_register_producer>(
        "register_producer($self)\n--\n\nTake a producer id. Every send names one.");
    c.method<&ring_register_consumer>(
        "register_consumer($self)\n--\n\nTake a consumer id. Every receive names one.");
    c.method<&ring_is_empty>(
        "is_empty($self)\n--\n\n"
        "Whether the ring holds nothing, read without stopping the producers: a sighting rather\n"
        "than a promise, since a send can land the instant after. `None` from `recv` is the real\n"
        "answer; this serves for reporting.");
    c.method<&ring_ordered_receiver>(
        "ordered_receiver($self, consumer)\n--\n\n"
        "A reader that hands items back in the order their senders made them, rather than the\n"
        "order they happened to arrive in.\n\n"
        "The receiver picks its own strategy from how the ring is built, and `strategy` says which\n"
        "one it picked: on a ring whose stamps come from a counter it buffers a small window and\n"
        "releases the smallest stamp in it, and past a few hundred senders it asks the ring to wait\n"
        "on every sender instead; on a ring stamped from the clock the arrival order is already the\n"
        "right one and nothing is buffered. The ring must have been built with `stamps`.");
    add_observe(c, kObserveRingDoc);
    c.enter();
    c.method<&ring_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block. Nothing is closed and an exception passes through: producer and\n"
        "consumer positions taken inside the block stay registered, and items still in the ring\n"
        "stay there for whoever attaches next.");
    c.getter<&ring_shape>(
        "shape", "The shape the ring is in right now, as a name. It can change under the caller; that is what "
                 "adaptive means.");
    c.getter<&ring_capacity>("capacity", "The slots of one ring of the current shape.");
    c.getter<&ring_total_capacity>(
        "total_capacity", "The slots of the whole shape: every ring of it together (more than one when many produce).");
    c.getter<&ring_approx_len>("approx_len", "How many items are in it, read without stopping anyone.");
    c.getter<&ring_max_producers>("max_producers", "How many producers may register, fixed when the ring is built.");
    c.getter<&ring_max_consumers>("max_consumers", "How many consumers may register, fixed when the ring is built.");
    c.getter<&ring_stamped>(
        "stamped",
        "Whether this ring marks its items with the order their senders made them, which is fixed when the ring "
        "is built.");
    c.getter<&ring_stamps>(
        "stamps",
        "The kind of mark the items carry, one of `tsc`, `counter` or `monotonic`. None on a ring whose items "
        "are unmarked.");
    c.getter<&ring_managed>("managed", "Whether this handle runs a shape sidecar, set by `managed`.");
    c.getter<&ring_sidecar_morphs>(
        "sidecar_morphs",
        "Shape morphs this handle's sidecar has made; zero on a strict ring. Morphs the ring makes on its own "
        "are not counted here.");
    c.getter<&ring_morph_refusals>("morph_refusals", "How many times the ring refused to change shape.");
    c.repr<&ring_repr>();
  }
};

// Returns a plain NewRef, not a PyResult: a failure comes back from receive_one as kSlotRaised
// with the exception already set. The lambda captures by reference, so it must not be kept past
// this call.
[[gnu::always_inline]] inline NewRef ring_recv(This<RingClass> self, ConsumerId consumer) {
  return received_slot(self.answers(),
                       [&](std::byte* slot) __attribute__((always_inline)) { return receive_one(*self.value.ring, consumer, slot); });
}

PyResult<NewRef> ring_ordered_receiver(This<RingClass> self, ConsumerId consumer) {
  // Ordering rests on the stamps, so an unstamped ring is refused here with a ValueError that
  // shows how to build a stamped one, before any receiver is made.
  if (!self.value.ring->stamped()) return value_error(kUnstampedReceiver);
  // Passes the shared handle, so the receiver takes items out of this very ring under the consumer
  // id given.
  return new_ordered_receiver(self.obj, self.value.ring, consumer);
}

// Takes the same steps as ring_new, in the same order, but attaches to files instead of creating
// them. The counts and capacity are still checked first, so a bad argument is reported as such and
// not as a failure to attach. A change to the order in one belongs in the other.
PyResult<Instance<RingClass>> ring_open(FsPath path, Capacity capacity, MaxProducers max_producers,
                                        MaxConsumers max_consumers, std::optional<std::string_view> stamps,
                                        bool managed, std::optional<ScanIntervalUs> scan_interval_us) {
  std::optional<StampKind> kind;
  auto interval = checked(capacity, max_producers, max_consumers, stamps, managed, scan_interval_us, kind);
  if (!interval) return std::unexpected(interval.error());
  auto thread = reserve_scan_thread(*interval, "attaching to the ring");
  if (!thread) return std::unexpected(thread.error());
  auto ring = AdaptiveRing::attach_files(path, max_producers, max_consumers, capacity);
  if (!ring) return os_error("attaching to the ring", ring.error());
  auto value = finish_ring(std::move(*ring), kind, *interval, std::move(*thread));
  if (!value) return std::unexpected(value.error());
  return Instance<RingClass>{std::move(*value)};
}

}  // namespace
}  // namespace quenlor::py

// Stands outside the namespaces, hence the full name. RingClass has internal linkage, so it can be
// registered only from this source file.
QUENLOR_CLASS(Ring, quenlor::py::RingClass)
