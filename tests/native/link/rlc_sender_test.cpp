// The sliding-code sender against a scripted reader: the datagrams it sends
// are read from a real socket, the reports it takes are put in its queue by
// hand, and its clock is a fake one that sleeping moves on.
#include "vrel/link/sens_rlc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/link_support.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/link/fec.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/rlc_fec.hpp"

using namespace quenlor;
using Bytes = std::vector<std::uint8_t>;
using quenlor::testing::address_of;
using quenlor::testing::loopback_udp;

namespace {

using FakeClock = quenlor::testing::FakeLinkClock;

int bound_udp() { return loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20}); }

// A sender whose peer is a socket of the test's, with its report queue in hand.
struct Harness {
  FakeClock clock;
  int peer_fd = bound_udp();
  SocketAddress peer = address_of(peer_fd);
  std::shared_ptr<DemuxQueue> reports = std::make_shared<DemuxQueue>();
  std::shared_ptr<SharedSocket> own = std::make_shared<SharedSocket>(bound_udp());  // the sender's socket
  RlcSender sender;

  explicit Harness(std::size_t symbol_size = 8, std::uint32_t outstanding = 4096, bool fec_debug = false,
                   std::shared_ptr<const std::atomic<std::uint64_t>> path_checked = nullptr,
                   std::shared_ptr<const std::atomic<std::uint64_t>> newest_checker = nullptr)
      : sender(DgramSocket::demux(own, reports), peer,
               RlcSenderConfig{symbol_size, outstanding, 4, false, fec_debug, 42, 10'000'000'000, path_checked,
                               nullptr, newest_checker},
               clock) {}
  ~Harness() { ::close(peer_fd); }

  // Every datagram the sender has sent so far.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    Bytes b(4096);
    for (ssize_t n; (n = ::recv(peer_fd, b.data(), b.size(), 0)) >= 0;) out.emplace_back(b.begin(), b.begin() + n);
    return out;
  }
  // Ten items sent and their datagrams read off, the clock past the resend guard and
  // short of the stall resends: a sender waiting for what its reader says.
  void ten_sent_awaiting_reports() {
    send_items(10);
    sent();
    clock.advance_ms(250);
  }
  std::vector<RlcRepairDatagram> repairs(std::vector<Bytes>& sent_datagrams) {
    std::vector<RlcRepairDatagram> out;
    for (auto& d : sent_datagrams) {
      if (auto r = rlc_parse_repair(d, sender_symbol_size())) out.push_back(*r);
    }
    return out;
  }
  std::vector<std::uint32_t> sources(const std::vector<Bytes>& sent_datagrams) {
    std::vector<std::uint32_t> out;
    for (auto& d : sent_datagrams) {
      if (auto s = rlc_parse_source(d, sender_symbol_size())) out.push_back(s->seq);
    }
    return out;
  }
  std::size_t sender_symbol_size() { return symbol_size_; }
  void report(Bytes bytes, std::optional<SocketAddress> from = std::nullopt,
              std::optional<std::uint64_t> received_ns = std::nullopt) {
    reports->push(DemuxRecord{std::move(bytes), from.value_or(peer), received_ns});
  }
  // A report that reached the sender's socket, where the end's reader thread
  // has yet to take it.
  void report_at_socket(const Bytes& bytes) {
    const SocketAddress at = address_of(own->fd());
    ASSERT_EQ(::sendto(peer_fd, bytes.data(), bytes.size(), 0, at.get(), at.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The reader thread moves what waits at the socket into the queue.
  void take_from_socket() {
    Bytes b(4096);
    for (ssize_t n; (n = ::recv(own->fd(), b.data(), b.size(), MSG_DONTWAIT)) >= 0;) {
      report(Bytes(b.begin(), b.begin() + n));
    }
  }
  void send_items(int n) {
    for (int i = 0; i < n; ++i) {
      const Bytes item{static_cast<std::uint8_t>(i)};
      ASSERT_TRUE(sender.send_symbol(item)) << i;
    }
  }
  // The starts the sender's answers to path checks say, once it has taken in
  // every report before them.
  std::vector<std::optional<std::uint32_t>> answered() {
    EXPECT_TRUE(sender.feedback());
    std::vector<std::optional<std::uint32_t>> out;
    for (const auto& d : sent()) {
      if (auto a = parse_path_check_answer(d)) out.push_back(a->start);
    }
    return out;
  }
  std::size_t symbol_size_ = 8;
};

Bytes ack(std::uint32_t e, std::optional<std::uint64_t> held = std::nullopt) {
  Bytes b = rlc_ack_datagram(e, held.value_or(0));
  if (!held) b.resize(5);
  return b;
}

Bytes nak(std::vector<std::uint32_t> seqs) { return rlc_request_list(seqs); }

// What a reader marks as its own (ours do): acknowledgements of a session (42,
// the harness sender's) and checks of its path.
constexpr std::uint64_t kFirstReader = 0xA1, kNextReader = 0xB2;
Bytes marked_ack(std::uint32_t e, std::uint64_t reader, std::uint64_t session = 42) {
  return rlc_ack_datagram(e, 0, reader, session);
}
// What a going reader says last.
Bytes last_word(std::uint32_t e, std::uint64_t reader) { return rlc_ack_datagram(e, 0, reader, 42, true); }
Bytes check_of(std::optional<std::uint64_t> reader, std::uint64_t nonce = 7) {
  return path_check_datagram({42, nonce, reader});
}

// A hundred items sent; the first reader checked the path (answered: start
// at 0) and acknowledged 60.
void first_reader_at_60(Harness& h) {
  h.send_items(100);
  h.report(check_of(kFirstReader));
  h.report(marked_ack(60, kFirstReader));
  EXPECT_EQ(h.answered(), std::vector<std::optional<std::uint32_t>>{0});
}

}  // namespace

TEST(RlcSender, RepairsFollowEveryFourthSymbolAndDescribeTheWindow) {
  Harness h;
  h.send_items(40);
  auto sent = h.sent();
  auto repairs = h.repairs(sent);
  ASSERT_EQ(repairs.size(), 10u);
  EXPECT_EQ(repairs[0].repair_no, 0u);
  EXPECT_EQ(repairs[0].first_seq, 0u);
  EXPECT_EQ(repairs[0].count, 4u);
  EXPECT_EQ(repairs[1].count, 8u);
  EXPECT_EQ(repairs[2].count, 12u);
  // After 40 symbols with a 32-symbol window the repair covers 8..39.
  EXPECT_EQ(repairs[9].first_seq, 8u);
  EXPECT_EQ(repairs[9].count, 32u);
  // Sources 0, 1, 2, 3, then the repair, and so on.
  EXPECT_EQ(sent[4][0], kRlcRepairType);
  EXPECT_EQ(h.sources(sent).size(), 40u);
}

TEST(RlcSender, WorkedRepairsOfSmallWindows) {
  {  // A one-symbol window repairs with the symbol itself.
    Harness h;
    h.sender.set_code_rate({1, 1, 15});
    h.send_items(3);
    auto sent = h.sent();
    auto repairs = h.repairs(sent);
    ASSERT_EQ(repairs.size(), 3u);
    const auto last = rlc_parse_source(sent[4], 8);
    EXPECT_TRUE(std::equal(repairs[2].symbol.begin(), repairs[2].symbol.end(), last->symbol.begin()));
  }
  {  // S = 4, interval 2, level 15: items 41 and 42.
    Harness h(4);
    h.symbol_size_ = 4;
    h.sender.set_code_rate({32, 2, 15});
    ASSERT_TRUE(h.sender.send_symbol(Bytes{0x41}));
    ASSERT_TRUE(h.sender.send_symbol(Bytes{0x42}));
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 3u);
    const auto s0 = rlc_parse_source(sent[0], 4), s1 = rlc_parse_source(sent[1], 4);
    EXPECT_EQ(Bytes(s0->symbol.begin(), s0->symbol.end()), (Bytes{0x01, 0x00, 0x41, 0x00}));
    EXPECT_EQ(Bytes(s1->symbol.begin(), s1->symbol.end()), (Bytes{0x01, 0x00, 0x42, 0x00}));
    EXPECT_EQ(s1->seq, 1u);
    EXPECT_EQ(sent[2][19], 0x1F);
    const auto r = rlc_parse_repair(sent[2], 4);
    EXPECT_EQ(r->first_seq, 0u);
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(Bytes(r->symbol.begin(), r->symbol.end()), (Bytes{0x03, 0x00, 0xC0, 0x00}));
  }
}

