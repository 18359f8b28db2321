// Python faces of the shared hash map: `HashMap` (byte keys and values) and `KvMap`
// (the front door's u64 map).
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/rings/element_bytes.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/channels/transport_error.hpp"
#include "vrel/containers/shared_hash_map.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, RawHashMap::kCapacity>;
using HeldCapacity = Counted<std::uint64_t, RawHashMap::kHeldCapacity>;
// Each alone; a key and its value together are refused in the map's own words.
// A key and its value share a slot: each width's range follows the other's.
using KeySize = BoundedCount;
using ValueSize = BoundedCount;

// The widths given, one past its width refused with the range the other leaves it.
PyResult<void> check_width_counts(const KeySize& key_size, const ValueSize& value_size) {
  // The key is reported first when both widths are past the limit. In that case the value's width
  // cannot narrow the key's range, so the message falls back on the widest range a key can have.
  if (key_size.past_width) {
    return past_width(key_size, value_size.past_width ? RawHashMap::kKeySize : RawHashMap::key_size_range(value_size));
  }
  // By now key_size is known to be within its width, so the range it leaves for the value can be
  // worked out from it.
  if (value_size.past_width) return past_width(value_size, RawHashMap::value_size_range(key_size));
  return {};
}

// An element of a run of keys or values, kept inline: a map's key and value together
// are at most 48 bytes, and anything longer is refused by length alone.
struct MapBytes {
  // Inline storage means a run of pairs needs no heap allocation for each element. It is sized for
  // the longest key and value together, so a key or a value alone fits as well.
  std::array<std::byte, RawHashMap::kMaxKeyAndValue> data{};
  std::size_t size = 0;
  void fill(const void* p, std::size_t n) {
    // The true length is kept even when the bytes are not copied. A 60-byte key leaves `data`
    // zeroed and `size` at 60, which is how the refusal can still name 60.
    size = n;
    if (n <= data.size()) std::memcpy(data.data(), p, n);
  }
  bool fits(std::size_t want) const noexcept { return size == want; }
  // Valid only once the length is known to fit `data`: for a longer element the span would reach
  // past the array. The runs below call fits() with the map's own width first, which rules that
  // out.
  std::span<const std::byte> bytes() const noexcept { return {data.data(), size}; }
};

}  // namespace

// The unnamed namespace is closed around this specialisation because it has to belong to the
// primary Arg template in quenlor::py. It must also come before the functions that take a Seq of
// MapBytes.
template <>
struct Arg<MapBytes> {
  static bool convert(PyObject* o, MapBytes& out) { return convert_run_element(o, out); }
};

