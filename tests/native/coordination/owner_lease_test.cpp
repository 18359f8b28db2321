#include "vrel/coordination/owner_lease.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "coordination/slot_waits.hpp"
#include "test_support.hpp"
#include "vrel/coordination/shared_leader_election.hpp"
#include "vrel/files/seqlock.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

std::string text_of(const LeaseValue& v) { return std::string(reinterpret_cast<const char*>(v.bytes.data()), v.len); }

std::span<const std::byte> bytes_of(const char* s) { return {reinterpret_cast<const std::byte*>(s), std::strlen(s)}; }

// A self-checking value: 44 bytes all equal to one byte drawn from `seed`.
std::array<std::byte, 44> stamp_value(unsigned seed) {
  std::array<std::byte, 44> v;
  v.fill(static_cast<std::byte>(seed % 251 + 1));
  return v;
}
bool self_consistent(const LeaseValue& v) {
  if (v.len != 44) return false;
  for (std::size_t i = 1; i < v.len; ++i)
    if (v.bytes[i] != v.bytes[0]) return false;
  return true;
}

}  // namespace

TEST(TakeRule, CasesOfTheRule) {
  ScratchDir dir;
  auto lease = SharedOwnerLease::create_or_attach(dir.file("l"), {});
  ASSERT_TRUE(lease);
  // A fresh lease: the first take wins with term 1 and beat 0.
  EXPECT_TRUE(lease->take(500, 0));
  EXPECT_EQ(lease->term(), 1u);
  EXPECT_TRUE(lease->take(500, 0));  // a repeated take is neither a change of hands nor a beat
  EXPECT_EQ(lease->term(), 1u);
  // A lower id takes at once, even right after a beat.
  EXPECT_TRUE(lease->beat(500));
  EXPECT_TRUE(lease->take(400, 0));
  EXPECT_EQ(lease->owner(), 400u);
  EXPECT_EQ(lease->term(), 2u);
  // A higher id with grace 2 waits for a distance of 3.
  for (int distance = 0; distance <= 3; ++distance) {
    if (distance > 0) lease->tick_epoch();
    EXPECT_EQ(lease->take(500, 2), distance == 3) << "distance " << distance;
  }
  EXPECT_EQ(lease->term(), 3u);
  EXPECT_THROW(lease->take(0, 0), std::logic_error);
}

TEST(TakeRule, EightProcessesStartedTogetherAgreeOnTheLowestPid) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  ASSERT_TRUE(SharedOwnerLease::create_or_attach(path, {}));
  SharedWithChildren<std::atomic<int>> go;
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(fork_child([&] {
      auto lease = SharedOwnerLease::open(path);
      if (!lease) return 2;
      while (go->load() == 0) std::this_thread::yield();
      lease->take(static_cast<std::uint32_t>(::getpid()), 0);
      return 0;
    }));
  }
  go->store(1);
  for (pid_t c : children) EXPECT_EQ(wait_child(c), 0);
  auto lease = SharedOwnerLease::open(path);
  EXPECT_EQ(lease->owner(), static_cast<std::uint32_t>(*std::min_element(children.begin(), children.end())));
}

TEST(TakeRule, ANewOwnerIsNeverJudgedByTheBeatOfTheOneItReplaced) {
  // The epoch stands far past the (never renewed) beat of 0 and never moves, so once
  // any id owns the lease only a lower id may take it: the owners can only descend.
  // Were a fresh owner judged by the stale beat it replaced, a higher id could take
  // over from an owner that had just been told it won, and the term would climb.
  ScratchDir dir;
  for (int round = 0; round < 20; ++round) {
    auto lease = SharedOwnerLease::create_or_attach(dir.file(numbered("l", round)), {});
    ASSERT_TRUE(lease);
    for (int i = 0; i < 100; ++i) lease->tick_epoch();
    std::atomic<int> go{0};
    std::vector<std::thread> takers;
    for (std::uint32_t id = 10; id < 16; ++id) {
      takers.emplace_back([&, id] {
        while (go.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) lease->take(id, 0);
      });
    }
    go = 1;
    for (auto& t : takers) t.join();
    EXPECT_EQ(lease->owner(), 10u);
    EXPECT_LE(lease->term(), 6u);  // at most one change of hands per id
  }
}

