/*
 * Stores byte strings one after another in a mapped file and hands out packed references to them.
 * intern claims a range by advancing the shared `used` word, copies the bytes into it and only
 * then returns the reference; resolve unpacks a reference and checks its end against `used` and
 * the capacity. Items are not compared with earlier ones, so equal strings interned twice take
 * space twice and get different references unless they are empty.
 */
#include "vrel/containers/intern_arena.hpp"

#include <cstring>
#include <limits>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

std::string ArenaError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::InvalidRef: return "InvalidRef";
    case Code::InvalidUtf8: return "InvalidUtf8";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::ReadOnly: return "ReadOnly";
    case Code::IoError: return io_error_debug(kind);
  }
  return "LayoutMismatch";
}

namespace {

constexpr const SizeRange& kCapacity = SharedArena::kCapacity;

// Whether the file at `path` begins with the earlier layout's magic.
bool holds_earlier_layout(std::string_view path) { return file_begins_with(path, Magic::text8("ZRSARNA1")); }

}  // namespace

std::expected<SharedArena, ArenaError> SharedArena::create_or_attach(std::string_view path, std::uint64_t capacity) {
  if (!kCapacity.check(capacity)) return std::unexpected(ArenaError::layout_mismatch());
  // Looked at before the attach, so a file of the earlier layout is answered with LayoutMismatch
  // and is not handed on to create_or_attach_checked.
  if (holds_earlier_layout(path)) return std::unexpected(ArenaError::layout_mismatch());
  auto made = create_or_attach_checked(path, file_kinds::arena(capacity),
                                       [&](std::span<std::byte> m) { store_u64(m, 8, capacity); });
  if (!made) return std::unexpected(attach_error_as<ArenaError>(made.error()));
  return SharedArena(std::move(*made), capacity, true);
}

std::expected<SharedArena, ArenaError> SharedArena::open(std::string_view path, std::uint64_t capacity,
                                                         Access access) {
  // No arena is made of another size, for reading or for writing.
  if (!kCapacity.check(capacity)) return std::unexpected(ArenaError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::arena(capacity), access);
  if (!mapped) return std::unexpected(attach_error_as<ArenaError>(mapped.error()));
  // The access is remembered because intern must refuse before its compare-and-swap, which would
  // write to a read-only mapping.
  return SharedArena(std::move(*mapped), capacity, access == Access::ReadWrite);
}

std::uint64_t SharedArena::remaining() const noexcept {
  const std::uint64_t u = used();
  // The subtraction is unsigned, so a `used` word above the capacity would wrap to a huge number;
  // it counts as nothing left.
  return u >= capacity_ ? 0 : capacity_ - u;
}

std::expected<std::uint64_t, ArenaError> SharedArena::intern(std::span<const std::uint8_t> item) noexcept {
  if (!writable_) return std::unexpected(ArenaError::of(ArenaError::Code::ReadOnly));
  const std::uint64_t n = item.size();
  auto full = [&] {
    observed_->record(kIntern, 0, kObservedContended);
    return std::unexpected(ArenaError::of(ArenaError::Code::Full));
  };
  // A reference keeps the length in its low 24 bits, so an item over 16,777,215 bytes would spill
  // into the offset.
  if (n > kMaxItem || n > capacity_) return full();
  auto used = used_word();
  std::uint64_t old = used.load(std::memory_order_seq_cst);
  // Claim only what fits: a claim that is refused never moves `used`, so no
  // undo can land out of order and hand one byte to two items.
  for (;;) {
    // The first test keeps the subtraction from wrapping. With capacity 100 and `used` at 90, 10
    // bytes fit and get offset 90, while 11 are refused. A failed exchange reloads `old`, so the
    // fit is judged again on each pass.
    if (old > capacity_ || capacity_ - old < n) return full();
    if (used.compare_exchange_weak(old, old + n, std::memory_order_seq_cst, std::memory_order_seq_cst)) break;
  }
  // An empty item claims nothing and its span may hold a null pointer, so the copy is skipped; its
  // reference has length 0.
  if (n != 0) std::memcpy(data() + old, item.data(), n);
  observed_->record(kIntern);
  return reference(old, n);
}

std::expected<std::span<const std::uint8_t>, ArenaError> SharedArena::resolve(std::uint64_t r) noexcept {
  // Undoes reference(): offset 5 and length 3 pack to 5 * 2^24 + 3 = 83,886,083, which splits back
  // into 5 and 3, with an end of 8.
  const std::uint64_t offset = r >> 24, length = r & kMaxItem;
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - length ? UINT64_MAX : offset + length;
  if (used() < end || capacity_ < end) {
    observed_->record(kResolve, 0, kObservedContended);
    return std::unexpected(ArenaError::of(ArenaError::Code::InvalidRef));
  }
  observed_->record(kResolve);
  return std::span<const std::uint8_t>(data() + offset, length);
}

}  // namespace quenlor
