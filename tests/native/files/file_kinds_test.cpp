// The attach parameters of the structure files: a file one structure builds against
// what another request attaches. Rows whose classes meet: rounding that lets two
// requests agree on one file, fields that accept an old zero, bytes compared verbatim.
#include "vrel/files/file_kinds.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

// A header as a builder of `kind` writes it: every compared field at its value and
// the verbatim bytes; `patch` changes one field afterwards.
struct Patch {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  bool on = false;
};

std::expected<MappedFile, AttachError> build(const std::string& path, const FileKind& kind, Patch patch = {}) {
  return create_or_attach_checked(path, kind, [&](std::span<std::byte> m) {
    for (std::uint8_t i = 0; i < kind.field_count; ++i) {
      const HeaderField& f = kind.fields[i];
      if (f.width == 4) {
        store_u32(m, f.offset, static_cast<std::uint32_t>(f.expected));
      } else {
        store_u64(m, f.offset, f.expected);
      }
    }
    std::memcpy(m.data() + kind.exact_offset, kind.exact.data(), kind.exact.size());
    if (patch.on) store_u32(m, patch.offset, patch.value);
  });
}

std::string attach(const std::string& path, const FileKind& kind) {
  auto opened = open_existing(path, kind);
  return opened ? "ok" : opened.error().debug();
}

std::vector<std::byte> boundaries(std::initializer_list<double> values) {
  std::vector<std::byte> out(values.size() * 8);
  std::size_t i = 0;
  for (double v : values) std::memcpy(out.data() + 8 * i++, &v, 8);
  return out;
}

}  // namespace

TEST(FileKinds, FilesOneRequestBuildsAndAnotherAttaches) {
  ScratchDir dir;
  const auto one_two = boundaries({1.0, 2.0});
  const auto one_three = boundaries({1.0, 3.0});
  struct Case {
    const char* name;
    FileKind built;
    FileKind attached;
    const char* outcome;
    Patch patch = {};
  };
  const Case cases[] = {
      // Long enough and the right magic; the capacity field refuses it.
      {"hash map 128 vs 100", file_kinds::hash_map(128, 8, 8), file_kinds::hash_map(100, 8, 8), "LayoutMismatch"},
      // Both round to 1,024 slots.
      {"kv map 1000 vs 1024", file_kinds::kv_map(1000), file_kinds::kv_map(1024), "ok"},
      // Both have 32 map slots; the list needs 6 slots where the file has 5.
      {"lru map 3 vs 4", file_kinds::lru_map(3, 8), file_kinds::lru_map(4, 8), "ok"},
      {"lru list 3 vs 4", file_kinds::lru_list(3, 32), file_kinds::lru_list(4, 32), "LayoutMismatch"},
      // Same length and count; the boundaries themselves differ.
      {"histogram bytes", file_kinds::histogram(one_two), file_kinds::histogram(one_three), "LayoutMismatch"},
      {"histogram same", file_kinds::histogram(one_two), file_kinds::histogram(one_two), "ok"},
      // A semaphore's 64-bit wake-up cell made as a 32-bit cell.
      {"cell width 4 vs 8", file_kinds::atomic_cell(4), file_kinds::atomic_cell(8), "LayoutMismatch"},
      // A bloom filter's bits are a bit-vector file.
      {"bit vector", file_kinds::bit_vec(1000), file_kinds::bit_vec(1000), "ok"},
      // The versioned slab's payload offset and element size may read 0 or their value.
      {"versioned slab 8/264", file_kinds::versioned_slab(4), file_kinds::versioned_slab(4), "ok"},
      {"versioned slab 0 offset", file_kinds::versioned_slab(4), file_kinds::versioned_slab(4), "ok", {16, 0, true}},
      {"versioned slab 0 size", file_kinds::versioned_slab(4), file_kinds::versioned_slab(4), "ok", {20, 0, true}},
      {"versioned slab offset 16", file_kinds::versioned_slab(4), file_kinds::versioned_slab(4), "LayoutMismatch",
       {16, 16, true}},
      {"versioned slab size 263", file_kinds::versioned_slab(4), file_kinds::versioned_slab(4), "LayoutMismatch",
       {20, 263, true}},
      // The region check compares the alignment only through the data offset.
      {"region same data offset", file_kinds::region(4, 8, 1, 7), file_kinds::region(4, 8, 4, 7), "ok"},
      {"region other data offset", file_kinds::region(4, 8, 1, 7), file_kinds::region(4, 8, 64, 7), "LayoutMismatch"},
      {"tower tags differ", file_kinds::tower_elements(4, 32), file_kinds::region(4, 32, 8, 0), "LayoutMismatch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::to_string(n++));
    auto made = build(path, c.built, c.patch);
    if (c.patch.on) {
      // A patched header may fail its own builder's check; the file is what counts.
      ASSERT_TRUE(made || made.error() == AttachError::layout_mismatch());
    } else {
      ASSERT_TRUE(made) << made.error().debug();
    }
    EXPECT_EQ(attach(path, c.attached), c.outcome);
  }
  EXPECT_EQ(file_kinds::kv_map(1).length, 64u + 64u * 2);
  EXPECT_EQ(file_kinds::lru_map(3, 8).length, file_kinds::lru_map(4, 8).length);
}

// Arguments too large for the header's fields or for a length refuse the file
// instead of wrapping onto a small one.
TEST(FileKinds, OversizedArgumentsNeverAliasASmallFile) {
  ScratchDir dir;
  const std::string path = dir.file("map");
  ASSERT_TRUE(build(path, file_kinds::hash_map(4, 8, 8)));
  FileKind wide = file_kinds::hash_map(4, 8, 8);
  wide.fields[0].expected = (std::uint64_t{1} << 32) + 4;  // reads 4 if truncated to the u32 field
  EXPECT_EQ(attach(path, wide), "LayoutMismatch");
  // 64 x 2^58 wraps to 0: the length saturates rather than shrink to the header alone.
  EXPECT_EQ(file_kinds::shared_ring(std::uint64_t{1} << 58).length, file_kinds::kSaturated);
}