TEST(RlcSender, LevelFourCombinesDistancesZeroToFourAndSixteenToTwenty) {
  Harness h;
  h.sender.set_code_rate({32, 32, 4});
  h.send_items(32);
  auto sent = h.sent();
  auto repairs = h.repairs(sent);
  ASSERT_EQ(repairs.size(), 1u);
  std::vector<Bytes> symbols;
  for (auto& d : sent) {
    if (auto s = rlc_parse_source(d, 8)) symbols.emplace_back(s->symbol.begin(), s->symbol.end());
  }
  Bytes want(8, 0);
  for (std::size_t i = 0; i < 32; ++i) {
    const std::size_t d = 31 - i;
    if ((d & 15) > 4) continue;
    gf256_mul_add_with(Gf256Kernel::Scalar, want, symbols[i], kRlcCoefficientTable[d]);
  }
  EXPECT_EQ(Bytes(repairs[0].symbol.begin(), repairs[0].symbol.end()), want);
  EXPECT_EQ(repairs[0].level, 4);
}

TEST(RlcSender, ItemsUpToTheSymbolFitAndLongerOnesAreRefused) {
  Harness h;
  ASSERT_TRUE(h.sender.send_symbol(Bytes(6, 0xEE)));
  auto sent = h.sent();
  EXPECT_EQ(rlc_parse_source(sent[0], 8)->symbol.back(), 0xEE);
  auto refused = h.sender.send_symbol(Bytes(7, 0xEE));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text(),
            "an item of 7 bytes does not fit a symbol of 8, which holds a 2 byte length prefix as well");
  EXPECT_EQ(h.sender.next_seq(), 1u);
  EXPECT_TRUE(h.sent().empty());
}

TEST(RlcSender, RestartForgetsEverySymbol) {
  Harness h;
  h.send_items(5);
  h.sender.restart(1000);
  EXPECT_EQ(h.sender.unacked_count(), 0u);
  EXPECT_EQ(h.sender.acked_through(), 1000u);
  h.sent();
  h.send_items(1);
  auto sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{1000}));
}

TEST(RlcSender, ANakIsServedOnlyOnceTheGuardHasPassed) {
  Harness h;
  h.send_items(1);
  h.sent();
  h.clock.advance_ms(10);
  h.report(nak({0}));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_TRUE(h.sent().empty()) << "no RTT known: the guard is 240 ms";
  h.clock.advance_ms(240);
  h.report(nak({0}));
  ASSERT_TRUE(h.sender.feedback());
  auto sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{0}));
}

