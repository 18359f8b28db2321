#include "vrel/waits/wait_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace quenlor;

namespace {

// The returned lookup owns its copy of the map, so it stays usable after the argument is gone. A
// missing name gives nullopt while a name set to "" gives an empty string; the table below needs
// that difference, since only the second draws a complaint.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using Complaints = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// A number that does not parse leaves its setting unset and adds a complaint quoting the value
// with escapes. Calibration stays on unless the trimmed value is "off". The no-monitor switch
// takes exactly "1": " 1" leaves it off, and without a complaint.
TEST(WaitSettings, EnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::uint64_t> cycles;
    std::optional<std::uint32_t> spin;
    bool calibration;
    bool no_monitor;
    Complaints complaints;
  };
  const std::string cyc = "QUENLOR_MONITOR_WAIT_CYCLES", pre = "QUENLOR_PRE_PARK_SPIN",
                    cal = "QUENLOR_WAIT_CALIBRATION", nom = "QUENLOR_NO_MONITOR_WAIT";
  // The long numbers sit on the type limits: 18446744073709551615 is the largest 64-bit value and
  // one more is refused, while 4294967296 is one past what the 32-bit spin count holds.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, true, false, {}},
      {{{cyc, " 5000\t"}}, 5000, std::nullopt, true, false, {}},
      {{{cyc, "5k"}}, std::nullopt, std::nullopt, true, false, {{cyc, "\"5k\": invalid digit found in string"}}},
      {{{cyc, ""}}, std::nullopt, std::nullopt, true, false,
       {{cyc, "\"\": cannot parse integer from empty string"}}},
      {{{cyc, "+"}}, std::nullopt, std::nullopt, true, false, {{cyc, "\"+\": invalid digit found in string"}}},
      {{{cyc, "-1"}}, std::nullopt, std::nullopt, true, false, {{cyc, "\"-1\": invalid digit found in string"}}},
      {{{cyc, "18446744073709551615"}}, 18446744073709551615ull, std::nullopt, true, false, {}},
      {{{cyc, "18446744073709551616"}}, std::nullopt, std::nullopt, true, false,
       {{cyc, "\"18446744073709551616\": number too large to fit in target type"}}},
      {{{pre, "4294967296"}}, std::nullopt, std::nullopt, true, false,
       {{pre, "\"4294967296\": number too large to fit in target type"}}},
      {{{pre, "+7"}}, std::nullopt, 7, true, false, {}},
      {{{pre, "\xff"}}, std::nullopt, std::nullopt, true, false,
       {{pre, "environment variable was not valid unicode: \"\\xFF\""}}},
      {{{cal, "off"}}, std::nullopt, std::nullopt, false, false, {}},
      {{{cal, " off "}}, std::nullopt, std::nullopt, false, false, {}},
      {{{cal, "on"}}, std::nullopt, std::nullopt, true, false, {}},
      {{{cal, "OFF"}}, std::nullopt, std::nullopt, true, false, {{cal, "\"OFF\" is neither on nor off"}}},
      {{{nom, "1"}}, std::nullopt, std::nullopt, true, true, {}},
      {{{nom, " 1"}}, std::nullopt, std::nullopt, true, false, {}},
      {{{nom, "true"}}, std::nullopt, std::nullopt, true, false, {}},
      {{{nom, "yes"}}, std::nullopt, std::nullopt, true, false, {}},
      // Complaints come in the order the variables are read.
      {{{cal, "x\"y"}, {cyc, "a\nb"}}, std::nullopt, std::nullopt, true, false,
       {{cyc, "\"a\\nb\": invalid digit found in string"}, {cal, "\"x\\\"y\" is neither on nor off"}}},
  };
  for (const Case& c : cases) {
    WaitSettings s = read_wait_settings(env_of(c.env));
    // The trace shows only the first variable in map order, so the two-variable row is labelled by
    // its cycles entry. The empty row needs its own label because begin() of an empty map must not
    // be dereferenced.
    SCOPED_TRACE(c.env.empty() ? std::string("(empty)") : c.env.begin()->first + "=" + c.env.begin()->second);
    EXPECT_EQ(s.monitor_wait_cycles, c.cycles);
    EXPECT_EQ(s.pre_park_spin, c.spin);
    EXPECT_EQ(s.calibration, c.calibration);
    EXPECT_EQ(s.no_monitor_wait, c.no_monitor);
    // Vectors compare element by element, so this checks the order of the complaints as well as
    // their text.
    EXPECT_EQ(s.complaints, c.complaints);
  }
}

