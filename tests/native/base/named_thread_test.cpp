#include "vrel/base/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "vrel/base/joined_thread.hpp"

using namespace quenlor;
using namespace std::chrono_literals;

TEST(NamedThread, NamesAreCutToFifteenBytes) {
  EXPECT_EQ(thread_name_cut("quenlor-wait-calibration"), "quenlor-wait-ca");
  EXPECT_EQ(thread_name_cut("quenlor-cached-clock"), "quenlor-cached-");
  EXPECT_EQ(thread_name_cut("short"), "short");

  std::promise<std::string> seen;
  auto started = spawn_detached_thread("quenlor-wait-calibration", [&seen] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value(name);
  });
  ASSERT_TRUE(started);
  auto answer = seen.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "quenlor-wait-ca");
}

TEST(NamedThread, ARefusedStartIsTheSystemsErrorAndDropsTheBodyUnrun) {
  if (::geteuid() != 0) GTEST_SKIP() << "a thread refused for a user's process limit needs root to become that user";
  const pid_t child = quenlor::testing::fork_child_refused_threads([] {
    auto token = std::make_shared<int>(0);
    bool ran = false;
    auto joinable = start_thread("quenlor-refused", [token, &ran] { ran = true; });
    if (joinable || joinable.error().os_code() != EAGAIN) return 1;
    if (token.use_count() != 1 || ran) return 2;  // the body is gone, never run
    auto detached = spawn_detached_thread("quenlor-refused", [token] {});
    if (detached || detached.error().os_code() != EAGAIN || token.use_count() != 1) return 3;
    JoinedThread<int> joined;
    auto started = joined.start("", []() -> std::expected<int, std::string> { return 1; });
    if (started || started.error().os_code() != EAGAIN) return 4;
    auto reserved = ReservedThread::start("");
    if (reserved || reserved.error().os_code() != EAGAIN) return 5;
    return 0;  // and the joined thread's drop, with nothing to join, returns
  });
  EXPECT_EQ(quenlor::testing::wait_child(child), 0);
}