TEST(RlcSender, StalledAcknowledgementsResendTheOldestEight) {
  Harness h;
  h.send_items(12);
  h.sent();
  h.clock.advance_ms(299);
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_TRUE(h.sent().empty());
  h.clock.advance_ms(1);  // 300 ms with no RTT known
  ASSERT_TRUE(h.sender.feedback());
  auto sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  h.clock.advance_ms(100);
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_TRUE(h.sent().empty()) << "not again before another 300 ms";
}

// A stall is judged on everything the reader has said: while its
// acknowledgement waits at the socket, or the end's reader thread has taken it
// and not yet queued it, nothing is resent, by a stall or by a wait (a reader
// started again at the peer's port would take the resend for the stream's
// start, and hand out again what its predecessor's caller had); once queued,
// it is taken in first. (Before, the oldest eight went again at once.)
TEST(RlcSender, AStallIsJudgedOnlyOnceEveryReportThatCameIsTakenIn) {
  Harness h;
  h.send_items(12);
  h.sent();
  h.clock.advance_ms(300);  // stalled: 300 ms with no round trip known
  const Bytes said = ack(12);
  const SocketAddress at = address_of(h.own->fd());
  ASSERT_EQ(::sendto(h.peer_fd, said.data(), said.size(), 0, at.get(), at.size()), 5);
  ASSERT_TRUE(h.sender.feedback());
  auto reached = h.sender.wait_acked(12, 500'000'000);
  ASSERT_TRUE(reached);
  EXPECT_FALSE(*reached);
  EXPECT_TRUE(h.sent().empty());
  h.reports->mark_receiving(true);  // the reader thread has it in hand
  Bytes taken(64);
  taken.resize(static_cast<std::size_t>(::recv(h.own->fd(), taken.data(), taken.size(), 0)));
  ASSERT_EQ(taken, said);
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_TRUE(h.sent().empty());
  h.report(taken);
  h.reports->mark_receiving(false);
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.sender.acked_through(), 12u);
}

// A request is answered once every report that came after it is taken in
// too: a reader asks for what it lacks and then, its gaps filled by repairs or
// copies, acknowledges past it. Answered first, its request went to the port
// after the reader had what it named; a reader dropped meanwhile (the sender
// stopped or descheduled) left a successor there that took a head request's
// answer, item 0, for the stream's start and handed out again what its
// predecessor's caller had. (Before, a request was answered as it was read,
// ahead of the acknowledgements queued behind it.) A reader that keeps the
// socket from ever being found empty is answered once the end's reader
// thread has read through more than a socket holds.
TEST(RlcSender, ARequestIsAnsweredOnlyOnceTheReportsAfterItAreTakenIn) {
  struct Case {
    const char* what;
    bool ack_behind;       // an acknowledgement of everything follows the request
    bool ack_at_socket;    // it still waits at the socket, not yet queued
    bool flood;            // the socket is never found empty
    std::vector<std::uint32_t> first_answer;
  };
  const Case cases[] = {
      {"a request alone is answered", false, false, false, {0, 5, 6}},
      {"an acknowledgement queued behind it releases what it named", true, false, false, {}},
      {"one still at the socket holds the answer until it is taken in", true, true, false, {}},
      {"a flood that keeps the socket busy holds it back only so long", false, false, true, {0, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.ten_sent_awaiting_reports();
    h.report(rlc_head_request(std::vector<std::uint32_t>{5, 6}));
    if (c.ack_behind && !c.ack_at_socket) h.report(ack(10));
    if (c.ack_behind && c.ack_at_socket) h.report_at_socket(ack(10));
    if (c.flood) {
      h.report_at_socket(ack(0));
      ASSERT_TRUE(h.sender.feedback());
      EXPECT_TRUE(h.sent().empty()) << "a report waits at the socket";
      for (std::uint64_t i = 0; i <= HeardAll::kFloodReads; ++i) {
        h.reports->mark_receiving(true);
        h.reports->mark_receiving(false);
      }
    }
    ASSERT_TRUE(h.sender.feedback());
    auto sent = h.sent();
    EXPECT_EQ(h.sources(sent), c.first_answer);
    if (c.ack_at_socket) {
      h.take_from_socket();
      ASSERT_TRUE(h.sender.feedback());
      sent = h.sent();
      EXPECT_TRUE(h.sources(sent).empty());
    }
    EXPECT_EQ(h.sender.acked_through(), c.ack_behind ? 10u : 0u);
  }
}

// While the fence holds, a reader that checked the path after an
// acknowledgement the fence kept out arrived (a new nonce: a successor at the
// port) is not sent what that acknowledgement names, however it asks: its
// head request's 0 and the items below it would be its start, and it would
// hand out again everything its predecessor's caller had (the predecessor
// dropped inside the fence, its last acknowledgements lost or kept out too).
// The order is that of arrival, whenever the acknowledgement is read (at a
// sender woken from a stop, its reader thread may have read the successor's
// check first). The successor finds its start where the acknowledgement left
// off, and once its own acknowledgements count, what lies below is released.
// The reader that sent the acknowledgement is still answered (it may be a
// dead sender's, and that reader may lack what it names).
TEST(RlcSender, ASuccessorAsksInVainForWhatAnAcknowledgementTheFenceKeptOutNames) {
  auto checked = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto newest = std::make_shared<std::atomic<std::uint64_t>>(0);
  Harness h(8, 4096, false, checked, newest);
  // A report that arrived at `at` on the sender's clock, taken in now.
  const auto arrived_at = [&](std::uint64_t at) {
    timespec wall;
    ::clock_gettime(CLOCK_REALTIME, &wall);
    return static_cast<std::uint64_t>(wall.tv_sec) * 1'000'000'000u + wall.tv_nsec - (h.clock.now - at);
  };
  h.send_items(200);
  h.sent();
  h.clock.advance_ms(20);  // a round trip of 20 ms: resends are guarded for 24
  checked->store(h.clock.now + 1);
  newest->store(h.clock.now + 1);  // the first reader checks the path
  h.clock.advance_ms(1);
  h.report(ack(60));  // inside the fence
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.fenced_acks(), 1u);
  h.clock.advance_ms(9);
  h.report(nak({3}));  // its own request is answered
  ASSERT_TRUE(h.sender.feedback());
  auto sent = h.sent();
  EXPECT_EQ(h.sources(sent), std::vector<std::uint32_t>{3});

  h.clock.advance_ms(4);
  const std::uint64_t last_said = h.clock.now;  // its last acknowledgement arrives
  h.clock.advance_ms(6);
  newest->store(h.clock.now + 1);  // a successor checks the path
  h.report(ack(100), std::nullopt, arrived_at(last_said));
  std::vector<std::uint32_t> head{84};
  for (std::uint32_t q = 85; q <= 102; ++q) head.push_back(q);
  h.report(rlc_head_request(head));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.fenced_acks(), 2u);
  sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{100, 101, 102}));

  h.clock.advance_ms(RlcSender::kAckFenceNs / 1'000'000);
  h.report(ack(110));  // the successor's, past the fence
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 110u);
  h.report(rlc_head_request(std::vector<std::uint32_t>{}));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_TRUE(h.sent().empty());
}

