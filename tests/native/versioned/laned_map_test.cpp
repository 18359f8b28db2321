#include "vrel/versioned/laned_versioned_map.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/base/own_claims.hpp"
#include "versioned/btree_invariants.hpp"
#include "versioned/writer_deaths.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::check_invariants;
using quenlor::testing::file_size;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;
using quenlor::testing::write_file;
using Code = LanedMapError::Code;

namespace {

const Interrupt kNoStop{};
constexpr SeqlockWait kWait{&kNoStop};

LanedMapCore make(const std::string& dir, std::uint64_t lanes = 4, std::uint64_t nodes = 256, std::uint64_t pins = 16) {
  auto m = LanedMapCore::create_or_attach(dir, lanes, nodes, pins);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return std::move(*m);
}

}  // namespace

// Every test gives back the lanes and pins it takes in this process: a claim still
// recorded as ours once its map is gone would make a name of ours in a later map's
// claims file, mapped at the same address, read as a live claim of ours for good.
class LanedMap : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(own_claims_recorded(), recorded_) << "a lane or pin taken in this process was not given back";
  }

 private:
  const std::uint64_t recorded_ = own_claims_recorded();
};

// Eight processes race the constructor on a missing directory: one directory of ten
// files (four lanes, their undo journals, the epochs and the claims), every one whole,
// no marker or staging file left; those that win a lane race to put one key, which
// exactly one of them puts.
TEST_F(LanedMap, RacingConstructorsMakeOneDirectory) {
  ScratchDir scratch;
  const std::string dir = scratch.file("deep/map");
  SharedWithChildren<std::atomic<bool>> go;
  std::vector<pid_t> racers;
  for (int i = 0; i < 8; ++i) {
    racers.push_back(fork_child([&] {
      while (!go->load()) std::this_thread::yield();
      auto m = LanedMapCore::create_or_attach(dir, 4, 256, 16);
      if (!m) return 2;
      // Every racer sees one claims file: the first four win a lane each, later ones
      // the lane of a racer that has ended (or none, while all four live).
      auto lane = m->claim_lane();
      if (!lane) return lane.error().code == Code::AllLanesHeld ? 0 : 3;
      auto put = m->insert(*lane, 7, 70 + *lane, m->epochs().advance(), kWait);
      if (put) return 0;
      return put.error().code == Code::KeyInOtherLane && put.error().lane != *lane ? 0 : 4;
    }));
  }
  go->store(true);
  for (pid_t p : racers) EXPECT_EQ(wait_child(p), 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lane0.bin", "lane0.undo", "lane1.bin", "lane1.undo", "lane2.bin",
                                             "lane2.undo", "lane3.bin", "lane3.undo", "lanes.claims",
                                             "shared.epochs"}));
  EXPECT_EQ(file_size(dir + "/lane0.bin"), 141'376u);
  EXPECT_EQ(file_size(dir + "/shared.epochs"), 2'112u);
  EXPECT_EQ(file_size(dir + "/lanes.claims"), 320u);
  auto m = make(dir);
  const std::uint64_t held = m.held_lanes();
  EXPECT_GE(held, 1u);                    // the racers' claims outlived them ...
  EXPECT_EQ(m.reap_dead_claims(), held);  // ... until their processes were found gone
  EXPECT_EQ(m.entries(), 1u);             // key 7 in one lane, whose writer put it first
  auto owner = m.lane_of(7, kWait);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ(*m.get(7, kWait), 70 + **owner);
}

// A holder killed while it holds its lane keeps it until a reap, or until a claim finds
// no free lane and reaps it for itself; a claimer killed between winning its slot and
// publishing its claim neither holds the lane for good nor lets a second writer in
// while it lives.
TEST_F(LanedMap, DeadHoldersAndDeadClaimersAreReapedAndNothingElse) {
  ScratchDir scratch;
  const std::string dir = scratch.file("map");
  auto m = make(dir, 2);
  SharedWithChildren<std::atomic<int>> stage;
  pid_t holder = fork_child([&] {
    auto mine = LanedMapCore::attach(dir, 2, 256, 16);
    if (!mine || mine->claim_lane() != 0u) return 2;
    stage->store(1);
    for (;;) ::pause();
  });
  ASSERT_EQ(quenlor::testing::wait_for_child(holder, [&] { return stage->load() == 1; }),
            quenlor::testing::ChildProgress::Done);
  EXPECT_EQ(m.reap_dead_claims(), 0u);  // alive: kept
  ::kill(holder, SIGKILL);
  wait_child(holder);
  EXPECT_EQ(m.held_lanes(), 1u);
  EXPECT_EQ(*m.claim_lane(), 1u);  // a free lane first; lane 0 stays the dead process's ...
  EXPECT_EQ(*m.claim_lane(), 0u);  // ... until no lane is free: then it comes back
  EXPECT_EQ(m.claim_lane().error().code, Code::AllLanesHeld);  // both held by a live process
  EXPECT_EQ(m.reap_dead_claims(), 0u);
  m.release_claim(0);
  m.release_claim(1);

  static std::atomic<int>* s_stage;
  s_stage = &*stage;
  pid_t claimer = fork_child([&] {
    holders_taken_pause_for_tests = [] {
      s_stage->store(2);
      for (;;) ::pause();  // won the slot, never published
    };
    auto mine = LanedMapCore::attach(dir, 2, 256, 16);
    if (mine) (void)mine->claim_lane();
    return 1;
  });
  ASSERT_EQ(quenlor::testing::wait_for_child(claimer, [&] { return stage->load() == 2; }),
            quenlor::testing::ChildProgress::Done);
  // The claim in progress is the live claimer's: neither taken nor reaped.
  EXPECT_EQ(*m.claim_lane(), 1u);
  EXPECT_EQ(m.claim_lane().error().code, Code::AllLanesHeld);
  EXPECT_EQ(m.reap_dead_claims(), 0u);
  ::kill(claimer, SIGKILL);
  wait_child(claimer);
  EXPECT_EQ(m.reap_dead_claims(), 1u);
  EXPECT_EQ(*m.claim_lane(), 0u);
  EXPECT_EQ(m.held_lanes(), 2u);
  m.release_claim(0);
  m.release_claim(1);
}

// Four writer processes on four lanes, a process sweeping every lane without a claim
// and a pinned reader run together: every lane stays a valid tree, and the view through
// the pin never changes.
TEST_F(LanedMap, WritersOnEveryLaneASweeperAndAPinnedReader) {
  // In memory: on a loaded disk, write-back can hold a live writer inside one write
  // for longer than the stall limit, which would be judged a dead writer.
  const std::string dir = "/dev/shm/quenlor-laned-" + std::to_string(::getpid());
  struct Removed {
    std::string dir;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removed{dir};
  auto m = make(dir, 4, 512);
  {
    auto lane = m.claim_lane();
    ASSERT_TRUE(lane);
    for (std::uint64_t k = 0; k < 100; ++k) ASSERT_TRUE(m.insert(*lane, 1'000'000 + k, k, m.epochs().advance(), kWait));
    m.release_claim(*lane);
  }
  SharedWithChildren<std::atomic<bool>> stop;
  SharedWithChildren<std::atomic<int>> ready;
  std::vector<pid_t> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(fork_child([&, w] {
      auto mine = LanedMapCore::attach(dir, 4, 512, 16);
      if (!mine) return 2;
      auto lane = mine->claim_lane();
      if (!lane) return 3;
      ready->fetch_add(1);
      std::mt19937_64 rng(w);
      // Keys of the lane's own stretch, written only here: inserted, replaced, removed.
      const std::uint64_t base = 10'000 * (*lane + 1);
      while (!stop->load()) {
        const std::uint64_t key = base + rng() % 2000;
        if (rng() % 3 == 0) {
          if (!mine->remove(*lane, key, std::nullopt, kWait)) return 4;
        } else {
          auto r = mine->insert(*lane, key, key, std::nullopt, kWait);
          if (!r && !r.error().map.is(VersionedMapError::Code::RebornUnderPin) &&
              !r.error().map.is(VersionedMapError::Code::Full)) {
            return 5;
          }
        }
      }
      mine->release_claim(*lane);
      return 0;
    }));
  }
  workers.push_back(fork_child([&] {
    auto mine = LanedMapCore::attach(dir, 4, 512, 16);
    if (!mine) return 2;
    while (!stop->load()) {
      if (!mine->sweep(kWait)) return 3;
      if (!mine->void_epoch(std::uint64_t{1} << 62, kWait)) return 4;  // an epoch nobody wrote at
    }
    return 0;
  }));
  pid_t reader = fork_child([&] {
    auto mine = LanedMapCore::attach(dir, 4, 512, 16);
    if (!mine) return 2;
    auto pin = mine->epochs().holders_pin(kWait);
    if (!pin) return 3;
    auto first = mine->scan(1'000'000, std::nullopt, 1000, pin->second, kWait);
    if (!first || first->pairs.size() != 100) return 4;
    while (!stop->load()) {
      auto again = mine->scan(1'000'000, std::nullopt, 1000, pin->second, kWait);
      if (!again || again->pairs != first->pairs) return 5;
      auto all = mine->scan(std::nullopt, std::nullopt, 5000, pin->second, kWait);
      if (!all) return 60 + static_cast<int>(all.error().map.code);
      for (std::size_t i = 1; i < all->pairs.size(); ++i) {
        if (std::get<0>(all->pairs[i - 1]) > std::get<0>(all->pairs[i])) return 7;
      }
    }
    return mine->epochs().holders_unpin(pin->first) ? 0 : 8;
  });
  for (int i = 0; i < 20000 && ready->load() < 4; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ready->load(), 4);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  std::this_thread::sleep_for(2s);
#else
  std::this_thread::sleep_for(10s);
#endif
  stop->store(true);
  for (pid_t p : workers) EXPECT_EQ(wait_child(p), 0);
  EXPECT_EQ(wait_child(reader), 0);
  for (std::uint64_t i = 0; i < 4; ++i) check_invariants(m.lane(i));
  EXPECT_GT(m.entries(), 100u);
}

// Threads of one process: claim holders write their lanes while other threads sweep
// every lane and read across them (the race checker's view of the same).
TEST_F(LanedMap, ClaimHoldersAndSweepersOnThreads) {
  ScratchDir scratch;
  auto m = make(scratch.file("map"), 3, 256);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers, others;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      auto lane = m.claim_lane();
      ASSERT_TRUE(lane);
      std::mt19937_64 rng(w);
      for (int i = 0; i < 20000; ++i) {
        const std::uint64_t key = 1000 * (*lane + 1) + rng() % 500;
        if (rng() % 3 == 0) {
          if (!m.remove(*lane, key, std::nullopt, kWait)) bad.fetch_add(1);
        } else {
          auto r = m.insert(*lane, key, key * 3, std::nullopt, kWait);
          if (!r && !r.error().map.is(VersionedMapError::Code::RebornUnderPin)) bad.fetch_add(1);
        }
      }
      m.release_claim(*lane);
    });
  }
  others.emplace_back([&] {
    while (!stop.load()) {
      if (!m.sweep(kWait)) bad.fetch_add(1);
    }
  });
  others.emplace_back([&] {
    std::mt19937_64 rng(9);
    while (!stop.load()) {
      const std::uint64_t key = 1000 + rng() % 3000;
      auto v = m.get(key, kWait);
      if (!v || (*v && **v != key * 3)) bad.fetch_add(1);
    }
  });
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : others) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (std::uint64_t i = 0; i < 3; ++i) check_invariants(m.lane(i));
}

