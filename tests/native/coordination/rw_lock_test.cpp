#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/coordination/blocking_rw_lock.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

// The lock word, written from outside as another process (or a damaged one) might.
void poke_word(const std::string& lock_file, std::uint64_t word) {
  int fd = ::open(lock_file.c_str(), O_RDWR);
  void* p = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(static_cast<char*>(p) + 8)).store(word);
  ::munmap(p, 64);
  ::close(fd);
}

BlockingRwLock make_lock(const ScratchDir& dir, const char* name = "lock") {
  auto made = BlockingRwLock::create_or_attach(dir.file(name));
  if (!made) throw std::runtime_error("lock: " + made.error().debug());
  return std::move(*made);
}

// A lock as made before processes kept slots beside it: no ".holders.bin", so
// every read hold counts in the word.
BlockingRwLock make_slotless_lock(const ScratchDir& dir, const char* name = "lock") {
  make_lock(dir, name);
  std::filesystem::remove(dir.file(std::string(name) + ".holders.bin"));
  auto opened = BlockingRwLock::attach(dir.file(name));
  if (!opened) throw std::runtime_error("lock: " + opened.error().debug());
  if (opened->lock().keeps_slots()) throw std::runtime_error("lock: slots kept");
  return std::move(*opened);
}

std::uint64_t writer_word(pid_t pid) { return kRwWriter | static_cast<std::uint32_t>(pid); }

}  // namespace

TEST(RwLock, FilesAndAttachFailures) {
  ScratchDir dir;
  {
    auto lock = make_lock(dir);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"lock.holders.bin", "lock.rwlock.bin", "lock.waker.bin",
                                                        "lock.wakeup.bin"}));
    EXPECT_EQ(lock.lock().word(), 0u);
  }
  EXPECT_EQ(BlockingRwLock::attach(dir.file("none")).error(),
            BlockingRwLockError::of_lock(AttachError::io(IoErrorKind::NotFound)));
  write_file(dir.file("short.rwlock.bin"), std::string(10, 'x'));
  EXPECT_EQ(BlockingRwLock::attach(dir.file("short")).error().debug(), "Lock(LayoutMismatch)");
  write_file(dir.file("other.rwlock.bin"), std::string(64, 'x'));
  EXPECT_EQ(SharedRwLock::attach(dir.file("other.rwlock.bin"), dir.file("other.holders.bin")).error(),
            AttachError::layout_mismatch());
  // A lock whose wake-up file is something else: attaching refuses it; the
  // constructor finds a file it must not rebuild.
  auto lock = make_lock(dir, "w");
  ::link(dir.file("w.rwlock.bin").c_str(), dir.file("x.rwlock.bin").c_str());
  ::link(dir.file("w.waker.bin").c_str(), dir.file("x.waker.bin").c_str());
  write_file(dir.file("x.wakeup.bin"), std::string(64, 'y'));
  EXPECT_EQ(BlockingRwLock::attach(dir.file("x")).error(), BlockingRwLockError::layout_mismatch());
  EXPECT_EQ(BlockingRwLock::create_or_attach(dir.file("x")).error(), BlockingRwLockError::layout_mismatch());
}

TEST(RwLock, ErrorForms) {
  using E = BlockingRwLockError;
  EXPECT_EQ(E::of_lock(AttachError::io(IoErrorKind::NotFound)).debug(), "Lock(IoError(NotFound))");
  EXPECT_EQ(E::of_waker(WakerError::full()).debug(), "Waker(Full)");
  EXPECT_EQ(E::of_waker(WakerError::timeout()), E::timeout());
  EXPECT_EQ(E::timeout().debug(), "Timeout");
  EXPECT_EQ(E::layout_mismatch().debug(), "LayoutMismatch");
  EXPECT_EQ(E::io(IoErrorKind::PermissionDenied).debug(), "Io(PermissionDenied)");
}