// After a stall, what went before it goes again run by run, each twice the
// last, as the reader acknowledges more: a reader that went leaves its
// successor nothing to ask for it by, and eight symbols a stall drained a held
// window in minutes. A reader that acknowledges nothing is sent no more; a
// stall in the recovery starts it again from the oldest; an acknowledgement
// past what the stall found ends it.
TEST(RlcSender, AfterAStallEachAcknowledgementSendsTheNextRunOfWhatWentBefore) {
  const auto seqs = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t q = from; q < to; ++q) v.push_back(q);
    return v;
  };
  Harness h;
  // What the sender resends on its next intake, after an acknowledgement of
  // `e` when one is given.
  const auto resent = [&](std::optional<std::uint32_t> e = std::nullopt) {
    if (e) h.report(ack(*e));
    EXPECT_TRUE(h.sender.feedback());
    auto sent = h.sent();
    return h.sources(sent);
  };
  h.send_items(100);
  h.sent();
  h.clock.advance_ms(300);
  EXPECT_EQ(resent(), seqs(0, 8));
  EXPECT_TRUE(h.sender.recovering());
  h.send_items(2);  // 100 and 101, after the stall
  h.sent();
  EXPECT_EQ(resent(8), seqs(8, 24));
  h.clock.advance_ms(10);
  EXPECT_TRUE(resent().empty()) << "nothing until the reader acknowledges more";
  EXPECT_EQ(resent(24), seqs(24, 56));
  EXPECT_EQ(resent(30), seqs(56, 100)) << "a run of 64 ends where the stall found the sender";
  h.clock.advance_ms(300);  // that run was lost
  EXPECT_EQ(resent(), seqs(30, 38));
  EXPECT_EQ(resent(38), seqs(38, 54));
  EXPECT_TRUE(resent(102).empty());
  EXPECT_FALSE(h.sender.recovering());
}

// A recovery times the path by its runs while the round trip is unknown (or
// read long from a caller that polled late): a request for a symbol a run sent
// is served a round trip after it, not 240 ms. An acknowledgement past what
// the recovery resent may be the reader's caller catching up, and times
// nothing.
TEST(RlcSender, ARecoveryTimesThePathByItsRuns) {
  for (const bool caught_up : {false, true}) {
    Harness h;
    h.send_items(100);
    h.clock.advance_ms(300);
    ASSERT_TRUE(h.sender.feedback());  // the stall: 0 to 7
    h.clock.advance_ms(20);
    h.report(ack(caught_up ? 50 : 8));
    ASSERT_TRUE(h.sender.feedback());  // the next run: 16 from there
    h.sent();
    h.clock.advance_ms(30);
    const std::uint32_t first = caught_up ? 50 : 8;
    h.report(nak({first}));
    ASSERT_TRUE(h.sender.feedback());
    auto sent = h.sent();
    if (caught_up) {
      EXPECT_TRUE(h.sources(sent).empty()) << "no round trip known: 240 ms";
    } else {
      EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{first})) << "a round trip of 20 ms: 24 ms";
    }
  }
}

