// The borrow word in both of its forms: changed atomically (free-threading),
// and with plain loads and stores where one lock serialises every touch (the
// interpreter lock; a std::mutex stands in for it here).
#include "py/bind/borrow_word.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using quenlor::py::BorrowWordOf;

namespace {

template <class Word>
class BorrowWordTest : public ::testing::Test {};
using Forms = ::testing::Types<BorrowWordOf<false>, BorrowWordOf<true>>;
TYPED_TEST_SUITE(BorrowWordTest, Forms);

TYPED_TEST(BorrowWordTest, SharedBorrowsStackAndExcludeTheExclusiveOne) {
  TypeParam word;
  ASSERT_TRUE(word.try_share());
  ASSERT_TRUE(word.try_share());
  EXPECT_EQ(word.peek(), 2);
  EXPECT_FALSE(word.try_exclusive());
  word.unshare();
  EXPECT_FALSE(word.try_exclusive());
  word.unshare();
  EXPECT_EQ(word.peek(), 0);
  ASSERT_TRUE(word.try_exclusive());
  EXPECT_EQ(word.peek(), -1);
  EXPECT_FALSE(word.try_share());
  EXPECT_FALSE(word.try_exclusive());
  word.unexclusive();
  EXPECT_EQ(word.peek(), 0);
  EXPECT_TRUE(word.try_share());
  word.unshare();
}

// What a binding does to one object from several threads: borrow, run a body
// (here: count who is inside), release. An exclusive holder never overlaps any
// other holder; shared holders only overlap each other; the word ends at 0.
// `lock` and `unlock` are the interpreter lock around the borrow's two touches
// (no-ops for the atomic form); the body itself runs "detached".
template <class Word, class Lock, class Unlock>
void hammer(Word& word, Lock lock, Unlock unlock) {
  std::atomic<int> shared_inside{0}, exclusive_inside{0}, overlaps{0}, exclusive_wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        bool exclusive = (i + t) % 5 == 0;
        lock();
        bool held = exclusive ? word.try_exclusive() : word.try_share();
        unlock();
        if (!held) continue;
        if (exclusive) {
          exclusive_wins.fetch_add(1);
          if (exclusive_inside.fetch_add(1) != 0 || shared_inside.load() != 0) overlaps.fetch_add(1);
          exclusive_inside.fetch_sub(1);
        } else {
          shared_inside.fetch_add(1);
          if (exclusive_inside.load() != 0) overlaps.fetch_add(1);
          shared_inside.fetch_sub(1);
        }
        lock();
        if (exclusive) word.unexclusive();
        else word.unshare();
        unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(exclusive_wins.load(), 0);
  EXPECT_EQ(word.peek(), 0);
}

TEST(BorrowWord, AtomicFormKeepsExclusionBetweenFreeThreads) {
  BorrowWordOf<false> word;
  hammer(word, [] {}, [] {});
}

TEST(BorrowWord, SerialisedFormKeepsExclusionUnderOneLock) {
  BorrowWordOf<true> word;
  std::mutex interpreter_lock;
  hammer(word, [&] { interpreter_lock.lock(); }, [&] { interpreter_lock.unlock(); });
}

}  // namespace