namespace {

// A view of the same bytes and not a copy, so it is good only while the argument behind `b` is
// held.
std::span<const std::byte> as_bytes(const BytesRef& b) { return std::as_bytes(b.data); }

// Builds the map's own error without calling the map, so a length refused on this side reads the
// same as one the map refuses.
HashMapError too_large() { return HashMapError::of(HashMapError::Code::PayloadTooLarge); }

// Widths a slot does not take: refused as the map refuses them, and, unless the key is
// empty, with a note on what takes wider keys and values.
[[gnu::cold]] std::unexpected<PendingError> widths_refused(std::string_view context, std::uint64_t key_size) {
  // The error is kept in a local because the note is attached to it in place before it is
  // returned.
  auto refused = os_error(context, too_large());
  if (key_size == 0) return refused;
  refused.error().with_note(
      "for wider keys or values, a BTreeMap keeps fixed widths of up to 4294967295 bytes each, in key "
      "order; or keep each value in an Arena, whose intern_bytes answers an int reference, and map the key "
      "to that reference as 8 bytes");
  return refused;
}

// Pairs an argument's name with the width the map wants for it. For a map of 8-byte keys this is
// {"key", "this map's keys", 8}.
ItemWidth key_width(const RawHashMap& m) { return {"key", "this map's keys", m.key_size()}; }
// The argument's name can be replaced because compare_exchange takes two values, and a refusal has
// to say which of them was the wrong length.
ItemWidth value_width(const RawHashMap& m, const char* argument = "value") {
  return {argument, "this map's values", m.value_size()};
}

// A call's key, and its value where it has one, for a refusal of their lengths to name:
// made only when one is refused.
auto keyed(const RawHashMap& m, std::uint64_t key) {
  // The lambda holds the map by reference and the length by value, so it costs almost nothing to
  // make for each call but must not outlive the call that made it.
  return [&m, key] { return CallItems{GivenItem{key_width(m), key}}; };
}
// The lengths go in the order of the Python arguments, the key first. They are the lengths given;
// the widths wanted are read from the map when the lambda runs.
auto paired(const RawHashMap& m, std::uint64_t key, std::uint64_t value) {
  return [&m, key, value] { return CallItems{GivenItem{key_width(m), key}, GivenItem{value_width(m), value}}; };
}

// Every operation runs attached; a wait on an entry another writer holds consults
// `stop`, so Ctrl-C ends it with the handler's exception. A length the map refuses
// is named from `items()`.
template <class T, class Items>
[[gnu::always_inline]] inline PyResult<T> answer(std::string_view context, std::expected<T, HashMapError>&& r,
                                                 const AttachedInterrupt& stop, const Items& items) {
  if (r) [[likely]] return std::move(*r);
  // This must come before the error code is looked at. A wait that was interrupted also comes back
  // as a map error, and reporting that one would hide the exception the signal handler raised.
  if (stop.raised()) return already_raised();
  // The only place where items() is called, so the names and lengths are put together only for a
  // refusal that needs them.
  if (r.error().is(HashMapError::Code::PayloadTooLarge)) return items().noted(os_error(context, r.error()));
  return os_error(context, r.error());
}

// ---- HashMap ----------------------------------------------------------------------------

struct HashMapClass {
  using Value = RawHashMap;
  static constexpr const char* name = "HashMap";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<HashMapClass>& c);
};

constexpr const char* kCapacityAssertion = "assertion failed: capacity >= 2";

// A capacity no map file can keep: its header holds the capacity in 32 bits.
PyResult<void> check_most_capacity(std::uint64_t capacity, const SizeRange& range, std::string_view rounded = "") {
  // `rounded` is slipped into the middle of the sentence. Left empty, it reads "keeps its capacity
  // in 32 bits"; KvMap's words make it "keeps its capacity, rounded up to a power of two, in 32
  // bits".
  if (capacity <= range.most) return {};
  return count_refused("capacity must be at most " + std::to_string(range.most) + ": a map's file keeps its capacity" +
                           std::string(rounded) + " in 32 bits",
                       range, capacity);
}

PyResult<RawHashMap> map_new(FsPath path, Capacity capacity, KeySize key_size,
                             ValueSize value_size) {
  // The order of the tests decides what a doubly wrong call is told: first each width, then the
  // two together, then the capacity. All of them come before create_or_attach, so a refused call
  // makes no file.
  if (auto ok = check_width_counts(key_size, value_size); !ok) return std::unexpected(ok.error());
  if (!RawHashMap::widths_fit(key_size, value_size)) return widths_refused("opening the map", key_size);
  // Both bounds of the capacity are tested by hand, here and on the next line, because each has
  // its own wording.
  if (capacity < RawHashMap::kMinCapacity) return count_refused(kCapacityAssertion, RawHashMap::kCapacity, capacity);
  if (auto fits = check_most_capacity(capacity, RawHashMap::kCapacity); !fits) return std::unexpected(fits.error());
  auto made = RawHashMap::create_or_attach(path, capacity, key_size, value_size);
  if (!made) return os_error("opening the map", made.error());
  return std::move(*made);
}

// Makes the same width tests as the constructor, in the same order, but has no lower bound for the
// capacity: a number too small to match is left for RawHashMap::open to refuse. The upper bound is
// that of kHeldCapacity.
PyResult<Instance<HashMapClass>> map_open(FsPath path, HeldCapacity capacity, KeySize key_size,
                                          ValueSize value_size) {
  if (auto ok = check_width_counts(key_size, value_size); !ok) return std::unexpected(ok.error());
  if (!RawHashMap::widths_fit(key_size, value_size)) return widths_refused("attaching to the map", key_size);
  if (auto fits = check_most_capacity(capacity, RawHashMap::kHeldCapacity); !fits) return std::unexpected(fits.error());
  auto opened = RawHashMap::open(path, capacity, key_size, value_size);
  if (!opened) return os_error("attaching to the map", opened.error());
  return Instance<HashMapClass>{std::move(*opened)};
}

