// What recording costs an observable operation: an atomic add alone, the same
// add followed by the recording call while nothing in the process is
// observed (the gate closed), and while some other object is observed (the
// gate open, this object's ring unregistered: the call goes as far as the
// ring's own refusal). Prints one line per measurement, its label and the
// nanoseconds per operation of each of seven runs, for bench/observe_gate.py.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "sidecar/observation_ring.hpp"

using namespace quenlor;

namespace {

constexpr int kOps = 20'000'000;
std::atomic<std::uint64_t> g_word{0};

template <class Op>
std::vector<double> runs_ns(Op op) {
  std::vector<double> runs;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOps; ++i) op();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    runs.push_back(took.count() / kOps);
  }
  return runs;
}

void print_row(const char* label, const std::vector<double>& runs) {
  std::printf("%s", label);
  for (double ns : runs) std::printf("\t%.3f", ns);
  std::printf("\n");
}

}  // namespace

int main() {
  auto observed = make_observed();
  const auto plain = runs_ns([] { g_word.fetch_add(1, std::memory_order_relaxed); });
  const auto closed = runs_ns([&] {
    g_word.fetch_add(1, std::memory_order_relaxed);
    observed->record(3);
  });
  auto other = make_observed();
  observation_ring_register(other->ring);
  const auto open = runs_ns([&] {
    g_word.fetch_add(1, std::memory_order_relaxed);
    observed->record(3);
  });
  print_row("atomic add", plain);
  print_row("atomic add + record, nothing observed", closed);
  print_row("atomic add + record, another object observed", open);
  return 0;
}
