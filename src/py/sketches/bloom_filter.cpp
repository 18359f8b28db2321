// Python face of the shared Bloom filter: `BloomFilter`.
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "py/sketches/sketch_items.hpp"
#include "vrel/sketches/shared_bloom_filter.hpp"

namespace quenlor::py {
namespace {

// Binds a Bloom filter kept in a mapped file to Python, reporting library failures as `OSError`
// and bad sizing arguments as errors of their own. `suggest_config` yields the pair of numbers
// that the constructor and `open` take, and the same pair must be given again on each attach.
// Inserts and lookups weigh items against hashes to decide whether the call has to be
// interruptible, while clearing and the false-positive rate weigh the words of the underlying bit
// vector. The text form is built on that rate, so it shares its cost and its way of failing.
struct BloomFilterClass {
  using Value = SharedBloomFilter;
  static constexpr const char* name = "BloomFilter";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<BloomFilterClass>& c);
};

using Bits = Counted<std::uint64_t, SharedBloomFilter::kBits>;
using Hashes = Counted<std::uint32_t, SharedBloomFilter::kHashes>;

PyResult<SharedBloomFilter> bloom_new(FsPath path, Bits n_bits, Hashes n_hashes) {
  constexpr const char* kNone = "n_bits and n_hashes must both be at least one";
  // Both refusals share one message and differ in the range passed with it. Bits are tested first,
  // so when both counts are zero it is the range for bits that is reported.
  if (n_bits == 0) return count_refused(kNone, SharedBloomFilter::kBits, 0);
  if (n_hashes == 0) return count_refused(kNone, SharedBloomFilter::kHashes, 0);
  auto made = SharedBloomFilter::create_or_attach(path, n_bits, n_hashes);
  if (!made) return os_error("opening the filter", made.error());
  // `*made` is an lvalue, so without the move this would ask for a copy of the filter.
  return std::move(*made);
}

PyResult<Instance<BloomFilterClass>> bloom_open(FsPath path, Bits n_bits, Hashes n_hashes) {
  auto made = SharedBloomFilter::open(path, n_bits, n_hashes);
  if (!made) return os_error("attaching to the filter", made.error());
  return Instance<BloomFilterClass>{std::move(*made)};
}

PyResult<std::tuple<std::uint64_t, std::uint32_t>> bloom_suggest(LargeCount n_items, double false_positive_rate) {
  // Zero items are refused here, before the rate is looked at; `BlockedBloomFilter.suggest` has no
  // such test.
  if (n_items.value == 0) return value_error("n_items must be at least one");
  // A NaN fails both comparisons, so the negation refuses it along with 0, 1 and anything outside
  // them.
  if (!(false_positive_rate > 0.0 && false_positive_rate < 1.0)) {
    return value_error("the false positive rate must lie between zero and one");
  }
  const auto cfg = SharedBloomFilter::suggest_config(n_items.value, false_positive_rate);
  // The second test catches a count that does not fit in 64 bits. `n_items.value` cannot stand for
  // it, so even a configuration that was found would be sized for the wrong number.
  if (!cfg || n_items.past_u64) {
    return too_many_to_size("n_items", n_items, SharedBloomFilter::most_suggested(false_positive_rate),
                            false_positive_rate);
  }
  return std::tuple{cfg->bits, cfg->hashes};
}

// A call runs as long as its probes (n_hashes an item) or its words: Ctrl-C stops a
// long one (interruptible_loop). A single item's call tests long_loop first, so that
// a short one is the plain call, inline in its entry.
[[gnu::always_inline]] inline PyResult<void> bloom_insert(SharedBloomFilter& f, BytesRef item) {
  // `item` is captured by value and `f` by reference, which is enough as the lambda runs inside
  // this call. The item is hashed before the interruptible part starts, so only the probes are
  // subject to the stop signal.
  if (long_loop(f.n_hashes())) [[unlikely]] {
    return run_long_loop<void>(
        [&f, item](const Interrupt& stop) { return f.insert(sketch::sketch_hashes(item_bytes(item)), stop); });
  }
  f.insert(item_bytes(item));
  return {};
}
PyResult<void> bloom_insert_many(SharedBloomFilter& f, SketchItems items) {
  // The loop's result is returned as it is, so Python gets no count from this one, unlike
  // `insert_many` on the blocked filter.
  return producing_loop(
      ProducingRun("insert_many", items.values.size()), loop_steps(items.values.size(), f.n_hashes()),
      [&] { f.insert_many(items.values); }, [&](const Interrupt& stop) { return f.insert_many(items.values, stop); },
      items);
}
[[gnu::always_inline]] inline PyResult<bool> bloom_contains(SharedBloomFilter& f, BytesRef item) {
  if (long_loop(f.n_hashes())) [[unlikely]] {
    return run_long_loop<bool>(
        [&f, item](const Interrupt& stop) { return f.contains(sketch::sketch_hashes(item_bytes(item)), stop); });
  }
  return f.contains(item_bytes(item));
}
PyResult<NewRef> bloom_contains_many(SharedBloomFilter& f, SketchItems items) {
  // `found` has one slot per item and is filled in the order given. The loop's result is passed
  // back out so that a stopped lookup becomes an exception and not a list with unanswered slots.
  return filled_answers(items.values.size(), [&](std::span<bool> found) {
    return interruptible_loop(
        loop_steps(items.values.size(), f.n_hashes()), [&] { f.contains_many(items.values, found); },
        [&](const Interrupt& stop) { return f.contains_many(items.values, found, stop); });
  });
}
PyResult<void> bloom_clear(SharedBloomFilter& f) {
  return interruptible_loop(
      f.bit_vec().word_count(), [&] { f.clear(); }, [&](const Interrupt& stop) { return f.clear(stop); });
}
// The rate is worked out afresh on each call by a walk over the words, so its cost grows with the
// size of the filter and not with the number of items. A long walk can be stopped, which is why a
// plain attribute read may raise.
PyResult<double> bloom_rate(SharedBloomFilter& f) {
  return interruptible_loop(
      f.bit_vec().word_count(), [&] { return f.false_positive_rate(); },
      [&](const Interrupt& stop) { return f.false_positive_rate(stop); });
}
std::uint64_t bloom_n_bits(SharedBloomFilter& f) { return f.n_bits(); }
std::uint32_t bloom_n_hashes(SharedBloomFilter& f) { return f.n_hashes(); }

PyResult<std::string> bloom_repr(SharedBloomFilter& f) {
  // Printing a filter therefore walks its whole bit vector. If that walk is stopped, the exception
  // is passed on instead of a text with the rate left out.
  auto shown = bloom_rate(f);
  if (!shown) return std::unexpected(shown.error());
  char rate[64];
  // Four decimals: 0.01234 is shown as 0.0123, and a rate below 0.00005 as 0.0000 although some
  // bits may be set. `snprintf` is bounded by the buffer's size, so it cannot write past it.
  std::snprintf(rate, sizeof rate, "%.4f", *shown);
  return "<quenlor.BloomFilter " + std::to_string(f.n_bits()) + " bits, " + std::to_string(f.n_hashes()) +
         " hashes, about " + rate + " false positive>";
}

void BloomFilterClass::define(ClassBuilder<BloomFilterClass>& c) {
  c.doc("BloomFilter(path, n_bits, n_hashes)\n--\n\n"
        "A Bloom filter in a mapped file: it answers \"definitely not there\" or\n"
        "\"probably there\", and never the other way round.");
  c.constructor<&bloom_new>();
  c.static_method<&bloom_open>(
      "open(path, n_bits, n_hashes)\n--\n\n"
      "Attach to a filter that already exists, raising `OSError` when it does not. `n_bits` and `n_hashes` must "
      "be the ones it was created with, because together they decide which bits an item touches.");
  c.static_method<&bloom_suggest>(
      "suggest_config(n_items, false_positive_rate)\n--\n\n"
      "The bits and hash count for `n_items` at a false-positive rate of `p`, so a caller sizes the filter from "
      "what it means rather than from arithmetic it has to do itself. More items than a filter's bits can count "
      "at that rate raise `ValueError`, which names the most.");
  c.method<&bloom_insert>(
      "insert($self, item)\n--\n\nAdd an item.\n\n"
      "Nothing can be taken out again. A Bloom filter only ever gains bits, so `false_positive_rate` climbs with "
      "every insert and `clear` is the only way back.");
  c.producing_run<&bloom_insert_many>("insert_many($self, items)\n--\n\nInsert a run of items in one crossing.");
  c.method<&bloom_contains>(
      "contains($self, item)\n--\n\n"
      "`False` means definitely absent, `True` means probably present at about `false_positive_rate`. The same "
      "answer `in` gives, named so a caller can pass it around rather than write the operator.");
  c.method<&bloom_contains_many>("contains_many($self, items)\n--\n\nLook a run of items up in one crossing.");
  c.method<&bloom_clear>(
      "clear($self)\n--\n\n"
      "Clear every bit, so the filter is empty again and `false_positive_rate` goes back to nothing. The size and "
      "the hash count are unchanged, and every process mapping the file sees it.");
  c.getter<&bloom_rate>("false_positive_rate",
                        "What the filter's false-positive rate has drifted to, given what has actually been put in it.");
  c.getter<&bloom_n_bits>("n_bits", "How many bits the filter has.");
  c.getter<&bloom_n_hashes>("n_hashes", "How many bits each item touches.");
  // `in` and `contains` run the same function, so the two cannot disagree.
  c.contains<&bloom_contains>();
  add_observe(c);
  c.repr<&bloom_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(BloomFilter, quenlor::py::BloomFilterClass)
