// The sliding-code receiver against a scripted sender: its datagrams are put
// in the receiver's queue by hand, as the demux reader would route them, from
// addresses of the test's real sockets, which read what the receiver sends
// back. The clock is a fake one that sleeping moves on.
#include "vrel/link/rlc_receiver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "link/link_support.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/link/fec.hpp"
#include "vrel/link/rlc_fec.hpp"

using namespace quenlor;
using Bytes = std::vector<std::uint8_t>;
using quenlor::testing::address_of;
using quenlor::testing::CapturedLines;
using quenlor::testing::FakeLinkClock;
using quenlor::testing::loopback_udp;

namespace {

constexpr std::size_t kS = 8;
constexpr std::uint64_t kMs = 1'000'000;

int bound_udp() { return loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20}); }

Bytes item_of(std::uint32_t seq) { return {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8), 7}; }

// A peer of the receiver: a socket of the test's whose address the datagrams
// carry as their source, and which reads what the receiver sends back.
struct Peer {
  int fd = bound_udp();
  SocketAddress address = address_of(fd);
  ~Peer() { ::close(fd); }

  std::vector<Bytes> received() {
    std::vector<Bytes> out;
    Bytes b(4096);
    for (ssize_t n; (n = ::recv(fd, b.data(), b.size(), 0)) >= 0;) out.emplace_back(b.begin(), b.begin() + n);
    return out;
  }
  static std::vector<Bytes> of_type(const std::vector<Bytes>& all, std::uint8_t type) {
    std::vector<Bytes> out;
    for (const auto& d : all) {
      if (!d.empty() && d[0] == type) out.push_back(d);
    }
    return out;
  }
};

struct Harness {
  FakeLinkClock clock;
  std::shared_ptr<DemuxQueue> queue = std::make_shared<DemuxQueue>();
  RlcReceiver receiver;
  std::uint64_t id = 0x1122334455667788;
  std::uint32_t send_time = 1000;

  explicit Harness(RlcReceiverLimits limits = {}) : receiver(kS, clock, limits) {
    receiver.install_feedback_socket(DgramSocket::demux(std::make_shared<SharedSocket>(bound_udp()), queue));
  }

  void push(Bytes d, const SocketAddress& from) { queue->push(DemuxRecord{std::move(d), from, std::nullopt}); }
  void source(std::uint32_t seq, const Peer& p, std::optional<std::uint64_t> session = std::nullopt) {
    const Bytes symbol = rlc_source_symbol(item_of(seq), kS);
    push(rlc_source_datagram({session.value_or(id), seq, send_time++, symbol}), p.address);
  }
  void repair(std::uint32_t first, std::uint16_t count, const Peer& p, std::uint8_t level = 15) {
    Bytes sum(kS, 0);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t d = count - 1 - k;
      if (d > 63 || (d & 15) > level) continue;
      gf256_mul_add(sum, rlc_source_symbol(item_of(first + k), kS), kRlcCoefficientTable[d]);
    }
    push(rlc_repair_datagram({id, 0, first, count, level, sum}), p.address);
  }
  std::vector<RlcReleased> poll() {
    auto r = receiver.service();
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<RlcReleased>{});
  }
  std::vector<std::uint32_t> released_seqs() {
    std::vector<std::uint32_t> out;
    for (const auto& r : poll()) out.push_back(load_le<std::uint16_t>(r.item.data()));
    return out;
  }
  // Answers the checks among `sent` as a sender of ours does, saying where
  // its stream stands.
  void answer_checks_saying(Peer& p, const std::vector<Bytes>& sent, std::uint32_t start) {
    for (const auto& d : Peer::of_type(sent, kPathCheckType)) {
      const auto check = parse_path_check(d);
      push(path_check_answer_datagram({check->session_id, check->nonce, start}), p.address);
    }
  }
  // Makes the session's address proven, as its sender's reader would.
  void answer_checks(Peer& p, const std::vector<Bytes>& sent) {
    for (const auto& d : Peer::of_type(sent, kPathCheckType)) {
      Bytes echo = d;
      echo[0] = kPathCheckAnswerType;
      push(echo, p.address);
    }
  }
  // The first source from p, and p's reader echoing the path check: a proven
  // session, sent to without a budget.
  void start(std::uint32_t seq, Peer& p) {
    source(seq, p);
    poll();
    answer_checks(p, p.received());
    poll();
    EXPECT_TRUE(session().validated);
    p.received();
  }
  const RlcSession& session() { return *receiver.session(id); }
  RlcSession& mutable_session() { return receiver.session_get_or_create(id); }
};

