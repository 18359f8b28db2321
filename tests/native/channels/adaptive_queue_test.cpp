#include "vrel/channels/adaptive_queue.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "channels/numbered_records.hpp"
#include "channels/ping_pong.hpp"
#include "test_support.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using namespace std::chrono_literals;

namespace {

using qt::number_of;
using qt::record_of;
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

struct Queue {
  qt::ScratchDir dir;
  std::string path = dir.file("q.bin");
  std::unique_ptr<AdaptiveQueue> make(std::uint64_t capacity = 8, std::uint64_t readers = 1) {
    auto q = AdaptiveQueue::create(path, {capacity, readers, false, std::nullopt});
    EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().text());
    return std::move(*q);
  }
};

}  // namespace

TEST(AdaptiveQueue, SiblingNames) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/run/q.bin", "/run/q.ctl.bin"}, {"/run/q", "/run/q.ctl.bin"},   {"/run/q/", "/run/q.ctl.bin"},
      {"/run/.q", "/run/.q.ctl.bin"},   {"a.b.c", "a.b.ctl.bin"},       {"", ".ctl.bin"},
      {"/", "/.ctl.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(adaptive_queue_sibling_path(c.path, ".ctl.bin"), c.want) << c.path;
}

TEST(AdaptiveQueue, SizeClassBitsOfClassOne) {
  const std::uint64_t want = (1ULL << 3) | (1ULL << 19) | (1ULL << 22) | (1ULL << 33);
  EXPECT_EQ(adaptive_queue_size_class_bits(2), want);
  EXPECT_EQ(adaptive_queue_size_class_bits(3), want);
}

TEST(AdaptiveQueue, ItemsSentBeforeASwitchComeOutFirst) {
  Queue f;
  auto q = f.make();
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(q->send_record(record_of(i)));
  ASSERT_TRUE(q->set_shape(TransportFamily::shared_deque(DequeKind::ChaseLev)));
  for (std::uint32_t i = 3; i < 6; ++i) ASSERT_TRUE(q->send_record(record_of(i)));
  ASSERT_TRUE(q->set_shape(TransportFamily::shared_ring()));
  for (std::uint32_t i = 6; i < 8; ++i) ASSERT_TRUE(q->send_record(record_of(i)));
  EXPECT_EQ(q->shape_generation(), 2u);
  // On the ring, the deque (the container not in use) is drained first.
  std::vector<std::uint32_t> got;
  while (auto r = q->recv_record()) got.push_back(number_of(*r));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{3, 4, 5, 0, 1, 2, 6, 7}));
  EXPECT_EQ(q->recv_record().error().debug(), "Transport(Empty)");
}

TEST(AdaptiveQueue, FullDequeRefusesAndCountsNothing) {
  Queue f;
  auto q = f.make(4);
  ASSERT_TRUE(q->set_shape(TransportFamily::shared_deque(DequeKind::Urd)));
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(q->send_record(record_of(i)));
  auto refused = q->send_record(record_of(9));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(TransportFault::Full));
  EXPECT_EQ(q->single_sends(), 4u);
  EXPECT_FALSE(q->set_shape(TransportFamily::shared_hash_map()));
}

TEST(AdaptiveQueue, SecondConstructorEmptiesTheDequeInPlaceAndKeepsTheRing) {
  Queue f;
  auto a = f.make();
  ASSERT_TRUE(a->send_record(record_of(1)));
  ASSERT_TRUE(a->set_shape(TransportFamily::shared_deque(DequeKind::ChaseLev)));
  ASSERT_TRUE(a->send_record(record_of(2)));
  auto b = f.make();
  EXPECT_EQ(a->shape_tag(), AdaptiveQueue::kRingTag);
  EXPECT_EQ(b->shape_generation(), 1u);
  // The first handle's mapping is still valid (no truncation): it sees the emptied deque.
  auto r = a->recv_record();
  ASSERT_TRUE(r);
  EXPECT_EQ(number_of(*r), 1u);
  EXPECT_FALSE(a->recv_record());
}

TEST(AdaptiveQueue, BuildAndDropCyclesNeitherRunOutNorLeak) {
  Queue f;
  for (int cycle = 0; cycle < 300; ++cycle) {
    auto q = f.make(8, 2);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->recv_record()) << "cycle " << cycle;
    ASSERT_TRUE(q->send_record(record_of(cycle)));
    if (cycle % 2) {
      ASSERT_TRUE(q->set_shape(TransportFamily::shared_deque(DequeKind::ChaseLev)));
    }
    ASSERT_TRUE(q->send_record(record_of(cycle)));
  }
  const std::string base = f.dir.file("q.ring");
  for (const std::string& name : {f.dir.file("q.deque.bin"), f.dir.file("q.ctl.bin"), f.dir.file("q.pingen.bin"),
                                  base + ".spsc.bin", base + ".peers.bin", base + ".ordering.bin",
                                  base + ".mpsc.0.bin", base + ".mpsc.2.bin"}) {
    EXPECT_FALSE(exists(name)) << name;
  }
  EXPECT_FALSE(exists(f.path));
}