TEST_F(LanedMap, ErrorsAndTheirTexts) {
  struct Case {
    LanedMapError error;
    const char* text;
  };
  for (const Case& c : {
           Case{LanedMapError::of(Code::ClaimsLayoutMismatch), "the claims file was laid out for a different lane count"},
           Case{LanedMapError::of(VersionedMapError::of(VersionedMapError::Code::Full)),
                "lane: node arena full, nothing reclaimable"},
           Case{LanedMapError::of(VersionedMapError::of(EpochsError::pins_exhausted())),
                "lane: epoch table: every pin slot is held"},
           Case{LanedMapError::of(Code::KeyInOtherLane, 2), "this key belongs to lane 2 and must be written through that lane"},
       }) {
    EXPECT_EQ(c.error.text(), c.text);
  }
  ScratchDir scratch;
  // A directory that cannot be made: ClaimsIo with the system's own text.
  write_file(scratch.file("plain"), "x");
  auto blocked = LanedMapCore::create_or_attach(scratch.file("plain/map"), 1, 1, 1);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, Code::ClaimsIo);
  EXPECT_TRUE(blocked.error().text().starts_with("claims file: ")) << blocked.error().text();
  // Eight lanes on a four-lane directory: lanes 4 to 7 are made, and go with the refusal.
  const std::string dir = scratch.file("map");
  { auto m = make(dir); }
  EXPECT_EQ(LanedMapCore::create_or_attach(dir, 8, 256, 16).error().code, Code::ClaimsLayoutMismatch);
  EXPECT_FALSE(std::filesystem::exists(dir + "/lane7.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/lane3.bin"));
  EXPECT_EQ(LanedMapCore::attach(dir, 0, 256, 16).error().code, Code::ClaimsLayoutMismatch);
  std::filesystem::remove(dir + "/lanes.claims");
  auto missing = LanedMapCore::attach(dir, 4, 256, 16);
  EXPECT_EQ(missing.error().code, Code::ClaimsIo);
}

