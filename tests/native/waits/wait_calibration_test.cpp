// The calibration thread end to end, on this machine's processors with a
// steady stand-in load and a scratch cache directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "vrel/waits/wait_calibration.hpp"
#include "test_support.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quenlor::testing::ScratchDir;

namespace {

CalibrationOptions options_in(const fs::path& runtime_dir, double busy_fraction) {
  CalibrationOptions o;
  o.sources.read_proc_stat = steady_load_proc_stat(busy_fraction, 8);
  o.sources.hybrid = false;
  o.cache_env = CacheDirEnv{runtime_dir.string(), std::nullopt, static_cast<std::uint32_t>(geteuid())};
  o.choice = SpinChoiceContext{o.identity.invariant_tsc, false, std::nullopt, std::nullopt};
  o.sample_interval = 20ms;
  return o;
}

// Runs the calibration thread until class 0 has finished `band`, or gives up
// after a bounded time; answers the last snapshot.
CalibrationSnapshot run_until_band(Calibrator& calibrator, std::uint8_t band) {
  std::jthread thread([&](std::stop_token stop) { calibrator.run(stop); });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  CalibrationSnapshot snap;
  while (std::chrono::steady_clock::now() < give_up) {
    snap = calibrator.snapshot();
    // A class whose intrinsics failed never attempts a band.
    if (!snap.classes.empty() && (snap.classes[0].bands[band] == BandState::Kind::Done ||
                                  snap.classes[0].bands[band] == BandState::Kind::Failed ||
                                  snap.classes[0].intrinsic == IntrinsicState::Kind::Failed)) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  thread.request_stop();
  thread.join();
  return calibrator.snapshot();
}

// A busy machine (other tests running beside this one) may scatter a band's
// windows; a few fresh tries, each in a runtime directory of its own, are
// allowed. Answers the directory of the last try.
fs::path calibrate_band(const fs::path& scratch, double busy_fraction, std::uint8_t band,
                        std::unique_ptr<Calibrator>& calibrator, CalibrationSnapshot& snap) {
  fs::path runtime;
  for (int attempt = 0; attempt < 5; ++attempt) {
    runtime = scratch / ("try" + std::to_string(attempt));
    std::error_code missing_parent;
    fs::create_directory(runtime, missing_parent);
    calibrator = std::make_unique<Calibrator>(options_in(runtime, busy_fraction));
    snap = run_until_band(*calibrator, band);
    if (snap.classes.at(0).bands[band] == BandState::Kind::Done) break;
  }
  return runtime;
}

// Why the band could not be measured when every try was refused for what a
// busy or shared machine does to timings: windows scattered, or a spin wake past
// the millisecond a wake may take (the spinning waiter kept from its processor).
// Such a refusal is the calibration doing its job, not a fault, and this process
// cannot tell it from a quiet machine's: the load average lags and misses the
// time a virtual machine's host takes from it (such a host scattered every one
// of five tries on a machine whose load stayed below its processor count).
// Empty for any other refusal, which fails the test.
std::string too_busy_to_measure(const std::string& failure) {
  const bool spread = failure.find("the windows spread") != std::string::npos;
  const bool slow_spin = failure.starts_with("the spin wake ") && failure.find(" lies outside 1 to ") != std::string::npos;
  if (!spread && !slow_spin) return {};
  double load[1] = {std::nan("")};
  ::getloadavg(load, 1);
  return "timings too scattered to measure in five tries (load " + std::to_string(load[0]) + "): " + failure;
}

std::string too_busy_to_measure(const CalibrationSnapshot& snap, std::uint8_t band) {
  const auto& c = snap.classes.at(0);
  if (c.intrinsic == IntrinsicState::Kind::Failed) return too_busy_to_measure(c.intrinsic_reason);
  if (c.bands[band] != BandState::Kind::Failed) return {};
  return too_busy_to_measure(c.band_messages[band]);
}

// The statistic of the record line that starts with `head` (as "\nspin "), or
// NaN when there is none.
double record_statistic(const std::string& text, const std::string& head) {
  const auto at = text.find(head);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + head.size(), nullptr);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(WaitCalibration, MeasuresWritesAndASecondReaderUsesTheFiles) {
  ScratchDir scratch;
  std::unique_ptr<Calibrator> first;
  CalibrationSnapshot snap;
  const fs::path runtime = calibrate_band(fs::path(scratch.path()), 0.3, 1, first, snap);  // band "25-to-50"
  if (auto busy = too_busy_to_measure(snap, 1); !busy.empty()) GTEST_SKIP() << busy;
  ASSERT_EQ(snap.classes.size(), 1u);
  const auto& all = snap.classes[0];
  EXPECT_EQ(all.name, "all");
  ASSERT_EQ(all.intrinsic, IntrinsicState::Kind::Ready) << all.intrinsic_reason;
  EXPECT_EQ(all.origin, IntrinsicState::Origin::MeasuredAndSaved);
  ASSERT_EQ(all.bands[1], BandState::Kind::Done) << all.band_messages[1];
  EXPECT_FALSE(all.band_from_cache[1]);
  EXPECT_EQ(snap.current_band, 1);
  ASSERT_TRUE(snap.last_load);
  EXPECT_NEAR(*snap.last_load, 2.4, 0.1);
  EXPECT_EQ(snap.cache_dir, (runtime / "quenlor").string());

  const fs::path dir = runtime / "quenlor";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"wait-all-band-25-to-50.txt", "wait-all-intrinsic.txt"}))
      << "no temporary or waker file is left";
  const std::string band_text = slurp(dir / "wait-all-band-25-to-50.txt");
  EXPECT_TRUE(band_text.starts_with("quenlor-wait 3\ncpu ")) << band_text;
  EXPECT_NE(band_text.find("\nprocessors 8\n"), std::string::npos) << band_text;
  EXPECT_NE(band_text.find("\nclass all\nrecord band 25-to-50\nspin "), std::string::npos) << band_text;
  // Each kind of park was measured, or the notes say why not: a machine whose
  // idle processors poll before they halt wakes some sleepers at once and
  // others late, and such scattered windows are refused. A measured park gives
  // its waits an entry unless it came out less than a cycle dearer than the spin
  // wake: then spinning first buys nothing and the waits keep their default. A
  // loaded machine gets there when it keeps the spinning waiter from its
  // processor longer than the scheduler keeps a woken sleeper waiting.
  const double spin_wake = record_statistic(band_text, "\nspin ");
  for (auto [kind, spin] : {std::pair{"local", &all.local[1]}, std::pair{"cross-process", &all.cross_process[1]}}) {
    const double park_wake = record_statistic(band_text, "\npark " + std::string(kind) + " ");
    const bool measured = !std::isnan(park_wake);
    const bool noted = all.band_messages[1].find("the " + std::string(kind) + " park wake: ") != std::string::npos;
    EXPECT_NE(measured, noted) << kind << ": " << band_text << all.band_messages[1];
    EXPECT_EQ(spin->has_value(), measured && park_wake - spin_wake >= 1) << kind << ": " << band_text;
  }
  for (std::uint8_t other : {0, 2, 3}) EXPECT_EQ(all.bands[other], BandState::Kind::NotAttempted);

  // A second calibrator reads both files and measures nothing.
  const auto modified = fs::last_write_time(dir / "wait-all-intrinsic.txt");
  Calibrator second(options_in(runtime, 0.3));
  ASSERT_TRUE(second.publish_table());
  second.calibrate_class_intrinsics(0);
  CalibrationSnapshot read = second.snapshot();
  const auto& again = read.classes[0];
  EXPECT_EQ(again.intrinsic, IntrinsicState::Kind::Ready);
  EXPECT_EQ(again.origin, IntrinsicState::Origin::ReadFromCache);
  EXPECT_EQ(again.bands[1], BandState::Kind::Done);
  EXPECT_TRUE(again.band_from_cache[1]);
  EXPECT_EQ(again.local[1], all.local[1]);
  EXPECT_EQ(again.cross_process[1], all.cross_process[1]);
  EXPECT_TRUE(read.notes.empty()) << read.notes[0];
  EXPECT_FALSE(second.calibrate_class_band(0, 1)) << "a band read from its file is not measured again";
  EXPECT_EQ(fs::last_write_time(dir / "wait-all-intrinsic.txt"), modified);
}

