// What a wake costs through a file-backed waker table shared by two
// processes: the time from the waker's store to the woken waiter running
// (median and 99th percentile), once with the default pre-park setting, once
// parking at once, and once through the waiter's sequence with the setting the
// waits look up (calibrated when QUENLOR_WAIT_CALIBRATION is on: the bench
// then lets the calibration settle first); the same for a waiter blocked in
// read() on a pipe, the usual way to wake another process; and the cost of a
// wake when nobody is parked, which must stay a fence and one load.
//
// Output, one fact per line with tab-separated fields, for bench/waker_wake.py:
//   wake <label> <median us> <p99 us>
//   setting <label> <the setting in words>
//   empty <ns per call>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vrel/waits/cross_process_waker.hpp"
#include "vrel/waits/wait_calibration.hpp"

using namespace quenlor;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for both processes

namespace {

constexpr int kRounds = 2000;

struct WakeBoard {
  std::atomic<std::uint64_t> wake_seq{0};
  std::atomic<std::uint64_t> round{0};     // the round the waiter may run
  std::atomic<std::uint64_t> parked{0};    // rounds in which the waiter reached its park
  std::atomic<std::int64_t> stored_at{0};  // ns, when the waker made the round true
  std::int64_t latency_ns[kRounds];
};

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// The waiter: for each round, claim, re-check, park with `setting` until the
// round is its own, then note how long after the store it runs.
int waiter(const std::string& path, WakeBoard* sh, const ParkSpin& setting) {
  auto table = open_waker(path);
  if (!table) return 2;
  for (std::uint64_t r = 1; r <= kRounds; ++r) {
    for (;;) {
      if (sh->round.load() >= r) break;
      auto slot = waker_claim(*table, sh->wake_seq.load() + 1);
      if (!slot) return 3;
      if (sh->round.load() >= r) {
        waker_free_slot(*table, *slot);
        break;
      }
      sh->parked.store(r);
      (void)waker_park(*table, *slot, std::nullopt, setting);
    }
    sh->latency_ns[r - 1] = now_ns() - sh->stored_at.load();
  }
  return 0;
}

// The waiter's sequence as every blocking wait runs it: retry `rounds` times,
// then claim and park with the setting the lookup answers.
int sequence_waiter(const std::string& path, WakeBoard* sh) {
  auto table = open_waker(path);
  if (!table) return 2;
  for (std::uint64_t r = 1; r <= kRounds; ++r) {
    auto waited = waker_wait(
        *table,
        [&] {
          if (sh->round.load() >= r) return true;
          sh->parked.store(r);  // the waiter is on its way to the park
          return false;
        },
        [&] { return sh->wake_seq.load(); }, std::nullopt, WaitStyle::timed());
    if (!waited) return 3;
    sh->latency_ns[r - 1] = now_ns() - sh->stored_at.load();
  }
  return 0;
}

// The pipe: the waiter blocks in read() until the waker writes a byte.
int pipe_waiter(int read_end, WakeBoard* sh) {
  for (std::uint64_t r = 1; r <= kRounds; ++r) {
    sh->parked.store(r);
    char byte;
    if (read(read_end, &byte, 1) != 1) return 2;
    sh->latency_ns[r - 1] = now_ns() - sh->stored_at.load();
  }
  return 0;
}

void report(const char* label, WakeBoard* sh) {
  std::vector<std::int64_t> v(sh->latency_ns, sh->latency_ns + kRounds);
  std::sort(v.begin(), v.end());
  std::printf("wake\t%s\t%.2f\t%.2f\n", label, v[v.size() / 2] / 1000.0, v[v.size() * 99 / 100] / 1000.0);
}

// A pre-park setting in words.
std::string describe(const ParkSpin& s) {
  static const char* const kInstructions[] = {"MONITORX/MWAITX", "UMONITOR/UMWAIT", "a rest state"};
  std::string how;
  if (s.parks_at_once()) {
    how = "sleeps in the kernel at once";
  } else {
    how = "watches its word for up to " + std::to_string(s.budget_cycles) + " cycles";
    how += s.monitor < 3 ? std::string(" with ") + kInstructions[s.monitor] : " by spinning";
    how += ", then sleeps in the kernel";
  }
  return "retries " + std::to_string(s.rounds) + " times, then " + how;
}

template <class Waiter, class Wake>
void measure(const char* label, Waiter&& run_waiter, Wake&& wake) {
  void* mem = mmap(nullptr, sizeof(WakeBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* sh = new (mem) WakeBoard{};
  pid_t child = fork();
  if (child == 0) _exit(run_waiter(sh));
  for (std::uint64_t r = 1; r <= kRounds; ++r) {
    // Let the waiter reach its park, then wake it.
    while (sh->parked.load() < r) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    sh->stored_at.store(now_ns());
    sh->round.store(r);
    wake(sh);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  report(label, sh);
  munmap(mem, sizeof(WakeBoard));
}

template <class Waiter>
void wake_to_run(const char* label, const std::string& path, Waiter&& run_waiter) {
  auto table = create_or_attach_waker(path);
  if (!table) std::exit(1);
  measure(label, run_waiter, [&](WakeBoard* sh) { waker_wake_up_to(*table, sh->wake_seq.fetch_add(1) + 1); });
}

void pipe_wake_to_run() {
  int ends[2];
  if (pipe(ends) != 0) std::exit(1);
  measure("pipe: read() woken by write()", [&](WakeBoard* sh) { return pipe_waiter(ends[0], sh); },
          [&](WakeBoard*) {
            if (write(ends[1], "x", 1) != 1) std::exit(1);
          });
  close(ends[0]);
  close(ends[1]);
}

// With calibration on, the first lookup starts it: look up (as waits do, which
// follow the load) for at most 30 s until the machine's load band is known and
// calibrated, so that the child forked afterwards looks up the calibrated
// setting. Answers what happened.
std::string settle_calibration() {
  if (!wait_settings().calibration) return "calibration off";
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    (void)calibrated_park_spin(true);
    Calibrator* calibrator = process_calibrator();
    CalibrationSnapshot snap = calibrator ? calibrator->snapshot() : CalibrationSnapshot{};
    if (snap.failure_note) return "calibration failed: " + *snap.failure_note;
    if (snap.published && snap.current_band < kLoadBands && !snap.classes.empty()) {
      const auto& c = snap.classes[0];
      auto state = c.bands[snap.current_band];
      if (state == BandState::Kind::Done || state == BandState::Kind::Failed) {
        std::string out = "calibrated, class " + c.name + ", band " + std::string(kLoadBandNames[snap.current_band]);
        out += c.cross_process[snap.current_band] ? "" : " (no cross-process entry: the default stays)";
        if (!c.band_messages[snap.current_band].empty()) out += "\n  notes: " + c.band_messages[snap.current_band];
        return out;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "calibration did not settle within 30 s";
}

void empty_wake() {
  auto table = waker_table_new_anonymous(32);
  if (!table) std::exit(1);
  constexpr int kCalls = 10'000'000;
  std::uint64_t woken = 0;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) woken += waker_wake_up_to(*table, static_cast<std::uint64_t>(i));
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
  if (woken != 0) std::exit(1);
  std::printf("empty\t%.2f\n", ns);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenlor-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  const std::string path = dir + "/wake.waker.bin";

  ParkSpin spin = default_park_spin();
  ParkSpin at_once = spin;
  at_once.mode = kSpinParkAtOnce;
  std::printf("setting\tdefault pre-park setting\t%s\n", describe(spin).c_str());
  wake_to_run("default pre-park setting", path, [&](WakeBoard* sh) { return waiter(path, sh, spin); });
  wake_to_run("sleeping in the kernel at once", path, [&](WakeBoard* sh) { return waiter(path, sh, at_once); });

  const std::string calibration = settle_calibration();
  ParkSpin looked_up = calibrated_park_spin(true);
  std::printf("setting\tthe waits' own setting\t%s (%s)\n", describe(looked_up).c_str(), calibration.c_str());
  wake_to_run("the waits' own setting", path, [&](WakeBoard* sh) { return sequence_waiter(path, sh); });
  pipe_wake_to_run();
  empty_wake();

  unlink(path.c_str());
  rmdir(dir.c_str());
  return 0;
}
