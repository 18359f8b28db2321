/*
 * Makes or attaches the ordering region in private memory, a file or a shared-memory object, and
 * reads the stamp source it names. Creating settles the stamp kind first and writes the body with
 * it; attaching writes nothing here and takes the kind from the header through stored_kind. Both
 * routes end in region(), which moves the mapping into a shared handle together with its base and
 * kind. The handle keeps that kind, so now() and take_stamps go by the copy and do not read the
 * header for each stamp.
 */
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

constexpr const char kLeftAsItIs[] = "; it is left as it is";

// Other processes may write these words while they are read, hence the atomic load; its acquire
// pairs with the release store in set_mode. The offset must be a multiple of 4, as 8 and 12 are.
std::uint32_t header_u32(const std::byte* base, std::size_t at) noexcept {
  return std::atomic_ref<const std::uint32_t>(*reinterpret_cast<const std::uint32_t*>(base + at))
      .load(std::memory_order_acquire);
}

// What a header holds that no ring writes (a mode or a stamp kind beyond the
// three), in words naming the region at `where`; none when it is sound.
std::optional<std::string> header_damage(const std::byte* base, std::string_view where) {
  // The word is read once into a local, so the number tested is the number printed even if another
  // process changes it meanwhile. The mode goes first: when both words are damaged, only the mode
  // is reported.
  if (const std::uint32_t mode = header_u32(base, L::kModeAt); mode > 2) {
    return std::string(where) + " holds the ordering mode " + std::to_string(mode) +
           ", where a ring has three (0 unordered, 1 merge_by_stamp, 2 merge_strict)" + kLeftAsItIs;
  }
  if (const std::uint32_t kind = header_u32(base, L::kKindAt); kind > 2) {
    return std::string(where) + " holds the stamp kind " + std::to_string(kind) +
           ", where a ring has three (0 tsc, 1 counter, 2 monotonic)" + kLeftAsItIs;
  }
  return std::nullopt;
}

// Everything after the magic: the mode, the kind, and zeros to the end.
void write_body(std::byte* base, StampKind kind) {
  // Starts past the 8 bytes of the magic and clears the other 262,264, so the counter, the drainer
  // token and the producer entries begin at 0. The mode needs no store of its own, since 0 is
  // unordered; the kind does, since 0 would read as tsc.
  std::memset(base + 8, 0, L::kBytes - 8);
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + L::kKindAt))
      .store(static_cast<std::uint32_t>(kind), std::memory_order_relaxed);
}

// An attached header: the magic, a mode and a kind a ring writes, and the
// kind asked for.
std::expected<StampKind, RingRefusal> stored_kind(const std::byte* base, std::optional<StampKind> wanted,
                                                  std::string_view where) {
  if (!L::kMagic.matches(base)) return mismatch();
  if (auto damaged = header_damage(base, where)) return std::unexpected(RingRefusal(RingError::layout_mismatch(), *damaged));
  const auto kind = static_cast<StampKind>(header_u32(base, L::kKindAt));
  // With no kind wanted, the stored one is accepted and the caller learns it from the result.
  // Asking for tsc where the header holds 1 is refused with "was made with counter stamps, not
  // tsc".
  if (wanted && *wanted != kind) {
    return std::unexpected(RingRefusal(RingError::layout_mismatch(), std::string(where) + " was made with " +
                                                                          std::string(stamp_kind_name(kind)) + " stamps, not " +
                                                                          std::string(stamp_kind_name(*wanted))));
  }
  return kind;
}

// The base is taken by the callers before the mapping is moved in here. It points into the mapped
// memory and not into the mapping object, so it still holds after the move.
template <class Backing>
SharedOrderingRegion region(Backing backing, std::byte* base, StampKind kind, std::string where) {
  return std::make_shared<OrderingRegion>(std::move(backing), base, kind, std::move(where));
}

}  // namespace

std::string_view stamp_kind_name(StampKind kind) {
  switch (kind) {
    case StampKind::Tsc: return "tsc";
    case StampKind::Counter: return "counter";
    case StampKind::Monotonic: return "monotonic";
  }
  // The enum can carry a number outside its three names through a cast, so the switch can be
  // passed without a match.
  return "counter";
}

std::optional<StampKind> parse_stamp_kind(std::string_view word) noexcept {
  // Compares with the names stamp_kind_name gives, so the spellings stand in one place. A new kind
  // has to join this list as well, or its name would not parse.
  for (StampKind k : {StampKind::Tsc, StampKind::Counter, StampKind::Monotonic}) {
    if (word == stamp_kind_name(k)) return k;
  }
  return std::nullopt;
}

StampKind automatic_stamp_kind(CpuidSource source) noexcept {
  // Leaf 0x80000000 answers the highest extended leaf. The next query means something only if that
  // reaches 0x80000007: a highest leaf of 0x80000004 gives counter at once, while 0x80000008 goes
  // on to the bit test.
  if (source(0x80000000u, 0).eax < 0x80000007u) return StampKind::Counter;
  return (source(0x80000007u, 0).edx & kInvariantTscBit) != 0 ? StampKind::Tsc : StampKind::Counter;
}

