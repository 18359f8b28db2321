// The cached clock is once per process, so each case runs in a forked child.
#include "vrel/waits/cached_clock.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

// Standard error of the calling process goes to `path` from now on.
void stderr_to(const std::string& path) {
  std::fflush(stderr);
  // Reopening the stderr stream itself sends later writes through it to the file, and mode "w"
  // empties whatever the file held.
  FILE* f = std::freopen(path.c_str(), "w", stderr);
  (void)f;
  // Unbuffered, so a message is in the file as soon as it is written, however the child ends.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool near_wall_clock(std::uint64_t micros) {
  std::uint64_t now = wall_clock_micros();
  // The order test comes first because the subtraction is unsigned: a reading ahead of now would
  // wrap to a huge difference. A lag of 999,999 microseconds passes, a full second does not.
  return micros <= now && now - micros < 1'000'000;
}

bool updater_thread_exists() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "quenlor-cached-") return true;  // "quenlor-cached-clock" cut to 15 bytes
  }
  return false;
}

}  // namespace

TEST(CachedClock, Conversion) {
  // Nanoseconds are cut, not rounded: 999,999 ns gives 999 microseconds on top of the 1,000,000
  // from the second.
  EXPECT_EQ(wall_micros_from({1, 999'999}), 1'000'999u);
  EXPECT_EQ(wall_micros_from({1'700'000'000, 123'456'789}), 1'700'000'000'123'456u);
}

TEST(CachedClock, UpdaterRefreshesAndAForkedChildReadsDirectly) {
  pid_t child = fork_child([] {
    // Each failed check has its own exit status, so the parent's comparison with 0 shows which one
    // it was.
    if (cached_clock_running()) return 10;
    cached_clock_start();
    if (!cached_clock_running() || !updater_thread_exists()) return 11;
    std::uint64_t first = cached_clock_read();
    if (first == 0 || !near_wall_clock(first)) return 12;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (cached_clock_read() == first && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (cached_clock_read() == first) return 13;
    cached_clock_start();  // once only: no second thread
    // A grandchild has no updater: it must not read a frozen value.
    pid_t grandchild = fork_child([] {
      // fork copies only the calling thread, so the state inherited from the child must not pass
      // for a running updater here.
      if (cached_clock_running()) return 20;
      std::uint64_t a = cached_clock_read();
      std::this_thread::sleep_for(3ms);
      if (cached_clock_read() <= a) return 21;
      if (kSanitized) return 0;  // its runtime cannot start threads here
      cached_clock_start();
      return cached_clock_running() && updater_thread_exists() ? 0 : 22;
    });
    // Passes the grandchild's status on as the child's own, so 20 to 22 also reach the outer
    // check.
    return wait_child(grandchild, 30s);
  });
  EXPECT_EQ(wait_child(child, 30s), 0);
}

TEST(CachedClock, FailedStartWarnsOnceAndReadersTrackTheClock) {
  ScratchDir dir;
  const std::string err = dir.file("stderr");
  pid_t child = fork_child([&] {
    stderr_to(err);
    // Drops the thread body without running it and reports EAGAIN, which is the error 11 in the
    // text expected below.
    auto failing = [](std::function<void()>) -> std::expected<void, IoFailure> {
      return std::unexpected(IoFailure::from_errno(EAGAIN));
    };
    cached_clock_start_with(failing);
    cached_clock_start_with(failing);
    // The ordinary start must not retry after the failed one: no updater may appear, and no second
    // warning.
    cached_clock_start();
    if (cached_clock_running() || updater_thread_exists()) return 1;
    std::uint64_t a = cached_clock_read();
    if (!near_wall_clock(a)) return 2;
    std::this_thread::sleep_for(2ms);
    // The sleep lasts at least 2000 microseconds, so a direct reading moves on by 1000 with room
    // to spare.
    return cached_clock_read() >= a + 1000 ? 0 : 3;
  });
  EXPECT_EQ(wait_child(child, 30s), 0);
  EXPECT_EQ(read_all(err),
            "quenlor: the cached-clock updater was not spawned (Resource temporarily unavailable (os error 11)); "
            "readers take the clock directly\n");
}

TEST(CachedClock, BeforeTheEpochReadsZeroAndSaysSoOnce) {
  ScratchDir dir;
  const std::string err = dir.file("stderr");
  pid_t child = fork_child([&] {
    stderr_to(err);
    // The second time is one nanosecond before the epoch (-1 s + 999,999,999 ns). Both conversions
    // run only if the first gives 0, and the single line expected below covers the two.
    bool zero = wall_micros_from({-5, 0}) == 0 && wall_micros_from({-1, 999'999'999}) == 0;
    return zero ? 0 : 1;
  });
  EXPECT_EQ(wait_child(child, 30s), 0);
  EXPECT_EQ(read_all(err),
            "quenlor: the wall clock reads before the Unix epoch: second time provided was later than self\n");
}
