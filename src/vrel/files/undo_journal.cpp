#include "vrel/files/undo_journal.hpp"

#include <atomic>
#include <cstring>
#include <vector>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

// The area's two header words. Only the write's holder touches an area, and a taker
// reads it only once that holder's process has ended, so plain copies serve for the
// records; the words order them.
std::atomic_ref<std::uint64_t> word_at(std::byte* at) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(at));
}
constexpr std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

}  // namespace

void UndoArea::open(std::uint64_t stamp) noexcept {
  if (area_ == nullptr) return;
  word_at(area_ + 8).store(0, std::memory_order_relaxed);
  word_at(area_).store(stamp, std::memory_order_release);
}

void UndoArea::close() noexcept {
  if (area_ != nullptr) word_at(area_).store(0, std::memory_order_release);  // stamps are odd
}

bool UndoArea::save(const std::byte* at, std::size_t n) noexcept {
  if (area_ == nullptr) return true;
  const std::byte* begin = target_.data();
  if (at < begin || n > target_.size() || static_cast<std::size_t>(at - begin) > target_.size() - n) return false;
  auto used_word = word_at(area_ + 8);
  const std::uint64_t used = used_word.load(std::memory_order_relaxed);
  const std::uint64_t size = kRecordHeaderBytes + padded(n);
  if (size > bytes_ - kHeaderBytes - used) return false;
  std::byte* record = area_ + kHeaderBytes + used;
  const std::uint64_t head[2] = {static_cast<std::uint64_t>(at - begin), n};
  std::memcpy(record, head, sizeof head);
  // The range is stable: only the write's holder changes it, and that is us; others
  // only read it meanwhile. A plain copy, then (the area is ours alone).
  std::memcpy(record + kRecordHeaderBytes, at, n);
  std::memset(record + kRecordHeaderBytes + n, 0, padded(n) - n);
  used_word.store(used + size, std::memory_order_release);
  return true;
}

bool UndoArea::roll_back(std::uint64_t stamp) {
  if (area_ == nullptr || word_at(area_).load(std::memory_order_acquire) != stamp) return false;
  const std::uint64_t used = word_at(area_ + 8).load(std::memory_order_acquire);
  if (used > bytes_ - kHeaderBytes) return false;
  // Every record checked before any is put back: a damaged journal undoes nothing.
  std::vector<const std::byte*> records;
  for (std::uint64_t at = 0; at < used;) {
    const std::byte* record = area_ + kHeaderBytes + at;
    std::uint64_t head[2];  // offset, length
    if (used - at < kRecordHeaderBytes) return false;
    std::memcpy(head, record, sizeof head);
    if (head[1] > target_.size() || head[0] > target_.size() - head[1]) return false;
    if (padded(head[1]) > used - at - kRecordHeaderBytes) return false;
    records.push_back(record);
    at += kRecordHeaderBytes + padded(head[1]);
  }
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    std::uint64_t head[2];
    std::memcpy(head, *r, sizeof head);
    // Readers may be copying these bytes meanwhile (they will find the version moved).
    seqlock_copy_in(target_.data() + head[0], *r + kRecordHeaderBytes, head[1]);
  }
  return true;
}

std::expected<UndoJournal, AttachError> UndoJournal::create_or_attach(std::string_view path, std::uint64_t areas,
                                                                      std::uint64_t area_bytes) {
  auto made = create_or_attach_checked(path, file_kinds::undo_journal(areas, area_bytes), [&](std::span<std::byte> m) {
    store_u64(m, 8, areas);
    store_u64(m, 16, area_bytes);
  });
  if (!made) return std::unexpected(made.error());
  return UndoJournal(std::move(*made), areas, area_bytes);
}

std::expected<std::optional<UndoJournal>, AttachError> UndoJournal::attach_if_present(std::string_view path,
                                                                                     std::uint64_t areas,
                                                                                     std::uint64_t area_bytes) {
  auto opened = open_existing(path, file_kinds::undo_journal(areas, area_bytes));
  if (opened) return std::optional(UndoJournal(std::move(*opened), areas, area_bytes));
  if (opened.error() == AttachError::io(IoErrorKind::NotFound)) return std::optional<UndoJournal>();
  return std::unexpected(opened.error());
}

void StructureJournal::structure_built() {
  auto made = create_replacing(path_, file_kinds::undo_journal(areas_, area_bytes_), [&](std::span<std::byte> m) {
    store_u64(m, 8, areas_);
    store_u64(m, 16, area_bytes_);
  });
  if (made) {
    fresh_.emplace(UndoJournal(std::move(*made), areas_, area_bytes_));
  } else {
    fresh_.emplace(std::unexpected(attach_error_from_io(made.error())));
  }
}

std::expected<UndoJournal, AttachError> StructureJournal::finish() {
  if (fresh_) return std::move(*fresh_);
  return UndoJournal::create_or_attach(path_, areas_, area_bytes_);
}

std::string undo_journal_debug(const std::string& inner) { return "UndoJournal(" + inner + ")"; }

UndoArea UndoJournal::area(std::uint64_t i, std::span<std::byte> target) const noexcept {
  if (!file_ || i >= areas_) return {};
  return UndoArea(file_.base() + kHeaderBytes + i * area_bytes_, area_bytes_, target);
}

}  // namespace quenlor
