// The block code's session service on loopback with a fake clock: admission
// by challenge, paced and bounded challenges, repair requests at most every
// 12 ms, the give-up of a stuck block, strangers that get nowhere; and, end to
// end, the sending bridge and the service through the impairment relay.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/link_support.hpp"
#include "link/relay_process.hpp"
#include "test_support.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/reliable_udp.hpp"
#include "vrel/link/udp_bridge.hpp"
#include "vrel/link/udp_bridge_receiver.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using quenlor::testing::address_of;
using quenlor::testing::loopback_udp;

namespace {

constexpr std::uint64_t kMs = 1'000'000;

using FakeClock = quenlor::testing::FakeLinkClock;

// One end that sends like a block sender and reads what the service sends back.
struct Peer {
  int fd = loopback_udp({.receive_timeout = {0, 20'000}});
  ~Peer() { ::close(fd); }
  void send(const Bytes& d, const SocketAddress& to) const {
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, to.get(), to.size()), static_cast<ssize_t>(d.size()));
  }
  std::vector<ControlFrame> frames() const {
    std::vector<ControlFrame> out;
    Bytes b(2048);
    for (;;) {
      const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
      if (n < 0) return out;
      if (auto f = control_frame_decode(std::span(b.data(), static_cast<std::size_t>(n)))) out.push_back(*f);
    }
  }
};

struct Harness {
  FakeClock clock;
  int fd = loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20});
  SocketAddress at = address_of(fd);
  RsReceiveService service;
  Peer sender;
  ReliableLinkState state = reliable_link_state_new(2, 1, 64, 7);
  std::vector<Datagrams> blocks;

  explicit Harness(RsReceiveConfig config = {}) : service(DgramSocket::open(fd), clock, config) {
    std::uint32_t n = 0;
    while (blocks.size() < 8) {
      Bytes item(4);
      std::memcpy(item.data(), &n, 4);
      ++n;
      Datagrams d = rs_push_item(state, item);
      if (!d.empty()) blocks.push_back(std::move(d));
    }
  }
  std::vector<RsDelivery> poll() {
    std::this_thread::sleep_for(100us);  // loopback delivery
    auto got = service.receive();
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : std::vector<RsDelivery>{};
  }
  void send_block(std::size_t b, std::initializer_list<std::size_t> shards) {
    for (std::size_t i : shards) sender.send(blocks[b][i], at);
  }
  std::optional<Challenge> challenge_seen(const Peer& p) {
    for (const ControlFrame& f : p.frames()) {
      if (f.challenge) return f.challenge;
    }
    return std::nullopt;
  }
  void answer(const Peer& p, Challenge c) { p.send(control_frame_encode({.challenge_answer = c}), at); }
  // The challenge that the first shard of block `b` from `sender` draws.
  std::optional<Challenge> challenged_by(std::size_t b) {
    send_block(b, {0});
    poll();
    return challenge_seen(sender);
  }
  // Admits `sender` for stream 7.
  void admit() {
    const auto c = challenged_by(0);
    ASSERT_TRUE(c);
    answer(sender, *c);
    poll();
    ASSERT_NE(service.session(7), nullptr);
    sender.frames();  // what the first poll as a session sent
  }
};

std::size_t items_in(const std::vector<RsDelivery>& d) {
  std::size_t n = 0;
  for (const auto& x : d) n += x.block.items().size();
  return n;
}

}  // namespace

TEST(BlockService, AdmitsOnlyTheRightAnswerFromTheRightAddress) {
  Harness h;
  h.send_block(0, {0, 1, 2});
  EXPECT_TRUE(h.poll().empty());
  const auto c = h.challenge_seen(h.sender);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stream_id, 7u);
  EXPECT_LT(c->value, 1ull << 62);
  Peer stranger;
  h.answer(stranger, *c);                        // right value, wrong address
  h.answer(h.sender, {7, c->value ^ 1});         // right address, wrong value
  h.poll();
  EXPECT_EQ(h.service.session(7), nullptr);
  EXPECT_EQ(h.service.counters().wrong_answers, 2u);
  h.answer(h.sender, *c);
  auto got = h.poll();  // block 0, from the shards it sent while challenged
  ASSERT_NE(h.service.session(7), nullptr);
  EXPECT_EQ(h.service.session(7)->peer, address_of(h.sender.fd));
  h.send_block(1, {2, 0});
  for (auto& d : h.poll()) got.push_back(std::move(d));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].block.block, 0u);
  EXPECT_EQ(got[0].stream_id, 7u);
  EXPECT_EQ(items_in(got), 4u);
}

