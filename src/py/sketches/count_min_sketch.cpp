// Python face of the shared frequency sketch: `CountMinSketch`.
#include <string>
#include <tuple>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "py/sketches/sketch_items.hpp"
#include "vrel/sketches/count_min_sketch.hpp"

namespace quenlor::py {
namespace {

// Binds a count-min sketch kept in a mapped file to a Python class. The factories turn failures
// into Python errors, and the other free functions each take the attached sketch with converted
// arguments; `define` then ties them to their Python names. Inserts and estimates reach the same
// counters because both hash the item's bytes the same way. Calls whose work grows with the depth,
// the width or the number of items pass through loop helpers that can hand an `Interrupt` down to
// the sketch.
struct CountMinSketchClass {
  using Value = SharedCountMinSketch;
  static constexpr const char* name = "CountMinSketch";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<CountMinSketchClass>& c);
};

using Depth = Counted<std::uint32_t, SharedCountMinSketch::kDepth>;
using Width = Counted<std::uint32_t, SharedCountMinSketch::kWidth>;

// Both sizes are tested before `create_or_attach`, so a refused size never reaches the path. Depth
// is tested first: a call with depth 0 and width 0 names the depth in its error.
PyResult<SharedCountMinSketch> cms_new(FsPath path, Depth depth, Width width) {
  constexpr const char* kNone = "depth and width must both be at least one";
  if (depth == 0) return count_refused(kNone, SharedCountMinSketch::kDepth, 0);
  if (width == 0) return count_refused(kNone, SharedCountMinSketch::kWidth, 0);
  auto made = SharedCountMinSketch::create_or_attach(path, depth, width);
  if (!made) return os_error("opening the sketch", made.error());
  // The sketch is moved out of the local result, so the caller takes over the one just attached
  // rather than a copy.
  return std::move(*made);
}

// Passes the sizes on as given and leaves it to `open` to judge them. It returns a finished
// `Instance`, where the constructor function returns the bare sketch.
PyResult<Instance<CountMinSketchClass>> cms_open(FsPath path, Depth depth, Width width) {
  auto made = SharedCountMinSketch::open(path, depth, width);
  if (!made) return os_error("attaching to the sketch", made.error());
  return Instance<CountMinSketchClass>{std::move(*made)};
}

// The shortest text that reads back as `x`, as Python's repr writes a float.
std::string shortest(double x) {
  // 32 characters are enough: the longest shortest form of a double, such as
  // -2.2250738585072014e-308, takes 24. `to_chars` writes no closing null, so the string is built
  // from the start and the end pointer it returns.
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, x).ptr);
}

PyResult<std::tuple<std::uint32_t, std::uint32_t>> cms_suggest(double epsilon, double delta) {
  // The test is written as a negated range so that NaN is refused too: every comparison with NaN
  // is false, so `epsilon <= 0.0 || epsilon >= 1.0` would let it through. Zero and one themselves
  // are refused.
  if (!(epsilon > 0.0 && epsilon < 1.0)) return value_error("epsilon must lie between zero and one");
  if (!(delta > 0.0 && delta < 1.0)) return value_error("delta must lie between zero and one");
  // A width past the u32 most would be capped, and the sketch then misses the epsilon asked.
  if (const double least = SharedCountMinSketch::least_epsilon(); epsilon < least) {
    // `shortest` is used because six fixed decimals would hide the numbers: 1e-10 would print as
    // 0.000000, and here reads 1e-10.
    return value_error("epsilon must be at least " + shortest(least) +
                       ": a smaller error needs a width of more than 4294967295 counters; given epsilon=" +
                       shortest(epsilon));
  }
  // The pair goes out as depth, then width, the order the constructor takes. Both are
  // `std::uint32_t`, so the compiler would not notice a swap.
  const auto [depth, width] = SharedCountMinSketch::suggest_config(epsilon, delta);
  return std::tuple{depth, width};
}

