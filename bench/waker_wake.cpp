// What a wake costs through a file-backed waker table shared by two
// processes: the time from the waker's store to the woken waiter running
// (median and 99th percentile), once with the default pre-park setting and
// once parking at once; and the cost of a wake when nobody is parked, which
// must stay a fence and one load.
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

#include "vrel/cross_process_waker.hpp"

using namespace quenlor;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for both processes

namespace {

constexpr int kRounds = 2000;

struct Shared {
  std::atomic<std::uint64_t> wake_seq{0};
  std::atomic<std::uint64_t> round{0};     // the round the waiter may run
  std::atomic<std::uint64_t> parked{0};    // rounds in which the waiter reached its park
  std::atomic<std::int64_t> stored_at{0};  // ns, when the waker made the round true
  std::int64_t latency_ns[kRounds];
};

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// The waiter: for each round, claim, re-check, park with `setting` until the
// round is its own, then note how long after the store it runs.
int waiter(const std::string& path, Shared* sh, const ParkSpin& setting) {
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

void report(const char* label, Shared* sh) {
  std::vector<std::int64_t> v(sh->latency_ns, sh->latency_ns + kRounds);
  std::sort(v.begin(), v.end());
  std::printf("%-34s %9.1f %9.1f\n", label, v[v.size() / 2] / 1000.0, v[v.size() * 99 / 100] / 1000.0);
}

void wake_to_run(const char* label, const std::string& path, const ParkSpin& setting) {
  auto table = create_or_attach_waker(path);
  if (!table) std::exit(1);
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* sh = new (mem) Shared{};
  pid_t child = fork();
  if (child == 0) _exit(waiter(path, sh, setting));
  for (std::uint64_t r = 1; r <= kRounds; ++r) {
    // Let the waiter reach its park, then wake it.
    while (sh->parked.load() < r) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    sh->stored_at.store(now_ns());
    sh->round.store(r);
    waker_wake_up_to(*table, sh->wake_seq.fetch_add(1) + 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  report(label, sh);
  munmap(mem, sizeof(Shared));
}

void empty_wake() {
  auto table = waker_table_new_anonymous(32);
  if (!table) std::exit(1);
  constexpr int kCalls = 10'000'000;
  std::uint64_t woken = 0;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) woken += waker_wake_up_to(*table, static_cast<std::uint64_t>(i));
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
  std::printf("%-34s %9.1f ns per call (%llu woken)\n", "wake with nobody parked", ns,
              static_cast<unsigned long long>(woken));
}

}  // namespace

int main() {
  char dir[] = "/tmp/quenlor-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/wake.waker.bin";

  ParkSpin spin = default_park_spin();
  ParkSpin at_once = spin;
  at_once.mode = kSpinParkAtOnce;
  std::printf("cross-process wake to run, %d rounds (default setting: mode %llu, monitor %u)\n", kRounds,
              static_cast<unsigned long long>(spin.mode), spin.monitor);
  std::printf("%-34s %9s %9s\n", "", "median us", "p99 us");
  wake_to_run("default pre-park spin", path, spin);
  wake_to_run("park at once", path, at_once);
  empty_wake();

  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