TEST(AdaptiveQueue, BatchIntoAFullQueueWaitsForAReceiverThread) {
  Queue f;
  auto q = f.make(4);
  std::vector<ItemRecord> batch;
  for (std::uint32_t i = 0; i < 64; ++i) batch.push_back(record_of(i));
  std::atomic<bool> done{false};
  std::vector<std::uint32_t> got;
  std::thread receiver([&] {
    while (got.size() < 64) {
      if (auto r = q->recv_record()) got.push_back(number_of(*r));
    }
    done = true;
  });
  ASSERT_TRUE(q->send_batch(batch));
  receiver.join();
  ASSERT_EQ(got.size(), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(q->traffic().mean_batch, 64u);
}

namespace {

// Three sender threads and two receiver threads through one handle, the shape
// moving under them: every item comes out exactly once. Single sends count
// themselves under the handle's send lock, so the count is exact too.
void concurrent_senders_lose_nothing(bool single_sends) {
  Queue f;
  auto q = f.make(1024);
  ASSERT_TRUE(q->set_shape(TransportFamily::shared_deque(DequeKind::ChaseLev)));
  constexpr std::uint32_t kPer = 20000;
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPer && std::chrono::steady_clock::now() < until; ++i) {
        const auto r = record_of(t * kPer + i);
        if (single_sends) {
          std::expected<void, TransportError> sent;
          do {
            sent = q->send_record(r);
          } while (!sent && sent.error().is(TransportFault::Full) && std::chrono::steady_clock::now() < until);
          ASSERT_TRUE(sent) << sent.error().text();
        } else {
          ASSERT_TRUE(q->send_batch(std::span(&r, 1)));
        }
        if (i == kPer / 2 && t == 0) {
          ASSERT_TRUE(q->set_shape(TransportFamily::shared_ring()));
        }
      }
    });
  }
  std::vector<std::uint8_t> seen(3 * kPer, 0);
  std::vector<std::thread> receivers;
  std::atomic<std::uint32_t> total{0};
  for (int r = 0; r < 2; ++r) {
    receivers.emplace_back([&] {
      while (total.load() < 3 * kPer && std::chrono::steady_clock::now() < until) {
        if (auto item = q->recv_record()) {
          seen[number_of(*item)]++;
          total++;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  ASSERT_EQ(total.load(), 3 * kPer);
  for (std::uint32_t i = 0; i < 3 * kPer; ++i) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_EQ(q->single_sends(), single_sends ? 3 * kPer : 0);
}

}  // namespace

TEST(AdaptiveQueue, ConcurrentSendersThroughOneHandleLoseNothing) { concurrent_senders_lose_nothing(false); }
TEST(AdaptiveQueue, ConcurrentSingleSendsThroughOneHandleLoseNothingAndCountEach) {
  concurrent_senders_lose_nothing(true);
}

TEST(AdaptiveQueue, TimedWaits) {
  Queue f;
  auto q = f.make(2);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(q->send_record(record_of(7)));
  });
  auto got = q->recv_for(std::nullopt);
  sender.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(number_of(**got), 7u);

  ASSERT_TRUE(q->send_record(record_of(1)));
  ASSERT_TRUE(q->send_record(record_of(2)));
  const auto start = std::chrono::steady_clock::now();
  auto sent = q->send_for(record_of(3), 50ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
}

namespace {

// A process that holds the senders' turn and stops there (SIGSTOP), alive: a
// child that names itself in the turn words, as a send does when it takes the
// turn. Continued, it gives the turn back and exits.
class StoppedTurnHolder {
 public:
  explicit StoppedTurnHolder(const std::string& queue_path) {
    auto wakers = AdaptiveQueueWakers::create_or_attach(adaptive_queue_sibling_path(queue_path, ".wakers.bin"));
    EXPECT_TRUE(wakers.has_value());
    std::atomic<std::uint64_t>* turn = wakers->send_turn();
    pid_ = qt::fork_child([turn] {
      WordPair free{0, 0};
      const WordPair mine{static_cast<std::uint32_t>(this_process_id()), this_process_start()};
      if (!compare_exchange_pair(turn, free, mine)) return 1;
      ::raise(SIGSTOP);
      turn[1].store(0);
      turn[0].store(0);
      return 0;
    });
    stopped_ = qt::wait_stopped(pid_);
  }
  ~StoppedTurnHolder() { go_on(); }
  bool stopped() const { return stopped_; }
  // Continues the holder; true once it gave the turn back.
  bool go_on() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGCONT);
    return qt::wait_child(std::exchange(pid_, 0), 20s) == 0;
  }

 private:
  pid_t pid_ = 0;
  bool stopped_ = false;
};

using Clock = std::chrono::steady_clock;

}  // namespace

