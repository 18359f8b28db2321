// Python face of the cache-line-blocked Bloom filter: `BlockedBloomFilter`.
#include <string>
#include <tuple>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "py/sketches/sketch_items.hpp"
#include "vrel/sketches/shared_bloom_filter.hpp"

namespace quenlor::py {
namespace {

// Binds a Bloom filter whose blocks live in a mapped file to Python. The constructor, `open` and
// `reset` each take a path, a size and a hash count and end in a `SharedBlockedBloom`, while
// `suggest` works out such a size and count without touching a file. Inserts and lookups choose
// between a plain call and one that takes an `Interrupt`, according to how much work the items and
// hashes add up to. The run forms take items already gathered in a `SketchItems` and go through
// the library's own bulk calls.
struct BlockedBloomClass {
  using Value = SharedBlockedBloom;
  static constexpr const char* name = "BlockedBloomFilter";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<BlockedBloomClass>& c);
};

using Bits = Counted<std::uint64_t, SharedBlockedBloom::kBits>;
using Hashes = Counted<std::uint32_t, SharedBlockedBloom::kHashes>;
using OpenBits = Counted<std::uint64_t, SharedBlockedBloom::kOpenBits>;  // 0 too: one block

// The body tests no count itself: the accepted ranges travel in the `Bits` and `Hashes` parameter
// types, and whatever the library still refuses comes back as an `OSError`.
PyResult<SharedBlockedBloom> blocked_new(FsPath path, Bits bits, Hashes hashes) {
  auto made = SharedBlockedBloom::create_or_attach(path, bits, hashes);
  if (!made) return os_error("opening the filter", made.error());
  return std::move(*made);
}

// Takes `OpenBits` where the constructor and `reset` take `Bits`, so the sizes accepted for
// attaching are set apart from those for making a filter.
PyResult<Instance<BlockedBloomClass>> blocked_open(FsPath path, OpenBits bits, Hashes hashes) {
  auto made = SharedBlockedBloom::open(path, bits, hashes);
  if (!made) return os_error("attaching to the filter", made.error());
  return Instance<BlockedBloomClass>{std::move(*made)};
}

PyResult<Instance<BlockedBloomClass>> blocked_reset(FsPath path, Bits bits, Hashes hashes) {
  auto made = SharedBlockedBloom::reset(path, bits, hashes);
  if (!made) return os_error("resetting the filter", made.error());
  return Instance<BlockedBloomClass>{std::move(*made)};
}

PyResult<std::tuple<std::uint64_t, std::uint32_t>> blocked_suggest(LargeCount items, double false_positive_rate) {
  // Written as a negated conjunction so that a NaN is refused too: both comparisons are false for
  // it, whereas testing for `<= 0` or `>= 1` would let it through.
  if (!(false_positive_rate > 0.0 && false_positive_rate < 1.0)) {
    return value_error("the false positive rate must be above zero and below one");
  }
  const auto cfg = SharedBlockedBloom::suggest(items.value, false_positive_rate);
  // `past_u64` counts even when a size came back. A number of items too large for 64 bits is not
  // what `items.value` holds, so a size worked out from that value would belong to some other
  // count and must not be handed out.
  if (!cfg || items.past_u64) {
    return too_many_to_size("items", items, SharedBlockedBloom::most_suggested(false_positive_rate),
                            false_positive_rate);
  }
  return std::tuple{cfg->bits, cfg->hashes};
}

// A call runs as long as its probes (hashes an item) or its words: Ctrl-C stops a long
// one (interruptible_loop). A single item's call tests long_loop first, so that
// a short one is the plain call, inline in its entry.
[[gnu::always_inline]] inline PyResult<void> blocked_insert(SharedBlockedBloom& f, BytesRef item) {
  // The long path hashes the item once, up front, and gives the hashes to the overload that takes
  // a stop signal; the short path passes the bytes and cannot be interrupted. Both must derive the
  // same bits, or an item added by one would be missed by the other.
  if (long_loop(f.hashes())) [[unlikely]] {
    return run_long_loop<void>(
        [&f, item](const Interrupt& stop) { return f.insert(sketch::sketch_hashes(item_bytes(item)), stop); });
  }
  f.insert(item_bytes(item));
  return {};
}
PyResult<std::uint64_t> blocked_insert_many(SharedBlockedBloom& f, SketchItems items) {
  // The answer is the length of the run handed in, duplicates and items already present included,
  // not the number of items new to the filter.
  const std::size_t n = items.values.size();
  // The work is sized by items and hashes together, since each item costs one probe per hash. The
  // first lambda is the plain call and the second the one that can be stopped; they have to do the
  // same job, because the size of the run decides which is used.
  auto done = producing_loop(
      ProducingRun("insert_many", items.values.size()), loop_steps(items.values.size(), f.hashes()),
      [&] { f.insert_many(items.values); }, [&](const Interrupt& stop) { return f.insert_many(items.values, stop); },
      items);
  // A stopped run raises and gives no count, so the caller does not learn from this call how far
  // it got.
  if (!done) return std::unexpected(done.error());
  return n;
}
[[gnu::always_inline]] inline PyResult<bool> blocked_contains(SharedBlockedBloom& f, BytesRef item) {
  if (long_loop(f.hashes())) [[unlikely]] {
    return run_long_loop<bool>(
        [&f, item](const Interrupt& stop) { return f.contains(sketch::sketch_hashes(item_bytes(item)), stop); });
  }
  return f.contains(item_bytes(item));
}
PyResult<NewRef> blocked_contains_many(SharedBlockedBloom& f, SketchItems items) {
  // The lambda writes one bool per item into `found`, at the item's own position, and returns the
  // loop's result, so that `filled_answers` can tell a finished run from a stopped one whose later
  // answers were not written.
  return filled_answers(items.values.size(), [&](std::span<bool> found) {
    return interruptible_loop(
        loop_steps(items.values.size(), f.hashes()), [&] { f.contains_many(items.values, found); },
        [&](const Interrupt& stop) { return f.contains_many(items.values, found, stop); });
  });
}
PyResult<void> blocked_clear(SharedBlockedBloom& f) {
  // Clearing is sized by words, eight to a block: 64 bytes are eight 64-bit words, so 1000 blocks
  // come to 8000 words.
  return interruptible_loop(
      loop_steps(f.blocks(), 8), [&] { f.clear(); }, [&](const Interrupt& stop) { return f.clear(stop); });
}
PyResult<void> blocked_flush(SharedBlockedBloom& f) {
  // The mapping reports a file error rather than a filter error, so its kind is rewrapped as a
  // `BlockedBloomError` before `os_error` turns it into an exception. Only the kind is carried
  // over.
  if (auto done = f.mapping().flush(FlushMode::Sync); !done) {
    return os_error("flushing", BlockedBloomError::io(done.error().kind()));
  }
  return {};
}
std::uint64_t blocked_blocks(SharedBlockedBloom& f) { return f.blocks(); }
std::uint32_t blocked_hashes(SharedBlockedBloom& f) { return f.hashes(); }
// Python swallows the exception of a `with` body when this answers true, hence the constant false.
// Nothing is released, so the object can still be used after the block.
bool blocked_exit(SharedBlockedBloom&) { return false; }
std::string blocked_repr(SharedBlockedBloom& f) {
  return "<quenlor.BlockedBloomFilter " + std::to_string(f.blocks()) + " blocks, " + std::to_string(f.hashes()) +
         " hashes>";
}

void BlockedBloomClass::define(ClassBuilder<BlockedBloomClass>& c) {
  c.doc("BlockedBloomFilter(path, bits, hashes)\n--\n\n"
        "A set that answers whether something has been added, where the bits for one item lie\n"
        "together in a single cache line.\n\n"
        "Like any bloom filter it can say yes about something never added, and never says no\n"
        "about something that was. An ordinary filter touches scattered bits, so one lookup is\n"
        "several cache misses; this one puts every bit for an item in one 64-byte block and pays\n"
        "for a single miss. Nothing can be removed, and `clear` empties the whole filter.");
  c.constructor<&blocked_new>();
  c.static_method<&blocked_open>(
      "open(path, bits, hashes)\n--\n\nAttach to a filter another holder made, with the size and hash\n"
      "count it was made with.");
  c.static_method<&blocked_reset>(
      "reset(path, bits, hashes)\n--\n\nEmpty the filter and remake it at this size, throwing away\n"
      "everything in it.\n\n"
      "A filter of this very size and hash count is emptied where it stands, so every holder sees it\n"
      "empty; any other is replaced by a new file, and holders of the old one keep the old one.");
  c.static_method<&blocked_suggest>(
      "suggest(items, false_positive_rate)\n--\n\nThe size and hash count for holding `items` with no more than\n"
      "`false_positive_rate` of wrong yeses. Hand both to the\nconstructor. More items than a filter's bits "
      "can count at that rate\nraise `ValueError`, which names the most.");
  c.method<&blocked_insert>(
      "insert($self, item)\n--\n\nAdd an item, setting its bits inside a single cache-line block.\n\n"
      "Confining an item to one block is what makes this faster than the plain filter. Nothing can be\n"
      "taken out again, so the false-positive rate only climbs.");
  c.producing_run<&blocked_insert_many>("insert_many($self, items)\n--\n\nAdd a run of items in one crossing.");
  c.method<&blocked_contains>("contains($self, item)\n--\n\nAs `in`, spelled out.");
  c.method<&blocked_contains_many>("contains_many($self, items)\n--\n\nAsk about a run of items in one crossing.");
  c.method<&blocked_clear>("clear($self)\n--\n\nEmpty the filter.");
  c.method<&blocked_flush>(
      "flush($self)\n--\n\nAsk the operating system to write the mapping back to its file,\nand wait for it.\n\n"
      "Another process mapping the file sees the bits without it; flushing is about surviving a\n"
      "machine that stops.");
  c.getter<&blocked_blocks>("blocks", "How many cache-line blocks the filter is made of.");
  c.getter<&blocked_hashes>("hashes", "How many bits each item sets.");
  c.contains<&blocked_contains>();
  add_observe(c);
  c.enter();
  c.method<&blocked_exit>(
      "__exit__($self, *_args)\n--\n\nLeave the block without closing anything, and let an exception\n"
      "through. The bits stay set for whoever attaches next, and nothing\nis flushed on the way out.");
  c.repr<&blocked_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(BlockedBloomFilter, quenlor::py::BlockedBloomClass)
