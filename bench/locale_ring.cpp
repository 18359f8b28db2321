// Nanoseconds per 64-byte item through a locale ring in each locale, beside
// the adaptive ring it routes to (the ring under `Ring`) in the same memory,
// between a sender thread and a receiver thread; and the time one move of
// 1,000 items takes between each pair of locales. Run by bench/locale_ring.py;
// prints "<measurement> <ns>" lines.
//
//   locale_ring DIR ITEMS
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/channels/locale_adaptive_ring.hpp"

using namespace quenlor;
using Item = std::array<std::byte, 64>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kCapacity = 1024;
constexpr std::uint64_t kMoved = 1000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "locale_ring: %s\n", what);
    std::exit(1);
  }
}

double ns_since(Clock::time_point start, std::uint64_t items) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(items);
}

// A sender thread and this thread receiving, `items` items checked in order.
template <class Send, class Recv>
double handoff(std::uint64_t items, Send send, Recv recv) {
  const auto start = Clock::now();
  // The sender keeps its own copies: reading the receiver's stack through a
  // reference would share a cache line with what the receiver writes.
  std::thread sender([send, items]() mutable {
    Item it{};
    for (std::uint64_t n = 0; n < items; ++n) {
      std::memcpy(it.data(), &n, 8);
      while (!send(it)) {
      }
    }
  });
  Item out;
  for (std::uint64_t n = 0; n < items;) {
    if (!recv(out)) continue;
    std::uint64_t got;
    std::memcpy(&got, out.data(), 8);
    check(got == n++, "an item out of order");
  }
  sender.join();
  return ns_since(start, items);
}

// One thread sending an item and taking it back, `items` times: the cost of a
// send and a receive with no other core involved.
template <class Send, class Recv>
double solo(std::uint64_t items, Send send, Recv recv) {
  Item it{}, out;
  const auto start = Clock::now();
  for (std::uint64_t n = 0; n < items; ++n) {
    std::memcpy(it.data(), &n, 8);
    check(send(it) && recv(out), "a solo round");
  }
  return ns_since(start, items);
}

// Both measurements over one ring: (alone, between threads).
template <class Ring>
std::pair<double, double> through(Ring& ring, std::uint64_t items) {
  const auto p = ring.register_producer().value();
  const auto c = ring.register_consumer().value();
  auto send = [r = &ring, p](const Item& it) { return r->send(p, it).has_value(); };
  auto recv = [r = &ring, c](Item& out) { return r->recv(c, out).has_value(); };
  const double alone = solo(items, send, recv);
  return {alone, handoff(items, send, recv)};
}

void report(const std::string& name, std::pair<double, double> ns) {
  std::printf("%s_alone %.3f\n%s_threads %.3f\n", name.c_str(), ns.first, name.c_str(), ns.second);
}

}  // namespace

int main(int argc, char** argv) {
  check(argc == 3, "usage: locale_ring DIR ITEMS");
  const std::string dir = argv[1];
  const std::uint64_t items = std::strtoull(argv[2], nullptr, 10);
  const LocaleAdaptiveRing::Geometry g{kCapacity, 1, 1, false};
  const char* names[] = {"anon", "file", "shmfs"};

  for (Locale l : {Locale::Anon, Locale::File, Locale::Shmfs}) {
    const std::string path = dir + "/items-" + names[static_cast<int>(l)];
    auto ring = LocaleAdaptiveRing::create(path, g).value();
    check(ring->migrate_to(l).has_value(), "a move");
    report(std::string("locale_") + names[static_cast<int>(l)], through(*ring, items));
  }
  {
    auto anon = AdaptiveRing::new_anonymous(1, 1, kCapacity).value();
    report("adaptive_anon", through(*anon, items));
    const std::string base = dir + "/adaptive";
    auto files = AdaptiveRing::create_files(base, 1, 1, kCapacity).value();
    report("adaptive_file", through(*files, items));
    const std::string prefix = "bench_locale_adaptive_" + std::to_string(::getpid());
    auto shm = AdaptiveRing::create_shm(prefix, 1, 1, kCapacity).value();
    report("adaptive_shmfs", through(*shm, items));
    RemovalReport report;
    remove_ring_shm_names(report, prefix, 1);
  }

  // One move of 1,000 items (one producer's ring) between each pair.
  const std::string path = dir + "/moves";
  auto ring = LocaleAdaptiveRing::create(path, g).value();
  const auto p = ring->register_producer().value();
  ring->register_consumer().value();
  Item it{};
  for (Locale from : {Locale::Anon, Locale::File, Locale::Shmfs}) {
    for (Locale to : {Locale::Anon, Locale::File, Locale::Shmfs}) {
      if (from == to) continue;
      check(ring->migrate_to(from).has_value(), "a move");
      for (std::uint64_t n = 0; n < kMoved; ++n) check(ring->send(p, it).has_value(), "a send");
      const auto start = Clock::now();
      check(ring->migrate_to(to).has_value(), "a move");
      std::printf("move_%s_%s %.3f\n", names[static_cast<int>(from)], names[static_cast<int>(to)],
                  ns_since(start, 1));
      Item out;
      std::uint64_t left = 0;
      while (ring->recv(0, out)) ++left;
      check(left == kMoved, "a move lost items");
    }
  }
  return 0;
}
