// Senders and receivers killed with SIGKILL at random points of tight loops, in
// every call form, while survivors send and receive with bounded waits: nothing a
// sender saw acknowledged is lost or delivered twice, no half-written item is
// delivered, each receiver sees each sender's items in order (but for an item sent
// again after its receiver died taking it), and the survivors never stand still
// all together for longer than a bound.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "channels/claims_table.hpp"
#include "test_support.hpp"
#include "vrel/channels/channel_end.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kCapacity = 16;  // small: senders come round to a dead receiver's slot at once
constexpr int kKills = 120;       // per test, at least
constexpr int kMinInside = 40;    // kills inside a claim: more kills until there are as many
constexpr int kMostKills = 3 * kKills;
constexpr int kSampledStops = 40;  // stops that look for a victim inside a claim, at most
constexpr std::uint32_t kSurvivors = 2;           // surviving senders are incarnations 0 and 1
constexpr std::uint32_t kSenders = kSurvivors + kMostKills;
constexpr std::uint32_t kMaxSeq = 1 << 14;        // items per victim, at most
constexpr std::uint32_t kSurvivorSeq = 1 << 22;   // items per surviving sender, at most
constexpr std::size_t kBatch = 8;                 // items per send_many / recv_many
// How long the survivors may all stand still: far beyond what settling needs (the
// stall check, then a scheduling round on a machine that shares 2 cores among
// dozens), far below the whole run, so a channel stopped for good fails.
constexpr auto kBound = 5s;
constexpr std::uint32_t kEndMark = ~std::uint32_t{0};

enum class Role { Send, SendMany, SendFor, Recv, RecvMany, RecvFor };
bool receives(Role r) { return r == Role::Recv || r == Role::RecvMany || r == Role::RecvFor; }

struct Board {
  std::array<std::atomic<std::uint32_t>, kSenders> answered;  // items each sender saw acknowledged
  // Deliveries per item: the survivors' items, then the victims'.
  std::array<std::atomic<std::uint8_t>, kSurvivors * kSurvivorSeq + kMostKills * kMaxSeq> seen;
  static std::uint32_t limit(std::uint32_t sender) { return sender < kSurvivors ? kSurvivorSeq : kMaxSeq; }
  std::atomic<std::uint8_t>& seen_at(std::uint32_t sender, std::uint32_t seq) {
    const std::size_t first =
        sender < kSurvivors ? std::size_t{sender} * kSurvivorSeq
                            : std::size_t{kSurvivors} * kSurvivorSeq + std::size_t{sender - kSurvivors} * kMaxSeq;
    return seen[first + seq];
  }
  std::atomic<std::uint64_t> late, torn, ran_out, inside_claims;
  std::atomic<std::uint64_t> progress;  // items the survivors sent or took
  std::atomic<int> running;  // the victim of the moment has completed a call
  std::atomic<std::uint32_t> spent;  // surviving senders that sent all they may, waiting for the stop
  std::atomic<bool> stop;
};

// An item names its sender and number, repeated over all 52 bytes.
ItemRecord item(std::uint32_t sender, std::uint32_t seq) {
  ItemRecord r;
  r.length = ItemRecord::kMaxItem;
  for (std::size_t at = 0; at + 8 <= ItemRecord::kMaxItem; at += 8) {
    std::memcpy(r.bytes + at, &sender, 4);
    std::memcpy(r.bytes + at + 4, &seq, 4);
  }
  std::memcpy(r.bytes + 48, &sender, 4);
  return r;
}

// What a receiver does with an item: counts it, and checks it whole and in order.
class Receiver {
 public:
  explicit Receiver(Board& b) : board_(b), newest_(kSenders, -1) {}
  // False for an end mark.
  bool take(const ItemRecord& r) {
    std::uint32_t sender, seq;
    std::memcpy(&sender, r.bytes, 4);
    std::memcpy(&seq, r.bytes + 4, 4);
    if (sender == kEndMark) return false;
    if (r.length != ItemRecord::kMaxItem || sender >= kSenders || seq >= Board::limit(sender) ||
        std::memcmp(&r, &(whole_ = item(sender, seq)), sizeof r) != 0) {
      board_.torn.fetch_add(1);
      return true;
    }
    board_.seen_at(sender, seq).fetch_add(1);
    if (std::int64_t(seq) < newest_[sender]) board_.late.fetch_add(1);
    newest_[sender] = std::max<std::int64_t>(newest_[sender], seq);
    return true;
  }

