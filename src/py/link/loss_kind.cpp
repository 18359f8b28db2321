// Python face of the loss kind classifier: `LossKind`.
#include "py/bind/module.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/loss_kind.hpp"

namespace quenlor::py {
namespace {

// Wraps a loss classifier so that Python can feed it and ask it questions. Each entry that takes
// microseconds checks them first and touches the sensor once they pass, so a refused value becomes
// the Python error and leaves the state as it was. Spacings, delays and classified losses go into
// the same LossKindSensor, which the getters and the repr then read. The class struct at the end
// ties these functions to their Python names.
LossKindSensor loss_kind_new() { return {}; }

PyResult<void> loss_kind_observe_spacing(LossKindSensor& self, double microseconds) {
  if (auto ok = check_microseconds(microseconds, "a spacing"); !ok) return ok;
  self.observe_spacing(microseconds);
  return {};
}

PyResult<void> loss_kind_observe_delay(LossKindSensor& self, double microseconds) {
  if (auto ok = check_microseconds(microseconds, "a delay"); !ok) return ok;
  self.observe_delay(microseconds);
  return {};
}

// The check's error is wrapped again in std::unexpected because this function returns a name
// rather than nothing, so `ok` itself has the wrong type to return. The sensor's verdict goes
// through loss_cause_name, which gives Python a string instead of a C++ value.
PyResult<const char*> loss_kind_classify(LossKindSensor& self, std::uint32_t gap, double spacing_microseconds) {
  if (auto ok = check_microseconds(spacing_microseconds, "a spacing"); !ok) return std::unexpected(ok.error());
  return loss_cause_name(self.classify(gap, spacing_microseconds));
}

double loss_kind_congestion_share(LossKindSensor& self) { return self.share(); }

double loss_kind_delay_spread(LossKindSensor& self) { return self.delays.spread(); }

std::string loss_kind_repr(LossKindSensor& self) {
  return "<quenlor.LossKind congestion share " + fixed_decimals(self.share(), 2) + ">";
}

struct LossKindClass {
  using Value = LossKindSensor;
  static constexpr const char* name = "LossKind";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  // The three methods ask for an exclusive borrow because they hand the sensor something to take
  // in; the getters and the repr ask for none.
  static void define(ClassBuilder<LossKindClass>& c) {
    c.doc("LossKind()\n--\n\n"
          "Tells a loss that happened because the air was noisy from one that happened\n"
          "because a queue overflowed.\n\n"
          "The two want opposite responses: a wireless drop should be recovered locally\n"
          "and must not be read as congestion, or the sender slows down for no reason;\n"
          "a congestion drop should raise redundancy and slow the sender. They are told\n"
          "apart from the spacing between arrivals: a gap at or above a quarter more\n"
          "than the smallest spacing seen is queuing, and anything narrower is noise.");
    c.constructor<&loss_kind_new>();
    c.method<&loss_kind_observe_spacing, Borrow::Exclusive>(
        "observe_spacing($self, microseconds)\n--\n\nFeed the spacing between two arrivals, in microseconds.");
    c.method<&loss_kind_observe_delay, Borrow::Exclusive>(
        "observe_delay($self, microseconds)\n--\n\nFeed a one-way delay, in microseconds.");
    c.method<&loss_kind_classify, Borrow::Exclusive>(
        "classify($self, gap, spacing_microseconds)\n--\n\n"
        "What a loss of `gap` items with this spacing was: `wireless` or `congestion`.");
    c.getter<&loss_kind_congestion_share>(
        "congestion_share", "The share of recent losses that were congestion, between zero and one.");
    c.getter<&loss_kind_delay_spread>("delay_spread", "The spread of recent delays, in microseconds.");
    c.repr<&loss_kind_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

// Sits at global scope, so the class is named in full; the unnamed namespace inside quenlor::py is
// still reachable that way from this same source file.
QUENLOR_CLASS(LossKind, quenlor::py::LossKindClass)
