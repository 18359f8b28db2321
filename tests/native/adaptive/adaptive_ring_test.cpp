// The adaptive ring's backings, peer table, constructors, removal passes and
// debug switch.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adaptive/run_alone.hpp"
#include "test_support.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/in_place_reset.hpp"
#include "vrel/adaptive/ring_debug.hpp"
#include "vrel/adaptive/ring_removal.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using L = PeerTableLayout;

namespace {

// A shared-memory prefix of this process and test, removed afterwards.
class ShmPrefix {
 public:
  // The process id keeps parallel test processes apart and the counter keeps prefixes within one
  // process apart. k is how many pair indexes the destructor clears, so it must exceed the highest
  // index a test creates.
  explicit ShmPrefix(std::uint64_t k = 16) : k_(k) {
    static std::atomic<int> n{0};
    prefix_ = "qtadapt_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
  }
  ~ShmPrefix() {
    RemovalReport r;
    // The report is dropped on purpose: most tests make fewer than k_ pairs, and the names that
    // were never made merely count as missing.
    remove_ring_shm_names(r, prefix_, k_);
  }
  const std::string& str() const { return prefix_; }
  bool exists(const std::string& suffix) const {
    return std::filesystem::exists("/dev/shm/quenlor_" + prefix_ + suffix);
  }

 private:
  std::string prefix_;
  std::uint64_t k_;
};

// The tests use this position as their evidence of a reset: it is 1 after one send and 0 once the
// shared ring has been started afresh.
std::uint64_t enqueue_position(const AdaptiveRing& r) { return r.vyukov().view().enqueue_position(); }

// Leaves out the published count and the generation, which differ from caller to caller and are
// checked there. The ASSERT in the loop returns from this helper alone, so the calling test
// carries on after a bad owner word.
void expect_fresh_table(const PeerTable& t) {
  EXPECT_EQ(std::memcmp(t.base(), "REEP", 4), 0);
  for (std::uint64_t i = 0; i < L::kOwnerWords; ++i) {
    ASSERT_EQ(t.owner_word(i).load(), L::kUnowned) << i;
  }
  EXPECT_EQ(t.producer_count().load(), 0u);
  EXPECT_EQ(t.consumer_count().load(), 0u);
}

// An empty result stands for "nothing was thrown", so comparing with "" asserts that a call went
// through. Exceptions not derived from std::exception pass on to the test.
template <class F>
std::string thrown(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Comparing inodes tells a file that was reset in place from one that was replaced under the same
// name. A missing file compares as false.
bool same_file(const std::string& a, ino_t inode) {
  struct stat st {};
  return ::stat(a.c_str(), &st) == 0 && st.st_ino == inode;
}
ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // When stat fails, the zeroed struct gives inode 0.
  return st.st_ino;
}

}  // namespace

TEST(AdaptiveRing, AnonymousHandleStartsAsTheDesignSays) {
  auto ring = AdaptiveRing::new_anonymous(3, 2, 8);
  ASSERT_TRUE(ring);
  const AdaptiveRing& r = **ring;
  EXPECT_EQ(r.max_producers(), 3u);
  EXPECT_EQ(r.max_consumers(), 2u);
  EXPECT_EQ(r.capacity(), 8u);
  // All ones differs from the table's generation of 1 checked further down, so a new handle has
  // not yet recorded the current generation as seen.
  EXPECT_EQ(r.seen_generation(), ~std::uint64_t{0});
  EXPECT_EQ(r.sole_consumer(), 0u);
  EXPECT_EQ(r.shape_tag(), 0u);
  EXPECT_EQ(r.walked_shapes(), 1u);
  EXPECT_TRUE(r.auto_shape());
  EXPECT_EQ(r.morph_refusals(), 0u);
  EXPECT_EQ(r.location().kind, RingLocation::Kind::Anonymous);
  EXPECT_EQ(r.location().description(), "an anonymous ring");
  // There is one MPSC and one MPMC ring for each possible producer, hence three of both for
  // max_producers = 3, and the same three in the published count.
  EXPECT_EQ(r.mpsc_rings()->rings.size(), 3u);
  EXPECT_EQ(r.mpmc_rings()->rings.size(), 3u);
  EXPECT_EQ(r.vyukov().capacity(), 8u);
  // The shared ring's base has to start on a 64-byte boundary even though no page-aligned file
  // lies behind it.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.vyukov().view().base()) % 64, 0u);
  expect_fresh_table(r.peers());
  EXPECT_EQ(r.peers().published_rings().load(), 3u);
  EXPECT_EQ(r.peers().generation().load(), 1u);
  EXPECT_FALSE(r.frames());
}