// Writers killed at random points of a tight loop of inserts and removals through a
// lane (two hundred of them, a good share inside a write), each new writer claiming the
// lane its dead predecessor still holds, while another process writes through a lane
// of its own, reads across both and scans through pins: after each death every key
// holds what the last write a writer was told had landed left, or what the write under
// way left, in the writers' lane only, and both lanes are whole trees; the other
// process finishes with its keys as it left them, no call of its waiting for good.
TEST_F(LanedMap, WritersKilledAtRandomPointsLoseOnlyTheirUnfinishedWrite) {
  using quenlor::testing::MapModel;
  using quenlor::testing::OwnKeys;
  using quenlor::testing::Survivor;
  ScratchDir scratch;
  const std::string dir = scratch.file("map");
  auto m = make(dir, 2, 512);

  SharedWithChildren<Survivor> survivor;
  SharedWithChildren<std::atomic<std::uint64_t>> survivor_lane;
  *survivor_lane = 9;
  const pid_t worker = fork_child([&] {
    auto mine = LanedMapCore::attach(dir, 2, 512, 16);
    if (!mine) return 2;
    auto lane = mine->claim_lane();
    if (!lane) return 3;
    survivor_lane->store(*lane);
    std::mt19937_64 rnd(5);
    OwnKeys own;
    for (std::uint64_t n = 1; !survivor->stop.load(); ++n) {
      survivor->stand_still_when_held();
      auto w = survivor->timed([&] {
        return own.removes(n) ? mine->remove(*lane, OwnKeys::key(n), std::nullopt, kWait)
                              : mine->insert(*lane, OwnKeys::key(n), n, std::nullopt, kWait);
      });
      if (w) {
        own.landed(n);
      } else if (!(w.error().is(Code::Lane) && w.error().map.is(VersionedMapError::Code::RebornUnderPin))) {
        return 4;
      }
      if (!survivor->timed([&] { return mine->get(rnd() % MapModel::kKeys, kWait); })) return 5;
      if (n % 16 != 0) continue;
      auto pin = mine->epochs().holders_pin(kWait);
      if (!pin) return 6;
      if (!survivor->timed([&] { return mine->scan(rnd() % 900, std::nullopt, 64, pin->second, kWait); })) return 7;
      (void)mine->epochs().holders_unpin(pin->first);
    }
    return own.all_there([&](std::uint64_t k) { return mine->get(k, kWait).value_or(std::nullopt); }) ? 0 : 8;
  });
  for (int i = 0; i < 20000 && survivor_lane->load() == 9; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_LT(survivor_lane->load(), 2u);
  const std::uint64_t writers_lane = 1 - survivor_lane->load();

  struct Writer {
    LanedMapCore map;
    std::uint64_t lane;
  };
  auto open = [&]() -> std::optional<Writer> {
    auto mine = LanedMapCore::attach(dir, 2, 512, 16);
    if (!mine) return std::nullopt;
    auto lane = mine->claim_lane();  // the dead predecessor's lane, reaped for it
    if (!lane) return std::nullopt;
    return Writer{std::move(*mine), *lane};
  };
  auto step = [&](std::optional<Writer>& w, std::uint64_t i) {
    for (;;) {  // RebornUnderPin: the survivor's pin still sees the key's tombstone
      auto done = MapModel::after(i) ? w->map.insert(w->lane, MapModel::key(i), i, std::nullopt, kWait)
                                     : w->map.remove(w->lane, MapModel::key(i), std::nullopt, kWait);
      if (done || !(done.error().is(Code::Lane) && done.error().map.is(VersionedMapError::Code::RebornUnderPin))) {
        return done.has_value();
      }
    }
  };
  MapModel model;
  int rounds = 0;
  auto check = [&](std::uint64_t acked) {
    model.apply_to(acked);
    for (std::uint64_t k = 0; k < MapModel::kKeys; ++k) {
      auto value = m.get(k, kWait);
      auto lane = m.lane_of(k, kWait);
      if (!value || !lane) {
        ADD_FAILURE() << "key " << k;
        break;
      }
      EXPECT_TRUE(model.agrees(k, *value)) << "key " << k << " after " << acked;
      EXPECT_TRUE(!*lane || **lane == writers_lane) << "key " << k;
    }
    survivor->at_rest([&] {
      check_invariants(m.lane(0));
      check_invariants(m.lane(1));
    });
    if (++rounds % 8 == 0) {
      EXPECT_TRUE(m.sweep(kWait));
    }
    return acked + 1;  // an operation done twice leaves what it left once
  };
  auto inside = [&] { return m.lane(writers_lane).version() % 2 == 1; };
  const auto deaths = quenlor::testing::kill_writers(quenlor::testing::kWriterDeaths, open, step, inside, check);
  quenlor::testing::finish(*survivor, worker);
  quenlor::testing::expect_deaths(deaths);
}

// A pin's scan of everything (a limit no lane reaches) and its scan page by page
// (scan_from with small limits, going on after each continuation) answer the same
// entries every time, while a writer on every lane adds keys the pin cannot see and
// removes keys it still sees, and a sweeper runs; across lane counts and ways of
// spreading the keys over the lanes (some lanes empty, one lane holding all).
TEST_F(LanedMap, APinnedScanNeverChangesWhileWritersAndASweeperRun) {
  struct Shape {
    const char* name;
    std::uint64_t lanes;
    std::uint64_t (*lane_of)(std::uint64_t key);
  };
  const Shape shapes[] = {
      {"one lane", 1, [](std::uint64_t) -> std::uint64_t { return 0; }},
      {"interleaved over three", 3, [](std::uint64_t k) { return k % 3; }},
      {"ranges over four", 4, [](std::uint64_t k) { return k / 500 % 4; }},
      {"all in the last of four", 4, [](std::uint64_t) -> std::uint64_t { return 3; }},
      {"two of four, the others empty", 4, [](std::uint64_t k) { return k % 2 * 2; }},
  };
  for (const Shape& shape : shapes) {
    ScratchDir scratch;
    auto m = make(scratch.file("map"), shape.lanes, 1024);
    for (std::uint64_t i = 0; i < shape.lanes; ++i) ASSERT_EQ(*m.claim_lane(), i);
    constexpr std::uint64_t kSeeded = 1500;  // keys 0, 2, 4, ...: seen by the pin
    for (std::uint64_t n = 0; n < kSeeded; ++n) {
      ASSERT_TRUE(m.insert(shape.lane_of(2 * n), 2 * n, n, std::nullopt, kWait));
    }
    auto pin = m.epochs().holders_pin(kWait);
    ASSERT_TRUE(pin);
    const auto whole = m.scan(std::nullopt, std::nullopt, 1'000'000, pin->second, kWait)->pairs;
    ASSERT_EQ(whole.size(), kSeeded) << shape.name;

    std::atomic<int> writing{static_cast<int>(shape.lanes)};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::uint64_t lane = 0; lane < shape.lanes; ++lane) {
      threads.emplace_back([&, lane] {
        // Odd keys of this lane are new (after the pin); even ones are removed.
        for (std::uint64_t n = 0; n < 2 * kSeeded; ++n) {
          const std::uint64_t key = n % 2 == 1 ? n * 7 % (4 * kSeeded) | 1 : n;
          if (shape.lane_of(key) != lane) continue;
          auto done = key % 2 == 1 ? m.insert(lane, key, key, std::nullopt, kWait) : m.remove(lane, key, std::nullopt, kWait);
          if (!done) failures.fetch_add(1);
        }
        writing.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      while (writing.load() > 0) {
        if (!m.sweep(kWait)) failures.fetch_add(1);
      }
    });
    std::mt19937_64 rnd(11);
    int rounds = 0;
    do {
      auto again = m.scan(std::nullopt, std::nullopt, 1'000'000, pin->second, kWait);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->pairs, whole) << shape.name;
      std::vector<std::tuple<std::uint64_t, std::uint64_t>> paged;
      std::optional<std::uint64_t> low;
      for (int pages = 0; pages < 100'000; ++pages) {
        auto page = m.scan(low, std::nullopt, 1 + rnd() % 40, pin->second, kWait);
        ASSERT_TRUE(page);
        paged.insert(paged.end(), page->pairs.begin(), page->pairs.end());
        if (!page->cut) break;
        low = *page->cut + 1;
      }
      EXPECT_EQ(paged, whole) << shape.name;
      ++rounds;
    } while (writing.load() > 0 && !HasFailure());
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << shape.name;
    EXPECT_GT(rounds, 0);
    EXPECT_TRUE(m.epochs().holders_unpin(pin->first));
    for (std::uint64_t i = 0; i < shape.lanes; ++i) m.release_claim(i);
  }
}