std::vector<std::uint32_t> seqs_of(const Bytes& request) { return *rlc_parse_requests(request); }

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s = from;; ++s) {
    out.push_back(s);
    if (s == to) break;
  }
  return out;
}

}  // namespace

TEST(RlcReceiver, ReleasesInOrderOnceAndAcknowledges) {
  Harness h;
  Peer a;
  for (std::uint32_t s : {0u, 1u, 3u, 1u, 2u}) h.source(s, a);
  EXPECT_EQ(h.released_seqs(), range(0, 3));
  h.source(2, a);
  EXPECT_TRUE(h.released_seqs().empty());
  auto acks = Peer::of_type(a.received(), kRlcAckType);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(rlc_parse_ack(acks.back())->next_seq, 4u);
}

TEST(RlcReceiver, RebuildsALostSymbolAndCountsItLostAfterItsDeadline) {
  Harness h;
  Peer a;
  for (std::uint32_t s = 0; s < 10; ++s) {
    if (s != 4) h.source(s, a);
  }
  EXPECT_EQ(h.released_seqs(), range(0, 3));
  h.repair(0, 10, a);
  EXPECT_EQ(h.released_seqs(), range(4, 9));
  EXPECT_EQ(h.session().loss.losses, 0u);
  h.clock.advance_ms(60);  // past the longest hold time
  h.poll();
  EXPECT_EQ(h.session().loss.events, 10u);
  EXPECT_EQ(h.session().loss.losses, 1u);
}

TEST(RlcReceiver, ARawCopyWithinTheHoldTimeIsNoLossButARequestedOneIs) {
  for (const bool requested : {false, true}) {
    Harness h;
    Peer a;
    for (std::uint32_t s : {0u, 1u, 3u}) h.source(s, a);
    h.poll();
    if (requested) {
      h.clock.advance_ms(2);  // missing for the shortest hold time: named
      h.poll();
      h.clock.advance_ms(2);
      h.poll();
      auto lists = Peer::of_type(a.received(), kRlcRequestType);
      ASSERT_FALSE(lists.empty());
      EXPECT_EQ(seqs_of(lists.back()), std::vector<std::uint32_t>{2});
    }
    h.repair(0, 4, a);
    EXPECT_EQ(h.released_seqs(), range(2, 3));
    h.source(2, a);  // the raw copy, late
    h.poll();
    h.clock.advance_ms(60);
    h.poll();
    EXPECT_EQ(h.session().loss.losses, requested ? 1u : 0u) << requested;
  }
}

TEST(RlcReceiver, RepairsOutsideTheWindowOrOfNoUseChangeNothing) {
  Harness h;
  Peer a;
  h.source(0, a);
  h.poll();
  // 1 is missing; later a repair over 1..2 arrives only once the decoder's
  // highest has moved 128 past it: it reaches below the window and is unused.
  for (std::uint32_t s = 2; s < 200; ++s) h.source(s, a);
  h.repair(1, 2, a);
  EXPECT_TRUE(h.released_seqs().empty());
  EXPECT_EQ(h.session().decoder.repair_count(), 0u);
  // A repair of nothing, and one whose sources are all held, are dropped.
  h.repair(5, 0, a);
  h.repair(10, 5, a);
  h.poll();
  EXPECT_EQ(h.session().decoder.repair_count(), 0u);
  // A version other than 1 is not taken.
  Bytes bad = rlc_repair_datagram({h.id, 0, 0, 2, 15, Bytes(kS, 0)});
  bad[19] = 0x2F;
  h.push(bad, a.address);
  h.poll();
  EXPECT_EQ(h.session().decoder.repair_count(), 0u);
  EXPECT_EQ(h.session().next_seq, 1u);
}

