#include "vrel/coordination/owner_lease.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/refusal_notes.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

namespace {

constexpr std::size_t kVersionOffset = 12;
constexpr std::size_t kWriterOffset = 40;  // the process inside a value write (0: none)
constexpr std::size_t kValueArea = 64;       // value_len, then the 44 value bytes
constexpr std::size_t kValueAreaBytes = 48;

std::uint32_t* version_word(std::byte* base) noexcept {
  return reinterpret_cast<std::uint32_t*>(base + kVersionOffset);
}
std::uint32_t* writer_word(std::byte* base) noexcept { return reinterpret_cast<std::uint32_t*>(base + kWriterOffset); }
using ValueGuard = SeqlockHolderGuard<std::uint32_t>;

// The value area as it is stored: the length word, then the value zero-padded.
std::array<std::byte, kValueAreaBytes> value_area(std::span<const std::byte> value) noexcept {
  std::array<std::byte, kValueAreaBytes> area{};
  const auto len = static_cast<std::uint32_t>(value.size());
  std::memcpy(area.data(), &len, 4);
  std::memcpy(area.data() + 4, value.data(), value.size());
  return area;
}

// What stands at a path where a lease was refused, when it begins as a lease.
struct LeaseSeen {
  enum class Kind : std::uint8_t { NotALease, AnotherShape, Truncated, Damaged };
  Kind kind = Kind::NotALease;
  std::uint64_t size = 0;
  std::uint32_t layout = 0;
};

LeaseSeen look_at(std::string_view path) {
  using Kind = LeaseSeen::Kind;
  const Magic magic = file_kinds::owner_lease().magic;
  std::array<std::byte, 12> head{};
  auto found = read_file_head(path, head);
  if (!found || found->read < magic.width || !magic.matches(head.data())) return {};
  if (found->read < head.size()) return {Kind::Truncated, found->size};
  std::uint32_t layout;
  std::memcpy(&layout, head.data() + 8, 4);
  // Another build's value area: a length word and whole words of value, all in the file.
  if (layout != SharedOwnerLease::kLayout && layout >= 4 && layout % 4 == 0 &&
      kValueArea + std::uint64_t{layout} <= found->size) {
    return {Kind::AnotherShape, found->size, layout};
  }
  return {found->size < SharedOwnerLease::kFileLength ? Kind::Truncated : Kind::Damaged, found->size, layout};
}

// A sound lease of another build, in words: its sizes and this build's.
std::string another_shape_words(const std::string& path, const LeaseSeen& seen) {
  return path + " holds a lease of " + std::to_string(seen.size) + " bytes made with a value area of " +
         std::to_string(seen.layout) + " bytes; this build's leases are " +
         std::to_string(SharedOwnerLease::kFileLength) + " bytes with a value area of " +
         std::to_string(SharedOwnerLease::kLayout) + " bytes";
}

// A lease refused as LayoutMismatch is told to the caller's notes for what it is, when
// it begins as a lease: truncated or damaged, rather than made with another layout word.
AttachError told(AttachError refused, std::string_view path) {
  if (refused != AttachError::layout_mismatch()) return refused;
  const LeaseSeen seen = look_at(path);
  const std::string p(path);
  switch (seen.kind) {
    case LeaseSeen::Kind::NotALease: break;  // the file layer said what stands there
    case LeaseSeen::Kind::AnotherShape:
      note_refusal(p, [&] { return another_shape_words(p, seen); });
      break;
    case LeaseSeen::Kind::Truncated:
      note_refusal(p, [&] { return truncated_words(p, seen.size, SharedOwnerLease::kFileLength); });
      break;
    case LeaseSeen::Kind::Damaged:
      note_refusal(p, [&] {
        return p + " begins as a lease, but its header is damaged: its layout word reads " +
               std::to_string(seen.layout) + ", where a lease's reads " + std::to_string(SharedOwnerLease::kLayout) +
               "; it is left as it is";
      });
      break;
  }
  return refused;
}

void build(std::span<std::byte> m, std::span<const std::byte> value) {
  store_u32(m, 8, SharedOwnerLease::kLayout);
  const auto area = value_area(value);
  std::memcpy(m.data() + kValueArea, area.data(), area.size());
}

// The fresh header written over a lease that others may have mapped: the value first
// (under its seqlock, so no reader copies half of it), then the ownership words.
std::expected<void, SeqlockWaitEnd> rewrite_in_place(std::byte* base, std::span<const std::byte> value,
                                                     const Interrupt& stop) noexcept {
  if (auto written = lease_value_write(base, value, SeqlockWait{&stop}); !written) return written;
  std::memset(base + kWriterOffset + 4, 0, 20);  // not the writer word: a writer may be inside
  std::memset(base + 112, 0, 16);
  TakeWords& w = take_words_at(base + 16);
  w.epoch.store(0, std::memory_order_release);
  w.last_beat.store(0, std::memory_order_release);
  w.term.store(0, std::memory_order_release);
  w.owner.store(0, std::memory_order_seq_cst);
  return {};
}

}  // namespace