// Four threads, each holding a lane, put the same new keys at the same moment, key
// after key: every key ends with exactly one owner, every other writer is refused
// naming the owner's lane, and reads and a pinned scan answer the owner's value once.
TEST_F(LanedMap, OneNewKeyPutThroughSeveralLanesAtOnceHasOneOwner) {
  ScratchDir scratch;
  constexpr std::uint64_t kLanes = 4, kKeys = quenlor::testing::kSanitized ? 200 : 2000;
  constexpr std::uint64_t kPut = ~std::uint64_t{0};
  auto m = make(scratch.file("map"), kLanes, 1024);
  std::vector<std::vector<std::uint64_t>> outcome(kLanes, std::vector<std::uint64_t>(kKeys, 0));
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (std::uint64_t w = 0; w < kLanes; ++w) {
    writers.emplace_back([&] {
      auto lane = m.claim_lane();
      if (!lane) return (void)bad.fetch_add(1);
      for (std::uint64_t k = 0; k < kKeys; ++k) {
        // All four at the same key at once: each key is a barrier of its own.
        arrived.fetch_add(1);
        while (arrived.load() < kLanes * (k + 1)) std::this_thread::yield();
        auto put = m.insert(*lane, k, *lane * 1'000'000 + k, std::nullopt, kWait);
        if (put) {
          outcome[*lane][k] = *put == std::nullopt ? kPut : 0;
        } else if (put.error().code == Code::KeyInOtherLane && put.error().lane != *lane) {
          outcome[*lane][k] = put.error().lane;
        } else {
          bad.fetch_add(1);
        }
      }
      m.release_claim(*lane);
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(bad.load(), 0);
  std::map<std::uint64_t, int> wins;  // lane -> keys it won, to show the races went every way
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    std::vector<std::uint64_t> owners;
    for (std::uint64_t lane = 0; lane < kLanes; ++lane) {
      if (outcome[lane][k] == kPut) owners.push_back(lane);
    }
    ASSERT_EQ(owners.size(), 1u) << "key " << k;
    const std::uint64_t owner = owners[0];
    ++wins[owner];
    for (std::uint64_t lane = 0; lane < kLanes; ++lane) {
      if (lane != owner) {
        EXPECT_EQ(outcome[lane][k], owner) << "key " << k << " lane " << lane;
      }
    }
    EXPECT_EQ(*m.get(k, kWait), owner * 1'000'000 + k);
    EXPECT_EQ(*m.lane_of(k, kWait), owner);
  }
  EXPECT_EQ(m.entries(), kKeys);
  auto pin = m.epochs().holders_pin(kWait);
  ASSERT_TRUE(pin);
  auto all = m.scan(std::nullopt, std::nullopt, 1'000'000, pin->second, kWait);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->pairs.size(), kKeys);
  for (std::uint64_t k = 0; k < kKeys; ++k) EXPECT_EQ(std::get<0>(all->pairs[k]), k);
  (void)m.epochs().holders_unpin(pin->first);
  std::printf("keys won per lane:");
  for (auto [lane, n] : wins) std::printf(" %llu: %d", static_cast<unsigned long long>(lane), n);
  std::printf("\n");
}

namespace {

// The mark word of lane i, as another process reads it from the claims file.
std::uint64_t mark_word(const std::string& dir, std::uint64_t lane) {
  std::uint64_t word = 0;
  const int fd = ::open((dir + "/lanes.claims").c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, &word, 8, static_cast<off_t>(64 + 64 * lane + 32)), 8);
  ::close(fd);
  return word;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

// Two writers settling one new key through lanes 0 and 1 at once, each seeing the
// other's mark: the lower lane's writer keeps its mark and goes first, the higher one
// stands back, then is refused naming lane 0. A writer killed while it settles a key
// holds nobody up: the key goes to the next writer.
TEST_F(LanedMap, WritersSettlingOneKeyTakeTurnsAndADeadOneHoldsNobodyUp) {
  ScratchDir scratch;
  const std::string dir = scratch.file("map");
  auto m = make(dir, 2);
  ASSERT_EQ(*m.claim_lane(), 0u);
  // Keys near 1000 in lane 0's cover, so a writer of lane 1 settles them.
  ASSERT_TRUE(m.insert(0, 1000, 1, std::nullopt, kWait));

  SharedWithChildren<std::atomic<int>> paused;
  static std::atomic<int>* s_paused;
  s_paused = &*paused;
  auto writer_of_lane_1 = [&](std::uint64_t key, void (*hook)()) {
    return fork_child([&, key, hook] {
      auto mine = LanedMapCore::attach(dir, 2, 256, 16);
      if (!mine || mine->claim_lane() != 1u) return 2;
      LanedMapCore::settle_pause_for_tests = hook;
      auto put = mine->insert(1, key, 2, std::nullopt, kWait);
      if (put) return 10;
      return put.error().code == Code::KeyInOtherLane && put.error().lane == 0 ? 0 : 11;
    });
  };

  // Stopped the first time it has set its mark for key 1001.
  const pid_t higher = writer_of_lane_1(1001, [] {
    if (s_paused->fetch_add(1) == 0) ::raise(SIGSTOP);
  });
  ASSERT_TRUE(wait_until([&] { return paused->load() == 1; }));
  ASSERT_EQ(mark_word(dir, 1) % 2, 1u);
  // Lane 0 cannot settle the key while lane 1's writer lives and stands inside: an
  // attempt that may not wait answers Busy and leaves nothing, mark included.
  auto quick = m.insert(0, 1001, 3, std::nullopt, SeqlockWait{});
  ASSERT_FALSE(quick);
  EXPECT_TRUE(quick.error().is(Code::Lane) && quick.error().map.is(VersionedMapError::Code::Busy));
  EXPECT_EQ(mark_word(dir, 0) % 2, 0u);
  // One that waits keeps its mark while it waits; the other writer, let go, sees it and
  // stands back.
  std::optional<std::expected<std::optional<std::uint64_t>, LanedMapError>> lower;
  std::thread lower_writer([&] { lower = m.insert(0, 1001, 3, std::nullopt, kWait); });
  ASSERT_TRUE(wait_until([&] { return mark_word(dir, 0) % 2 == 1; }));
  ::kill(higher, SIGCONT);
  lower_writer.join();
  ASSERT_TRUE(lower && *lower);
  EXPECT_EQ(**lower, std::nullopt);
  EXPECT_EQ(wait_child(higher), 0);  // refused, naming lane 0
  EXPECT_EQ(*m.get(1001, kWait), 3u);

  // Killed with its mark standing: the key waits for nobody.
  paused->store(0);
  const pid_t killed = writer_of_lane_1(1002, [] {
    s_paused->fetch_add(1);
    for (;;) ::pause();
  });
  ASSERT_TRUE(wait_until([&] { return paused->load() == 1; }));
  ::kill(killed, SIGKILL);
  wait_child(killed);
  ASSERT_EQ(mark_word(dir, 1) % 2, 1u);
  auto put = m.insert(0, 1002, 4, std::nullopt, kWait);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(*m.get(1002, kWait), 4u);
  EXPECT_EQ(*m.lane_of(1002, kWait), 0u);
  m.release_claim(0);
}

// A writer whose every lane is held under its own very name, by a dead predecessor that
// bore its pid and started in its clock tick (pids come round fast on a busy machine),
// takes a lane over at once instead of answering that every lane is held; the lanes it
// then holds are its own, and a second thread of it is never handed one of them; a mark
// that name left on a lane none of our writers holds settles nothing.
TEST_F(LanedMap, AWriterTakesOverLanesHeldUnderItsOwnNameByNoWriterOfItsOwn) {
  ScratchDir scratch;
  const std::string dir = scratch.file("map");
  auto m = make(dir, 2);
  {
    // The claims file as the dead namesake left it: each lane held, a mark on lane 1.
    const int fd = ::open((dir + "/lanes.claims").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto* base = static_cast<std::byte*>(::mmap(nullptr, 192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(base, MAP_FAILED);
    HolderSlots claims = holder_slots(base + 64, 2);
    for (HolderSlot& slot : claims) {
      slot.owner.store(this_process_name());
      slot.value.store(1);
    }
    LaneNotes(claims[1]).set_mark(7);
    ::munmap(base, 192);
  }
  auto first = m.claim_lane();
  ASSERT_TRUE(first) << first.error().text();
  std::expected<std::uint64_t, LanedMapError> second = std::unexpected(LanedMapError{});
  std::thread([&] { second = m.claim_lane(); }).join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(*first, *second);
  std::expected<std::uint64_t, LanedMapError> third = std::unexpected(LanedMapError{});
  std::thread([&] { third = m.claim_lane(); }).join();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, Code::AllLanesHeld) << "a lane of a live writer of ours was handed on";
  EXPECT_EQ(m.reap_dead_claims(), 0u);
  // The dead one's mark on key 7 holds up no write of it.
  ASSERT_TRUE(m.insert(*first, 7, 70, m.epochs().advance(), kWait));
  EXPECT_EQ(*m.get(7, kWait), 70u);
  m.release_claim(*first);
  m.release_claim(*second);
}