TEST(RlcSender, WaitAckedResendsEvery200MsUntilItGivesUp) {
  Harness h;
  h.send_items(2);
  h.sent();
  const std::uint64_t start = h.clock.now;
  auto reached = h.sender.wait_acked(2, 1'000'000'000);
  ASSERT_TRUE(reached);
  EXPECT_FALSE(*reached);
  EXPECT_GE(h.clock.now - start, 1'000'000'000u);
  auto sent = h.sent();
  // Resend rounds every 200 ms, each symbol at most once per 240 ms guard.
  EXPECT_GE(h.sources(sent).size(), 4u);
  h.report(ack(2));
  reached = h.sender.wait_acked(2, 1'000'000'000);
  EXPECT_TRUE(reached && *reached);
}

TEST(RlcSender, PaceSendWaitsAMinuteForRoomThenSends) {
  Harness h(8, 2);
  h.send_items(2);
  auto offered = h.sender.offer(Bytes{9});
  ASSERT_TRUE(offered);
  EXPECT_FALSE(*offered) << "no room: offer sends nothing";
  const std::uint64_t start = h.clock.now;
  ASSERT_TRUE(h.sender.pace_send(Bytes{9}));
  EXPECT_GE(h.clock.now - start, 60'000'000'000u);
  EXPECT_LT(h.clock.now - start, 61'000'000'000u);
  EXPECT_EQ(h.sender.next_seq(), 3u);
}

TEST(RlcSender, WouldBlockIsRetriedForThirtySeconds) {
  FakeClock clock;
  int calls = 0;
  auto blocked = send_with_backoff([&]() -> std::expected<std::size_t, IoFailure> {
    ++calls;
    return std::unexpected(IoFailure::from_errno(EAGAIN));
  }, clock);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), IoErrorKind::WouldBlock);
  EXPECT_GE(clock.now - 1'000'000'000, 30'000'000'000u);
  EXPECT_LT(clock.now - 1'000'000'000, 30'002'000'000u);
  EXPECT_GT(calls, 30'000 - 10);  // 1 ms apart once the doubling reached it
  int tries = 0;
  auto later = send_with_backoff([&]() -> std::expected<std::size_t, IoFailure> {
    if (++tries < 4) return std::unexpected(IoFailure::from_errno(EAGAIN));
    return 1;
  }, clock);
  EXPECT_TRUE(later);
  auto other = send_with_backoff([]() -> std::expected<std::size_t, IoFailure> {
    return std::unexpected(IoFailure::from_errno(EPERM));
  }, clock);
  EXPECT_EQ(other.error().kind(), IoErrorKind::PermissionDenied);
}

TEST(RlcSender, AcknowledgementTable) {
  Harness h;
  h.send_items(10);
  h.report(ack(6));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 6u);
  EXPECT_EQ(h.sender.window_front(), 6u);
  // Below acked_through: nothing through E, but its bitmap still releases 8 and 9.
  h.report(ack(3, (1u << 4) | (1u << 5)));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 6u);
  EXPECT_FALSE(h.sender.is_unacked(8));
  EXPECT_FALSE(h.sender.is_unacked(9));
  EXPECT_TRUE(h.sender.is_unacked(7));
  // Four bytes: ignored. Five: an acknowledgement without a bitmap.
  Bytes four = ack(9);
  four.resize(4);
  h.report(four);
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 6u);
  h.report(ack(7));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 7u);
  EXPECT_EQ(h.sender.unacked_count(), 1u);  // 7 only
  // An acknowledgement past everything sent releases nothing.
  h.report(ack(1000));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 7u);
  EXPECT_EQ(h.sender.false_claims(), 1u);
  h.report(ack(10));  // everything sent, which is no claim past it
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 10u);
  h.send_items(1);
  EXPECT_EQ(h.sender.next_seq(), 11u);
  EXPECT_TRUE(h.sender.is_unacked(10));
}

// Acknowledgements name no session, so a dead sender's can reach the one
// started again at its address. With the reader's first check of this
// session's path recorded, one counts only when it arrived a fence after the
// check: before the check, with it, or read late but stamped early by the
// kernel, it is ignored whole, and nothing it names is released.
TEST(RlcSender, AcknowledgementsCountOnlyFromAFenceAfterThePathCheck) {
  auto checked = std::make_shared<std::atomic<std::uint64_t>>(0);
  Harness h(8, 4096, false, checked);
  h.send_items(200);
  h.report(ack(150, 1));  // the predecessor's, before any check
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 0u);
  EXPECT_TRUE(h.sender.is_unacked(151));

  const std::uint64_t check_at = h.clock.now;
  checked->store(check_at + 1);
  h.report(ack(150));  // let go by the path just after the check
  h.clock.advance_ms(RlcSender::kAckFenceNs / 1'000'000 - 1);
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 0u);

  h.clock.advance_ms(20);
  timespec wall;
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const std::uint64_t wall_ns = static_cast<std::uint64_t>(wall.tv_sec) * 1'000'000'000u + wall.tv_nsec;
  h.report(ack(150), std::nullopt, wall_ns - 40'000'000);  // arrived 40 ms ago: inside the fence
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 0u);
  EXPECT_EQ(h.sender.fenced_acks(), 3u);

  h.report(ack(100));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 100u);
  EXPECT_EQ(h.sender.fenced_acks(), 3u);
}

// While the fence holds, an acknowledgement it keeps out releases nothing, but
// nothing below what it names is resent unasked: the reader says it has those,
// and resent they could reach only a successor at its port, which would take
// them for the stream's start (a reader dropped soon after its first check of
// the path left its successor the oldest eight again, through a slow path). A
// request is still served; past the fence, acknowledgements count.
TEST(RlcSender, WhatAnAcknowledgementKeptOutNamesIsNotResentUnasked) {
  auto checked = std::make_shared<std::atomic<std::uint64_t>>(0);
  Harness h(8, 4096, false, checked);
  h.send_items(20);
  h.sent();
  checked->store(h.clock.now + 1);
  h.report(ack(12));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 0u);
  h.clock.advance_ms(35);  // stalled, inside the fence
  ASSERT_TRUE(h.sender.feedback());
  auto sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{12, 13, 14, 15, 16, 17, 18, 19}));
  h.report(nak({3}));
  ASSERT_TRUE(h.sender.feedback());
  sent = h.sent();
  EXPECT_EQ(h.sources(sent), std::vector<std::uint32_t>{3});
  h.clock.advance_ms(RlcSender::kAckFenceNs / 1'000'000);
  h.report(ack(20));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 20u);
}

