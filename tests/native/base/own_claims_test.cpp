#include "vrel/base/own_claims.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::wait_child;

namespace {

// A page of a small file mapped twice, as two handles of one process map it.
class TwoMappings {
 public:
  explicit TwoMappings(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 4096), 0);
    for (auto& m : maps_) {
      m = static_cast<std::byte*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      EXPECT_NE(m, MAP_FAILED);
    }
    ::close(fd);
  }
  ~TwoMappings() {
    for (auto* m : maps_) ::munmap(m, 4096);
  }
  const void* at(int k, std::size_t offset) const { return maps_[k] + offset; }

 private:
  std::array<std::byte*, 2> maps_{};
};

}  // namespace

// A claim is held from its take to its drop, once for each take (two takes of one word
// need two drops), through either mapping of its file, and only at its own place there.
TEST(OwnClaims, HeldFromTakeToDropThroughEitherMapping) {
  ScratchDir dir;
  TwoMappings file(dir.file("f"));
  const std::uint64_t before = own_claims_recorded();
  EXPECT_FALSE(own_claim_held(file.at(0, 64)));
  own_claim_taking(file.at(0, 64));
  own_claim_taking(file.at(0, 64));
  EXPECT_EQ(own_claims_recorded(), before + 2);
  EXPECT_TRUE(own_claim_held(file.at(0, 64)));
  EXPECT_TRUE(own_claim_held(file.at(1, 64)));
  EXPECT_FALSE(own_claim_held(file.at(1, 128)));
  own_claim_dropped(file.at(1, 64));  // given back through the other mapping
  EXPECT_TRUE(own_claim_held(file.at(0, 64)));
  std::thread([&] { own_claim_dropped(file.at(0, 64)); }).join();  // and by another thread
  EXPECT_FALSE(own_claim_held(file.at(0, 64)));
  EXPECT_FALSE(own_claim_held(file.at(1, 64)));
  own_claim_dropped(file.at(0, 64));  // never recorded now: nothing happens
  EXPECT_EQ(own_claims_recorded(), before);
}

// Of threads that find one word's claim none of ours and take it over at once, exactly
// one does; the others then find it held.
TEST(OwnClaims, OneThreadAtATimeSettlesAWordThatHoldsNoClaimOfOurs) {
  ScratchDir dir;
  TwoMappings file(dir.file("f"));
  const std::uint64_t before = own_claims_recorded();
  for (int round = 0; round < 20; ++round) {
    const void* word = file.at(0, 8 * round);
    std::atomic<int> go{0}, won{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 6; ++t) {
      takers.emplace_back([&, t] {
        while (go.load() == 0) std::this_thread::yield();
        // Half of them look through the other mapping.
        const void* mine = t % 2 == 0 ? word : file.at(1, 8 * round);
        if (own_claim_settle(mine, [] { return true; }, true)) won.fetch_add(1);
      });
    }
    go.store(1);
    for (auto& t : takers) t.join();
    EXPECT_EQ(won.load(), 1) << round;
    EXPECT_TRUE(own_claim_held(word));
    EXPECT_FALSE(own_claim_settle(word, [] { return true; }));
    own_claim_dropped(word);
  }
  EXPECT_EQ(own_claims_recorded(), before);
}

// A forked child holds none of its parent's claims (they name the parent), and what it
// takes and drops leaves the parent's record as it was.
TEST(OwnClaims, AForkedChildHoldsNoneOfItsParentsClaims) {
  ScratchDir dir;
  TwoMappings file(dir.file("f"));
  own_claim_taking(file.at(0, 0));
  // Another thread of the parent inside the record at the fork leaves the child free.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) (void)own_claim_held(file.at(0, 512));
  });
  const pid_t child = fork_child([&] {
    if (own_claims_recorded() != 0 || own_claim_held(file.at(0, 0))) return 1;
    own_claim_taking(file.at(0, 8));
    if (!own_claim_held(file.at(1, 8))) return 2;
    own_claim_dropped(file.at(0, 8));
    return own_claim_held(file.at(0, 8)) ? 3 : 0;
  });
  EXPECT_EQ(wait_child(child, std::chrono::seconds(30)), 0);
  stop.store(true);
  busy.join();
  EXPECT_TRUE(own_claim_held(file.at(0, 0)));
  EXPECT_FALSE(own_claim_held(file.at(0, 8)));
  own_claim_dropped(file.at(0, 0));
}