TEST(BlockService, ChallengesArePacedAndBoundedByWhatTheSourceSent) {
  Harness h;
  h.send_block(0, {0});  // one datagram of 19 bytes from a source that never answers
  std::size_t challenges = 0;
  for (int ms = 0; ms < 700; ++ms) {
    h.poll();
    for (const ControlFrame& f : h.sender.frames()) challenges += f.challenge.has_value();
    h.clock.advance_ms(1);
  }
  // At most three times the bytes that came (3 x 19 bytes: four frames of
  // 12), however often it polls.
  EXPECT_GE(challenges, 1u);
  EXPECT_LE(challenges, 4u);
  // Every datagram a source sends earns it more: a steady sender is
  // challenged every 50 ms, never more often.
  for (int ms = 0; ms < 200; ++ms) {
    h.send_block(0, {0});
    h.poll();
    for (const ControlFrame& f : h.sender.frames()) challenges += f.challenge.has_value();
    h.clock.advance_ms(1);
  }
  EXPECT_GE(challenges, 1u + 4u);
  EXPECT_LE(challenges, 4u + 5u);
  // It lapses once its source has sent nothing for its life.
  h.clock.advance_ms(kChallengeLifeNs / kMs - 1);  // the last shard came 1 ms ago
  h.poll();
  EXPECT_EQ(h.service.pending_challenges(), 1u);
  h.clock.advance_ms(1);
  h.poll();
  EXPECT_EQ(h.service.pending_challenges(), 0u);
  EXPECT_EQ(h.service.kept_bytes(), 0u);
}

TEST(BlockService, ChallengesAndSessionsAreCapped) {
  FakeClock clock;
  const int fd = loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20});
  const SocketAddress at = address_of(fd);
  RsReceiveService service{DgramSocket::open(fd), clock, {.session_cap = 2, .challenge_cap = 4}};
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_unique<Peer>());
    ReliableLinkState s = reliable_link_state_new(1, 0, 8, static_cast<std::uint32_t>(2 * i + 1));
    peers.back()->send(rs_push_item(s, Bytes{1})[0], at);
  }
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(service.receive());
  EXPECT_EQ(service.pending_challenges(), 4u);
  EXPECT_EQ(service.counters().challenges_refused, 4u);
  // The four challenged answer: two sessions, and no more.
  for (auto& p : peers) {
    for (const ControlFrame& f : p->frames()) {
      if (f.challenge) p->send(control_frame_encode({.challenge_answer = f.challenge}), at);
    }
  }
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(service.receive());
  EXPECT_EQ(service.session_count(), 2u);
  EXPECT_EQ(service.counters().sessions_refused, 2u);
}

