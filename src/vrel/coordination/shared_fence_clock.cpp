#include "vrel/coordination/shared_fence_clock.hpp"

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/waits/cached_clock.hpp"

namespace quenlor {
namespace {

using SlotGuard = SeqlockHolderGuard<std::uint32_t, HolderWide>;

Seqlock<std::uint32_t> guard_of(FenceClockSlot& s) noexcept { return Seqlock<std::uint32_t>(&s.version); }

// Enters the slot's write section, waiting for a live writer however slow. One whose
// process ended inside is taken over: the caller finishes the section in its place.
SlotGuard enter(FenceClockSlot& s) noexcept {
  static constexpr Interrupt kNone{};
  return *SlotGuard::enter(&s.version, &s.writer, SeqlockWait{&kNone});
}

// The slot's reading as one pair, or nullopt when its writer died inside.
std::optional<HlcReading> read_reading(FenceClockSlot& s) noexcept {
  HlcReading r;
  auto copy = [&] {
    r.physical = s.physical_us.load(std::memory_order_relaxed);
    r.logical = s.logical.load(std::memory_order_relaxed);
  };
  auto guard = guard_of(s);
  if (guard.try_read(copy)) return r;
  // A live writer is waited for, however slow; nothing is read from one that ended inside.
  for (;;) {
    if (guard.read(copy)) return r;
    const bool lives = HolderWide::lives(HolderWide::load(&s.writer, std::memory_order_acquire), &s.writer);
    if (guard.try_read(copy)) return r;  // it left just as we looked
    if (!lives) return std::nullopt;
  }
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
HlcReading FenceClock::step(std::uint64_t i, std::uint64_t pt, Step&& next) noexcept {
  FenceClockSlot& s = slot(i);
  auto inside = enter(s);
  HlcReading r = next(HlcReading{s.physical_us.load(std::memory_order_relaxed), s.logical.load(std::memory_order_relaxed)});
  s.physical_us.store(r.physical, std::memory_order_relaxed);
  s.logical.store(r.logical, std::memory_order_relaxed);
  s.last_clock.store(pt, std::memory_order_relaxed);
  inside.leave();
  return r;
}

std::expected<std::uint64_t, FenceClockError> FenceClock::register_pid(std::uint32_t pid) noexcept {
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    std::uint32_t free = 0;
    if (!slot(i).pid.compare_exchange_strong(free, pid, std::memory_order_acquire, std::memory_order_relaxed)) continue;
    step(i, clock_value(), [](HlcReading) { return HlcReading{}; });
    return i;
  }
  return std::unexpected(FenceClockError::full());
}

void FenceClock::unregister(std::uint64_t i) noexcept {
  if (i >= capacity_) return;
  // The reading goes back to (0, 0) before the slot is free; the last clock and
  // the shared clock keep what was published.
  FenceClockSlot& s = slot(i);
  auto inside = enter(s);
  s.physical_us.store(0, std::memory_order_relaxed);
  s.logical.store(0, std::memory_order_relaxed);
  inside.leave();
  s.pid.store(0, std::memory_order_release);
}

HlcReading FenceClock::tick(std::uint64_t i) noexcept {
  const std::uint64_t pt = clock_value();
  HlcReading r = step(i, pt, [pt](HlcReading own) { return hlc_advance(own, pt); });
  observed_->record(kTick);
  return r;
}

HlcReading FenceClock::merge(std::uint64_t i, HlcReading received) noexcept {
  const std::uint64_t pt = clock_value();
  HlcReading r = step(i, pt, [&](HlcReading own) { return hlc_merge(own, received, pt); });
  observed_->record(kMerge);
  return r;
}

HlcReading FenceClock::get_local(std::uint64_t i) const noexcept {
  FenceClockSlot& s = slot(i);
  auto r = read_reading(s);
  observed_->record(kGetLocal);
  if (r) return *r;
  return {s.physical_us.load(std::memory_order_relaxed), s.logical.load(std::memory_order_relaxed)};
}

HlcReading FenceClock::global_fence() const noexcept {
  HlcReading best{};
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    FenceClockSlot& s = slot(i);
    if (s.pid.load(std::memory_order_acquire) == 0) continue;
    auto r = read_reading(s);
    if (r && *r > best) best = *r;
  }
  observed_->record(kGlobalFence);
  return best;
}

}  // namespace quenlor