// A thread that holds more claims at once than its share of the record keeps them all:
// each is held, and each is gone once dropped.
TEST(OwnClaims, ManyClaimsOfOneThreadAreAllKept) {
  ScratchDir dir;
  TwoMappings file(dir.file("f"));
  const std::uint64_t before = own_claims_recorded();
  constexpr std::size_t kMany = 400;
  for (std::size_t i = 0; i < kMany; ++i) own_claim_taking(file.at(0, 8 * i));
  EXPECT_EQ(own_claims_recorded(), before + kMany);
  EXPECT_TRUE(own_claim_held(file.at(0, 8 * (kMany - 1))));
  EXPECT_FALSE(own_claim_held(file.at(0, 8 * kMany)));
  for (std::size_t i = 0; i < kMany; ++i) own_claim_dropped(file.at(0, 8 * i));
  EXPECT_EQ(own_claims_recorded(), before);
  EXPECT_FALSE(own_claim_held(file.at(0, 0)));
}

// A record read once and handed to a take and its drop, as a claim taken and given back
// within one call is: on a thread that had no record yet too (the one read is the closed
// one; the take makes the thread's record, and the drop finds the claim there).
TEST(OwnClaims, ARecordReadOnceServesTheTakeAndTheDrop) {
  ScratchDir dir;
  TwoMappings file(dir.file("f"));
  const std::uint64_t before = own_claims_recorded();
  std::thread([&] {
    for (int round = 0; round < 3; ++round) {
      OwnClaimRecord& claims = this_thread_own_claims();
      own_claim_taking(file.at(0, 64), claims);
      EXPECT_TRUE(own_claim_held(file.at(0, 64))) << round;
      EXPECT_EQ(own_claims_recorded(), before + 1) << round;
      own_claim_dropped(file.at(0, 64), claims);
      EXPECT_FALSE(own_claim_held(file.at(0, 64))) << round;
      EXPECT_EQ(own_claims_recorded(), before) << round;
    }
  }).join();
}

// Claims a thread took outlive it: held after it has ended (more of them than one
// thread keeps in its own record, too), and dropped by another thread.
TEST(OwnClaims, ClaimsOutliveTheThreadThatTookThem) {
  ScratchDir dir;
  TwoMappings file(dir.file("f"));
  const std::uint64_t before = own_claims_recorded();
  constexpr std::size_t kMany = 100;
  std::thread([&] {
    for (std::size_t i = 0; i < kMany; ++i) own_claim_taking(file.at(0, 8 * i));
  }).join();
  EXPECT_EQ(own_claims_recorded(), before + kMany);
  for (std::size_t i = 0; i < kMany; ++i) EXPECT_TRUE(own_claim_held(file.at(0, 8 * i))) << i;
  // A thread that comes after has a record of its own, empty.
  std::thread([&] {
    own_claim_taking(file.at(0, 8 * kMany));
    own_claim_dropped(file.at(0, 8 * kMany));
    for (std::size_t i = 0; i < kMany; i += 2) own_claim_dropped(file.at(1, 8 * i));
  }).join();
  for (std::size_t i = 0; i < kMany; ++i) EXPECT_EQ(own_claim_held(file.at(0, 8 * i)), i % 2 == 1) << i;
  for (std::size_t i = 1; i < kMany; i += 2) own_claim_dropped(file.at(0, 8 * i));
  EXPECT_EQ(own_claims_recorded(), before);
}

// A claim dropped by another thread while its taker lives leaves the taker's record
// whole: the taker's later takes and drops, on top of it and beneath, past its own slots
// too, keep every claim it still holds and forget every one it gives back.
TEST(OwnClaims, DropsByAnotherThreadWhileTheTakerLivesLeaveItsRecordWhole) {
  ScratchDir dir;
  TwoMappings file(dir.file("f"));
  const std::uint64_t before = own_claims_recorded();
  constexpr std::size_t kHeld = 20, kMore = 40;  // kHeld + kMore: more than a thread keeps
  auto word = [&](std::size_t i) { return file.at(0, 8 * i); };
  std::atomic<int> step{0};
  auto wait_for = [&](int s) {
    while (step.load() != s) std::this_thread::yield();
  };
  std::thread taker([&] {
    for (std::size_t i = 0; i < kHeld; ++i) own_claim_taking(word(i));
    step.store(1);
    wait_for(2);
    // Beneath the emptied slots and on top of them, then past every slot.
    own_claim_dropped(word(kHeld - 1));
    own_claim_dropped(word(1));
    for (std::size_t i = kHeld; i < kHeld + kMore; ++i) own_claim_taking(word(i));
    for (std::size_t i = kHeld; i < kHeld + kMore; i += 2) own_claim_dropped(word(i));
    step.store(3);
    wait_for(4);
    for (std::size_t i = kHeld + 1; i < kHeld + kMore; i += 2) own_claim_dropped(word(i));
  });
  wait_for(1);
  for (std::size_t i = 0; i < kHeld; i += 3) own_claim_dropped(word(i));  // 0, 3, ..., 18
  step.store(2);
  wait_for(3);
  for (std::size_t i = 0; i < kHeld + kMore; ++i) {
    const bool held = i < kHeld ? i % 3 != 0 && i != 1 && i != kHeld - 1 : (i - kHeld) % 2 == 1;
    EXPECT_EQ(own_claim_held(word(i)), held) << i;
  }
  step.store(4);
  taker.join();
  // What the ended taker still held is kept, and given back by this thread.
  for (std::size_t i = 0; i < kHeld + kMore; ++i) {
    const bool held = i < kHeld && i % 3 != 0 && i != 1 && i != kHeld - 1;
    EXPECT_EQ(own_claim_held(word(i)), held) << i;
    if (held) own_claim_dropped(word(i));
  }
  EXPECT_EQ(own_claims_recorded(), before);
}

