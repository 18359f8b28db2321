/*
 * Checks named shared memory objects and the holder slots kept inside them or inside a mapped
 * file. The first tests cover how a key becomes an object name, which arguments and sizes are
 * refused, and which handle removes the name when it is released. The later ones place a
 * HoldersRegion over a mapping, take slots in it, and check when a release or a removal treats the
 * region as finished. Two mappings of one object stand in for two holders, so a slot taken through
 * one is seen through the other.
 */
#include "vrel/files/shm_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/files/holders_region.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

// A key of this test process, removed before and after the test.
class ShmKey {
 public:
  // The process id keeps test runs at the same time apart. The removal clears what an earlier
  // process with the same id may have left; its result is dropped because finding nothing is the
  // usual case.
  explicit ShmKey(const char* what) : key_("test-" + std::to_string(::getpid()) + "-" + what) { (void)shm_file_remove(key_); }
  ~ShmKey() { (void)shm_file_remove(key_); }
  const std::string& key() const { return key_; }
  // shm_file_create_or_open takes this full object name, while shm_file_open,
  // shm_file_create_named and shm_file_remove take the plain key.
  std::string name() const { return shm_object_name(key_); }

 private:
  std::string key_;
};

// Asks for 1 byte because an object longer than the size asked for still opens. The probe does not
// own the object, so letting go of it leaves the name in place. Any failure to open counts as
// absent.
bool exists(const ShmKey& k) {
  auto probe = shm_file_open(k.key(), 1);
  return probe.has_value();
}

}  // namespace

TEST(ShmFile, ObjectNames) {
  EXPECT_EQ(shm_object_name("ring/a"), "/quenlor_ring_a");
  // Both kinds of slash become an underscore, so these two keys name the same object; dots and
  // spaces stay as they are.
  EXPECT_EQ(shm_object_name("a/b"), shm_object_name("a\\b"));
  EXPECT_EQ(shm_object_name("a/b"), "/quenlor_a_b");
  EXPECT_EQ(shm_object_name("x.y z"), "/quenlor_x.y z");
}

TEST(ShmFile, RefusedArguments) {
  // The explicit length keeps the nul byte inside the view. The position in the error counts from
  // the start of the object name: 9 characters of "/quenlor_" and then "ab" put the nul at 11.
  auto nul = shm_file_open(std::string_view("ab\0c", 4), 8);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(nul.error().text(), "nul byte found in provided data at position: 11");

  // A size of 0 is thrown as a logic_error, whereas the other refusals in this test come back as
  // values.
  try {
    (void)shm_file_create_named("anything", 0);
    FAIL() << "a size of 0 was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "ShmFile size must be > 0");
  }

  ShmKey k("missing");
  auto missing = shm_file_open(k.key(), 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  auto removed = shm_file_remove(k.key());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), IoErrorKind::NotFound);
}

TEST(ShmFile, SizesOfExistingObjects) {
  ShmKey k("sizes");
  // The last argument only concerns an object that is already there; the handle that creates one
  // owns it even with false.
  auto first = shm_file_create_or_open(k.name(), 100, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->owner());
  EXPECT_EQ(first->len(), 100u);

  auto too_short = shm_file_open(k.key(), 200);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(too_short.error().text(), k.name() + " holds 100 bytes where 200 were expected");

  auto grown = shm_file_create_or_open(k.name(), 300, false);  // extends the shorter object
  ASSERT_TRUE(grown);
  EXPECT_FALSE(grown->owner());
  std::memset(grown->base(), 0x5A, 300);
  auto smaller = shm_file_open(k.key(), 50);  // a longer object maps only the size
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->len(), 50u);
  EXPECT_EQ(smaller->base()[49], std::byte{0x5A});
}