std::expected<LeaseValue, SeqlockWaitEnd> lease_value_read(std::byte* base, SeqlockWait wait) noexcept {
  std::array<std::byte, kValueAreaBytes> area;
  const Seqlock<std::uint32_t> lock(version_word(base));
  auto copy = [&] { seqlock_copy_out(base + kValueArea, area.data(), area.size()); };
  auto read = seqlock_attempt_or_wait([&] { return lock.version(); }, wait,
                                      [&]() -> std::optional<bool> {
                                        if (lock.try_read(copy, 1)) return true;
                                        return std::nullopt;
                                      },
                                      [&] {
                                        // A writer whose process ended mid-copy has its write
                                        // closed: what it left is the value now. A live one is
                                        // given up on.
                                        if (seqlock_writer_lives(writer_word(base))) return false;
                                        if (auto ended = ValueGuard::take_over_ended(version_word(base), writer_word(base))) {
                                          ended->leave();
                                        }
                                        return true;
                                      });
  if (!read) {
    if (read.error() != SeqlockWaitEnd::Stalled) return std::unexpected(read.error());
    // A live writer that has not moved for the stall limit (stopped, say): the value is
    // read as it stands, as a read that does not look at the version would.
    copy();
  }
  std::uint32_t len;
  std::memcpy(&len, area.data(), 4);
  LeaseValue v;
  v.len = std::min<std::size_t>(len, SharedOwnerLease::kMaxValue);  // a longer length in the file reads as 44
  std::memcpy(v.bytes.data(), area.data() + 4, v.bytes.size());
  return v;
}

std::expected<void, SeqlockWaitEnd> lease_value_write(std::byte* base, std::span<const std::byte> value,
                                                      SeqlockWait wait) noexcept {
  const auto area = value_area(value);
  // Waits for a live writer however slow, and takes over (and replaces whole) the write
  // of one whose process ended.
  auto inside = ValueGuard::enter(version_word(base), writer_word(base), wait);
  if (!inside) return std::unexpected(inside.error());
  seqlock_copy_in(base + kValueArea, area.data(), area.size());
  inside->leave();
  return {};
}

std::expected<SharedOwnerLease, AttachError> SharedOwnerLease::create_or_attach(std::string_view path,
                                                                                std::span<const std::byte> value) {
  auto made = create_or_attach_checked(path, file_kinds::owner_lease(),
                                       [&](std::span<std::byte> m) { build(m, value); });
  if (!made) return std::unexpected(told(made.error(), path));
  return SharedOwnerLease(std::move(*made));
}

std::expected<SharedOwnerLease, AttachError> SharedOwnerLease::open(std::string_view path) {
  auto mapped = open_existing(path, file_kinds::owner_lease());
  if (!mapped) return std::unexpected(told(mapped.error(), path));
  return SharedOwnerLease(std::move(*mapped));
}

std::expected<SharedOwnerLease, AttachError> SharedOwnerLease::reset(std::string_view path,
                                                                     std::span<const std::byte> value,
                                                                     const Interrupt& stop) {
  const FileKind kind = file_kinds::owner_lease();
  auto found = attach_existing(path, kind.length, kind.magic);
  if (!found) return std::unexpected(told(attach_error_from_io(found.error()), path));
  std::expected<MappedFile, AttachError> mapped =
      *found ? check_header(std::move(**found), kind)
             : create_or_attach_checked(path, kind, [&](std::span<std::byte> m) { build(m, value); });
  if (!mapped) {
    // The protocol gives up on a path taken by a file that never shows the magic; when
    // that file has content, it is simply not a lease, and it is left as it is.
    struct stat st{};
    const std::string p(path);
    if (mapped.error() == AttachError::io(IoErrorKind::TimedOut) && ::lstat(p.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0) {
      return std::unexpected(AttachError::layout_mismatch());
    }
    return std::unexpected(told(mapped.error(), path));
  }
  // Also over a lease another process built a moment ago: the answer is a fresh header.
  if (!rewrite_in_place(mapped->base(), value, stop)) return std::unexpected(AttachError::io(IoErrorKind::Interrupted));
  return SharedOwnerLease(std::move(*mapped));
}

std::optional<std::string> SharedOwnerLease::another_shape_at(std::string_view path) {
  const LeaseSeen seen = look_at(path);
  if (seen.kind != LeaseSeen::Kind::AnotherShape) return std::nullopt;
  return another_shape_words(std::string(path), seen);
}

bool SharedOwnerLease::take(std::uint32_t pid, std::uint64_t grace) {
  if (pid == 0) throw std::invalid_argument("PID 0 reserved for NO_OWNER");  // the caller's argument
  const bool taken = take_by_rule(words(), pid, grace);
  observed_->record(kTake, 0, taken ? 0 : kObservedContended);
  return taken;
}

bool SharedOwnerLease::release(std::uint32_t pid) noexcept {
  const bool released = give_up(words(), pid);
  observed_->record(kRelease, 0, released ? 0 : kObservedContended);
  return released;
}

bool SharedOwnerLease::beat(std::uint32_t pid) noexcept {
  const bool beaten = beat_by(words(), pid);
  observed_->record(kBeat, 0, beaten ? 0 : kObservedContended);
  return beaten;
}

bool SharedOwnerLease::held_by(std::uint32_t pid) const noexcept { return owner() == pid; }

std::expected<std::optional<LeaseValue>, SeqlockWaitEnd> SharedOwnerLease::read(std::uint32_t pid,
                                                                                 SeqlockWait wait) noexcept {
  if (!held_by(pid)) {
    observed_->record(kValue, 0, kObservedContended);
    return std::nullopt;
  }
  auto v = lease_value_read(file_.base(), wait);
  if (!v) return std::unexpected(v.error());
  observed_->record(kValue);
  return *v;
}

std::expected<bool, SeqlockWaitEnd> SharedOwnerLease::write(std::uint32_t pid, std::span<const std::byte> value,
                                                            SeqlockWait wait) noexcept {
  if (!held_by(pid)) {
    observed_->record(kValue, 0, kObservedContended);
    return false;
  }
  if (auto written = lease_value_write(file_.base(), value, wait); !written) return std::unexpected(written.error());
  observed_->record(kValue);
  return true;
}

}  // namespace quenlor