// A holder of the turn that lives but does not run keeps it for as long as it
// likes: a timed send answers False at its deadline (after one try for a timeout
// of 0), as it does on a full queue, having sent nothing, while an untimed one
// waits on until its caller stops it. Every call here is bounded by a stop of
// its own, which ends a wait that never reads its deadline.
TEST(AdaptiveQueue, ATimedSendAnswersAtItsDeadlineWhileAStoppedProcessHoldsTheTurn) {
  Queue f;
  auto q = f.make(8);
  StoppedTurnHolder holder(f.path);
  ASSERT_TRUE(holder.stopped());
  for (const auto timeout : {0ms, 50ms}) {
    qt::StopAfter backstop(10s);
    const auto start = Clock::now();
    auto sent = q->send_for(record_of(1), timeout, Interrupt(backstop));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(sent.has_value()) << timeout.count() << " ms: " << sent.error().debug();
    EXPECT_FALSE(*sent) << timeout.count() << " ms";
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, 2s) << timeout.count() << " ms";
  }
  qt::StopAfter soon(100ms);
  auto untimed = q->send_record(record_of(2), Interrupt(soon));
  ASSERT_FALSE(untimed.has_value());
  ASSERT_TRUE(untimed.error().io_failure()) << untimed.error().debug();
  EXPECT_EQ(untimed.error().io_failure()->kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(q->single_sends(), 0u);

  ASSERT_TRUE(holder.go_on());
  auto sent = q->send_for(record_of(3), 1s);
  ASSERT_TRUE(sent.has_value() && *sent);
  ItemRecord out[4];
  ASSERT_EQ(q->recv_records(out), 1u);  // nothing of the calls that did not answer True
  EXPECT_EQ(number_of(out[0]), 3u);
}

// A send of this process that waits for the turn (an untimed one, or a run)
// holds no lock that another thread's timed send through the same handle
// waits on: that send answers at its own deadline.
TEST(AdaptiveQueue, ATimedSendAnswersAtItsDeadlineWhileAnotherThreadWaitsForTheTurn) {
  for (const bool run : {false, true}) {
    Queue f;
    auto q = f.make(8);
    StoppedTurnHolder holder(f.path);
    ASSERT_TRUE(holder.stopped());
    std::atomic<bool> waiting{false}, answered{false};
    std::thread untimed([&] {
      const auto limit = Clock::now() + 20s;
      auto once_answered = [&] { return answered.load() || Clock::now() >= limit; };
      waiting = true;
      const ItemRecord r = record_of(1);
      const Interrupt stop(once_answered);
      auto sent = run ? q->send_batch(std::span(&r, 1), stop) : q->send_record(r, stop);
      EXPECT_FALSE(sent.has_value());  // stopped once the timed send answered
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // well inside its wait for the turn
    qt::StopAfter backstop(10s);
    const auto start = Clock::now();
    auto sent = q->send_for(record_of(2), 50ms, Interrupt(backstop));
    const auto took = Clock::now() - start;
    answered = true;
    untimed.join();
    ASSERT_TRUE(sent.has_value()) << (run ? "run: " : "single: ") << sent.error().debug();
    EXPECT_FALSE(*sent);
    EXPECT_LT(took, 2s) << (run ? "beside a run" : "beside a single send");
  }
}

// The senders' turn left under this process's very name (pid and start, or the pid
// alone as a release half done leaves it) by a dead predecessor that bore our pid and
// started in our clock tick: no send of ours holds it, so a send takes it over once its
// wait has gone on, instead of waiting on itself; sends from threads of ours then take
// turns and lose nothing.
TEST(AdaptiveQueue, ASendTakesOverATurnLeftUnderOurOwnName) {
  for (const bool with_start : {true, false}) {
    SCOPED_TRACE(with_start);
    Queue f;
    auto q = f.make(64);
    auto wakers = AdaptiveQueueWakers::create_or_attach(adaptive_queue_sibling_path(f.path, ".wakers.bin"));
    ASSERT_TRUE(wakers.has_value());
    std::atomic<std::uint64_t>* turn = wakers->send_turn();
    turn[1].store(with_start ? this_process_start() : 0);
    turn[0].store(static_cast<std::uint32_t>(this_process_id()));
    qt::StopAfter backstop(20s);
    auto sent = q->send_for(record_of(1), 10s, Interrupt(backstop));
    ASSERT_TRUE(sent.has_value()) << sent.error().debug();
    EXPECT_TRUE(*sent);
    std::vector<std::thread> senders;
    for (std::uint32_t t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (std::uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(q->send_for(record_of(100 + 10 * t + i), 10s).value());
      });
    }
    for (auto& t : senders) t.join();
    ItemRecord out[64];
    EXPECT_EQ(q->recv_records(out), 41u);
    EXPECT_EQ(turn[0].load(), 0u);
  }
}

TEST(AdaptiveQueue, MaybeChangeShapeTable) {
  Queue f;
  auto q = f.make(1024);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q->send_record(record_of(i)));
  EXPECT_EQ(*q->maybe_change_shape(), std::nullopt);
  std::vector<ItemRecord> three(3, record_of(0));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q->send_batch(three));
  // 8 singles + 8 batches: share 0.5, class 1 seen.
  EXPECT_EQ(*q->maybe_change_shape(), AdaptiveQueue::kDequeTag);
  EXPECT_EQ(q->shape_generation(), 1u);
  for (int i = 0; i < 100; ++i) {
    auto r = record_of(i);
    ASSERT_TRUE(q->send_record(r) || (q->recv_record(), q->send_record(r)));
  }
  EXPECT_EQ(*q->maybe_change_shape(), AdaptiveQueue::kRingTag);
  EXPECT_EQ(q->shape_generation(), 2u);
}

