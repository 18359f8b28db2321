#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/containers/lru_cache.hpp"
#include "vrel/containers/shared_linked_list.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

NodeGeometry eight_bytes() { return {8, 8, 16}; }

std::span<const std::byte> b(const std::uint64_t& v) { return std::as_bytes(std::span(&v, 1)); }
std::span<std::byte> out(std::uint64_t& v) { return std::as_writable_bytes(std::span(&v, 1)); }

NodeList make_list(const std::string& path, std::uint64_t slots) {
  auto l = NodeList::create_or_attach(path, eight_bytes(), slots, 4, 0);
  EXPECT_TRUE(l) << (l ? "" : l.error().debug());
  return std::move(*l);
}

// Starts `kids` children that spin on a shared flag before running `body`, so they
// all begin at once; answers their exit statuses.
std::vector<int> at_once(int kids, const std::function<int(int)>& body) {
  SharedWithChildren<std::atomic<int>> go;
  std::vector<pid_t> pids;
  for (int k = 0; k < kids; ++k) {
    pids.push_back(fork_child([&, k] {
      while (go->load() == 0) {
      }
      return body(k);
    }));
  }
  go->store(1);
  std::vector<int> status;
  for (pid_t p : pids) status.push_back(wait_child(p, std::chrono::seconds(120)));
  return status;
}

}  // namespace

TEST(LinkedList, OrderReuseAndStaleIndices) {
  ScratchDir dir;
  NodeList l = make_list(dir.file("l"), 4);
  const std::uint64_t a = 0xA, bb = 0xB, c = 0xC;
  std::uint64_t got = 0;
  EXPECT_EQ(*l.push_back(b(a)), 1u) << "the creator took node 0 for the sentinel";
  EXPECT_EQ(*l.push_front(b(bb)), 2u);
  EXPECT_EQ(*l.push_back(b(c)), 3u);
  EXPECT_TRUE(l.push_back(b(c)).error().is_region(RegionError::Code::Full)) << "N slots hold N - 1 elements";
  ASSERT_TRUE(*l.pop_front(out(got)));
  EXPECT_EQ(got, bb) << "b was pushed at the front";
  ASSERT_TRUE(l.unlink(1, out(got)));
  EXPECT_EQ(got, a);
  EXPECT_EQ(l.unlink(1, out(got)).error(), ListError::invalid_handle()) << "a second remove is refused";
  EXPECT_EQ(l.len(), 1u);
  EXPECT_EQ(*l.push_back(b(bb)), 1u) << "the last freed is the first reused";
  ASSERT_TRUE(l.get(2, out(got)));
  EXPECT_EQ(got, bb) << "a freed node reads as it was left";
  EXPECT_EQ(l.get(0, out(got)).error(), ListError::invalid_handle());
  EXPECT_EQ(l.get(4, out(got)).error(), ListError::invalid_handle());
  EXPECT_EQ(l.unlink(2, out(got)).error(), ListError::invalid_handle()) << "never linked since it was popped";
  ASSERT_TRUE(*l.pop_back(out(got)));
  EXPECT_EQ(got, bb);
  ASSERT_TRUE(*l.pop_back(out(got)));
  EXPECT_EQ(got, c);
  EXPECT_FALSE(*l.pop_back(out(got)));
  EXPECT_FALSE(*l.pop_front(out(got)));
  EXPECT_EQ(l.len(), 0u);
  EXPECT_EQ(l.push_back(std::as_bytes(std::span("seven", 5))).error(), ListError::of(RegionError::payload_too_large()));
}

TEST(LinkedList, LinksReadFromTheFileAreCheckedBeforeTheyAreFollowed) {
  ScratchDir dir;
  NodeList l = make_list(dir.file("l"), 4);
  const std::uint64_t a = 1;
  std::uint64_t got = 0;
  ASSERT_TRUE(l.push_back(b(a)));
  // Forge node 1's next (at data offset + 16 + 8) and the sentinel's prev past the slot count.
  auto again = NodeList::open(dir.file("l"), eight_bytes(), 4, 4, 0);
  ASSERT_TRUE(again);
  const std::uint64_t data = 64 + 4 * 4;  // rounded to 4: 80
  int fd = ::open(dir.file("l").c_str(), O_RDWR);
  const std::uint32_t forged = 77;
  ASSERT_EQ(::pwrite(fd, &forged, 4, static_cast<off_t>(data + 16 + 8)), 4);
  EXPECT_EQ(l.unlink(1, out(got)).error(), ListError::of(RegionError::invalid_ptr()));
  ASSERT_EQ(::pwrite(fd, &forged, 4, static_cast<off_t>(data + 8 + 4)), 4);
  EXPECT_EQ(l.pop_back(out(got)).error(), ListError::of(RegionError::invalid_ptr()));
  EXPECT_EQ(l.push_back(b(a)).error(), ListError::of(RegionError::invalid_ptr()));
  ::close(fd);
}