std::uint64_t monotonic_now_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) throw std::runtime_error("clock_gettime(CLOCK_MONOTONIC) failed");
  // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
  // type after a few seconds. 5 s and 20 ns give 5,000,000,020.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---- placement --------------------------------------------------------------------

std::expected<SharedOrderingRegion, RingRefusal> OrderingRegion::make_anonymous(std::optional<StampKind> kind) {
  const StampKind chosen = kind ? *kind : automatic_stamp_kind();
  auto mapped = AnonymousMapping::map(L::kBytes);
  if (!mapped) return std::unexpected(RingError::io(mapped.error().kind()));
  std::byte* base = mapped->base();
  // The mapping is private and just made, so the body and then the magic are written directly,
  // without the reset steps the two shared placements go through.
  write_body(base, chosen);
  L::kMagic.publish(base);
  return region(std::move(*mapped), base, chosen, "the ordering region in this process's memory");
}

std::expected<SharedOrderingRegion, RingRefusal> OrderingRegion::at_file(std::string_view base_path, bool create,
                                                                         std::optional<StampKind> kind) {
  const std::string path = ring_file_name(base_path, ".ordering.bin");
  if (create) {
    // Rewritten where it stands: other processes read it on every stamped
    // operation, and a truncation would fault them. Only a new file, an empty one
    // of ours or an ordering file is written, and no link is followed; another
    // user's only while it stamps with the kind chosen here, which its handles keep.
    const StampKind chosen = kind ? *kind : automatic_stamp_kind();
    auto mapped = map_in_place(path, L::kBytes, L::kMagic);
    if (!mapped) return std::unexpected(attach_error_as<RingError>(mapped.error()));
    std::byte* base = mapped->base();
    FileKind same_stamps = file_kinds::ordering_header();
    // Narrows the general ordering header to one whose word at 12 equals the chosen kind, for
    // instance 1 for counter.
    same_stamps.u32_at(L::kKindAt, static_cast<std::uint32_t>(chosen), "stamp kind");
    const ResetOutcome reset = reset_file_in_place(path, mapped->fd(), base, same_stamps, [&] {
      write_body(base, chosen);
      return true;
    });
    if (reset == ResetOutcome::Stopped) return std::unexpected(reset_refused(reset));
    // Only Done goes on to a handle, so none is made over a header this call did not write.
    if (reset != ResetOutcome::Done) return mismatch();
    return region(std::move(*mapped), base, chosen, path);
  }
  auto mapped = open_existing(path, file_kinds::ordering_header());
  if (!mapped) return std::unexpected(attach_error_as<RingError>(mapped.error()));
  std::byte* base = mapped->base();
  // The handle gets the stored kind, because all producers of a ring must stamp from one source:
  // ticks, counts and nanoseconds cannot be ordered against each other.
  auto stored = stored_kind(base, kind, path);
  if (!stored) return std::unexpected(stored.error());
  return region(std::move(*mapped), base, *stored, path);
}

std::expected<SharedOrderingRegion, RingRefusal> OrderingRegion::at_shm(std::string_view prefix, bool create,
                                                                        std::optional<StampKind> kind) {
  const std::string key = ring_file_name(prefix, "_ordering");
  if (create) {
    const StampKind chosen = kind ? *kind : automatic_stamp_kind();
    auto shm = reset_shm(key, L::kBytes, L::kMagic, [&](std::byte* base) {
      write_body(base, chosen);
      return true;
    });
    if (!shm) return std::unexpected(shm.error());
    std::byte* base = shm->base();
    return region(std::move(*shm), base, chosen, shm_object_path(key));
  }
  auto shm = shm_file_open(key, L::kBytes);
  if (!shm) {
    // InvalidData is answered like a wrong magic, as a layout mismatch; other failures keep their
    // I/O kind.
    if (shm.error().kind() == IoErrorKind::InvalidData) return mismatch();
    return std::unexpected(RingError::io(shm.error().kind()));
  }
  std::byte* base = shm->base();
  const std::string where = shm_object_path(key);
  auto stored = stored_kind(base, kind, where);
  if (!stored) return std::unexpected(stored.error());
  return region(std::move(*shm), base, *stored, where);
}

// ---- stamps -------------------------------------------------------------------------

std::optional<std::string> OrderingRegion::unsound() const { return header_damage(base_, where_); }

std::uint64_t OrderingRegion::now() const {
  switch (kind_) {
    case StampKind::Tsc: return read_tsc();
    case StampKind::Monotonic: return monotonic_now_ns();
    // A plain load, so asking the age uses up no stamp: with the counter at 41 this answers 41,
    // and the next single send still draws 42.
    case StampKind::Counter: return stamp_counter().load(std::memory_order_acquire);
  }
  return 0;
}


}  // namespace quenlor