// Sessions end so that the cap never shuts the next sender out for good. A
// new stream admitted at a session's address is its sender started again: the
// old session ends, and its late datagrams draw no challenge (a sender that
// answers any would bring it back over its successor). At the cap, a sender
// admitted takes the place of the session silent longest, once that has been
// silent 5 s; that one is challenged afresh when it speaks again. Before,
// sessions stayed for good: the cap's worth of senders started again at one
// port, and every sender after them was refused.
TEST(BlockService, SessionsEndSoThatTheCapShutsNoSenderOut) {
  FakeClock clock;
  const int fd = loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20});
  const SocketAddress at = address_of(fd);
  RsReceiveService service{DgramSocket::open(fd), clock, {.session_cap = 2}};
  const auto poll = [&] {
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(service.receive());
  };
  const auto shard_of = [](std::uint32_t stream) {
    ReliableLinkState s = reliable_link_state_new(1, 0, 8, stream);
    return rs_push_item(s, Bytes{1})[0];
  };
  // Whether the stream's first shard from `p` drew a challenge, which `p` then answers.
  const auto admit = [&](const Peer& p, std::uint32_t stream) {
    p.send(shard_of(stream), at);
    poll();
    std::optional<Challenge> c;
    for (const ControlFrame& f : p.frames()) {
      if (f.challenge && f.challenge->stream_id == stream) c = f.challenge;
    }
    if (c) {
      p.send(control_frame_encode({.challenge_answer = c}), at);
      poll();
    }
    clock.advance_ms(1);
    return c.has_value();
  };
  Peer port;
  for (std::uint32_t stream = 1; stream <= 9; stream += 2) {
    ASSERT_TRUE(admit(port, stream)) << stream;
    ASSERT_NE(service.session(stream), nullptr) << stream;
    EXPECT_EQ(service.session_count(), 1u);
  }
  EXPECT_EQ(service.counters().sessions_ended, 4u);
  EXPECT_FALSE(admit(port, 7));  // a late datagram of an ended stream
  EXPECT_EQ(service.counters().ended_datagrams, 1u);
  EXPECT_EQ(service.session(7), nullptr);

  Peer second, third;
  ASSERT_TRUE(admit(second, 11));
  EXPECT_FALSE(admit(third, 13));  // no room: both were heard lately
  clock.advance_ms(5'000);
  second.send(shard_of(11), at);   // heard again
  ASSERT_TRUE(admit(third, 13));
  EXPECT_NE(service.session(13), nullptr);
  EXPECT_NE(service.session(11), nullptr);
  EXPECT_EQ(service.session(9), nullptr);  // silent longest
  EXPECT_FALSE(admit(port, 9));            // back, it waits for room
  clock.advance_ms(5'000);
  EXPECT_TRUE(admit(port, 9));             // and is challenged afresh
  EXPECT_NE(service.session(9), nullptr);
  EXPECT_EQ(service.session_count(), 2u);
}

// A challenge keeps its value while its address sends, and a while after, so
// an answer slower than 500 ms (a path of 0.3 s each way) still admits. It used
// to lapse 500 ms after it was issued, and its successor had a new value: an
// answer that came later was wrong however often it was asked.
TEST(BlockService, AnAnswerSlowerThanHalfASecondStillAdmits) {
  struct Case {
    const char* name;
    std::uint64_t answer_ms;
    bool sending;  // the sender goes on sending (a shard every 20 ms) meanwhile
  };
  for (const Case c : {Case{"sending, 0.6 s", 600, true}, Case{"sending, 1 s", 1'000, true},
                       Case{"silent after its first shard, 1 s", 1'000, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto first = h.challenged_by(0);
    ASSERT_TRUE(first);
    for (std::uint64_t ms = 0; ms < c.answer_ms; ms += 10) {
      if (c.sending && ms % 20 == 0) h.send_block(1 + (ms / 20) % 7, {0});
      h.clock.advance_ms(10);
      h.poll();
      if (const auto again = h.challenge_seen(h.sender)) {
        EXPECT_EQ(again->value, first->value) << ms;
      }
    }
    h.answer(h.sender, *first);  // the answer to the first challenge, arriving now
    h.poll();
    ASSERT_NE(h.service.session(7), nullptr);
    EXPECT_EQ(h.service.counters().admitted, 1u);
    EXPECT_EQ(h.service.counters().wrong_answers, 0u);
  }
}

// The shards an address sent while its challenge was pending are filed once it
// answers: the blocks it already sent are delivered then, with no repair
// request, from the stream's start or from midway (a reader started again
// beside a running sender, which finds the start in the next path report).
// They used to be dropped, and every block came a round trip later, asked for.
TEST(BlockService, ShardsSentWhileChallengedAreFiledOnAdmission) {
  struct Case {
    const char* name;
    std::size_t from, to;                  // the blocks sent before the answer
    std::optional<std::uint32_t> held_from;  // the path report after it
  };
  for (const Case c : {Case{"from the start", 0, 4, std::nullopt}, Case{"midway", 4, 8, 4}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (std::size_t b = c.from; b < c.to; ++b) {
      h.send_block(b, {0, 2});
      h.poll();
      h.clock.advance_ms(20);
    }
    EXPECT_EQ(h.service.session(7), nullptr);
    EXPECT_TRUE(h.poll().empty());
    const auto ch = h.challenge_seen(h.sender);
    ASSERT_TRUE(ch);
    h.clock.advance_ms(400);  // a slow path's answer
    h.answer(h.sender, *ch);
    if (c.held_from) {
      ControlFrame report{.send_time = SendTime{1000, 0}, .stream_id = 7};
      report.held_from = c.held_from;
      h.sender.send(control_frame_encode(report), h.at);
    }
    std::vector<RsDelivery> got = h.poll();
    for (int ms = 0; ms < 30; ++ms) {
      h.clock.advance_ms(1);
      for (auto& d : h.poll()) got.push_back(std::move(d));
    }
    ASSERT_EQ(got.size(), c.to - c.from);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].block.block, c.from + i);
    EXPECT_EQ(items_in(got), 2 * (c.to - c.from));
    for (const ControlFrame& f : h.sender.frames()) {
      EXPECT_FALSE(f.nak && f.nak->block < c.to) << f.nak->block;  // nothing sent is asked for again
    }
    EXPECT_EQ(h.service.counters().kept_filed, 2 * (c.to - c.from));
    EXPECT_EQ(h.service.kept_bytes(), 0u);
  }
}

// A reader started again beside a running sender whose answer took longer
// than the longest wait for the sender's word (a loaded path): the shards kept
// meanwhile are of blocks past the oldest one the sender holds, and the session
// still waits for the report that says where it holds before it starts,
// delivers or acknowledges anything. Before, the wait was counted from the
// first kept shard, so the session started at once at the lowest kept block
// and acknowledged the blocks below it, which the reader never had.
TEST(BlockService, AJoinAfterALongChallengeStillWaitsForWhereItsSenderHolds) {
  Harness h;
  for (std::size_t b = 4; b < 8; ++b) h.send_block(b, {0, 1});
  h.poll();
  const auto ch = h.challenge_seen(h.sender);
  ASSERT_TRUE(ch);
  for (int i = 0; i < 12; ++i) {  // 1.2 s, the sender sending on
    h.clock.advance_ms(100);
    h.send_block(7, {2});
    h.poll();
  }
  h.answer(h.sender, *ch);
  std::vector<RsDelivery> got = h.poll();
  h.clock.advance_ms(20);
  for (auto& d : h.poll()) got.push_back(std::move(d));
  ASSERT_NE(h.service.session(7), nullptr);
  EXPECT_TRUE(h.service.session(7)->finding);
  EXPECT_TRUE(got.empty());
  ControlFrame report{.send_time = SendTime{1000, 0}, .stream_id = 7};
  report.held_from = 2;
  h.sender.send(control_frame_encode(report), h.at);
  for (auto& d : h.poll()) got.push_back(std::move(d));
  EXPECT_TRUE(got.empty());
  h.clock.advance_ms(20);
  h.poll();
  for (const ControlFrame& f : h.sender.frames()) EXPECT_LE(f.acked_through.value_or(0), 2u);
  h.send_block(2, {0, 1});
  h.send_block(3, {0, 1});
  for (auto& d : h.poll()) got.push_back(std::move(d));
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].block.block, 2 + i);
}

// A sender of ours says in its answer where its stream stands, judged on
// everything it heard before the challenge: the session starts exactly
// there. Neither an old copy of the stream's first block kept while
// challenged (a reader before this one had it; the path let it go late) nor
// a path report the sender sent before it heard that reader's last
// acknowledgement moves the start. Before, the first block's copy started the
// session at 0, and such a report at the block it names: its items went out
// again, and then the reader waited for a block the sender no longer held.
TEST(BlockService, AnAnswerThatSaysWhereItsSenderHoldsStartsTheSessionThere) {
  Harness h;
  h.send_block(0, {0, 1});  // the stale copy
  h.send_block(4, {0, 1});
  h.poll();
  const auto ch = h.challenge_seen(h.sender);
  ASSERT_TRUE(ch);
  h.sender.send(control_frame_encode({.challenge_answer = *ch, .held_from = 4}), h.at);
  ControlFrame stale{.send_time = SendTime{1000, 0}, .stream_id = 7};
  stale.held_from = 2;
  h.sender.send(control_frame_encode(stale), h.at);
  std::vector<RsDelivery> got = h.poll();
  h.send_block(5, {0, 1});
  for (int ms = 0; ms < 20; ++ms) {
    h.clock.advance_ms(1);
    for (auto& d : h.poll()) got.push_back(std::move(d));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].block.block, 4u);
  EXPECT_EQ(got[1].block.block, 5u);
  for (const ControlFrame& f : h.sender.frames()) {
    EXPECT_GE(f.acked_through.value_or(4), 4u);  // nothing below the start acknowledged
    EXPECT_EQ(f.reader, h.service.mark());
  }
}