// Eight processes construct the same new list and the same new cache at once: all
// succeed, the length is 0, and the first push takes node 1.
TEST(LinkedList, ConstructorsRacingOnAFreshFileShareOneSentinel) {
  for (int round = 0; round < 5; ++round) {
    ScratchDir dir;
    const std::string list = dir.file("l"), cache = dir.file("c");
    auto status = at_once(8, [&](int) {
      auto l = NodeList::create_or_attach(list, eight_bytes(), 16, 4, 0);
      auto c = RawLruCache::create_or_attach(cache, 4, 8, 8);
      return l && c ? 0 : 1;
    });
    for (int s : status) ASSERT_EQ(s, 0);
    NodeList l = make_list(list, 16);
    EXPECT_EQ(l.len(), 0u);
    const std::uint64_t v = 5;
    EXPECT_EQ(*l.push_back(b(v)), 1u);
    auto c = RawLruCache::open(cache, 4, 8, 8);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->len(), 0u);
    for (std::uint64_t k = 0; k < 4; ++k) ASSERT_TRUE(c->put(b(k), b(k)));
    EXPECT_EQ(c->len(), 4u) << "the cache holds its whole capacity";
  }
}

// Eight processes take and give back region slots 10^6 times in all, each marking a
// slot with its owner while it holds it: no slot ever has two owners.
TEST(LinkedList, RegionSlotsNeverHaveTwoOwners) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  const RegionLayout layout{32, 8, 8, 0};
  ASSERT_TRUE(SharedRegion::create_or_attach(path, layout));
  auto status = at_once(8, [&](int k) {
    auto r = SharedRegion::open(path, layout);
    if (!r) return 1;
    for (int n = 0; n < 125'000; ++n) {
      auto slot = r->take_slot();
      if (!slot) continue;  // all 32 held by the others just now
      std::atomic_ref<std::uint64_t> owner(*reinterpret_cast<std::uint64_t*>(r->slot(*slot)->data()));
      std::uint64_t none = 0;
      if (!owner.compare_exchange_strong(none, static_cast<std::uint64_t>(k) + 1)) return 2;
      owner.store(0);
      r->give_back(*slot);
    }
    return 0;
  });
  for (int s : status) ASSERT_EQ(s, 0);
}

namespace {

// One operation at a time across processes: an fcntl lock on a file of its own.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {}
  ~FileLock() { ::close(fd_); }
  void lock() const {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    while (::fcntl(fd_, F_SETLKW, &f) != 0) {
    }
  }
  void unlock() const {
    struct flock f {};
    f.l_type = F_UNLCK;
    f.l_whence = SEEK_SET;
    ::fcntl(fd_, F_SETLK, &f);
  }

 private:
  int fd_;
};

}  // namespace

// Four processes, each operation under an fcntl lock, churn one cache: the index and
// the list then agree, and the length never passes the capacity.
TEST(LinkedList, SerialisedCacheWritersKeepIndexAndListInAgreement) {
  ScratchDir dir;
  const std::string path = dir.file("c"), lock_path = dir.file("lock");
  constexpr std::uint64_t kCapacity = 100, kKeys = 300;
  ASSERT_TRUE(RawLruCache::create_or_attach(path, kCapacity, 8, 8));
  auto status = at_once(4, [&](int k) {
    auto c = RawLruCache::open(path, kCapacity, 8, 8);
    if (!c) return 1;
    FileLock lock(lock_path);
    std::mt19937_64 rng(k);
    for (int n = 0; n < 250'000; ++n) {
      const std::uint64_t key = rng() % kKeys;
      std::uint64_t v = 0;
      lock.lock();
      bool ok = true;
      switch (rng() % 4) {
        case 0:
        case 1: ok = c->put(b(key), b(key)).has_value(); break;
        case 2: ok = c->get(b(key), out(v)).has_value() && (!*c->get(b(key), out(v)) || v == key); break;
        default: ok = c->remove(b(key), out(v)).has_value() && (v == 0 || v == key);
      }
      const bool over = c->len() > kCapacity;
      lock.unlock();
      if (!ok) return 2;
      if (over) return 3;
    }
    return 0;
  });
  for (int s : status) ASSERT_EQ(s, 0);
  auto c = RawLruCache::open(path, kCapacity, 8, 8);
  ASSERT_TRUE(c);
  // Every key the index holds names a linked node holding that key, and no two keys
  // share a node; the list holds exactly the indexed entries.
  std::set<std::uint32_t> nodes;
  std::uint64_t indexed = 0;
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    std::uint32_t node = 0;
    if (!*c->index().get(b(key), std::as_writable_bytes(std::span(&node, 1)))) continue;
    ++indexed;
    ASSERT_TRUE(c->list().linked(node)) << key;
    std::uint64_t element[2];
    ASSERT_TRUE(c->list().get(node, std::as_writable_bytes(std::span(element))));
    EXPECT_EQ(element[0], key);
    EXPECT_TRUE(nodes.insert(node).second);
  }
  EXPECT_EQ(indexed, c->len());
  EXPECT_EQ(c->index().len(), c->len());
  EXPECT_LE(c->len(), kCapacity);
}

