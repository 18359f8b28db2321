// A locale ring's build (and its removal), with the process doing it killed at every
// step: whatever a dead builder left, the next constructor takes it over and makes a
// ring that works. By default each case kills at a spread of the steps;
// QUENLOR_LOCALE_BUILD_KILLS=all kills at every step of every case (the builder that
// takes over a killed build at one step in eight), which takes about an hour.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stepped_child.hpp"
#include "locale_scratch.hpp"
#include "test_support.hpp"
#include "vrel/channels/locale_adaptive_ring.hpp"
#include "vrel/files/refusal_notes.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;

namespace {

using Geometry = LocaleAdaptiveRing::Geometry;
const Geometry kPlain{64, 2, 1, false};
const Geometry kStamped{64, 2, 1, true};

bool every_step() {
  const char* v = std::getenv("QUENLOR_LOCALE_BUILD_KILLS");
  return v != nullptr && std::string(v) == "all";
}

// The names in the directory of `path` and in /dev/shm that belong to its ring: a
// creator's marker or staging file beside a file that stands whole is not the ring's
// (a later build of that file removes it).
std::string ring_names(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string shm_prefix = "quenlor_locale_" + p.filename().string() + "_";
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(p.filename().string(), 0) != 0 || name.ends_with(".building") ||
        name.find(".staging.") != std::string::npos) {
      continue;
    }
    out += " " + name;
  }
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = e.path().filename().string();
    if (name.rfind(shm_prefix, 0) == 0) out += " /dev/shm/" + name;
  }
  return out;
}

// A constructor at `path` makes or opens a ring through which an item goes in
// every place, and once it is dropped nothing of the ring is left; empty when so,
// else what went wrong.
std::string next_constructor_works(const std::string& path, const Geometry& g) {
  {
    RefusalNotes found;
    auto ring = LocaleAdaptiveRing::create(path, g);
    if (!ring) {
      return "the next constructor: " + ring.error().debug() + " (" + ring.error().found + found.text() + ")";
    }
    auto p = (*ring)->register_producer();
    auto c = (*ring)->register_consumer();
    if (!p || !c) return "registering";
    for (Locale l : {Locale::Shmfs, Locale::File, Locale::Anon}) {
      if (auto moved = (*ring)->migrate_to(l); !moved) return "moving: " + moved.error().debug();
      const std::array<std::byte, 8> item{std::byte{1}, std::byte(l)};
      if (auto sent = (*ring)->send(*p, item); !sent) return "sending: " + sent.error().debug();
      std::array<std::byte, 64> out{};
      auto got = (*ring)->recv(*c, out);
      if (!got || std::memcmp(out.data(), item.data(), item.size()) != 0) {
        return "receiving in " + std::string(locale_name(l));
      }
    }
  }
  if (std::string left = ring_names(path); !left.empty()) return "left behind:" + left;
  return "";
}

// A child that builds the ring at `path` and keeps it; with `then_drop`, it says so
// (kill(its pid, 0)) and drops it, removing its names.
qt::SteppedChild builder(const std::string& path, const Geometry& g, bool then_drop = false) {
  return qt::SteppedChild([path, g, then_drop] {
    auto ring = LocaleAdaptiveRing::create(path, g);
    if (!ring) return;
    if (!then_drop) {
      new SharedLocaleRing(std::move(*ring));  // held until the child is killed
      return;
    }
    ::kill(::getpid(), 0);
    ring->reset();
  });
}

// Runs `child` through `n` system calls and `instructions` more, and kills it there.
// False when it finished first.
bool kill_at(qt::SteppedChild& child, int n, int instructions) {
  for (int k = 0; k < n; ++k) {
    if (!child.run_past_next_syscall()) return false;
  }
  for (int k = 0; k < instructions && child.step(); ++k) {
  }
  child.kill();
  return true;
}

// The steps a case kills at: every one, or a spread of them from a seed.
struct Steps {
  std::mt19937 random;
  bool all = every_step();
  int stride;
  bool take(int k) { return all || k % stride == static_cast<int>(random() % stride) || k <= 2; }
  // Instructions past the system call, where a process writes memory others map.
  int past() { return std::uniform_int_distribution<int>(1, all ? 3000 : 600)(random); }
};

}  // namespace

// One builder killed as it returns from a system call of its build, or some
// instructions past it: the next constructor takes the build over, whatever was
// left half made, and the ring works in every place.
TEST(LocaleRingBuild, ABuilderKilledAtAnyStepIsTakenOver) {
  if (qt::kSanitized) GTEST_SKIP() << "traces forked children";
  for (const Geometry& g : {kPlain, kStamped}) {
    Steps steps{std::mt19937(g.stamped ? 82 : 28), every_step(), 8};
    int calls = 0;
    for (int k = 1;; ++k) {
      if (!steps.take(k)) continue;
      for (const bool past : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (g.stamped ? "stamped, " : "") << "killed at system call " << k
                                          << (past ? ", past it" : ""));
        qt::LocaleScratch dir;
        const std::string path = dir.ring_path("b");
        auto child = builder(path, g);
        if (!child.traced()) GTEST_SKIP() << "tracing is refused here";
        if (!kill_at(child, k, past ? steps.past() : 0)) {
          EXPECT_GT(calls, 100) << "the build makes more system calls than that";
          goto next_geometry;
        }
        calls = k;
        ASSERT_EQ(next_constructor_works(path, g), "");
      }
    }
  next_geometry:;
  }
}