TEST(RlcReceiver, ItemsFromDamagedSymbols) {
  Harness h;
  Peer a;
  Bytes symbol(kS, 0xAA);
  symbol[0] = 200, symbol[1] = 0;  // a length past the symbol: the rest of it
  h.push(rlc_source_datagram({h.id, 0, 1, symbol}), a.address);
  auto out = h.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].item, Bytes(kS - 2, 0xAA));
  EXPECT_EQ(out[0].session_id, h.id);
}

TEST(RlcReceiver, AJoinerAsksForTheHeadInGrowingWindowsThenDeliversFromIt) {
  Harness h;
  Peer a;
  h.start(1000, a);
  h.source(1000, a);  // the stream goes on past the path's answer
  h.clock.advance_ms(2);
  h.poll();
  auto heads = Peer::of_type(a.received(), kRlcRequestType);
  ASSERT_EQ(heads.size(), 1u);
  std::vector<std::uint32_t> want{0};
  for (auto s : range(984, 1000)) want.push_back(s);
  EXPECT_EQ(seqs_of(heads[0]), want);

  for (std::uint32_t s = 984; s < 1000; ++s) h.source(s, a);
  h.clock.advance_ms(2);
  h.poll();
  heads = Peer::of_type(a.received(), kRlcRequestType);
  ASSERT_EQ(heads.size(), 1u);
  want = {0};
  for (auto s : range(952, 984)) want.push_back(s);
  EXPECT_EQ(seqs_of(heads[0]), want);

  for (std::uint32_t s = 952; s < 984; ++s) h.source(s, a);
  h.clock.advance_ms(2);
  h.poll();
  heads = Peer::of_type(a.received(), kRlcRequestType);
  ASSERT_EQ(heads.size(), 1u);
  want = {0};
  for (auto s : range(897, 952)) want.push_back(s);
  EXPECT_EQ(seqs_of(heads[0]), want);

  // The head sent again with a later time, twice over a hold time each: the
  // stream starts there.
  EXPECT_TRUE(h.released_seqs().empty());
  for (int confirmation = 0; confirmation < 2; ++confirmation) {
    h.source(952, a);
    h.poll();
    h.clock.advance_ms(51);
    h.poll();
  }
  EXPECT_TRUE(h.session().delivering());
  EXPECT_EQ(h.session().next_seq, 1001u);
}

// A reader started where another was: what reaches it before its sender
// answered its path check may have left the sender before it took in the
// predecessor's last acknowledgements (resends of items that reader's caller
// had, held up on a slow path). Sent again and again, such a resend looks like
// the stream's start; the start is found from what follows the answer.
TEST(RlcReceiver, ASuccessorFindsTheStreamsStartOnlyFromWhatFollowsThePathsAnswer) {
  Harness h;
  Peer a;
  h.source(40, a);
  h.poll();
  const auto checks = a.received();
  for (int stale = 0; stale < 3; ++stale) {  // the predecessor's 8, resent at each stall
    h.source(8, a);
    h.poll();
    h.clock.advance_ms(51);
    EXPECT_TRUE(h.released_seqs().empty());
  }
  h.answer_checks(a, checks);
  h.poll();
  ASSERT_TRUE(h.session().validated);
  std::vector<std::uint32_t> got;
  for (int resend = 0; resend < 3; ++resend) {  // the sender now holds from 16 on
    for (std::uint32_t s = 16; s <= 40; ++s) h.source(s, a);
    h.poll();
    h.clock.advance_ms(51);
    for (auto s : h.released_seqs()) got.push_back(s);
  }
  EXPECT_EQ(got, range(16, 40));
}