TEST(ShmFile, OnlyTheOwnerRemovesTheName) {
  ShmKey k("owner");
  {
    auto named = shm_file_create_named(k.key(), 64);
    ASSERT_TRUE(named);
    EXPECT_FALSE(named->owner()) << "created by name, owned by nobody";
  }
  EXPECT_TRUE(exists(k));
  {
    auto opened = shm_file_open(k.key(), 64);
    // Unlike the plain open above, this takes over ownership of an object that exists, so the name
    // goes when this handle does.
    auto adopted = shm_file_create_or_open(k.name(), 64, /*own_existing=*/true);
    ASSERT_TRUE(opened && adopted);
    EXPECT_FALSE(opened->owner());
    EXPECT_TRUE(adopted->owner());
    opened->release();
    EXPECT_TRUE(exists(k));
  }
  EXPECT_FALSE(exists(k)) << "the owning handle removed the name on release";
}

TEST(ShmFile, RacingCreatorsOfANewObjectHaveOneOwner) {
  ShmKey k("race-new");
  constexpr int kProcs = 6;
  struct Shared {
    std::atomic<int> go{0}, attached{0}, owners{0};
  };
  SharedWithChildren<Shared> sh;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    kids.push_back(fork_child([&] {
      while (sh->go.load() == 0) std::this_thread::yield();
      auto shm = shm_file_create_or_open(k.name(), 4096, false);
      if (!shm) return 2;
      // Adds 1 for an owner and 0 for the others, so the sum is the number of owners.
      sh->owners.fetch_add(shm->owner());
      // The first four bytes of the object serve as the counter. A new shared memory object reads
      // as zeros, so six processes on one object bring it to 6; with two objects, neither would
      // get there.
      auto& count = *reinterpret_cast<std::atomic<std::uint32_t>*>(shm->base());
      count.fetch_add(1);
      sh->attached.fetch_add(1);
      // Everyone keeps the object until all have attached, so no late creator starts
      // afresh; then each must see every increment in the one object.
      while (sh->attached.load() < kProcs) std::this_thread::yield();
      return count.load() == kProcs ? 0 : 3;
    }));
  }
  sh->go.store(1);
  for (pid_t kid : kids) EXPECT_EQ(wait_child(kid, 20s), 0);
  EXPECT_EQ(sh->owners.load(), 1);
  EXPECT_FALSE(exists(k)) << "the owner's release removed the name";
}

// ---- holders regions ---------------------------------------------------------------

TEST(HoldersRegion, LastHolderReportsTheRegionEmpty) {
  // 64 bytes in front and then three slots of 64 bytes, 256 in all; the region is given the same
  // 64 and 3.
  ShmKey k("region");
  auto a_shm = shm_file_create_or_open(k.name(), 64 + 3 * 64, false);
  auto b_shm = shm_file_open(k.key(), 64 + 3 * 64);
  ASSERT_TRUE(a_shm && b_shm);
  HoldersRegion a(std::move(*a_shm), 64, 3);
  HoldersRegion b(std::move(*b_shm), 64, 3);
  a.own_slot = holders_take_reclaiming(a.slots()).value();
  b.own_slot = holders_take_reclaiming(b.slots()).value();
  EXPECT_EQ(*a.own_slot, 0u);
  EXPECT_EQ(*b.own_slot, 1u);

  EXPECT_FALSE(holders_release_slot(a)) << "b still holds";
  EXPECT_FALSE(holders_release_slot(a)) << "a second release";
  b.keep = true;
  // a has already let go, so b is the last holder and only keep makes the answer false.
  EXPECT_FALSE(holders_release_slot(b)) << "a kept region is never reported empty";
  b.keep = false;
  b.own_slot = holders_take_reclaiming(b.slots()).value();
  // A dead holder does not keep the region alive: the release sweeps it.
  a.slots()[2].owner.store(static_cast<std::uint32_t>(-3));
  // A value other than 0 marks the slot as taken. Left at 0, the slot would look free and the
  // release would have no dead holder to sweep.
  a.slots()[2].value.store(5);
  EXPECT_TRUE(holders_release_slot(b));
}

TEST(HoldersRegion, SlotsMustFitTheMapping) {
  ShmKey k("fit");
  auto shm = shm_file_create_named(k.key(), 64 + 2 * 64);
  ASSERT_TRUE(shm);
  // Three slots need 64 + 3 * 64 = 256 bytes, but the mapping has 192.
  EXPECT_THROW(HoldersRegion(std::move(*shm), 64, 3), std::logic_error);
}