TEST(WaitCalibration, WithoutCacheDirectoryEverythingStaysInMemory) {
  ScratchDir scratch;
  std::unique_ptr<Calibrator> calibrator;
  CalibrationSnapshot snap;
  // The runtime directory of every try is missing its parent.
  const fs::path runtime = calibrate_band(fs::path(scratch.path()) / "absent", 0.1, 0, calibrator, snap);
  if (auto busy = too_busy_to_measure(snap, 0); !busy.empty()) GTEST_SKIP() << busy;
  ASSERT_EQ(snap.notes.size(), 1u);
  EXPECT_EQ(snap.notes[0], "no cache directory: creating " + (runtime / "quenlor").string() +
                               ": No such file or directory (os error 2)");
  EXPECT_FALSE(snap.cache_dir);
  const auto& all = snap.classes.at(0);
  EXPECT_EQ(all.origin, IntrinsicState::Origin::MeasuredNotSaved);
  EXPECT_EQ(all.intrinsic_reason, "there is no cache directory");
  ASSERT_EQ(all.bands[0], BandState::Kind::Done) << all.band_messages[0];
  EXPECT_NE(all.band_messages[0].find("the cross-process park wake: there is no cache directory for its waker"),
            std::string::npos)
      << all.band_messages[0];
  EXPECT_TRUE(all.band_messages[0].ends_with("there is no cache directory")) << "the write's outcome";
  EXPECT_FALSE(all.cross_process[0].has_value());
}