TEST(OwnerLeaseValue, WritersNeverShowATornValue) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  auto lease = SharedOwnerLease::create_or_attach(path, {});
  ASSERT_TRUE(lease);
  const std::uint32_t owner = 42;
  ASSERT_TRUE(lease->take(owner, 0));
  auto first = stamp_value(0);
  ASSERT_TRUE(lease->write(owner, first, kWait).value());
  std::atomic<bool> stop{false};
  // A former owner in another process whose check passed before it lost the lease
  // writes with the same id: the stand-in is a child writing as the owner.
  SharedWithChildren<std::atomic<int>> child_stop;
  pid_t former = fork_child([&] {
    auto mine = SharedOwnerLease::open(path);
    if (!mine) return 2;
    for (unsigned i = 0; child_stop->load() == 0; ++i) mine->write(owner, stamp_value(i * 7), kWait).value();
    return 0;
  });
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) lease->write(owner, stamp_value(i * 3 + t), kWait).value();
    });
  }
  int torn = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    auto v = lease->read(owner, kWait).value();
    if (!v || !self_consistent(*v)) ++torn;
  }
  stop = true;
  child_stop->store(1);
  for (auto& w : writers) w.join();
  EXPECT_EQ(wait_child(former), 0);
  EXPECT_EQ(torn, 0);
}

TEST(OwnerLeaseValue, AWriterKilledMidWriteDoesNotWedgeTheValue) {
  ScratchDir dir;
  auto lease = SharedOwnerLease::create_or_attach(dir.file("l"), bytes_of("old"));
  ASSERT_TRUE(lease);
  // What a writer killed between its two steps leaves: an odd version word.
  auto* version = reinterpret_cast<std::uint32_t*>(lease->mapping().base() + 12);
  *version = 7;
  ASSERT_TRUE(lease->take(9, 0));
  auto v = lease->read(9, kWait).value();  // waits out the stall limit once, then takes what is there
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->bytes.data()), v->len), "old");
  EXPECT_TRUE(lease->write(9, bytes_of("new"), kWait).value());
  v = lease->read(9, kWait).value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->bytes.data()), v->len), "new");
  EXPECT_EQ(*version % 2, 0u);
}

// A former owner stopped (alive) inside a value write keeps the value's write open for
// as long as it is stopped. The new owner's read gives up on it at the stall limit and
// reads the value as it stands; its write, and a reset, wait for the live writer, and
// their interrupt ends the wait with nothing done; quick looks answer Busy. Continued,
// the former owner finishes its write. Continued after 30 s whatever happens, it bounds
// a wait that never ends.
TEST(OwnerLeaseValue, AWriterStoppedMidWriteHoldsNobodyForGood) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  auto lease = SharedOwnerLease::create_or_attach(path, bytes_of("old"));
  ASSERT_TRUE(lease);
  std::byte* base = lease->mapping().base();
  std::atomic_ref version(*reinterpret_cast<std::uint32_t*>(base + 12));
  std::atomic_ref writer_word(*reinterpret_cast<std::uint32_t*>(base + 40));
  std::atomic_ref value_len(*reinterpret_cast<std::uint32_t*>(base + 64));
  // A write that named itself, made the version odd and stored its length, then stopped.
  const pid_t former = fork_child([&] {
    writer_word.store(seqlock_own_name());
    version.fetch_add(1);
    value_len.store(2);
    ::raise(SIGSTOP);
    std::memcpy(base + 68, "ab", 2);
    version.fetch_add(1);
    writer_word.store(0);
    return 0;
  });
  ASSERT_TRUE(wait_stopped(former));
  ContinueAfter backstop(former, std::chrono::seconds(30));
  ASSERT_TRUE(lease->take(9, 0));

  // How a read and a write of the value end (nothing: they answered).
  using Ends = std::vector<std::optional<SeqlockWaitEnd>>;
  const auto ended_by = [&](SeqlockWait wait) {
    return Ends{end_of(lease->read(9, wait)), end_of(lease->write(9, bytes_of("new"), wait))};
  };
  EXPECT_EQ(ended_by(SeqlockWait{}), Ends(2, SeqlockWaitEnd::Busy));
  StopAfter soon(std::chrono::milliseconds(100));
  const Interrupt stop(soon);
  EXPECT_EQ(ended_by(SeqlockWait{&stop}), Ends(2, SeqlockWaitEnd::Interrupted));
  StopAfter later(std::chrono::milliseconds(100));
  EXPECT_EQ(SharedOwnerLease::reset(path, bytes_of("fresh"), Interrupt(later)).error(),
            AttachError::io(IoErrorKind::Interrupted));
  EXPECT_EQ(lease->owner(), 9u);  // the reset changed nothing

  const auto start = std::chrono::steady_clock::now();
  auto v = lease->read(9, kWait).value();
  ASSERT_TRUE(v);
  EXPECT_EQ(text_of(*v), "ol");  // the new length beside the old bytes: the write as it stands
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(version.load() % 2, 1u);  // still open

  backstop.done();
  EXPECT_EQ(wait_child(former), 0);
  EXPECT_EQ(text_of(*lease->read(9, kWait).value()), "ab");
  EXPECT_TRUE(lease->write(9, bytes_of("new"), kWait).value());
  EXPECT_EQ(text_of(*lease->read(9, kWait).value()), "new");
}

