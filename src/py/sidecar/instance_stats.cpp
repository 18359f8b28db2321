// InstanceStats: an immutable snapshot of one registration's statistics.
#include <cstdio>

#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"

namespace quenlor::py {
namespace {

using sidecar::InstanceStats;

// The accessors down to stats_repr read the copy held inside the Python object and write nothing
// to it, so two reads of one snapshot agree however far the sidecar has moved on. A fresh call to
// `stats` is needed to see newer numbers.
std::uint64_t ops_observed(InstanceStats& s) { return s.ops_observed; }
std::uint64_t total_latency_ticks(InstanceStats& s) { return s.total_latency_ticks; }
std::uint64_t contention_ops(InstanceStats& s) { return s.contention_ops; }
std::uint64_t last_drain_us(InstanceStats& s) { return s.last_drain_us; }
std::uint64_t migrations_triggered(InstanceStats& s) { return s.migrations_triggered; }
// Builds a new vector on each read, so what the caller does with the result cannot reach the
// snapshot.
std::vector<std::uint64_t> op_kind_counts(InstanceStats& s) {
  return {s.op_kind_counts.begin(), s.op_kind_counts.end()};
}
// Each inner range is copied whole, unfilled slots included. If only threads 11 and 12 were seen
// for a kind, its entry begins 11, 12 and the rest are 0, so a reader has to skip the zeros and
// cannot take the length as a thread count.
std::vector<std::vector<std::uint32_t>> per_op_kind_distinct_threads(InstanceStats& s) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& ids : s.per_op_kind_distinct_threads) out.emplace_back(ids.begin(), ids.end());
  return out;
}
// Goes out as one byte string with an entry per op kind, not as a list. An entry can exceed the
// number of tracked ids by one, so it must be capped before it is used to slice the matching list
// of thread ids.
Bytes per_op_kind_distinct_count(InstanceStats& s) {
  return Bytes{{s.per_op_kind_distinct_count.begin(), s.per_op_kind_distinct_count.end()}};
}

// This and the methods after it forward to the sidecar's own InstanceStats, which keeps one
// definition of each figure for C++ and Python policies alike. The average comes back as an
// integer, so it carries no fraction.
std::uint64_t average_latency_ticks(InstanceStats& s) { return s.average_latency_ticks(); }
double contention_rate(InstanceStats& s) { return s.contention_rate(); }
std::uint64_t op_kind_total(InstanceStats& s) { return s.op_kind_total(); }
// The list is passed on as given; `kind` is not added to it here, so a caller who wants a share of
// a whole must name `kind` in `total_kinds` too.
double ratio_of(InstanceStats& s, std::uint16_t kind, Seq<std::uint16_t> total_kinds) {
  return s.ratio_of(kind, total_kinds.items);
}
std::uint64_t distinct_threads_for(InstanceStats& s, std::uint16_t kind) { return s.distinct_threads_for(kind); }
bool is_multi_thread_for(InstanceStats& s, std::uint16_t kind) { return s.is_multi_thread_for(kind); }

std::string stats_repr(InstanceStats& s) {
  // snprintf never writes past the buffer and always ends the text. One contended operation out of
  // three prints as 0.333, and a snapshot with no observations as 0.000.
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.3f", s.contention_rate());
  return "<quenlor.InstanceStats ops_observed=" + std::to_string(s.ops_observed) + " contention_rate=" + rate +
         " migrations_triggered=" + std::to_string(s.migrations_triggered) + ">";
}

}  // namespace

struct InstanceStatsClass {
  using Value = InstanceStats;
  static constexpr const char* name = "InstanceStats";
  static constexpr bool frozen = true;
  static constexpr bool thread_bound = false;

  // No constructor is registered here; the objects come from new_instance_stats below.
  static void define(ClassBuilder<InstanceStatsClass>& c) {
    c.doc(
        "What the process's sidecar has drained from one registered object, as\n"
        "its last scan left it. `Registration.stats` takes one, and a policy is\n"
        "handed one after every scan that drained something new.");
    // Both limits are read from the sidecar's constants, so a change there reaches Python without
    // an edit here.
    c.class_attr("N_OP_KINDS", sidecar::kOpKindBuckets);
    c.class_attr("MAX_TRACKED_THREADS_PER_KIND", sidecar::kTrackedThreadsPerKind);
    c.getter<&ops_observed>("ops_observed", "Observations drained from the object's ring.");
    c.getter<&total_latency_ticks>("total_latency_ticks", "The latencies those observations carried, summed.");
    c.getter<&contention_ops>("contention_ops", "Observations that reported contention.");
    c.getter<&op_kind_counts>("op_kind_counts", "Observations per op kind, indexed by kind.");
    c.getter<&last_drain_us>("last_drain_us",
                             "Microseconds from registration to the last scan that drained an\n"
                             "observation.");
    c.getter<&migrations_triggered>("migrations_triggered",
                                    "Scans whose policy answered a tag other than the current one.");
    c.getter<&per_op_kind_distinct_threads>("per_op_kind_distinct_threads",
                                            "Per op kind, the ids of the first producer threads seen for it,\n"
                                            "in arrival order; 0 marks a slot no thread has filled.");
    c.getter<&per_op_kind_distinct_count>("per_op_kind_distinct_count",
                                          "Per op kind, how many distinct producer threads were seen, up to\n"
                                          "`MAX_TRACKED_THREADS_PER_KIND` plus one.");
    c.method<&average_latency_ticks>(
        "average_latency_ticks($self)\n--\n\n"
        "`total_latency_ticks` over `ops_observed`, and 0 before any\n"
        "observation.");
    c.method<&contention_rate>(
        "contention_rate($self)\n--\n\n"
        "`contention_ops` over `ops_observed`, and 0.0 before any\n"
        "observation.");
    c.method<&op_kind_total>("op_kind_total($self)\n--\n\nThe per-kind counts summed.");
    c.method<&ratio_of>(
        "ratio_of($self, kind, total_kinds)\n--\n\n"
        "The count of `kind` over the counts of `total_kinds` summed, and\n"
        "0.0 while those are all zero.");
    c.method<&distinct_threads_for>(
        "distinct_threads_for($self, kind)\n--\n\nDistinct producer threads seen for `kind`.");
    c.method<&is_multi_thread_for>(
        "is_multi_thread_for($self, kind)\n--\n\nWhether `kind` was seen from two producer threads or more.");
    c.repr<&stats_repr>();
  }
};

// Serves both Registration.stats and the policy call. Because the object owns its copy, a policy
// may keep it after returning, while the sidecar goes on updating its own. The caller owns the
// returned reference, and the interpreter must be attached.
PyObject* new_instance_stats(const InstanceStats& stats) {
  return make_instance<InstanceStatsClass>(InstanceStats(stats));
}

}  // namespace quenlor::py

QUENLOR_CLASS(InstanceStats, quenlor::py::InstanceStatsClass)
