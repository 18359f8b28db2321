#include "vrel/base/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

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
