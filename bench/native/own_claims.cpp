// What recording a claim of this process costs its take and drop: one thread taking
// and dropping one word over and over (the uncontended path of every lock, slot and
// turn) against two calls that do nothing, the same with three other threads doing so on words of their own, and a
// judgement (settle) of a word that holds a claim of ours and of one that holds none
// (which reads this process's maps). Prints one line per measurement, its label and
// the nanoseconds per operation of each of seven runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "vrel/base/own_claims.hpp"

using namespace quenlor;

namespace {

template <class Op>
std::vector<double> runs_ns(Op op, int ops) {
  std::vector<double> runs;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i) op();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    runs.push_back(took.count() / ops);
  }
  return runs;
}

void print_row(const char* label, const std::vector<double>& runs) {
  std::printf("%s", label);
  for (double ns : runs) std::printf("\t%.3f", ns);
  std::printf("\n");
}

alignas(64) std::uint64_t g_words[8][8];

// Two calls that do nothing, the floor under any take and drop made through a call.
[[gnu::noinline]] void nothing(const void* word) { asm volatile("" : : "r"(word) : "memory"); }

}  // namespace

int main() {
  const void* word = &g_words[0][0];
  print_row("two empty calls (the floor)", runs_ns([&] {
              nothing(word);
              nothing(word);
            }, 20'000'000));
  print_row("take+drop, one thread", runs_ns([&] {
              own_claim_taking(word);
              own_claim_dropped(word);
            }, 20'000'000));
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 1; t < 4; ++t) {
      others.emplace_back([&, t] {
        while (!stop.load(std::memory_order_relaxed)) {
          own_claim_taking(&g_words[t][0]);
          own_claim_dropped(&g_words[t][0]);
        }
      });
    }
    print_row("take+drop, four threads", runs_ns([&] {
                own_claim_taking(word);
                own_claim_dropped(word);
              }, 20'000'000));
    own_claim_taking(&g_words[6][0]);
    print_row("settle of a claim of ours, four threads", runs_ns([&] {
                (void)own_claim_settle(&g_words[6][0], [] { return false; });
              }, 20'000));
    own_claim_dropped(&g_words[6][0]);
    print_row("settle of a word none of ours, four threads", runs_ns([&] {
                (void)own_claim_settle(&g_words[7][0], [] { return false; });
              }, 20'000));
    stop.store(true);
    for (auto& t : others) t.join();
  }
  return 0;
}
