// Python face of the loss burst estimator: `LossBursts`.
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/loss_bursts.hpp"

namespace quenlor::py {
namespace {

// Starts an estimator that has been fed nothing.
LossBursts loss_bursts_new() { return {}; }

// Each verdict is one step in a sequence, so items fed out of order would change the runs the
// model sees, even with the same number lost.
void loss_bursts_observe(LossBursts& self, bool lost) { self.observe(lost); }

// Every element is converted before the first is fed, so a refusal feeds none.
PyResult<std::uint64_t> loss_bursts_observe_many(LossBursts& self, Seq<bool> losses) {
  const std::size_t n = losses.items.size();
  // Paces the loop so that a long run can be stopped part way; it is told the length at the start.
  PacedRun run("observe_many", n);
  for (bool lost : losses.items) {
    // Asked before each element, so the one at hand has not been fed when the run stops. Those
    // before it have: a stop at the fourth of ten leaves three in the estimator, and feeding the
    // whole list again would count them twice.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    self.observe(lost);
  }
  // Reached only when every element has been fed; an empty list comes straight here and changes
  // nothing in the estimator.
  return run.ended(n, n, losses);
}

std::uint64_t loss_bursts_samples(LossBursts& self) { return self.items; }

std::optional<double> loss_bursts_steady_loss(LossBursts& self) {
  // The fit is asked for again at each read and none is kept here, so values read on either side
  // of an observe may come from different fits. No fit yet becomes None.
  if (auto fit = self.fit()) return fit->steady_loss;
  return std::nullopt;
}

std::optional<double> loss_bursts_mean_run_length(LossBursts& self) {
  if (auto fit = self.fit()) return fit->mean_run_length;
  return std::nullopt;
}

std::optional<std::tuple<double, double>> loss_bursts_transition_rates(LossBursts& self) {
  // Both rates come from a single fit, so they belong together, which two separate getters could
  // not promise while items are still being fed.
  if (auto fit = self.fit()) return std::tuple{fit->enter, fit->leave};
  return std::nullopt;
}

std::string loss_bursts_repr(LossBursts& self) {
  const auto fit = self.fit();
  // One fit serves both the test and the text. A mean run of 2.34 items prints as "runs of 2.3".
  if (!fit) return "<quenlor.LossBursts not enough yet>";
  return "<quenlor.LossBursts runs of " + fixed_decimals(fit->mean_run_length, 1) + ">";
}

struct LossBurstsClass {
  using Value = LossBursts;
  static constexpr const char* name = "LossBursts";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<LossBurstsClass>& c) {
    c.doc("LossBursts()\n--\n\n"
          "Whether losses arrive alone or in runs, and how long a run lasts.\n\n"
          "A link that loses one item at a time and a link that loses twenty together\n"
          "can lose the same share, and need entirely different redundancy. Feed one\n"
          "verdict per item, in the order the items were sent; the estimator fits a\n"
          "two-state model (a run of losses entered and left with fixed rates) to what\n"
          "it was fed and reports the average length of a run.");
    c.constructor<&loss_bursts_new>();
    c.method<&loss_bursts_observe, Borrow::Exclusive>(
        "observe($self, lost)\n--\n\nFeed one item: True when it was lost.");
    // Registered with producing_run, not method, as the counterpart of the PacedRun inside the
    // function. It still asks for the exclusive borrow, since each element changes the estimator.
    c.producing_run<&loss_bursts_observe_many, Borrow::Exclusive>(
        "observe_many($self, losses)\n--\n\nFeed a run of items in one crossing.");
    c.getter<&loss_bursts_samples>("samples", "How many items have been fed.");
    c.getter<&loss_bursts_steady_loss>(
        "steady_loss", "The share lost once the runs are accounted for, or None before there is enough to say.");
    c.getter<&loss_bursts_mean_run_length>(
        "mean_run_length",
        "How many items a run of losses lasts on average, or None before there is enough to say.");
    c.getter<&loss_bursts_transition_rates>(
        "transition_rates",
        "The two rates the model fits, entering a run and leaving it, or None before there is enough to say.");
    c.repr<&loss_bursts_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(LossBursts, quenlor::py::LossBurstsClass)
