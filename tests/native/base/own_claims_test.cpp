#include "vrel/base/own_claims.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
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
