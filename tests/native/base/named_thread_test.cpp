#include "vrel/base/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>

#include "test_support.hpp"
#include "vrel/base/joined_thread.hpp"

using namespace quenlor;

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

TEST(NamedThread, AReservedThreadRunsWhatItIsHandedOrEndsUnusedAtItsDrop) {
  std::atomic<int> runs{0};
  {
    auto unused = ReservedThread::start("quenlor-reserve");
    ASSERT_TRUE(unused);
  }  // joined here, never having run anything
  {
    auto used = ReservedThread::start("quenlor-reserve");
    ASSERT_TRUE(used);
    used->run([&] { runs.fetch_add(1); });
    used->run([&] { runs.fetch_add(10); });  // a second body is not taken
    used->join();
    EXPECT_EQ(runs.load(), 1);
  }
}
