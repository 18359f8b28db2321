// Python face of the round-trip shape estimator: `RoundTripShape`.
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/round_trip_shape.hpp"

namespace quenlor::py {
namespace {

// Feeds round trips to a set of running moments, one at a time or as a run, and reads from them
// how far they look like two groups. Both ways in apply the same check with this same wording, so
// a bad value is described alike whichever was called. The getters work from the moments as they
// stand and can be read at any point between feeds.
constexpr const char* kRoundTrip = "a round trip";

RoundTripMoments round_trip_shape_new() { return {}; }

PyResult<void> round_trip_shape_observe(RoundTripMoments& self, double microseconds) {
  if (auto ok = check_microseconds(microseconds, kRoundTrip); !ok) return ok;
  self.observe(microseconds);
  return {};
}

// Every element is converted and checked before the first is fed.
PyResult<std::uint64_t> round_trip_shape_observe_many(RoundTripMoments& self, Seq<double> microseconds) {
  // Merging this loop with the next would feed the values ahead of a bad one: with the fourth of
  // five refused, three would already be in the moments, and nothing here can take them out again.
  for (double value : microseconds.items) {
    if (auto ok = check_microseconds(value, kRoundTrip); !ok) return std::unexpected(ok.error());
  }
  const std::size_t n = microseconds.items.size();
  PacedRun run("observe_many", n);
  for (double value : microseconds.items) {
    // Asked before the value is fed, so a stop falls between two values and the one in hand has
    // not been counted.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    self.observe(value);
  }
  // Getting here means the whole run was fed, so both counts are n. An empty run skips both loops
  // and ends with n at 0.
  return run.ended(n, n, microseconds);
}

std::uint64_t round_trip_shape_samples(RoundTripMoments& self) { return self.count; }
std::optional<double> round_trip_shape_two_groups(RoundTripMoments& self) { return self.two_groups(); }
double round_trip_shape_wireless_confidence(RoundTripMoments& self) { return self.wireless_confidence(); }

std::string round_trip_shape_repr(RoundTripMoments& self) {
  return "<quenlor.RoundTripShape wireless confidence " + fixed_decimals(self.wireless_confidence(), 2) + ">";
}

struct RoundTripShapeClass {
  using Value = RoundTripMoments;
  static constexpr const char* name = "RoundTripShape";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<RoundTripShapeClass>& c) {
    c.doc("RoundTripShape()\n--\n\n"
          "Whether round trips fall into two groups, which is what a wireless link looks like.\n\n"
          "A wired link's round trips cluster around one value, while a wireless one\n"
          "often has two: the quick ones, and the ones that waited for a retry in the\n"
          "radio. Two groups is evidence of the second. Only five running numbers are\n"
          "kept, never the round trips themselves.");
    c.constructor<&round_trip_shape_new>();
    c.method<&round_trip_shape_observe, Borrow::Exclusive>(
        "observe($self, microseconds)\n--\n\nFeed one round trip, in microseconds.");
    c.producing_run<&round_trip_shape_observe_many, Borrow::Exclusive>(
        "observe_many($self, microseconds)\n--\n\nFeed a run of round trips in one crossing.");
    c.getter<&round_trip_shape_samples>("samples", "How many round trips have been fed in.");
    c.getter<&round_trip_shape_two_groups>(
        "two_groups", "How strongly the round trips fall into two groups, or None before there is enough to say.");
    c.getter<&round_trip_shape_wireless_confidence>(
        "wireless_confidence", "How much this looks like a wireless link, between zero and one.");
    c.repr<&round_trip_shape_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(RoundTripShape, quenlor::py::RoundTripShapeClass)
