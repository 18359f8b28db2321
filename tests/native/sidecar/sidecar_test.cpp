/*
 * Exercises the sidecar's scanning and the registry that hands out claims on observed objects. A
 * test registers an Observed with a policy, pushes observations into its ring, and calls
 * request_scan, after which stats, tag and policy calls can be checked without sleeping. Later
 * tests put pressure on lifetimes: a policy that re-enters the sidecar, a close during a decision,
 * readers racing retirement, and destruction of the sidecar itself. The registry tests cover the
 * claim, set and remove sequence alone and then under contention.
 */
#include "sidecar/sidecar.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "sidecar/observed_registry.hpp"

using namespace quenlor;
using namespace quenlor::sidecar;
using namespace std::chrono_literals;

namespace {

// A policy whose decision the test supplies; counts its calls and its drop.
class FnPolicy final : public SidecarPolicy {
 public:
  using Fn = std::function<std::optional<std::uint32_t>(const InstanceStats&, std::uint32_t)>;
  // Both pointers are borrowed and may be null, which turns the matching check off.
  FnPolicy(Fn fn, std::atomic<int>* calls = nullptr, std::atomic<bool>* dropped = nullptr)
      : fn_(std::move(fn)), calls_(calls), dropped_(dropped) {}
  ~FnPolicy() override {
    // Set from the destructor, so a test sees when the policy object is really destroyed, which
    // can be later than its unregistration.
    if (dropped_) dropped_->store(true);
  }
  std::optional<std::uint32_t> decide(const InstanceStats& s, std::uint32_t tag) override {
    // Counted before fn_ runs, so a decision still in progress is already included.
    if (calls_) calls_->fetch_add(1);
    return fn_(s, tag);
  }

 private:
  Fn fn_;
  std::atomic<int>* calls_;
  std::atomic<bool>* dropped_;
};

SidecarPolicyPtr keep() { return std::make_unique<KeepTagPolicy>(); }
// Converting to Fn first lets a lambda return a bare 5u as well as an optional; std::function
// wraps the plain number into the optional result.
template <class F>
SidecarPolicyPtr policy(F fn, std::atomic<int>* calls = nullptr, std::atomic<bool>* dropped = nullptr) {
  return std::make_unique<FnPolicy>(FnPolicy::Fn(std::move(fn)), calls, dropped);
}

// The value comes before the flags here, but after them in Observation. ASSERT_TRUE leaves only
// this helper when the ring refuses an entry; the calling test records the failure and carries on.
void record(Observed& o, std::uint16_t kind, std::uint64_t value = 0, std::uint16_t flags = 0) {
  ASSERT_TRUE(record_observation(o.ring, Observation{kind, flags, value, 0}));
}

}  // namespace

TEST(Sidecar, ScanFoldsObservationsAndMovesTheTag) {
  Observed obj;  // outlives the sidecar's scans
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  std::atomic<int> calls{0};
  auto id = sc.register_instance(obj, policy([](const InstanceStats&, std::uint32_t) { return 5u; }, &calls));
  ASSERT_TRUE(id);
  EXPECT_EQ(sc.instance_count(), 1u);

  // One scan folds all four: latencies 0 + 10 + 5 + 0 give 15, and only the second carries the
  // contended flag. Kinds 9 and 65535 lie past the table and share its last bucket, 7, hence the
  // count of 2 there. The policy is asked once for the batch, not once per observation.
  record(obj, 1);
  record(obj, 3, 10, kObservedContended);
  record(obj, 9, 5, kObservedEmpty);
  record(obj, 65535);
  sc.request_scan();
  auto s = sc.stats_of(*id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ops_observed, 4u);
  EXPECT_EQ(s->total_latency_ticks, 15u);
  EXPECT_EQ(s->contention_ops, 1u);
  EXPECT_EQ(s->op_kind_counts[1], 1u);
  EXPECT_EQ(s->op_kind_counts[3], 1u);
  EXPECT_EQ(s->op_kind_counts[7], 2u);
  EXPECT_EQ(s->migrations_triggered, 1u);
  EXPECT_EQ(obj.tag.load(), 5u);
  EXPECT_EQ(calls.load(), 1);

  // The tag is already 5: no further migration.
  record(obj, 2);
  // Counts accumulate over scans, 4 + 1 = 5, while the policy's repeated answer of 5 equals the
  // current tag and so is not counted as a migration.
  sc.request_scan();
  EXPECT_EQ(sc.stats_of(*id)->migrations_triggered, 1u);
  EXPECT_EQ(sc.stats_of(*id)->ops_observed, 5u);
  sc.unregister(*id);
  EXPECT_EQ(sc.instance_count(), 0u);
  EXPECT_FALSE(sc.stats_of(*id));
}

TEST(Sidecar, QuietObjectNeverAsksItsPolicy) {
  Observed obj;  // outlives the sidecar's scans
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  std::atomic<int> calls{0};
  // The answer 1 differs from the initial tag 0, so a policy consulted by mistake would show in
  // the tag as well as in the call count.
  auto id = sc.register_instance(obj, policy([](auto&, auto) { return 1u; }, &calls));
  ASSERT_TRUE(id);
  sc.request_scan();
  sc.request_scan();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(sc.stats_of(*id)->last_drain_us, 0u);
  EXPECT_EQ(obj.tag.load(), 0u);
}

