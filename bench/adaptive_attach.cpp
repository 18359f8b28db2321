// Attaching an existing adaptive ring: the time of one attach, for a ring in
// files and in shared memory. Run by bench/adaptive_attach.py.
//
//   adaptive_attach DIR PREFIX PRODUCERS CAPACITY ATTACHES [files|shm]
//
// Creates the two rings (files beside DIR/ring, objects under PREFIX), then
// prints "files <seconds per attach>" and "shm <seconds per attach>" over
// ATTACHES attaches each; ATTACHES 0 creates and removes only (the baseline of
// a system-call count); a last word measures only that location. Removes
// everything it made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_removal.hpp"

using namespace quenlor;

namespace {
template <class Attach>
double seconds_per_attach(std::uint64_t n, Attach attach) {
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!attach()) {
      std::fprintf(stderr, "attach failed\n");
      std::exit(1);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n == 0 ? 0.0 : took.count() / static_cast<double>(n);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: adaptive_attach DIR PREFIX PRODUCERS CAPACITY ATTACHES [files|shm]\n");
    return 2;
  }
  const std::string base = std::string(argv[1]) + "/ring";
  const std::string prefix = argv[2];
  const std::uint64_t producers = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t capacity = std::strtoull(argv[4], nullptr, 10);
  const std::uint64_t attaches = std::strtoull(argv[5], nullptr, 10);
  const std::string only = argc == 7 ? argv[6] : "";
  int status = 0;
  {
    auto files = AdaptiveRing::create_files(base, producers, 1, capacity);
    auto shm = AdaptiveRing::create_shm(prefix, producers, 1, capacity);
    if (!files || !shm) {
      std::fprintf(stderr, "create failed\n");
      status = 1;
    } else {
      const double f = seconds_per_attach(
          only == "shm" ? 0 : attaches, [&] { return AdaptiveRing::attach_files(base, producers, 1, capacity).has_value(); });
      const double s = seconds_per_attach(
          only == "files" ? 0 : attaches, [&] { return AdaptiveRing::attach_shm(prefix, producers, 1, capacity).has_value(); });
      std::printf("files %.9g\nshm %.9g\n", f, s);
    }
  }
  RemovalReport report;
  remove_ring_files(report, base, producers);
  remove_ring_shm_names(report, prefix, producers);
  return status;
}