 private:
  Board& board_;
  std::vector<std::int64_t> newest_;
  ItemRecord whole_;
};

void started(Board& b) {
  if (b.running.load(std::memory_order_relaxed) == 0) b.running.store(1);
}

// The way a victim is killed: where it stands; at a stop that is sampled until one
// falls inside a claim (anywhere in it, the item half copied too); or stopped by
// itself at a random claim of its own, right after taking the position, which no
// load on the machine can deny.
enum class Kill { WhereItStands, Sampled, AtItsClaim };

// In a victim stopping at its own claim: the claims still to make before it stops,
// and its board, told it runs (so the killer stops waiting for its first call).
std::uint32_t claims_before_stop = 0;
Board* stopping_board = nullptr;

void stop_at_claim(ClaimKind, std::uint64_t) {
  if (claims_before_stop == 0 || --claims_before_stop > 0) return;
  stopping_board->running.store(1);
  ::raise(SIGSTOP);
}

[[noreturn]] void victim_sends(Board& b, ChannelEnd& end, std::uint32_t me, Role role) {
  std::vector<ItemRecord> items;
  for (std::uint32_t s = 0; s < kMaxSeq; ++s) items.push_back(item(me, s));
  for (std::uint32_t seq = 0; seq + kBatch < kMaxSeq;) {
    if (role == Role::SendMany) {
      seq += end.try_send_many(kBatch, [&](std::uint64_t i) -> const ItemRecord& { return items[seq + i]; }).value();
    } else if (role == Role::SendFor) {
      seq += end.send_for(items[seq], 50ms).value();
    } else {
      seq += end.try_send(items[seq]).value();
    }
    b.answered[me].store(seq);
    started(b);
  }
  for (;;) ::pause();
}

[[noreturn]] void victim_receives(Board& b, ChannelEnd& end, Role role) {
  Receiver receiver(b);
  std::vector<ItemRecord> run;
  for (;;) {
    if (role == Role::RecvMany) {
      run.clear();
      (void)end.try_recv_many(kBatch, run);
      for (const auto& r : run) receiver.take(r);
    } else {
      auto got = role == Role::RecvFor ? end.recv_for(50ms) : end.try_recv();
      if (got && *got) receiver.take(**got);
    }
    started(b);
  }
}

// A survivor's wait, by polling (so that the ring flows as fast as it can and kills
// land inside calls often): counted as run out when no survivor sent or took
// anything for kBound while surviving senders were still sending. The survivors are
// judged together: on a starved machine one sender can find the ring full each time
// it gets the processor, while the channel flows; a claim left unsettled stops them
// all.
class Patience {
 public:
  explicit Patience(Board& b) : board_(b) {}
  void progress() { board_.progress.fetch_add(1, std::memory_order_relaxed); }
  void nothing() {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t seen = board_.progress.load(std::memory_order_relaxed);
    if (seen != seen_) {
      seen_ = seen;
      since_ = now;
      return;
    }
    if (now - since_ < kBound) return;
    if (board_.spent.load() < kSurvivors) board_.ran_out.fetch_add(1);
    since_ = now;
  }

 private:
  Board& board_;
  std::uint64_t seen_ = ~std::uint64_t{0};
  std::chrono::steady_clock::time_point since_;
};

