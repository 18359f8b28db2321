#include "vrel/coordination/shared_fence_clock.hpp"

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/waits/cached_clock.hpp"

namespace quenlor {
namespace {

using SlotGuard = SeqlockHolderGuard<std::uint32_t, HolderWide>;

// Enters the slot's write section as `wait` allows: a live writer inside is waited for
// however slow (Busy after the quick looks without an Interrupt, Interrupted when it
// asks), and one whose process ended inside is taken over: the caller finishes the
// section in its place.
std::expected<SlotGuard, SeqlockWaitEnd> enter(FenceClockSlot& s, SeqlockWait wait) noexcept {
  return SlotGuard::enter(&s.version, &s.writer, wait);
}

// The slot's reading as one pair; nullopt when a write has stood open in it for the
// stall limit (its writer ended there, or does not run): a reader waits no longer.
std::expected<std::optional<HlcReading>, SeqlockWaitEnd> read_reading(FenceClockSlot& s, SeqlockWait wait) {
  const Seqlock<std::uint32_t> guard(&s.version);
  auto read = seqlock_attempt_or_wait([&] { return guard.version(); }, wait, [&]() -> std::optional<HlcReading> {
    HlcReading r;
    auto copy = [&] {
      r.physical = s.physical_us.load(std::memory_order_relaxed);
      r.logical = s.logical.load(std::memory_order_relaxed);
    };
    if (guard.try_read(copy, 1)) return r;
    return std::nullopt;
  });
  if (read) return *read;
  if (read.error() == SeqlockWaitEnd::Stalled) return std::nullopt;
  return std::unexpected(read.error());
}

}  // namespace

std::string FenceClockError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

std::expected<FenceClock, FenceClockError> FenceClock::create_or_attach(std::string_view path,
                                                                        std::uint64_t capacity) {
  cached_clock_start();
  auto made = create_or_attach_checked(path, file_kinds::fence_clock(capacity),
                                       [&](std::span<std::byte> m) { store_u64(m, 8, capacity); });
  if (!made) return std::unexpected(attach_error_as<FenceClockError>(made.error()));
  return FenceClock(std::move(*made), capacity);
}

std::expected<FenceClock, FenceClockError> FenceClock::open(std::string_view path, std::uint64_t capacity) {
  cached_clock_start();
  auto opened = open_existing(path, file_kinds::fence_clock(capacity));
  if (!opened) return std::unexpected(attach_error_as<FenceClockError>(opened.error()));
  return FenceClock(std::move(*opened), capacity);
}

std::uint64_t FenceClock::clock_value() const noexcept {
  const std::uint64_t now = cached_clock_read();
  auto shared = shared_clock();
  std::uint64_t seen = shared.load(std::memory_order_acquire);
  if (now <= seen) return seen;
  // Raise it, never lower it: another participant may have raised it further.
  while (seen < now && !shared.compare_exchange_weak(seen, now, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  return now;
}

template <class Step>
std::expected<HlcReading, SeqlockWaitEnd> FenceClock::step(std::uint64_t i, std::uint64_t pt, Step&& next,
                                                            SeqlockWait wait) noexcept {
  FenceClockSlot& s = slot(i);
  auto inside = enter(s, wait);
  if (!inside) return std::unexpected(inside.error());
  HlcReading r = next(HlcReading{s.physical_us.load(std::memory_order_relaxed), s.logical.load(std::memory_order_relaxed)});
  s.physical_us.store(r.physical, std::memory_order_relaxed);
  s.logical.store(r.logical, std::memory_order_relaxed);
  s.last_clock.store(pt, std::memory_order_relaxed);
  inside->leave();
  return r;
}

std::expected<std::uint64_t, FenceClockError> FenceClock::register_pid(std::uint32_t pid) noexcept {
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    FenceClockSlot& s = slot(i);
    std::uint32_t free = 0;
    if (!s.pid.compare_exchange_strong(free, pid, std::memory_order_acquire, std::memory_order_relaxed)) continue;
    // Nobody writes a free slot but a caller that broke the rule: one whose process
    // ended there is taken over; one that lives (however long it does not run) keeps
    // the slot from being handed out, as a held one is.
    std::optional<SlotGuard> inside;
    if (auto entered = enter(s, SeqlockWait{})) {
      inside.emplace(std::move(*entered));
    } else {
      inside = SlotGuard::take_over_ended(&s.version, &s.writer);
    }
    if (!inside) {
      s.pid.store(0, std::memory_order_release);
      continue;
    }
    s.physical_us.store(0, std::memory_order_relaxed);
    s.logical.store(0, std::memory_order_relaxed);
    s.last_clock.store(clock_value(), std::memory_order_relaxed);
    inside->leave();
    return i;
  }
  return std::unexpected(FenceClockError::full());
}

std::expected<void, SeqlockWaitEnd> FenceClock::unregister(std::uint64_t i, SeqlockWait wait) noexcept {
  if (i >= capacity_) return {};
  // The reading goes back to (0, 0) before the slot is free; the last clock and
  // the shared clock keep what was published.
  FenceClockSlot& s = slot(i);
  auto inside = enter(s, wait);
  if (!inside) return std::unexpected(inside.error());
  s.physical_us.store(0, std::memory_order_relaxed);
  s.logical.store(0, std::memory_order_relaxed);
  inside->leave();
  s.pid.store(0, std::memory_order_release);
  return {};
}

std::expected<HlcReading, SeqlockWaitEnd> FenceClock::tick(std::uint64_t i, SeqlockWait wait) noexcept {
  const std::uint64_t pt = clock_value();
  auto r = step(i, pt, [pt](HlcReading own) { return hlc_advance(own, pt); }, wait);
  if (r) observed_->record(kTick);
  return r;
}

std::expected<HlcReading, SeqlockWaitEnd> FenceClock::merge(std::uint64_t i, HlcReading received,
                                                             SeqlockWait wait) noexcept {
  const std::uint64_t pt = clock_value();
  auto r = step(i, pt, [&](HlcReading own) { return hlc_merge(own, received, pt); }, wait);
  if (r) observed_->record(kMerge);
  return r;
}

std::expected<HlcReading, SeqlockWaitEnd> FenceClock::get_local(std::uint64_t i, SeqlockWait wait) const {
  FenceClockSlot& s = slot(i);
  auto r = read_reading(s, wait);
  if (!r) return std::unexpected(r.error());
  observed_->record(kGetLocal);
  if (*r) return **r;
  return HlcReading{s.physical_us.load(std::memory_order_relaxed), s.logical.load(std::memory_order_relaxed)};
}

std::expected<HlcReading, SeqlockWaitEnd> FenceClock::global_fence(SeqlockWait wait) const {
  HlcReading best{};
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    FenceClockSlot& s = slot(i);
    if (s.pid.load(std::memory_order_acquire) == 0) continue;
    auto r = read_reading(s, wait);
    if (!r) return std::unexpected(r.error());
    if (*r && **r > best) best = **r;
  }
  observed_->record(kGlobalFence);
  return best;
}

}  // namespace quenlor
