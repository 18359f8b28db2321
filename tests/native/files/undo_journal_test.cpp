#include "vrel/files/undo_journal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::ScratchDir;

namespace {

// A structure of 64 bytes and a journal of one area, in memory.
struct Bench {
  std::byte before{};  // the byte just in front of the structure
  std::array<std::byte, 64> target{};
  std::vector<std::byte> area = std::vector<std::byte>(UndoJournal::area_bytes(2, 16));
  UndoArea undo{area.data(), area.size(), target};

  void fill(std::uint8_t b, std::size_t from, std::size_t n) { std::memset(target.data() + from, b, n); }
  std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(target[i]); }
};

}  // namespace

// A write's saves put back latest first leave what stood before the write, even where
// two saves overlap; putting them back twice (a taker that died doing it) changes
// nothing more; another write's stamp puts nothing back.
TEST(UndoJournal, SavesPutBackTheBytesFromBeforeTheWrite) {
  Bench b;
  b.fill(1, 0, 64);
  b.undo.open(7);
  ASSERT_TRUE(b.undo.save(b.target.data() + 8, 16));
  b.fill(2, 8, 16);
  ASSERT_TRUE(b.undo.save(b.target.data() + 16, 16));  // half of it changed already
  b.fill(3, 16, 16);
  EXPECT_FALSE(b.undo.save(b.target.data(), 8)) << "a third save has no room";
  EXPECT_FALSE(b.undo.roll_back(9));
  EXPECT_EQ(b.at(8), 2);
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(b.undo.roll_back(7));
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(b.at(i), 1) << i;
  }
  b.undo.open(9);  // the next write: nothing of the last one is put back
  b.fill(4, 0, 64);
  ASSERT_TRUE(b.undo.roll_back(9));
  EXPECT_EQ(b.at(0), 4);
}

// A range outside the structure is never kept; a journal whose records say otherwise
// (damage, or another program) puts nothing back rather than write outside.
TEST(UndoJournal, RecordsStayInsideTheStructureAndTheArea) {
  Bench b;
  b.undo.open(1);
  EXPECT_FALSE(b.undo.save(b.target.data() + 60, 8));
  EXPECT_FALSE(b.undo.save(&b.before, 2));
  ASSERT_TRUE(b.undo.save(b.target.data(), 8));
  auto word = [&](std::size_t at) -> std::uint64_t& { return *reinterpret_cast<std::uint64_t*>(b.area.data() + at); };
  const std::array<std::pair<std::size_t, std::uint64_t>, 4> damage{{
      {8, 1'000'000},  // used beyond the area
      {16, 60},        // an offset past the end for its length
      {24, 1u << 20},  // a length past the structure
      {8, 20},         // used ending inside a record
  }};
  for (auto [at, value] : damage) {
    const std::uint64_t kept = word(at);
    word(at) = value;
    b.fill(9, 0, 64);
    EXPECT_FALSE(b.undo.roll_back(1)) << at;
    EXPECT_EQ(b.at(0), 9) << at;
    word(at) = kept;
  }
  EXPECT_TRUE(b.undo.roll_back(1));
  EXPECT_EQ(b.at(0), 0);
}

// The file: made once, attached by the second caller, refused at another geometry;
// attach_if_present finds nothing where none was made.
TEST(UndoJournal, TheFileIsMadeOnceAndChecked) {
  ScratchDir dir;
  const std::string path = dir.file("x.undo");
  EXPECT_FALSE(*UndoJournal::attach_if_present(path, 2, 64));
  auto first = UndoJournal::create_or_attach(path, 2, 64);
  ASSERT_TRUE(first);
  auto area = first->area(0, std::span<std::byte>());
  area.open(5);
  auto second = UndoJournal::create_or_attach(path, 2, 64);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->area(0, std::span<std::byte>()).roll_back(5)) << "the same file, not a new one";
  EXPECT_EQ(quenlor::testing::file_size(path), 64u + 2 * 64);
  EXPECT_EQ(UndoJournal::create_or_attach(path, 3, 64).error(), AttachError::layout_mismatch());
  EXPECT_EQ(UndoJournal::attach_if_present(path, 2, 72).error(), AttachError::layout_mismatch());
  std::array<std::byte, 8> target{};
  EXPECT_TRUE(first->area(1, target));
  EXPECT_FALSE(first->area(2, target)) << "no third area";
  EXPECT_FALSE(UndoJournal().area(0, target)) << "no journal, no area";
}

// A writer stamps its area before its version turns odd: a write found open at V was
// journaled exactly when the stamp says V. One that kept no journal stays refused; a
// caller that replaces everything may take it as it is.
TEST(UndoJournal, AnOpenWriteIsUndoneOnlyWhenItsStampSaysSo) {
  Bench b;
  std::uint64_t version = 4;
  std::uint32_t holder = 0;
  const Interrupt none{};
  const SeqlockWait wait{&none};
  {
    auto inside = JournaledWrite<std::uint64_t>::enter(&version, &holder, b.undo, wait);
    ASSERT_TRUE(inside);
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(*reinterpret_cast<std::uint64_t*>(b.area.data()), 5u) << "stamped";
    ASSERT_TRUE(inside->save(b.target.data(), 8));
    b.fill(1, 0, 8);
    inside->keep_open();  // as a writer killed here leaves it
  }
  holder = 0x7FFFFFF0;  // a process that no longer runs
  auto next = JournaledWrite<std::uint64_t>::enter(&version, &holder, b.undo, wait);
  ASSERT_TRUE(next);
  EXPECT_EQ(b.at(0), 0) << "rolled back";
  EXPECT_EQ(version, 7u) << "closed at 6, and this write opened at 7";
  next->leave();

  version = 9;  // a write that kept no journal: the area's stamp is another's
  holder = 0x7FFFFFF0;
  EXPECT_EQ(JournaledWrite<std::uint64_t>::enter(&version, &holder, b.undo, wait).error(), SeqlockWaitEnd::Stalled);
  auto taken = JournaledWrite<std::uint64_t>::enter(&version, &holder, b.undo, wait, Unrecoverable::Take);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->inherited());
  taken->leave();
  EXPECT_EQ(version, 10u);
}