int surviving_sender(Board& b, const std::string& path, std::uint32_t me) {
  auto end = *ChannelEnd::open(path, kCapacity);
  Patience patience(b);
  std::uint32_t seq = 0;
  while (!b.stop.load() && seq < kSurvivorSeq) {
    auto sent = end->try_send(item(me, seq));
    if (!sent) {
      std::printf("survivor %u: %s\n", me, sent.error().text().c_str());
      return 2;
    }
    if (!*sent) {
      patience.nothing();
      continue;
    }
    patience.progress();
    b.answered[me].store(++seq);
  }
  if (seq == kSurvivorSeq) {  // sent all it may: its end mark still comes after the kills
    b.spent.fetch_add(1);
    while (!b.stop.load()) std::this_thread::sleep_for(1ms);
  }
  auto sent = end->send_for(item(kEndMark, 0), kBound);
  if (!sent) std::printf("survivor %u, its end mark: %s\n", me, sent.error().text().c_str());
  return sent && *sent ? 0 : 1;
}

int collector(Board& b, const std::string& path) {
  auto end = *ChannelEnd::open(path, kCapacity);
  Receiver receiver(b);
  Patience patience(b);
  std::vector<ItemRecord> run;
  for (std::uint32_t ends = 0; ends < kSurvivors;) {
    if (b.stop.load() && b.ran_out.load() > 0) return 1;
    run.clear();
    if (!end->try_recv_many(64, run)) return 1;
    if (run.empty()) patience.nothing();
    else patience.progress();
    for (const auto& r : run) ends += !receiver.take(r);
  }
  // What settling the last deaths gives back.
  while (auto got = end->recv_for(300ms)) {
    if (!*got) break;
    receiver.take(**got);
  }
  return 0;
}

// Whether the victim stopped (by itself) within 10 s.
bool stopped_within(pid_t victim) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    const pid_t r = ::waitpid(victim, &status, WNOHANG | WUNTRACED);
    if (r == victim) return WIFSTOPPED(status);
    if (r != 0) return false;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// Kills a running victim at a random point, as `how` says. Answers whether it died
// inside a claim.
bool kill_victim(const ChannelEnd& end, pid_t victim, std::mt19937& random, Kill how) {
  bool there = false;
  if (how == Kill::AtItsClaim) {
    there = stopped_within(victim) && qt::inside_a_claim(end, victim);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(20 + random() % 500));
  }
  for (int tries = 0; how == Kill::Sampled && tries < kSampledStops; ++tries) {
    ::kill(victim, SIGSTOP);
    if (!qt::wait_stopped(victim)) break;
    if ((there = qt::inside_a_claim(end, victim))) break;
    ::kill(victim, SIGCONT);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
  }
  ::kill(victim, SIGKILL);
  EXPECT_EQ(qt::wait_child(victim), -1);
  return there;
}

// What became of a run: counts over every item of every sender.
struct Outcome {
  bool survivors_finished = true;
  int kills = 0, receivers_killed = 0, receivers_many_killed = 0;
  std::uint64_t ran_out = 0, torn = 0, late = 0, inside_claims = 0;
  std::uint64_t missing = 0;     // answered to a sender, never counted by a receiver
  std::uint64_t twice = 0;       // counted more than once
  std::uint64_t never_sent = 0;  // counted, though past what its sender could have sent
};

