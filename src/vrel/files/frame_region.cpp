#include "vrel/files/frame_region.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {

constexpr std::size_t kBumpOffset = 64;
constexpr std::size_t kHeadOffset = 128;

std::unexpected<AttachError> layout_mismatch() { return std::unexpected(AttachError::layout_mismatch()); }
std::unexpected<AttachError> io_error(IoErrorKind kind) { return std::unexpected(AttachError::io(kind)); }

constexpr const SizeRange& kBlockSize = FrameRegion::kBlockSize;
// What the header's words hold: a block size no file holds is still one the format can
// name, whose file would be too long to exist rather than laid out wrong.
constexpr SizeRange kFormatBlockSize{"block_size", 8, ~std::uint64_t{7}, "bytes", false, 8};
SizeRange block_count_range(std::uint64_t block_size) noexcept { return FrameRegion::block_count_range(block_size); }

// A geometry read from a header: the same ranges, told to nobody.
bool sizes_valid(std::uint64_t block_size, std::uint64_t block_count) noexcept {
  return kBlockSize.admits(block_size) && block_count_range(block_size).admits(block_count);
}

// A geometry a caller asked for: the ranges it breaks are told to its RefusalNotes.
bool sizes_checked(std::uint64_t block_size, std::uint64_t block_count) noexcept {
  return kBlockSize.check(block_size) && block_count_range(block_size).check(block_count);
}

// The total length of a geometry that passed those checks: within a signed 64-bit length.
std::uint64_t total_length(std::uint64_t block_size, std::uint64_t block_count) noexcept {
  return file_kinds::frame_region(block_size, block_count).length;
}

// ---- the token ----------------------------------------------------------------------

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 of a 16-byte message given as two little-endian words.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t m0, std::uint64_t m1) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  s.absorb(m0);
  s.absorb(m1);
  s.absorb(std::uint64_t{16} << 56);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// A random non-zero token: the pid and the wall clock hashed under per-thread keys
// taken once from the system's random source.
std::uint64_t draw_token() {
  thread_local std::uint64_t keys[2] = {0, 0};
  thread_local bool keyed = false;
  if (!keyed) {
    if (::getrandom(keys, sizeof keys, 0) != static_cast<ssize_t>(sizeof keys)) {
      keys[0] = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull;
      keys[1] = reinterpret_cast<std::uintptr_t>(&keys);
    }
    keyed = true;
  }
  const std::uint64_t k0 = keys[0]++;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto secs = static_cast<std::uint64_t>(now.tv_sec);
  const auto nanos = static_cast<std::uint32_t>(now.tv_nsec);
  // Message bytes: pid (4), seconds (8), nanoseconds (4).
  const std::uint64_t m0 = pid | (secs << 32);
  const std::uint64_t m1 = (secs >> 32) | (static_cast<std::uint64_t>(nanos) << 32);
  const std::uint64_t token = siphash13(k0, keys[1], m0, m1);
  return token == 0 ? 1 : token;
}

// Writes every header field but the claim word.
void init_header(std::span<std::byte> m, std::uint64_t block_size, std::uint64_t block_count) {
  store_u64(m, 8, block_size);
  store_u64(m, 16, block_count);
  store_u64(m, 24, draw_token());
  store_u32(m, kBumpOffset, 0);
  store_u64(m, kHeadOffset, TaggedIndexList::kEmptyHead);
}

}  // namespace

SizeRange FrameRegion::block_count_range(std::uint64_t block_size) noexcept {
  if (!kBlockSize.admits(block_size)) return kBlockCount;
  return kBlockCount.at_most((kMaxFileLength - kHeaderBytes) / block_size);
}

// ---- construction -----------------------------------------------------------------------

FrameRegion::FrameRegion(Backing backing, std::byte* base, std::uint64_t block_size, std::uint64_t block_count) noexcept
    : backing_(std::move(backing)), base_(base), block_size_(block_size), block_count_(block_count) {}

// The last step of every path: the header must carry the magic and these sizes.
std::expected<FrameRegion, AttachError> checked_region(FrameRegion::Backing backing, std::byte* base,
                                                       std::uint64_t block_size, std::uint64_t block_count) {
  if (!file_kinds::frame_region(block_size, block_count).header_matches(base)) return layout_mismatch();
  return FrameRegion(std::move(backing), base, block_size, block_count);
}

namespace {

// Sizes the format can hold, and the total length they give: what every creating
// path checks before it touches anything.
std::expected<std::uint64_t, AttachError> validated_total(std::uint64_t block_size, std::uint64_t block_count) {
  if (sizes_checked(block_size, block_count)) return total_length(block_size, block_count);
  // Sizes the format holds whose file would be too long to exist.
  const bool too_long = kFormatBlockSize.admits(block_size) && FrameRegion::kBlockCount.admits(block_count);
  return too_long ? io_error(IoErrorKind::InvalidInput) : layout_mismatch();
}

// Shared memory (a file or an object) whose header whoever claims it first builds.
template <class Memory>
std::expected<FrameRegion, AttachError> built_in_place(Memory memory, std::uint64_t block_size,
                                                       std::uint64_t block_count) {
  const Magic magic = file_kinds::frame_region(block_size, block_count).magic;
  auto outcome = init_or_wait(memory.bytes(), magic, kFrameRegionWait,
                              [&](std::span<std::byte> m) { init_header(m, block_size, block_count); });
  if (outcome == InPlaceOutcome::TimedOut) return layout_mismatch();
  std::byte* base = memory.base();
  return checked_region(std::move(memory), base, block_size, block_count);
}

}  // namespace