// Processes racing to make one lock: exactly one creates it, and all of them
// attach to the same word.
TEST(RwLock, CreatorsRaceOnOneFile) {
  ScratchDir dir;
  SharedWithChildren<std::atomic<int>> go;
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    kids.push_back(fork_child([&] {
      while (go->load() == 0) {
      }
      auto lock = BlockingRwLock::create_or_attach(dir.file("lock"));
      if (!lock) return 1;
      return lock->try_acquire(HoldMode::Read) ? 0 : 2;  // each leaves one read hold behind
    }));
  }
  go->store(1);
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  EXPECT_EQ(make_lock(dir).readers(), 6u);
}

// A creator that stopped between its create and its magic leaves a file that
// never completes: attaching answers at once, constructing after the wait.
// A file nobody builds is judged at once: an unfinished one refused, an empty one built.
TEST(RwLock, UnfinishedFileAnswersLayoutMismatch) {
  ScratchDir dir;
  write_file(dir.file("lock.rwlock.bin"), std::string(10, '\0'));
  EXPECT_EQ(SharedRwLock::attach(dir.file("lock.rwlock.bin"), dir.file("lock.holders.bin")).error(),
            AttachError::layout_mismatch());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SharedRwLock::create_or_attach(dir.file("lock.rwlock.bin"), dir.file("lock.holders.bin")).error(),
            AttachError::layout_mismatch());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
  write_file(dir.file("empty.rwlock.bin"), "");
  EXPECT_TRUE(SharedRwLock::create_or_attach(dir.file("empty.rwlock.bin"), dir.file("empty.holders.bin")));
}

// Readers count in their process's slot, the writer in the word with its pid;
// a lock without slots counts its readers in the word.
TEST(RwLock, WordRules) {
  ScratchDir dir;
  for (bool slots : {true, false}) {
    auto lock = slots ? make_lock(dir) : make_slotless_lock(dir, "old");
    SharedRwLock& core = lock.lock();
    ASSERT_TRUE(core.try_acquire_read());
    EXPECT_FALSE(core.try_acquire_write());
    ASSERT_TRUE(core.try_acquire_read());
    EXPECT_EQ(core.word(), slots ? 0u : 2u);
    EXPECT_EQ(core.readers(), 2u);
    core.release_read();
    core.release_read();
    core.release_read();  // no reader left: nothing changes
    EXPECT_EQ(core.word(), 0u);
    EXPECT_EQ(core.readers(), 0u);

    ASSERT_TRUE(core.try_acquire_write());
    EXPECT_EQ(core.word(), writer_word(::getpid()));
    EXPECT_EQ(core.readers(), 0u);
    EXPECT_FALSE(core.try_acquire_read());
    EXPECT_FALSE(core.try_acquire_write());
    core.release_write();
    EXPECT_EQ(core.word(), 0u);

    // Waiting writers shut readers out but not other writers.
    const std::string file = dir.file(slots ? "lock.rwlock.bin" : "old.rwlock.bin");
    poke_word(file, 3 * kRwWaitingWriter);
    EXPECT_FALSE(core.try_acquire_read());
    ASSERT_TRUE(core.try_acquire_write());
    EXPECT_EQ(core.word(), 3 * kRwWaitingWriter | writer_word(::getpid()));
    core.release_write();
    EXPECT_EQ(core.word(), 3 * kRwWaitingWriter);
    poke_word(file, 0);
  }
}

// Full counts refuse or wait instead of spilling into the next field.
TEST(RwLock, FullCountsWaitRatherThanOverflow) {
  ScratchDir dir;
  auto lock = make_slotless_lock(dir);
  SharedRwLock& core = lock.lock();
  const std::string file = dir.file("lock.rwlock.bin");

  poke_word(file, kRwReaders);
  EXPECT_FALSE(core.try_acquire_read());
  int checks = 0;
  auto a_few_checks = [&] { return ++checks > 3; };
  const Interrupt stop(a_few_checks);
  EXPECT_FALSE(core.acquire_read(stop));
  EXPECT_EQ(core.word(), kRwReaders);
  core.release_read();
  ASSERT_TRUE(core.try_acquire_read());
  EXPECT_EQ(core.word(), kRwReaders);

  poke_word(file, kRwWaitingWriters);
  checks = 0;
  EXPECT_FALSE(core.acquire_write(stop));
  EXPECT_EQ(core.word(), kRwWaitingWriters);
}