// Under an engine, where a stream starts is its sender's word: a session
// delivers nothing before its sender has answered its check, not even an
// item 0 (a resend of what a reader before this one had, decided before the
// sender heard it had it, may be the first thing to arrive), and then starts
// exactly where the answer says. Its check bears the receiver's mark, and so
// do its acknowledgements, with the session they are for.
TEST(RlcReceiver, UnderAnEngineASessionStartsExactlyWhereItsSenderSays) {
  Harness h;
  h.receiver.hand_over_by_caller();
  h.receiver.start_once_answered();
  Peer a;
  for (std::uint32_t s = 0; s < 8; ++s) h.source(s, a);  // stale resends of a predecessor's items
  h.repair(0, 8, a);
  for (std::uint32_t s = 100; s < 104; ++s) h.source(s, a);
  EXPECT_TRUE(h.released_seqs().empty());
  h.clock.advance_ms(20);
  EXPECT_TRUE(h.released_seqs().empty());
  EXPECT_FALSE(h.session().delivering());
  const auto sent = a.received();
  const auto checks = Peer::of_type(sent, kPathCheckType);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(parse_path_check(checks[0])->reader, h.receiver.mark());
  h.answer_checks_saying(a, checks, 100);
  EXPECT_EQ(h.released_seqs(), range(100, 103));
  h.source(104, a);
  EXPECT_EQ(h.released_seqs(), range(104, 104));
  h.receiver.hand_over(h.id, 105);
  const auto acks = Peer::of_type(a.received(), kRlcAckType);
  ASSERT_FALSE(acks.empty());
  const auto ack = rlc_parse_ack(acks.back());
  EXPECT_EQ(ack->next_seq, 105u);
  EXPECT_EQ(ack->reader, h.receiver.mark());
  EXPECT_EQ(ack->session, h.id);
}

// A sender built to the bare protocol says nothing of where its stream
// stands: the session then starts as that protocol starts it, here at item 0,
// once the path has answered.
TEST(RlcReceiver, UnderAnEngineAnAnswerSayingNothingLeavesTheStartToTheBareProtocol) {
  Harness h;
  h.receiver.hand_over_by_caller();
  h.receiver.start_once_answered();
  Peer a;
  h.source(0, a);
  h.source(1, a);
  EXPECT_TRUE(h.released_seqs().empty());
  h.answer_checks(a, a.received());  // the bare echo: no start
  EXPECT_EQ(h.released_seqs(), range(0, 1));
}

TEST(RlcReceiver, RequestListsNameMissingSequencesAfterTheHoldTimeAtMostSixteen) {
  Harness h;
  Peer a;
  h.start(0, a);
  h.source(40, a);
  h.poll();
  EXPECT_TRUE(Peer::of_type(a.received(), kRlcRequestType).empty());
  h.clock.advance_ms(1);
  h.poll();  // recorded missing now; named a hold time later
  EXPECT_TRUE(Peer::of_type(a.received(), kRlcRequestType).empty());
  h.clock.advance_ms(1);
  h.poll();
  auto lists = Peer::of_type(a.received(), kRlcRequestType);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(seqs_of(lists[0]), range(1, 16));
  h.clock.advance_ms(1);
  h.poll();  // named in every list until it arrives
  lists = Peer::of_type(a.received(), kRlcRequestType);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(seqs_of(lists[0]), range(1, 16));
  EXPECT_TRUE(h.session().requested.contains(16));
}

TEST(RlcReceiver, TheAcknowledgementCarriesTheCursorAndWhatIsHeldPastIt) {
  Harness h;
  Peer a;
  for (std::uint32_t s = 0; s < 10; ++s) h.source(s, a);
  h.source(11, a);
  h.source(13, a);
  EXPECT_EQ(h.released_seqs().size(), 10u);
  auto acks = Peer::of_type(a.received(), kRlcAckType);
  ASSERT_EQ(acks.size(), 1u);
  const auto ack = rlc_parse_ack(acks[0]);
  EXPECT_EQ(ack->next_seq, 10u);
  EXPECT_EQ(*ack->held, 0b101u);
  // Unchanged, it is repeated only every 10 ms.
  h.clock.advance_ms(5);
  h.poll();
  EXPECT_TRUE(Peer::of_type(a.received(), kRlcAckType).empty());
  h.clock.advance_ms(5);
  h.poll();
  EXPECT_EQ(Peer::of_type(a.received(), kRlcAckType).size(), 1u);
}