std::expected<FrameRegion, AttachError> frame_region_create_file(std::string_view path, std::uint64_t block_size,
                                                                 std::uint64_t block_count) {
  auto total = validated_total(block_size, block_count);
  if (!total) return std::unexpected(total.error());
  auto mapped = map_in_place(path, *total, file_kinds::frame_region(block_size, block_count).magic);
  if (!mapped) return std::unexpected(mapped.error());
  return built_in_place(std::move(*mapped), block_size, block_count);
}

std::expected<FrameRegion, AttachError> frame_region_open_file(std::string_view path, std::uint64_t block_size,
                                                               std::uint64_t block_count) {
  if (!sizes_checked(block_size, block_count)) return layout_mismatch();
  auto mapped = open_existing(path, file_kinds::frame_region(block_size, block_count));
  if (!mapped) return std::unexpected(mapped.error());
  std::byte* base = mapped->base();
  return checked_region(std::move(*mapped), base, block_size, block_count);
}

std::expected<FrameRegion, AttachError> frame_region_create_anonymous(std::uint64_t block_size,
                                                                      std::uint64_t block_count) {
  auto total = validated_total(block_size, block_count);
  if (!total) return std::unexpected(total.error());
  auto mapped = AnonymousMapping::map(static_cast<std::size_t>(*total));
  if (!mapped) return io_error(mapped.error().kind());
  std::byte* base = mapped->base();
  std::span<std::byte> memory{base, static_cast<std::size_t>(*total)};
  init_header(memory, block_size, block_count);
  file_kinds::frame_region(block_size, block_count).magic.publish(base);
  return checked_region(std::move(*mapped), base, block_size, block_count);
}

std::expected<FrameRegion, AttachError> frame_region_create_shm(std::string_view key, std::uint64_t block_size,
                                                                std::uint64_t block_count, bool own_created) {
  auto total = validated_total(block_size, block_count);
  if (!total) return std::unexpected(total.error());
  auto shm = own_created ? shm_file_create_or_open(shm_object_name(key), *total, false)
                         : shm_file_create_named(key, *total);
  if (!shm) return io_error(shm.error().kind());
  return built_in_place(std::move(*shm), block_size, block_count);
}

std::expected<FrameRegion, AttachError> frame_region_open_shm(std::string_view key) {
  std::uint64_t block_size = 0, block_count = 0;
  {
    auto head = shm_file_open(key, FrameRegion::kHeaderBytes);
    if (!head) {
      return head.error().kind() == IoErrorKind::InvalidData ? layout_mismatch() : io_error(head.error().kind());
    }
    // Read once, then validated like any argument: the header is outside input.
    const std::byte* h = head->base();
    block_size = std::atomic_ref(*reinterpret_cast<std::uint64_t*>(head->base() + 8)).load(std::memory_order_acquire);
    block_count = std::atomic_ref(*reinterpret_cast<std::uint64_t*>(head->base() + 16)).load(std::memory_order_acquire);
    if (!file_kinds::frame_region(block_size, block_count).magic.matches(h)) return layout_mismatch();
  }
  if (!sizes_valid(block_size, block_count)) return layout_mismatch();
  auto shm = shm_file_open(key, total_length(block_size, block_count));
  if (!shm) return shm.error().kind() == IoErrorKind::InvalidData ? layout_mismatch() : io_error(shm.error().kind());
  std::byte* base = shm->base();
  return checked_region(std::move(*shm), base, block_size, block_count);
}

// ---- the allocator ------------------------------------------------------------------------

TaggedIndexList FrameRegion::free_list() const noexcept {
  return TaggedIndexList(reinterpret_cast<std::uint64_t*>(base_ + kHeadOffset), base_ + FrameRegion::kHeaderBytes,
                         block_size_, static_cast<std::uint32_t>(block_count_));
}

std::optional<std::uint32_t> FrameRegion::allocate() noexcept {
  const TaggedIndexList::Pop popped = free_list().pop();
  if (popped.outcome == TaggedIndexList::Pop::Outcome::Taken) return popped.index;
  // A head outside the blocks can only come from a corrupted file: hand nothing out.
  if (popped.outcome == TaggedIndexList::Pop::Outcome::Damaged) return std::nullopt;
  return take_fresh_index<std::uint32_t>(reinterpret_cast<std::uint32_t*>(base_ + kBumpOffset),
                                         static_cast<std::uint32_t>(block_count_));
}

void FrameRegion::free(std::uint64_t index) noexcept {
  if (index < block_count_) free_list().push(static_cast<std::uint32_t>(index));
}

}  // namespace quenlor