// A blocking writer behind a reader counts itself as waiting, or holds the
// writer bit while the readers of the slots leave, so try_read is refused until
// it had its turn; a writer that gives up takes its count and its bit back.
TEST(RwLock, BlockingWriterShutsReadersOut) {
  ScratchDir dir;
  auto lock = make_lock(dir);
  ASSERT_TRUE(lock.try_acquire(HoldMode::Read));
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    EXPECT_TRUE(lock.acquire(HoldMode::Write));
    std::this_thread::sleep_for(5ms);
    lock.release(HoldMode::Write);
    writer_done = true;
  });
  while ((lock.lock().word() & ~kRwReaders) == 0) std::this_thread::yield();
  EXPECT_FALSE(lock.try_acquire(HoldMode::Read));
  lock.release(HoldMode::Read);
  writer.join();
  EXPECT_TRUE(writer_done);
  EXPECT_EQ(lock.lock().word(), 0u);
  EXPECT_TRUE(lock.try_acquire(HoldMode::Read));
  lock.release(HoldMode::Read);

  // Given up: the waiting count goes back to what it was.
  ASSERT_TRUE(lock.try_acquire(HoldMode::Read));
  std::atomic<bool> stop{false};
  auto asked = [&] { return stop.load(); };
  const Interrupt interrupt(asked);
  std::thread quitter([&] { EXPECT_FALSE(lock.acquire(HoldMode::Write, interrupt)); });
  while ((lock.lock().word() & ~kRwReaders) == 0) std::this_thread::yield();
  stop = true;
  quitter.join();
  EXPECT_EQ(lock.lock().word(), 0u);
  EXPECT_EQ(lock.readers(), 1u);
  lock.release(HoldMode::Read);
}

// A timed writer never counts itself as waiting: readers still come in.
TEST(RwLock, TimedWriterLetsReadersIn) {
  ScratchDir dir;
  auto lock = make_lock(dir);
  ASSERT_TRUE(lock.try_acquire(HoldMode::Read));
  std::thread writer([&] {
    EXPECT_EQ(lock.acquire_until(HoldMode::Write, std::chrono::steady_clock::now() + 100ms).error(),
              BlockingRwLockError::timeout());
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lock.lock().word() & ~kRwReaders, 0u);
  EXPECT_TRUE(lock.try_acquire(HoldMode::Read));
  writer.join();
  lock.release(HoldMode::Read);
  lock.release(HoldMode::Read);
}

TEST(RwLock, TimedAcquiresParkAndAreWoken) {
  ScratchDir dir;
  auto lock = make_lock(dir);
  ASSERT_TRUE(lock.try_acquire(HoldMode::Write));
  // Deadline passed with the lock held: Timeout, after the deadline, no slot left.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lock.acquire_until(HoldMode::Read, start + 50ms).error(), BlockingRwLockError::timeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(lock.acquire_until(HoldMode::Read, start).error(), BlockingRwLockError::timeout());  // zero time left
  EXPECT_EQ(std::atomic_ref<std::uint64_t>(lock.wakers().header().occupancy).load(), 0u);
  // With nobody parked a release steps no sequence (and scans nothing).
  const std::uint64_t quiet = lock.wake_sequence();
  lock.release(HoldMode::Write);
  ASSERT_TRUE(lock.try_acquire(HoldMode::Write));
  EXPECT_EQ(lock.wake_sequence(), quiet);

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      ASSERT_TRUE(lock.acquire_until(HoldMode::Read, std::chrono::steady_clock::now() + 10s));
      woken.fetch_add(1);
    });
  }
  while (std::popcount(std::atomic_ref<std::uint64_t>(lock.wakers().header().occupancy).load()) < 4)
    std::this_thread::sleep_for(1ms);
  lock.release(HoldMode::Write);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(lock.readers(), 4u);
  EXPECT_EQ(lock.wake_sequence(), quiet + 1);  // one step woke all four
  // Given back, so that the handle's drop gives this process's slot back too.
  for (int i = 0; i < 4; ++i) lock.release(HoldMode::Read);
}

