// Python face of the shared histogram: `Histogram`.
#include <cmath>
#include <string>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/sketches/shared_histogram.hpp"

namespace quenlor::py {
namespace {

// Binds a histogram in a mapped file, with bucket edges chosen by the caller, to a Python class.
// The constructor checks the edges before anything is created, while `open` only attaches.
// Recording one value answers its bucket, and recording a run answers how many values went in. The
// reading functions ask the shared histogram afresh on each call, so they also see what other
// processes have recorded.
struct HistogramClass {
  using Value = SharedHistogram;
  static constexpr const char* name = "Histogram";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<HistogramClass>& c);
};

PyResult<SharedHistogram> histogram_new(FsPath path, Seq<std::uint64_t> boundaries) {
  if (boundaries.items.empty()) return value_error("a histogram needs at least one boundary");
  // Has to come before `create_or_attach`, because the edges are written into the file: 30, 10 is
  // refused here and never becomes a histogram.
  if (!SharedHistogram::rising(boundaries.items)) return value_error("the boundaries must rise");
  auto made = SharedHistogram::create_or_attach(path, boundaries.items);
  if (!made) return os_error("opening the histogram", made.error());
  return std::move(*made);
}

PyResult<Instance<HistogramClass>> histogram_open(FsPath path, Seq<std::uint64_t> boundaries) {
  auto made = SharedHistogram::open(path, boundaries.items);
  if (!made) return os_error("attaching to the histogram", made.error());
  return Instance<HistogramClass>{std::move(*made)};
}

std::uint64_t histogram_record(SharedHistogram& h, std::uint64_t value) { return h.record(value); }
PyResult<std::uint64_t> histogram_record_many(SharedHistogram& h, Seq<std::uint64_t> values) {
  const std::size_t n = values.items.size();
  PacedRun run("record_many", n);
  for (const std::uint64_t v : values.items) {
    // Tested before each value, so a stop falls between two records. The values before it are
    // already in the histogram and stay there.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    h.record(v);
  }
  // No value is refused, so the number recorded and the number handed in are both `n`; an empty
  // run answers 0.
  return run.ended(n, n, values);
}
// With three boundaries there are four buckets, so indexes 0 to 3 are valid and 4 raises
// `OSError`, not `IndexError`.
PyResult<std::uint64_t> histogram_count(SharedHistogram& h, std::uint64_t bucket) {
  auto c = h.count(bucket);
  if (!c) return os_error("reading a bucket", c.error());
  return *c;
}
PyResult<std::uint64_t> histogram_percentile(SharedHistogram& h, double p) {
  // The negated range refuses NaN, which fails both comparisons. The ends 0 and 100 are allowed.
  if (!(p >= 0.0 && p <= 100.0)) return value_error("a percentile lies between 0 and 100");
  return h.percentile(p);
}
// Returns a vector by value, so the caller holds a copy that later records do not change.
std::vector<std::uint64_t> histogram_counts(SharedHistogram& h) { return h.counts(); }
std::vector<std::uint64_t> histogram_boundaries(SharedHistogram& h) { return h.boundaries(); }
std::uint64_t histogram_n_buckets(SharedHistogram& h) { return h.n_buckets(); }
std::uint64_t histogram_total(SharedHistogram& h) { return h.total(); }
// Boundaries 10 and 100 with 5 values recorded read `<quenlor.Histogram 3 buckets, 5 recorded>`.
std::string histogram_repr(SharedHistogram& h) {
  return "<quenlor.Histogram " + std::to_string(h.n_buckets()) + " buckets, " + std::to_string(h.total()) +
         " recorded>";
}

void HistogramClass::define(ClassBuilder<HistogramClass>& c) {
  c.doc("Histogram(path, boundaries)\n--\n\n"
        "A histogram in a mapped file, with bucket boundaries the caller\n"
        "chooses, that every process records into.");
  c.constructor<&histogram_new>();
  c.static_method<&histogram_open>(
      "open(path, boundaries)\n--\n\n"
      "Attach to a histogram that already exists, raising `OSError` when\n"
      "it does not. `boundaries` must be the ones it was created with,\n"
      "because they are the bucket edges written into the file and a\n"
      "different list reads the counts against the wrong edges.");
  c.method<&histogram_record>("record($self, value)\n--\n\nRecord one value and return the bucket it fell in.");
  c.producing_run<&histogram_record_many>("record_many($self, values)\n--\n\nRecord a run of values in one crossing.");
  c.method<&histogram_count>(
      "count($self, bucket)\n--\n\n"
      "How many values fell in one bucket, by its index.\n\n"
      "A bucket past `n_buckets` is an `OSError`. `counts` answers every\n"
      "bucket for one crossing rather than one per bucket.");
  c.method<&histogram_percentile>(
      "percentile($self, p)\n--\n\n"
      "The value at percentile `p`, from the bucket boundaries, so it is\n"
      "as precise as the buckets are.");
  // Looks like a plain attribute, but each access reads all the buckets again. A loop over
  // `h.counts[i]` repeats that read at every step, so a caller does better to keep the list.
  c.getter<&histogram_counts>(
      "counts",
      "Every bucket's count in one call, which is what a reader wants: the alternative is a call per bucket.");
  c.getter<&histogram_boundaries>("boundaries", "The bucket boundaries, as the file holds them.");
  c.getter<&histogram_n_buckets>("n_buckets", "How many buckets: one more than the boundaries.");
  c.getter<&histogram_total>(
      "total_count",
      "How many values were recorded. A process killed between its two adds leaves its value in\n"
      "`counts` but not here, so after kills this can read below `sum(counts)`.");
  add_observe(c);
  c.repr<&histogram_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Histogram, quenlor::py::HistogramClass)