// A sender whose window is full sends no shard until its reader has been quiet
// for eight of its round trips; its path report (every 20 ms) draws the
// challenge as a shard would, and the session so admitted, having seen no
// shard, starts where the sender's next report or its first shards put it.
// Before, a reader started again beside such a sender waited for that resend.
TEST(BlockService, ASendersPathReportDrawsAChallenge) {
  for (const bool shards_first : {false, true}) {
    SCOPED_TRACE(shards_first ? "shards before the report" : "the report first");
    Harness h;
    ControlFrame report{.send_time = SendTime{1000, 0}, .stream_id = 7};
    report.held_from = 3;
    h.sender.send(control_frame_encode(report), h.at);
    h.poll();
    const auto c = h.challenge_seen(h.sender);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->stream_id, 7u);
    h.answer(h.sender, *c);
    EXPECT_TRUE(h.poll().empty());
    ASSERT_NE(h.service.session(7), nullptr);
    EXPECT_TRUE(h.service.session(7)->finding);
    std::vector<RsDelivery> got;
    if (shards_first) {
      h.send_block(4, {0, 1});
      h.send_block(3, {0, 1});
      EXPECT_TRUE(h.poll().empty());  // nothing until the start is known
    }
    h.sender.send(control_frame_encode(report), h.at);
    if (!shards_first) {
      h.send_block(3, {0, 1});
      h.send_block(4, {0, 1});
    }
    got = h.poll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].block.block, 3u);
    EXPECT_EQ(got[1].block.block, 4u);
  }
}