// The words are string literals, so the pointer stays good after the call and nobody frees it.
const char* upsert_word(Upserted u) { return u == Upserted::Inserted ? "inserted" : "updated"; }

PyResult<std::optional<const char*>> map_insert(RawHashMap& m, BytesRef key, BytesRef value) {
  AttachedInterrupt stop;
  auto done = m.upsert(as_bytes(key), as_bytes(value), stop.interrupt());
  // A full map is an ordinary answer here, None in Python, so it must be picked out before
  // answer(), which would turn it into an exception. `done` is moved from only on the next line.
  if (!done && done.error().is(HashMapError::Code::Full)) return std::nullopt;
  auto r = answer("inserting", std::move(done), stop, paired(m, key.size(), value.size()));
  if (!r) return std::unexpected(r.error());
  return upsert_word(*r);
}

// Answers how many pairs went in, not what became of each. Updates count as well as insertions, so
// two pairs with the same key count as 2.
PyResult<std::uint64_t> map_insert_many(RawHashMap& m, Seq<std::pair<MapBytes, MapBytes>> pairs) {
  AttachedInterrupt stop;
  std::uint64_t put = 0;
  PacedRun run("insert_many", pairs.items.size());
  for (const auto& [key, value] : pairs.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    const auto given = paired(m, key.size, value.size);
    // The lengths have to be tested before bytes() is called, because an element longer than its
    // inline storage was never copied and has only a length to show.
    if (!key.fits(m.key_size()) || !value.fits(m.value_size())) {
      return given().noted(os_error("inserting", too_large()));
    }
    auto done = m.upsert(key.bytes(), value.bytes(), stop.interrupt());
    // Tested before answer(), as in map_insert. If the fourth pair finds the map full, the loop
    // ends and the answer is 3.
    if (!done && done.error().is(HashMapError::Code::Full)) break;  // the pairs before it stay
    // An error in mid-run is handed to the run to finish with, since pairs put in earlier stay in
    // the map.
    if (auto r = answer("inserting", std::move(done), stop, given); !r) return run.ended_by(std::move(r.error()));
    ++put;
  }
  // The count serves twice: as the answer for the caller and as the number of items the run got
  // through.
  return run.ended(put, put, pairs);
}

// A lookup the inline one leaves to get(): one that meets a writer, or a key of the wrong
// length.
[[gnu::noinline]] PyResult<bool> map_get_waiting(const RawHashMap& m, BytesRef key, std::span<std::byte> out) {
  // The interrupt is made here and not in map_get, so a lookup answered at once does not pay for
  // it.
  AttachedInterrupt stop;
  return answer("reading", m.get(as_bytes(key), out, stop.interrupt()), stop, keyed(m, key.size()));
}

// The usual lookup is answered inline, straight into the answer, and its answer stays
// out of a PyResult until the end: only the lookup get() takes over makes the
// interrupt and the general answer.
[[gnu::always_inline]] inline PyResult<NewRef> map_get(This<HashMapClass> self, BytesRef key) {
  // The whole instance is taken, not just the map, because the bytes for the answer come from
  // self.answers().
  RawHashMap& m = self.value;
  const std::size_t n = m.value_size();
  // The bytes object is made before the lookup so that the map can write the value straight into
  // it. That is allowed only because no other code has seen the object yet: Python bytes must not
  // change once they are shared.
  CallRef bytes(self.answers().bytes(static_cast<Py_ssize_t>(n)));
  if (!bytes.get()) return already_raised();
  const std::span<std::byte> out{reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), n};
  // Three answers are possible: true when the value is now in `out`, false when the key is absent,
  // and empty when the lookup could not be settled here and map_get_waiting has to repeat it into
  // the same buffer.
  std::optional<bool> found = m.get_now(as_bytes(key), out);
  if (!found) [[unlikely]] {
    PyResult<bool> waited = map_get_waiting(m, key, out);
    // The refusal of a wrong key length and an interrupted wait both leave by this path.
    if (!waited) return std::unexpected(std::move(waited.error()));
    found = *waited;
  }
  // An absent key leaves the bytes object unused: `bytes` still owns it and lets it go on return.
  if (!*found) return NewRef{compat::new_none()};
  // release() gives up ownership, so the reference passes to the caller and is not dropped when
  // `bytes` goes out of scope.
  return NewRef{bytes.release()};
}