TEST(AdaptiveRing, CountAndCapacityChecksOfEveryConstructor) {
  qt::ScratchDir dir;
  ShmPrefix shm;
  const std::string base = dir.file("r");
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // These refusals arrive as exceptions, not as a RingError in the result, which is why the calls
  // go through thrown(). Attaching to files reports both counts with one assertion text, where the
  // other forms name the count at fault.
  const std::vector<Case> cases = {
      {"anonymous producers", [] { (void)AdaptiveRing::new_anonymous(0, 1, 8); }, "max_producers must be >= 1"},
      {"anonymous consumers", [] { (void)AdaptiveRing::new_anonymous(1, 0, 8); }, "max_consumers must be >= 1"},
      {"anonymous capacity", [] { (void)AdaptiveRing::new_anonymous(1, 1, 12); }, "capacity must be pow2 >= 2"},
      {"shm producers", [&] { (void)AdaptiveRing::create_shm(shm.str(), 0, 1, 8); }, "max_producers must be >= 1"},
      {"shm consumers", [&] { (void)AdaptiveRing::create_shm(shm.str(), 1, 0, 8); }, "max_consumers must be >= 1"},
      {"shm attach producers", [&] { (void)AdaptiveRing::attach_shm(shm.str(), 0, 1, 8); },
       "max_producers must be >= 1"},
      {"shm capacity", [&] { (void)AdaptiveRing::create_shm(shm.str(), 1, 1, 1); }, "capacity must be pow2 >= 2"},
      {"file attach producers", [&] { (void)AdaptiveRing::attach_files(base, 0, 1, 8); },
       "assertion failed: max_producers >= 1 && max_consumers >= 1"},
      {"file attach consumers", [&] { (void)AdaptiveRing::attach_files(base, 1, 0, 8); },
       "assertion failed: max_producers >= 1 && max_consumers >= 1"},
      {"file create capacity", [&] { (void)AdaptiveRing::create_files(base, 1, 1, 0); }, "capacity must be pow2 >= 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown(c.call), c.message) << c.what;
  // Nothing was made by a refused call.
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_FALSE(shm.exists("_peers"));
  // The file-creating form leaves its counts to its callers.
  EXPECT_EQ(thrown([&] { ASSERT_TRUE(AdaptiveRing::create_files(base, 0, 0, 8)); }), "");
}

TEST(AdaptiveRing, FilesCreateAttachAndKeepTheirNames) {
  qt::ScratchDir dir;
  const std::string base = dir.file("jobs");
  // Attaching never creates: with no files there yet it answers NotFound, and the create below
  // still finds an empty directory and builds the table itself.
  EXPECT_EQ(AdaptiveRing::attach_files(base, 2, 1, 8).error(), RingError::io(IoErrorKind::NotFound));
  {
    auto ring = AdaptiveRing::create_files(base, 2, 1, 8);
    ASSERT_TRUE(ring);
    EXPECT_TRUE((*ring)->peers().built());
    EXPECT_TRUE((*ring)->location().created);
    EXPECT_EQ((*ring)->location().description(), base);
    expect_fresh_table((*ring)->peers());
    EXPECT_EQ((*ring)->peers().published_rings().load(), 2u);
    EXPECT_EQ((*ring)->peers().generation().load(), 1u);
  }
  // Dropping the handle removed nothing; no marker or staging file is left.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"jobs.mpmc.0.bin", "jobs.mpmc.1.bin", "jobs.mpsc.0.bin",
                                                     "jobs.mpsc.1.bin", "jobs.peers.bin", "jobs.spsc.bin",
                                                     "jobs.vyukov.bin"}));
  // The table's size depends on neither the counts nor the capacity asked for here, as it equals
  // the fixed layout size that every attaching process maps.
  EXPECT_EQ(qt::file_size(base + ".peers.bin"), 68'160u);
  // 192 bytes of header and 8 slots of 64 bytes make 704, the size later tests give to planted
  // files so that their length alone does not turn them away.
  EXPECT_EQ(qt::file_size(base + ".vyukov.bin"), 192u + 64 * 8);

  auto attached = AdaptiveRing::attach_files(base, 2, 1, 8);
  ASSERT_TRUE(attached);
  EXPECT_FALSE((*attached)->location().created);
  EXPECT_FALSE((*attached)->peers().built());
  EXPECT_EQ((*attached)->mpsc_rings()->rings.size(), 2u);
  // Attaching touches neither the published count nor the generation.
  EXPECT_EQ((*attached)->peers().generation().load(), 1u);
  // The files were laid out for 8 slots, so asking for 16 is refused instead of mapping them with
  // the wrong shape.
  EXPECT_EQ(AdaptiveRing::attach_files(base, 2, 1, 16).error(), RingError::layout_mismatch());

  // A table that says no pair is published still opens pair 0.
  (*attached)->peers().published_rings().store(0);
  auto zero = AdaptiveRing::attach_files(base, 2, 1, 8);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->mpsc_rings()->rings.size(), 1u);
  EXPECT_EQ((*zero)->mpmc_rings()->rings.size(), 1u);
  // Pair 0 is required whatever the published count says: with the count still 0, losing one of
  // its files makes the attach fail.
  std::filesystem::remove(base + ".mpmc.0.bin");
  EXPECT_EQ(AdaptiveRing::attach_files(base, 2, 1, 8).error(), RingError::io(IoErrorKind::NotFound));
}