// Under an engine that holds what it releases, the acknowledgement names only
// what the engine says its caller has, and nothing it merely holds (12 here):
// released items are not acknowledged by a pass, a hand-over is acknowledged
// at once (never past what was released, never backwards), and a receiver
// about to go says it all once more, after the sender's fence that follows
// its first check of the path.
TEST(RlcReceiver, UnderAnEngineItAcknowledgesOnlyWhatWasHandedOver) {
  Harness h;
  h.receiver.hand_over_by_caller();
  Peer a;
  const auto acked = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& d : Peer::of_type(a.received(), kRlcAckType)) out.push_back(rlc_parse_ack(d)->next_seq);
    return out;
  };
  for (std::uint32_t s = 0; s < 10; ++s) h.source(s, a);
  h.source(12, a);
  EXPECT_EQ(h.released_seqs().size(), 10u);
  const auto first = Peer::of_type(a.received(), kRlcAckType);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(rlc_parse_ack(first[0])->next_seq, 0u);  // where delivery started, at once
  EXPECT_EQ(rlc_parse_ack(first[0])->held, std::optional<std::uint64_t>(0));
  h.clock.advance_ms(3);
  h.poll();
  EXPECT_TRUE(acked().empty());
  h.receiver.hand_over(h.id, 6);
  EXPECT_EQ(acked(), std::vector<std::uint32_t>{6});
  h.receiver.hand_over(h.id, 4);   // backwards: nothing
  h.receiver.hand_over(h.id, 11);  // past what was released: nothing
  EXPECT_TRUE(acked().empty());
  EXPECT_EQ(h.session().handed, 6u);
  h.clock.advance_ms(10);
  h.poll();
  EXPECT_EQ(acked(), std::vector<std::uint32_t>{6});  // the repeat names no more
  h.receiver.hand_over(h.id, 10);
  h.receiver.acknowledge_handed();
  EXPECT_EQ(acked(), (std::vector<std::uint32_t>{10, 10}));
}

TEST(RlcReceiver, ThePathReportCarriesTheLossShare) {
  Harness h;
  Peer a;
  h.source(0, a);
  h.poll();
  a.received();
  for (int i = 0; i < 10; ++i) h.mutable_session().loss.record(i == 3 || i == 7);
  h.clock.advance_ms(10);
  h.poll();
  auto reports = Peer::of_type(a.received(), kRlcPathReportType);
  ASSERT_EQ(reports.size(), 1u);
  const auto r = rlc_parse_path_report(reports[0]);
  EXPECT_EQ(r->loss, 2);  // 2 / 256 of 255
  EXPECT_EQ(r->burst, 0);
  EXPECT_EQ(r->pair_capacity_mbps, 0);
}

TEST(RlcReceiver, ASecondSenderIsAdmittedOnlyByItsEchoFromItsAddress) {
  Harness h;
  Peer a, b, elsewhere;
  h.source(0, a);
  h.poll();
  const std::uint64_t second = 99;
  h.source(0, b, second);
  h.poll();
  EXPECT_EQ(h.receiver.session(second), nullptr);
  auto checks = Peer::of_type(b.received(), kPathCheckType);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(load_le<std::uint64_t>(&checks[0][1]), second);
  EXPECT_EQ(parse_path_check(checks[0])->reader, h.receiver.mark());

  Bytes echo = checks[0];
  echo[0] = kPathCheckAnswerType;
  Bytes wrong = echo;
  wrong[9] ^= 1;
  h.push(wrong, b.address);
  h.push(echo, elsewhere.address);
  h.poll();
  EXPECT_EQ(h.receiver.session(second), nullptr);
  h.push(echo, b.address);
  h.poll();
  ASSERT_NE(h.receiver.session(second), nullptr);
  EXPECT_TRUE(h.receiver.session(second)->validated);
  EXPECT_EQ(h.receiver.pending_path_checks(), 0u);
}