PyResult<NewRef> map_get_many(RawHashMap& m, Seq<MapBytes> keys) {
  // PyList_New leaves every slot null, and the loop fills them in order. An early return drops the
  // partly filled list, which is allowed: freeing a list skips null slots. It must not reach
  // Python before the loop is done.
  HeldRef list = HeldRef::adopt(PyList_New(static_cast<Py_ssize_t>(keys.items.size())));
  if (!list.get()) return already_raised();
  RunPace pace(keys.items.size());
  for (std::size_t i = 0; i < keys.items.size(); ++i) {
    if (pace.stop_now()) [[unlikely]] return already_raised();
    const MapBytes& key = keys.items[i];
    const auto given = keyed(m, key.size);
    // Tested ahead of the lookup for the same reason as in map_insert_many: an overlong key has no
    // bytes to look up. One such key fails the whole call, with no partial list.
    if (!key.fits(m.key_size())) return given().noted(os_error("reading", too_large()));
    // element_bytes provides the buffer and the lambda fills it. Its bool says whether the key was
    // there, and an absent key puts None in its place in the list.
    auto value = element_bytes(m.value_size(), [&](std::span<std::byte> out) -> PyResult<bool> {
      AttachedInterrupt stop;
      return answer("reading", m.get(key.bytes(), out, stop.interrupt()), stop, given);
    });
    if (!value) return std::unexpected(value.error());
    // PyList_SET_ITEM steals the reference, so `value` is not released here. It also does not free
    // what was in the slot, which is right only because each slot is still null and is set once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value->obj);
  }
  // `list` drops its own reference on return, so the caller needs one of its own.
  return NewRef{Py_NewRef(list.get())};
}

PyResult<NewRef> map_remove(RawHashMap& m, BytesRef key) {
  // The removed value is written to `out` by the removal itself, so it is what this call took out,
  // not what an earlier read happened to see.
  return element_bytes(m.value_size(), [&](std::span<std::byte> out) -> PyResult<bool> {
    AttachedInterrupt stop;
    return answer("removing", m.remove(as_bytes(key), out, stop.interrupt()), stop, keyed(m, key.size()));
  });
}

PyResult<std::pair<bool, NewRef>> map_compare_exchange(RawHashMap& m, BytesRef key, BytesRef expected,
                                                       BytesRef desired) {
  // The contents start out uninitialised and are filled by the map with the value it found. Nobody
  // else holds the object yet, so writing into it is allowed.
  HeldRef found = HeldRef::adopt(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m.value_size())));
  if (!found.get()) return already_raised();
  std::span<std::byte> out{reinterpret_cast<std::byte*>(PyBytes_AS_STRING(found.get())), m.value_size()};
  AttachedInterrupt stop;
  auto swapped = answer("comparing and exchanging",
                        m.compare_exchange(as_bytes(key), as_bytes(expected), as_bytes(desired), out, stop.interrupt()),
                        stop, [&] {
                          // Three lengths can be wrong here, so the items are listed by hand,
                          // under the argument names Python callers use: key, expected and new.
                          return CallItems{GivenItem{key_width(m), key.size()},
                                           GivenItem{value_width(m, "expected"), expected.size()},
                                           GivenItem{value_width(m, "new"), desired.size()}};
                        });
  if (!swapped) return std::unexpected(swapped.error());
  // The value found is returned next to the flag, so a caller whose exchange failed can try again
  // with it as `expected` and needs no separate get().
  return std::pair<bool, NewRef>{*swapped, NewRef{Py_NewRef(found.get())}};
}

PyResult<void> map_clear(RawHashMap& m) {
  // A walk of the whole capacity: Ctrl-C stops it, and other threads run meanwhile.
  AttachedInterrupt stop(AttachedInterrupt::Others::Run);
  // answer() is not used here: clearing has no key or value whose length could be refused, so
  // there are no items to name.
  auto cleared = m.clear(stop.interrupt());
  if (cleared) return {};
  // The order matters as it does in answer(): an interrupted clear also arrives as an error, and
  // the handler's exception has to win over it.
  if (stop.raised()) return already_raised();
  return os_error("clearing", cleared.error());
}