// Where a reader starts is the sender's to say. A check of its path is
// answered in its turn among the reports, after every acknowledgement that
// came before it, with the first item no reader's caller acknowledged; one
// from elsewhere is echoed and told nothing. Marked acknowledgements count at
// once, fence or no fence; one of another session counts for nothing.
TEST(RlcSender, ACheckIsAnsweredInItsTurnWithWhereTheStreamStands) {
  auto checked = std::make_shared<std::atomic<std::uint64_t>>(0);
  Harness h(8, 4096, false, checked);
  h.send_items(100);
  h.sent();
  checked->store(h.clock.now + 1);  // a fence from now on, for acknowledgements unmarked
  h.report(marked_ack(40, kFirstReader, 99));  // of a sender before this one at the address
  h.report(marked_ack(60, kFirstReader));
  h.report(check_of(kFirstReader));
  h.report(marked_ack(70, kFirstReader));
  EXPECT_EQ(h.answered(), std::vector<std::optional<std::uint32_t>>{60});
  EXPECT_EQ(h.sender.acked_through(), 70u);
  EXPECT_EQ(h.sender.fenced_acks(), 0u);
  EXPECT_EQ(h.sender.other_acks(), 1u);
  EXPECT_EQ(h.sender.reader(), kFirstReader);
  const int stranger = bound_udp();
  h.report(check_of(kFirstReader), address_of(stranger));
  ASSERT_TRUE(h.sender.feedback());
  Bytes got(64);
  const ssize_t n = ::recv(stranger, got.data(), got.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(kPathCheckBytes));  // the bare echo
  EXPECT_EQ(got[0], kPathCheckAnswerType);
  ::close(stranger);
  // A check that bears no mark (a reader of the bare protocol) is answered
  // with the start too, which it passes over.
  h.report(check_of(std::nullopt));
  EXPECT_EQ(h.answered(), std::vector<std::optional<std::uint32_t>>{70});
  EXPECT_EQ(h.sender.checks_answered(), 3u);
}

// A reader new at the address is answered only once what the one before it
// said last has had the time to come: its check may have overtaken those
// acknowledgements on the path. They count meanwhile; once it is answered,
// what the one before says releases nothing (what it names the new one was
// told to start before, and may still want), while the new one's count.
TEST(RlcSender, ANewReaderIsToldWhereToStartOnceItsPredecessorsLastWordHadTimeToCome) {
  Harness h;
  first_reader_at_60(h);
  h.report(check_of(kNextReader, 8));  // ahead of the last word of the reader before it
  h.report(marked_ack(80, kFirstReader));
  EXPECT_TRUE(h.answered().empty());
  EXPECT_EQ(h.sender.acked_through(), 80u);
  h.clock.advance_ms(20);
  h.report(check_of(kNextReader, 8));  // it checks again until answered
  EXPECT_TRUE(h.answered().empty());
  h.clock.advance_ms(10);
  h.report(check_of(kNextReader, 8));
  EXPECT_EQ(h.answered(), std::vector<std::optional<std::uint32_t>>{80});
  EXPECT_EQ(h.sender.reader(), kNextReader);
  h.report(marked_ack(90, kFirstReader));  // later still: the new one was told 80
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 80u);
  EXPECT_TRUE(h.sender.is_unacked(80));
  h.report(marked_ack(85, kNextReader));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 85u);
  EXPECT_EQ(h.sender.other_acks(), 1u);
}

// A reader that said its last word (it went) leaves nothing on the path to
// wait for: the next reader at the address is answered at once, with where
// that word left the stream, and what the one before says later releases
// nothing. Without it, the wait is two round trips (at least 25 ms).
TEST(RlcSender, ANewReaderIsAnsweredAtOnceOnceTheOneBeforeSaidItsLastWord) {
  Harness h;
  first_reader_at_60(h);
  h.report(last_word(80, kFirstReader));
  h.report(check_of(kNextReader, 8));
  EXPECT_EQ(h.answered(), std::vector<std::optional<std::uint32_t>>{80});
  EXPECT_EQ(h.sender.reader(), kNextReader);
  h.report(marked_ack(90, kFirstReader));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 80u);
  // The word is the one reader's: the reader after the next waits again.
  h.report(marked_ack(85, kNextReader));
  h.report(check_of(0xC3, 9));
  EXPECT_TRUE(h.answered().empty());
  EXPECT_EQ(h.sender.acked_through(), 85u);
}

