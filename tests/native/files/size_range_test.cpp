/*
 * Checks the limits on size arguments and the words a refused caller gets. A SizeRange tests a
 * value, and when it refuses one, the rule and the value given are left with the innermost live
 * RefusalNotes, where sizes() reads them. The notes must therefore exist before the check is made.
 */
#include "vrel/files/size_range.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/refusal_notes.hpp"

using namespace quenlor;
using namespace quenlor::testing;

// The words of each shape of range, as a refused caller reads them.
TEST(SizeRange, RulesInWords) {
  struct Case {
    SizeRange range;
    std::uint64_t refused;
    const char* rule;
    const char* given;
  };
  // The limit from counted_in_file fits a file of at most 2^63 - 1 bytes with 64 bytes in front
  // and 64 for each slot: (2^63 - 1 - 64) / 64 rounds down to 144115188075855870. In the max_pins
  // row, 11 lies within the original 1 to 100 and is refused only because at_most lowered the
  // limit to 10.
  const Case cases[] = {
      {{"capacity", 1, 0xFFFF'FFFE, "slots"}, 0, "capacity must be 1 to 4294967294 slots", "capacity=0"},
      {powers_of_two("capacity", 2, 1024, "slots"), 3, "capacity must be a power of two from 2 to 1024 slots",
       "capacity=3"},
      {powers_of_two("alignment", 1, 4096), 0, "alignment must be a power of two from 1 to 4096", "alignment=0"},
      {{"block_size", 8, 64, "bytes", false, 8}, 12, "block_size must be a multiple of 8 from 8 to 64 bytes",
       "block_size=12"},
      {{"bits", 1, ~std::uint64_t{0}, "bits"}, 0, "bits must be 1 to 18446744073709551615 bits", "bits=0"},
      {counted_in_file("capacity", 1, 64, 64, "slots"), 1ull << 60,
       "capacity must be 1 to 144115188075855870 slots", "capacity=1152921504606846976"},
      {SizeRange{"capacity", 1, 100, "slots"}.at_most(10).at_least(2).named("max_pins"), 11,
       "max_pins must be 2 to 10 slots", "max_pins=11"},
      {{.argument = "alignment", .least = 0, .most = 16, .words = "0 to 4, or a power of two from 8 to 16"}, 17,
       "alignment must be 0 to 4, or a power of two from 8 to 16", "alignment=17"},
  };
  for (const Case& c : cases) {
    RefusalNotes found;
    EXPECT_FALSE(c.range.check(c.refused)) << c.rule;
    ASSERT_TRUE(found.sizes()) << c.rule;
    EXPECT_EQ(found.sizes()->rule, c.rule);
    EXPECT_EQ(found.sizes()->given, c.given);
    EXPECT_EQ(c.range.rule(), c.rule);
  }
}

// Only a refusal is told, only to a guard, and an attach that begins afterwards forgets it,
// as it forgets what an earlier attach found.
TEST(SizeRange, TellsTheInnermostGuardOfARefusalUntilAnAttachBegins) {
  constexpr SizeRange kCapacity{"capacity", 1, 8, "slots"};
  EXPECT_FALSE(kCapacity.check(9));  // no guard: nothing kept, nothing fails
  ScratchDir dir;
  RefusalNotes found;
  EXPECT_TRUE(kCapacity.check(8));
  EXPECT_FALSE(found.sizes());
  EXPECT_FALSE(refuse_sizes("a key and its value share 48 bytes", {{"key_size", 40}, {"value_size", 9}}));
  EXPECT_EQ(found.sizes()->given, "key_size=40, value_size=9");
  {
    RefusalNotes inner;
    // 3 lies within 1 to 8: refuse records a refusal without testing the value against the range.
    EXPECT_FALSE(kCapacity.refuse(3));
    EXPECT_EQ(inner.sizes()->given, "capacity=3");
  }
  EXPECT_EQ(found.sizes()->rule, "a key and its value share 48 bytes");
  // The open fails because the file is missing, yet merely beginning it has cleared the notes.
  EXPECT_FALSE(open_existing(dir.file("missing"), file_kinds::atomic_cell(8)));
  EXPECT_FALSE(found.sizes());
}