// Feedback names no session: a new session at a known sender's address is
// that sender started again. Until it is proven the old session sends
// nothing (its acknowledgements would release the new sender's symbols);
// once proven it replaces the old one, whose late datagrams are dropped, and
// is read from its first symbol.
TEST(RlcReceiver, ASenderStartedAgainAtItsAddressReplacesItsOldSession) {
  Harness h;
  Peer a;
  h.start(0, a);
  for (std::uint32_t s = 1; s < 10; ++s) h.source(s, a);
  h.poll();
  a.received();
  const std::uint64_t again = 77;
  for (std::uint32_t s = 0; s < 3; ++s) h.source(s, a, again);
  for (int i = 0; i < 3; ++i) {
    h.clock.advance_ms(20);
    h.poll();
  }
  const auto heard = a.received();
  EXPECT_TRUE(Peer::of_type(heard, kRlcAckType).empty());
  ASSERT_FALSE(Peer::of_type(heard, kPathCheckType).empty());
  h.answer_checks(a, heard);
  // What it sent while being checked is read, from its first symbol.
  h.id = again;
  EXPECT_EQ(h.released_seqs(), range(0, 2));
  h.id = 0x1122334455667788;
  ASSERT_NE(h.receiver.session(again), nullptr);
  EXPECT_EQ(h.receiver.session(h.id), nullptr);
  EXPECT_EQ(h.receiver.session_count(), 1u);
  EXPECT_EQ(h.receiver.sessions_replaced(), 1u);
  // The old session's straggler is neither taken nor checked.
  h.source(10, a);
  h.poll();
  EXPECT_EQ(h.receiver.session(h.id), nullptr);
  EXPECT_EQ(h.receiver.pending_path_checks(), 0u);
  // A check of a newcomer that never answers lapses, and the session speaks
  // again only once its own sender is heard: the newcomer, gone quiet
  // unproven, may be the live one, and would count its acknowledgements.
  h.id = again;
  for (std::uint32_t s = 0; s < 5; ++s) h.source(s, a);
  h.poll();
  a.received();
  h.source(0, a, 555);
  h.poll();
  EXPECT_EQ(h.receiver.pending_path_checks(), 1u);
  h.clock.advance_ms(600);
  h.poll();
  EXPECT_EQ(h.receiver.pending_path_checks(), 0u);
  for (int i = 0; i < 3; ++i) {
    h.clock.advance_ms(1000);
    h.poll();
  }
  EXPECT_TRUE(Peer::of_type(a.received(), kRlcAckType).empty());
  h.source(5, a);
  h.poll();
  h.clock.advance_ms(20);
  h.poll();
  EXPECT_FALSE(Peer::of_type(a.received(), kRlcAckType).empty());
  EXPECT_NE(h.receiver.session(again), nullptr);
}

// A sender started again at its address that is slow to answer its check
// (its process starved, its answers lost) but goes on sending: the old
// session stays muted all along. Had it spoken when the check's life ran out,
// its acknowledgement, which names no session, would have reached the new
// sender and released items this receiver never had.
TEST(RlcReceiver, TheSessionAtASlowNewcomersAddressStaysMutedWhileTheNewcomerSends) {
  Harness h;
  Peer a;
  h.start(0, a);
  for (std::uint32_t s = 1; s < 10; ++s) h.source(s, a);
  h.poll();
  a.received();
  const std::uint64_t again = 77;
  std::vector<Bytes> heard;
  for (std::uint32_t ms = 0; ms < 1500; ms += 10) {
    h.source(ms / 10, a, again);
    h.poll();
    for (auto& d : a.received()) heard.push_back(std::move(d));
    h.clock.advance_ms(10);
  }
  EXPECT_TRUE(Peer::of_type(heard, kRlcAckType).empty());
  EXPECT_TRUE(Peer::of_type(heard, kRlcPathReportType).empty());
  ASSERT_EQ(h.receiver.pending_path_checks(), 1u);
  // Its answer, however late, proves it, and it is read from its first symbol.
  h.answer_checks(a, Peer::of_type(heard, kPathCheckType));
  h.id = again;
  const auto released = h.released_seqs();
  ASSERT_FALSE(released.empty());
  EXPECT_EQ(released.front(), 0u);
  EXPECT_EQ(h.receiver.sessions_replaced(), 1u);
}

TEST(RlcReceiver, PathChecksRepeatEveryFiftyMillisecondsWithinBudgetAndLapse) {
  Harness h;
  Peer a, b, forger;
  h.source(0, a);
  h.poll();
  // A sender that keeps sending is asked every 50 ms, for as long as it sends...
  std::size_t checks = 0;
  for (int ms = 0; ms < 1100; ms += 10) {
    if (ms < 450) h.source(0, b, 99);
    h.poll();
    checks += Peer::of_type(b.received(), kPathCheckType).size();
    h.clock.advance_ms(10);
  }
  EXPECT_EQ(checks, 20u);
  EXPECT_EQ(h.receiver.pending_path_checks(), 0u);  // gone once it sent nothing for 0.5 s
  // ...and a single forged 9-byte datagram draws one check (27 bytes, with
  // the reader's mark: all of three times 9), not ten.
  Bytes tiny(9, 0);
  tiny[0] = kRlcSourceType;
  tiny[1] = 5;
  h.push(tiny, forger.address);
  std::size_t forger_bytes = 0;
  for (int ms = 0; ms < 600; ms += 10) {
    h.poll();
    for (const auto& d : forger.received()) forger_bytes += d.size();
    h.clock.advance_ms(10);
  }
  EXPECT_EQ(forger_bytes, kPathCheckBytes + 10);
}

