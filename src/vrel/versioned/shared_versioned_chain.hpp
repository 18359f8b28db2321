// One value's history in a mapped file ("ZRMFVCNH"): every version it has had, newest
// at the front, each entry stamped with the version number it became current at.
//
//   0   u64  magic "ZRMFVCNH"   8   u32  capacity          12  u32  payload width 48
//   16  u32  head (kNoEntry: empty)                         24  u64  free word: tag << 32 | first free
//   32  u64  count              40  88 bytes reserved
//   128 capacity entries of 64 bytes: u64 version, u32 older, u32 next free,
//       u32 length, 44 value bytes
//
// Pushes are lock-free between processes: an entry is taken from a tagged free list by
// compare-and-swap, filled, and published by a compare-and-swap of the head; a push that
// loses the head gives its entry back and starts over at the version check. Readers
// follow older links from the head without a lock: an entry does not change between
// being published and the next clear or reset.
//
// The file is outside input: every index read from it is bounded by the handle's
// capacity and every walk by the number of entries, so a damaged file (or one remade
// at another capacity by a reset) can neither send a walk outside the mapping nor round
// a cycle. `reset` remakes the file where it stands and never shrinks it, so handles in
// other processes keep a valid mapping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct VersionChainError {
  enum class Code : std::uint8_t { LayoutMismatch, PayloadTooLarge, Full, NonMonotonicVersion, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static VersionChainError layout_mismatch() { return {Code::LayoutMismatch}; }
  static VersionChainError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const VersionChainError&) const = default;
  std::string debug() const;  // "Full", "IoError(NotFound)", ...
};

inline constexpr std::size_t kChainValueBytes = 44;
inline constexpr std::uint32_t kNoEntry = 0xFFFF'FFFFu;

// A value as read: up to 44 bytes.
struct ChainValue {
  std::uint32_t length = 0;
  std::array<std::byte, kChainValueBytes> bytes{};
  std::span<const std::byte> span() const noexcept { return {bytes.data(), length}; }
};

class SharedVersionChain {
 public:
  // Capacities from 1 to this; above it the entry indices would meet the "none" value.
  static constexpr std::uint64_t kMaxCapacity = 0xFFFF'FFFDu;
  static constexpr SizeRange kCapacity{"capacity", 1, kMaxCapacity, "versions"};
  enum Op : std::uint16_t { kPush = 1, kReadAt = 2, kCurrent = 3 };

  // The capacity must be 1..kMaxCapacity (the caller checked). An existing file
  // smaller than the geometry is IoError(InvalidData); another header LayoutMismatch.
  static std::expected<SharedVersionChain, VersionChainError> create_or_attach(std::string_view path,
                                                                               std::uint64_t capacity);
  // Attach only: a smaller file or another header is LayoutMismatch.
  static std::expected<SharedVersionChain, VersionChainError> open(std::string_view path, std::uint64_t capacity);
  // Empties the file at `path` and remakes it at `capacity`, where it stands: a missing
  // or empty file is made, a file of this kind is rewritten (grown when the capacity
  // needs it, never shrunk), anything else is LayoutMismatch and left untouched.
  // The ambient interrupt (base/interrupt.hpp) may stop it part way: IoError(Interrupted),
  // the file left as a stopped clear leaves it (a new one unpublished).
  static std::expected<SharedVersionChain, VersionChainError> reset(std::string_view path, std::uint64_t capacity);

  // A new front version; `value` at most 44 bytes (PayloadTooLarge otherwise).
  std::expected<void, VersionChainError> push(std::uint64_t version, std::span<const std::byte> value);
  // The value of the newest entry at or below `version`.
  std::optional<ChainValue> read_at(std::uint64_t version) const;
  std::optional<std::pair<std::uint64_t, ChainValue>> current() const;
  // Throws every version away. Not for use while other calls run on the chain. `stop`
  // may end it part way (false then): every version is gone at once, and the entries
  // are rewritten free one by one, so a stopped clear leaves an empty chain that takes
  // only as many versions as it reached, until the next clear or reset.
  bool clear(const Interrupt& stop = {});

  std::uint64_t count() const noexcept;
  std::uint64_t capacity() const noexcept { return capacity_; }
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedVersionChain(MappedFile file, std::uint64_t capacity)
      : file_(std::move(file)), capacity_(capacity), observed_(make_observed()) {}
  std::byte* entry(std::uint32_t i) const noexcept { return file_.base() + 128 + 64 * std::uint64_t{i}; }
  // The newest entry at or below `version`, walking at most `capacity` links.
  std::optional<std::uint32_t> find(std::uint32_t head, std::uint64_t version) const noexcept;
  ChainValue value_of(std::uint32_t i) const noexcept;
  std::expected<std::uint32_t, VersionChainError> take_entry() noexcept;
  void give_back(std::uint32_t i) noexcept;

  MappedFile file_;
  std::uint64_t capacity_;
  ObservedPtr observed_;
};

}  // namespace quenlor