// What an address that has not answered sends is kept within its bounds (per
// challenge and in all), and none of it is delivered or acknowledged: it is
// sent challenges and nothing else, a wrong answer files nothing, and what it
// kept goes when its challenge lapses.
TEST(BlockService, WhatAnUnprovenAddressSentIsBoundedAndNeverDelivered) {
  Harness h({.kept_per_challenge = 1'000, .kept_total = 1'500});
  Peer a, b;
  for (int i = 0; i < 40; ++i) {
    for (const Peer* p : {&a, &b}) p->send(h.blocks[i % 8][i % 3], h.at);
  }
  EXPECT_TRUE(h.poll().empty());
  EXPECT_EQ(h.service.pending_challenges(), 2u);
  EXPECT_LE(h.service.kept_bytes(), 1'500u);
  EXPECT_GT(h.service.kept_bytes(), 1'000u);  // both kept some, neither more than its bound
  EXPECT_GT(h.service.counters().kept_refused, 0u);
  std::optional<Challenge> to_a;
  for (int ms = 0; ms < 100; ++ms) {
    h.poll();
    for (const Peer* p : {&a, &b}) {
      for (const ControlFrame& f : p->frames()) {
        ASSERT_TRUE(f.challenge);  // a challenge and nothing else: no acknowledgement, no request
        EXPECT_EQ(f, (ControlFrame{.challenge = f.challenge, .reader = h.service.mark()}));
        if (p == &a) to_a = f.challenge;
      }
    }
    h.clock.advance_ms(1);
  }
  ASSERT_TRUE(to_a);
  h.answer(a, {to_a->stream_id, to_a->value ^ 1});
  h.answer(b, *to_a);  // a's value from b
  EXPECT_TRUE(h.poll().empty());
  EXPECT_EQ(h.service.session(7), nullptr);
  EXPECT_EQ(h.service.counters().kept_filed, 0u);
  h.clock.advance_ms(kChallengeLifeNs / kMs + 1);
  h.poll();
  EXPECT_EQ(h.service.pending_challenges(), 0u);
  EXPECT_EQ(h.service.kept_bytes(), 0u);
}

TEST(BlockService, AStrangerMovesNoSessionAndItsFramesCountForNothing) {
  Harness h;
  h.admit();
  Peer stranger;
  h.clock.advance_ms(1);
  const std::uint64_t filed = h.service.session(7)->datagrams;
  for (int i = 0; i < 20; ++i) stranger.send(h.blocks[0][1], h.at);  // the stream's shards, from elsewhere
  stranger.send(control_frame_encode({.frame_counts = FrameCounts{1, 1000}, .stream_id = 7}), h.at);
  stranger.send(control_frame_encode({.challenge_answer = Challenge{7, 12345}}), h.at);
  EXPECT_TRUE(h.poll().empty());
  const RsSession* s = h.service.session(7);
  EXPECT_EQ(s->peer, address_of(h.sender.fd));
  EXPECT_EQ(s->datagrams, filed);        // nothing filed from it
  EXPECT_EQ(s->control_received, 0u);
  EXPECT_GE(h.service.counters().unroutable, 1u);
  std::size_t sent_to_stranger = 0;
  for (int ms = 0; ms < 600; ++ms) {
    h.clock.advance_ms(1);
    h.poll();
    for (const ControlFrame& f : stranger.frames()) sent_to_stranger += f.challenge.has_value();
  }
  EXPECT_GE(sent_to_stranger, 1u);
  EXPECT_LE(sent_to_stranger, 13u);  // paced: every 50 ms
  EXPECT_EQ(h.service.session(7)->peer, address_of(h.sender.fd));
}

TEST(BlockService, ASessionMovesToANewAddressOnlyAfterItAnswers) {
  Harness h;
  h.admit();
  Peer moved;
  h.clock.advance_ms(1);
  moved.send(h.blocks[0][0], h.at);
  h.poll();
  const auto c = h.challenge_seen(moved);
  ASSERT_TRUE(c);
  EXPECT_EQ(h.service.session(7)->peer, address_of(h.sender.fd));
  h.answer(moved, *c);
  h.poll();
  EXPECT_EQ(h.service.session(7)->peer, address_of(moved.fd));
  EXPECT_EQ(h.service.counters().moved, 1u);
  moved.send(h.blocks[0][0], h.at);
  moved.send(h.blocks[0][1], h.at);
  EXPECT_EQ(items_in(h.poll()), 2u);  // filed: the session went on where it was
}

TEST(BlockService, ANakForABlockAtMostEveryTwelveMilliseconds) {
  Harness h;
  h.admit();
  h.send_block(0, {0, 1});
  h.send_block(1, {0});
  h.send_block(2, {0, 1});
  std::vector<std::uint64_t> nak_times;
  std::size_t frames = 0;
  for (int ms = 0; ms <= 30; ++ms) {
    h.poll();
    h.poll();  // a second poll at the same moment adds nothing
    for (const ControlFrame& f : h.sender.frames()) {
      ++frames;
      if (f.nak && f.nak->block == 1) {
        EXPECT_EQ(f.nak->shard_mask, 0b110u);
        nak_times.push_back(static_cast<std::uint64_t>(ms));
      }
    }
    h.clock.advance_ms(1);
  }
  EXPECT_EQ(nak_times, (std::vector<std::uint64_t>{0, 12, 24}));
  EXPECT_LE(frames, 31u + 3u + 3u);  // a feedback frame per millisecond, the NAKs, a tail probe
}

TEST(BlockService, AStuckBlockIsGivenUpAfterAMinute) {
  Harness h;
  h.admit();
  h.send_block(0, {0, 1});
  h.send_block(1, {0});
  h.send_block(2, {0, 1});
  h.send_block(3, {0});
  h.send_block(4, {0, 1});
  EXPECT_EQ(items_in(h.poll()), 2u);
  h.clock.advance_ms(60'000);
  EXPECT_TRUE(h.poll().empty());
  h.clock.advance_ms(1);
  auto got = h.poll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].block.given_up);
  EXPECT_EQ(got[0].block.block, 1u);
  EXPECT_EQ(got[1].block.block, 2u);
  h.clock.advance_ms(59'000);  // block 3 waits a minute of its own
  EXPECT_TRUE(h.poll().empty());
  h.clock.advance_ms(1'001);
  got = h.poll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].block.block, 3u);
  EXPECT_EQ(h.service.counters().given_up, 2u);
}

// A stream whose start the service never saw (a reader started again beside a
// running sender) is taken up at the oldest block the sender still holds. The
// session asks for nothing and acknowledges nothing until it knows that block:
// at once when the sender's path report says it (a resend its predecessor
// asked for, of a later block, changes nothing); from a sender whose reports do
// not say, the block it sends again on finding the reader quiet, taken 50 ms
// after that resend; with neither, the lowest block seen once a second has
// passed.
TEST(BlockService, AStreamJoinedMidwayStartsAtTheOldestBlockItsSenderHolds) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> said;  // the report's oldest held block, if it has one
    bool report;                        // a report comes at all
    std::optional<std::size_t> resent;  // the block resent, which came first
    std::uint64_t wait_ms;
    std::uint64_t start;
  };
  for (const Case c : {Case{"said", 2, true, 6, 0, 2}, Case{"resend, unsaid", std::nullopt, true, 3, 50, 3},
                       Case{"resend, no report yet", std::nullopt, false, 3, 50, 3},
                       Case{"neither", std::nullopt, false, std::nullopt, 1'000, 5}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto ch = h.challenged_by(5);
    ASSERT_TRUE(ch);
    h.answer(h.sender, *ch);
    h.poll();
    ASSERT_NE(h.service.session(7), nullptr);
    h.send_block(5, {0, 1});
    h.send_block(6, {1, 2});
    if (c.resent) {
      for (const Datagram& d : rs_resend_block(h.state, *c.resent)) h.sender.send(d, h.at);
    }
    for (int ms = 0; ms < 20; ++ms) {
      EXPECT_TRUE(h.poll().empty());
      h.clock.advance_ms(1);
    }
    EXPECT_TRUE(h.sender.frames().empty());  // neither an acknowledgement nor a request
    if (c.report) {
      ControlFrame report{.send_time = SendTime{1000, 0}, .stream_id = 7};
      report.held_from = c.said;
      h.sender.send(control_frame_encode(report), h.at);
    }
    std::vector<RsDelivery> got = h.poll();
    h.clock.advance_ms(c.wait_ms);
    if (!c.report && c.resent) {
      // A sender that may yet say where it holds is waited for, up to a second.
      EXPECT_TRUE(h.poll().empty());
      EXPECT_TRUE(h.service.session(7)->finding);
      h.clock.advance_ms(1'000);
    }
    for (auto& d : h.poll()) got.push_back(std::move(d));
    ASSERT_FALSE(h.service.session(7)->finding);
    for (std::size_t b = c.start; b < 5; ++b) h.send_block(b, {0, 1});
    for (auto& d : h.poll()) got.push_back(std::move(d));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].block.block, c.start);
    EXPECT_EQ(h.service.session(7)->next_block, 7u);
    bool asked_below = false, acknowledged = false;
    h.clock.advance_ms(1);
    h.poll();
    for (const ControlFrame& f : h.sender.frames()) {
      asked_below = asked_below || (f.nak && f.nak->block < c.start);
      acknowledged = acknowledged || f.acked_through == 7u;
    }
    EXPECT_FALSE(asked_below);
    EXPECT_TRUE(acknowledged);
  }
}

