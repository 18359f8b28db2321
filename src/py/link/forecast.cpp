// Python face of the traffic forecast: `Forecast`.
#include <cmath>

#include "py/bind/module.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/traffic_forecast.hpp"

namespace quenlor::py {
namespace {

ForecastState forecast_new() { return {}; }

PyResult<void> forecast_observe(ForecastState& self, std::uint64_t bytes, double seconds) {
  // The wanted condition is stated and then negated, so NaN, infinity, zero and negative lengths
  // all land in the one refusal.
  if (!(std::isfinite(seconds) && seconds > 0.0)) return value_error("an interval is a number of seconds above zero");
  // A positive, finite length can still be too short. A billion bytes in 1e-300 seconds would be
  // 8e309 bits a second, past the largest double, about 1.8e308.
  if (!ForecastState::rate_is_finite(bytes, seconds)) {
    return value_error("an interval of " + std::to_string(bytes) + " bytes in so few seconds has no finite rate");
  }
  // Reached only after both checks, so a refused interval leaves the forecast as it was.
  self.observe(bytes, seconds);
  return {};
}

double forecast_mean_rate(ForecastState& self) { return self.mean_rate(); }
double forecast_next_rate(ForecastState& self) { return self.next_rate(); }

std::string forecast_repr(ForecastState& self) {
  // next_rate answers a plain number even before the first interval, so this repr needs no "not
  // enough yet" branch as the other estimators have.
  return "<quenlor.Forecast next " + fixed_decimals(self.next_rate(), 0) + " bits a second>";
}

struct ForecastClass {
  using Value = ForecastState;
  static constexpr const char* name = "Forecast";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<ForecastClass>& c) {
    c.doc("Forecast()\n--\n\nWhat the next interval's traffic is likely to be, from what the last ones were.");
    c.constructor<&forecast_new>();
    // The only method that changes the forecast, and so the only one that asks for the exclusive
    // borrow.
    c.method<&forecast_observe, Borrow::Exclusive>(
        "observe($self, bytes, seconds)\n--\n\n"
        "Feed one interval: how many bytes arrived and how long it was, in seconds.");
    c.getter<&forecast_mean_rate>("mean_rate", "The average rate so far, in bits a second.");
    c.getter<&forecast_next_rate>("next_rate", "What the next interval is likely to carry, in bits a second.");
    c.repr<&forecast_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Forecast, quenlor::py::ForecastClass)
