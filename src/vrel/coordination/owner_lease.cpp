#include "vrel/coordination/owner_lease.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vrel/files/file_kinds.hpp"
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

void build(std::span<std::byte> m, std::span<const std::byte> value) {
  store_u32(m, 8, SharedOwnerLease::kLayout);
  const auto area = value_area(value);
  std::memcpy(m.data() + kValueArea, area.data(), area.size());
}

// The fresh header written over a lease that others may have mapped: the value first
// (under its seqlock, so no reader copies half of it), then the ownership words.
void rewrite_in_place(std::byte* base, std::span<const std::byte> value) noexcept {
  lease_value_write(base, value);
  std::memset(base + kWriterOffset + 4, 0, 20);  // not the writer word: a writer may be inside
  std::memset(base + 112, 0, 16);
  TakeWords& w = take_words_at(base + 16);
  w.epoch.store(0, std::memory_order_release);
  w.last_beat.store(0, std::memory_order_release);
  w.term.store(0, std::memory_order_release);
  w.owner.store(0, std::memory_order_seq_cst);
}

}  // namespace

LeaseValue lease_value_read(std::byte* base) noexcept {
  std::array<std::byte, kValueAreaBytes> area;
  const Seqlock<std::uint32_t> lock(version_word(base));
  auto copy = [&] { seqlock_copy_out(base + kValueArea, area.data(), area.size()); };
  while (!lock.read(copy)) {
    // A live writer is waited for, however slow. One whose process ended mid-copy has
    // its write closed: what it left is the value now.
    if (seqlock_writer_lives(writer_word(base))) continue;
    if (auto ended = ValueGuard::take_over_ended(version_word(base), writer_word(base))) ended->leave();
  }
  std::uint32_t len;
  std::memcpy(&len, area.data(), 4);
  LeaseValue v;
  v.len = std::min<std::size_t>(len, SharedOwnerLease::kMaxValue);  // a longer length in the file reads as 44
  std::memcpy(v.bytes.data(), area.data() + 4, v.bytes.size());
  return v;
}

void lease_value_write(std::byte* base, std::span<const std::byte> value) noexcept {
  const auto area = value_area(value);
  // Waits for a live writer however slow, and takes over (and replaces whole) the write
  // of one whose process ended. Without an Interrupt the wait ends no other way.
  const Interrupt none;
  auto inside = ValueGuard::enter(version_word(base), writer_word(base), SeqlockWait{&none});
  if (!inside) return;
  seqlock_copy_in(base + kValueArea, area.data(), area.size());
  inside->leave();
}

std::expected<SharedOwnerLease, AttachError> SharedOwnerLease::create_or_attach(std::string_view path,
                                                                                std::span<const std::byte> value) {
  auto made = create_or_attach_checked(path, file_kinds::owner_lease(),
                                       [&](std::span<std::byte> m) { build(m, value); });
  if (!made) return std::unexpected(made.error());
  return SharedOwnerLease(std::move(*made));
}

std::expected<SharedOwnerLease, AttachError> SharedOwnerLease::open(std::string_view path) {
  auto mapped = open_existing(path, file_kinds::owner_lease());
  if (!mapped) return std::unexpected(mapped.error());
  return SharedOwnerLease(std::move(*mapped));
}

std::expected<SharedOwnerLease, AttachError> SharedOwnerLease::reset(std::string_view path,
                                                                     std::span<const std::byte> value) {
  const FileKind kind = file_kinds::owner_lease();
  auto found = attach_existing(path, kind.length, kind.magic);
  if (!found) return std::unexpected(attach_error_from_io(found.error()));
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
    return std::unexpected(mapped.error());
  }
  // Also over a lease another process built a moment ago: the answer is a fresh header.
  rewrite_in_place(mapped->base(), value);
  return SharedOwnerLease(std::move(*mapped));
}

bool SharedOwnerLease::holds_a_lease(std::string_view path) {
  return file_begins_with(path, file_kinds::owner_lease().magic);
}

bool SharedOwnerLease::take(std::uint32_t pid, std::uint64_t grace) {
  if (pid == 0) throw std::logic_error("PID 0 reserved for NO_OWNER");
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

std::optional<LeaseValue> SharedOwnerLease::read(std::uint32_t pid) noexcept {
  if (!held_by(pid)) {
    observed_->record(kValue, 0, kObservedContended);
    return std::nullopt;
  }
  LeaseValue v = lease_value_read(file_.base());
  observed_->record(kValue);
  return v;
}

bool SharedOwnerLease::write(std::uint32_t pid, std::span<const std::byte> value) noexcept {
  if (!held_by(pid)) {
    observed_->record(kValue, 0, kObservedContended);
    return false;
  }
  lease_value_write(file_.base(), value);
  observed_->record(kValue);
  return true;
}

}  // namespace quenlor