TEST(OwnerLeaseReset, RewritesInPlaceUnderProcessesThatUseIt) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  auto before = SharedOwnerLease::create_or_attach(path, bytes_of("first"));
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->take(77, 0));
  for (int i = 0; i < 5; ++i) before->tick_epoch();
  // 1 stops the writer, 2 everyone.
  SharedWithChildren<std::atomic<int>> stop;
  std::vector<pid_t> users;
  for (int role = 0; role < 3; ++role) {
    users.push_back(fork_child([&, role] {
      auto mine = SharedOwnerLease::open(path);
      if (!mine) return 2;
      while (stop->load() < (role == 2 ? 1 : 2)) {
        if (role == 0) mine->read(77, kWait).value();
        if (role == 1) mine->beat(77);
        if (role == 2) mine->write(77, bytes_of("busy"), kWait).value();
      }
      return 0;
    }));
  }
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(SharedOwnerLease::reset(path, bytes_of("fresh")));
  // The lease does not fence a former owner: a write that passed its ownership
  // check before a reset may land after it. So the writer stops before the last
  // reset, which still runs under the reader and the beater.
  stop->store(1);
  EXPECT_EQ(wait_child(users[2]), 0);
  ASSERT_TRUE(SharedOwnerLease::reset(path, bytes_of("fresh")));
  stop->store(2);
  for (int role = 0; role < 2; ++role) EXPECT_EQ(wait_child(users[role]), 0);  // none died of a fault
  EXPECT_EQ(file_size(path), 128u);
  EXPECT_EQ(before->owner(), 0u);
  EXPECT_EQ(before->term(), 0u);
  EXPECT_EQ(before->tick_epoch(), 1u);
  ASSERT_TRUE(before->take(5, 0));
  auto v = before->read(5, kWait).value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->bytes.data()), v->len), "fresh");
}

TEST(OwnerLeaseReset, RefusesAFileThatIsNotALease) {
  ScratchDir dir;
  write_file(dir.file("other"), std::string(200, 'x'));
  EXPECT_EQ(SharedOwnerLease::reset(dir.file("other"), {}).error(), AttachError::layout_mismatch());
  EXPECT_EQ(file_size(dir.file("other")), 200u);
  write_file(dir.file("short"), std::string(64, 'y'));
  EXPECT_EQ(SharedOwnerLease::reset(dir.file("short"), {}).error(), AttachError::layout_mismatch());
  auto made = SharedOwnerLease::reset(dir.file("new"), bytes_of("v"));  // a missing lease is made
  ASSERT_TRUE(made);
  EXPECT_EQ(file_size(dir.file("new")), 128u);
}

TEST(LeaderElection, SharesTheRuleWithItsOwnFile) {
  ScratchDir dir;
  auto e = SharedLeaderElection::create_or_attach(dir.file("e"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->try_claim(400, 3));
  EXPECT_EQ(e->term(), 1u);
  for (int distance = 0; distance <= 4; ++distance) {
    if (distance > 0) e->tick_epoch();
    EXPECT_EQ(e->try_claim(500, 3), distance == 4) << "distance " << distance;
  }
  EXPECT_FALSE(e->beat(400));
  EXPECT_TRUE(e->step_down(500));
  EXPECT_EQ(e->term(), 2u);
  EXPECT_THROW(e->try_claim(0, 3), std::logic_error);
  EXPECT_EQ(SharedLeaderElection::open(dir.file("none")).error(), AttachError::io(IoErrorKind::NotFound));
}
