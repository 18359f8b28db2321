#include "vrel/files/created_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/mmf_attach.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

const FileKind kCell = file_kinds::atomic_cell(8);

bool make_cell(const std::string& path) {
  return create_or_attach(path, kCell, [](std::span<std::byte> m) { store_u32(m, 4, 8); }).has_value();
}

}  // namespace

// A guard dropped without keep() removes what was built under it, and only that: a
// file it attached (made before the guard) stays, as does one a guard kept.
TEST(CreatedFiles, AFailedCallRemovesWhatItMadeAndNothingElse) {
  ScratchDir dir;
  ASSERT_TRUE(make_cell(dir.file("found")));
  {
    CreatedFiles created;
    ASSERT_TRUE(make_cell(dir.file("found")));  // attached
    ASSERT_TRUE(make_cell(dir.file("built")));
    ASSERT_TRUE(map_in_place(dir.file("in_place"), 64, Magic::text4("HOLD")).has_value());
    ASSERT_TRUE(create_in_place_exclusive(dir.file("exclusive"), kCell, [](std::span<std::byte>) {}).has_value());
    ASSERT_TRUE(create_replacing(dir.file("replaced"), kCell, [](std::span<std::byte>) {}).has_value());
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"found"});
  {
    CreatedFiles created;
    ASSERT_TRUE(make_cell(dir.file("kept")));
    created.keep();
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"found", "kept"}));
}

// Kept inside a failing call, a file goes with the outer call; a name that changed
// hands meanwhile (removed and made again by somebody else) is left to its new owner.
TEST(CreatedFiles, NestsAndLeavesANameThatChangedHands) {
  ScratchDir dir;
  {
    CreatedFiles outer;
    {
      CreatedFiles inner;
      ASSERT_TRUE(make_cell(dir.file("inner")));
      inner.keep();
    }
    ASSERT_TRUE(make_cell(dir.file("moved")));
    ASSERT_EQ(::unlink(dir.file("moved").c_str()), 0);
    std::ofstream(dir.file("moved")) << "somebody else's";
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"moved"});
}

// Each thread reports to its own guard: a file another thread makes meanwhile is not
// this call's.
TEST(CreatedFiles, AnotherThreadsFilesAreNotThisCalls) {
  ScratchDir dir;
  {
    CreatedFiles created;
    std::thread other([&] { ASSERT_TRUE(make_cell(dir.file("other"))); });
    other.join();
    ASSERT_TRUE(make_cell(dir.file("mine")));
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"other"});
}