TEST(AdaptiveRing, SecondFileCreateRenewsOnlyTheSharedRingUnderAReader) {
  qt::ScratchDir dir;
  const std::string base = dir.file("r");
  auto first = AdaptiveRing::create_files(base, 1, 1, 64);
  ASSERT_TRUE(first);
  std::byte item[64] = {std::byte{7}};
  // Pushed into the SPSC ring so that the end of the test can tell a kept ring (length 2) from a
  // reset one (length 0).
  ASSERT_TRUE((*first)->spsc().try_push({item, 64}).value());
  ASSERT_TRUE((*first)->spsc().try_push({item, 64}).value());  // two items in the SPSC ring
  SlotPayload payload{};
  ASSERT_TRUE((*first)->vyukov().view().try_send(payload));
  ASSERT_EQ(enqueue_position(**first), 1u);
  // Taken before any further create, so that the checks at the end can show that all three files
  // were reused and not replaced.
  const ino_t spsc_inode = inode_of(base + ".spsc.bin");
  const ino_t peers_inode = inode_of(base + ".peers.bin");
  const ino_t vyukov_inode = inode_of(base + ".vyukov.bin");

  // A reader in another process touches every page of the ring's files while
  // the ring is built again and again under it.
  qt::SharedWithChildren<std::atomic<int>> ready;
  pid_t reader = qt::fork_child([&] {
    auto ring = AdaptiveRing::attach_files(base, 1, 1, 64);
    if (!ring) return 2;
    ready->store(1);
    std::uint64_t sum = 0;
    // Reading a mapped page that now lies beyond the end of its file raises SIGBUS, so a create
    // that truncated a file would kill this reader instead of letting it exit with 0.
    for (int i = 0; i < 200'000; ++i) {
      const auto& v = (*ring)->vyukov().view();
      sum += v.enqueue_position() + v.slot_sequence(i) + (*ring)->spsc().approx_len();
      sum += (*ring)->peers().generation().load();
    }
    // The sum keeps the reads in use, and since the generation is at least 1 it cannot stay 0
    // unless something was read wrongly. Exit codes 2 and 3 tell a failed attach from a zero sum.
    return sum == 0 ? 3 : 0;
  });
  while (ready->load() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) {
    auto again = AdaptiveRing::create_files(base, 1, 1, 64);
    ASSERT_TRUE(again);
    // The table from the first create is found finished each time, so none of these handles built
    // it; each one only steps the generation.
    EXPECT_FALSE((*again)->peers().built());
  }
  EXPECT_EQ(qt::wait_child(reader), 0);

  auto again = AdaptiveRing::create_files(base, 1, 1, 64);
  ASSERT_TRUE(again);
  EXPECT_EQ(enqueue_position(**again), 0u);   // the shared ring starts afresh ...
  EXPECT_EQ(enqueue_position(**first), 0u);   // ... in the very file the first handle maps
  EXPECT_EQ((*again)->spsc().approx_len(), 2u);  // the SPSC ring keeps its items
  EXPECT_TRUE(same_file(base + ".spsc.bin", spsc_inode));
  EXPECT_TRUE(same_file(base + ".peers.bin", peers_inode));
  EXPECT_TRUE(same_file(base + ".vyukov.bin", vyukov_inode));
  // One step from the first create, 50 from the loop and one from the last create make 52.
  // Attaching, as the reader did, adds none.
  EXPECT_EQ((*again)->peers().generation().load(), 52u);
}

TEST(AdaptiveRing, SharedRingFileThatIsNotOursIsLeftAlone) {
  qt::ScratchDir dir;
  const std::string base = dir.file("r");
  const std::string victim = dir.file("victim");
  // The length matches a shared ring of 8 slots (192 + 64 * 8), so the refusals below rest on what
  // the name is and what the file holds, not on its size.
  qt::write_file(victim, std::string(704, 'v'));
  ASSERT_EQ(::symlink(victim.c_str(), (base + ".vyukov.bin").c_str()), 0);
  // The symlink is not followed: opening it fails with ELOOP, and the victim behind it is never
  // reached.
  EXPECT_EQ(AdaptiveRing::create_files(base, 1, 1, 8).error(), RingError::io(IoErrorKind::FilesystemLoop));
  ::unlink((base + ".vyukov.bin").c_str());
  // A regular file of the right length but with foreign contents gets past the open and is refused
  // by its contents.
  qt::write_file(base + ".vyukov.bin", std::string(704, 'x'));
  EXPECT_EQ(AdaptiveRing::create_files(base, 1, 1, 8).error(), RingError::layout_mismatch());
  // Opening a FIFO can block until another process opens the other end, so this also checks that
  // the create comes back with an answer at all.
  ASSERT_EQ(::mkfifo((base + ".fifo.vyukov.bin").c_str(), 0600), 0);
  EXPECT_EQ(AdaptiveRing::create_files(base + ".fifo", 1, 1, 8).error(), RingError::layout_mismatch());
  EXPECT_EQ(qt::file_size(victim), 704u);
  // The size check above would miss an overwrite that kept the length, so the contents are read
  // back and compared as well.
  std::string text(704, '\0');
  FILE* f = std::fopen(victim.c_str(), "rb");
  std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  EXPECT_EQ(text, std::string(704, 'v'));
}

TEST(AdaptiveRing, EightProcessesRaceTheFileCreate) {
  qt::ScratchDir dir;
  const std::string base = dir.file("race");
  struct Tally {
    std::atomic<int> built;
    std::atomic<int> go;
  };
  // Children count in memory shared across the fork; in a private copy their increments would be
  // lost to the parent.
  qt::SharedWithChildren<Tally> tally;
  for (int round = 0; round < 20; ++round) {
    tally->built = 0;
    tally->go = 0;
    std::vector<pid_t> kids;
    for (int k = 0; k < 8; ++k) {
      kids.push_back(qt::fork_child([&] {
        // Each child spins here until all eight exist, so that the creates start close together
        // and not in the order of the forks.
        while (tally->go.load() == 0) {
        }
        auto ring = AdaptiveRing::create_files(base, 2, 2, 8);
        if (!ring) {
          std::fprintf(stderr, "create: %s\n", ring.error().debug().c_str());
          return 2;
        }
        if ((*ring)->peers().built()) tally->built.fetch_add(1);
        return 0;
      }));
    }
    tally->go = 1;
    for (pid_t kid : kids) ASSERT_EQ(qt::wait_child(kid), 0) << round;
    // Losing the race is not an error: all eight creates succeed, and only built() tells the one
    // that initialised the table from the seven that waited for it.
    EXPECT_EQ(tally->built.load(), 1) << round;
    auto ring = AdaptiveRing::attach_files(base, 2, 2, 8);
    ASSERT_TRUE(ring);
    // Every creator stepped the one table it saw.
    EXPECT_EQ((*ring)->peers().generation().load(), 8u) << round;
    expect_fresh_table((*ring)->peers());
    // This reset() belongs to the smart pointer inside the result: it drops the handle and its
    // mappings and leaves the files for the removal below.
    ring->reset();
    EXPECT_EQ(dir.entries().size(), 7u) << round;  // the ring's own files, no marker or staging file
    RemovalReport report;
    // The round has to end without files. Otherwise the next one would find a finished table, no
    // child would report built(), and the generation would go on from 8.
    remove_ring_files(report, base, 2);
    // Three single files (spsc, vyukov, peers) and two files for each of two pairs make 7.
    EXPECT_EQ(report.removed, 7u);
  }
}

