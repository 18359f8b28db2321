// The lock core of RWLock against a process-shared pthread_rwlock_t in a
// mapped file, natively: one thread taking and giving back a free lock, and
// four threads on one lock with one acquire in ten a write. Each line printed
// is one run: "<measurement>|<lock>|<value>", which bench/rw_lock.py reads.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vrel/coordination/shared_rw_lock.hpp"

using namespace quenlor;
using Clock = std::chrono::steady_clock;

namespace {

// A pthread reader-writer lock shared between processes, in a file of its own.
struct PthreadLockFile {
  pthread_rwlock_t* lock = nullptr;
  explicit PthreadLockFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // O_TRUNC empties the file and ftruncate grows it back to 4096 zero bytes, so the whole
    // mapping has file behind it; touching a mapped page past the end of a file raises SIGBUS.
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::exit(2);
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) std::exit(2);
    lock = static_cast<pthread_rwlock_t*>(p);
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The default is a lock private to one process, and init reads the attribute, so this has to
    // come before it.
    pthread_rwlockattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_rwlock_init(lock, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
};

// The clock is read only before and after the loop, so its cost is spread over the rounds, while
// the loop and call overhead stay in the result. `rounds` must be above zero.
template <class Pair>
double ns_per_pair(Pair&& pair, long rounds) {
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i) pair();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(rounds);
}

// Four threads, each taking `rounds` holds, one in ten a write; answers holds per second.
template <class Read, class Write>
double mixed_per_second(Read&& read, Write&& write, long rounds) {
  // Holds the threads back until all four exist, which keeps thread creation out of the timed
  // span.
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (go.load() == 0) {
      }
      // Each thread counts its own `i` and writes at 0, 10, 20 and so on: 200,000 rounds make
      // 20,000 writes per thread, and all four open with a write.
      for (long i = 0; i < rounds; ++i) (i % 10 == 0) ? write() : read();
    });
  }
  const auto start = Clock::now();
  go = 1;
  for (auto& t : threads) t.join();
  // The 4.0 must match the thread count above: 200,000 rounds finished in 0.1 s give 8,000,000
  // holds per second.
  return 4.0 * static_cast<double>(rounds) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Six significant digits, so large rates come out in exponent form: 8000000 prints as 8e+06.
void line(const char* what, const char* who, double value) { std::printf("%s|%s|%.6g\n", what, who, value); }

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  // The floor keeps small scales measurable: 0.001 would give 2,000 rounds and is raised to
  // 10,000.
  const long rounds = std::max(10'000L, static_cast<long>(2'000'000 * scale));
  const long mixed_rounds = std::max(2'000L, static_cast<long>(200'000 * scale));
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir_template[] = "/tmp/quenlor-bench-rwlock-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);

  auto made = SharedRwLock::create_or_attach(dir + "/ours.rwlock.bin", dir + "/ours.holders.bin");
  if (!made) return 2;
  SharedRwLock& ours = *made;
  PthreadLockFile theirs(dir + "/pthread.bin");

  for (int r = 0; r < repeats; ++r) {
    // One thread releases in every round what it took, so the lock is free at each try and the
    // result goes unread.
    line("try_write", "RWLock core", ns_per_pair([&] {
           ours.try_acquire_write();
           ours.release_write();
         }, rounds));
    line("try_write", "pthread_rwlock_t", ns_per_pair([&] {
           pthread_rwlock_trywrlock(theirs.lock);
           pthread_rwlock_unlock(theirs.lock);
         }, rounds));
    line("read", "RWLock core", ns_per_pair([&] {
           ours.acquire_read();
           ours.release_read();
         }, rounds));
    line("read", "pthread_rwlock_t", ns_per_pair([&] {
           pthread_rwlock_rdlock(theirs.lock);
           pthread_rwlock_unlock(theirs.lock);
         }, rounds));
    line("mixed", "RWLock core", mixed_per_second([&] {
           ours.acquire_read();
           ours.release_read();
         }, [&] {
           ours.acquire_write();
           ours.release_write();
         }, mixed_rounds));
    line("mixed", "pthread_rwlock_t", mixed_per_second([&] {
           pthread_rwlock_rdlock(theirs.lock);
           pthread_rwlock_unlock(theirs.lock);
         }, [&] {
           pthread_rwlock_wrlock(theirs.lock);
           pthread_rwlock_unlock(theirs.lock);
         }, mixed_rounds));
  }
  // Removes only the names; the pthread mapping stays valid until the process ends.
  std::filesystem::remove_all(dir);
  return 0;
}
