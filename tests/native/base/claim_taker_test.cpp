#include "vrel/base/claim_taker.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::fork_child_at_pid;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

// A claim is its taker's: a forked child's copy is not, nor a grandchild's; one the
// child takes is the child's, and again not its own child's.
TEST(ClaimTaker, OnlyTheTakingProcessIsTheTaker) {
  const ClaimTaker parents;
  EXPECT_TRUE(parents.here());
  const pid_t child = fork_child([&] {
    const ClaimTaker childs;
    if (parents.here() || !childs.here()) return 1;
    const pid_t grandchild = fork_child([&] { return parents.here() || childs.here() ? 1 : 0; });
    return wait_child(grandchild) == 0 && childs.here() ? 0 : 2;
  });
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_TRUE(parents.here());
}

// A descendant handed the pid of a taker that died is still not the taker: what it
// would give back may be another process's by now.
TEST(ClaimTaker, ADescendantUnderADeadTakersPidIsNotTheTaker) {
  struct Shared {
    std::atomic<pid_t> taker{0};
    std::atomic<int> answer{-2};  // the grandchild's exit status once it is known
  };
  SharedWithChildren<Shared> shared;
  const pid_t taker = fork_child([&] {
    const ClaimTaker claim;
    shared->taker.store(::getpid());
    fork_child([&] {
      // The taker's child: once the taker is gone and reaped, a child of its own at
      // the taker's pid.
      const pid_t gone = shared->taker.load();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(::kill(gone, 0) != 0 && errno == ESRCH) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const pid_t at = fork_child_at_pid(gone, [&] { return claim.here() ? 1 : 0; });
      shared->answer.store(at < 0 ? -1 : wait_child(at));
      return 0;
    });
    return 0;
  });
  ASSERT_EQ(wait_child(taker), 0);  // reaped: its pid is free
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shared->answer.load() == -2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (shared->answer.load() == -1) GTEST_SKIP() << "no process could be made at a given pid (needs root)";
  EXPECT_EQ(shared->answer.load(), 0);
}
