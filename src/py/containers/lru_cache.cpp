// Python face of the LRU cache: `LruCache`.
#include <string>
#include <utility>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/rings/element_bytes.hpp"
#include "vrel/containers/lru_cache.hpp"

namespace quenlor::py {
namespace {

// Binds a file-backed cache of fixed-width keys and values to Python. Construction and `open`
// check the sizes and then hand a RawLruCache to the binding layer. The functions after them view
// their arguments as byte spans, call the cache and pass what it returns through `answer`, which
// yields a result or a Python error. Calls that return a stored value do this inside
// `element_bytes`, which supplies the buffer. Waiting calls share one order: the AttachedInterrupt
// is made first, its interrupt goes to the cache, and `answer` then asks the same object whether a
// signal handler raised.
struct LruCacheClass {
  using Value = RawLruCache;
  static constexpr const char* name = "LruCache";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<LruCacheClass>& c);
};

// Reinterprets the bytes in place without copying, so the result is usable only while the
// argument's storage lives.
std::span<const std::byte> as_bytes(std::span<const std::uint8_t> b) { return std::as_bytes(b); }

// This and `value_width` give the expected width; `keyed` and `paired` put the length actually
// passed beside it. With 16-byte keys and a 10-byte argument, the refusal has both 16 and 10 to
// show.
ItemWidth key_width(const RawLruCache& c) { return {"key", "this cache's keys", c.key_size()}; }
ItemWidth value_width(const RawLruCache& c) { return {"value", "this cache's values", c.value_size()}; }

// A call's key, and its value where it has one, for a refusal of their lengths to name:
// made only when one is refused.
auto keyed(const RawLruCache& c, std::uint64_t key) {
  // Holds the cache by reference and the length by value, so the callable must not outlive the
  // cache. Here it is used up within the same call to `answer`.
  return [&c, key] { return CallItems{GivenItem{key_width(c), key}}; };
}
auto paired(const RawLruCache& c, std::uint64_t key, std::uint64_t value) {
  return [&c, key, value] { return CallItems{GivenItem{key_width(c), key}, GivenItem{value_width(c), value}}; };
}

// Every operation runs attached; a wait on an index entry another writer holds
// consults `stop`, so Ctrl-C ends it with the handler's exception. A length the cache
// refuses is named from `items()`.
template <class T, class Items>
PyResult<T> answer(std::string_view context, std::expected<T, LruError> r, const AttachedInterrupt& stop,
                   const Items& items) {
  // A false result is a success too: it passes through as a value, and callers such as `get_value`
  // rely on it to report an absent key.
  if (r) return std::move(*r);
  // Must come before the error is translated. When a handler has raised, its exception is already
  // pending, and building an OSError here would put another in its place.
  if (stop.raised()) return already_raised();
  if (r.error().code == LruError::Code::WrongSize) return items().noted(os_error(context, r.error()));
  return os_error(context, r.error());
}

using Capacity = Counted<std::uint32_t, RawLruCache::kCapacity>;
using KeySize = Counted<std::uint64_t, RawLruCache::kKeySize>;
using ValueSize = BoundedCount;  // its range follows the key size

PyResult<RawLruCache> cache_new(FsPath path, Capacity capacity, KeySize key_size, ValueSize value_size) {
  // Comes before `value_size` is used as a number, since a count past its width has no usable
  // value. The range quoted depends on `key_size`, so this is decided in the body and not by the
  // argument's type.
  if (value_size.past_width) return past_width(value_size, RawLruCache::value_size_range(key_size));
  // A zero is refused before `create_or_attach` runs, so this call creates no file for it.
  if (capacity == 0) return count_refused("capacity must be at least one", RawLruCache::kCapacity, 0);
  auto made = RawLruCache::create_or_attach(path, capacity, key_size, value_size);
  if (!made) return os_error("opening the cache", made.error());
  return std::move(*made);
}

PyResult<Instance<LruCacheClass>> cache_open(FsPath path, Capacity capacity, KeySize key_size, ValueSize value_size) {
  // The same check as in `cache_new`, also made before the path is used.
  if (value_size.past_width) return past_width(value_size, RawLruCache::value_size_range(key_size));
  auto opened = RawLruCache::open(path, capacity, key_size, value_size);
  if (!opened) return os_error("attaching to the cache", opened.error());
  // A static method has to wrap the cache in an Instance itself, whereas `cache_new` returns the
  // bare value for the constructor binding to place.
  return Instance<LruCacheClass>{std::move(*opened)};
}

// Shared by `get`, `get_and_touch` and `get_many`. The cache writes straight into the buffer of
// `value_size` bytes; a true answer makes that buffer the result, a false one makes it None.
PyResult<NewRef> get_value(RawLruCache& c, std::span<const std::byte> key) {
  return element_bytes(c.value_size(), [&](std::span<std::byte> out) -> PyResult<bool> {
    AttachedInterrupt stop;
    return answer("reading", c.get(key, out, stop.interrupt()), stop, keyed(c, key.size()));
  });
}

PyResult<NewRef> cache_get(RawLruCache& c, BytesRef key) { return get_value(c, as_bytes(key.data)); }

PyResult<NewRef> cache_get_and_touch(RawLruCache& c, BytesRef key) {
  auto value = get_value(c, as_bytes(key.data));
  // The error test must come first, because `obj` exists only on success. None means there was no
  // entry, so there is nothing to touch and the reference goes to the caller as it is.
  if (!value || value->obj == Py_None) return value;
  // Takes over the one reference so that the early return below releases the value when the touch
  // fails.
  HeldRef held = HeldRef::adopt(value->obj);
  AttachedInterrupt stop;
  // The value read is the answer whatever the touch finds (a key removed meanwhile).
  if (auto touched = answer("reading", c.touch(as_bytes(key.data), stop.interrupt()), stop, keyed(c, key.size()));
      !touched) {
    // Only an error discards the value already read; a touch that answers false does not reach
    // this line.
    return std::unexpected(touched.error());
  }
  // Adds a reference for the caller because `held` gives up its own on leaving: the count goes
  // from one to two and back to one.
  return NewRef{Py_NewRef(held.get())};
}

PyResult<NewRef> cache_get_many(RawLruCache& c, Seq<BytesCopy> keys) {
  // Allocated at full length with empty slots, so results line up with keys: for a present, an
  // absent and a present key the list is [value, None, value].
  HeldRef list = HeldRef::adopt(PyList_New(static_cast<Py_ssize_t>(keys.items.size())));
  if (!list.get()) return already_raised();
  RunPace pace(keys.items.size());
  for (std::size_t i = 0; i < keys.items.size(); ++i) {
    if (pace.stop_now()) [[unlikely]] return already_raised();
    auto value = get_value(c, as_bytes(keys.items[i].data));
    // One failing key fails the whole call. The list is dropped with its later slots still empty,
    // which CPython's list deallocation accepts.
    if (!value) return std::unexpected(value.error());
    // PyList_SET_ITEM steals the reference, so the value must not be released here as well. It
    // also skips dropping an old item, which is right only because each slot is filled once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value->obj);
  }
  return NewRef{Py_NewRef(list.get())};
}

PyResult<bool> cache_touch(RawLruCache& c, BytesRef key) {
  AttachedInterrupt stop;
  return answer("touching", c.touch(as_bytes(key.data), stop.interrupt()), stop, keyed(c, key.size()));
}

PyResult<bool> cache_put(RawLruCache& c, BytesRef key, BytesRef value) {
  AttachedInterrupt stop;
  return answer("inserting", c.put(as_bytes(key.data), as_bytes(value.data), stop.interrupt()), stop,
                paired(c, key.size(), value.size()));
}

// One AttachedInterrupt serves the whole run, while `run` makes its own check between pairs. A
// signal is therefore noticed both during a wait inside `put` and between two puts.
PyResult<std::uint64_t> cache_put_many(RawLruCache& c, Seq<std::pair<BytesCopy, BytesCopy>> pairs) {
  AttachedInterrupt stop;
  const std::size_t n = pairs.items.size();
  PacedRun run("put_many", n);
  for (const auto& [key, value] : pairs.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto put = answer("inserting", c.put(as_bytes(key.data), as_bytes(value.data), stop.interrupt()), stop,
                      paired(c, key.data.size(), value.data.size()));
    if (!put) return run.ended_by(std::move(put.error()));  // the pairs before it stay
  }
  // Counts pairs handed in, not entries added, as the replaced-or-new answer of each put is
  // dropped. Three pairs with the same key answer 3 yet leave one entry for it.
  return run.ended(n, n, pairs);
}

PyResult<NewRef> cache_remove(RawLruCache& c, BytesRef key) {
  // The value is copied out by the same `remove` call that takes the entry away, so no separate
  // read precedes it. An absent key answers false, which becomes None.
  return element_bytes(c.value_size(), [&](std::span<std::byte> out) -> PyResult<bool> {
    AttachedInterrupt stop;
    return answer("removing", c.remove(as_bytes(key.data), out, stop.interrupt()), stop, keyed(c, key.size()));
  });
}

PyResult<bool> cache_contains(RawLruCache& c, BytesRef key) {
  // A scratch buffer, because `get` needs somewhere to write the value. Testing membership
  // therefore copies a full value and discards it, and like `get` it does not count as use.
  std::vector<std::byte> value(c.value_size());
  AttachedInterrupt stop;
  return answer("looking up", c.get(as_bytes(key.data), value, stop.interrupt()), stop, keyed(c, key.size()));
}

// A put evicts before it adds to a full cache, so a list longer than the capacity (its
// file has room for one more) was damaged, or changed by overlapping writers, which
// loses and misplaces its nodes.
PyResult<std::uint64_t> cache_len(RawLruCache& c) {
  // The length is checked against the capacity, so with a capacity of 100 a count of 101 is
  // reported as an error and not returned.
  return checked_count("reading the length", c.len(), c.capacity(), "entries the cache");
}
std::uint64_t cache_capacity(RawLruCache& c) { return c.capacity(); }
std::uint64_t cache_key_size(RawLruCache& c) { return c.key_size(); }
std::uint64_t cache_value_size(RawLruCache& c) { return c.value_size(); }
// Python suppresses an exception only when `__exit__` returns a true value, so this must stay
// false.
bool cache_exit(RawLruCache&) { return false; }
std::string cache_repr(RawLruCache& c) {
  // A repr has no error path in its return type, so the length goes through `count_shown` and not
  // the `checked_count` that lets `cache_len` fail.
  return "<quenlor.LruCache " + count_shown(c.len(), c.capacity()) + " of " + std::to_string(c.capacity()) + ">";
}

void LruCacheClass::define(ClassBuilder<LruCacheClass>& c) {
  // CPython reads the text before the `--` line as the call signature, so it has to keep this form
  // and follow the parameters of the bound function.
  c.doc("LruCache(path, capacity, key_size, value_size)\n--\n\n"
        "A least-recently-used cache in a mapped file, shared by every process\n"
        "that opens it.\n\n"
        "Reading through `get` does not count as use; `get_and_touch` does.\n"
        "The two are separate because a cache that is inspected by a monitor\n"
        "should not have its eviction order rearranged by being looked at.");
  c.constructor<&cache_new>();
  c.static_method<&cache_open>(
      "open(path, capacity, key_size, value_size)\n--\n\n"
      "Attach to a cache that already exists, raising `OSError` when it\n"
      "does not. The capacity and both widths must be the ones it was\n"
      "created with.");
  c.method<&cache_get>("get($self, key)\n--\n\nRead without changing the eviction order.");
  c.method<&cache_get_and_touch>(
      "get_and_touch($self, key)\n--\n\nRead and count it as use, which is what a cache client wants.");
  c.method<&cache_get_many>("get_many($self, keys)\n--\n\nRead a run of keys without disturbing the order.");
  c.method<&cache_touch>("touch($self, key)\n--\n\nCount a key as used without reading it.");
  c.method<&cache_put>(
      "put($self, key, value)\n--\n\n"
      "Put a key in at the most recent end, evicting the least recently\n"
      "used first if the cache is full. `True` means the key was already\n"
      "present and its value was replaced.");
  // `cache_put_many` answers through PacedRun and is bound as a producing run; `cache_get_many`
  // builds its own list with RunPace and is bound as a plain method.
  c.producing_run<&cache_put_many>(
      "put_many($self, pairs)\n--\n\n"
      "Put a run of pairs in, and answer how many.\n\n"
      "Unlike the batch forms on the rings, this does not stop early: a\n"
      "cache always has room because a full one evicts instead of\n"
      "refusing, so the answer is always the length of what was handed\n"
      "in. Put more pairs than the capacity and the earlier ones in the\n"
      "same call are the ones evicted.");
  c.method<&cache_remove>(
      "remove($self, key)\n--\n\n"
      "Take a key out and answer the value it held, or `None` when it was\n"
      "not there. The freed room goes to the next `put`.");
  c.contains<&cache_contains>();
  c.len<&cache_len>();
  c.repr<&cache_repr>();
  c.getter<&cache_capacity>("capacity",
                            "How many entries the cache holds before a put evicts the least recently used.");
  c.getter<&cache_key_size>("key_size", "The width of every key, in bytes.");
  c.getter<&cache_value_size>("value_size", "The width of every value, in bytes.");
  c.enter();
  c.method<&cache_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. The entries stay in the file for whoever attaches next,\n"
      "which is the point of a cache that outlives the process.");
}

}  // namespace
}  // namespace quenlor::py

// Placed outside the namespaces, hence the qualified name. The unnamed namespace needs no mention,
// but it keeps the class visible to this source file alone.
QUENLOR_CLASS(LruCache, quenlor::py::LruCacheClass)