TEST(Sidecar, SlotsGrowByChunksAndReuseTheLowestFree) {
  // 65 objects fill the slots and the 66th is held back to test reuse.
  std::vector<Observed> objs(66);
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 65; ++i) {
    auto id = sc.register_instance(objs[i], keep());
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_EQ(ids[63], 63u);
  EXPECT_EQ(ids[64], 64u);  // slot 0 of the first chunk
  // Shows that a scan also reaches slots beyond the first 64.
  record(objs[64], 1);
  sc.request_scan();
  EXPECT_EQ(sc.stats_of(64)->ops_observed, 1u);

  // Of the 65 registrations only this call removes one, leaving 64. Id 3 is then the lowest gap,
  // so the next registration gets 3 and not 65.
  sc.unregister(3);
  sc.unregister(3);     // twice: nothing more
  sc.unregister(9999);  // a chunk that does not exist
  sc.unregister(1u << 24);  // a node that does not exist
  EXPECT_EQ(sc.instance_count(), 64u);
  auto again = sc.register_instance(objs[65], keep());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);
}

TEST(Sidecar, CapRefusesAndRestoresTheCount) {
  Observed a, b;
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  sc.set_max_instances(1);
  ASSERT_TRUE(sc.register_instance(a, keep()));
  // The refusal carries the cap that was hit, and the count stays at 1, so a failed attempt leaves
  // no trace.
  auto refused = sc.register_instance(b, keep());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cap, 1u);
  EXPECT_EQ(sc.instance_count(), 1u);
  // The cap may be set below the number already registered; new registrations are refused from
  // then on.
  sc.set_max_instances(0);
  EXPECT_FALSE(sc.register_instance(b, keep()));
  // Only the first 44 characters are pinned, with the cap printed inside them.
  EXPECT_EQ(instance_cap_message(0).substr(0, 44), "quenlor-sidecar: instance cap (0) exceeded. ");
}

TEST(Sidecar, ScanRequestFromInsideAPolicyReturns) {
  Observed obj;  // outlives the sidecar's scans
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  std::atomic<int> calls{0};
  auto id = sc.register_instance(obj, policy(
                                          [&](auto&, auto) -> std::optional<std::uint32_t> {
                                            sc.request_scan();  // must not wait for its own node
                                            return std::nullopt;
                                          },
                                          &calls));
  ASSERT_TRUE(id);
  record(obj, 1);
  // One call is expected even if the nested request leads to another pass, because a pass that
  // finds no new observations does not ask the policy.
  sc.request_scan();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Sidecar, RegistrationDroppedInsideItsOwnPolicyDoesNotHang) {
  auto obj = std::make_unique<Observed>();
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  std::atomic<bool> dropped{false};
  std::uint32_t id = 0;
  // Starts true so that the check below fails if the policy never ran.
  std::atomic<bool> dropped_during_decide{true};
  auto made = sc.register_instance(*obj, policy(
                                             [&](auto&, auto) -> std::optional<std::uint32_t> {
                                               sc.unregister(id);
                                               obj.reset();  // the object may go with its registration
                                               dropped_during_decide = dropped.load();
                                               return 7u;
                                             },
                                             nullptr, &dropped));
  ASSERT_TRUE(made);
  // The policy reads id, so it must be set before the first observation; until the ring holds
  // something, the policy is not asked.
  id = *made;
  record(*obj, 1);
  // Runs on its own thread so that wait_for can report a hang after 10 seconds.
  auto scanned = std::async(std::launch::async, [&] {
    sc.request_scan();
    sc.request_scan();  // the retirement happens on a later visit
  });
  ASSERT_EQ(scanned.wait_for(10s), std::future_status::ready) << "the scan thread hung";
  EXPECT_FALSE(dropped_during_decide.load()) << "the policy was dropped while it ran";
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(sc.instance_count(), 0u);
  EXPECT_FALSE(sc.stats_of(id));
}

TEST(Sidecar, UnregisterWaitsForAPolicyInFlight) {
  Observed obj;  // outlives the sidecar's scans
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  std::atomic<bool> in_policy{false}, policy_done{false};
  // The sleep holds the decision open long enough for unregister to arrive in the middle of it.
  auto id = sc.register_instance(obj, policy([&](auto&, auto) -> std::optional<std::uint32_t> {
    in_policy = true;
    std::this_thread::sleep_for(50ms);
    policy_done = true;
    return 9u;
  }));
  ASSERT_TRUE(id);
  record(obj, 1);
  // No scan is requested here: the sidecar's own scanning has to pick the observation up, and the
  // deadline bounds the wait for that.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!in_policy && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(in_policy.load());
  // Must return only after the running decision has finished and its 9 is stored in the tag.
  sc.unregister(*id);
  EXPECT_TRUE(policy_done.load());
  EXPECT_EQ(obj.tag.load(), 9u) << "the answer of the scan the close waited for was lost";
  EXPECT_EQ(sc.instance_count(), 0u);
}

