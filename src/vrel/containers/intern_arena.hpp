// An append-only arena of byte strings in one mapped file. Interning copies an
// item after the used part and answers a 64-bit reference, (offset << 24) |
// length, that every process mapping the file resolves to the same bytes, so a
// string crosses between processes as eight bytes.
//
//   0   u64  magic "ZRSARNA2" (written last)   8  u64 capacity (1 .. 2^40 - 1)
//   16  u64  used: data bytes claimed so far    64 ... the data
//
// A claim moves `used` by compare-and-swap and only when the item fits, so two
// claims never share a byte and `used` never passes the capacity.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct ArenaError {
  enum class Code : std::uint8_t { Full, InvalidRef, InvalidUtf8, LayoutMismatch, ReadOnly, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static ArenaError of(Code c) { return {c, IoErrorKind::Other}; }
  static ArenaError layout_mismatch() { return of(Code::LayoutMismatch); }
  static ArenaError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const ArenaError&) const = default;
  std::string debug() const;
};

class SharedArena {
 public:
  static constexpr std::uint64_t kMaxCapacity = (std::uint64_t{1} << 40) - 1;
  static constexpr SizeRange kCapacity{"capacity_bytes", 1, SharedArena::kMaxCapacity, "bytes"};
  static constexpr std::uint64_t kMaxItem = 0xFFFFFF;
  enum Op : std::uint16_t { kIntern = 1, kResolve = 2 };

  static constexpr std::uint64_t reference(std::uint64_t offset, std::uint64_t length) noexcept {
    return offset << 24 | length;
  }

  static std::expected<SharedArena, ArenaError> create_or_attach(std::string_view path, std::uint64_t capacity);
  static std::expected<SharedArena, ArenaError> open(std::string_view path, std::uint64_t capacity, Access access);

  // The item's reference; Full when it does not fit (nothing claimed), ReadOnly
  // through a read-only attachment.
  std::expected<std::uint64_t, ArenaError> intern(std::span<const std::uint8_t> item) noexcept;
  // The bytes a reference names, inside the mapping; InvalidRef past `used` or the capacity.
  std::expected<std::span<const std::uint8_t>, ArenaError> resolve(std::uint64_t reference) noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t used() const noexcept { return used_word().load(std::memory_order_acquire); }
  std::uint64_t remaining() const noexcept;
  bool writable() const noexcept { return writable_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedArena(MappedFile file, std::uint64_t capacity, bool writable)
      : observed_(make_observed()), file_(std::move(file)), capacity_(capacity), writable_(writable) {}
  std::atomic_ref<std::uint64_t> used_word() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16));
  }
  std::uint8_t* data() const noexcept { return reinterpret_cast<std::uint8_t*>(file_.base() + 64); }

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint64_t capacity_;
  bool writable_;
};

}  // namespace quenlor
