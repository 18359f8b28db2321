// What the sidecar has drained from one registered object. Every counter
// saturates instead of wrapping. Plain data: published whole through a
// SwapCell and copied by readers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quenlor::sidecar {

inline constexpr unsigned kOpKindBuckets = 8;          // kinds 0..6 apart, 7 and above together
inline constexpr unsigned kTrackedThreadsPerKind = 4;  // a count of 5 means "more than four"

inline unsigned op_kind_bucket(std::uint16_t kind) { return kind < kOpKindBuckets - 1 ? kind : kOpKindBuckets - 1; }

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

struct InstanceStats {
  std::array<std::array<std::uint32_t, kTrackedThreadsPerKind>, kOpKindBuckets> per_op_kind_distinct_threads{};
  std::array<std::uint64_t, kOpKindBuckets> op_kind_counts{};
  std::uint64_t ops_observed = 0;
  std::uint64_t total_latency_ticks = 0;
  std::uint64_t contention_ops = 0;
  std::uint64_t last_drain_us = 0;
  std::uint64_t migrations_triggered = 0;
  std::array<std::uint8_t, kOpKindBuckets> per_op_kind_distinct_count{};

  std::uint64_t average_latency_ticks() const { return ops_observed ? total_latency_ticks / ops_observed : 0; }
  double contention_rate() const {
    return ops_observed ? static_cast<double>(contention_ops) / static_cast<double>(ops_observed) : 0.0;
  }
  std::uint64_t op_kind_total() const {
    std::uint64_t total = 0;
    for (std::uint64_t c : op_kind_counts) total += c;  // wraps, as documented
    return total;
  }
  double ratio_of(std::uint16_t kind, std::span<const std::uint16_t> total_kinds) const {
    std::uint64_t sum = 0;
    for (std::uint16_t k : total_kinds) sum += op_kind_counts[op_kind_bucket(k)];
    if (sum == 0) return 0.0;
    return static_cast<double>(op_kind_counts[op_kind_bucket(kind)]) / static_cast<double>(sum);
  }
  unsigned distinct_threads_for(std::uint16_t kind) const { return per_op_kind_distinct_count[op_kind_bucket(kind)]; }
  bool is_multi_thread_for(std::uint16_t kind) const { return distinct_threads_for(kind) >= 2; }

  // Count a producer thread of a kind: the first four ids are kept in arrival
  // order, a fifth only moves the count to 5.
  void note_thread(std::uint16_t kind, std::uint32_t thread_id) {
    const unsigned b = op_kind_bucket(kind);
    std::uint8_t& count = per_op_kind_distinct_count[b];
    if (count > kTrackedThreadsPerKind) return;
    auto& ids = per_op_kind_distinct_threads[b];
    for (unsigned i = 0; i < count; ++i)
      if (ids[i] == thread_id) return;
    if (count == kTrackedThreadsPerKind) {
      count = kTrackedThreadsPerKind + 1;
      return;
    }
    ids[count++] = thread_id;
  }
};

}  // namespace quenlor::sidecar