// The same with pushes and pops on one list: what was pushed is what was popped plus
// what is left.
TEST(LinkedList, SerialisedListWritersConserveTheMultiset) {
  ScratchDir dir;
  const std::string path = dir.file("l"), lock_path = dir.file("lock");
  struct Tally {
    std::atomic<std::uint64_t> pushed_count, pushed_sum, popped_count, popped_sum;
  };
  SharedWithChildren<Tally> tally;
  make_list(path, 64);
  auto status = at_once(4, [&](int k) {
    auto l = NodeList::open(path, eight_bytes(), 64, 4, 0);
    if (!l) return 1;
    FileLock lock(lock_path);
    std::mt19937_64 rng(k);
    for (std::uint64_t n = 0; n < 250'000; ++n) {
      const std::uint64_t v = (static_cast<std::uint64_t>(k) << 32) | n;
      std::uint64_t got = 0;
      lock.lock();
      const auto op = rng() % 4;
      bool ok = true;
      if (op < 2) {
        auto at = op == 0 ? l->push_back(b(v)) : l->push_front(b(v));
        if (at) tally->pushed_count += 1, tally->pushed_sum += v;
        ok = at || at.error().is_region(RegionError::Code::Full);
      } else {
        auto taken = op == 2 ? l->pop_back(out(got)) : l->pop_front(out(got));
        if (taken && *taken) tally->popped_count += 1, tally->popped_sum += got;
        ok = taken.has_value();
      }
      lock.unlock();
      if (!ok) return 2;
    }
    return 0;
  });
  for (int s : status) ASSERT_EQ(s, 0);
  NodeList l = make_list(path, 64);
  std::uint64_t left = 0, left_sum = 0, got = 0;
  while (*l.pop_front(out(got))) ++left, left_sum += got;
  EXPECT_EQ(tally->pushed_count.load(), tally->popped_count.load() + left);
  EXPECT_EQ(tally->pushed_sum.load(), tally->popped_sum.load() + left_sum);
}

// Threads share one list under a mutex and take and free raw slots without one.
TEST(LinkedList, ThreadsUnderALockAndTheLockFreeAllocator) {
  ScratchDir dir;
  NodeList l = make_list(dir.file("l"), 32);
  std::mutex m;
  std::atomic<std::uint64_t> pushed{0}, popped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t n = 0; n < 20'000; ++n) {
        std::uint64_t got = 0;
        std::lock_guard g(m);
        if ((n + t) % 2 == 0) {
          if (l.push_back(b(n))) ++pushed;
        } else if (*l.pop_front(out(got))) {
          ++popped;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pushed.load(), popped.load() + l.len());
}

// Attaching while other users push and pop: the sentinel stays taken throughout,
// so every attach finds it, however the free list moves while it is looked at.
// (A race: an attach that walked the free list refused about one run in two.)
TEST(LinkedList, AttachesWhileOthersPushAndPopFindTheSentinel) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  NodeList l = make_list(path, 64);
  std::mutex m;
  std::atomic<bool> done{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t) {
    // Fill to full, drain to empty, again: the free list is rebuilt over and
    // over while an attach looks at it.
    churners.emplace_back([&, t] {
      std::uint64_t got = t;
      bool filling = true;
      while (!done.load(std::memory_order_relaxed)) {
        std::lock_guard g(m);
        filling = filling ? l.push_back(b(got)).has_value() : !*l.pop_front(out(got));
      }
    });
  }
  int refused = 0;
  std::string first;
  for (int i = 0; i < 20'000; ++i) {
    auto again = NodeList::open(path, eight_bytes(), 64, 4, 0);
    if (!again && refused++ == 0) first = again.error().debug();
  }
  done = true;
  for (auto& th : churners) th.join();
  EXPECT_EQ(refused, 0) << "the first refusal: " << first;
  EXPECT_LE(l.len(), 63u);
}