TEST(WaitCalibration, BadCacheFilesAreNotedAndReplaced) {
  ScratchDir scratch;
  CalibrationOptions options = options_in(fs::path(scratch.path()), 0.1);
  const fs::path dir = fs::path(scratch.path()) / "quenlor";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream(dir / "wait-all-intrinsic.txt") << "quenlor-wait 2\n";

  auto calibrator = std::make_unique<Calibrator>(options);
  ASSERT_TRUE(calibrator->publish_table());
  const CalibrationHost host = calibrator->table()->host;
  auto header = [&](const std::string& record) { return format_calibration_record(host, "all", record, {}); };
  std::ofstream(dir / "wait-all-band-under-25.txt") << header("band under-25") << "spin 100 99\npark local 900 -\n";
  std::ofstream(dir / "wait-all-band-25-to-50.txt") << header("band 25-to-50") << "spin 100 -\nmonitor c7 1 -\n";
  fs::create_directory(dir / "wait-all-band-50-to-75.txt");
  std::ofstream(dir / "wait-all-band-75-and-over.txt") << header("band under-25");

  // The band files are read only once the intrinsics are measured, which a busy
  // machine may refuse; a refused measurement writes nothing, so a fresh
  // calibrator finds the same files.
  CalibrationSnapshot snap;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      calibrator = std::make_unique<Calibrator>(options);
      ASSERT_TRUE(calibrator->publish_table());
    }
    calibrator->calibrate_class_intrinsics(0);
    snap = calibrator->snapshot();
    if (snap.classes.at(0).intrinsic != IntrinsicState::Kind::Failed) break;
  }
  if (auto busy = too_busy_to_measure(snap, 0); !busy.empty()) GTEST_SKIP() << busy;
  ASSERT_NE(snap.classes[0].intrinsic, IntrinsicState::Kind::Failed) << snap.classes[0].intrinsic_reason;
  const std::string path = dir.string() + "/";
  ASSERT_EQ(snap.notes.size(), 5u);
  EXPECT_EQ(snap.notes[0], path + "wait-all-intrinsic.txt: the header reads \"quenlor-wait 2\" where this host "
                                  "expects \"quenlor-wait 3\"");
  EXPECT_EQ(snap.notes[1], "wait-all-band-under-25.txt: a busy reading 99 lies outside 0 to 8");
  EXPECT_EQ(snap.notes[2], path + "wait-all-band-25-to-50.txt: no monitor state is named \"c7\"");
  EXPECT_EQ(snap.notes[3], path + "wait-all-band-50-to-75.txt: reading it: Is a directory (os error 21)");
  EXPECT_EQ(snap.notes[4], path + "wait-all-band-75-and-over.txt: the header reads \"record band under-25\" "
                                  "where this host expects \"record band 75-and-over\"");
  const auto& all = snap.classes[0];
  EXPECT_EQ(all.origin, IntrinsicState::Origin::MeasuredAndSaved) << "measured afresh and saved over the bad file";
  for (auto kind : all.bands) EXPECT_EQ(kind, BandState::Kind::NotAttempted);
  EXPECT_TRUE(slurp(dir / "wait-all-intrinsic.txt").starts_with("quenlor-wait 3\n"));
}