// A call runs as long as its rows (depth an item) or its cells: Ctrl-C stops a long one
// (interruptible_loop). A single item's call tests long_loop first, so that
// a short one is the plain call, inline in its entry.
[[gnu::always_inline]] inline PyResult<void> cms_insert_n(SharedCountMinSketch& s, BytesRef item, std::uint64_t count) {
  if (long_loop(s.depth())) [[unlikely]] {
    // Does the same insert as the plain path below, but hands `stop` down so that the walk over
    // the rows can end early.
    return run_long_loop<void>([&s, item, count](const Interrupt& stop) {
      return s.insert_n(sketch::sketch_hashes(item_bytes(item)), count, stop);
    });
  }
  s.insert_n(sketch::sketch_hashes(item_bytes(item)), count);
  return {};
}
// One occurrence is a count of 1, so a deep sketch gets the same interruptible path here.
[[gnu::always_inline]] inline PyResult<void> cms_insert(SharedCountMinSketch& s, BytesRef item) { return cms_insert_n(s, item, 1); }
PyResult<std::uint64_t> cms_insert_many(SharedCountMinSketch& s, SketchItems items) {
  const std::size_t n = items.values.size();
  // The same work is given twice, with an empty `Interrupt` and with a live one. The step count
  // takes the depth as well as the number of items, since a few items in a deep sketch can be as
  // much work as many in a shallow one.
  auto done = producing_loop(
      ProducingRun("insert_many", items.values.size()), loop_steps(items.values.size(), s.depth()),
      [&] { s.insert_many(items.values, Interrupt{}); },
      [&](const Interrupt& stop) { return s.insert_many(items.values, stop); }, items);
  if (!done) return std::unexpected(done.error());
  // Counts the items handed in, repeats included: a, a, b answers 3.
  return n;
}
// The hash expression must stay the one `cms_insert_n` uses. Another hash would read counters the
// inserts never raised, and the estimate could fall below the true count.
[[gnu::always_inline]] inline PyResult<std::uint64_t> cms_estimate(SharedCountMinSketch& s, BytesRef item) {
  if (long_loop(s.depth())) [[unlikely]] {
    return run_long_loop<std::uint64_t>(
        [&s, item](const Interrupt& stop) { return s.estimate(sketch::sketch_hashes(item_bytes(item)), stop); });
  }
  return s.estimate(sketch::sketch_hashes(item_bytes(item)));
}
PyResult<std::vector<std::uint64_t>> cms_estimate_many(SharedCountMinSketch& s, SketchItems items) {
  // Sized before the loop because `estimate_many` fills it in place; an empty sequence gives an
  // empty list.
  std::vector<std::uint64_t> out(items.values.size());
  auto done = interruptible_loop(
      loop_steps(items.values.size(), s.depth()), [&] { s.estimate_many(items.values, out, Interrupt{}); },
      [&](const Interrupt& stop) { return s.estimate_many(items.values, out, stop); });
  // A stopped run answers with its error, and the partly filled `out` is dropped.
  if (!done) return std::unexpected(done.error());
  return out;
}
PyResult<void> cms_reset(SharedCountMinSketch& s) {
  // The work here is the cells, not any items: 4 rows of 1,000,000 counters are 4,000,000 cells to
  // zero.
  return interruptible_loop(
      loop_steps(s.depth(), s.width()), [&] { s.reset(); }, [&](const Interrupt& stop) { return s.reset(stop); });
}
std::uint32_t cms_depth(SharedCountMinSketch& s) { return s.depth(); }
std::uint32_t cms_width(SharedCountMinSketch& s) { return s.width(); }
std::uint64_t cms_total(SharedCountMinSketch& s) { return s.total(); }
// A sketch of depth 4 and width 1000 with 7 occurrences reads `<quenlor.CountMinSketch 4x1000, 7
// inserts>`.
std::string cms_repr(SharedCountMinSketch& s) {
  return "<quenlor.CountMinSketch " + std::to_string(s.depth()) + "x" + std::to_string(s.width()) + ", " +
         std::to_string(s.total()) + " inserts>";
}

// The Python name and signature stand only in the text, closed by the `--` line that CPython looks
// for when it splits a signature from its documentation. The names can differ from the C++ ones:
// `cms_estimate` is `estimate_count` to a caller.
void CountMinSketchClass::define(ClassBuilder<CountMinSketchClass>& c) {
  c.doc("CountMinSketch(path, depth, width)\n--\n\n"
        "A count-min sketch in a mapped file: it estimates how often it has\n"
        "seen each item, never undercounting and sometimes overcounting.");
  c.constructor<&cms_new>();
  c.static_method<&cms_open>(
      "open(path, depth, width)\n--\n\n"
      "Attach to a sketch that already exists, raising `OSError` when it\n"
      "does not. `depth` and `width` must be the ones it was created with.");
  c.static_method<&cms_suggest>(
      "suggest_config(epsilon, delta)\n--\n\n"
      "The depth and width for an error of `epsilon` with confidence\n"
      "`delta`, so a caller sizes the sketch from what it needs.");
  c.method<&cms_insert>(
      "insert($self, item)\n--\n\n"
      "Record one occurrence of `item`.\n\n"
      "The item itself is not kept: only the counters it hashes to grow,\n"
      "which is why the memory stays fixed however many items go in.");
  c.method<&cms_insert_n>(
      "insert_n($self, item, count)\n--\n\n"
      "Add `count` occurrences at once rather than calling `insert` that\n"
      "many times.");
  c.producing_run<&cms_insert_many>(
      "insert_many($self, items)\n--\n\n"
      "Record one occurrence of each item in one crossing, and answer how\n"
      "many were handed in. Nothing here can refuse, so the count is\n"
      "always the length of the sequence.");
  c.method<&cms_estimate>(
      "estimate_count($self, item)\n--\n\n"
      "How often it thinks it has seen `item`. Never less than the true\n"
      "count, sometimes more.");
  c.method<&cms_estimate_many>(
      "estimate_many($self, items)\n--\n\n"
      "The estimate of each item, in order, in one crossing.");
  c.method<&cms_reset>(
      "reset($self)\n--\n\n"
      "Zero every cell and the insert total, so the sketch is empty again.\n"
      "Every process mapping the file sees it.");
  c.getter<&cms_depth>("depth", "How many rows of counters the sketch has.");
  c.getter<&cms_width>("width", "How many counters each row has.");
  c.getter<&cms_total>("total_inserts", "How many occurrences were added since creation or the last `reset`.");
  add_observe(c);
  c.repr<&cms_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Stands outside the namespaces, so the class is named by its full path; the unnamed namespace
// keeps it visible to this source file alone.
QUENLOR_CLASS(CountMinSketch, quenlor::py::CountMinSketchClass)
