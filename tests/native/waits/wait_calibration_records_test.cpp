// Intrinsic and band records: their lines, reading them back, their checks,
// and the spin chosen from them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "vrel/waits/wait_calibration_band.hpp"
#include "vrel/waits/wait_calibration_intrinsic.hpp"

using namespace quenlor;

namespace {

// Splits each line at spaces, so repeated spaces yield no empty words. An empty line still adds an
// empty word list, which the parser's empty-line case depends on.
RecordLines lines_of(std::initializer_list<const char*> lines) {
  RecordLines out;
  for (const char* line : lines) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = line;; ++c) {
      // The terminator is handled like a space so that the last word is stored before the loop
      // ends.
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) words.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
    out.push_back(words);
  }
  return out;
}

// The first number picks the instruction (0 mwaitx, 1 umwait, 2 wfe), the second the rest state
// within it. The second is not the state's own number: for umwait, 0 stands for c0.1.
const MonitorState kMwaitxC0{0, 0}, kMwaitxC1{0, 1}, kUmwaitC01{1, 0}, kWfe{2, 0};

// The worked example: rate 3000, pause 40, a timer with guard floor 400 and unit 1.
IntrinsicRecord example_intrinsic(MonitorState timer_state = kUmwaitC01) {
  IntrinsicRecord r;
  r.rate = {3000, std::nullopt};
  r.tick = {1, std::nullopt};
  r.pause = {40, std::nullopt};
  // After the state come the timer floor, the guard floor and the cycles per timer unit. Each
  // reading pairs its statistic with an optional busy figure, left empty here.
  r.timers.push_back(MonitorTimer{timer_state, {100, std::nullopt}, {400, std::nullopt}, {1, std::nullopt}});
  return r;
}

// The matching wake times: 100 by spinning, 300 by the monitor, 5000 by parking. There is
// deliberately just a local park, as one test needs the cross-process kind to be absent.
BandRecord example_band() {
  BandRecord b;
  b.spin = {100, std::nullopt};
  b.monitors.push_back({kUmwaitC01, {300, std::nullopt}});
  b.parks.push_back({WakingKind::Local, {5000, std::nullopt}});
  return b;
}

}  // namespace

TEST(CalibrationIntrinsic, MonitorStateNames) {
  for (const char* name : {"mwaitx-c0", "mwaitx-c1", "umwait-c0.1", "umwait-c0.2", "wfe"}) {
    auto state = parse_monitor_state(name);
    ASSERT_TRUE(state) << name;
    EXPECT_EQ(state->name(), name);
  }
  EXPECT_EQ(parse_monitor_state("mwait").error(), "no monitor state is named \"mwait\"");
  // The wfe instruction has a single state, so its second number counts neither in comparison nor
  // in the name.
  EXPECT_TRUE((MonitorState{2, 1}).same_as(kWfe));
  EXPECT_EQ((MonitorState{2, 1}).name(), "wfe");
}

