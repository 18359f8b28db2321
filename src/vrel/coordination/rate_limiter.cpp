#include "vrel/coordination/rate_limiter.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Bucket bucket_refilled(Bucket b, std::uint32_t now, std::uint32_t capacity, std::uint32_t refill_per_second) noexcept {
  const std::uint32_t elapsed = now - b.stamp;  // modulo 2^32: a clock set back reads as a long wait
  const std::uint64_t gained = std::min<std::uint64_t>(std::uint64_t{elapsed} * refill_per_second / kMicrosPerSecond,
                                                       kU32Max);
  const std::uint64_t held = std::uint64_t{b.tokens} + gained;
  if (held >= capacity) return {capacity, now};  // full: the time it sat full is not banked
  // Advance the stamp by the time the whole tokens stand for, rounded up so that the
  // bucket never runs ahead of the rate; the fraction of a token accrued stays behind
  // the stamp for the next refill. gained < capacity here, so nothing overflows.
  const std::uint64_t spent = (gained * kMicrosPerSecond + refill_per_second - 1) / refill_per_second;
  return {static_cast<std::uint32_t>(held), static_cast<std::uint32_t>(b.stamp + spent)};
}

std::uint32_t limiter_clock_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  const std::uint64_t us = static_cast<std::uint64_t>(ts.tv_sec) * kMicrosPerSecond +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  return static_cast<std::uint32_t>(us);
}

std::expected<SharedRateLimiter, AttachError> SharedRateLimiter::create_or_attach(std::string_view path,
                                                                                std::uint32_t capacity,
                                                                                std::uint32_t refill_per_second) {
  auto made = create_or_attach_checked(path, file_kinds::rate_limiter(capacity, refill_per_second),
                                       [&](std::span<std::byte> m) {
                                         store_u32(m, 8, capacity);
                                         store_u32(m, 12, refill_per_second);
                                         store_u64(m, 16, Bucket{capacity, limiter_clock_now()}.pack());
                                       });
  if (!made) return std::unexpected(made.error());
  return SharedRateLimiter(std::move(*made), capacity, refill_per_second);
}

std::expected<SharedRateLimiter, AttachError> SharedRateLimiter::open(std::string_view path, std::uint64_t capacity,
                                                                      std::uint64_t refill_per_second) {
  // A geometry no limiter is made with is refused before the path is looked at, its
  // range noted; any other one the file does not hold, by the header check.
  if (!kCapacity.check(capacity) || !kRefill.check(refill_per_second)) {
    return std::unexpected(AttachError::layout_mismatch());
  }
  auto mapped = open_existing(path, file_kinds::rate_limiter(capacity, refill_per_second));
  if (!mapped) return std::unexpected(mapped.error());
  return SharedRateLimiter(std::move(*mapped), static_cast<std::uint32_t>(capacity),
                           static_cast<std::uint32_t>(refill_per_second));
}

bool SharedRateLimiter::try_acquire(std::uint32_t n) noexcept {
  if (n == 0) {
    observed_->record(kTryAcquire);
    return true;
  }
  auto word = state();
  std::uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    const Bucket now = bucket_refilled(Bucket::unpack(seen), limiter_clock_now(), capacity_, rate_);
    if (now.tokens < n) {
      observed_->record(kTryAcquire, 0, kObservedContended);
      return false;
    }
    const Bucket after{now.tokens - n, now.stamp};
    if (word.compare_exchange_weak(seen, after.pack(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      observed_->record(kTryAcquire);
      return true;
    }
  }
}

std::uint32_t SharedRateLimiter::available() noexcept {
  const Bucket now = bucket_refilled(Bucket::unpack(state().load(std::memory_order_acquire)), limiter_clock_now(),
                                     capacity_, rate_);
  observed_->record(kAvailable);
  return now.tokens;
}

void SharedRateLimiter::reset() noexcept {
  state().store(Bucket{capacity_, limiter_clock_now()}.pack(), std::memory_order_release);
}

}  // namespace quenlor