TEST(WaitCalibration, HybridClassesAreMeasuredOnTheirOwnProcessors) {
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs four processors to pin to";
  ScratchDir scratch;
  // cpu0/cpu1: performance on two cores; cpu2/cpu3: efficiency on one core.
  const std::map<unsigned, std::array<unsigned, 2>> topology = {{0, {0, 0}}, {1, {1, 0}}, {2, {5, 0}}, {3, {5, 0}}};
  const fs::path cpu_dir = fs::path(scratch.path()) / "cpu";
  for (auto [cpu, ids] : topology) {
    fs::path topo = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    fs::create_directories(topo);
    std::ofstream(topo / "core_id") << ids[0];
    std::ofstream(topo / "physical_package_id") << ids[1];
  }
  CalibrationOptions options = options_in(fs::path(scratch.path()), 0.1);
  options.sources.cpu_dir = cpu_dir.string();
  options.sources.hybrid = true;
  options.sources.core_type_of = [](std::uint32_t cpu) -> std::expected<CoreType, std::string> {
    return cpu < 2 ? CoreType{CoreType::Performance, 0x40} : CoreType{CoreType::Efficiency, 0x20};
  };

  Calibrator calibrator(options);
  ASSERT_TRUE(calibrator.publish_table());
  const CalibrationTable& table = *calibrator.table();
  ASSERT_EQ(table.classes.size(), 2u);
  EXPECT_EQ(table.classes[0]->shape.pair, (std::array<std::uint32_t, 2>{0, 1}));
  ASSERT_EQ(table.spins.cpu_to_class.size(), 4u);
  EXPECT_EQ(table.spins.cpu_to_class[3].class_index, 1u);

  // A busy machine may scatter the measuring windows, which the calibration refuses:
  // a few tries are allowed, as for the bands.
  for (int attempt = 0; attempt < 5; ++attempt) {
    calibrator.calibrate_class_intrinsics(0);
    const CalibrationSnapshot tried = calibrator.snapshot();
    if (tried.classes[0].intrinsic != IntrinsicState::Kind::Failed ||
        tried.classes[0].intrinsic_reason.find("the windows spread") == std::string::npos) {
      break;
    }
  }
  calibrator.calibrate_class_intrinsics(1);
  CalibrationSnapshot snap = calibrator.snapshot();
  if (snap.classes[0].intrinsic == IntrinsicState::Kind::Failed) {
    if (auto busy = too_busy_to_measure(snap.classes[0].intrinsic_reason); !busy.empty()) GTEST_SKIP() << busy;
  }
  EXPECT_EQ(snap.classes[0].name, "performance");
  EXPECT_EQ(snap.classes[0].intrinsic, IntrinsicState::Kind::Ready) << snap.classes[0].intrinsic_reason;
  EXPECT_TRUE(fs::exists(fs::path(scratch.path()) / "quenlor" / "wait-performance-intrinsic.txt"));
  EXPECT_EQ(snap.classes[1].name, "efficiency");
  EXPECT_EQ(snap.classes[1].intrinsic, IntrinsicState::Kind::Failed);
  EXPECT_EQ(snap.classes[1].intrinsic_reason, kFewCoresNote);
  EXPECT_FALSE(calibrator.calibrate_class_band(1, 0));
}

TEST(WaitCalibration, NoLoadReadingMeansNoTable) {
  ScratchDir scratch;
  CalibrationOptions options = options_in(fs::path(scratch.path()), 0.1);
  options.sources.read_proc_stat = [] { return std::optional<std::string>("cpu 1 2 3\n"); };
  Calibrator calibrator(options);
  calibrator.run(std::stop_token());
  CalibrationSnapshot snap = calibrator.snapshot();
  EXPECT_FALSE(snap.published);
  EXPECT_EQ(snap.failure_note, "this platform has no reading of the machine's load");
}