namespace {
// The queries are passed as plain function pointers, which cannot capture, so the count has to
// live in a global.
int g_processor_asked = 0;
MonitorInstruction has_monitorx() { ++g_processor_asked; return MonitorInstruction::Monitorx; }
MonitorInstruction has_waitpkg() { ++g_processor_asked; return MonitorInstruction::Waitpkg; }
MonitorInstruction has_none() { ++g_processor_asked; return MonitorInstruction::None; }
}  // namespace

TEST(WaitSettings, HostMonitorAndDefaultSpin) {
  g_processor_asked = 0;
  // The query would report Monitorx, so a result of None with a count of zero shows that the
  // switch is decided before the processor is asked.
  HostMonitor off = detect_host_monitor(env_of({{"QUENLOR_NO_MONITOR_WAIT", "1"}}), &has_monitorx);
  EXPECT_EQ(off.instruction, MonitorInstruction::None);
  EXPECT_EQ(g_processor_asked, 0);  // CPUID not consulted
  EXPECT_EQ(off.default_budget_cycles, 90000u);

  // The host budget parses without trimming.
  EXPECT_EQ(detect_host_monitor(env_of({{"QUENLOR_MONITOR_WAIT_CYCLES", "5000"}}), &has_none).default_budget_cycles,
            5000u);
  // The leading space makes the host's parse fail and fall back to 90000, although
  // read_wait_settings accepts the same text as 5000.
  EXPECT_EQ(detect_host_monitor(env_of({{"QUENLOR_MONITOR_WAIT_CYCLES", " 5000"}}), &has_none).default_budget_cycles,
            90000u);

  struct Case {
    MonitorInstruction (*processor)();
    std::map<std::string, std::string> env;
    ParkSpin expected;
  };
  // Fields not listed here keep the defaults of ParkSpin.
  auto spin = [](std::uint64_t mode, std::uint64_t budget, std::uint8_t monitor, std::uint8_t state,
                 std::uint32_t rounds) {
    ParkSpin s;
    s.mode = mode;
    s.budget_cycles = budget;
    s.monitor = monitor;
    s.monitor_state = state;
    s.rounds = rounds;
    return s;
  };
  // The expected monitor state is 0 with Umwait and 1 otherwise, and the rounds are 32 unless the
  // pre-park variable is set. In the trimmed row the host's default is 90000 but the setting reads
  // 5000, and 5000 is what must come out.
  const Case cases[] = {
      {&has_none, {}, spin(kSpinParkAtOnce, 90000, kMonitorNone, 1, 32)},
      // Without a monitor it parks at once whatever the budget says.
      {&has_none, {{"QUENLOR_MONITOR_WAIT_CYCLES", "5000"}}, spin(kSpinParkAtOnce, 5000, kMonitorNone, 1, 32)},
      {&has_monitorx, {}, spin(kSpinMonitor, 90000, kMonitorMwaitx, 1, 32)},
      {&has_waitpkg, {{"QUENLOR_PRE_PARK_SPIN", "+7"}}, spin(kSpinMonitor, 90000, kMonitorUmwait, 0, 7)},
      // The trimmed setting wins over the host's untrimmed default.
      {&has_waitpkg, {{"QUENLOR_MONITOR_WAIT_CYCLES", " 5000 "}}, spin(kSpinMonitor, 5000, kMonitorUmwait, 0, 32)},
      {&has_monitorx, {{"QUENLOR_NO_MONITOR_WAIT", "1"}}, spin(kSpinParkAtOnce, 90000, kMonitorNone, 1, 32)},
  };
  for (const Case& c : cases) {
    // One lookup feeds both calls, so settings and host default come from the same variables.
    auto env = env_of(c.env);
    EXPECT_EQ(default_park_spin(read_wait_settings(env), detect_host_monitor(env, c.processor)), c.expected);
  }
}

namespace {
int g_cpu_calls = 0;
int g_cpu = 0;
int fake_cpu() { ++g_cpu_calls; return g_cpu; }
}  // namespace

