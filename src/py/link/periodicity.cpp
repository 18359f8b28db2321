// Python face of the periodicity estimator: `Periodicity`.
#include "py/bind/module.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/periodicity_sensor.hpp"

namespace quenlor::py {
namespace {

// Lets Python feed timed delays and ask for the beat in them. The work is done by library
// functions taking one PeriodicityState, not by methods on it: observing writes to the state, and
// the getters and the repr query it afresh at each read. Three wrappers end in `_entry` to keep
// their names apart from the library functions they call.
PeriodicityState periodicity_new() { return {}; }

// Just the delay is checked: it is a double, while the timestamp is an unsigned integer and so
// cannot be negative or fractional.
PyResult<void> periodicity_observe_entry(PeriodicityState& self, double delay_microseconds,
                                         std::uint64_t at_microseconds) {
  if (auto ok = check_microseconds(delay_microseconds, "a delay"); !ok) return ok;
  periodicity_observe(self, delay_microseconds, at_microseconds);
  return {};
}

// Flattens the beat into a plain tuple, length first: one of 8 seconds with strength 0.7 becomes
// (8.0, 0.7).
std::optional<std::tuple<double, double>> periodicity_period_entry(PeriodicityState& self) {
  if (auto beat = periodicity_period(self)) return std::tuple{beat->seconds, beat->strength};
  return std::nullopt;
}

std::optional<double> periodicity_seconds_to_next_entry(PeriodicityState& self) {
  return periodicity_seconds_to_next(self);
}

std::string periodicity_repr(PeriodicityState& self) {
  const auto beat = periodicity_period(self);
  // Has to come before the line below, which reads through `beat`. With a beat of 5 seconds that
  // line prints `every 5.000s`.
  if (!beat) return "<quenlor.Periodicity no beat found>";
  return "<quenlor.Periodicity every " + fixed_decimals(beat->seconds, 3) + "s>";
}

struct PeriodicityClass {
  using Value = PeriodicityState;
  static constexpr const char* name = "Periodicity";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<PeriodicityClass>& c) {
    c.doc("Periodicity()\n--\n\n"
          "Whether delay spikes on a regular beat, and when the next one is due.\n\n"
          "Some interference is periodic: a radio that scans on a schedule, a neighbor's\n"
          "traffic that arrives in a rhythm. Finding the beat means a sender can raise\n"
          "redundancy just before the next spike rather than reacting after it. Delays\n"
          "are averaged over half-second buckets; the last minute of them is searched\n"
          "for beats of 4 to 20 seconds.");
    c.constructor<&periodicity_new>();
    c.method<&periodicity_observe_entry, Borrow::Exclusive>(
        "observe($self, delay_microseconds, at_microseconds)\n--\n\n"
        "Feed one delay, in microseconds, and when it was taken, also in microseconds.");
    c.getter<&periodicity_period_entry>(
        "period",
        "The beat found, as its length in seconds and how strong it is, or None when there is no beat to find.");
    c.getter<&periodicity_seconds_to_next_entry>(
        "seconds_to_next", "Seconds until the next spike is due, or None when there is no beat to go on.");
    c.repr<&periodicity_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Periodicity, quenlor::py::PeriodicityClass)
