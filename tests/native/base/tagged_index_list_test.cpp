/*
 * Tests a last-in-first-out list of indices whose 64-bit head packs a change tag in the high half
 * and the top index in the low half, with the links in a separate array. ListMemory owns that
 * storage, and the tests write to it directly to set up tag wraparound and corrupt links. Two
 * further tests run threads against the list and against the bounded index counter, then check
 * totals after joining them.
 */
#include "vrel/base/tagged_index_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace quenlor;

namespace {

struct ListMemory {
  explicit ListMemory(std::uint32_t n) : links(n, 0) {}
  // The list points into this object, so links must not reallocate while a list is in use.
  TaggedIndexList list() { return TaggedIndexList(&head, links.data(), static_cast<std::uint32_t>(links.size())); }
  std::uint64_t head = TaggedIndexList::kEmptyHead;
  std::vector<std::uint32_t> links;
};

}  // namespace

TEST(TaggedIndexList, LastInFirstOutAndEveryChangeRaisesTheTag) {
  ListMemory m(4);
  auto list = m.list();
  EXPECT_EQ(list.pop().outcome, TaggedIndexList::Pop::Outcome::Empty);
  list.push(2);
  list.push(0);
  EXPECT_EQ(m.head >> 32, 2u);
  EXPECT_EQ(list.length(), 2u);
  EXPECT_EQ(list.pop().index, 0u);
  EXPECT_EQ(list.pop().index, 2u);
  EXPECT_EQ(list.pop().outcome, TaggedIndexList::Pop::Outcome::Empty);
  // Two pushes and two successful pops make 4; the pops that found nothing left the tag alone.
  EXPECT_EQ(m.head, (std::uint64_t{4} << 32) | TaggedIndexList::kNoIndex);

  m.head = std::uint64_t{0xFFFFFFFF} << 32 | TaggedIndexList::kNoIndex;  // the tag wraps to 0
  list.push(1);
  EXPECT_EQ(m.head, 1u);
}

TEST(TaggedIndexList, DamagedHeadsAndLinksAreNeverFollowed) {
  ListMemory m(4);
  auto list = m.list();
  // Index 4 is one past the last of the four entries.
  m.head = 4;
  EXPECT_EQ(list.pop().outcome, TaggedIndexList::Pop::Outcome::Damaged);
  EXPECT_EQ(list.length(), 0u);
  // A cycle and a link past the end: the walk stops.
  m.head = 0;
  // 0 and 1 link to each other, so the count stops at the number of entries, 4.
  m.links = {1, 0, 0, 0};
  EXPECT_EQ(list.length(), 4u);
  // 0 leads to 1, then 77 is out of range: two entries counted.
  m.links = {1, 77, 0, 0};
  EXPECT_EQ(list.length(), 2u);
}

TEST(TaggedIndexList, ThreadsMoveEntriesBetweenTwoListsWithoutLosingOrDoublingOne) {
  constexpr std::uint32_t kEntries = 64;
  ListMemory m(kEntries);
  std::uint64_t other_head = TaggedIndexList::kEmptyHead;
  auto a = m.list();
  // Both lists share one link array, which works because an entry is in at most one list at a
  // time.
  TaggedIndexList b(&other_head, m.links.data(), kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) a.push(i);
  std::vector<std::atomic<int>> holders(kEntries);
  std::vector<std::thread> threads;
  std::atomic<bool> doubled{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50'000; ++i) {
        auto& from = (i + t) % 2 ? a : b;
        auto& to = (i + t) % 2 ? b : a;
        auto p = from.pop();
        if (p.outcome != TaggedIndexList::Pop::Outcome::Taken) continue;
        if (holders[p.index].fetch_add(1) != 0) doubled = true;
        // Must come before the push: once pushed, another thread may pop the index and would see a
        // false double.
        holders[p.index].fetch_sub(1);
        to.push(p.index);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(doubled);
  std::vector<int> seen(kEntries, 0);
  for (auto* l : {&a, &b}) {
    for (auto p = l->pop(); p.outcome == TaggedIndexList::Pop::Outcome::Taken; p = l->pop()) ++seen[p.index];
  }
  for (std::uint32_t i = 0; i < kEntries; ++i) EXPECT_EQ(seen[i], 1) << i;
}

TEST(TaggedIndexList, FreshIndicesStopAtTheBoundUnderAnyCrowd) {
  // At the largest bound a 32-bit counter can have, failing takers must not carry it
  // round through zero, which would hand index 0 out a second time.
  std::uint32_t counter = 0xFFFFFFFE - 3;
  std::atomic<int> handed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        if (take_fresh_index<std::uint32_t>(&counter, 0xFFFFFFFE)) handed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handed.load(), 3);
  EXPECT_EQ(std::atomic_ref<std::uint32_t>(counter).load(), 0xFFFFFFFEu);
}