// A builder killed at some step, then the one taking its build over killed at a
// step of its own: the constructor after them both finishes the build.
TEST(LocaleRingBuild, ABuilderTakingOverKilledInTurnIsTakenOver) {
  if (qt::kSanitized) GTEST_SKIP() << "traces forked children";
  Steps first{std::mt19937(78), every_step(), 80};
  Steps second{std::mt19937(87), false, every_step() ? 8 : 25};
  for (int k = 1;; ++k) {
    if (!first.take(k)) continue;
    bool first_finished = false;
    for (int j = 1;; ++j) {
      if (!second.take(j)) continue;
      SCOPED_TRACE(::testing::Message() << "first killed at system call " << k << ", second at " << j);
      qt::LocaleScratch dir;
      const std::string path = dir.ring_path("b");
      auto one = builder(path, kPlain);
      if (!one.traced()) GTEST_SKIP() << "tracing is refused here";
      if (!kill_at(one, k, 0)) {
        first_finished = true;
        break;
      }
      auto two = builder(path, kPlain);
      if (!kill_at(two, j, j % 3 == 0 ? second.past() : 0)) break;
      ASSERT_EQ(next_constructor_works(path, kPlain), "");
    }
    if (first_finished) break;
  }
}

// A builder stopped at a step of its build: another constructor waits for it
// rather than build beside it or refuse, and once the stopped one is killed,
// takes its build over.
TEST(LocaleRingBuild, ABuilderStoppedThenKilledIsWaitedForThenTakenOver) {
  if (qt::kSanitized) GTEST_SKIP() << "traces forked children";
  Steps steps{std::mt19937(33), every_step(), 23};
  qt::SharedWithChildren<std::array<char, 256>> answer;
  for (int k = 1;; ++k) {
    if (!steps.take(k)) continue;
    SCOPED_TRACE(::testing::Message() << "stopped at system call " << k);
    qt::LocaleScratch dir;
    const std::string path = dir.ring_path("b");
    auto stopped = builder(path, kPlain);
    if (!stopped.traced()) GTEST_SKIP() << "tracing is refused here";
    bool finished = false;
    for (int n = 0; n < k && !finished; ++n) finished = !stopped.run_past_next_syscall();
    if (finished) break;
    answer->fill(0);
    const pid_t next = qt::fork_child([&] {
      const std::string said = next_constructor_works(path, kPlain);
      std::strncpy(answer->data(), said.c_str(), answer->size() - 1);
      return said.empty() ? 0 : 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    stopped.kill();
    EXPECT_EQ(qt::wait_child(next, std::chrono::seconds(60)), 0) << answer->data();
  }
}

// A process killed while its drop removes the ring's names: the next constructor
// makes the ring afresh from what is left, taking no half-removed ring for damage.
TEST(LocaleRingBuild, ADropKilledAtAnyStepLeavesARingTheNextConstructorMakes) {
  if (qt::kSanitized) GTEST_SKIP() << "traces forked children";
  for (const Geometry& g : {kPlain, kStamped}) {
    Steps steps{std::mt19937(g.stamped ? 5 : 50), every_step(), 2};
    for (int k = 1;; ++k) {
      if (!steps.take(k)) continue;
      SCOPED_TRACE(::testing::Message() << (g.stamped ? "stamped, " : "") << "killed at system call " << k
                                        << " of the drop");
      qt::LocaleScratch dir;
      const std::string path = dir.ring_path("b");
      auto child = builder(path, g, /*then_drop=*/true);
      if (!child.traced()) GTEST_SKIP() << "tracing is refused here";
      ASSERT_TRUE(child.run_past_syscall(SYS_kill, child.pid()));
      if (!kill_at(child, k, 0)) break;
      ASSERT_EQ(next_constructor_works(path, g), "");
    }
  }
}

// A drop held just after it removed the tag cell, while a constructor makes the
// ring anew at the path: the constructor makes its own cells in place of the old
// ring's, and the drop, let go, leaves them be. The constructor refused the ring
// ("... was there before the tag cell beside it was made").
TEST(LocaleRingBuild, ADropUnderWayLeavesTheCellsOfARingMadeMeanwhile) {
  if (qt::kSanitized) GTEST_SKIP() << "traces forked children";
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("b");
  auto dropping = builder(path, kPlain, /*then_drop=*/true);
  if (!dropping.traced()) GTEST_SKIP() << "tracing is refused here";
  ASSERT_TRUE(dropping.run_past_syscall(SYS_kill, dropping.pid()));
  while (std::filesystem::exists(path + ".locale.tag.bin")) ASSERT_TRUE(dropping.run_past_next_syscall());
  auto made = LocaleAdaptiveRing::create(path, kPlain);
  ASSERT_TRUE(made) << made.error().debug() << " " << made.error().found;
  auto inode = [&](const char* cell) -> ino_t {
    struct stat st {};
    return ::stat((path + cell).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const std::array<ino_t, 2> cells{inode(".locale.gen.bin"), inode(".locale.gates.bin")};
  ASSERT_NE(cells[0], 0u);
  ASSERT_NE(cells[1], 0u);
  while (dropping.run_past_next_syscall()) {
  }
  EXPECT_EQ(inode(".locale.gen.bin"), cells[0]);
  EXPECT_EQ(inode(".locale.gates.bin"), cells[1]);
  EXPECT_TRUE(std::filesystem::exists(path + ".locale.tag.bin"));
}

// A builder killed holding the marker of the generation cell it was making, its pid
// then given to another process: two constructors at once both have the ring at
// once. The marker named its creator by pid alone, so the one taking the build over
// waited five seconds for the stranger, and the other, waiting for it, gave up
// ("waited for another process to finish making the file, and it never did").
TEST(LocaleRingBuild, ADeadBuildersMarkerIsTakenOverWhileAnotherProcessHasItsPid) {
  if (qt::kSanitized) GTEST_SKIP() << "traces forked children";
  if (::geteuid() != 0) GTEST_SKIP() << "handing a pid to another process needs root (ns_last_pid)";
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("b");
  auto child = builder(path, kPlain);
  if (!child.traced()) GTEST_SKIP() << "tracing is refused here";
  const pid_t dead = child.pid();
  while (!std::filesystem::exists(path + ".locale.gen.bin.building")) ASSERT_TRUE(child.run_past_next_syscall());
  child.kill();
  // The stranger starts a clock tick (10 ms) or more after the dead one did.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const pid_t stranger = qt::fork_child_at_pid(dead, []() -> int {
    for (;;) ::pause();
  });
  if (stranger < 0) GTEST_SKIP() << "the dead builder's pid could not be handed on";
  struct Answers {
    std::array<std::array<char, 200>, 2> said;
    std::array<std::atomic<long long>, 2> ms;
  };
  qt::SharedWithChildren<Answers> answers;
  std::vector<pid_t> constructors;
  for (int k = 0; k < 2; ++k) {
    constructors.push_back(qt::fork_child([&, k] {
      const auto t0 = std::chrono::steady_clock::now();
      RefusalNotes found;
      auto ring = LocaleAdaptiveRing::create(path, kPlain);
      answers->ms[k] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                           .count();
      const std::string said = ring ? "" : ring.error().debug() + " " + found.text();
      std::strncpy(answers->said[k].data(), said.c_str(), answers->said[k].size() - 1);
      if (ring) new SharedLocaleRing(std::move(*ring));  // kept: its drop would remove the names
      return ring ? 0 : 1;
    }));
  }
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(qt::wait_child(constructors[k], std::chrono::seconds(60)), 0) << answers->said[k].data();
    EXPECT_LT(answers->ms[k].load(), 3000) << "waited for the stranger with the dead builder's pid";
  }
  ::kill(stranger, SIGKILL);
  qt::wait_child(stranger);
  EXPECT_EQ(next_constructor_works(path, kPlain), "");
}

// A constructor taking a dead builder's build over that stops half-way (here told
// to stop while it waits for a marker another build of the file left) hands the
// build back as it found it: the constructor after it takes the build over and the
// ring works. It freed the builder word as if the ring were finished, so that every
// constructor after it refused the ring for good ("... stands without the
// generation cell that goes with it").
TEST(LocaleRingBuild, AConstructorThatStopsTakingABuildOverHandsItBack) {
  if (qt::kSanitized) GTEST_SKIP() << "traces forked children";
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("b");
  const std::string marker = path + ".locale.gen.bin.building";
  auto child = builder(path, kPlain);
  if (!child.traced()) GTEST_SKIP() << "tracing is refused here";
  while (!std::filesystem::exists(marker)) ASSERT_TRUE(child.run_past_next_syscall());
  child.kill();
  std::filesystem::resize_file(marker, 0);  // names nobody: waited on for five seconds
  {
    qt::StopAfter stop(std::chrono::milliseconds(300));
    const Interrupt interrupt(stop);
    AmbientInterrupt scope(interrupt);
    auto stopped = LocaleAdaptiveRing::create(path, kPlain);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().error, RingError::io(IoErrorKind::Interrupted));
  }
  std::filesystem::remove(marker);
  EXPECT_EQ(next_constructor_works(path, kPlain), "");
}