// Threads take, hold and drop claims of ours without pause (some dropped by another
// thread than took them, some held many at once) while other threads judge the same
// words: no judgement ever finds a claim a thread of ours holds none of ours, and a
// word a dead namesake left is taken over once.
TEST(OwnClaims, JudgementsRacingTakesAndDropsNeverDisownALiveClaim) {
  constexpr std::uint64_t kUs = 1;
  constexpr int kWorkers = 4;
  constexpr int kWordsEach = 48;  // more than one thread keeps in its own record
  struct alignas(64) Word {
    std::atomic<std::uint64_t> name{0};
    std::atomic<std::uint64_t> generation{0};  // odd while a thread of ours holds it
  };
  std::vector<Word> words(kWorkers * kWordsEach);
  std::vector<Word> dead(64);
  for (auto& d : dead) d.name.store(kUs);  // named by us, held by nobody
  const std::uint64_t before = own_claims_recorded();
  std::array<std::atomic<int>, kWorkers> handed{};  // a word for the next worker to drop
  for (auto& h : handed) h.store(-1);
  std::atomic<int> disowned{0}, taken_over{0}, workers_done{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);

  auto release = [&](int k) {
    words[k].generation.fetch_add(1);
    words[k].name.store(0);
    own_claim_dropped(&words[k].name);
  };
  auto take = [&](int k) {
    own_claim_taking(&words[k].name);
    std::uint64_t expected = 0;
    if (!words[k].name.compare_exchange_strong(expected, kUs)) {
      own_claim_dropped(&words[k].name);
      return false;
    }
    words[k].generation.fetch_add(1);
    return true;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      const int first = t * kWordsEach;
      for (std::uint64_t round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        if (const int k = handed[t].exchange(-1); k >= 0) release(k);
        if (round % 64 == 0) {  // every word of its own at once, then all given back
          std::vector<int> held;
          for (int k = first; k < first + kWordsEach; ++k) {
            if (take(k)) held.push_back(k);
          }
          for (int k : held) release(k);
          continue;
        }
        const int k = first + static_cast<int>(round % kWordsEach);
        if (!take(k)) continue;
        if (round % 4 == 1 && handed[(t + 1) % kWorkers].load() == -1) {
          int none = -1;
          if (handed[(t + 1) % kWorkers].compare_exchange_strong(none, k)) continue;
        }
        release(k);
      }
      workers_done.fetch_add(1);
    });
  }
  for (int j = 0; j < 2; ++j) {
    threads.emplace_back([&, j] {
      for (std::size_t i = j; workers_done.load() < kWorkers || i < 2 * dead.size(); ++i) {
        Word& w = words[i % words.size()];
        const std::uint64_t g = w.generation.load();
        if (g % 2 == 1 && w.name.load() == kUs) {
          const bool held = own_claim_held(&w.name);
          if (!held && w.generation.load() == g) disowned.fetch_add(1);
        }
        (void)own_claim_settle(&w.name, [&] {
          // Every take and drop of ours is held off: a word naming us now is held.
          if (w.name.load() == kUs) disowned.fetch_add(1);
          return false;
        });
        Word& d = dead[i % dead.size()];
        if (d.name.load() == kUs && own_claim_settle(&d.name, [&] {
              if (d.name.load() != kUs) return false;
              d.name.store(kUs);  // taken over: ours from now on
              return true;
            }, true)) {
          taken_over.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& h : handed) {
    if (const int k = h.load(); k >= 0) release(k);
  }
  EXPECT_EQ(disowned.load(), 0);
  // Each dead word was taken over once, and is held by us from then on.
  EXPECT_EQ(taken_over.load(), static_cast<int>(dead.size()));
  for (auto& d : dead) {
    EXPECT_TRUE(own_claim_held(&d.name));
    d.name.store(0);
    own_claim_dropped(&d.name);
  }
  EXPECT_EQ(own_claims_recorded(), before);
}