TEST(WaitCalibration, WaitsGetTheCalibratedSpinOfTheirBand) {
  ScratchDir scratch;
  CalibrationOptions options = options_in(fs::path(scratch.path()), 0.1);
  options.publish_to_waits = true;
  const CpuIdentity& id = options.identity;
  const CalibrationHost host{calibration_cpu_text(id.vendor, id.family, id.model, id.stepping), 8,
                             id.hypervisor.value_or("none")};
  const fs::path dir = fs::path(scratch.path()) / "quenlor";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream(dir / "wait-all-intrinsic.txt")
      << format_calibration_record(host, "all", "intrinsic", {"rate 2600 -", "tick 1 -", "pause 40 -"});
  std::ofstream(dir / "wait-all-band-under-25.txt")
      << format_calibration_record(host, "all", "band under-25",
                                   {"spin 200 0.5", "park local 9000 0.5", "park cross-process 12000 -"});

  Calibrator calibrator(options);
  std::jthread thread([&](std::stop_token stop) { calibrator.run(stop); });
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up &&
         (!calibrator.table() || calibrator.table()->spins.current_band.load() != 0)) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(calibrator.table());
  if (published_spin_table() != &calibrator.table()->spins) GTEST_SKIP() << "this process's own calibration published first";
  ASSERT_EQ(calibrator.table()->spins.current_band.load(), 0);

  // Park at once after ceil((park - spin) / pause) rounds of retrying.
  ParkSpin local = calibrated_park_spin(false);
  EXPECT_EQ(local.mode, kSpinParkAtOnce);
  EXPECT_EQ(local.rounds, 220u);
  ParkSpin cross = calibrated_park_spin(true);
  EXPECT_EQ(cross.mode, kSpinParkAtOnce);
  EXPECT_EQ(cross.rounds, 295u);
  CalibrationSnapshot snap = calibrator.snapshot();
  EXPECT_EQ(snap.classes[0].origin, IntrinsicState::Origin::ReadFromCache);
  EXPECT_TRUE(snap.classes[0].band_from_cache[0]);

  // A wait parks with that setting and is woken as ever.
  auto table = waker_table_new_anonymous(4);
  ASSERT_TRUE(table);
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<bool> flag{false};
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
    waker_wake_up_to(*table, sequence.fetch_add(1) + 1);
  });
  auto waited = waker_wait(*table, [&] { return flag.load(); }, [&] { return sequence.load(); },
                           std::chrono::steady_clock::now() + 10s, WaitStyle::timed());
  EXPECT_TRUE(waited);
}

// No thread stays: measure() returns once the table is out, and the waits'
// lookups (follow_load) sample the load and start a thread for a band that wants
// measuring, which ends when the band is settled.
TEST(WaitCalibration, TheWaitsFollowTheLoadAndStartTheBandsThread) {
  ScratchDir scratch;
  CalibrationOptions options = options_in(fs::path(scratch.path()), 0.1);
  const CpuIdentity& id = options.identity;
  const CalibrationHost host{calibration_cpu_text(id.vendor, id.family, id.model, id.stepping), 8,
                             id.hypervisor.value_or("none")};
  const fs::path dir = fs::path(scratch.path()) / "quenlor";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream(dir / "wait-all-intrinsic.txt")
      << format_calibration_record(host, "all", "intrinsic", {"rate 2600 -", "tick 1 -", "pause 40 -"});

  Calibrator calibrator(options);
  calibrator.measure();
  ASSERT_TRUE(calibrator.table());
  EXPECT_EQ(calibrator.snapshot().current_band, kNoLoadBand) << "no sample before a wait takes one";
  auto band_state = [&] { return calibrator.snapshot().classes.at(0).bands[0]; };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up &&
         (band_state() == BandState::Kind::NotAttempted || band_state() == BandState::Kind::InProgress)) {
    calibrator.follow_load();
    std::this_thread::sleep_for(5ms);
  }
  CalibrationSnapshot snap = calibrator.snapshot();
  EXPECT_EQ(snap.current_band, 0);
  ASSERT_TRUE(snap.classes[0].bands[0] == BandState::Kind::Done || snap.classes[0].bands[0] == BandState::Kind::Failed)
      << "the band's thread never started or never ended";
  EXPECT_FALSE(snap.classes[0].band_from_cache[0]);
}