PyResult<bool> map_contains(RawHashMap& m, BytesRef key) {
  AttachedInterrupt stop;
  // A key of the wrong length raises here and does not answer False, so `in` reports the mistake
  // as get() does.
  return answer("looking up", m.contains(as_bytes(key), stop.interrupt()), stop, keyed(m, key.size()));
}

// The length and the tombstones are refused alike past the capacity.
PyResult<std::uint64_t> checked_len(std::uint64_t count, std::uint64_t capacity) {
  return checked_count("reading the length", count, capacity, "entries the map");
}

PyResult<std::uint64_t> map_len(RawHashMap& m) { return checked_len(m.len(), m.capacity()); }
std::uint64_t map_capacity(RawHashMap& m) { return m.capacity(); }
std::uint64_t map_key_size(RawHashMap& m) { return m.key_size(); }
std::uint64_t map_value_size(RawHashMap& m) { return m.value_size(); }
PyResult<std::uint64_t> map_tombstones(RawHashMap& m) {
  // Goes to checked_count directly and not through checked_len because the message has to say
  // which of the two counts was being read.
  return checked_count("reading the tombstones", m.tombstones(), m.capacity(), "entries the map");
}
bool map_exit(RawHashMap&) { return false; }
std::string map_repr(RawHashMap& m) {
  // repr must give some text even for a count that len() would refuse, hence count_shown and not
  // checked_len.
  return "<quenlor.HashMap len=" + count_shown(m.len(), m.capacity()) + " capacity=" + std::to_string(m.capacity()) +
         ">";
}

void HashMapClass::define(ClassBuilder<HashMapClass>& c) {
  c.doc("HashMap(path, capacity, key_size, value_size)\n--\n\n"
        "A hash map in a mapped file, at key and value sizes the caller\n"
        "declares, shared by every process that opens it.");
  c.constructor<&map_new>();
  c.static_method<&map_open>(
      "open(path, capacity, key_size, value_size)\n--\n\n"
      "Attach to a map that already exists, raising `OSError` when it does not. The capacity and both widths "
      "must be the ones it was created with.");
  c.method<&map_insert>(
      "insert($self, key, value)\n--\n\n"
      "Insert a key or replace its value. Returns `\"inserted\"` or `\"updated\"`,\n"
      "and `None` when the map is full.");
  // Registered as a producing run because it finishes through PacedRun; get_many below only reads,
  // and is a plain method.
  c.producing_run<&map_insert_many>(
      "insert_many($self, pairs)\n--\n\nInsert a run of pairs, stopping at the first the map refuses.");
  c.method<&map_get>(
      "get($self, key)\n--\n\n"
      "What `key` holds, or `None` when it holds nothing. The value is\n"
      "always `value_size` bytes. Use `get_many` for a run of keys: it\n"
      "costs one crossing rather than one per key.");
  c.method<&map_get_many>(
      "get_many($self, keys)\n--\n\n"
      "Look a run of keys up in one call, answering `None` per key that\n"
      "is absent.");
  c.method<&map_remove>(
      "remove($self, key)\n--\n\n"
      "Remove a key and return what it held, or `None` if it held\n"
      "nothing.");
  c.method<&map_compare_exchange>(
      "compare_exchange($self, key, expected, new)\n--\n\n"
      "Replace `expected` with `new` only if that is what is there.\n"
      "Returns whether it swapped and what was found.");
  c.method<&map_clear>(
      "clear($self)\n--\n\n"
      "Remove every entry and every tombstone, so both `len` and\n"
      "`tombstones` go to zero and the whole capacity is usable again.\n"
      "The widths are unchanged, and every process mapping the file sees\n"
      "it. This is the only thing that clears tombstones.");
  add_observe(c);
  c.contains<&map_contains>();
  c.len<&map_len>();
  c.repr<&map_repr>();
  c.getter<&map_capacity>("capacity", "How many entries the map has room for, tombstones included.");
  c.getter<&map_key_size>("key_size", "The width of every key, in bytes: a shorter key is refused.");
  c.getter<&map_value_size>("value_size", "The width of every value, in bytes: a shorter value is refused.");
  c.getter<&map_tombstones>("tombstones",
                            "How many removed entries still take room, until `clear()` or an insert reuses them.");
  c.enter();
  c.method<&map_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. The entries stay in the file for whoever attaches next.");
}