// An answer needs a table, a valid band, a known class and a filled cell; if one is missing the
// result is nullopt, leaving the caller to use its default. The budgets 1234 and 5678 tell the
// local and cross halves apart.
TEST(WaitSettings, TableLookupAnswersOnlyCompleteEntries) {
  ParkSpin local;
  local.mode = kSpinMonitorGuarded;
  local.budget_cycles = 1234;
  ParkSpin cross = local;
  cross.budget_cycles = 5678;

  EXPECT_EQ(park_spin_from_table(nullptr, false, &fake_cpu), std::nullopt);

  // One class: never asks for the processor.
  SpinTable one(1);
  g_cpu_calls = 0;
  EXPECT_EQ(park_spin_from_table(&one, false, &fake_cpu), std::nullopt);  // band 255
  one.current_band = 2;
  EXPECT_EQ(park_spin_from_table(&one, false, &fake_cpu), std::nullopt);  // cell unset
  EXPECT_TRUE(one.class_spins[0][2].set(local, cross));
  // The refused call passes the halves swapped, so the two lookups that follow would show it if it
  // had overwritten the first pair.
  EXPECT_FALSE(one.class_spins[0][2].set(cross, local));  // set once
  EXPECT_EQ(park_spin_from_table(&one, false, &fake_cpu), local);
  EXPECT_EQ(park_spin_from_table(&one, true, &fake_cpu), cross);
  EXPECT_EQ(g_cpu_calls, 0);
  // Cell 2 stays filled, but only the current band's cell is consulted, and cell 1 is still unset.
  one.current_band = 1;
  EXPECT_EQ(park_spin_from_table(&one, true, &fake_cpu), std::nullopt);

  // An entry marked "none" answers the default.
  ParkSpin none = local;
  none.mode = kSpinNoEntry;
  // Only the local half is marked as having no entry, so the cross half must still answer.
  ASSERT_TRUE(one.class_spins[0][1].set(none, cross));
  EXPECT_EQ(park_spin_from_table(&one, false, &fake_cpu), std::nullopt);
  EXPECT_EQ(park_spin_from_table(&one, true, &fake_cpu), cross);

  // Two classes: the processor picks the class through the map.
  SpinTable two(2);
  two.current_band = 0;
  // Processor 0 maps to class 1, whose band 0 is filled below. Processor 1's entry is flagged
  // false, processor 2 names class 7 of a two-class table, 3 lies past the end of the map and -1
  // is no index at all.
  two.cpu_to_class = {{true, 1}, {false, 0}, {true, 7}};
  ASSERT_TRUE(two.class_spins[1][0].set(local, cross));
  struct Case { int cpu; std::optional<ParkSpin> answer; };
  const Case cases[] = {{0, local}, {1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}, {-1, std::nullopt}};
  for (const Case& c : cases) {
    g_cpu = c.cpu;
    g_cpu_calls = 0;
    EXPECT_EQ(park_spin_from_table(&two, false, &fake_cpu), c.answer) << c.cpu;
    EXPECT_EQ(g_cpu_calls, 1);
  }
}

// Each thread offers a pair carrying its own number in both halves, the local budget and the cross
// guard. If thread 2 wins, both must read 2; a 2 beside a 3 would mean the cell mixed two writers.
TEST(WaitSettings, BandSpinSetByRacingThreadsOnce) {
  BandSpin cell;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number is captured by copy because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      ParkSpin s;
      s.budget_cycles = static_cast<std::uint64_t>(t);
      ParkSpin c = s;
      c.guard_cycles = static_cast<std::uint64_t>(t);
      if (cell.set(s, c)) winners++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  // This must hold before the next line dereferences what get returns.
  ASSERT_TRUE(cell.is_set());
  EXPECT_EQ(cell.get(false)->budget_cycles, cell.get(true)->guard_cycles);
}

TEST(WaitSettings, LookupWithoutATableAnswersTheDefault) {
  // A table once published stays for the process's life, and only a calibration run
  // publishes one: run in the same process after such a run, there is nothing to look at.
  if (published_spin_table() != nullptr) GTEST_SKIP() << "a calibration run earlier in this process published its table";
  // With no table published, both values of the argument must fall back to the same default.
  EXPECT_EQ(calibrated_park_spin(true), default_park_spin());
  EXPECT_EQ(calibrated_park_spin(false), default_park_spin());
}
