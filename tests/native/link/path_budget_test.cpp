// The three-times rule for unproven addresses, and the random draw behind
// session identifiers and nonces.
#include <gtest/gtest.h>

#include <set>

#include "vrel/base/random_draw.hpp"
#include "vrel/link/path_budget.hpp"
#include "vrel/link/sens_rlc.hpp"

namespace quenlor {
namespace {

TEST(PathBudget, SendsAtMostThreeTimesWhatArrived) {
  PathBudget b;
  EXPECT_FALSE(b.spend(1));  // nothing arrived, nothing goes out
  b.received(9);             // a 9-byte datagram
  EXPECT_TRUE(b.spend(17));  // one 17-byte check fits in 27
  EXPECT_FALSE(b.spend(17));
  EXPECT_TRUE(b.spend(10));  // exactly 27
  EXPECT_FALSE(b.spend(1));
  EXPECT_EQ(b.sent_bytes(), 27u);
  b.reset();
  EXPECT_EQ(b.received_bytes(), 0u);
  EXPECT_FALSE(b.spend(1));
}

TEST(PathBudget, SaturatesAndLiftsTheLimitWhenThreeTimesOverflows) {
  PathBudget b;
  b.received(SIZE_MAX);
  b.received(SIZE_MAX);  // saturates at 2^64 - 1
  EXPECT_EQ(b.received_bytes(), UINT64_MAX);
  EXPECT_TRUE(b.spend(SIZE_MAX));
  EXPECT_TRUE(b.spend(SIZE_MAX));
}

TEST(RandomDraw, SessionIdentifiersDifferAndAreNeverZero) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = random_session_id();
    EXPECT_NE(id, 0u);
    seen.insert(id);
    seen.insert(random_u64());
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace quenlor