namespace {

// The sender moves the shape every 100 items while a receiver thread takes
// them one at a time or in runs (which skip looking into the container not in
// use while the generation stands): every item arrives, in order. The sender
// sends in runs of one, or item by item (the ring's stamped send in the
// caller, met by the receive's quick take from the ring).
void order_holds_while_the_shape_toggles(bool runs, bool single_sends = false) {
  Queue f;
  auto q = f.make(64);
  constexpr std::uint32_t kItems = 200000;
  std::atomic<bool> failed{false};
  std::thread receiver([&] {
    std::uint32_t next = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (next < kItems && std::chrono::steady_clock::now() < until) {
      std::vector<ItemRecord> got(runs ? 64 : 1);
      if (runs) {
        auto n = q->recv_records(got);
        if (!n) continue;
        got.resize(*n);
      } else {
        auto r = q->recv_record();
        if (!r) continue;
        got[0] = *r;
      }
      for (const ItemRecord& r : got) {
        if (number_of(r) != next) {
          failed = true;
          ADD_FAILURE() << "wanted " << next << ", got " << number_of(r);
          return;
        }
        ++next;
      }
    }
    EXPECT_EQ(next, kItems);
  });
  for (std::uint32_t i = 0; i < kItems && !failed; ++i) {
    if (i % 100 == 0) {
      ASSERT_TRUE(q->set_shape((i / 100) % 2 ? TransportFamily::shared_deque(DequeKind::ChaseLev)
                                             : TransportFamily::shared_ring()));
    }
    const auto r = record_of(i);
    if (single_sends) {
      const auto until = std::chrono::steady_clock::now() + 60s;
      std::expected<void, TransportError> sent;
      while (!(sent = q->send_record(r)) && sent.error().is(TransportFault::Full) && !failed &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      if (failed) break;
      ASSERT_TRUE(sent) << sent.error().text();
    } else {
      ASSERT_TRUE(q->send_batch(std::span(&r, 1)));
    }
  }
  receiver.join();
}

}  // namespace

TEST(AdaptiveQueue, OrderHoldsWhileTheShapeTogglesUnderAReceiverThread) { order_holds_while_the_shape_toggles(false); }
TEST(AdaptiveQueue, OrderHoldsWhileTheShapeTogglesUnderAReceiverTakingRuns) { order_holds_while_the_shape_toggles(true); }
TEST(AdaptiveQueue, OrderHoldsWhileTheShapeTogglesUnderSingleSendsAndReceives) {
  order_holds_while_the_shape_toggles(false, true);
}

namespace {

// Holds every slot of a waker table while it lives.
struct AllSlotsTaken {
  const WakerTable& table;
  std::vector<std::uint32_t> held;
  explicit AllSlotsTaken(const WakerTable& t) : table(t) {
    while (auto slot = waker_claim(table, ~std::uint64_t{0})) held.push_back(*slot);
  }
  ~AllSlotsTaken() {
    for (std::uint32_t slot : held) waker_free_slot(table, slot);
  }
};

}  // namespace

// The waker tables have 32 slots each: with every one taken, a timed call is
// refused with Transport(Other) instead of waiting; once they are given back
// the same call waits out its time as usual.
TEST(AdaptiveQueue, ATimedWaitFindingEveryWakerSlotTakenIsRefused) {
  Queue f;
  auto q = f.make(2);
  {
    AllSlotsTaken taken(q->receiver_wakers());
    ASSERT_EQ(taken.held.size(), AdaptiveQueue::kWakerSlots);
    auto refused = q->recv_for(10ms);  // the queue is empty
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "Transport(Other)");
  }
  auto waited = q->recv_for(10ms);
  ASSERT_TRUE(waited.has_value()) << waited.error().debug();
  EXPECT_FALSE(waited->has_value());

