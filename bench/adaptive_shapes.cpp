// Nanoseconds per 64-byte item through the adaptive ring in its Spsc and Mpsc
// shapes, between two threads and between two processes, beside
// boost::lockfree::spsc_queue and moodycamel::ConcurrentQueue where their
// headers are installed, and the cost of one Mpmc scan over 64 rings. Run by
// bench/adaptive_shapes.py; prints "<measurement> <ns per item>" lines.
//
//   adaptive_shapes SHM_PREFIX ITEMS
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_removal.hpp"

#if __has_include(<boost/lockfree/spsc_queue.hpp>)
#include <boost/lockfree/spsc_queue.hpp>
// Set only when the header is installed. It gates both the boost functions and the line in main
// that calls them, so the program builds without boost and prints no boost lines.
#define HAVE_BOOST 1
#endif
#if __has_include(<concurrentqueue/concurrentqueue.h>)
#include <concurrentqueue/concurrentqueue.h>
// The same gate for moodycamel: its function and its two output lines appear together or not at
// all.
#define HAVE_MOODYCAMEL 1
#endif

using namespace quenlor;
using Item = std::array<std::byte, 64>;
using Clock = std::chrono::steady_clock;

namespace {

// Must be a compile-time constant, because boost takes its capacity as a template argument. The
// Mpmc scan does not use it; its rings hold 64.
constexpr std::uint64_t kCapacity = 1024;

// Only the first 8 bytes carry the number, in host byte order; the other 56 stay zero. Readers get
// it back with the same 8-byte memcpy.
Item numbered(std::uint64_t n) {
  Item it{};
  std::memcpy(it.data(), &n, 8);
  return it;
}

// Reads the clock itself, so the call marks the end of the measured span and belongs directly
// after the work.
double ns_per(std::uint64_t items, Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(items);
}

// An ordinary function rather than an assert, so its argument is evaluated in every build. Several
// callers pass a send, a recv or a counter increment as the condition, and the measurement would
// lose that work if the check were compiled out.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "adaptive_shapes: %s\n", what);
    std::exit(1);
  }
}

// Consumer side of ours: takes `items` items, checking each producer's order.
void drain(AdaptiveRing& ring, std::uint64_t consumer, std::uint64_t items, std::uint64_t producers) {
  // next[p] is the sequence number due from producer p. Items of different producers may
  // interleave freely; within one producer they must arrive as 0, 1, 2 and so on.
  std::vector<std::uint64_t> next(producers, 0);
  Item out;
  // Only a successful recv advances the count, so an empty ring makes the consumer spin until
  // something arrives.
  for (std::uint64_t got = 0; got < items;) {
    if (!ring.recv(consumer, out)) continue;
    std::uint64_t n;
    std::memcpy(&n, out.data(), 8);
    // The top 16 bits hold the producer and the low 48 its sequence: producer 1, item 5 is
    // 0x0001000000000005, which splits into p = 1 and seq = 5.
    const std::uint64_t p = n >> 48, seq = n & 0xFFFFFFFFFFFF;
    // The range test comes first, so next is never indexed past its end. The increment happens
    // after the comparison, so a lost, repeated or swapped item fails here.
    check(p < producers && seq == next[p]++, "an item out of order");
    ++got;
  }
}

void feed(AdaptiveRing& ring, std::uint64_t producer, std::uint64_t items) {
  for (std::uint64_t n = 0; n < items; ++n) {
    // The shift binds tighter than the or. The count per producer has to stay below 2^48, or it
    // would run into the producer bits that drain splits off.
    const Item it = numbered(producer << 48 | n);
    // A refused send is repeated with the same item, so a full ring delays the producer and never
    // drops anything.
    while (!ring.send(producer, it)) {
    }
  }
}

// Ours between threads: `producers` producer threads and one consumer.
double ours_threads(std::uint64_t producers, std::uint64_t items) {
  auto ring = *AdaptiveRing::new_anonymous(producers, 1, kCapacity);
  std::vector<std::uint64_t> ids;
  for (std::uint64_t p = 0; p < producers; ++p) ids.push_back(ring->register_producer().value());
  const auto c = ring->register_consumer().value();
  // Read only after everyone has registered, since the expected shape depends on how many
  // producers there are: Spsc for one, Mpsc for more.
  check(ring->shape() == (producers == 1 ? RingShape::Spsc : RingShape::Mpsc), "unexpected shape");
  // Starts before the threads do, so their creation and joining count towards the result.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  // The id is captured by value because the loop variable changes; ring and items are captured by
  // reference and outlive the threads, which are joined below.
  for (auto id : ids) threads.emplace_back([&, id] { feed(*ring, id, items / producers); });
  // Rounds down to what the producers really send. With 7 items and 2 producers each sends 3, so
  // drain waits for 6; waiting for 7 would never end.
  drain(*ring, c, items / producers * producers, producers);
  for (auto& t : threads) t.join();
  return ns_per(items, start);
}

