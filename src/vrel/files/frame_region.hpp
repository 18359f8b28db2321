// A frame region: a lock-free pool of fixed-size blocks behind a 192-byte header, for
// payloads too large for a ring slot. A producer takes a block, fills it and hands its
// index on through an ordered structure; the consumer reads it and frees it.
//
//   0    u64  claim word / magic "FRGN" version 1 (0 untouched, 1 being initialised)
//   8    u64  block size (at least 8, a multiple of 8)
//   16   u64  block count (1 to 0xFFFFFFFE)
//   24   u64  token, a random non-zero number nothing reads
//   64   u32  bump counter: the next never-used block
//   128  u64  free-list head: low half the first free block (0xFFFFFFFF none), high
//             half a change tag, bumped by every change
//   192  the blocks; a free block's first u32 links to the next free one
//
// The backing is a private anonymous mapping, a file, or a POSIX shared-memory object;
// the header and the blocks are the same in each. Failures are AttachError:
// LayoutMismatch (sizes the format cannot hold, a header that differs, a handshake
// that never finished) or IoError(kind).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "vrel/base/tagged_index_list.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/shm_file.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

class FrameRegion {
 public:
  static constexpr std::uint64_t kHeaderBytes = 192;
  static constexpr std::uint64_t kMaxBlocks = 0xFFFFFFFE;
  // Whole words, no longer than one file holds after the header.
  static constexpr SizeRange kBlockSize{"block_size", 8, (kMaxFileLength - kHeaderBytes) & ~std::uint64_t{7}, "bytes",
                                        false, 8};
  // A u32 block index with one value to spare...
  static constexpr SizeRange kBlockCount{"block_count", 1, FrameRegion::kMaxBlocks, "blocks"};
  // ...and no more blocks of `block_size` than one file holds (any number, for a size
  // kBlockSize refuses).
  static SizeRange block_count_range(std::uint64_t block_size) noexcept;

  using Backing = std::variant<AnonymousMapping, MappedFile, ShmFile>;

  // A block, or none when every block is in use. Lock-free across threads and processes.
  std::optional<std::uint32_t> allocate() noexcept;
  // Gives a block back; an index at or beyond the block count is ignored. A block must
  // be freed once, by whoever took it: the list cannot detect a double free.
  void free(std::uint64_t index) noexcept;

  // Copies `bytes` (at most the block size) to the start of block `index` (below the
  // block count). The first u32 is the free list's link word, which a popper that lost
  // its race may still be reading: it is stored as an atomic, the rest plainly.
  void write_block(std::uint32_t index, std::span<const std::byte> bytes) noexcept {
    std::byte* start = block(index);
    std::size_t n = bytes.size();
    if (n >= sizeof(std::uint32_t)) {
      std::uint32_t link;
      std::memcpy(&link, bytes.data(), sizeof link);
      std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(start)).store(link, std::memory_order_relaxed);
      std::memcpy(start + sizeof link, bytes.data() + sizeof link, n - sizeof link);
    } else if (n != 0) {
      std::memcpy(start, bytes.data(), n);
    }
  }
  // The start of block `index` (which must be below the block count).
  std::byte* block(std::uint32_t index) const noexcept { return base_ + kHeaderBytes + index * block_size_; }
  std::uint64_t block_size() const noexcept { return block_size_; }
  std::uint64_t block_count() const noexcept { return block_count_; }
  // The random number drawn when the region was made: records that name a block
  // carry it, so a reader can tell this region from an earlier one at the same name.
  std::uint64_t token() const noexcept {
    return std::atomic_ref(*reinterpret_cast<std::uint64_t*>(base_ + 24)).load(std::memory_order_acquire);
  }
  const Backing& backing() const noexcept { return backing_; }

 private:
  friend std::expected<FrameRegion, AttachError> checked_region(Backing backing, std::byte* base,
                                                                 std::uint64_t block_size, std::uint64_t block_count);
  FrameRegion(Backing backing, std::byte* base, std::uint64_t block_size, std::uint64_t block_count) noexcept;
  TaggedIndexList free_list() const noexcept;

  Backing backing_;
  std::byte* base_;
  std::uint64_t block_size_;
  std::uint64_t block_count_;
};

// The constructor of the Python class: opens `path` with create, extends a shorter file,
// maps it and initialises the header in place (or waits for whoever does).
std::expected<FrameRegion, AttachError> frame_region_create_file(std::string_view path, std::uint64_t block_size,
                                                                 std::uint64_t block_count);
// Attaches to a complete region in a file; never waits.
std::expected<FrameRegion, AttachError> frame_region_open_file(std::string_view path, std::uint64_t block_size,
                                                               std::uint64_t block_count);
// A region private to this process.
std::expected<FrameRegion, AttachError> frame_region_create_anonymous(std::uint64_t block_size,
                                                                      std::uint64_t block_count);
// Creates or opens the shared-memory object of `key`; the handle owns (and its drop
// removes) the object only when this call created it and `own_created` is set. A
// region that belongs to a larger structure (an adaptive ring's) is made unowned:
// that structure's removal pass names it.
std::expected<FrameRegion, AttachError> frame_region_create_shm(std::string_view key, std::uint64_t block_size,
                                                                std::uint64_t block_count, bool own_created = true);
// Attaches to the shared-memory region of `key`, taking its geometry from its header.
std::expected<FrameRegion, AttachError> frame_region_open_shm(std::string_view key);

}  // namespace quenlor
