#include "vrel/adaptive/ordering.hpp"

#include <ctime>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vrel/adaptive/in_place_reset.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/waits/tsc.hpp"

namespace quenlor {

namespace {

using L = OrderingLayout;

constexpr std::uint32_t kInvariantTscBit = 1u << 8;

std::unexpected<RingError> mismatch() { return std::unexpected(RingError::layout_mismatch()); }

// Everything after the magic: the mode, the kind, and zeros to the end.
void write_body(std::byte* base, StampKind kind) {
  std::memset(base + 8, 0, L::kBytes - 8);
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + L::kKindAt))
      .store(static_cast<std::uint32_t>(kind), std::memory_order_relaxed);
}

// An attached header: the magic and a known kind, and the kind asked for.
std::expected<StampKind, RingError> stored_kind(const std::byte* base, std::optional<StampKind> wanted) {
  if (!L::kMagic.matches(base)) return mismatch();
  const std::uint32_t kind =
      std::atomic_ref<const std::uint32_t>(*reinterpret_cast<const std::uint32_t*>(base + L::kKindAt))
          .load(std::memory_order_acquire);
  if (kind > 2) return mismatch();
  if (wanted && static_cast<std::uint32_t>(*wanted) != kind) return mismatch();
  return static_cast<StampKind>(kind);
}

template <class Backing>
SharedOrderingRegion region(Backing backing, std::byte* base, StampKind kind) {
  return std::make_shared<OrderingRegion>(std::move(backing), base, kind);
}

}  // namespace

std::string_view stamp_kind_name(StampKind kind) {
  switch (kind) {
    case StampKind::Tsc: return "tsc";
    case StampKind::Counter: return "counter";
    case StampKind::Monotonic: return "monotonic";
  }
  return "counter";
}

std::optional<StampKind> parse_stamp_kind(std::string_view word) noexcept {
  for (StampKind k : {StampKind::Tsc, StampKind::Counter, StampKind::Monotonic}) {
    if (word == stamp_kind_name(k)) return k;
  }
  return std::nullopt;
}

StampKind automatic_stamp_kind(CpuidSource source) noexcept {
  if (source(0x80000000u, 0).eax < 0x80000007u) return StampKind::Counter;
  return (source(0x80000007u, 0).edx & kInvariantTscBit) != 0 ? StampKind::Tsc : StampKind::Counter;
}

std::uint64_t monotonic_now_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) throw std::runtime_error("clock_gettime(CLOCK_MONOTONIC) failed");
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---- placement --------------------------------------------------------------------

std::expected<SharedOrderingRegion, RingError> OrderingRegion::make_anonymous(std::optional<StampKind> kind) {
  const StampKind chosen = kind ? *kind : automatic_stamp_kind();
  auto mapped = AnonymousMapping::map(L::kBytes);
  if (!mapped) return std::unexpected(RingError::io(mapped.error().kind()));
  std::byte* base = mapped->base();
  write_body(base, chosen);
  L::kMagic.publish(base);
  return region(std::move(*mapped), base, chosen);
}

std::expected<SharedOrderingRegion, RingError> OrderingRegion::at_file(std::string_view base_path, bool create,
                                                                       std::optional<StampKind> kind) {
  const std::string path = ring_file_name(base_path, ".ordering.bin");
  if (create) {
    // Rewritten where it stands: other processes read it on every stamped
    // operation, and a truncation would fault them. Only a new or empty file
    // or an ordering file of ours is written, and no link is followed.
    const StampKind chosen = kind ? *kind : automatic_stamp_kind();
    auto mapped = map_in_place(path, L::kBytes, L::kMagic);
    if (!mapped) return std::unexpected(attach_error_as<RingError>(mapped.error()));
    std::byte* base = mapped->base();
    if (!reset_in_place(base, L::kMagic, [&] { write_body(base, chosen); })) return mismatch();
    return region(std::move(*mapped), base, chosen);
  }
  auto mapped = open_existing(path, file_kinds::ordering_header());
  if (!mapped) return std::unexpected(attach_error_as<RingError>(mapped.error()));
  std::byte* base = mapped->base();
  auto stored = stored_kind(base, kind);
  if (!stored) return std::unexpected(stored.error());
  return region(std::move(*mapped), base, *stored);
}

std::expected<SharedOrderingRegion, RingError> OrderingRegion::at_shm(std::string_view prefix, bool create,
                                                                      std::optional<StampKind> kind) {
  const std::string key = ring_file_name(prefix, "_ordering");
  if (create) {
    const StampKind chosen = kind ? *kind : automatic_stamp_kind();
    auto shm = reset_shm(key, L::kBytes, L::kMagic, [&](std::byte* base) { write_body(base, chosen); });
    if (!shm) return std::unexpected(shm.error());
    std::byte* base = shm->base();
    return region(std::move(*shm), base, chosen);
  }
  auto shm = shm_file_open(key, L::kBytes);
  if (!shm) {
    if (shm.error().kind() == IoErrorKind::InvalidData) return mismatch();
    return std::unexpected(RingError::io(shm.error().kind()));
  }
  std::byte* base = shm->base();
  auto stored = stored_kind(base, kind);
  if (!stored) return std::unexpected(stored.error());
  return region(std::move(*shm), base, *stored);
}

// ---- stamps -------------------------------------------------------------------------

void OrderingRegion::mode_corrupted(std::uint32_t mode) {
  throw std::logic_error("OrderingHeader.mode corrupted: " + std::to_string(mode));
}

std::uint64_t OrderingRegion::now() const {
  switch (kind_) {
    case StampKind::Tsc: return read_tsc();
    case StampKind::Monotonic: return monotonic_now_ns();
    case StampKind::Counter: return stamp_counter().load(std::memory_order_acquire);
  }
  return 0;
}


}  // namespace quenlor
