/*
 * Turns a band's record into text lines and back, checks its numbers, and derives the spin a wait
 * makes before parking. Writer and parser share one line format, so a changed word has to change
 * in both. Parsing settles only the form of a record; check_band_record() holds the numbers
 * against the rate and the processor count. choose_band_spin() then weighs the spin, monitor and
 * park wakes against each other in cycles.
 */
#include "vrel/waits/wait_calibration_band.hpp"

#include <cmath>
#include <limits>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/text_words.hpp"
#include "vrel/waits/wait_calibration_numbers.hpp"

namespace quenlor {

namespace {

// ceil(cycles / pause) rounds of one pause each, held to u32.
std::uint32_t rounds_for(std::uint64_t cycles, double pause) {
  // Rounding up keeps the rounds at least as long as the cycles asked for: 1000 cycles at 140 a
  // pause give 7.14, so 8 rounds.
  std::uint64_t rounds = saturating_u64(std::ceil(static_cast<double>(cycles) / pause));
  // Clamped before the cast, which would otherwise turn 2^32 rounds into 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rounds, std::numeric_limits<std::uint32_t>::max()));
}

// The operands are unsigned: a plain 3 - 5 would wrap to a huge count.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// parse_band_record() compares against these words literally; changing one here alone makes newly
// written park lines unreadable.
std::string_view waking_kind_name(WakingKind kind) noexcept {
  return kind == WakingKind::Local ? "local" : "cross-process";
}

std::vector<std::string> band_record_lines(const BandRecord& record) {
  std::vector<std::string> lines = {"spin " + record.spin.text()};
  for (const auto& [state, window] : record.monitors) {
    lines.push_back("monitor " + std::string(state.name()) + " " + window.text());
  }
  for (const auto& [kind, window] : record.parks) {
    lines.push_back("park " + std::string(waking_kind_name(kind)) + " " + window.text());
  }
  return lines;
}

// Takes the lines in any order but needs exactly one spin line; monitors and parks may be absent.
// A second spin line fails the first test through seen_spin and falls to the last branch as a
// repeated line. One bad line rejects the whole record.
std::expected<BandRecord, std::string> parse_band_record(const RecordLines& lines) {
  BandRecord record;
  bool seen_spin = false;
  for (const std::vector<std::string>& words : lines) {
    if (words.size() == 3 && words[0] == "spin" && !seen_spin) {
      auto window = parse_window(words[1], words[2]);
      if (!window) return std::unexpected(window.error());
      record.spin = *window;
      seen_spin = true;
    } else if (words.size() == 4 && words[0] == "park") {
      WakingKind kind;
      if (words[1] == "local") {
        kind = WakingKind::Local;
      } else if (words[1] == "cross-process") {
        kind = WakingKind::CrossProcess;
      } else {
        return std::unexpected("no park kind is named " + debug_quote(words[1]));
      }
      for (const auto& park : record.parks) {
        if (park.first == kind) return std::unexpected("a second " + words[1] + " park wake");
      }
      auto window = parse_window(words[2], words[3]);
      if (!window) return std::unexpected(window.error());
      record.parks.emplace_back(kind, *window);
    } else if (words.size() == 4 && words[0] == "monitor") {
      auto state = parse_monitor_state(words[1]);
      if (!state) return std::unexpected(state.error());
      for (const auto& monitor : record.monitors) {
        if (monitor.first.same_as(*state)) return std::unexpected("a second " + std::string(state->name()) + " wake");
      }
      auto window = parse_window(words[2], words[3]);
      if (!window) return std::unexpected(window.error());
      record.monitors.emplace_back(*state, *window);
    } else {
      return std::unexpected("an unknown or repeated line: " + join_words(words));
    }
  }
  if (!seen_spin) return std::unexpected("no spin line");
  return record;
}

std::expected<void, std::string> check_band_record(const BandRecord& record, double rate, std::uint32_t processors) {
  auto check = [&](std::string_view name, const Window& w) -> std::expected<void, std::string> {
    if (auto ok = check_range(name, w.statistic, 1, 1000 * rate); !ok) return ok;
    if (w.busy) return check_range("a busy reading", *w.busy, 0, processors);
    return {};
  };
  if (auto ok = check("the spin wake", record.spin); !ok) return ok;
  for (const auto& monitor : record.monitors) {
    if (auto ok = check("a monitor wake", monitor.second); !ok) return ok;
  }
  for (const auto& park : record.parks) {
    if (auto ok = check("a park wake", park.second); !ok) return ok;
  }
  return {};
}

std::optional<ParkSpin> choose_band_spin(const IntrinsicRecord& intrinsic, const BandRecord& band, WakingKind kind,
                                         const SpinChoiceContext& context) {
  const Window* park_window = nullptr;
  for (const auto& park : band.parks) {
    if (park.first == kind) {
      park_window = &park.second;
      break;
    }
  }
  if (!park_window) return std::nullopt;
  const double spin = band.spin.statistic;
  const double park = park_window->statistic;
  const double d = park - spin;
  // Written as a negation so that a NaN difference is refused too.
  if (!(d >= 1 && d <= 1000 * intrinsic.rate.statistic)) return std::nullopt;

  struct Choice {
    MonitorState state;
    std::uint64_t statistic;
    std::uint64_t guard;
    double scale;
  };
  std::optional<Choice> chosen;
  for (const auto& [state, window] : band.monitors) {
    Choice candidate{state, saturating_u64(window.statistic), 0, 1.0};
    // A WFE state keeps guard 0 and scale 1; any other needs the class's timer for both and drops
    // out without one.
    if (!state.is_wfe()) {
      const MonitorTimer* timer = intrinsic.timer_of(state);
      if (!timer) continue;
      candidate.guard = saturating_u64(timer->guard.statistic);
      candidate.scale = 1.0 / timer->unit.statistic;
    }
    // The strict comparison keeps the earlier state in the record on a tie.
    if (!chosen || candidate.statistic < chosen->statistic) chosen = candidate;
  }

  const std::uint64_t s = saturating_u64(spin);
  const std::uint64_t p = saturating_u64(park);
  const double pause = intrinsic.pause.statistic;
  const std::uint64_t extra = minus_or_zero(p, s);

  if (chosen && context.invariant_tsc && !context.no_monitor_wait) {
    // With spin 200, monitor 700, park 5200 and pause 100, extra is 5000 and reach 500: 5 rounds
    // of plain spinning, then a monitor budget of 4500 cycles.
    const std::uint64_t reach = minus_or_zero(chosen->statistic, s);
    std::uint64_t budget = context.monitor_wait_cycles.value_or(minus_or_zero(extra, reach));
    // The budget is 0 when the monitor wake is no quicker than the park wake, or when the override
    // says 0; the wait then spins and parks without monitoring.
    if (budget != 0) {
      ParkSpin spin_setting;
      spin_setting.mode = kSpinMonitorGuarded;
      spin_setting.guard_cycles = chosen->guard;
      spin_setting.budget_cycles = budget;
      spin_setting.cycle_scale = chosen->scale;
      spin_setting.monitor = chosen->state.kind;
      spin_setting.monitor_state = chosen->state.state;
      spin_setting.rounds = context.pre_park_spin.value_or(rounds_for(reach, pause));
      return spin_setting;
    }
  }
  ParkSpin at_once;
  at_once.mode = kSpinParkAtOnce;
  at_once.budget_cycles = 0;
  // No monitor wait follows, so the rounds cover the whole extra cost of a park: 5000 cycles at
  // 100 a pause give 50.
  at_once.rounds = context.pre_park_spin.value_or(rounds_for(extra, pause));
  return at_once;
}

}  // namespace quenlor
