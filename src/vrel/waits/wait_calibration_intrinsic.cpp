/*
 * Measures a core class's counter rate, counter tick, pause cost and monitor-wait floors, and
 * turns the result into cache lines and back. Each quantity is measured on the calling thread in
 * five windows, and each window sits between two load readings so that a busy figure travels with
 * its number. The rate comes first because the limits for the tick and the timers are multiples of
 * it. A failed rate, tick or pause ends the measurement, while a failed timer only leaves a note.
 * Text read back is checked for shape by parse_intrinsic_record and for ranges by
 * check_intrinsic_record, which are separate calls.
 */
#include "vrel/waits/wait_calibration_intrinsic.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "vrel/waits/cpu_identity.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/waits/monitor_instructions.hpp"
#include "vrel/base/text_words.hpp"
#include "vrel/waits/tsc.hpp"
#include "vrel/waits/wait_calibration_numbers.hpp"
#include "vrel/waits/wait_settings.hpp"

namespace quenlor {

namespace {

constexpr int kWindows = 5;
// Also the capacity reserved for the read buffer in measure_intrinsics; the two must stay equal,
// or push_back could reallocate between two counter reads.
constexpr std::size_t kTickReads = 100'000;

struct NamedState {
  std::string_view name;
  MonitorState state;
};
// Names are looked up here in both directions, so each one is also the word stored in a timer
// line. After a rename, records holding the old word no longer parse.
constexpr std::array<NamedState, 5> kMonitorStates = {{
    {"mwaitx-c0", {0, 0}},
    {"mwaitx-c1", {0, 1}},
    {"umwait-c0.1", {1, 0}},
    {"umwait-c0.2", {1, 1}},
    {"wfe", {2, 0}},
}};

double monotonic_us(const timespec& t) { return (static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9) * 1e6; }

// Runs `measure` once per window between two load readings, then keeps the
// windows' statistic.
template <class Measure>
std::expected<Window, std::string> measured_windows(const MachineSources& sources, Measure&& measure) {
  // The first window that fails ends the run, and its error is returned without the windows
  // already taken. A missing load reading is no failure: the window then carries an empty busy
  // value.
  std::vector<Window> windows;
  for (int i = 0; i < kWindows; ++i) {
    auto before = read_machine_load(sources);
    std::expected<double, std::string> statistic = measure();
    auto after = read_machine_load(sources);
    if (!statistic) return std::unexpected(statistic.error());
    windows.push_back(Window{*statistic, busy_processors_between(before, after)});
  }
  return window_statistics(windows);
}

// Counter cycles per microsecond over a spin of at least 10 ms. The clock is read outside the two
// counter reads, so elapsed slightly exceeds the counted span, an error the long spin keeps small.
// For example, 30,000,000 cycles over 10,000 us give 3000. The loop's exit condition also keeps
// the divisor well above zero.
std::expected<double, std::string> rate_window() {
  timespec t0{}, t1{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  std::uint64_t c0 = read_tsc_fenced();
  const double start = monotonic_us(t0);
  do {
    cpu_pause();
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (monotonic_us(now) - start < 10'000);
  std::uint64_t c1 = read_tsc_fenced();
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double elapsed = std::max(0.0, monotonic_us(t1) - start);
  return static_cast<double>(c1 - c0) / elapsed;
}

// The caller owns the buffer so that all windows share one allocation: clear() keeps the capacity.
std::expected<double, std::string> tick_window(std::vector<std::uint64_t>& reads) {
  // Reserved up front: nothing but counter reads between the first and the last.
  reads.clear();
  for (std::size_t i = 0; i < kTickReads; ++i) reads.push_back(read_tsc());
  return tick_of_reads(reads);
}

// Takes the shortest of nine runs, since an interruption can only lengthen a run. A shortest run
// of 1,400,000 cycles for 10,000 hints gives 140 cycles per hint.
std::expected<double, std::string> pause_window() {
  std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
  for (int run = 0; run < 9; ++run) {
    std::uint64_t start = read_tsc_fenced();
    for (int i = 0; i < 10'000; ++i) cpu_pause();
    shortest = std::min(shortest, read_tsc_fenced() - start);
  }
  return static_cast<double>(shortest) / 10'000;
}

// One timed monitor wait on a word nobody writes; its length in cycles.
std::expected<std::uint64_t, std::string> timed_monitor_wait(const MonitorState& state, std::uint64_t request) {
  HardwareMonitor m;
  // A cache line of its own on this thread's stack, which no one else writes. Not a
  // thread-local: a 64-byte alignment there pads the module's whole TLS block, which
  // must stay small enough to fit the static block a loaded module may take (else
  // every thread-local read on the hot paths goes through the slow descriptor).
  alignas(64) std::uint64_t quiet_line[8]{};
  // The array fills the whole 64-byte line, so no neighbouring stack variable can share it and end
  // the wait early by being written.
  std::uint64_t* quiet_word = quiet_line;
  if (state.kind == 0) {
    if (!m.has_monitorx()) return std::unexpected("this host has no MONITORX");
    std::uint64_t s = read_tsc_fenced();
    // The address is armed before the wait, because the wait instruction relies on the monitor set
    // up just before it.
    m.monitorx(quiet_word);
    // MWAITX takes a relative count of 32 bits. The largest request made here is 2^21, so the cast
    // loses nothing.
    m.mwaitx(state.state == 0 ? kMwaitxHintC0 : kMwaitxHintC1, static_cast<std::uint32_t>(request));
    return read_tsc_fenced() - s;
  }
  if (!m.has_waitpkg()) return std::unexpected("this host has no WAITPKG");
  std::uint64_t s = read_tsc_fenced();
  m.umonitor(quiet_word);
  // UMWAIT takes an absolute counter value as its deadline, hence s + request. The time spent
  // arming the monitor therefore counts towards the request.
  m.umwait(state.state == 0 ? kUmwaitC01 : kUmwaitC02, s + request);
  return read_tsc_fenced() - s;
}

// The three lists grow together, one entry per successful window, and share that window's busy
// reading.
struct TimerWindows {
  std::vector<Window> timer, guard, unit;
};

// Times requests of 2^0 to 2^21 cycles, five waits each, and keeps the middle length of each five
// so that one or two disturbed waits do not count. Nothing is added to `out` unless the whole
// window succeeds.
std::expected<void, std::string> timer_window(const MachineSources& sources, const MonitorState& state,
                                              TimerWindows& out) {
  auto before = read_machine_load(sources);
  std::array<std::uint64_t, 22> medians{};
  for (std::size_t k = 0; k < medians.size(); ++k) {
    std::array<std::uint64_t, 5> lengths{};
    for (auto& length : lengths) {
      auto waited = timed_monitor_wait(state, std::uint64_t{1} << k);
      if (!waited) return std::unexpected(waited.error());
      length = *waited;
    }
    std::sort(lengths.begin(), lengths.end());
    medians[k] = lengths[2];
  }
  auto after = read_machine_load(sources);
  auto floors = timer_floors(medians);
  if (!floors) return std::unexpected(floors.error());
  auto busy = busy_processors_between(before, after);
  out.timer.push_back(Window{floors->timer, busy});
  out.guard.push_back(Window{floors->guard, busy});
  // The unit is not measured: it is set to one counter cycle per timer unit, the unit in which the
  // requests above are made.
  out.unit.push_back(Window{1.0, busy});
  return {};
}

// One failed window gives up the whole state, so a returned timer rests on all kWindows windows.
// The rate is needed only for the bounds check at the end.
std::expected<MonitorTimer, std::string> measure_timer(const MachineSources& sources, const MonitorState& state,
                                                       double rate) {
  TimerWindows windows;
  for (int i = 0; i < kWindows; ++i) {
    if (auto ok = timer_window(sources, state, windows); !ok) return std::unexpected(ok.error());
  }
  MonitorTimer timer{state, {}, {}, {}};
  // Each pair joins a field of the result to the list it is reduced from, and the loop writes
  // through the pointer.
  for (auto [kept, from] : {std::pair{&timer.timer, &windows.timer}, std::pair{&timer.guard, &windows.guard},
                            std::pair{&timer.unit, &windows.unit}}) {
    auto statistic = window_statistics(*from);
    if (!statistic) return std::unexpected(statistic.error());
    *kept = *statistic;
  }
  if (auto ok = check_timer_bounds(timer, rate); !ok) return std::unexpected(ok.error());
  return timer;
}

}  // namespace

std::string_view MonitorState::name() const noexcept {
  for (const NamedState& named : kMonitorStates) {
    if (named.state.same_as(*this)) return named.name;
  }
  return "wfe";  // a kind beyond the table names no instruction either
}

std::expected<MonitorState, std::string> parse_monitor_state(std::string_view name) {
  for (const NamedState& named : kMonitorStates) {
    if (named.name == name) return named.state;
  }
  return std::unexpected("no monitor state is named " + debug_quote(name));
}

// The list is narrower than the name table: "umwait-c0.2" can be parsed from a record but is not
// measured here.
std::vector<MonitorState> monitor_states_to_measure() {
  switch (host_monitor().instruction) {
    case MonitorInstruction::Waitpkg: return {MonitorState{1, 0}};
    case MonitorInstruction::Monitorx: return {MonitorState{0, 0}, MonitorState{0, 1}};
    default: return {};
  }
}

// The pointer leads into `timers`, so adding a timer may invalidate it.
const MonitorTimer* IntrinsicRecord::timer_of(const MonitorState& state) const noexcept {
  for (const MonitorTimer& timer : timers) {
    if (timer.state.same_as(state)) return &timer;
  }
  return nullptr;
}

// The word counts must suit parse_intrinsic_record: a window's text has to split into two words,
// which makes three words for a rate line and eight for a timer line (the word "timer", the state
// and three windows).
std::vector<std::string> intrinsic_record_lines(const IntrinsicRecord& record) {
  std::vector<std::string> lines = {"rate " + record.rate.text(), "tick " + record.tick.text(),
                                    "pause " + record.pause.text()};
  for (const MonitorTimer& t : record.timers) {
    lines.push_back("timer " + std::string(t.state.name()) + " " + t.timer.text() + " " + t.guard.text() + " " +
                    t.unit.text());
  }
  return lines;
}

// Lines may come in any order, but rate, tick and pause must each appear exactly once, and a state
// may have at most one timer. Having no timers is valid. Values are not checked against their
// ranges here.
std::expected<IntrinsicRecord, std::string> parse_intrinsic_record(const RecordLines& lines) {
  IntrinsicRecord record;
  std::optional<Window> rate, tick, pause;
  for (const std::vector<std::string>& words : lines) {
    std::optional<Window>* quantity = nullptr;
    if (words.size() == 3) {
      if (words[0] == "rate") quantity = &rate;
      if (words[0] == "tick") quantity = &tick;
      if (words[0] == "pause") quantity = &pause;
    }
    // A second rate, tick or pause line finds its slot filled, skips this branch and ends at the
    // error below, as does a line with the wrong number of words.
    if (quantity && !*quantity) {
      auto window = parse_window(words[1], words[2]);
      if (!window) return std::unexpected(window.error());
      *quantity = *window;
      continue;
    }
    if (words.size() == 8 && words[0] == "timer") {
      auto state = parse_monitor_state(words[1]);
      if (!state) return std::unexpected(state.error());
      if (record.timer_of(*state)) return std::unexpected("a second " + std::string(state->name()) + " timer");
      MonitorTimer timer{*state, {}, {}, {}};
      Window* parts[] = {&timer.timer, &timer.guard, &timer.unit};
      for (std::size_t i = 0; i < 3; ++i) {
        // Windows sit in word pairs after the state name: words 2 and 3, then 4 and 5, then 6 and
        // 7.
        auto window = parse_window(words[2 + 2 * i], words[3 + 2 * i]);
        if (!window) return std::unexpected(window.error());
        *parts[i] = *window;
      }
      record.timers.push_back(timer);
      continue;
    }
    return std::unexpected("an unknown or repeated line: " + join_words(words));
  }
  if (!rate) return std::unexpected("no rate line");
  if (!tick) return std::unexpected("no tick line");
  if (!pause) return std::unexpected("no pause line");
  record.rate = *rate;
  record.tick = *tick;
  record.pause = *pause;
  return record;
}

std::expected<void, std::string> check_spin_hint(double cycles_per_pause) {
  return check_range("a spin hint", cycles_per_pause, 1, 100000);
}

// The rate is in cycles per microsecond, so 1000 * rate is the number of cycles in one
// millisecond: at 3000, a floor may reach 3,000,000 cycles. Pass a rate that has itself been
// checked, or the limit means nothing.
std::expected<void, std::string> check_timer_bounds(const MonitorTimer& timer, double rate) {
  if (auto ok = check_range("the timer floor", timer.timer.statistic, 1, 1000 * rate); !ok) return ok;
  if (auto ok = check_range("the guard floor", timer.guard.statistic, 1, 1000 * rate); !ok) return ok;
  return check_range("the cycles per timer unit", timer.unit.statistic, 0.015625,
                     std::numeric_limits<double>::max());
}

std::expected<void, std::string> check_intrinsic_record(const IntrinsicRecord& record, std::uint32_t processors) {
  const double rate = record.rate.statistic;
  // Checked first because the limits below are derived from it. The range of 100 to 10000 cycles
  // per microsecond is 100 MHz to 10 GHz.
  if (auto ok = check_range("the counter's rate", rate, 100, 10000); !ok) return ok;
  if (auto ok = check_range("the counter's tick", record.tick.statistic, 1, 1000 * rate); !ok) return ok;
  if (auto ok = check_spin_hint(record.pause.statistic); !ok) return ok;
  for (const MonitorTimer& timer : record.timers) {
    if (auto ok = check_timer_bounds(timer, rate); !ok) return ok;
  }
  std::vector<const Window*> windows = {&record.rate, &record.tick, &record.pause};
  for (const MonitorTimer& timer : record.timers) {
    windows.insert(windows.end(), {&timer.timer, &timer.guard, &timer.unit});
  }
  for (const Window* w : windows) {
    // A window taken without load readings has no busy value, and that is accepted.
    if (!w->busy) continue;
    if (auto ok = check_range("a busy reading", *w->busy, 0, processors); !ok) return ok;
  }
  return {};
}

// Reads of 100, 130, 131, 160, 190 show the method. The first read is never kept and 131 is
// dropped, being one past its predecessor, which leaves 130, 160, 190. Their steps are 30 and 30,
// so the tick is 30. Without the filter, the steps of 1 and 29 would be counted too.
std::expected<double, std::string> tick_of_reads(std::span<const std::uint64_t> reads) {
  const std::unexpected still("the counter did not advance across the reads");
  std::vector<std::uint64_t> kept;
  for (std::size_t i = 1; i < reads.size(); ++i) {
    if (reads[i] - reads[i - 1] != 1) kept.push_back(reads[i]);
  }
  if (kept.size() < 2) return still;
  std::map<std::uint64_t, std::uint64_t> counts;  // ordered: ties go to the smaller step
  for (std::size_t i = 1; i < kept.size(); ++i) {
    std::uint64_t step = kept[i] - kept[i - 1];
    if (step != 0) ++counts[step];
  }
  if (counts.empty()) return still;
  auto most = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // The strict comparison keeps the earlier, smaller step when two counts are equal.
    if (it->second > most->second) most = it;
  }
  return static_cast<double>(most->first);
}

// The floor is the median for the one-cycle request. The guard is the longest median among
// requests shorter than that floor: with a floor of 500, requests up to 256 count and 512 does
// not. If the 32-cycle request had a median of 540, the guard would be 540.
std::expected<TimerFloors, std::string> timer_floors(std::span<const std::uint64_t, 22> medians) {
  const std::uint64_t floor = medians[0];
  std::uint64_t guard = floor;
  for (std::size_t k = 1; k < medians.size(); ++k) {
    if ((std::uint64_t{1} << k) < floor) guard = std::max(guard, medians[k]);
  }
  // The request of 2^21 cycles has to outlast the guard, otherwise the lengths do not show that
  // waits follow what was asked for.
  if (medians[21] <= guard) {
    return std::unexpected("the largest request took " + std::to_string(medians[21]) +
                           " cycles, within the guard floor " + std::to_string(guard));
  }
  return TimerFloors{static_cast<double>(floor), static_cast<double>(guard)};
}

// The statistics are range-checked as they are produced, so a bad rate is caught before the tick
// and timer limits are computed from it. Busy readings are not checked here.
std::expected<IntrinsicRecord, std::string> measure_intrinsics(const MachineSources& sources) {
  IntrinsicRecord record;

  auto rate = measured_windows(sources, rate_window);
  if (!rate) return std::unexpected("the counter's rate: " + rate.error());
  if (auto ok = check_range("the counter's rate", rate->statistic, 100, 10000); !ok) return std::unexpected(ok.error());
  record.rate = *rate;

  std::vector<std::uint64_t> reads;
  reads.reserve(kTickReads);
  auto tick = measured_windows(sources, [&] { return tick_window(reads); });
  if (!tick) return std::unexpected("the counter's tick: " + tick.error());
  if (auto ok = check_range("the counter's tick", tick->statistic, 1, 1000 * rate->statistic); !ok) {
    return std::unexpected(ok.error());
  }
  record.tick = *tick;

  auto pause = measured_windows(sources, pause_window);
  if (!pause) return std::unexpected("a spin hint: " + pause.error());
  if (auto ok = check_spin_hint(pause->statistic); !ok) return std::unexpected(ok.error());
  record.pause = *pause;

  for (const MonitorState& state : monitor_states_to_measure()) {
    if (state.is_wfe()) continue;
    auto timer = measure_timer(sources, state, rate->statistic);
    if (timer) {
      record.timers.push_back(*timer);
    } else {
      // A host whose timers fail still gets a usable record: timer_of returns null for that state,
      // and the reason is kept in the notes.
      record.notes.push_back("the " + std::string(state.name()) + " timer: " + timer.error());
    }
  }
  return record;
}

// Nothing here undoes the pin, so call this on a thread set aside for measuring. A failed pin is
// an error, because the figures could then belong to another core class.
std::expected<IntrinsicRecord, std::string> measuring_thread_main(const MachineSources& sources, std::uint32_t cpu) {
  if (auto failure = pin_current_thread("measuring thread", cpu)) return std::unexpected(*failure);
  return measure_intrinsics(sources);
}

}  // namespace quenlor
