#include "vrel/containers/shared_handle_table.hpp"

#include <cstring>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {

std::string HandleTableError::debug() const {
  switch (code) {
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::Full: return "Full";
    case Code::IoError: return io_error_debug(kind);
  }
  return "LayoutMismatch";
}

namespace {

constexpr std::uint64_t kLow = 0xFFFFFFFFull;
constexpr std::uint64_t kLive = std::uint64_t{1} << 32;
constexpr std::size_t kPayloadWords = 6;  // the u32 length and 44 value bytes, from slot offset 16

std::uint32_t generation_of(std::uint64_t state) noexcept { return static_cast<std::uint32_t>(state); }

// Slots a pacer counts as one step: the clock is read every this many slots.
constexpr std::uint32_t kSlotStride = 1024;

// The header and the free list of an empty table; every slot's generation 0. A large
// table's list takes seconds: the ambient interrupt stops it part way, and the build
// that asked for it is refused (FileInit).
void write_empty(std::span<std::byte> m, std::uint64_t capacity) {
  store_u32(m, 8, static_cast<std::uint32_t>(capacity));
  store_u32(m, 12, 48);
  store_u64(m, 16, 0);
  InterruptPacer pacer(ambient_interrupt(), kSlotStride);
  for (std::uint64_t i = 0; i < capacity; ++i) {
    store_u32(m, 64 + 64 * i + 8, i + 1 < capacity ? static_cast<std::uint32_t>(i + 1) : SharedHandleTable::kNone);
    if (pacer.stop_now()) [[unlikely]] return;
  }
}

}  // namespace

std::expected<SharedHandleTable, HandleTableError> SharedHandleTable::checked(MappedFile file, std::uint64_t capacity) {
  SharedHandleTable table(std::move(file), capacity);
  // A head past the capacity would send the next take outside the mapping.
  const auto head = static_cast<std::uint32_t>(table.free_head().load(std::memory_order_acquire));
  if (head != kNone && head >= capacity) return std::unexpected(HandleTableError::layout_mismatch());
  return table;
}

std::expected<SharedHandleTable, HandleTableError> SharedHandleTable::create_or_attach(std::string_view path,
                                                                                       std::uint64_t capacity) {
  if (capacity == 0 || capacity > kMaxCapacity) return std::unexpected(HandleTableError::layout_mismatch());
  auto made = create_or_attach_checked(path, file_kinds::handle_table(capacity),
                                       [&](std::span<std::byte> m) { write_empty(m, capacity); });
  if (!made) return std::unexpected(attach_error_as<HandleTableError>(made.error()));
  return checked(std::move(*made), capacity);
}

std::expected<SharedHandleTable, HandleTableError> SharedHandleTable::open(std::string_view path,
                                                                           std::uint64_t capacity) {
  // No table is made of another capacity: refused before the path is looked at.
  if (!kCapacity.check(capacity)) return std::unexpected(HandleTableError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::handle_table(capacity));
  if (!mapped) return std::unexpected(attach_error_as<HandleTableError>(mapped.error()));
  return checked(std::move(*mapped), capacity);
}

std::expected<SharedHandleTable, HandleTableError> SharedHandleTable::reset(std::string_view path,
                                                                            std::uint64_t capacity) {
  if (capacity == 0 || capacity > kMaxCapacity) return std::unexpected(HandleTableError::layout_mismatch());
  const FileKind kind = file_kinds::handle_table(capacity);
  if (auto found = open_existing(path, kind)) {
    // Same capacity: rebuilt where it stands with atomic stores, since holders
    // may still be using it; they read the empty table and never fault.
    SharedHandleTable table(std::move(*found), capacity);
    if (!table.empty_in_place()) return std::unexpected(HandleTableError::io(IoErrorKind::Interrupted));
    return table;
  }
  // Another capacity, or nothing there: a new file takes the path; the holders
  // of the old one keep it, whole.
  auto made = create_replacing(path, kind, [&](std::span<std::byte> m) { write_empty(m, capacity); });
  if (!made) return std::unexpected(attach_error_from_io<HandleTableError>(made.error()));
  auto header = check_header(std::move(*made), kind);
  if (!header) return std::unexpected(attach_error_as<HandleTableError>(header.error()));
  return checked(std::move(*header), capacity);
}

bool SharedHandleTable::empty_in_place() {
  // Slot by slot from the first: a slot rewritten is empty (generation 0) and joins
  // the new free list 0, 1, 2, ... The ambient interrupt may stop the walk between two
  // slots (a large table takes seconds): the table is then left whole, as a table
  // whose entries before that slot were removed. The free list ends at the last slot
  // rewritten; those past it keep their entries, which the live count still counts
  // and a remove gives back as ever; the slots among them that were already free are
  // left out of the list until the next reset.
  InterruptPacer pacer(ambient_interrupt(), kSlotStride);
  std::uint64_t removed = 0;
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    removed += (state(i).load(std::memory_order_relaxed) & kLive) != 0 ? 1 : 0;
    for (std::size_t w = 0; w < 8; ++w) at<std::uint64_t>(slot(i) + 8 * w).store(0, std::memory_order_relaxed);
    next_free(i).store(i + 1 < capacity_ ? static_cast<std::uint32_t>(i + 1) : kNone, std::memory_order_relaxed);
    if (i + 1 < capacity_ && pacer.stop_now()) [[unlikely]] {
      next_free(i).store(kNone, std::memory_order_relaxed);
      live_count().fetch_sub(removed, std::memory_order_relaxed);
      free_head().store(0, std::memory_order_release);
      return false;
    }
  }
  live_count().store(0, std::memory_order_relaxed);
  free_head().store(0, std::memory_order_release);
  return true;
}