TEST(RwLock, ThirtyThirdWaiterFindsTheTableFull) {
  ScratchDir dir;
  auto lock = make_lock(dir);
  ASSERT_TRUE(lock.try_acquire(HoldMode::Write));
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 32; ++i) slots.push_back(*waker_claim(lock.wakers(), ~0ull));
  EXPECT_EQ(lock.acquire_until(HoldMode::Write, std::chrono::steady_clock::now() + 10s).error().debug(),
            "Waker(Full)");
  for (auto s : slots) waker_free_slot(lock.wakers(), s);
  lock.release(HoldMode::Write);
}

// Acquires record kinds 1 and 2 (contended when they backed off), attempts 3
// and 4 (contended when refused), also the attempts of a timed acquire.
TEST(RwLock, ObservationKinds) {
  ScratchDir dir;
  auto lock = make_lock(dir);
  observation_ring_register(lock.observed().ring);
  ASSERT_TRUE(lock.acquire(HoldMode::Read));
  lock.release(HoldMode::Read);
  ASSERT_TRUE(lock.try_acquire(HoldMode::Write));
  EXPECT_FALSE(lock.try_acquire(HoldMode::Read));
  // The release waits for the blocking writer to count itself waiting: it then
  // met the lock held, however the threads are scheduled.
  std::thread releaser([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while ((lock.lock().word() & kRwWaitingWriters) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    lock.release(HoldMode::Write);
  });
  ASSERT_TRUE(lock.acquire(HoldMode::Write));
  releaser.join();
  lock.release(HoldMode::Write);
  ASSERT_TRUE(lock.acquire_until(HoldMode::Read, std::chrono::steady_clock::now()));
  lock.release(HoldMode::Read);

  struct Want { std::uint16_t kind, flags; };
  const Want want[] = {{1, 0}, {4, 0}, {3, kObservedContended}, {2, kObservedContended}, {3, 0}};
  for (const Want& w : want) {
    auto got = observation_ring_take(lock.observed().ring);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->op_kind, w.kind);
    EXPECT_EQ(got->flags, w.flags);
  }
  EXPECT_FALSE(observation_ring_take(lock.observed().ring));
}