// A reader may admit its first sender without checking its path. While no
// check has come, acknowledgements count from half a second after the first
// one (a dead predecessor's arrive before, or with, the first of the reader's
// own); a check that comes in that time is the rule, however late.
TEST(RlcSender, WithoutAPathCheckAcknowledgementsCountHalfASecondAfterTheFirst) {
  // 200 items out, the reader's check recorded by hand; take(e) takes in an
  // acknowledgement through e and answers what is acknowledged after it.
  struct Fenced {
    std::shared_ptr<std::atomic<std::uint64_t>> checked = std::make_shared<std::atomic<std::uint64_t>>(0);
    Harness h{8, 4096, false, checked};
    Fenced() { h.send_items(200); }
    std::uint32_t take(std::uint32_t e) {
      h.report(ack(e));
      EXPECT_TRUE(h.sender.feedback());
      return h.sender.acked_through();
    }
  };
  constexpr std::uint64_t unchecked_ms = RlcSender::kUncheckedAckNs / 1'000'000;
  {
    Fenced f;
    EXPECT_EQ(f.take(150), 0u);
    f.h.clock.advance_ms(unchecked_ms - 1);
    EXPECT_EQ(f.take(150), 0u);
    EXPECT_FALSE(f.h.sender.fence_passed());
    f.h.clock.advance_ms(1);
    EXPECT_EQ(f.take(120), 120u);
    EXPECT_EQ(f.h.sender.fenced_acks(), 2u);
    EXPECT_FALSE(f.h.sender.path_checked());
  }
  {
    Fenced f;
    EXPECT_EQ(f.take(150), 0u);
    f.h.clock.advance_ms(unchecked_ms - 20);
    f.checked->store(f.h.clock.now + 1);
    f.h.clock.advance_ms(30);  // past the half second, inside the check's fence
    EXPECT_EQ(f.take(150), 0u);
    f.h.clock.advance_ms(20);
    EXPECT_EQ(f.take(150), 150u);
    EXPECT_TRUE(f.h.sender.path_checked());
  }
}

// A reader cannot hold, acknowledge or ask for a symbol that was never sent: a
// report that claims one (a corrupted copy) is ignored whole, whatever else it
// says, and counted. A head request's leading 0 is its mark, not a claim.
TEST(RlcSender, ReportsClaimingASymbolNeverSentAreIgnoredAndCounted) {
  struct Case {
    const char* what;
    Bytes report;
  };
  const Case cases[] = {
      {"an acknowledgement one past the last symbol", ack(11)},
      {"an acknowledgement with a flipped high bit", ack(3 | (1u << 20))},
      {"a bitmap naming symbol 10", ack(3, (1ull << 6) | 1)},
      {"a request naming symbol 10 after symbol 3", nak({3, 10})},
      {"a request naming symbol 10 alone", nak({10})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.ten_sent_awaiting_reports();
    h.report(c.report);
    ASSERT_TRUE(h.sender.feedback());
    EXPECT_EQ(h.sender.false_claims(), 1u);
    EXPECT_EQ(h.sender.acked_through(), 0u);
    EXPECT_EQ(h.sender.unacked_count(), 10u);
    EXPECT_TRUE(h.sent().empty());
    // The true reports that follow are taken.
    h.report(rlc_head_request(std::vector<std::uint32_t>{2, 3}));
    ASSERT_TRUE(h.sender.feedback());
    auto sent = h.sent();
    EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{0, 2, 3}));
    h.report(ack(10));
    ASSERT_TRUE(h.sender.feedback());
    EXPECT_EQ(h.sender.acked_through(), 10u);
    EXPECT_EQ(h.sender.false_claims(), 1u);
  }
}

// A symbol the reader's bitmap names no longer counts against the outstanding
// limit nor goes out with the stall resends, but it is kept: a reader that
// asks for it after all (the bitmap was wrong) gets it.
TEST(RlcSender, ASymbolTheBitmapNamedIsKeptForARequest) {
  Harness h;
  h.send_items(10);
  h.sent();
  h.report(ack(2, (1ull << 1) | (1ull << 2)));  // holds 4 and 5
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_FALSE(h.sender.is_unacked(4));
  EXPECT_EQ(h.sender.unacked_count(), 6u);
  h.clock.advance_ms(300);  // acknowledgements stalled: the oldest eight not held
  ASSERT_TRUE(h.sender.feedback());
  auto sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{2, 3, 6, 7, 8, 9}));
  h.report(nak({4}));
  ASSERT_TRUE(h.sender.feedback());
  sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{4}));
}