// Ours between processes: producer processes over shared-memory objects.
double ours_processes(const std::string& prefix, std::uint64_t producers, std::uint64_t items) {
  auto ring = *AdaptiveRing::create_shm(prefix, producers, 1, kCapacity);
  // A start gate in memory that stays shared across fork. Each child adds 1 once registered, and
  // the parent adds the last 1. With 2 producers the children bring it to 2, the parent sees that
  // and makes it 3, and the children, waiting for more than 2, begin.
  auto* go = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // Constructed before the first fork, so every child finds a live counter at zero.
  new (go) std::atomic<int>(0);
  std::vector<pid_t> kids;
  for (std::uint64_t p = 0; p < producers; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child opens its own handle by name instead of using the one inherited through fork, as
      // an unrelated process would.
      auto mine = *AdaptiveRing::attach_shm(prefix, producers, 1, kCapacity);
      const auto id = mine->register_producer().value();
      go->fetch_add(1);
      while (go->load() <= static_cast<int>(producers)) {
      }
      // The child then leaves through _exit, which does not flush the stdio buffer copied from the
      // parent; otherwise result lines still buffered there could be printed twice.
      feed(*mine, id, items / producers);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  while (go->load() < static_cast<int>(producers)) std::this_thread::yield();
  // The wait above has ended, so all producers are registered before the consumer joins and the
  // shape is read.
  const auto c = ring->register_consumer().value();
  ring->resync_if_moved();
  check(ring->shape() == (producers == 1 ? RingShape::Spsc : RingShape::Mpsc), "unexpected shape");
  // Fork, attach and registration are already over, so unlike the thread version this span holds
  // the transfer alone.
  const auto start = Clock::now();
  go->fetch_add(1);
  drain(*ring, c, items / producers * producers, producers);
  // Taken before the children are reaped, so their exit is not measured.
  const double ns = ns_per(items, start);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  ::munmap(go, 4096);
  // main runs this function twice with one prefix, so each run removes its names before the next
  // one creates them again.
  RemovalReport r;
  remove_ring_shm_names(r, prefix, producers);
  return ns;
}

// One scan over 64 Mpmc rings that all stand empty, and one item taken from
// the last ring of the scan.
std::pair<double, double> ours_mpmc_scan(std::uint64_t rounds) {
  auto ring = *AdaptiveRing::new_anonymous(64, 1, 64);
  for (int p = 0; p < 64; ++p) ring->register_producer().value();
  const auto c = ring->register_consumer().value();
  ring->set_auto_shape(false);
  // One consumer with several producers stands as Mpsc, as the functions above check, so Mpmc has
  // to be set by hand here.
  check(ring->set_shape(RingShape::Mpmc).has_value(), "no Mpmc");
  Item out;
  ring->recv(c, out);  // claims every ring
  auto start = Clock::now();
  // Nothing has been sent yet, so each recv must fail, and the time is that of a fruitless scan.
  for (std::uint64_t i = 0; i < rounds; ++i) check(!ring->recv(c, out), "not empty");
  const double empty = ns_per(rounds, start);
  start = Clock::now();
  for (std::uint64_t i = 0; i < rounds; ++i) {
    // The last of the 64 producers, numbered 0 to 63. Each round takes out the item it put in, so
    // the ring never holds more than one, and the figure covers the send as well as the scan.
    check(ring->send(63, numbered(i)).has_value(), "send");
    check(ring->recv(c, out).has_value(), "recv");
  }
  return {empty, ns_per(rounds, start)};
}

#ifdef HAVE_BOOST
using BoostQueue = boost::lockfree::spsc_queue<Item, boost::lockfree::capacity<kCapacity>>;

void boost_feed(BoostQueue& q, std::uint64_t items) {
  for (std::uint64_t n = 0; n < items; ++n) {
    const Item it = numbered(n);
    while (!q.push(it)) {
    }
  }
}
void boost_drain(BoostQueue& q, std::uint64_t items) {
  Item out;
  for (std::uint64_t got = 0; got < items;) {
    if (!q.pop(out)) continue;
    std::uint64_t n;
    std::memcpy(&n, out.data(), 8);
    // One producer means no producer bits: the whole number is the sequence, and the increment
    // inside the check also drives the loop.
    check(n == got++, "boost out of order");
  }
}

double boost_threads(std::uint64_t items) {
  // On the heap because the queue holds its items inline: 1024 of 64 bytes are 65,536 bytes.
  auto q = std::make_unique<BoostQueue>();
  const auto start = Clock::now();
  std::thread producer([&] { boost_feed(*q, items); });
  boost_drain(*q, items);
  producer.join();
  return ns_per(items, start);
}

// The queue holds its array inline, so it works in memory two processes share.
double boost_processes(std::uint64_t items) {
  void* mem = ::mmap(nullptr, sizeof(BoostQueue) + 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* go = new (mem) std::atomic<int>(0);
  // The flag has the first page to itself. Starting the queue at 4096 keeps it page-aligned and
  // off the flag's cache line.
  auto* q = new (static_cast<char*>(mem) + 4096) BoostQueue();
  pid_t pid = ::fork();
  if (pid == 0) {
    while (go->load() == 0) {
    }
    boost_feed(*q, items);
    ::_exit(0);
  }
  const auto start = Clock::now();
  // Released only after the clock is read, so none of the child's sending falls outside the
  // measured span.
  go->store(1);
  boost_drain(*q, items);
  const double ns = ns_per(items, start);
  ::waitpid(pid, nullptr, 0);
  // Placement new needs an explicit destructor call. It comes after waitpid, when the child can no
  // longer touch the queue, and before the memory is unmapped.
  q->~BoostQueue();
  ::munmap(mem, sizeof(BoostQueue) + 4096);
  return ns;
}
#endif

#ifdef HAVE_MOODYCAMEL
double moodycamel_threads(std::uint64_t producers, std::uint64_t items) {
  // The argument is only a preallocation. enqueue allocates more when needed, so these producers
  // do not wait for the consumer as those of the bounded queues do.
  moodycamel::ConcurrentQueue<Item> q(kCapacity * producers);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::uint64_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      // One token per thread. The queue keeps order only within a producer, which is why the check
      // below tracks a sequence for each.
      moodycamel::ProducerToken token(q);
      for (std::uint64_t n = 0; n < items / producers; ++n) {
        // enqueue may take a new block: bounded try_enqueue lets the first
        // producer hold every preallocated block and starve the second.
        check(q.enqueue(token, numbered(p << 48 | n)), "moodycamel enqueue");
      }
    });
  }
  std::vector<std::uint64_t> next(producers, 0);
  Item out;
  for (std::uint64_t got = 0; got < items / producers * producers;) {
    if (!q.try_dequeue(out)) continue;
    std::uint64_t n;
    std::memcpy(&n, out.data(), 8);
    check(n >> 48 < producers && (n & 0xFFFFFFFFFFFF) == next[n >> 48]++, "moodycamel out of order");
    ++got;
  }
  for (auto& t : threads) t.join();
  return ns_per(items, start);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: adaptive_shapes SHM_PREFIX ITEMS\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const std::uint64_t items = std::strtoull(argv[2], nullptr, 10);
  std::printf("spsc_threads %.4g\n", ours_threads(1, items));
  std::printf("spsc_processes %.4g\n", ours_processes(prefix, 1, items));
  std::printf("mpsc_threads %.4g\n", ours_threads(2, items));
  std::printf("mpsc_processes %.4g\n", ours_processes(prefix, 2, items));
  // A tenth of the items, since every round walks 64 rings.
  auto [empty, last] = ours_mpmc_scan(items / 10);
  std::printf("mpmc_scan_empty %.4g\nmpmc_scan_last %.4g\n", empty, last);
#ifdef HAVE_BOOST
  // C++ does not fix which argument is evaluated first, so either boost run may come first; they
  // never overlap, and each value still meets its own label.
  std::printf("boost_threads %.4g\nboost_processes %.4g\n", boost_threads(items), boost_processes(items));
#endif
#ifdef HAVE_MOODYCAMEL
  std::printf("moodycamel_spsc_threads %.4g\n", moodycamel_threads(1, items));
  std::printf("moodycamel_mpsc_threads %.4g\n", moodycamel_threads(2, items));
#endif
  std::fflush(stdout);
  return 0;
}