// ---- KvMap ------------------------------------------------------------------------------

struct KvMapClass {
  using Value = SharedHashMap;
  // Keys and values here are 64-bit integers, so there are no widths to declare or check, and
  // refusals need no list of item lengths.
  static constexpr const char* name = "KvMap";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<KvMapClass>& c);
};

// The front door's rule: the map's failure is the transport's map variant.
// Inline in every call, the runs' loops included: out of line, a run pays a call an item.
template <class T>
[[gnu::always_inline]] inline PyResult<T> kv_answer(std::string_view context, std::expected<T, HashMapError> r,
                                                    const AttachedInterrupt& stop) {
  // Follows the same order as answer(): success, then an exception already raised by a signal
  // handler, then the map's error, here wrapped as a transport error. Asking about the error first
  // would hide the handler's exception.
  if (r) return std::move(*r);
  if (stop.raised()) return already_raised();
  return transport_error(context, TransportError::map(r.error()));
}

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kKvCapacity{"capacity", 0, 2147483648, "entries"};
using KvCapacity = Counted<std::uint64_t, kKvCapacity>;
// The top of the range is the largest 64-bit number, so the lower bound of 1 is the only limit
// that matters, and kv_new tests for it.
constexpr SizeRange kKvReaders{"readers", 1, std::numeric_limits<std::uint64_t>::max(), "readers"};
using KvReaders = Counted<std::uint64_t, kKvReaders>;
constexpr SizeRange kKvWriters{"writers", 1, std::numeric_limits<std::uint64_t>::max(), "writers"};
using KvWriters = Counted<std::uint64_t, kKvWriters>;

PyResult<SharedHashMap> kv_new(FsPath path, KvCapacity capacity, KvReaders readers,
                               KvWriters writers) {
  constexpr const char* kNoReaderOrWriter = "a map needs at least one reader and one writer";
  // Readers are tested before writers, and both before the capacity, so a call with several wrong
  // counts is told about the first of these.
  if (readers == 0) return count_refused(kNoReaderOrWriter, kKvReaders, 0);
  if (writers == 0) return count_refused(kNoReaderOrWriter, kKvWriters, 0);
  // Rounded up to a power of two, which the file's 32 bits keep up to 2^31.
  static_assert(kKvCapacity.most == (RawHashMap::kMaxCapacity + 1) / 2);
  // The bound is tested on the capacity as given, before it is rounded. 2147483648 is 2^31 and
  // stays as it is; 2147483649 would round up to 2^32, which no longer fits in 32 bits.
  if (auto fits = check_most_capacity(capacity, kKvCapacity, ", rounded up to a power of two,"); !fits) {
    return std::unexpected(fits.error());
  }
  // The map is made with the number of slots this answers, not with the capacity given. A capacity
  // of 0 is not refused above, so it comes through here as well.
  const std::uint64_t slots = file_kinds::kv_map_slots(capacity);
  auto made = SharedHashMap::create_or_attach(path, slots, SharedHashMap::Form::Map);
  if (!made) return transport_error("opening the map", TransportError::map(made.error()));
  return std::move(*made);
}

PyResult<bool> kv_insert(SharedHashMap& m, std::uint64_t key, std::uint64_t value) {
  AttachedInterrupt stop;
  auto done = kv_answer("inserting", m.insert(key, value, stop.interrupt()), stop);
  if (!done) return std::unexpected(done.error());
  // True means the key was new, and False that an existing value was replaced. Unlike
  // HashMap.insert, a full map has no answer of its own here: it raises.
  return *done == Upserted::Inserted;
}

PyResult<NewRef> kv_insert_many(SharedHashMap& m, Seq<std::pair<std::uint64_t, std::uint64_t>> entries) {
  AttachedInterrupt stop;
  // One flag for each entry, in the order given. If 5 is absent and no one else writes, [(5, 1),
  // (5, 2)] answers [True, False] and leaves 2 behind the key.
  std::vector<bool> fresh;
  fresh.reserve(entries.items.size());
  PacedRun run("insert_many", entries.items.size());
  for (const auto& [key, value] : entries.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto done = kv_answer("inserting", m.insert(key, value, stop.interrupt()), stop);
    // A full map takes this path too, since it is not picked out here as HashMap's run does. The
    // run ends with an exception and not with a short list.
    if (!done) return run.ended_by(std::move(done.error()));  // the entries before it stay
    fresh.push_back(*done == Upserted::Inserted);
  }
  // Counted before the move, because `fresh` may be empty by the time the call's other arguments
  // are evaluated.
  const std::size_t done = fresh.size();
  return run.ended(std::move(fresh), done, entries);
}