TEST(RlcReceiver, TheFirstSenderIsTakenAtOnceButSentOnlyThreeTimesWhatItSentUntilItEchoes) {
  Harness h;
  Peer a;
  h.source(1000, a);  // one datagram, then silence: a forged source address
  std::size_t sent = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    h.poll();
    for (const auto& d : a.received()) sent += d.size();
    h.clock.advance_ms(1);
  }
  ASSERT_NE(h.receiver.session(h.id), nullptr);
  EXPECT_FALSE(h.session().validated);
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 3 * (kRlcSourceHeader + kS));
  // A session never proven is forgotten once idle.
  h.clock.advance_ms(5000);
  h.poll();
  EXPECT_EQ(h.receiver.session(h.id), nullptr);
  EXPECT_EQ(h.receiver.sessions_expired(), 1u);

  // One whose reader echoes is proven and then unbudgeted.
  Harness g;
  g.source(0, a);
  g.poll();
  g.answer_checks(a, a.received());
  g.poll();
  EXPECT_TRUE(g.session().validated);
}

TEST(RlcReceiver, AMovedSenderIsChallengedTakenInOnlyOnceProvenAndKeptWhereItWasOtherwise) {
  Harness h;
  Peer a, b;
  h.source(0, a);
  h.poll();
  h.answer_checks(a, a.received());
  h.poll();
  ASSERT_TRUE(h.session().validated);

  // From b: nothing is taken in, b is challenged within three times what it sent.
  std::size_t to_b = 0, from_b = 0;
  for (int ms = 0; ms < 700; ms += 5) {
    if (ms < 100) {
      h.source(1, b);
      from_b += kRlcSourceHeader + kS;
    }
    h.poll();
    for (const auto& d : b.received()) to_b += d.size();
    h.clock.advance_ms(5);
  }
  EXPECT_EQ(h.session().next_seq, 1u);
  EXPECT_GT(to_b, 0u);
  EXPECT_LE(to_b, 3 * from_b);
  EXPECT_FALSE(h.session().challenge.has_value());  // given up after 0.5 s
  EXPECT_TRUE(*h.session().address == a.address);  // feedback still goes to a

  // Proven, the session moves to b and takes its datagrams.
  h.source(1, b);
  h.poll();
  h.answer_checks(b, b.received());
  h.poll();
  EXPECT_TRUE(*h.session().address == b.address);
  EXPECT_EQ(h.session().moves, 1u);
  h.source(1, b);
  EXPECT_EQ(h.released_seqs(), std::vector<std::uint32_t>{1});
}

TEST(RlcReceiver, ForgedFarSequencesAndRepairFloodsAreBounded) {
  Harness h;
  Peer a;
  h.source(0, a);
  h.poll();
  for (std::uint32_t i = 0; i < 2000; ++i) {
    h.source(0x80000000u + i * 7919u, a);            // far off: ignored
    h.repair(0x40000000u + i, 10, a);                 // far off: ignored
    h.repair(50, 10, a);                              // within reach: at most a few hundred kept
  }
  h.poll();
  EXPECT_LE(h.session().decoder.held_count(), 1u);
  EXPECT_LE(h.session().decoder.repair_count(), RlcDecoder::kMaxRepairs);
  EXPECT_EQ(h.session().highest_seen, 59u);
  for (std::uint32_t s = 1; s < 5; ++s) h.source(s, a);
  EXPECT_EQ(h.released_seqs(), range(1, 4));
}