std::vector<std::uint8_t> SharedHandleTable::copy_value(std::uint64_t i) const noexcept {
  std::uint64_t words[kPayloadWords];
  for (std::size_t w = 0; w < kPayloadWords; ++w) {
    words[w] = at<std::uint64_t>(slot(i) + 16 + 8 * w).load(std::memory_order_relaxed);
  }
  std::uint8_t bytes[sizeof words];
  std::memcpy(bytes, words, sizeof words);
  std::uint32_t length;
  std::memcpy(&length, bytes, sizeof length);
  const std::size_t n = length < kMaxValue ? length : kMaxValue;
  return std::vector<std::uint8_t>(bytes + 4, bytes + 4 + n);
}

std::expected<std::uint64_t, HandleTableError> SharedHandleTable::take(std::span<const std::uint8_t> value) noexcept {
  if (value.size() > kMaxValue) return std::unexpected(HandleTableError::of(HandleTableError::Code::PayloadTooLarge));
  auto head = free_head();
  std::uint64_t h = head.load(std::memory_order_acquire);
  std::uint64_t i;
  for (;;) {
    i = h & kLow;
    if (i == kNone) {
      observed_->record(kTake, 0, kObservedContended);
      return std::unexpected(HandleTableError::of(HandleTableError::Code::Full));
    }
    if (i >= capacity_) return std::unexpected(HandleTableError::layout_mismatch());
    const std::uint32_t next = next_free(i).load(std::memory_order_relaxed);
    if (next != kNone && next >= capacity_) {
      // Either the link is damaged, or the slot was taken under us and the head has moved.
      const std::uint64_t again = head.load(std::memory_order_acquire);
      if (again == h) return std::unexpected(HandleTableError::layout_mismatch());
      h = again;
      continue;
    }
    // The change counter in the high half keeps a head popped and pushed back
    // meanwhile from passing for an unchanged one.
    const std::uint64_t replacement = ((h & ~kLow) + (kLow + 1)) | next;
    if (head.compare_exchange_weak(h, replacement, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    cpu_pause();
  }
  // The slot is ours alone now: free, so its generation is even and live is 0.
  auto st = state(i);
  const std::uint32_t generation = generation_of(st.load(std::memory_order_relaxed)) + 1;
  st.store(generation, std::memory_order_relaxed);
  std::uint8_t bytes[8 * kPayloadWords] = {};
  const auto length = static_cast<std::uint32_t>(value.size());
  std::memcpy(bytes, &length, sizeof length);
  if (!value.empty()) std::memcpy(bytes + 4, value.data(), value.size());
  for (std::size_t w = 0; w < kPayloadWords; ++w) {
    std::uint64_t word;
    std::memcpy(&word, bytes + 8 * w, sizeof word);
    at<std::uint64_t>(slot(i) + 16 + 8 * w).store(word, std::memory_order_relaxed);
  }
  // Release: a reader that sees the slot live sees its value.
  st.store(kLive | generation, std::memory_order_release);
  live_count().fetch_add(1, std::memory_order_relaxed);
  observed_->record(kTake);
  return std::uint64_t{generation} << 32 | i;
}

std::optional<std::vector<std::uint8_t>> SharedHandleTable::get(std::uint64_t handle) noexcept {
  const std::uint64_t i = handle & kLow;
  const std::uint64_t want = kLive | (handle >> 32);
  if (handle != 0 && i < capacity_) {
    auto st = state(i);
    std::uint64_t seen = st.load(std::memory_order_acquire);
    while (seen == want) {
      auto value = copy_value(i);
      // The copy counts only if the slot still held this value afterwards.
      std::atomic_thread_fence(std::memory_order_acquire);
      const std::uint64_t after = st.load(std::memory_order_relaxed);
      if (after == want) {
        observed_->record(kGet);
        return value;
      }
      cpu_pause();
      seen = st.load(std::memory_order_acquire);
    }
  }
  observed_->record(kGet, 0, kObservedEmpty);
  return std::nullopt;
}

bool SharedHandleTable::contains(std::uint64_t handle) const noexcept {
  const std::uint64_t i = handle & kLow;
  return handle != 0 && i < capacity_ && state(i).load(std::memory_order_acquire) == (kLive | (handle >> 32));
}

std::optional<std::vector<std::uint8_t>> SharedHandleTable::remove(std::uint64_t handle) noexcept {
  const std::uint64_t i = handle & kLow;
  std::uint64_t expected = kLive | (handle >> 32);
  // One compare-and-swap of generation and live together: only a release whose
  // generation is current claims the slot, so a stale one never hides its value.
  if (handle == 0 || i >= capacity_ ||
      !state(i).compare_exchange_strong(expected, handle >> 32, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    observed_->record(kRemove, 0, kObservedEmpty);
    return std::nullopt;
  }
  auto value = copy_value(i);
  state(i).store(static_cast<std::uint32_t>((handle >> 32) + 1), std::memory_order_release);
  live_count().fetch_sub(1, std::memory_order_relaxed);
  auto head = free_head();
  std::uint64_t h = head.load(std::memory_order_acquire);
  for (;;) {
    next_free(i).store(static_cast<std::uint32_t>(h & kLow), std::memory_order_relaxed);
    if (head.compare_exchange_weak(h, ((h & ~kLow) + (kLow + 1)) | i, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      break;
    }
    cpu_pause();
  }
  observed_->record(kRemove);
  return value;
}

std::uint64_t SharedHandleTable::len() const noexcept { return live_count().load(std::memory_order_relaxed); }

}  // namespace quenlor
