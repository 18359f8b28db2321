// What recording costs an observable operation: an atomic add alone, the same
// add followed by the recording call while nothing in the process is
// observed (the gate closed), and while some other object is observed (the
// gate open, this object's ring unregistered: the call goes as far as the
// ring's own refusal). Prints nanoseconds per operation, best of seven runs.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "sidecar/observation_ring.hpp"

using namespace quenlor;

namespace {

constexpr int kOps = 20'000'000;
std::atomic<std::uint64_t> g_word{0};

template <class Op>
double best_ns(Op op) {
  double best = 1e300;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOps; ++i) op();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / kOps);
  }
  return best;
}

}  // namespace

int main() {
  auto observed = make_observed();
  const double plain = best_ns([] { g_word.fetch_add(1, std::memory_order_relaxed); });
  const double closed = best_ns([&] {
    g_word.fetch_add(1, std::memory_order_relaxed);
    observed->record(3);
  });
  auto other = make_observed();
  observation_ring_register(other->ring);
  const double open = best_ns([&] {
    g_word.fetch_add(1, std::memory_order_relaxed);
    observed->record(3);
  });
  std::printf("%-34s %8s\n", "operation", "ns/op");
  std::printf("%-34s %8.2f\n", "atomic add", plain);
  std::printf("%-34s %8.2f\n", "atomic add + record, gate closed", closed);
  std::printf("%-34s %8.2f\n", "atomic add + record, gate open", open);
  std::printf("gate closed costs %+.2f ns/op over the bare operation\n", closed - plain);
  return 0;
}