TEST(NamedThread, AReservedThreadRunsItsPassesUntilStoppedOrEndsUnusedAtItsDrop) {
  {
    auto unused = ReservedThread::start("quenlor-reserve");
    ASSERT_TRUE(unused);
  }  // joined here, never having run anything
  std::atomic<int> passes{0};
  std::atomic<int> others{0};
  auto used = ReservedThread::start("quenlor-reserve");
  ASSERT_TRUE(used);
  // An hour between passes: the first runs at once, and the stop cuts the sleep short.
  used->run_passes(std::chrono::hours(1), [&](const Interrupt&) { return passes.fetch_add(1) >= 0; });
  used->run_passes(std::chrono::nanoseconds(0), [&](const Interrupt&) { return others.fetch_add(1) >= 0; });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (passes.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(used->stop());
  EXPECT_FALSE(used->stop());  // once is enough
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(others.load(), 0);  // a second hand-over is not taken
}

TEST(NamedThread, AReservedThreadsPassesEndWhenOneSaysSoOrThrows) {
  for (const bool throws : {false, true}) {
    std::atomic<int> passes{0};
    auto thread = ReservedThread::start("");
    ASSERT_TRUE(thread);
    thread->run_passes(std::chrono::microseconds(50), [&](const Interrupt&) {
      if (passes.fetch_add(1) < 2) return true;
      if (throws) throw std::runtime_error("a damaged ring");
      return false;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (passes.load() < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(passes.load(), 3) << throws;  // no pass after the last
    EXPECT_EQ(thread->stop(), throws);     // the exception is told at the stop
  }
}

// A forked child's copy of a thread handle names its parent's thread: it is not the
// child's to join, and letting go of it neither waits nor touches the parent's thread.
TEST(NamedThread, AForkedChildsCopyOfAThreadIsLetGoOfAtOnce) {
  std::atomic<bool> stop{false};
  auto thread = start_thread("quenlor-forked", [&] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->joinable());
  const pid_t child = quenlor::testing::fork_child([&] {
    if (thread->joinable() || thread->ours()) return 1;
    thread->join();  // the stop flag here is the child's copy: a join that waited would never end
    ThreadHandle moved = std::move(*thread);
    return moved.joinable() ? 2 : 0;
  });
  EXPECT_EQ(quenlor::testing::wait_child(child, std::chrono::seconds(30)), 0);
  ASSERT_TRUE(thread->joinable());
  stop.store(true);
  thread->join();
  EXPECT_FALSE(thread->joinable());
}

// The child's copy of a handle closes the child's copies of the descriptors the
// thread holds (nothing else there would; a sending link end's reader holds two),
// but not a number the child reused for another file.
TEST(NamedThread, AForkedChildsCopyClosesTheThreadsDescriptorIfStillTheSameFile) {
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  std::atomic<bool> stop{false};
  auto thread = start_thread("", [&] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(thread);
  thread->holds_descriptor(held[0]);
  thread->holds_descriptor(held[1]);
  for (const bool reused : {false, true}) {
    const pid_t child = quenlor::testing::fork_child([&] {
      if (reused) {
        int other[2];
        if (::pipe(other) != 0 || ::dup2(other[0], held[0]) < 0) return 3;
      }
      thread->join();
      const bool open = ::fcntl(held[0], F_GETFD) >= 0;
      const bool second_open = ::fcntl(held[1], F_GETFD) >= 0;
      return open == reused && !second_open ? 0 : 1;
    });
    EXPECT_EQ(quenlor::testing::wait_child(child, std::chrono::seconds(30)), 0) << reused;
  }
  EXPECT_GE(::fcntl(held[0], F_GETFD), 0);  // the parent's own stay open
  EXPECT_GE(::fcntl(held[1], F_GETFD), 0);
  stop.store(true);
  thread->join();
  ::close(held[0]);
  ::close(held[1]);
}

// A held number whose file the parent replaced (a receiving link end puts the
// socket of each sender it follows behind one number): the child's copy closes
// it whether the fork found the new file there or, the table copied before the
// memory, the one before, but not a file the child put there itself.
TEST(NamedThread, AForkedChildsCopyClosesAReplacedDescriptorWhicheverOfItsFilesItNames) {
  int held[2], next[2], other[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(next), 0);
  ASSERT_EQ(::pipe(other), 0);
  const int before = ::dup(held[0]);  // the file the number named before
  std::atomic<bool> stop{false};
  auto thread = start_thread("", [&] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(thread);
  thread->holds_descriptor(held[0]);
  ASSERT_TRUE(thread->replace_held_descriptor(held[0], next[0]));
  struct stat now{}, put{};
  ASSERT_EQ(::fstat(held[0], &now), 0);
  ASSERT_EQ(::fstat(next[0], &put), 0);
  EXPECT_EQ(now.st_ino, put.st_ino);
  for (const int found : {next[0], before, other[0]}) {
    const pid_t child = quenlor::testing::fork_child([&] {
      if (::dup2(found, held[0]) < 0) return 3;
      thread->join();
      const bool open = ::fcntl(held[0], F_GETFD) >= 0;
      return open == (found == other[0]) ? 0 : 1;
    });
    EXPECT_EQ(quenlor::testing::wait_child(child, std::chrono::seconds(30)), 0) << found;
  }
  EXPECT_GE(::fcntl(held[0], F_GETFD), 0);  // the parent's own stays open
  stop.store(true);
  thread->join();
  for (const int fd : {held[0], held[1], next[0], next[1], other[0], other[1], before}) ::close(fd);
}

// A fork waits for a pass under way, so the child never finds the pass half done; a
// pass waiting on its Interrupt gives way to the fork. The child's copy stops nothing,
// and the parent's passes go on.
TEST(NamedThread, AForkWaitsForAPassUnderWayAndTheChildsCopyStopsNothing) {
  std::atomic<bool> in_pass{false};
  std::atomic<int> passes{0};
  std::atomic<int> gave_way{0};
  auto thread = ReservedThread::start("");
  ASSERT_TRUE(thread);
  thread->run_passes(std::chrono::microseconds(100), [&](const Interrupt& stop) {
    in_pass.store(true);
    const auto until = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < until) {
      if (stop.requested()) {
        gave_way.fetch_add(ambient_interrupt().requested() ? 1 : 1000);  // deep waits see it too
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    in_pass.store(false);
    passes.fetch_add(1);
    return true;
  });
  for (int i = 0; i < 20; ++i) {
    const pid_t child = quenlor::testing::fork_child([&] {
      if (in_pass.load()) return 1;
      if (thread->ours()) return 2;
      return thread->stop() ? 3 : 0;  // lets go at once: a stop that waited would never end
    });
    ASSERT_EQ(quenlor::testing::wait_child(child, std::chrono::seconds(30)), 0) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
  }
  EXPECT_GT(gave_way.load(), 0);
  EXPECT_LT(gave_way.load(), 1000);
  const int before = passes.load();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (passes.load() < before + 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_GE(passes.load(), before + 2);  // the parent's thread still runs its passes
  EXPECT_FALSE(thread->stop());
}