TEST(Sidecar, FifthThreadOfAKindOnlyCounts) {
  Observed obj;  // outlives the sidecar's scans
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  auto id = sc.register_instance(obj, keep());
  ASSERT_TRUE(id);
  std::vector<std::uint32_t> order;
  // Each round uses a fresh thread, joined and scanned before the next one starts. With the main
  // thread below, seven threads record kind 2, yet the count stops at 5 and only the first four
  // ids are kept.
  for (int t = 0; t < 6; ++t) {
    std::thread([&] { record(obj, 2); }).join();
    sc.request_scan();  // fixes the arrival order
  }
  // The same thread twice counts once.
  record(obj, 2);
  record(obj, 2);
  sc.request_scan();
  auto s = sc.stats_of(*id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->distinct_threads_for(2), 5u);
  const auto& ids = s->per_op_kind_distinct_threads[2];
  for (int i = 0; i < 4; ++i) EXPECT_NE(ids[i], 0u);
  for (int i = 1; i < 4; ++i) EXPECT_GT(ids[i], ids[i - 1]);  // ids are handed out in first-append order
  EXPECT_EQ(s->distinct_threads_for(3), 0u);
}

TEST(Sidecar, StatsReadersRaceScansAndRetirement) {
  std::vector<Observed> objs(8);
  auto started = Sidecar::start();
  ASSERT_TRUE(started);
  Sidecar& sc = **started;
  std::vector<std::uint32_t> ids;
  // Answers cycle through 0, 1 and 2 as operations add up, so tags keep changing during the race.
  for (auto& o : objs) ids.push_back(*sc.register_instance(o, policy([](auto& s, auto) {
    return static_cast<std::uint32_t>(s.ops_observed % 3);
  })));
  // Gives each object one observation up front, so the final check on ids[1] does not depend on
  // how the producers are scheduled.
  for (auto& o : objs) record(o, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Calls record_observation directly and ignores the result, since a ring filled faster than it
  // is scanned may refuse entries; the record helper would fail the test.
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&] {
      while (!stop) for (auto& o : objs) record_observation(o.ring, Observation{1, 0, 1, 0});
    });
  threads.emplace_back([&] {
    while (!stop)
      for (auto id : ids) (void)sc.stats_of(id);
  });
  for (int i = 0; i < 50; ++i) sc.request_scan();
  // Removes indexes 0, 2, 4 and 6, leaving four of eight. Index 1 survives for the last check,
  // while the reader keeps asking for the removed ids too.
  for (std::size_t i = 0; i < ids.size(); i += 2) sc.unregister(ids[i]);
  for (int i = 0; i < 20; ++i) sc.request_scan();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(sc.instance_count(), ids.size() / 2);
  EXPECT_GT(sc.stats_of(ids[1])->ops_observed, 0u);
}

TEST(Sidecar, DroppingTheSidecarDropsEveryPolicy) {
  std::atomic<bool> dropped{false};
  Observed obj;
  {
    auto started = Sidecar::start();
    ASSERT_TRUE(started);
    Sidecar& sc = **started;
    // The inner scope destroys the sidecar while obj and dropped are still alive, possibly with an
    // observation still unscanned.
    ASSERT_TRUE(sc.register_instance(obj, policy([](auto&, auto) { return 1u; }, nullptr, &dropped)));
    record(obj, 1);
  }
  EXPECT_TRUE(dropped.load());
}

TEST(ObservedRegistry, ClaimSetRemove) {
  ObservedRegistry reg;
  // Only the addresses serve as keys; the values are not read.
  int a, b;
  EXPECT_EQ(reg.claim(&a).outcome, ObservedRegistry::Outcome::Claimed);
  // A claim without an id yet blocks a second claimer, and set turns it into Registered. The size
  // of 2 below includes b, whose claim is still pending.
  EXPECT_EQ(reg.claim(&a).outcome, ObservedRegistry::Outcome::BeingClaimed);
  EXPECT_EQ(reg.claim(&b).outcome, ObservedRegistry::Outcome::Claimed);
  reg.set(&a, 17);
  auto again = reg.claim(&a);
  EXPECT_EQ(again.outcome, ObservedRegistry::Outcome::Registered);
  EXPECT_EQ(again.id, 17u);
  EXPECT_EQ(reg.size(), 2u);
  reg.remove(&a);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.claim(&a).outcome, ObservedRegistry::Outcome::Claimed);
}

TEST(ObservedRegistry, ConcurrentClaimsOfOneKeyHaveOneWinner) {
  ObservedRegistry reg;
  for (int round = 0; round < 50; ++round) {
    int key;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // No thread calls set, so the losers see BeingClaimed and exactly one sees Claimed.
        if (reg.claim(&key).outcome == ObservedRegistry::Outcome::Claimed) winners.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // The key's address may be the same in the next round; a claim left behind would then leave
    // that round without a winner.
    reg.remove(&key);
  }
  EXPECT_EQ(reg.size(), 0u);
}