// Writers of all three kinds keep a two-word invariant that readers check;
// the count of write holds comes out exact.
TEST(RwLock, ThreadsKeepAnInvariant) {
  ScratchDir dir;
  auto lock = make_lock(dir);
  struct Pair {
    std::atomic<std::uint64_t> a{0}, b{0};
  } pair;
  std::atomic<bool> broken{false}, writers_done{false};
  constexpr int kWriters = 6, kRounds = kSanitized ? 300 : 3000;
  auto write_once = [&](int style) {
    bool held = style == 0   ? lock.acquire(HoldMode::Write)
                : style == 1 ? static_cast<bool>(lock.acquire_until(HoldMode::Write, MonotonicTime::max()))
                             : lock.try_acquire(HoldMode::Write);
    if (!held) return false;
    const auto v = pair.a.load(std::memory_order_relaxed);
    pair.a.store(v + 1, std::memory_order_relaxed);
    pair.b.store(v + 1, std::memory_order_relaxed);
    lock.release(HoldMode::Write);
    return true;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds;) i += write_once(w % 3) ? 1 : 0;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (!writers_done) {
        bool held = r == 0 ? lock.acquire(HoldMode::Read)
                           : static_cast<bool>(lock.acquire_until(HoldMode::Read, MonotonicTime::max()));
        ASSERT_TRUE(held);
        if (pair.a.load(std::memory_order_relaxed) != pair.b.load(std::memory_order_relaxed)) broken = true;
        lock.release(HoldMode::Read);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(pair.a.load(), std::uint64_t{kWriters} * kRounds);
  EXPECT_EQ(lock.lock().word(), 0u);
}

// The same across processes: 6 processes of 2 threads each, every thread
// taking its write holds, while 2 reader processes check the pair.
TEST(RwLock, ProcessesKeepAnInvariant) {
  if (kSanitized) GTEST_SKIP() << "forks a threaded process";
  ScratchDir dir;
  struct Shared {
    std::atomic<std::uint64_t> a{0}, b{0};
    std::atomic<std::uint32_t> broken{0}, writers_left{6};
  };
  SharedWithChildren<Shared> shared;
  constexpr int kHolds = 10'000;
  std::vector<pid_t> kids;
  for (int p = 0; p < 6; ++p) {
    kids.push_back(fork_child([&] {
      auto lock = BlockingRwLock::create_or_attach(dir.file("lock"));
      if (!lock) return 1;
      auto body = [&](bool timed) {
        for (int i = 0; i < kHolds; ++i) {
          if (timed) (void)lock->acquire_until(HoldMode::Write, MonotonicTime::max());
          else lock->acquire(HoldMode::Write);
          const auto v = shared->a.load(std::memory_order_relaxed);
          shared->a.store(v + 1, std::memory_order_relaxed);
          shared->b.store(v + 1, std::memory_order_relaxed);
          lock->release(HoldMode::Write);
        }
      };
      std::thread other(body, true);
      body(false);
      other.join();
      shared->writers_left.fetch_sub(1);
      return 0;
    }));
  }
  for (int r = 0; r < 2; ++r) {
    kids.push_back(fork_child([&] {
      auto lock = BlockingRwLock::create_or_attach(dir.file("lock"));
      if (!lock) return 1;
      while (shared->writers_left.load() != 0) {
        if (!lock->acquire_until(HoldMode::Read, MonotonicTime::max())) return 2;
        if (shared->a.load(std::memory_order_relaxed) != shared->b.load(std::memory_order_relaxed))
          shared->broken.fetch_add(1);
        lock->release(HoldMode::Read);
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k, 120s), 0);
  EXPECT_EQ(shared->broken.load(), 0u);
  EXPECT_EQ(shared->a.load(), 6u * 2 * kHolds);
}

namespace {

// A process that takes what `take` takes on the lock at `dir`/lock and waits to be
// killed. Answers its pid once it holds.
pid_t holder_process(const ScratchDir& dir, SharedWithChildren<std::atomic<int>>& ready,
                     const std::function<void(BlockingRwLock&)>& take) {
  static std::optional<BlockingRwLock> lock;  // the child's, kept while it waits
  return fork_holder(ready, [&] {
    auto made = BlockingRwLock::create_or_attach(dir.file("lock"));
    if (!made) return 1;
    lock.emplace(std::move(*made));
    take(*lock);
    return 0;
  });
}

}  // namespace

// A holder killed while it holds is taken back by the survivors once their wait
// has gone on (a killed child not yet reaped, a zombie, counts as gone): its write
// hold, its read holds, and the waiting count of a blocking writer killed in its wait.
TEST(RwLock, HoldsOfKilledProcessesAreTakenBack) {
  if (kSanitized) GTEST_SKIP() << "forks and kills";
  ScratchDir dir;
  auto lock = make_lock(dir);
  SharedWithChildren<std::atomic<int>> ready;
  const auto soon = [] { return std::chrono::steady_clock::now() + 5s; };
  struct Case {
    const char* what;
    std::function<void(BlockingRwLock&)> take;
    HoldMode survivor;
  };
  const Case cases[] = {
      {"writer", [](BlockingRwLock& l) { l.acquire(HoldMode::Write); }, HoldMode::Read},
      {"writer", [](BlockingRwLock& l) { l.acquire(HoldMode::Write); }, HoldMode::Write},
      {"readers", [](BlockingRwLock& l) { l.acquire(HoldMode::Read), l.acquire(HoldMode::Read); }, HoldMode::Write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t holder = holder_process(dir, ready, c.take);
    ASSERT_EQ(ready->load(), 1);
    ::kill(holder, SIGKILL);
    // The spinning wait and the parked one both get through.
    ASSERT_TRUE(lock.acquire_until(c.survivor, soon()));
    lock.release(c.survivor);
    ASSERT_TRUE(lock.acquire(HoldMode::Write));
    lock.release(HoldMode::Write);
    EXPECT_EQ(wait_child(holder), -1);
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_EQ(lock.lock().word(), 0u);
  }

  // A blocking writer killed while it waits behind our read hold.
  ASSERT_TRUE(lock.try_acquire(HoldMode::Read));
  ready->store(0);
  const pid_t waiter = fork_child([&] {
    auto l = BlockingRwLock::create_or_attach(dir.file("lock"));
    ready->store(1);
    return l && l->acquire(HoldMode::Write) ? 0 : 1;
  });
  while (ready->load() == 0 || (lock.lock().word() & ~kRwReaders) == 0) std::this_thread::sleep_for(1ms);
  ::kill(waiter, SIGKILL);
  EXPECT_EQ(wait_child(waiter), -1);
  lock.release(HoldMode::Read);
  ASSERT_TRUE(lock.acquire_until(HoldMode::Read, soon()));
  lock.release(HoldMode::Read);
  ASSERT_TRUE(lock.acquire(HoldMode::Read));
  lock.release(HoldMode::Read);
  EXPECT_EQ(lock.lock().word(), 0u);
}

// A stopped holder lives: it is waited for, however long, and never judged gone.
TEST(RwLock, StoppedHolderIsWaitedFor) {
  if (kSanitized) GTEST_SKIP() << "forks and stops";
  ScratchDir dir;
  auto lock = make_lock(dir);
  SharedWithChildren<std::atomic<int>> ready;
  const pid_t holder = holder_process(dir, ready, [&](BlockingRwLock& l) {
    l.acquire(HoldMode::Write);
    // Gives the hold back on SIGTERM, once it runs again.
    static BlockingRwLock* held;
    held = &l;
    ::signal(SIGTERM, [](int) {
      held->release(HoldMode::Write);
      ::_exit(0);
    });
  });
  ::kill(holder, SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lock.acquire_until(HoldMode::Read, start + 100ms).error(), BlockingRwLockError::timeout());
  EXPECT_FALSE(lock.try_acquire(HoldMode::Write));
  ::kill(holder, SIGTERM);
  ::kill(holder, SIGCONT);
  ASSERT_TRUE(lock.acquire_until(HoldMode::Read, std::chrono::steady_clock::now() + 5s));
  lock.release(HoldMode::Read);
  EXPECT_EQ(wait_child(holder), 0);
}

// A writer names itself by pid and start time: a live process that took over a dead
// writer's pid does not keep its hold; a writer named without its start time is
// judged by its pid alone.
TEST(RwLock, WriterWhosePidWasHandedOnIsGone) {
  if (kSanitized) GTEST_SKIP() << "forks";
  ScratchDir dir;
  auto lock = make_lock(dir);
  const pid_t other = fork_child([]() -> int {
    for (;;) ::pause();
  });
  const std::string file = dir.file("lock.rwlock.bin");
  auto poke_start = [&](std::uint64_t start) {
    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_EQ(::pwrite(fd, &start, 8, kRwWriterStartOffset), 8);
    ::close(fd);
  };
  poke_word(file, writer_word(other));
  poke_start(0);
  EXPECT_FALSE(lock.lock().recover(HoldMode::Read));
  EXPECT_EQ(lock.acquire_until(HoldMode::Read, std::chrono::steady_clock::now() + 30ms).error(),
            BlockingRwLockError::timeout());
  poke_start(1);  // no process on this machine started then
  EXPECT_TRUE(lock.lock().recover(HoldMode::Read));
  EXPECT_EQ(lock.lock().word(), 0u);
  ::kill(other, SIGKILL);
  wait_child(other);
}

// A write hold that names this very process while no thread of it holds the lock, as a
// dead predecessor that bore our pid and started in our clock tick leaves it (with its
// start written, or not yet), is taken back at once; a hold a thread of ours has is
// its own, never taken by another thread of ours, and neither is a read hold counted
// in our slot, while a read hold left under our name in a slot of no handle of ours is
// taken back.
TEST(RwLock, AHoldBearingOurNameIsOursOnlyWhileAThreadOfOursHasIt) {
  ScratchDir dir;
  auto lock = make_lock(dir);
  const std::string file = dir.file("lock.rwlock.bin");
  for (const std::uint64_t start : {this_process_start(), std::uint64_t{0}}) {
    SCOPED_TRACE(start);
    poke_word(file, writer_word(::getpid()));
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_EQ(::pwrite(fd, &start, 8, kRwWriterStartOffset), 8);
    ::close(fd);
    EXPECT_TRUE(lock.lock().recover(HoldMode::Read));
    EXPECT_EQ(lock.lock().word(), 0u);
  }

  ASSERT_TRUE(lock.acquire_until(HoldMode::Write, std::chrono::steady_clock::now() + 5s));
  std::thread([&] {
    EXPECT_FALSE(lock.lock().recover(HoldMode::Write));
    EXPECT_EQ(lock.acquire_until(HoldMode::Read, std::chrono::steady_clock::now() + 30ms).error(),
              BlockingRwLockError::timeout());
  }).join();
  lock.release(HoldMode::Write);

  // A read hold of ours in our slot, and one a dead namesake left in a slot of its own.
  ASSERT_TRUE(lock.acquire_until(HoldMode::Read, std::chrono::steady_clock::now() + 5s));
  auto slots = ProcessSlots::attach_if_present(dir.file("lock.holders.bin"), [](HolderSlot&) { return false; });
  ASSERT_TRUE(slots && *slots);
  HolderSlot& planted = (*slots)->at(1);
  slot_start(planted).store(this_process_start());
  planted.owner.store(this_process_name());
  planted.value.store(2);  // published, holding one read
  std::atomic_ref<std::uint32_t>(*(*slots)->high_water_word()).store(2);
  std::thread([&] {
    EXPECT_EQ(lock.acquire_until(HoldMode::Write, std::chrono::steady_clock::now() + 30ms).error(),
              BlockingRwLockError::timeout());
  }).join();
  lock.release(HoldMode::Read);
  EXPECT_TRUE(lock.acquire_until(HoldMode::Write, std::chrono::steady_clock::now() + 5s));
  lock.release(HoldMode::Write);
}

// A lock made before slots were kept attaches and works; its readers count in
// the word, as before.
TEST(RwLock, LockWithoutSlotsWorks) {
  ScratchDir dir;
  auto old = make_slotless_lock(dir);
  ASSERT_TRUE(old.try_acquire(HoldMode::Read));
  EXPECT_EQ(old.lock().word(), 1u);
  EXPECT_FALSE(old.try_acquire(HoldMode::Write));
  old.release(HoldMode::Read);
  ASSERT_TRUE(old.acquire_until(HoldMode::Write, std::chrono::steady_clock::now() + 1s));
  old.release(HoldMode::Write);
  EXPECT_EQ(old.lock().word(), 0u);
  // A constructor makes the slots; both handles then count readers where they do.
  auto current = make_lock(dir);
  ASSERT_TRUE(current.try_acquire(HoldMode::Read));
  ASSERT_TRUE(old.try_acquire(HoldMode::Read));
  EXPECT_EQ(current.readers(), 2u);
  EXPECT_FALSE(current.try_acquire(HoldMode::Write));
  current.release(HoldMode::Read);
  EXPECT_FALSE(current.try_acquire(HoldMode::Write));
  old.release(HoldMode::Read);
  EXPECT_TRUE(current.try_acquire(HoldMode::Write));
  current.release(HoldMode::Write);
}