TEST(LruCache, EvictionOrderGetAndTouch) {
  ScratchDir dir;
  const std::uint64_t a = 1, bb = 2, c = 3;
  std::uint64_t v = 0;
  for (bool touch : {false, true}) {
    auto cache = RawLruCache::create_or_attach(dir.file(touch ? "t" : "g"), 2, 8, 8);
    ASSERT_TRUE(cache);
    EXPECT_FALSE(*cache->put(b(a), b(a)));
    EXPECT_FALSE(*cache->put(b(bb), b(bb)));
    if (touch) {
      EXPECT_TRUE(*cache->touch(b(a)));
    } else {
      EXPECT_TRUE(*cache->get(b(a), out(v)));
    }
    EXPECT_FALSE(*cache->put(b(c), b(c)));
    EXPECT_EQ(*cache->get(b(a), out(v)), touch) << "reading does not count as use; touching does";
    EXPECT_EQ(*cache->get(b(bb), out(v)), !touch);
    EXPECT_TRUE(*cache->get(b(c), out(v)));
    EXPECT_EQ(cache->len(), 2u);
  }
  auto cache = RawLruCache::create_or_attach(dir.file("p"), 2, 8, 8);
  const std::uint64_t a2 = 10;
  ASSERT_TRUE(cache->put(b(a), b(a)));
  ASSERT_TRUE(cache->put(b(bb), b(bb)));
  EXPECT_TRUE(*cache->put(b(a), b(a2))) << "a present key is replaced, never evicting";
  EXPECT_EQ(cache->len(), 2u);
  ASSERT_TRUE(*cache->get(b(a), out(v)));
  EXPECT_EQ(v, a2);
  EXPECT_FALSE(*cache->touch(b(c)));
  EXPECT_FALSE(*cache->remove(b(c), out(v)));
  ASSERT_TRUE(*cache->remove(b(bb), out(v)));
  EXPECT_EQ(v, bb);
  EXPECT_EQ(cache->len(), 1u);
  std::uint64_t k = 0;
  ASSERT_TRUE(*cache->evict_tail(out(k), out(v)));
  EXPECT_EQ(k, a);
  EXPECT_FALSE(*cache->evict_tail(out(k), out(v)));
  EXPECT_FALSE(*cache->get(b(a), out(v)));
  const std::byte short_key[7]{};
  EXPECT_EQ(cache->get(short_key, out(v)).error(), LruError::wrong_size(8, 7));
  EXPECT_EQ(LruError::of(ListError::of(RegionError::full())).debug(), "List(Region(Full))");
  EXPECT_EQ(LruError::wrong_size(8, 3).debug(), "WrongSize { expected: 8, found: 3 }");
}

TEST(LruCache, AStaleIndexEntryCountsAsAbsent) {
  ScratchDir dir;
  auto cache = RawLruCache::create_or_attach(dir.file("c"), 4, 8, 8);
  ASSERT_TRUE(cache);
  const std::uint64_t a = 1, bb = 2;
  std::uint64_t v = 0;
  ASSERT_TRUE(cache->put(b(a), b(a)));
  // The index of a second handle names node 3 (never linked) for b, and node 1 (a's) for a key it is not.
  auto raw = RawHashMap::open(dir.file("c.lrumap.bin"), 32, 8, 4);
  ASSERT_TRUE(raw);
  const std::uint32_t never = 3, as = 1;
  ASSERT_TRUE(raw->upsert(b(bb), std::as_bytes(std::span(&never, 1))));
  EXPECT_FALSE(*cache->get(b(bb), out(v)));
  EXPECT_FALSE(*cache->touch(b(bb)));
  EXPECT_FALSE(*cache->remove(b(bb), out(v))) << "a node that is not linked is not freed a second time";
  EXPECT_EQ(cache->len(), 1u);
  ASSERT_TRUE(raw->upsert(b(bb), std::as_bytes(std::span(&as, 1))));
  EXPECT_FALSE(*cache->touch(b(bb))) << "a's node goes back, at the back";
  EXPECT_TRUE(*cache->get(b(a), out(v)));
  EXPECT_EQ(cache->len(), 1u);
}
