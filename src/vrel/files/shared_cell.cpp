#include "vrel/files/shared_cell.hpp"

#include <array>
#include <atomic>
#include <optional>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

namespace {

constexpr const SizeRange& kValueSize = SharedCell::kValueSize;

}  // namespace

std::string CellError::debug() const {
  switch (code) {
    case Code::IoError: return io_error_debug(kind);
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::Unfinished:
      return "Unfinished: a write that named no writer (an older build's, or a damaged file) stands open, so "
             "the value may be half written; a set replaces it whole";
    case Code::Interrupted: break;
  }
  return "Interrupted";
}

std::expected<SharedCell, CellError> SharedCell::create_or_attach(std::string_view path, std::uint64_t value_size) {
  if (!kValueSize.check(value_size)) return std::unexpected(CellError::payload_too_large());
  auto mapped = create_or_attach_checked(path, file_kinds::cell(value_size), [&](std::span<std::byte> m) {
    store_u32(m, 4, static_cast<std::uint32_t>(value_size));
  });
  if (!mapped) return std::unexpected(attach_error_as<CellError>(mapped.error()));
  return SharedCell(std::move(*mapped), value_size);
}

std::expected<SharedCell, CellError> SharedCell::open(std::string_view path, std::uint64_t value_size) {
  if (!kValueSize.check(value_size)) return std::unexpected(CellError::payload_too_large());
  auto mapped = open_existing(path, file_kinds::cell(value_size));
  if (!mapped) return std::unexpected(attach_error_as<CellError>(mapped.error()));
  return SharedCell(std::move(*mapped), value_size);
}

std::uint32_t* SharedCell::version_word() const noexcept {
  return reinterpret_cast<std::uint32_t*>(file_.base() + kVersionOffset);
}
std::uint32_t* SharedCell::writer_word() const noexcept {
  return reinterpret_cast<std::uint32_t*>(file_.base() + kWriterOffset);
}

std::uint32_t SharedCell::version() const noexcept { return Seqlock<std::uint32_t>(version_word()).version(); }

namespace {

using Guard = SeqlockHolderGuard<std::uint32_t>;

std::atomic_ref<std::uint32_t> staged_mark(std::byte* base) noexcept {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + SharedCell::kStagedMarkOffset));
}

// Hands the whole new value over, marked with the odd version of its write, before any
// byte of the value itself changes.
void stage(std::byte* base, std::span<const std::byte> area, std::uint32_t odd) noexcept {
  seqlock_copy_in(base + SharedCell::kStagedOffset, area.data(), area.size());
  staged_mark(base).store(odd, std::memory_order_release);
  // The mark is seen before any byte of the value changes, whoever looks after a death.
  std::atomic_thread_fence(std::memory_order_release);
}

// Makes a write taken over from a writer whose process ended whole: the staged copy
// when its mark is this write's, else the value was not touched yet and stands (true).
// A writer that named no process (a file last written by an older build, or a damaged
// word) may have left the value half written with nothing staged: false, and nothing
// is changed, for the value must never pass for whole (nor be zeroed silently).
bool finish(const Guard& inside, std::byte* base) noexcept {
  if (staged_mark(base).load(std::memory_order_acquire) == inside.odd()) {
    std::array<std::byte, SharedCell::kValueArea> area{};
    seqlock_copy_out(base + SharedCell::kStagedOffset, area.data(), area.size());
    seqlock_copy_in(base + SharedCell::kValueOffset, area.data(), area.size());
    return true;
  }
  return inside.taken_from() != 0;
}

}  // namespace

SharedCell::Ended SharedCell::finish_ended_write() const noexcept {
  auto inside = Guard::take_over_ended(version_word(), writer_word());
  if (!inside) return Ended::None;
  if (inside->inherited() && !finish(*inside, file_.base())) {
    inside->abandon();  // stays open: every read answers Unfinished until a set
    return Ended::Unfinished;
  }
  inside->leave();
  return Ended::Finished;
}

bool SharedCell::try_get(std::span<std::byte> out) const noexcept {
  const std::byte* value = file_.base() + kValueOffset;
  return Seqlock<std::uint32_t>(version_word()).try_read([&] { seqlock_copy_out(value, out.data(), value_size_); });
}

std::expected<void, CellError> SharedCell::get(std::span<std::byte> out, const Interrupt& stop) const noexcept {
  const std::byte* value = file_.base() + kValueOffset;
  const Seqlock<std::uint32_t> lock(version_word());
  auto copy = [&] { seqlock_copy_out(value, out.data(), value_size_); };
  bool unfinished = false;
  auto read = seqlock_attempt_or_wait(
      [&] { return Guard::stall_key(version_word(), writer_word()); }, SeqlockWait{&stop},
      [&]() -> std::optional<bool> {
        if (lock.try_read(copy, 1)) return true;
        return std::nullopt;
      },
      [&] {
        // A live writer is waited for; a finished one lets the next read through.
        unfinished = finish_ended_write() == Ended::Unfinished;
        return !unfinished;
      }, kSeqlockLivenessProbe);
  if (!read) return std::unexpected(unfinished ? CellError::unfinished() : CellError::interrupted());
  return {};
}

// Without `stop`, a few quick attempts (false when a writer stayed inside); with it,
// the wait. A write whose process ended is finished and closed first, as a write of
// its own, and this one then enters afresh.
std::expected<bool, CellError> SharedCell::write(std::span<const std::byte> value, const Interrupt* stop) noexcept {
  if (value.size() != value_size_) return std::unexpected(CellError::payload_too_large());
  // The value and its zero tail: the whole area, so a reader sees no leftovers.
  std::array<std::byte, kValueArea> area{};
  std::copy(value.begin(), value.end(), area.begin());
  std::byte* base = file_.base();
  std::optional<Guard> inside;
  for (;;) {
    auto entered =
        Guard::enter(version_word(), writer_word(), SeqlockWait{stop}, SeqlockNoOpen{}, kSeqlockLivenessProbe);
    if (!entered) {
      if (entered.error() == SeqlockWaitEnd::Busy) return false;
      return std::unexpected(CellError::interrupted());
    }
    // A write nobody can finish is replaced whole by this one, inside it.
    if (!entered->inherited() || !finish(*entered, base)) {
      inside.emplace(std::move(*entered));
      break;
    }
    entered->leave();
  }
  stage(base, area, inside->odd());
  if (write_pause_for_tests) [[unlikely]] write_pause_for_tests(false);
  seqlock_copy_in(base + kValueOffset, area.data(), area.size());
  if (write_pause_for_tests) [[unlikely]] write_pause_for_tests(true);
  inside->leave();
  return true;
}

std::expected<bool, CellError> SharedCell::try_set(std::span<const std::byte> value) noexcept {
  return write(value, nullptr);
}

std::expected<void, CellError> SharedCell::set(std::span<const std::byte> value, const Interrupt& stop) noexcept {
  auto done = write(value, &stop);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, CellError> SharedCell::flush() const {
  if (auto r = file_.flush(FlushMode::Sync); !r) return std::unexpected(CellError::io(r.error().kind()));
  return {};
}

}  // namespace quenlor