TEST(HoldersRegion, RemovalByTheLastHolder) {
  {
    ShmKey k("remove");
    // This handle does not own the name, so its disappearance below is the work of
    // holders_region_remove.
    auto shm = shm_file_create_named(k.key(), 128);
    ASSERT_TRUE(shm);
    HoldersRegion region(std::move(*shm), 64, 1);
    region.own_slot = holders_take_reclaiming(region.slots()).value();
    EXPECT_TRUE(holders_region_remove(region));
    EXPECT_FALSE(exists(k));
    EXPECT_TRUE(region.slots().empty());
  }
  quenlor::testing::ScratchDir dir;
  const std::string path = dir.file("holders.bin");
  for (bool present : {true, false}) {
    quenlor::testing::write_file(path, std::string());
    auto mapped = map_in_place(path, 128, Magic::text8("HOLDERS1"));
    ASSERT_TRUE(mapped);
    // The mapping stays usable after its path is unlinked, so the region can still be built and
    // only the removal finds nothing.
    if (!present) ::unlink(path.c_str());
    HoldersRegion region(HoldersRegion::File{path, std::move(*mapped)}, 64, 1);
    auto removed = holders_region_remove(region);
    if (present) {
      EXPECT_TRUE(removed);
    } else {
      EXPECT_EQ(removed, std::unexpected(HolderError::io(IoErrorKind::NotFound)));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A region file at a relative path, whose owner keeps its directory, is removed there by
// the last holder after the process changed its current directory; a file of that name
// where the process has gone stays.
TEST(HoldersRegion, RemovalInTheDirectoryItsOwnerKeeps) {
  quenlor::testing::ScratchDir dir;
  const std::string home = dir.file("home"), elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  quenlor::testing::write_file(home + "/holders.bin", std::string());
  quenlor::testing::write_file(elsewhere + "/holders.bin", "planted");
  // A descriptor for the starting directory, so that the process can return there whatever its
  // path.
  const int before = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(home.c_str()), 0);
  // The path is relative, so the directory must be kept, and the file mapped, while the process is
  // still in home.
  auto kept = KeptDirectory::beside("holders.bin");
  auto mapped = map_in_place("holders.bin", 128, Magic::text8("HOLDERS1"));
  ASSERT_TRUE(kept && mapped);
  HoldersRegion region(
      HoldersRegion::File{"holders.bin", std::move(*mapped), std::make_shared<const KeptDirectory>(std::move(*kept))},
      64, 1);
  ASSERT_EQ(::chdir(elsewhere.c_str()), 0);
  EXPECT_TRUE(holders_region_remove(region));
  EXPECT_EQ(::fchdir(before), 0);
  ::close(before);
  EXPECT_FALSE(std::filesystem::exists(home + "/holders.bin"));
  EXPECT_EQ(quenlor::testing::file_size(elsewhere + "/holders.bin"), 7u) << "the planted file stays";
}

TEST(HoldersRegion, GuardDropGivesTheSlotBackAndRemovesNothing) {
  ShmKey k("guard");
  auto keeper = shm_file_create_named(k.key(), 192);
  auto shm = shm_file_open(k.key(), 192);
  ASSERT_TRUE(keeper && shm);
  std::optional<HoldersRegion> region;
  region.emplace(std::move(*shm), 64, 2);
  region->own_slot = holders_take_reclaiming(region->slots()).value();
  // A view through the keeper's own mapping, which still shows the slot once the region and its
  // mapping are gone.
  HolderSlots watch = holder_slots(keeper->base() + 64, 2);
  EXPECT_NE(watch[0].value.load(), 0u);
  holders_slot_guard_drop(region);
  EXPECT_FALSE(region);
  EXPECT_EQ(watch[0].value.load(), 0u);
  EXPECT_TRUE(exists(k));
  std::optional<HoldersRegion> none;
  // An empty optional is accepted and nothing happens.
  holders_slot_guard_drop(none);
}