TEST(CalibrationIntrinsic, LinesRoundTripAndReadingErrors) {
  IntrinsicRecord r = example_intrinsic(kMwaitxC0);
  r.rate.busy = 0.5;
  r.timers.push_back(MonitorTimer{kMwaitxC1, {120, 1.0}, {900.5, 1.0}, {1, 1.0}});
  // A missing busy figure is written as a dash, and whole numbers lose their fraction: 1.0 becomes
  // 1 while 900.5 stays.
  std::vector<std::string> lines = intrinsic_record_lines(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"rate 3000 0.5", "tick 1 -", "pause 40 -",
                                             "timer mwaitx-c0 100 - 400 - 1 -",
                                             "timer mwaitx-c1 120 1 900.5 1 1 1"}));
  RecordLines words;
  for (const auto& line : lines) words.push_back(lines_of({line.c_str()})[0]);
  auto back = parse_intrinsic_record(words);
  ASSERT_TRUE(back) << back.error();
  // Comparing the written lines again covers all fields at once, including which busy figures were
  // absent.
  EXPECT_EQ(intrinsic_record_lines(*back), lines);
  EXPECT_TRUE(back->notes.empty());

  struct Case { RecordLines lines; const char* error; };
  // A known keyword with too many words is reported as an unknown line, not with an error of its
  // own. The last three cases each leave out one required line.
  const Case cases[] = {
      {lines_of({"rate 3000 -", "rate 3000 -"}), "an unknown or repeated line: rate 3000 -"},
      {lines_of({"rate 3000 - extra"}), "an unknown or repeated line: rate 3000 - extra"},
      {lines_of({"timer mwaitx-c0 1 - 2 - 1 -", "timer mwaitx-c0 1 - 2 - 1 -"}), "a second mwaitx-c0 timer"},
      {lines_of({"timer wfe 1 - 2 - 1 -", "timer wfe 1 - 2 - 1 -"}), "a second wfe timer"},
      {lines_of({"timer c9 1 - 2 - 1 -"}), "no monitor state is named \"c9\""},
      {lines_of({"rate x -"}), "\"x\" is not a number: invalid float literal"},
      {lines_of({"tick 1 -", "pause 40 -"}), "no rate line"},
      {lines_of({"rate 3000 -", "pause 40 -"}), "no tick line"},
      {lines_of({"rate 3000 -", "tick 1 -"}), "no pause line"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_intrinsic_record(c.lines);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(CalibrationIntrinsic, RecordChecks) {
  struct Case { std::function<void(IntrinsicRecord&)> edit; const char* error; };
  // Each case starts from a valid record, and an empty error text means the edited record must
  // still pass. The bounds are inclusive, as 0.015625 and a busy reading of 8 show. NaN has to be
  // refused too, although it compares false with both bounds.
  const Case cases[] = {
      {[](IntrinsicRecord&) {}, ""},
      {[](IntrinsicRecord& r) { r.rate.statistic = 99; }, "the counter's rate 99 lies outside 100 to 10000"},
      {[](IntrinsicRecord& r) { r.tick.statistic = 3000001; }, "the counter's tick 3000001 lies outside 1 to 3000000"},
      {[](IntrinsicRecord& r) { r.pause.statistic = 0.5; }, "a spin hint 0.5 lies outside 1 to 100000"},
      {[](IntrinsicRecord& r) { r.timers[0].timer.statistic = NAN; }, "the timer floor NaN lies outside 1 to 3000000"},
      {[](IntrinsicRecord& r) { r.timers[0].guard.statistic = 0; }, "the guard floor 0 lies outside 1 to 3000000"},
      {[](IntrinsicRecord& r) { r.timers[0].unit.statistic = 0.01; },
       "the cycles per timer unit 0.01 lies outside 0.015625 to 17976931348623157"},
      {[](IntrinsicRecord& r) { r.timers[0].unit.statistic = 0.015625; }, ""},
      // Busy readings are checked last, against the table's processor count.
      {[](IntrinsicRecord& r) { r.timers[0].unit.busy = 9; }, "a busy reading 9 lies outside 0 to 8"},
      {[](IntrinsicRecord& r) { r.tick.busy = 8; }, ""},
      {[](IntrinsicRecord& r) {
         // Two fields are out of range here, and the spin hint is the one reported even though the
         // tick line comes before it in a record.
         r.tick.busy = 9;
         r.pause.statistic = 0;
       },
       "a spin hint 0 lies outside 1 to 100000"},
  };
  for (const Case& c : cases) {
    IntrinsicRecord r = example_intrinsic();
    c.edit(r);
    // The 8 is the processor count, which is the upper bound for busy readings.
    auto checked = check_intrinsic_record(r, 8);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.error;
      // The largest double is written out in full: 309 digits.
      std::string expected = c.error;
      // The case holds the 17 leading digits and 292 zeros complete them. No other expected text
      // ends this way, so the rest stay untouched.
      if (expected.ends_with("17976931348623157")) expected += std::string(292, '0');
      EXPECT_EQ(checked.error(), expected);
    }
  }
}

TEST(CalibrationIntrinsic, TickOfReads) {
  struct Case { std::vector<std::uint64_t> reads; std::optional<double> tick; };
  // The tick is the most frequent step. In the third row 37 occurs three times and 39 once; in the
  // fourth, 20 occurs three times and 40 twice. In the fifth the neighbouring differences are 1
  // and 36, but the answer is 37, the distance between 100, 137 and 174.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6}, std::nullopt},                   // advances by exactly 1 every time
      {{9, 9, 9, 9}, std::nullopt},                         // never changes
      {{0, 0, 37, 37, 74, 74, 111, 150}, 37},               // steps of 0 or 37 most of the time
      {{0, 20, 40, 60, 100, 140}, 20},                           // equal counts of 20 and 40: the smaller
      {{100, 101, 137, 138, 174}, 37},                      // steps of 1 are dropped before counting
      {{5}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto tick = tick_of_reads(c.reads);
    if (c.tick) {
      ASSERT_TRUE(tick) << tick.error();
      EXPECT_EQ(*tick, *c.tick);
    } else {
      ASSERT_FALSE(tick);
      EXPECT_EQ(tick.error(), "the counter did not advance across the reads");
    }
  }
}

TEST(CalibrationIntrinsic, TimerFloors) {
  std::array<std::uint64_t, 22> m{};
  // Entry k is the time taken by a request of 2^k cycles. Requests up to 256 all take 320, as the
  // floor of 300 hides them; from 512 on the time follows the request, so k = 9 gives 532.
  for (std::size_t k = 0; k < m.size(); ++k) m[k] = std::max<std::uint64_t>(std::uint64_t{1} << k, 300) + 20;
  m[3] = 330;  // a request of 8 cycles stayed longest among those below the floor
  auto floors = timer_floors(m);
  ASSERT_TRUE(floors) << floors.error();
  // The one slow reading raises the guard floor to 330 but leaves the timer floor at 320.
  EXPECT_EQ(floors->timer, 320);
  EXPECT_EQ(floors->guard, 330);

  // Equal to the guard floor is already too short: the largest request has to take longer than it,
  // or the timer cannot be told from its floor.
  m[21] = 330;
  EXPECT_EQ(timer_floors(m).error(), "the largest request took 330 cycles, within the guard floor 330");
}

TEST(CalibrationBand, LinesAndParsing) {
  BandRecord b = example_band();
  b.parks.push_back({WakingKind::CrossProcess, {7000.5, 2.0}});
  // Lines are written as spin, then monitors, then parks, whatever order a file had them in.
  std::vector<std::string> lines = band_record_lines(b);
  EXPECT_EQ(lines, (std::vector<std::string>{"spin 100 -", "monitor umwait-c0.1 300 -", "park local 5000 -",
                                             "park cross-process 7000.5 2"}));
  // Lines are accepted in any order.
  auto back = parse_band_record(lines_of({"park cross-process 7000.5 2", "monitor umwait-c0.1 300 -",
                                          "park local 5000 -", "spin 100 -"}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->spin.statistic, 100);
  ASSERT_EQ(back->parks.size(), 2u);
  // Parks keep the order in which they were read; they are not sorted by kind.
  EXPECT_EQ(back->parks[0].first, WakingKind::CrossProcess);

  struct Case { RecordLines lines; const char* error; };
  // Repeats are judged per kind or state, so two park lines are fine as long as one is local and
  // the other cross-process.
  const Case cases[] = {
      {lines_of({"spin 1 -", "park local 5 -", "park local 6 -"}), "a second local park wake"},
      {lines_of({"spin 1 -", "park remote 5 -"}), "no park kind is named \"remote\""},
      {lines_of({"spin 1 -", "monitor wfe 5 -", "monitor wfe 6 -"}), "a second wfe wake"},
      {lines_of({"spin 1 -", "monitor mwaitx-c1 5 -", "monitor mwaitx-c1 6 -"}), "a second mwaitx-c1 wake"},
      {lines_of({"spin 1 -", "spin 2 -"}), "an unknown or repeated line: spin 2 -"},
      {lines_of({"spin 1 -", ""}), "an unknown or repeated line: "},
      {lines_of({"park local 5 -"}), "no spin line"},
      {lines_of({"spin 1 x"}), "\"x\" is not a number: invalid float literal"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_band_record(c.lines);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(CalibrationBand, Checks) {
  struct Case { std::function<void(BandRecord&)> edit; const char* error; };
  const Case cases[] = {
      {[](BandRecord&) {}, ""},
      {[](BandRecord& b) { b.spin.statistic = 0.5; }, "the spin wake 0.5 lies outside 1 to 3000000"},
      {[](BandRecord& b) { b.monitors[0].second.statistic = 3000001; },
       "a monitor wake 3000001 lies outside 1 to 3000000"},
      {[](BandRecord& b) { b.parks[0].second.statistic = NAN; }, "a park wake NaN lies outside 1 to 3000000"},
      {[](BandRecord& b) { b.spin.busy = -1; }, "a busy reading -1 lies outside 0 to 8"},
      {[](BandRecord& b) { b.parks[0].second.busy = 8; }, ""},
  };
  for (const Case& c : cases) {
    BandRecord b = example_band();
    c.edit(b);
    // The wake limit follows from the rate: 1000 × 3000 gives the 3000000 in the messages. The 8
    // bounds the busy readings.
    auto checked = check_band_record(b, 3000, 8);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(CalibrationBand, ChooseSpinWorkedExamples) {
  // Monitor waits need the first flag set and the second clear. The last two fields override the
  // budget and the rounds when they hold a value.
  const SpinChoiceContext host{true, false, std::nullopt, std::nullopt};
  auto spin = choose_band_spin(example_intrinsic(), example_band(), WakingKind::Local, host);
  ASSERT_TRUE(spin);
  EXPECT_EQ(spin->mode, kSpinMonitorGuarded);
  EXPECT_EQ(spin->guard_cycles, 400u);
  // Parking costs 5000 - 100 = 4900 cycles more than spinning, and the monitor wake 300 - 100 =
  // 200 more. The budget is the difference, 4900 - 200 = 4700.
  EXPECT_EQ(spin->budget_cycles, 4700u);
  EXPECT_EQ(spin->cycle_scale, 1.0);
  EXPECT_EQ(spin->monitor, 1);
  EXPECT_EQ(spin->monitor_state, 0);
  // The 200 cycles that the budget leaves out of the 4900 make 5 spin hints of 40.
  EXPECT_EQ(spin->rounds, 5u);

  // Monitor waits off: park at once after ceil(4900 / 40) rounds.
  for (SpinChoiceContext off : {SpinChoiceContext{true, true, {}, {}}, SpinChoiceContext{false, false, {}, {}}}) {
    spin = choose_band_spin(example_intrinsic(), example_band(), WakingKind::Local, off);
    ASSERT_TRUE(spin);
    EXPECT_EQ(spin->mode, kSpinParkAtOnce);
    EXPECT_EQ(spin->budget_cycles, 0u);
    EXPECT_EQ(spin->rounds, 123u);
  }

  // The environment overrides the budget and the rounds.
  spin = choose_band_spin(example_intrinsic(), example_band(), WakingKind::Local, {true, false, 777, 9});
  EXPECT_EQ(spin->budget_cycles, 777u);
  EXPECT_EQ(spin->rounds, 9u);
  spin = choose_band_spin(example_intrinsic(), example_band(), WakingKind::Local, {true, false, 0, std::nullopt});
  EXPECT_EQ(spin->mode, kSpinParkAtOnce) << "a zero budget parks at once";

  // No cross-process park line: no entry for that kind.
  EXPECT_FALSE(choose_band_spin(example_intrinsic(), example_band(), WakingKind::CrossProcess, host));
}

TEST(CalibrationBand, ChooseSpinEdges) {
  const SpinChoiceContext host{true, false, std::nullopt, std::nullopt};
  BandRecord b = example_band();
  // Parking now costs only half a cycle more than spinning, which leaves nothing worth choosing.
  b.parks[0].second.statistic = 100.5;  // park = spin + 0.5
  EXPECT_FALSE(choose_band_spin(example_intrinsic(), b, WakingKind::Local, host));
  // The difference is 3000001, one cycle above the limit of 1000 × 3000.
  b.parks[0].second.statistic = 100 + 3000001;  // more than 1000 × rate past the spin
  EXPECT_FALSE(choose_band_spin(example_intrinsic(), b, WakingKind::Local, host));

  // A monitor state without a timer is ignored; equally fast ones keep the first.
  b = example_band();
  // The mwaitx wake of 200 would win on speed, but the intrinsic record has a timer only for
  // umwait.
  b.monitors = {{kMwaitxC0, {200, std::nullopt}}, {kUmwaitC01, {300, std::nullopt}}};
  auto spin = choose_band_spin(example_intrinsic(kUmwaitC01), b, WakingKind::Local, host);
  EXPECT_EQ(spin->monitor, 1) << "mwaitx-c0 has no timer";
  IntrinsicRecord both = example_intrinsic(kUmwaitC01);
  // Guard 7 and unit 2 differ from the first timer's 400 and 1, so the checks below show which
  // timer was used.
  both.timers.push_back(MonitorTimer{kMwaitxC1, {1, {}}, {7, {}}, {2, {}}});
  // Compared as fractions, 300.2 would beat 300.9 and the second entry would be chosen.
  b.monitors = {{kUmwaitC01, {300.9, std::nullopt}}, {kMwaitxC1, {300.2, std::nullopt}}};
  spin = choose_band_spin(both, b, WakingKind::Local, host);
  EXPECT_EQ(spin->monitor, 1) << "both are 300 as u64: the earlier wins";
  b.monitors = {{kUmwaitC01, {301, std::nullopt}}, {kMwaitxC1, {300, std::nullopt}}};
  spin = choose_band_spin(both, b, WakingKind::Local, host);
  EXPECT_EQ(spin->monitor, 0);
  EXPECT_EQ(spin->guard_cycles, 7u);
  // The scale is the inverse of the cycles per timer unit: 1 / 2 = 0.5.
  EXPECT_EQ(spin->cycle_scale, 0.5);

  // "wfe" qualifies without a timer, with guard 0 and scale 1.
  b.monitors = {{kWfe, {150, std::nullopt}}};
  spin = choose_band_spin(IntrinsicRecord(example_intrinsic()), b, WakingKind::Local, host);
  EXPECT_EQ(spin->monitor, 2);
  EXPECT_EQ(spin->guard_cycles, 0u);
  // The wake of 150 is 50 cycles slower than spinning, so the budget is 4850.
  EXPECT_EQ(spin->budget_cycles, 4900u - 50u);

  // A monitor slower than the park leaves no budget: park at once.
  b.monitors = {{kUmwaitC01, {6000, std::nullopt}}};
  spin = choose_band_spin(example_intrinsic(), b, WakingKind::Local, host);
  EXPECT_EQ(spin->mode, kSpinParkAtOnce);
  EXPECT_EQ(spin->rounds, 123u);
}
