// Python face of the timing estimator: `Timing`.
#include "py/bind/module.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/temporal_sensor.hpp"

namespace quenlor::py {
namespace {

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kWindow{"window", 2, std::numeric_limits<std::uint64_t>::max(), "items"};
using Window = Counted<std::uint64_t, kWindow>;

// The window is refused before anything is derived from it, so timing_skew_window below sees a
// value of 2 or more. 0 and 1 come back as a Python error that carries kWindow's range; 2 is the
// smallest window accepted.
PyResult<TimingState> timing_new(Window window) {
  if (window < 2) return count_refused("a window covers at least two items", kWindow, window);
  // The state takes two windows: the caller's own, and a second one derived from it by
  // timing_skew_window.
  return TimingState(window, timing_skew_window(window));
}

void timing_observe_entry(TimingState& self, std::uint64_t sent, std::uint64_t received) {
  timing_observe(self, sent, received);
}

double timing_jitter(TimingState& self) { return self.jitter; }
double timing_spacing(TimingState& self) { return self.spacing; }
double timing_trend_entry(TimingState& self) { return timing_trend(self); }
double timing_clock_skew_entry(TimingState& self) { return timing_clock_skew(self); }
// The subtraction works because both figures are slopes in the same unit, microseconds of delay
// per microsecond. With a trend of 0.005 and a skew of 0.002 the answer is 0.003; when all the
// climb is clock drift, it is 0.
double timing_trend_debiased(TimingState& self) { return timing_trend(self) - timing_clock_skew(self); }
std::uint64_t timing_samples(TimingState& self) { return self.trend_samples.size(); }

std::string timing_repr(TimingState& self) {
  // A jitter of 12.34 with 64 samples held reads `<quenlor.Timing jitter 12.3us over 64 samples>`.
  return "<quenlor.Timing jitter " + fixed_decimals(self.jitter, 1) + "us over " +
         std::to_string(self.trend_samples.size()) + " samples>";
}

struct TimingClass {
  using Value = TimingState;
  static constexpr const char* name = "Timing";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<TimingClass>& c) {
    // The text up to `--` follows CPython's signature convention, so it has to be kept in step
    // with the parameters of timing_new.
    c.doc("Timing(window=64)\n--\n\n"
          "Jitter, spacing and whether delay is trending up.\n\n"
          "Fed a send time and a receive time for each item, it reports the variation\n"
          "between arrivals, the average spacing, and whether the one-way delay is\n"
          "climbing, which is a queue filling before it overflows. The two clocks need\n"
          "not agree: a trend is a change over time, and a constant difference between\n"
          "two clocks cancels out of it; `trend_debiased` also takes out a steady drift\n"
          "between them. The trend covers the last `window` items.");
    c.constructor<&timing_new>();
    // Feeding an item changes the state, so this entry asks for an exclusive borrow; the getters
    // below are registered without one.
    c.method<&timing_observe_entry, Borrow::Exclusive>(
        "observe($self, sent, received)\n--\n\n"
        "Feed one item's send and receive times, in microseconds. The two clocks need\n"
        "not agree with each other.");
    c.getter<&timing_jitter>("jitter", "The variation between arrivals, in microseconds.");
    c.getter<&timing_spacing>("spacing", "The average spacing between arrivals, in microseconds.");
    c.getter<&timing_trend_entry>("trend", "Whether one-way delay is climbing. Above zero is a queue filling.");
    c.getter<&timing_clock_skew_entry>(
        "clock_skew",
        "How fast the receiver's clock drifts against the sender's, in microseconds of\n"
        "delay per microsecond, read off the lower bound of the delays over a long window.");
    c.getter<&timing_trend_debiased>(
        "trend_debiased",
        "The same trend with a steady difference between the two clocks taken out, which is\n"
        "the one to read when the clocks are not synchronized.");
    c.getter<&timing_samples>("samples", "How many items the trend is read from now: at most `window`.");
    c.repr<&timing_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

// The name given here has to match the roster in module.cpp. The declaration there is weak, so a
// mismatch still links, and the module then imports without `Timing`.
QUENLOR_CLASS(Timing, quenlor::py::TimingClass)