  ASSERT_TRUE(q->send_record(record_of(0)));
  ASSERT_TRUE(q->send_record(record_of(1)));  // full
  {
    AllSlotsTaken taken(q->sender_wakers());
    auto refused = q->send_for(record_of(2), 10ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "Transport(Other)");
  }
  auto sent = q->send_for(record_of(2), 10ms);
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  EXPECT_FALSE(*sent);
}

namespace {

std::uint32_t state_of(const WakerTable& t, std::uint32_t slot) { return std::atomic_ref(t.slot(slot).state).load(); }

}  // namespace

// The waker tables live in the queue's ".wakers.bin", shared by every handle on
// the path: a send through any handle, one item or a run, wakes a receiver
// parked through another, and a receive through any handle a parked sender.
TEST(AdaptiveQueue, EveryHandleWakesTheWaitersOfEveryOther) {
  Queue f;
  auto a = f.make(2);
  auto b = f.make(2);
  EXPECT_TRUE(exists(adaptive_queue_sibling_path(f.path, ".wakers.bin")));
  const WakerTable& receivers = b->receiver_wakers();
  const WakerTable& senders = b->sender_wakers();
  const ItemRecord run[] = {record_of(2), record_of(3)};
  auto wakes = [](const WakerTable& table, auto&& complete) {
    auto slot = waker_claim(table, 1);  // reached by the first advance of the wake sequence
    EXPECT_TRUE(slot.has_value());
    complete();
    const bool woken = state_of(table, *slot) == kSlotWoken;
    waker_free_slot(table, *slot);
    return woken;
  };
  EXPECT_TRUE(wakes(receivers, [&] { ASSERT_TRUE(a->send_record(record_of(0))); }));
  EXPECT_TRUE(wakes(receivers, [&] { ASSERT_TRUE(a->send_record(record_of(1))); }));  // full now
  EXPECT_TRUE(wakes(senders, [&] { EXPECT_EQ(number_of(*a->recv_record()), 0u); }));
  ItemRecord out[2];
  EXPECT_TRUE(wakes(senders, [&] { EXPECT_EQ(a->recv_records(out), 1u); }));
  EXPECT_TRUE(wakes(receivers, [&] { ASSERT_TRUE(a->send_batch(run)); }));
  a->set_shape(TransportFamily::shared_deque(DequeKind::ChaseLev)).value();
  EXPECT_TRUE(wakes(receivers, [&] { ASSERT_TRUE(a->send_record(record_of(4))); }));
  EXPECT_EQ(a->recv_records(out), 2u);
  EXPECT_TRUE(wakes(senders, [&] { EXPECT_EQ(number_of(*a->recv_record()), 4u); }));
}

// Blocking calls on both ends, each thread with handles of its own.
TEST(AdaptiveQueue, BlockingPingPongBetweenHandlesOfTheirOwn) {
  qt::ScratchDir dir;
  const AdaptiveQueue::Options options{2, 1, false, std::nullopt};
  auto there = AdaptiveQueue::create(dir.file("there"), options);
  auto back = AdaptiveQueue::create(dir.file("back"), options);
  auto echo_in = AdaptiveQueue::create(dir.file("there"), options);
  auto echo_out = AdaptiveQueue::create(dir.file("back"), options);
  ASSERT_TRUE(there && back && echo_in && echo_out);
  EXPECT_TRUE(qt::blocking_ping_pong(200'000, **there, **back, **echo_in, **echo_out));
}
