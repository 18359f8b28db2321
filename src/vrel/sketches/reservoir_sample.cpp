#include "vrel/sketches/reservoir_sample.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

std::string ReservoirError::debug() const {
  switch (code) {
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: return io_error_debug(kind);
    case Code::WriterStalled: return "WriterStalled";
    case Code::Busy: return "Busy";
    case Code::Interrupted: return "Interrupted";
  }
  return "LayoutMismatch";
}

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr std::size_t kEntryAt = 8, kEntryBytes = 56;  // length word and payload of a slot

// The replacement generator: one xorshift state per thread, seeded from the wall clock
// at its first use (a state of 0 is none yet: xorshift never comes back to it), never
// written to a file. The state is read through its accessor (detail::reservoir_state_slot).
std::uint64_t next_draw(std::uint64_t& state) noexcept {
  if (state == 0) [[unlikely]] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) {
      state = kGolden;
    } else {
      const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                               static_cast<std::uint64_t>(now.tv_nsec);
      state = ns * kGolden;
      if (state == 0) state = 1;
    }
  }
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

ReservoirError from_wait(SeqlockWaitEnd end) {
  switch (end) {
    case SeqlockWaitEnd::Busy: return ReservoirError::of(ReservoirError::Code::Busy);
    case SeqlockWaitEnd::Stalled: return ReservoirError::of(ReservoirError::Code::WriterStalled);
    case SeqlockWaitEnd::Interrupted: return ReservoirError::of(ReservoirError::Code::Interrupted);
  }
  return ReservoirError::of(ReservoirError::Code::Busy);
}

constexpr const SizeRange& kCapacity = SharedReservoir::kCapacity;

}  // namespace

void SharedReservoir::seed_thread_for_tests(std::uint64_t seed) noexcept {
  detail::reservoir_state_slot() = seed == 0 ? 1 : seed;
}

// The header keeps the capacity in a u32, so a capacity of 2^32 or more would share a
// file with its low 32 bits and sample it differently: refused before any file.
std::expected<SharedReservoir, ReservoirError> SharedReservoir::create_or_attach(std::string_view path,
                                                                               std::uint64_t capacity) {
  if (!kCapacity.check(capacity)) return std::unexpected(ReservoirError::layout_mismatch());
  auto made = create_or_attach_checked(path, file_kinds::reservoir(capacity), [&](std::span<std::byte> m) {
    store_u32(m, 8, static_cast<std::uint32_t>(capacity));
    store_u32(m, 12, kEntryBytes);
  });
  if (!made) return std::unexpected(attach_error_as<ReservoirError>(made.error()));
  return SharedReservoir(std::move(*made), capacity);
}

std::expected<SharedReservoir, ReservoirError> SharedReservoir::open(std::string_view path, std::uint64_t capacity) {
  // No reservoir is made of another capacity: refused before the path is looked at.
  if (!kCapacity.check(capacity)) return std::unexpected(ReservoirError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::reservoir(capacity));
  if (!mapped) return std::unexpected(attach_error_as<ReservoirError>(mapped.error()));
  return SharedReservoir(std::move(*mapped), capacity);
}

std::optional<std::uint64_t> SharedReservoir::draw() noexcept {
  auto seen_word = std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16));
  const std::uint64_t old = seen_word.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t n = old + 1;
  if (n != 0 && n <= capacity_) return old;  // filling: distinct numbers, distinct slots
  // Sampling. A count that wrapped to 0 (2^64 offers, or a damaged file) draws over the
  // whole u64 range rather than dividing by zero or taking a slot past the capacity.
  const std::uint64_t x = next_draw(detail::reservoir_state_slot());
  const std::uint64_t j = n == 0 ? x : x % n;
  if (j >= capacity_) {
    observed_->record(kRecord, 0, kObservedEmpty);
    return std::nullopt;
  }
  return j;
}

std::expected<void, ReservoirError> SharedReservoir::write(std::uint64_t slot, std::span<const std::uint8_t> value,
                                                           SeqlockWait wait) noexcept {
  if (value.size() > kMaxValueBytes) return std::unexpected(ReservoirError::of(ReservoirError::Code::PayloadTooLarge));
  std::byte entry[kEntryBytes]{};
  const auto length = static_cast<std::uint32_t>(value.size());
  std::memcpy(entry, &length, 4);
  if (!value.empty()) std::memcpy(entry + 4, value.data(), value.size());
  // A writer whose process ended inside this slot is taken over: this write replaces
  // the whole entry, which heals what it left.
  auto inside = SeqlockHolderGuard<std::uint32_t>::enter(sequence(slot), writer(slot), wait);
  if (!inside) return std::unexpected(from_wait(inside.error()));
  seqlock_copy_in(slot_at(slot) + kEntryAt, entry, kEntryBytes);
  if (write_pause_for_tests) [[unlikely]] write_pause_for_tests();
  inside->leave();
  observed_->record(kRecord);
  return {};
}

std::expected<std::optional<std::uint64_t>, ReservoirError> SharedReservoir::record(
    std::span<const std::uint8_t> value, const Interrupt& stop) {
  if (value.size() > kMaxValueBytes) return std::unexpected(ReservoirError::of(ReservoirError::Code::PayloadTooLarge));
  const auto slot = draw();
  if (!slot) return std::nullopt;
  if (auto done = write(*slot, value, SeqlockWait{&stop}); !done) return std::unexpected(done.error());
  return slot;
}

std::expected<void, ReservoirError> SharedReservoir::snapshot(Snapshot& out, SeqlockWait wait,
                                                             std::uint64_t most) const {
  if (!out.n) {
    out.n = std::min(seen(), capacity_);
    out.entries.reserve(*out.n);
  }
  const std::uint64_t end = out.entries.size() + std::min<std::uint64_t>(*out.n - out.entries.size(), most);
  while (out.entries.size() < end) {
    const std::uint64_t i = out.entries.size();
    std::byte copy[kEntryBytes];
    const Seqlock<std::uint32_t> lock(sequence(i));
    auto read = seqlock_attempt_or_wait(
        [&] { return lock.version(); }, wait,
        [&]() -> std::optional<bool> {
          if (lock.try_read([&] { seqlock_copy_out(slot_at(i) + kEntryAt, copy, kEntryBytes); }, 1)) return true;
          return std::nullopt;
        },
        [&] { return seqlock_writer_lives(writer(i)); });
    if (!read) return std::unexpected(from_wait(read.error()));
    ReservoirEntry e;
    std::memcpy(&e.length, copy, 4);
    e.length = std::min(e.length, kMaxValueBytes);
    std::memcpy(e.bytes.data(), copy + 4, kMaxValueBytes);
    out.entries.push_back(e);
  }
  if (out.done()) observed_->record(kSnapshot);
  return {};
}

void SharedReservoir::reset() noexcept {
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16)).store(0, std::memory_order_relaxed);
}

std::expected<void, ReservoirError> SharedReservoir::flush(FlushMode mode) const {
  auto done = file_.flush(mode);
  if (!done) return std::unexpected(ReservoirError::io(done.error().kind()));
  return {};
}

std::uint64_t SharedReservoir::seen() const noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16)).load(std::memory_order_relaxed);
}

}  // namespace quenlor