TEST(AdaptiveRing, EightProcessesRaceTheSharedMemoryCreate) {
  ShmPrefix shm;
  struct Tally {
    std::atomic<int> built;
    std::atomic<int> go;
  };
  // Same race as with files, but on named shared memory: the counters need to be shared with the
  // children here too.
  qt::SharedWithChildren<Tally> tally;
  for (int round = 0; round < 20; ++round) {
    tally->built = 0;
    tally->go = 0;
    std::vector<pid_t> kids;
    for (int k = 0; k < 8; ++k) {
      kids.push_back(qt::fork_child([&] {
        while (tally->go.load() == 0) {
        }
        auto ring = AdaptiveRing::create_shm(shm.str(), 2, 2, 8);
        if (!ring) {
          std::fprintf(stderr, "create: %s\n", ring.error().debug().c_str());
          return 2;
        }
        if ((*ring)->peers().built()) tally->built.fetch_add(1);
        return 0;
      }));
    }
    tally->go = 1;
    for (pid_t kid : kids) ASSERT_EQ(qt::wait_child(kid), 0) << round;
    EXPECT_EQ(tally->built.load(), 1) << round;
    auto ring = AdaptiveRing::attach_shm(shm.str(), 2, 2, 8);
    ASSERT_TRUE(ring);
    // Eight creators again leave generation 8, which also shows that the previous round's table
    // was really gone.
    EXPECT_EQ((*ring)->peers().generation().load(), 8u) << round;
    EXPECT_EQ((*ring)->peers().published_rings().load(), 2u);
    expect_fresh_table((*ring)->peers());
    ring->reset();
    RemovalReport report;
    // The limit of 2 covers both pairs the round made. The count of 7 below is the three single
    // objects and four pair objects, so nothing carries over to the next round.
    remove_ring_shm_names(report, shm.str(), 2);
    EXPECT_EQ(report.removed, 7u);
    EXPECT_EQ(report.failed, 0u);
  }
}