// Under an engine that holds what the service delivers, the acknowledgement
// names only the blocks its caller was handed: a pass acknowledges none of what
// it delivered (tag 20 says they were rebuilt), a hand-over is acknowledged at
// once, never backwards nor past what was delivered, and a service about to go
// says it once more.
TEST(BlockService, UnderAnEngineItAcknowledgesOnlyWhatWasHandedOver) {
  Harness h;
  h.service.hand_over_by_caller();
  h.admit();
  for (std::size_t b = 0; b < 4; ++b) h.send_block(b, {0, 1});
  EXPECT_EQ(h.poll().size(), 4u);
  h.clock.advance_ms(1);
  h.poll();
  const auto frames = h.sender.frames();
  ASSERT_FALSE(frames.empty());
  for (const ControlFrame& f : frames) EXPECT_EQ(f.acked_through, 0u);
  EXPECT_EQ(frames.back().rebuilt_through, 4u);
  const auto acked = [&] {
    std::vector<std::uint32_t> out;
    for (const ControlFrame& f : h.sender.frames()) out.push_back(f.acked_through.value_or(99));
    return out;
  };
  h.service.hand_over(7, 2);
  EXPECT_EQ(acked(), std::vector<std::uint32_t>{2});
  h.service.hand_over(7, 1);
  EXPECT_TRUE(acked().empty());
  h.service.hand_over(7, 9);  // past what was delivered: as far as that
  EXPECT_EQ(acked(), std::vector<std::uint32_t>{4});
  EXPECT_EQ(h.service.session(7)->handed, 4u);
  h.service.acknowledge_handed();
  const auto last = h.sender.frames();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].acked_through, 4u);
  EXPECT_FALSE(last[0].rebuilt_through);
}