// An acknowledgement that released items the reader lacks (it claimed too
// much) leaves a reader that names the first of them in every later one: once
// it has for the owed limit, and still does, pacing ends with TimedOut naming
// it. A late copy of an old acknowledgement, once, is no such wait.
TEST(RlcSender, AReaderThatKeepsWaitingForAReleasedItemEndsPacingWithAnError) {
  Harness h(8, 4);
  h.send_items(4);
  h.report(ack(3));  // wrongly: the reader has item 0 only
  ASSERT_TRUE(h.sender.feedback());
  h.send_items(3);  // 4, 5 and 6: the outstanding limit again
  h.report(ack(1));
  ASSERT_TRUE(h.sender.feedback());
  h.clock.advance_ms(10'000);
  EXPECT_FALSE(h.sender.owed_item(h.clock.now, 10'000'000'000)) << "said once, ten seconds ago";
  for (int i = 0; i <= 1000; ++i) {  // item 1, every 10 ms for 10 s
    h.report(ack(1));
    ASSERT_TRUE(h.sender.feedback());
    h.clock.advance_ms(10);
  }
  EXPECT_EQ(h.sender.owed_item(h.clock.now, 10'000'000'000), 1u);
  h.report(ack(1));
  const auto paced = h.sender.pace_send(Bytes{9});
  ASSERT_FALSE(paced);
  EXPECT_EQ(paced.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(paced.error().text(), "the reader has waited 10 s for item 1, which this sender no longer holds");
  h.report(ack(3));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_FALSE(h.sender.owed_item(h.clock.now, 0)) << "at what was released: nothing owed";
}

TEST(RlcSender, TheFirstAcknowledgementPastTheProbeGivesTheRoundTrip) {
  Harness h;
  h.send_items(1);
  h.clock.advance_ms(20);
  h.report(ack(0));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_FALSE(h.sender.min_rtt_us());
  h.report(ack(1));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.min_rtt_us(), 20'000u);
  h.send_items(1);
  h.clock.advance_ms(50);
  h.report(ack(2));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.min_rtt_us(), 20'000u) << "a larger sample does not raise it";
}

TEST(RlcCodeRate, Table) {
  struct Case {
    float p, b, x;
    RlcCodeRate want;
  };
  const Case cases[] = {
      {0, 0, 1.4f, {8, 16, 15}},
      {26.0f / 255, 0, 2.8f, {8, 2, 8}},
      {1.0f, 0, 1.0f, {8, 1, 8}},
      {0.001f, 0, 1.0f, {32, 16, 8}},
      {0.05f, 1.0f, 1.4f, {64, 13, 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rlc_code_rate(c.p, c.b, c.x), c.want) << c.p << " " << c.b << " " << c.x;
  }
}

TEST(RlcCodeRate, HysteresisTightensAtOnceAndRelaxesAfterEight) {
  RlcCodeHysteresis h;
  EXPECT_EQ(h.update(0, 0), (RlcCodeRate{32, 4, 15})) << "loss 0, burst 0 after the floor and the cap";
  h.rtt_ms = 20;
  EXPECT_EQ(h.update(26.0f / 255, 0), (RlcCodeRate{32, 2, 15})) << "tightens to interval 2 at once";

  // A tiny loss asks for (32, 4, 8): less protection than the current (32, 4, 15).
  RlcCodeHysteresis run;
  for (int i = 0; i < 7; ++i) run.update(0.0001f, 0.0f);
  EXPECT_EQ(run.looser_count, 7u);
  EXPECT_EQ(run.update(0, 0), (RlcCodeRate{32, 4, 15})) << "an equal report ends the run";
  EXPECT_EQ(run.looser_count, 0u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(run.update(0.0001f, 0.0f), (RlcCodeRate{32, 4, 15}));
  EXPECT_EQ(run.update(0.0001f, 0.0f), (RlcCodeRate{32, 4, 8})) << "the eighth in a row relaxes";
}

TEST(RlcSender, LossReportsSetTheCodeAndPrintTheDebugLine) {
  std::vector<std::string> lines;
  set_link_diagnostic_sink([&](std::string_view l) { lines.emplace_back(l); });
  Harness h(8, 4096, true);
  h.send_items(1);
  h.clock.advance_ms(20);
  h.report(ack(1));
  h.report(rlc_path_report_datagram({26, 0, 51, 0, 0}));
  ASSERT_TRUE(h.sender.feedback());
  set_link_diagnostic_sink(nullptr);
  EXPECT_EQ(h.sender.code_rate(), (RlcCodeRate{32, 2, 15}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "FECDEC loss=0.102 burst=0.000 cong=0.200 -> win=32 step=2 dt=15 coding=true\n");
}

TEST(RlcSender, ReportsFromAnyoneButThePeerChangeNothing) {
  Harness h;
  h.send_items(10);
  h.sent();
  SocketAddress stranger = h.peer;
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  other.sin_port = htons(9);
  stranger = SocketAddress::v4(other);
  h.clock.advance_ms(250);
  h.report(ack(10, ~0ull), stranger);
  h.report(nak({0, 1, 2, 3}), stranger);
  h.report(rlc_path_report_datagram({255, 255, 255, 0, 0}), stranger);
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), 0u);
  EXPECT_EQ(h.sender.unacked_count(), 10u);
  EXPECT_EQ(h.sender.code_rate(), (RlcCodeRate{32, 4, 15}));
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.sender.foreign_reports(), 3u);
}

TEST(RlcSender, AcknowledgementsAndResendsAcrossTheWrap) {
  Harness h;
  const std::uint32_t start = 0xFFFFFFFFu - 499;  // 2^32 - 500
  h.sender.restart(start);
  h.send_items(1000);  // 2^32 - 500 .. 499
  h.sent();
  EXPECT_EQ(h.sender.next_seq(), 500u);
  h.clock.advance_ms(20);  // the acknowledgement below gives a 20 ms round trip
  // Release everything below 2^32 - 10 by E, then 0xFFFFFFF8 and 3 by the bitmap.
  const std::uint32_t e = 0xFFFFFFFFu - 9;
  h.report(ack(e, (1ull << 1) | (1ull << 12)));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.acked_through(), e);
  EXPECT_EQ(h.sender.window_front(), 468u);  // the 32 newest stay in the window
  EXPECT_TRUE(h.sender.is_unacked(e));
  EXPECT_FALSE(h.sender.is_unacked(e + 2));
  EXPECT_FALSE(h.sender.is_unacked(3));
  EXPECT_TRUE(h.sender.is_unacked(2));
  EXPECT_EQ(h.sender.unacked_count(), 510u - 2);
  // A NAK on both sides of the wrap resends exactly those (past the 24 ms guard,
  // before the 60 ms stall).
  h.clock.advance_ms(30);
  h.report(nak({0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}));
  ASSERT_TRUE(h.sender.feedback());
  auto sent = h.sent();
  EXPECT_EQ(h.sources(sent), (std::vector<std::uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}));
  // Past the wrap by E: everything below 400 is released.
  h.report(ack(400));
  ASSERT_TRUE(h.sender.feedback());
  EXPECT_EQ(h.sender.unacked_count(), 100u);
  EXPECT_FALSE(h.sender.is_unacked(0xFFFFFFFFu));
  EXPECT_TRUE(h.sender.is_unacked(400));
}