TEST(AdaptiveRing, ThreadsBuildOneTableTogether) {
  qt::ScratchDir dir;
  ShmPrefix shm;
  std::atomic<int> built_files{0}, built_shm{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The creators share one process here, so the claim on the table must hold between handles of
    // a single process and not just between processes.
    threads.emplace_back([&] {
      auto f = AdaptiveRing::create_files(dir.file("t"), 2, 1, 8);
      auto s = AdaptiveRing::create_shm(shm.str(), 2, 1, 8);
      // An ASSERT inside the lambda returns from the lambda only. The thread then adds nothing to
      // the counters, and the failure is still recorded.
      ASSERT_TRUE(f && s);
      // built() converts to 0 or 1, so after the joins the sum is the number of threads that
      // initialised the table.
      built_files += (*f)->peers().built();
      built_shm += (*s)->peers().built();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(built_files.load(), 1);
  EXPECT_EQ(built_shm.load(), 1);
}

TEST(AdaptiveRing, SharedMemoryCreateAttachAndReset) {
  ShmPrefix shm;
  EXPECT_EQ(AdaptiveRing::attach_shm(shm.str(), 1, 1, 8).error(), RingError::io(IoErrorKind::NotFound));
  auto ring = AdaptiveRing::create_shm(shm.str(), 2, 1, 8);
  ASSERT_TRUE(ring);
  EXPECT_TRUE((*ring)->peers().built());
  EXPECT_EQ((*ring)->location().kind, RingLocation::Kind::SharedMemory);
  std::byte item[8] = {std::byte{1}};
  // One item is left in the SPSC ring: it proves that the attached handle sees the same memory and
  // later that the second create emptied it.
  ASSERT_TRUE((*ring)->spsc().try_push({item, 8}).value());
  auto attached = AdaptiveRing::attach_shm(shm.str(), 2, 1, 8);
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)->spsc().approx_len(), 1u);
  EXPECT_EQ((*attached)->mpmc_rings()->rings.size(), 2u);
  EXPECT_EQ(AdaptiveRing::attach_shm(shm.str(), 2, 1, 16).error(), RingError::layout_mismatch());
  // A second create resets every ring object; only the peer table survives.
  (*ring)->peers().producer_count().store(3);
  auto again = AdaptiveRing::create_shm(shm.str(), 2, 1, 8);
  ASSERT_TRUE(again);
  // Read through the older attached handle, so the ring was reset inside the object that handle
  // maps, not in a new object under the same name. File-backed rings differ: there a second create
  // keeps the SPSC items.
  EXPECT_EQ((*attached)->spsc().approx_len(), 0u);
  EXPECT_EQ((*again)->peers().producer_count().load(), 3u);
  // The first create left 1 and the second added one; the attach in between did not count.
  EXPECT_EQ((*again)->peers().generation().load(), 2u);
}

TEST(AdaptiveRing, SharedMemoryCreateRemovesAnEarlierRingsExtraPairs) {
  // Clearing 12 indexes lets the destructor reach the planted index 9, which the creates in this
  // test never remove.
  ShmPrefix shm(12);
  ASSERT_TRUE(AdaptiveRing::create_shm(shm.str(), 8, 1, 8));
  // Index 8 holds nothing, index 9 something: the sweep stops at 8.
  ASSERT_TRUE(shm_file_create_named(shm.str() + "_mpsc_9", 64));
  // Two pairs are kept and the sweep starts at index 2. It removes 2 to 7 and ends at 8, where
  // neither name exists, so it never looks at 9.
  ASSERT_TRUE(AdaptiveRing::create_shm(shm.str(), 2, 1, 8));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(shm.exists("_mpsc_" + std::to_string(i))) << i;
  for (int i = 2; i < 9; ++i) {
    EXPECT_FALSE(shm.exists("_mpsc_" + std::to_string(i))) << i;
    EXPECT_FALSE(shm.exists("_mpmc_" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(shm.exists("_mpsc_9"));
}

TEST(AdaptiveRing, SharedMemoryLeftoverThatCannotBeRemovedFailsTheCreate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's object";
  ShmPrefix shm;
  // Four pairs made by root and two asked for by the child leave pairs 2 and 3 as extras to sweep,
  // so _mpsc_2 is the first name the child fails to remove.
  ASSERT_TRUE(AdaptiveRing::create_shm(shm.str(), 4, 1, 8));
  // /dev/shm is sticky: a non-root process cannot unlink root's objects.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Standard error is redirected before the privileges are dropped so that the parent can read the
  // message. The exit codes tell the failures apart: 9 for not dropping privileges, 2 for a create
  // that succeeded, 3 for a different error.
  pid_t child = qt::fork_child([&] {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (!qt::drop_to_nobody()) return 9;
    auto ring = AdaptiveRing::create_shm(shm.str(), 2, 1, 8);
    if (ring) return 2;
    return ring.error() == RingError::io(IoErrorKind::PermissionDenied) ? 0 : 3;
  });
  ::close(pipe_fds[1]);
  EXPECT_EQ(qt::wait_child(child), 0);
  std::string err(512, '\0');
  // The parent has closed its own write end, so a child that printed nothing gives end of file
  // here and not an endless wait. A read error of -1 is raised to 0, because as a size it would
  // become a huge number.
  err.resize(std::max<ssize_t>(0, ::read(pipe_fds[0], err.data(), err.size())));
  ::close(pipe_fds[0]);
  // Root's object is not the child's to remove: left, and named with its owner.
  EXPECT_EQ(err, "quenlor: a ring created over an earlier one of " + shm.str() + " could not remove " + shm.str() +
                     "_mpsc_2: PermissionDenied /dev/shm/quenlor_" + shm.str() + "_mpsc_2 belongs to another user, " +
                     "root (uid 0); it is left as it is\n");
  EXPECT_TRUE(shm.exists("_mpsc_2"));
}

TEST(AdaptiveRing, SharedMemoryOfAnotherUserIsNeverAttached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's object";
  ShmPrefix shm;
  ASSERT_TRUE(AdaptiveRing::create_shm(shm.str(), 1, 1, 8));
  // Only the peer table changes hands; the other objects still belong to root. One foreign object
  // is enough to refuse the ring.
  ASSERT_EQ(::chown(("/dev/shm/quenlor_" + shm.str() + "_peers").c_str(), 65534, 65534), 0);
  // Root may open any object, so the kernel would have let this through: the refusal comes from
  // the ring's own comparison of owners, and it holds for attach and create alike.
  EXPECT_EQ(AdaptiveRing::attach_shm(shm.str(), 1, 1, 8).error(), RingError::io(IoErrorKind::PermissionDenied));
  EXPECT_EQ(AdaptiveRing::create_shm(shm.str(), 1, 1, 8).error(), RingError::io(IoErrorKind::PermissionDenied));
}

TEST(AdaptiveRing, SharedMemoryObjectOfAnotherKindIsNotReset) {
  ShmPrefix shm;
  // The object takes the SPSC ring's name before the ring exists, so the create comes upon it as
  // if it were an earlier ring to reset.
  auto planted = shm_file_create_named(shm.str() + "_spsc", 704);
  ASSERT_TRUE(planted);
  std::memset(planted->base(), 'z', 704);
  EXPECT_EQ(AdaptiveRing::create_shm(shm.str(), 1, 1, 8).error(), RingError::layout_mismatch());
  // The mapping made before the create still shows the fill byte at offset 100, so the refusal
  // came before anything was written there.
  EXPECT_EQ(static_cast<char>(planted->base()[100]), 'z');
}

// A reset in place that finds another creator's claim (1) waits for it, as long as
// a creator is given (5 s), unless the caller's ambient interrupt asks first: then it
// answers Stopped and writes nothing, the claim left where it was.
TEST(InPlaceReset, AWaitForAnotherCreatorStopsOnTheInterrupt) {
  // std::atomic_ref on a 64-bit word needs the word aligned to 8 bytes, which a plain byte array
  // does not promise.
  alignas(8) std::byte memory[64] = {};
  std::atomic_ref(*reinterpret_cast<std::uint64_t*>(memory)).store(1);
  bool ran = false;
  qt::StopAfter soon(std::chrono::milliseconds(100));
  const Interrupt stop(soon);
  const AmbientInterrupt ambient(stop);
  const auto start = std::chrono::steady_clock::now();
  // The body assigns and returns true in one expression, so ran shows whether it was entered at
  // all. With -1 there is no file behind the memory.
  EXPECT_EQ(reset_in_place(-1, memory, SharedRingLayout::kMagic, [&] { return ran = true; }), ResetOutcome::Stopped);
  // The interrupt fires after 0.1 s and the full wait would take 5 s, so a limit of 4 s tells the
  // two apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(ran);
  EXPECT_EQ(std::atomic_ref(*reinterpret_cast<std::uint64_t*>(memory)).load(), 1u);
}

namespace {

// A fresh file of one page at `path`, mapped shared: what an in-place reset is given.
struct ScratchPage {
  // Failures leave base null and do not throw, so a test must check mapped() before it uses the
  // page. O_EXCL refuses a path that already exists.
  explicit ScratchPage(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    // Growing a new file fills it with zeros, so the claim word at its start reads 0, neither
    // claimed nor finished. After a failure here the destructor still closes the descriptor.
    if (fd < 0 || ::ftruncate(fd, kBytes) != 0) return;
    void* mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem != MAP_FAILED) base = static_cast<std::byte*>(mem);
  }
  // Each resource is released only if it was obtained, since construction may have stopped after
  // the open or after a failed mapping.
  ~ScratchPage() {
    if (base != nullptr) ::munmap(base, kBytes);
    if (fd >= 0) ::close(fd);
  }
  // A copy would unmap the page and close the descriptor a second time.
  ScratchPage(const ScratchPage&) = delete;
  ScratchPage& operator=(const ScratchPage&) = delete;
  bool mapped() const noexcept { return base != nullptr; }

  static constexpr std::size_t kBytes = 4096;
  int fd;
  std::byte* base = nullptr;
};

}  // namespace

// A body that stops (its loop told to by the ambient interrupt) leaves the claim taken
// and no magic, as a builder that died there: the next reset, finding the lock free,
// takes it over and finishes. Memory of another kind is NotOurs, untouched.
TEST(InPlaceReset, AStoppedBodyLeavesTheClaimForTheNextReset) {
  qt::ScratchDir dir;
  const ScratchPage page(dir.file("stopped"));
  ASSERT_TRUE(page.mapped());
  const int fd = page.fd;
  std::byte* const base = page.base;
  // The claim shares the first 8 bytes with the magic: 1 while a builder is at work, the magic
  // once it has finished.
  auto claim = [&] { return std::atomic_ref(*reinterpret_cast<std::uint64_t*>(base)).load(); };
  // A body that returns false reports that it stopped early, so the magic is withheld and the word
  // stays at 1.
  EXPECT_EQ(reset_in_place(fd, base, SharedRingLayout::kMagic, [] { return false; }), ResetOutcome::Stopped);
  EXPECT_EQ(claim(), 1u);
  // The word still reads 1, but no one holds the lock on the file, so this call runs its body at
  // once and does not sit out the 5 s.
  EXPECT_EQ(reset_in_place(fd, base, SharedRingLayout::kMagic, [] { return true; }), ResetOutcome::Done);
  EXPECT_TRUE(SharedRingLayout::kMagic.matches(base));
  // A value that is neither 0, nor 1, nor the magic marks memory of another kind; the checks below
  // want it refused with the body not run and the word unchanged.
  std::atomic_ref(*reinterpret_cast<std::uint64_t*>(base)).store(0x7777);
  bool ran = false;
  EXPECT_EQ(reset_in_place(fd, base, SharedRingLayout::kMagic, [&] { return ran = true; }), ResetOutcome::NotOurs);
  EXPECT_FALSE(ran);
  EXPECT_EQ(claim(), 0x7777u);
}

// A claim (1) is a builder's only while it holds the build lock: one held by a live
// process is waited for, and once that process is killed (its lock gone with its
// descriptors) the claim is taken over well inside the 5 s given a live builder.
TEST(InPlaceReset, AClaimIsTakenOverOnceItsBuilderHasDied) {
  qt::ScratchDir dir;
  const std::string path = dir.file("claimed");
  const ScratchPage page(path);
  ASSERT_TRUE(page.mapped());
  const int fd = page.fd;
  std::byte* const base = page.base;
  // Set before the fork, so the parent's first reset meets a claimed word whichever process runs
  // first.
  std::atomic_ref(*reinterpret_cast<std::uint64_t*>(base)).store(1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t builder = ::fork();
  if (builder == 0) {  // a builder inside its claim: its own description, locked
    // A descriptor inherited through fork shares the parent's open file description. Opening the
    // path again gives the child one of its own, so that its lock stands against the parent's.
    const int own = ::open(path.c_str(), O_RDWR);
    const BuildLock lock(own);
    const char held = lock.held() ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(builder, 0);
  char held = 0;
  // Blocks until the child has tried for the lock. Without this handshake the reset below could
  // run before the lock is held and take the claim over too early.
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  bool ran = false;
  {
    // Long enough to show that the reset waits while the builder lives: it has to end by the
    // interrupt after 0.3 s, with the body not run.
    qt::StopAfter soon(std::chrono::milliseconds(300));
    const Interrupt stop(soon);
    const AmbientInterrupt ambient(stop);
    EXPECT_EQ(reset_in_place(fd, base, SharedRingLayout::kMagic, [&] { return ran = true; }), ResetOutcome::Stopped);
    EXPECT_FALSE(ran);
  }
  ::kill(builder, SIGKILL);  // not reaped yet: its lock is gone all the same
  {
    // Kept below the 5 s a live builder is given, so Done within this time can only come from
    // finding the lock free, not from the wait running out.
    qt::StopAfter patience(std::chrono::seconds(3));
    const Interrupt stop(patience);
    const AmbientInterrupt ambient(stop);
    EXPECT_EQ(reset_in_place(fd, base, SharedRingLayout::kMagic, [&] { return ran = true; }), ResetOutcome::Done);
    EXPECT_TRUE(ran);
  }
  EXPECT_TRUE(SharedRingLayout::kMagic.matches(base));
  ::waitpid(builder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(PeerTable, InitOrWaitRefusesShortAndUnfinishedTables) {
  // Eight bytes short of the layout: the size has to be refused before any field near the end of
  // the table is touched.
  auto short_map = AnonymousMapping::map(L::kBytes - 8);
  ASSERT_TRUE(short_map);
  EXPECT_EQ(peer_table_init_or_wait(std::move(*short_map)).error(), RingError::layout_mismatch());
  // A builder that claimed the word and never finished: the polls run out.
  auto stuck = AnonymousMapping::map(L::kBytes);
  ASSERT_TRUE(stuck);
  std::memcpy(stuck->base(), "\x01\0\0\0", 4);
  EXPECT_EQ(peer_table_init_or_wait(std::move(*stuck)).error(), RingError::layout_mismatch());
  auto fresh = AnonymousMapping::map(L::kBytes);
  ASSERT_TRUE(fresh);
  auto table = peer_table_init_or_wait(std::move(*fresh));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->built());
  expect_fresh_table(*table);
  // Raising answers true only when it moves the count up. A later 3 is below 5, so it answers
  // false and the count stays, which keeps a slower publisher from hiding pairs others have
  // announced.
  EXPECT_TRUE(table->raise_published(5));
  EXPECT_FALSE(table->raise_published(3));
  EXPECT_EQ(table->published_rings().load(), 5u);
}

TEST(RingRemoval, TallyOfEachName) {
  qt::ScratchDir dir;
  const std::string base = dir.file("gone");
  ASSERT_TRUE(AdaptiveRing::create_files(base, 2, 1, 8));
  RemovalReport report;
  // Asked for 6 pairs where 2 exist: the call goes through every index up to the limit and counts
  // each absent name as missing, not as failed.
  remove_ring_files(report, base, 6);
  // ".frames.bin" and ".ordering.bin" were never made, nor pairs 2 to 5.
  EXPECT_EQ(report.removed, 7u);
  // Two optional files and two names for each of the four absent pairs, 10 in all.
  EXPECT_EQ(report.missing, 2u + 8u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_FALSE(report.first_failure);
  EXPECT_TRUE(dir.entries().empty());

  RemovalReport nul;
  // The explicit length keeps the NUL inside the string. A C path call would stop at it and act on
  // the file "a", so the name has to be refused before it gets that far.
  remove_file_reporting(nul, std::string("a\0b", 3));
  remove_file_reporting(nul, dir.file("never"));
  EXPECT_EQ(nul.failed, 1u);
  EXPECT_EQ(nul.missing, 1u);
  ASSERT_TRUE(nul.first_failure);
  EXPECT_EQ(nul.first_failure->text, "file name contained an unexpected NUL byte");
  EXPECT_EQ(nul.first_failure->kind, IoErrorKind::InvalidInput);

  ShmPrefix shm;
  ASSERT_TRUE(AdaptiveRing::create_shm(shm.str(), 2, 1, 8));
  RemovalReport names;
  // The named objects give the same tally as the files, 7 removed and 10 missing, so both forms go
  // through the same set of names.
  remove_ring_shm_names(names, shm.str(), 6);
  EXPECT_EQ(names.removed, 7u);
  EXPECT_EQ(names.missing, 10u);
  EXPECT_FALSE(shm.exists("_peers"));
}

// A teardown removes the pairs a handle holds, then those it finds beyond them,
// stopping at the first index with neither name: what the peer table says plays
// no part, so a table claiming 2^32 - 1 pairs ends the pass as quickly.
TEST(RingRemoval, ATeardownRemovesThePairsItHoldsAndThoseFoundBeyond) {
  qt::ScratchDir dir;
  const std::string base = dir.file("held");
  auto ring = AdaptiveRing::create_files(base, 2, 1, 8);
  ASSERT_TRUE(ring);
  ASSERT_TRUE((*ring)->publish_rings(5));  // pairs 2 to 4, as other handles publish them
  (*ring)->peers().published_rings().store(UINT32_MAX);  // a damaged table
  ASSERT_TRUE(AdaptiveRing::create_files(dir.file("stray"), 1, 1, 8));
  // Pairs 0 to 4 exist and 5 and 6 do not, so index 7 lies past a gap and the pass must not reach
  // it.
  std::filesystem::rename(dir.file("stray.mpsc.0.bin"), ring_pair_file(base, "mpsc", 7));  // past a gap
  RemovalReport report;
  remove_ring_files_held(report, base, 2);
  EXPECT_EQ(report.removed, 3u + 2u * 5u);  // spsc, vyukov, peers and pairs 0 to 4
  EXPECT_EQ(report.missing, 2u + 2u);       // frames, ordering and pair 5
  EXPECT_EQ(report.failed, 0u);
  EXPECT_TRUE(std::filesystem::exists(ring_pair_file(base, "mpsc", 7)));

  ShmPrefix shm;
  auto objects = AdaptiveRing::create_shm(shm.str(), 3, 1, 8);
  ASSERT_TRUE(objects);
  (*objects)->peers().published_rings().store(UINT32_MAX);
  RemovalReport names;
  // Only one pair is said to be held although three exist: pairs 1 and 2 are found by looking
  // beyond it, which makes 3 single names and 6 pair names.
  remove_ring_shm_names_held(names, shm.str(), 1);
  EXPECT_EQ(names.removed, 3u + 2u * 3u);
  EXPECT_FALSE(shm.exists("_mpmc_2"));
  RemovalReport limit;
  // A held count is tried index by index without stopping at gaps, so it must be capped. Five
  // single names and two per possible producer id are all that get looked up.
  remove_ring_files_held(limit, dir.file("none"), UINT64_MAX);  // held counts stop at the ids too
  EXPECT_EQ(limit.missing, 5u + 2u * L::kMaxProducers);
}

// A teardown given the files its handle maps removes each such name only while it
// still holds that file: one made afresh there since (by another handle of ours)
// stays; a name the handle never mapped goes by its owner and kind, as before.
TEST(RingRemoval, ATeardownGivenWhatItMapsLeavesANameMadeAfreshSince) {
  qt::ScratchDir dir;
  const std::string base = dir.file("mapped");
  auto ring = *AdaptiveRing::create_files(base, 2, 1, 8);
  // Adds the ".ordering.bin" file that appears in the list of mapped names below.
  ASSERT_TRUE(ring->add_stamps(std::nullopt));
  // Three pairs are made only so that an "mpsc.2" file exists to be moved next to the ring, just
  // past the two pairs it holds.
  ASSERT_TRUE(AdaptiveRing::create_files(dir.file("other"), 3, 1, 8));
  std::filesystem::rename(dir.file("other.mpsc.2.bin"), ring_pair_file(base, "mpsc", 2));  // never mapped here
  // Taken before any file is replaced: the identities recorded here are what the teardown compares
  // with the files it finds under the names.
  MappedFiles mapped = ring->mapped_files();
  std::vector<std::string> names;
  for (const auto& [name, identity] : mapped.files) names.push_back(name.substr(base.size()));
  EXPECT_EQ(names, (std::vector<std::string>{".spsc.bin", ".vyukov.bin", ".ordering.bin", ".mpsc.0.bin",
                                              ".mpsc.1.bin", ".mpmc.0.bin", ".mpmc.1.bin", ".peers.bin"}));
  // The ring stays open and still maps the old files, so their inode numbers remain in use and the
  // new files cannot be given the same ones.
  for (const std::string& afresh : {base + ".spsc.bin", ring_pair_file(base, "mpmc", 1)}) {
    std::filesystem::remove(afresh);
    std::ofstream(afresh) << "made afresh";
  }
  RemovalReport report;
  remove_ring_files_held(report, base, 2, mapped);
  EXPECT_EQ(report.left, 2u);
  EXPECT_EQ(report.removed, 7u);  // the six others it maps, and the pair found beyond
  EXPECT_EQ(report.failed, 0u);
  ASSERT_TRUE(report.first_left);
  // ".spsc.bin" comes before the pair names in the pass, so it is the first of the two names to be
  // left.
  EXPECT_EQ(report.first_left->name, base + ".spsc.bin");
  std::vector<std::string> left;
  for (const std::string& name : dir.entries()) {
    // The directory also holds the files of the ring "other", which this teardown must not count.
    if (name.starts_with("mapped")) left.push_back(name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"mapped.mpmc.1.bin", "mapped.spsc.bin"}));
  EXPECT_TRUE(AdaptiveRing::new_anonymous(1, 1, 8).value()->mapped_files().files.empty());
}

// Files join the parts with dots and end in ".bin", shared-memory names use underscores and no
// ending, and the index is written without padding. Processes find each other's rings by these
// names, so a change would part old handles from new ones.
TEST(RingRemoval, NameOrder) {
  EXPECT_EQ(ring_pair_file("/x/b", "mpsc", 3), "/x/b.mpsc.3.bin");
  EXPECT_EQ(ring_pair_shm("n", "mpmc", 12), "n_mpmc_12");
}

TEST(RingErrors, DebugForms) {
  EXPECT_EQ(RegistrationError::of(RegistrationError::Code::TooManyConsumers).debug(), "TooManyConsumers");
  EXPECT_EQ(CapacityRingError::invalid_capacity().debug(), "InvalidCapacity");
  // A wrapped error keeps its origin in the text: a ring failure prints inside Ring(...), a
  // registration failure inside Adaptive(...).
  EXPECT_EQ(CapacityRingError::from(RingError::io(IoErrorKind::NotFound)).debug(), "Ring(IoError(NotFound))");
  EXPECT_EQ(CapacityRingError::from(RegistrationError::of(RegistrationError::Code::GrowthFailed)).debug(),
            "Adaptive(GrowthFailed)");
  EXPECT_EQ(CapacityRingError::cannot_shrink(5, 4).debug(), "CannotShrinkInFlight { in_flight: 5, new_capacity: 4 }");
  EXPECT_EQ(RingError::of(RingError::Code::NotDrainer).debug(), "NotDrainer");
  EXPECT_EQ(ring_shape_name(RingShape::Vyukov), "Vyukov");
  EXPECT_EQ(parse_ring_shape("Mpmc"), RingShape::Mpmc);
  // Names match by exact case, and an unknown one gives nullopt, while an unknown tag in the next
  // check throws.
  EXPECT_EQ(parse_ring_shape("mpmc"), std::nullopt);
  EXPECT_EQ(thrown([] { (void)ring_shape_name(4); }), "AdaptiveRing shape_tag corrupted: 4");
}

// The body of the next test, in a process of its own.
TEST(RingDebug, SwitchAlone) {
  // Skipped in an ordinary run, because it changes the environment and ends the whole process,
  // which would cut off the tests after it.
  if (!qt::alone_here("RingDebug.SwitchAlone")) GTEST_SKIP() << "run by the next test";
  // The first call fixes the answer for this process; the variable is then flipped, and the second
  // call has to agree with the first.
  const bool first = ring_debug_enabled();
  // A later change is not seen.
  if (std::getenv("QUENLOR_RING_DEBUG")) ::unsetenv("QUENLOR_RING_DEBUG"); else ::setenv("QUENLOR_RING_DEBUG", "", 1);
  if (ring_debug_enabled() != first) std::_Exit(4);
  if (first) ring_debug_print("morph Spsc -> Mpsc");
  // The exit status carries the result: 1 for on, 0 for off and 4 for an answer that changed.
  // _Exit leaves before the test framework can report a status of its own.
  std::_Exit(first ? 1 : 0);
}

TEST(RingDebug, SwitchIsReadOncePerProcess) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  // Being set is what counts, so an empty value turns the switch on, while a value that is not
  // valid UTF-8 is treated like an unset one.
  for (const Case& c : {Case{"", true}, Case{"1", true}, Case{nullptr, false}, Case{"\xff", false}}) {
    pid_t child = 0;
    auto [status, err] = qt::run_alone("RingDebug.SwitchAlone", c.value, &child);
    EXPECT_EQ(status, c.on ? 1 : 0) << (c.value ? c.value : "unset") << err;
    if (c.on) {
      // The printed line must carry the child's own process id, which run_alone hands back through
      // the pointer.
      EXPECT_NE(err.find("quenlor ring [pid " + std::to_string(child) + "]: morph Spsc -> Mpsc\n"), std::string::npos) << err;
    }
  }
}