TEST(BlockService, AnIdleSessionSendsFeedbackOncePerTick) {
  Harness h;
  h.admit();
  for (int i = 0; i < 5; ++i) h.poll();
  EXPECT_LE(h.sender.frames().size(), 1u);
  h.clock.advance_ms(1);
  h.poll();
  const auto frames = h.sender.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream_id, 7u);
  EXPECT_EQ(frames[0].acked_through, 0u);
}

TEST(BlockService, AFloodIsReadAQueueAtATime) {
  auto queue = std::make_shared<DemuxQueue>(16384);
  const Peer stranger;
  for (int i = 0; i < 10'000; ++i) {
    queue->push(DemuxRecord{control_frame_encode({.stream_id = 7}), address_of(stranger.fd), std::nullopt});
  }
  FakeClock clock;
  RsReceiveService service(DgramSocket::demux(std::make_shared<SharedSocket>(loopback_udp()), queue), clock);
  ASSERT_TRUE(service.receive());
  EXPECT_EQ(service.counters().unroutable, kDatagramsPerPoll);
  ASSERT_TRUE(service.receive());
  EXPECT_EQ(service.counters().unroutable, 10'000u);
}

TEST(BlockService, AFailedFeedbackSendIsCountedAndPrintedOnce) {
  quenlor::testing::CapturedLines lines;
  const int fd = loopback_udp({.nonblocking = true});
  ::setenv("QUENLOR_DGRAM", "udp", 1);  // a plain socket reports a failed send at once
  DgramSocket socket = DgramSocket::open(fd);
  ::unsetenv("QUENLOR_DGRAM");
  RsSession s = rs_session_new(0);
  rs_session_reset(s, 7);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  v6.sin6_addr = in6addr_loopback;
  s.peer = SocketAddress::v6(v6);  // an IPv4 socket cannot send there
  rs_session_tick(s, socket, {}, kMs);
  rs_session_tick(s, socket, {}, 2 * kMs);
  EXPECT_EQ(s.feedback_send_failures, 2u);
  EXPECT_EQ(s.ticks_sent, 2u);
  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("quenlor: feedback to [::1]:9 could not be sent: ", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(" - the peer will not learn what this receiver is missing\n"), std::string::npos);
}

// ---- end to end through the impairment relay -----------------------------------------------

namespace {

// Items 0..n-1 from the bridge to the service through the relay program;
// answers how many arrived in order before the first fault (n when all did).
std::uint32_t through_relay(const std::string& impairment, std::uint32_t n) {
  const int receiver_fd = loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20});
  std::vector<std::string> arguments{"--target", address_of(receiver_fd).text(), "--seed", "7"};
  for (std::size_t at = 0, next; at < impairment.size(); at = next + 1) {
    next = impairment.find(' ', at);
    if (next == std::string::npos) next = impairment.size();
    arguments.push_back(impairment.substr(at, next - at));
  }
  quenlor::testing::RelayProcess relay(arguments);
  if (!relay.address()) return 0;
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> in_order{0};
  std::atomic<bool> fault{false};
  std::thread receiver([&] {
    RsReceiveService service(DgramSocket::open(receiver_fd));
    const auto until = std::chrono::steady_clock::now() + 50s;
    while (!done.load() && std::chrono::steady_clock::now() < until) {
      auto got = service.receive();
      if (!got) {
        fault = true;
        return;
      }
      for (const RsDelivery& d : *got) {
        if (d.block.given_up) fault = true;
        for (auto it : d.block.items()) {
          std::uint32_t v;
          std::memcpy(&v, it.data(), 4);
          if (v != in_order.load()) fault = true;
          if (!fault) in_order.fetch_add(1);
        }
      }
      if (in_order.load() == n || fault) return;
      std::this_thread::sleep_for(100us);
    }
  });
  auto link = RsLink::open(*relay.address(), 8, 2, 64,
                           {.sensor = std::make_unique<quenlor::testing::QuietLinkSensor>(), .watch_net_events = false});
  link->replace_socket(DgramSocket::open(loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20})), -1);
  Bytes item(16, 0xEE);
  const auto until = std::chrono::steady_clock::now() + 50s;
  for (std::uint32_t i = 0; i < n && !fault; ++i) {
    std::memcpy(item.data(), &i, 4);
    // The engine's gate: no more blocks in flight than the window.
    while (link->state().blocks_in_flight() >= link->state().window && std::chrono::steady_clock::now() < until) {
      (void)link->periodic_frame();
      (void)link->control();
      std::this_thread::sleep_for(50us);
    }
    if (!link->send(item)) break;
  }
  (void)link->flush();
  while (in_order.load() < n && !fault && std::chrono::steady_clock::now() < until) {
    (void)link->periodic_frame();
    (void)link->control();
    std::this_thread::sleep_for(200us);
  }
  done = true;
  receiver.join();
  return in_order.load();
}

}  // namespace

TEST(BlockCodeEndToEnd, ThroughTheRelayEveryItemOnceAndInOrder) {
  if (!quenlor::testing::RelayProcess::available()) GTEST_SKIP() << "the relay script is not beside the build";
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "too slow under a sanitizer";
  constexpr std::uint32_t kItems = 20'000;
  for (const char* impairment : {"--loss 0.05", "--loss 0.10", "--burst-enter 0.01 --burst-leave 0.2 --burst-loss 0.5"}) {
    EXPECT_EQ(through_relay(impairment, kItems), kItems) << impairment;
  }
}