TEST(RlcReceiver, SequencesWrapAsSerialNumbersAndRepairsStillRebuild) {
  Harness h;
  Peer a;
  h.source(0, a);
  h.poll();
  const std::uint32_t start = 0xFFFFFFF0u;
  h.receiver.reset_at_switch(start);
  // Sources across 2^32 with two lost, each side of the wrap.
  std::vector<std::uint32_t> want;
  for (std::uint32_t i = 0; i < 32; ++i) {
    const std::uint32_t s = start + i;
    want.push_back(s);
    if (s != 0xFFFFFFFEu && s != 3u) h.source(s, a);
  }
  // Two repairs with different newest sources (the same newest would give
  // both unknowns the same coefficients).
  h.repair(start, 20, a);
  h.repair(start, 32, a);
  std::vector<std::uint32_t> got;
  for (const auto& r : h.poll()) got.push_back(r.seq);
  EXPECT_EQ(got, want);
  EXPECT_EQ(h.session().next_seq, start + 32);
  EXPECT_EQ(h.session().rebuilt.size(), 2u);
}

TEST(RlcReceiver, AFailedSendIsCountedAndPrintedOnce) {
  CapturedLines lines;
  Harness h;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  v6.sin6_addr = in6addr_loopback;
  const SocketAddress unreachable = SocketAddress::v6(v6);  // the feedback socket is IPv4
  const Bytes symbol = rlc_source_symbol(item_of(0), kS);
  for (std::uint32_t s = 0; s < 3; ++s) {
    h.push(rlc_source_datagram({h.id, s, 1, rlc_source_symbol(item_of(s), kS)}), unreachable);
    EXPECT_EQ(h.poll().size(), 1u) << "items are answered whatever became of the sends";
    h.clock.advance_ms(10);
  }
  EXPECT_GE(h.receiver.failed_services(), 2u);
  const auto all = lines.lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rfind("quenlor: RLC session 1234605616436508552 could not be serviced: ", 0), 0u) << all[0];
  EXPECT_NE(all[0].find(" - its peer has not been told what this receiver is missing\n"), std::string::npos);
}

TEST(RlcReceiver, AnEmptyPollSleepsAHundredMicroseconds) {
  Harness h;
  const auto before = h.clock.now;
  EXPECT_TRUE(h.poll().empty());
  EXPECT_EQ(h.clock.now - before, 100'000u);
}

TEST(RlcReceiver, SessionsAndPendingChecksAreCapped) {
  Harness h({.max_sessions = 2, .max_path_checks = 3});
  Peer a;
  h.source(0, a);
  h.poll();
  std::vector<Peer> others(10);
  for (std::uint64_t id = 1; id <= 10; ++id) h.source(0, others[id - 1], id);
  h.poll();
  EXPECT_EQ(h.receiver.pending_path_checks(), 3u);
  for (Peer& p : others) h.answer_checks(p, p.received());
  h.poll();
  EXPECT_EQ(h.receiver.session_count(), 2u);
}

TEST(RlcReceiver, PacketPairsGiveTheCapacityAndThePairDebugLine) {
  ::setenv("QUENLOR_PAIR_DEBUG", "", 1);  // present, even empty, turns the line on
  Harness h;
  ::unsetenv("QUENLOR_PAIR_DEBUG");
  CapturedLines lines;
  Peer a;
  h.start(0, a);
  // Consecutive sources whose kernel receive times lie 20 µs apart.
  const std::uint64_t t0 = 1'700'000'000'000'000'000;
  for (std::uint32_t s = 1; s <= 4001; ++s) {
    const Bytes symbol = rlc_source_symbol(item_of(s), kS);
    h.queue->push(DemuxRecord{rlc_source_datagram({h.id, s, h.send_time++, symbol}), a.address, t0 + s * 20'000});
    if (s % 1000 == 0) h.poll();
  }
  h.poll();
  EXPECT_EQ(h.session().pair_gaps.size(), RlcSession::kPairRing);
  h.clock.advance_ms(10);
  h.poll();
  auto reports = Peer::of_type(a.received(), kRlcPathReportType);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(rlc_parse_path_report(reports.back())->pair_capacity_mbps, 31);  // (8 + 70) x 8 / 20
  const auto said = lines.lines();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "PAIRGAP n=4000 us[min=20.0 p1=20.0 p5=20.0 p10=20.0 p25=20.0 p50=20.0 p75=20.0] cap_at_p25=31 "
            "EST_FED=31 Mbit (floored p25, ring=512)\n");
  EXPECT_TRUE(h.session().pair_debug_gaps.empty());
}