// The result has two layers: the outer one carries an exception, and the inner optional is empty
// when the key is absent, which keeps absence apart from a stored 0.
PyResult<std::optional<std::uint64_t>> kv_get(SharedHashMap& m, std::uint64_t key) {
  AttachedInterrupt stop;
  return kv_answer("reading", m.get(key, stop.interrupt()), stop);
}

PyResult<std::vector<std::optional<std::uint64_t>>> kv_get_many(SharedHashMap& m, Seq<std::uint64_t> keys) {
  // One interrupt serves every lookup in the run. It is consulted while waiting on an entry,
  // whereas `pace` is asked between keys, so a stop is noticed in both places.
  AttachedInterrupt stop;
  std::vector<std::optional<std::uint64_t>> values;
  values.reserve(keys.items.size());
  RunPace pace(keys.items.size());
  for (std::uint64_t key : keys.items) {
    if (pace.stop_now()) [[unlikely]] return already_raised();
    auto v = kv_answer("reading", m.get(key, stop.interrupt()), stop);
    // A failed lookup drops the values read so far. Nothing was changed, so the caller can simply
    // ask again.
    if (!v) return std::unexpected(v.error());
    values.push_back(*v);
  }
  return values;
}

PyResult<bool> kv_contains(SharedHashMap& m, std::uint64_t key) {
  // Answered by a full get, so it waits and fails as get() does, with the same "reading" context
  // in its errors. A key that holds 0 counts as present, since the test is on the optional and not
  // on the value.
  auto v = kv_get(m, key);
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

PyResult<std::uint64_t> kv_len(SharedHashMap& m) { return checked_len(m.len(), m.capacity()); }
bool kv_exit(SharedHashMap&) { return false; }
// count_shown is used for the same reason as in map_repr: this function has no way to report an
// error.
std::string kv_repr(SharedHashMap& m) { return "<quenlor.KvMap holding " + count_shown(m.len(), m.capacity()) + ">"; }

void KvMapClass::define(ClassBuilder<KvMapClass>& c) {
  c.doc("KvMap(path, capacity=1024, readers=1, writers=1)\n--\n\n"
        "A map between processes, reached without naming a shape.\n\n"
        "The companion to `Channel` in the front door: keys and values are\n"
        "both unsigned integers, and the shape underneath is picked from how\n"
        "many readers and writers are expected.");
  // This constructor is the only way to a KvMap, as no static open is registered. It creates the
  // map or attaches to one already at the path.
  c.constructor<&kv_new>();
  c.method<&kv_insert>(
      "insert($self, key, value)\n--\n\n"
      "Put an entry in, answering True when the key was not there\n"
      "before and False when this replaced what it held.\n\n"
      "It does not answer the old value. The map underneath reports\n"
      "only which of the two happened, and inventing a read to go with\n"
      "it would be a second look the caller did not ask for.");
  c.producing_run<&kv_insert_many>(
      "insert_many($self, entries)\n--\n\n"
      "Put a run of entries in, in one crossing, answering True for\n"
      "each key that was not there before.");
  c.method<&kv_get>("get($self, key)\n--\n\nWhat a key holds, or None when it holds nothing.");
  c.method<&kv_get_many>("get_many($self, keys)\n--\n\nSeveral keys in one crossing.");
  c.contains<&kv_contains>();
  c.len<&kv_len>();
  c.repr<&kv_repr>();
  c.enter();
  c.method<&kv_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. The entries stay in the file for whoever attaches next.");
}

}  // namespace
}  // namespace quenlor::py

// Each class needs its own line here, at global scope and with the full name of its description.
QUENLOR_CLASS(HashMap, quenlor::py::HashMapClass)
QUENLOR_CLASS(KvMap, quenlor::py::KvMapClass)