// Forks and kills victims in turn, each in one of `roles`, while the survivors send
// and receive: kKills of them, and more (up to kMostKills) while fewer than
// kMinInside died inside a claim. Then stops the survivors and counts.
Outcome kill_at_random_points(std::span<const Role> roles) {
  qt::ScratchDir dir;
  const std::string path = dir.file("chan");
  auto end = *ChannelEnd::create(path, kCapacity);
  qt::SharedWithChildren<Board> board;
  Board& b = *board;

  std::vector<pid_t> survivors;
  survivors.push_back(qt::fork_child([&] { return collector(b, path); }));
  for (std::uint32_t s = 0; s < kSurvivors; ++s) {
    survivors.push_back(qt::fork_child([&] { return surviving_sender(b, path, s); }));
  }
  std::mt19937 random(58);
  Outcome out;
  // A channel that stood still past the bound ends the run: it may never move again.
  for (int n = 0; n < kMostKills && (n < kKills || b.inside_claims.load() < kMinInside) && b.ran_out.load() == 0; ++n) {
    const Role role = roles[n % roles.size()];
    const std::uint32_t me = kSurvivors + n;
    const Kill how = n % 4 == 3 ? Kill::WhereItStands : n % 4 == 1 ? Kill::Sampled : Kill::AtItsClaim;
    const std::uint32_t claims = 1 + random() % 64;
    b.running.store(0);
    pid_t victim = qt::fork_child([&]() -> int {
      if (how == Kill::AtItsClaim) {
        claims_before_stop = claims;
        stopping_board = &b;
        channel_claimed_pause_for_tests = stop_at_claim;
      }
      // Half of them through the object this process made, forked.
      auto own = n % 4 < 2 ? nullptr : *ChannelEnd::open(path, kCapacity);
      ChannelEnd& use = own ? *own : *end;
      if (receives(role)) victim_receives(b, use, role);
      victim_sends(b, use, me, role);
    });
    for (auto until = std::chrono::steady_clock::now() + 2s;
         !b.running.load() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20us);
    }
    if (kill_victim(*end, victim, random, how)) b.inside_claims.fetch_add(1);
    out.kills += 1;
    out.receivers_killed += receives(role);
    out.receivers_many_killed += role == Role::RecvMany;
  }
  b.stop.store(true);
  for (pid_t s : survivors) out.survivors_finished = qt::wait_child(s, 60s) == 0 && out.survivors_finished;
  out.ran_out = b.ran_out.load(), out.torn = b.torn.load(), out.late = b.late.load();
  out.inside_claims = b.inside_claims.load();
  for (std::uint32_t s = 0; s < kSenders; ++s) {
    const std::uint32_t answered = b.answered[s].load();
    for (std::uint32_t seq = 0; seq < Board::limit(s); ++seq) {
      const auto times = b.seen_at(s, seq).load();
      out.twice += times > 1;
      out.missing += seq < answered && times == 0;
      out.never_sent += seq >= answered + kBatch && times > 0;
    }
  }
  std::printf("kills inside a claim: %llu of %d; items late: %llu, lost with their receiver: %llu\n",
              static_cast<unsigned long long>(out.inside_claims), out.kills, static_cast<unsigned long long>(out.late),
              static_cast<unsigned long long>(out.missing));
  return out;
}

// What every run must show, whoever was killed. The kills must also have landed
// inside claims, or the run proves nothing.
void expect_sound(const Outcome& out) {
  EXPECT_TRUE(out.survivors_finished);
  EXPECT_EQ(out.ran_out, 0u) << "a survivor's bounded wait ran out";
  EXPECT_EQ(out.torn, 0u) << "a half-written item was delivered";
  EXPECT_EQ(out.twice, 0u) << "an item was delivered twice";
  EXPECT_EQ(out.never_sent, 0u);  // past what a sender had answered, at most the call it was killed in
  EXPECT_GE(out.inside_claims, std::uint64_t{kMinInside});
}

}  // namespace

// With only senders killed, every item a sender saw acknowledged arrives, in order.
TEST(ChannelDeaths, SendersKilledAtRandomPoints) {
  if (qt::kSanitized) GTEST_SKIP() << "forks hundreds of processes";
  const Role roles[] = {Role::Send, Role::SendMany, Role::SendFor};
  const Outcome out = kill_at_random_points(roles);
  expect_sound(out);
  EXPECT_EQ(out.missing, 0u);
  EXPECT_EQ(out.late, 0u);
}

// A receiver killed while taking an item out: the item is sent again, and arrives
// late; only what a killed receiver had already taken (and not yet counted) is lost.
TEST(ChannelDeaths, ReceiversKilledAtRandomPoints) {
  if (qt::kSanitized) GTEST_SKIP() << "forks hundreds of processes";
  const Role roles[] = {Role::Recv, Role::RecvMany, Role::RecvFor};
  const Outcome out = kill_at_random_points(roles);
  expect_sound(out);
  // A call's worth per receiver killed; one item sent again per death at most.
  EXPECT_LE(out.missing, out.receivers_killed + out.receivers_many_killed * (kBatch - 1));
  EXPECT_LE(out.late, std::uint64_t(out.receivers_killed));
}
