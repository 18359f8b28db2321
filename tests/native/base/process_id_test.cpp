#include "vrel/base/process_id.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::SharedWithChildren;

namespace {

// Waits (ten seconds at most) until `flag` reads nonzero.
void wait_for(const std::atomic<int>& flag) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flag.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits (ten seconds at most) until the first thread of `pid` has exited: its state
// letter in /proc reads Z.
void wait_leader_exited(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// A process has ended only when it runs no code any more: gone, or a zombie whose every
// thread has exited. A stopped one, or one whose first thread exited while others run
// on (its leader then reads as a zombie), has not; a pid now held by a process that
// started at another time names one that has.
TEST(ProcessId, EndedOnlyWhenNoThreadOfTheProcessRuns) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "starts a thread in a forked child";
  EXPECT_FALSE(process_ended(this_process_id(), this_process_start()));
  EXPECT_TRUE(process_ended(this_process_id(), this_process_start() + 1));
  EXPECT_FALSE(process_ended(0));
  EXPECT_TRUE(process_ended(-1));
  // Where a layout keeps only some bits of the start time, those bits decide; 0 is unknown.
  const std::uint64_t low = this_process_start_bits(16);
  EXPECT_FALSE(process_ended(this_process_id(), low, 16));
  EXPECT_TRUE(process_ended(this_process_id(), low == 1 ? 2 : 1, 16));
  EXPECT_FALSE(process_ended(this_process_id(), 0, 16));
  EXPECT_FALSE(named_process_ended(this_process_name()));
  EXPECT_EQ(named_pid(this_process_name()), this_process_id());
  EXPECT_TRUE(named_process_ended(process_name(this_process_id(), (this_process_start() & 0xFFFF'FFFF) == 1 ? 2 : 1)));
  EXPECT_FALSE(named_process_ended(process_name(this_process_id(), 0)));
  // A thread of this process while it runs, and after it has been joined.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> go{false};
  std::thread other([&] {
    tid = ::gettid();
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(thread_ended(this_process_id(), tid));
  go = true;
  other.join();
  // The join returns once the kernel has cleared the thread's id word, which it does
  // on the way out, before it takes the thread away: for a moment after it the thread
  // is still there, running nothing of ours, and may still read as not ended.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!thread_ended(this_process_id(), tid) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(thread_ended(this_process_id(), tid));
  EXPECT_TRUE(thread_ended(-1, 1));

  SharedWithChildren<std::atomic<int>> ready;
  enum class Kind { Running, Stopped, LeaderExited, Exited, Reaped };
  for (const Kind kind : {Kind::Running, Kind::Stopped, Kind::LeaderExited, Kind::Exited, Kind::Reaped}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ready->store(0);
    const pid_t child = fork_child([&]() -> int {
      if (kind == Kind::Exited || kind == Kind::Reaped) return 0;
      if (kind == Kind::LeaderExited) {
        pthread_t on;
        pthread_create(&on, nullptr, [](void* flag) -> void* {
          static_cast<std::atomic<int>*>(flag)->store(1);
          for (;;) ::pause();
        }, &*ready);
        ::syscall(SYS_exit, 0);  // this thread alone ends (no unwinding): the process runs on in the other
      }
      ready->store(1);
      for (;;) ::pause();
    });
    if (kind == Kind::Exited || kind == Kind::Reaped) {
      ASSERT_TRUE(quenlor::testing::wait_exited_unreaped(child));
      if (kind == Kind::Reaped) ::waitpid(child, nullptr, 0);
    } else {
      wait_for(*ready);
      if (kind == Kind::LeaderExited) wait_leader_exited(child);
      if (kind == Kind::Stopped) ::kill(child, SIGSTOP);
    }
    const bool ended = kind == Kind::Exited || kind == Kind::Reaped;
    EXPECT_EQ(process_ended(child), ended);
    // The first thread alone: it has ended once it exited, whatever the others do.
    EXPECT_EQ(thread_ended(child, child), ended || kind == Kind::LeaderExited);
    EXPECT_EQ(thread_ended(child, 0), ended);
    if (kind != Kind::Reaped) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

// The name is cached whole, and a forked child names itself, not its parent: every take of
// a holder slot writes it.
TEST(ProcessId, AChildAfterForkNamesItself) {
  const std::uint64_t parent = this_process_name();
  ASSERT_EQ(named_pid(parent), ::getpid());
  const pid_t child = fork_child([parent]() -> int {
    const std::uint64_t mine = this_process_name();
    if (mine == parent) return 1;
    if (named_pid(mine) != ::getpid()) return 2;
    return mine == process_name(::getpid(), this_process_start()) ? 0 : 3;
  });
  EXPECT_EQ(quenlor::testing::wait_child(child), 0);
  EXPECT_EQ(this_process_name(), parent);
}
