// The demux reader: routing by first byte, probe answers, reports to peers,
// its lines on standard error, and the failure of its own loop.
#include "vrel/link/demux_reader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/link_support.hpp"
#include "test_support.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/peer_socket.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using namespace quenlor::testing;

namespace {

int bound_udp() {
  return loopback_udp({.receive_timeout = {0, 2000}});  // the reader waits at most 2 ms, like a link end's
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A reader running on its own socket until the scope ends.
struct RunningReader {
  DemuxContext context;
  ThreadHandle thread;
  SocketAddress address;

  explicit RunningReader(bool receiving_end) {
    const int fd = bound_udp();
    address = address_of(fd);
    context.socket = std::make_shared<SharedSocket>(fd);
    context.link_start_ns = monotonic_ns();
    if (receiving_end) {
      context.pending_switch = std::make_shared<OptionalSwapCell<CodeSwitch>>();
      context.received = std::make_shared<std::atomic<std::uint64_t>>(0);
    } else {
      context.peer_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
  }
  void start() { thread = std::move(*spawn_demux_reader(context)); }
  ~RunningReader() {
    context.stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

Bytes of(std::initializer_list<int> bytes, std::size_t size) {
  Bytes b(size, 0);
  std::size_t i = 0;
  for (int v : bytes) b[i++] = static_cast<std::uint8_t>(v);
  return b;
}

}  // namespace

TEST(DemuxReader, RoutesEveryFirstByte) {
  for (bool receiving : {false, true}) {
    SCOPED_TRACE(receiving ? "receiving end" : "sending end");
    CapturedLines lines;
    RunningReader reader(receiving);
    reader.start();
    const int client = bound_udp();
    const SocketAddress me = address_of(client);
    auto send = [&](const Bytes& b) {
      ASSERT_EQ(::sendto(client, b.data(), b.size(), 0, reader.address.get(), reader.address.size()),
                static_cast<ssize_t>(b.size()));
    };
    struct Case {
      Bytes datagram;
      enum { Block, Sliding, Count, Switch, Echo, Unrouted } where;
    };
    std::vector<Case> cases = {
        {{}, Case::Unrouted},
        {of({0}, 5), Case::Unrouted},
        {of({1}, 20), Case::Block},
        {of({2}, 5), Case::Unrouted},
        {of({4}, 6), Case::Block},
        {of({8}, 8), Case::Unrouted},
        {of({8, 42}, 9), receiving ? Case::Unrouted : Case::Count},
        {of({9, 7}, 9), Case::Unrouted},
        {of({9, 7, 0, 0, 0, 0, 0, 0, 0, 1}, 10), receiving ? Case::Switch : Case::Unrouted},
        {of({18, 1, 2, 3}, 16), Case::Sliding},
        {of({18, 1, 2, 3}, 17), Case::Echo},
        {of({19}, 17), Case::Sliding},
        {of({20}, 3), Case::Unrouted},
        {of({255}, 3), Case::Unrouted},
    };
    for (int t = 10; t <= 17; ++t) cases.push_back({of({t}, 30), Case::Sliding});

    int block = 0, sliding = 0, unrouted = 0, echoes = 0, data = 0;
    for (const auto& c : cases) {
      send(c.datagram);
      if (!c.datagram.empty() && (c.datagram[0] == 1 || c.datagram[0] == 10 || c.datagram[0] == 11)) ++data;
      switch (c.where) {
        case Case::Block: ++block; break;
        case Case::Sliding: ++sliding; break;
        case Case::Unrouted: ++unrouted; break;
        case Case::Echo: {
          ++echoes;
          Bytes echo(64);
          timeval tv{5, 0};
          ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          ssize_t n;
          do {  // a receiving end also reports to the client now and then: skip those
            n = ::recv(client, echo.data(), echo.size(), 0);
          } while (n == 9 && echo[0] == 8);
          ASSERT_EQ(n, 17);
          EXPECT_EQ(echo[0], 19);
          EXPECT_TRUE(std::equal(echo.begin() + 1, echo.begin() + 17, c.datagram.begin() + 1));
          break;
        }
        case Case::Count:
          ASSERT_TRUE(eventually([&] { return reader.context.peer_count->load() == 42; }));
          break;
        case Case::Switch:
          ASSERT_TRUE(eventually([&] { return bool(reader.context.pending_switch->load()); }));
          break;
      }
    }
    const auto& stats = *reader.context.stats;
    ASSERT_TRUE(eventually([&] { return stats.received.load() == cases.size(); }));
    EXPECT_EQ(stats.unrouted.load(), static_cast<std::uint64_t>(unrouted));
    if (receiving) {
      EXPECT_EQ(reader.context.received->load(), static_cast<std::uint64_t>(data));
      auto sw = reader.context.pending_switch->swap({});
      ASSERT_TRUE(sw);
      EXPECT_EQ(sw->switch_seq, 7u);
      EXPECT_EQ(sw->code, LinkCode::Block);
    }
    int got_block = 0, got_sliding = 0;
    while (auto r = reader.context.block_queue->pop()) {
      EXPECT_TRUE(r->source == me);
      ++got_block;
    }
    while (reader.context.sliding_queue->pop()) ++got_sliding;
    EXPECT_EQ(got_block, block);
    EXPECT_EQ(got_sliding, sliding);
    EXPECT_EQ(stats.sliding.load(), static_cast<std::uint64_t>(sliding + echoes));
    std::vector<std::string> said;
    for (auto& l : lines.lines()) {
      if (l.find("no route") != std::string::npos) said.push_back(l);
    }
    ASSERT_EQ(said.size(), 1u) << "one no-route line per reader";
    EXPECT_EQ(said[0], "quenlor: demux has no route for a datagram from " + me.text() +
                           ", first byte 0, 0 bytes - it is being discarded\n");
    ::close(client);
  }
}

// A sending end answers only the checks of its own session, and records when
// the first of them came from its peer: a check of another session, or from
// elsewhere, opens no fence for the session's acknowledgements. It also
// records when the latest reader (a new nonce) first checked it.
// A sending end's own checks go to the sliding queue, for the end to answer
// in its turn; the first one from its peer is recorded, and so is each new
// nonce, while a dead predecessor's session is neither answered nor queued.
TEST(DemuxReader, TheFirstCheckOfItsOwnSessionFromItsPeerIsRecorded) {
  RunningReader reader(false);
  const int peer = bound_udp(), stranger = bound_udp();
  reader.context.answer_checks_of = 7;
  reader.context.peer = address_of(peer);
  reader.context.own_check_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader.context.own_checker_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader.start();
  const auto check = [&](int from, std::uint64_t session, std::uint64_t nonce = 1) {
    Bytes b = of({18}, 17);
    store_le<std::uint64_t>(&b[1], session);
    store_le<std::uint64_t>(&b[9], nonce);
    ASSERT_EQ(::sendto(from, b.data(), b.size(), 0, reader.address.get(), reader.address.size()), 17);
  };
  const auto answered = [&](int at) {
    Bytes echo(64);
    timeval tv{0, 300'000};
    ::setsockopt(at, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(at, echo.data(), echo.size(), 0) >= 17 && echo[0] == 19;
  };
  // Queued for the end, from where it came; never answered here.
  const auto queued = [&](int from) {
    std::optional<DemuxRecord> got;
    if (!eventually([&] { return (got = reader.context.sliding_queue->pop()).has_value(); }, 1000ms)) return false;
    return got->bytes.size() == 17 && got->bytes[0] == 18 && got->source == address_of(from);
  };
  check(stranger, 7);  // queued, but not the peer's: not recorded
  EXPECT_TRUE(queued(stranger));
  check(peer, 8);  // a dead predecessor's session: neither answered, queued nor recorded
  EXPECT_FALSE(answered(peer));
  EXPECT_FALSE(reader.context.sliding_queue->pop());
  EXPECT_EQ(reader.context.own_check_ns->load(), 0u);
  const std::uint64_t before = monotonic_ns();
  check(peer, 7);
  EXPECT_TRUE(queued(peer));
  const std::uint64_t first = reader.context.own_check_ns->load();
  EXPECT_GT(first + 1'000'000, before);  // the two clocks are read apart
  EXPECT_LE(first, monotonic_ns() + 1);
  EXPECT_EQ(reader.context.own_checker_ns->load(), first);
  check(peer, 7);  // later checks leave the first one's time
  EXPECT_TRUE(queued(peer));
  EXPECT_EQ(reader.context.own_check_ns->load(), first);
  EXPECT_EQ(reader.context.own_checker_ns->load(), first) << "the same reader";
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  check(peer, 7, 2);  // a reader newly at the peer's address
  EXPECT_TRUE(queued(peer));
  EXPECT_EQ(reader.context.own_check_ns->load(), first);
  EXPECT_GT(reader.context.own_checker_ns->load(), first);
  EXPECT_EQ(reader.context.stats->foreign_checks.load(), 1u);
  ::close(peer);
  ::close(stranger);
}

// A sending end whose peer's words come on a socket of their own: the reader
// queues those, and of what lands on the end's own socket (every other
// address's datagrams) only a check of the end's session; the rest is
// counted and dropped unread, and none of it came into the peer's room.
TEST(DemuxReader, ASendingEndTakesNothingButChecksFromStrangers) {
  const int end = bound_udp(), peer = bound_udp(), stranger = bound_udp();
  auto own = open_peer_socket(end, address_of(peer));
  ASSERT_TRUE(own) << own.error().text();
  DemuxContext context;
  context.link_start_ns = monotonic_ns();
  context.socket = std::make_shared<SharedSocket>(*own);
  context.strangers = std::make_shared<SharedSocket>(end);
  context.peer = address_of(peer);
  context.peer_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.answer_checks_of = 7;
  auto thread = spawn_demux_reader(context);
  ASSERT_TRUE(thread);
  const SocketAddress to = address_of(end);
  auto send = [&](int from, const Bytes& b) {
    ASSERT_EQ(::sendto(from, b.data(), b.size(), 0, to.get(), to.size()), static_cast<ssize_t>(b.size()));
  };
  auto check = [](std::uint64_t session) {
    Bytes b = of({18}, 17);
    store_le<std::uint64_t>(&b[1], session);
    return b;
  };
  for (const Bytes& b : {of({10}, 30), of({13, 5}, 13), of({4}, 6), of({1}, 20), of({8, 9}, 9), check(9),
                         of({0}, 41), check(7)}) {
    send(stranger, b);
  }
  send(peer, of({13, 6}, 13));
  send(peer, of({8, 42}, 9));
  std::vector<Bytes> queued;
  ASSERT_TRUE(eventually([&] {
    while (auto r = context.sliding_queue->pop()) queued.push_back(r->bytes);
    return queued.size() >= 2 && context.peer_count->load() == 42 && context.stats->strangers.load() == 8;
  }));
  std::this_thread::sleep_for(20ms);  // nothing more comes
  while (auto r = context.sliding_queue->pop()) queued.push_back(r->bytes);
  ASSERT_EQ(queued.size(), 2u);
  const Bytes ack = of({13, 6}, 13);
  EXPECT_TRUE(queued[0] == check(7) ? queued[1] == ack : queued[0] == ack && queued[1] == check(7));
  EXPECT_FALSE(context.block_queue->pop());
  EXPECT_EQ(context.stats->strangers_in_room.load(), 0u);
  EXPECT_EQ(context.stats->foreign_checks.load(), 1u);
  context.stop->store(true);
  thread->join();
  ::close(peer);
  ::close(stranger);
}

// A receiving end that follows a sender reads the socket connected to it
// first and queues its datagrams apart from strangers', which fill only their
// own bounded queues: a flood that filled the end's own socket before the
// reader started crowds none of the followed sender's out. Strangers are
// heard (a newcomer may be among them), but none of their announcements
// replaces the followed sender's before the end takes it.
TEST(DemuxReader, AReceivingEndQueuesItsFollowedSenderApartFromStrangers) {
  const int end = bound_udp(), sender = bound_udp(), stranger = bound_udp();
  auto heard = open_peer_socket(end, address_of(sender));
  ASSERT_TRUE(heard) << heard.error().text();
  DemuxContext context;
  context.link_start_ns = monotonic_ns();
  context.socket = std::make_shared<SharedSocket>(*heard);
  context.strangers = std::make_shared<SharedSocket>(end);
  context.sliding_queue = std::make_shared<DemuxQueue>(4);
  context.sliding_strangers = std::make_shared<DemuxQueue>(16);
  context.pending_switch = std::make_shared<OptionalSwapCell<CodeSwitch>>();
  context.received = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.report_to = std::make_shared<OptionalSwapCell<SocketAddress>>();
  context.report_to->store(make_shared_value<SocketAddress>(address_of(sender)));
  const SocketAddress to = address_of(end);
  auto send = [&](int from, const Bytes& b) {
    ASSERT_EQ(::sendto(from, b.data(), b.size(), 0, to.get(), to.size()), static_cast<ssize_t>(b.size()));
  };
  auto announcement = [](std::uint64_t at) {
    Bytes b = of({9}, 10);
    store_le<std::uint64_t>(&b[1], at);
    return b;
  };
  for (int i = 0; i < 100; ++i) send(stranger, of({10, 0xEE}, 30));
  for (int i = 0; i < 4; ++i) send(sender, of({10, i}, 30));
  send(sender, announcement(1));
  std::this_thread::sleep_for(20ms);
  auto thread = spawn_demux_reader(context);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(eventually([&] { return context.sliding_strangers->dropped() == 84; }));
  for (int i = 0; i < 4; ++i) {
    auto r = context.sliding_queue->pop();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->source, address_of(sender));
    EXPECT_EQ(r->bytes[1], i);
  }
  EXPECT_EQ(context.sliding_queue->dropped(), 0u);
  for (int i = 0; i < 16; ++i) {
    auto r = context.sliding_strangers->pop();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->source, address_of(stranger));
  }
  send(stranger, announcement(2));
  std::this_thread::sleep_for(20ms);
  auto taken = context.pending_switch->swap({});
  ASSERT_TRUE(taken && taken->source);
  EXPECT_EQ(*taken->source, address_of(sender));
  EXPECT_EQ(taken->switch_seq, 1u);
  send(stranger, announcement(3));  // nothing of the followed sender's waits now
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(taken = context.pending_switch->swap({})); }));
  ASSERT_TRUE(taken->source);
  EXPECT_EQ(*taken->source, address_of(stranger));
  context.stop->store(true);
  thread->join();
  ::close(sender);
  ::close(stranger);
}

// The count is of distinct data datagrams: copies the path made are routed
// (the codes drop them) but counted once, so they never make up for a loss;
// datagrams that differ anywhere in their headers or length all count.
TEST(DemuxReader, CopiesOfADatagramAreCountedOnce) {
  RunningReader reader(true);
  reader.start();
  const int client = bound_udp();
  const std::vector<Bytes> distinct = {of({10, 1, 0, 0, 0, 0, 0, 0, 0, 5}, 40), of({10, 1, 0, 0, 0, 0, 0, 0, 0, 6}, 40),
                                       of({10, 1, 0, 0, 0, 0, 0, 0, 0, 6}, 41), of({11, 1, 0, 0, 0, 0, 0, 0, 0, 5}, 40),
                                       of({1, 0, 0, 0, 0, 3}, 30), of({1, 0, 0, 0, 0, 3, 8, 2, 4}, 30)};
  std::size_t sent = 0;
  for (int copy = 0; copy < 3; ++copy) {
    for (const Bytes& b : distinct) {
      ASSERT_EQ(::sendto(client, b.data(), b.size(), 0, reader.address.get(), reader.address.size()),
                static_cast<ssize_t>(b.size()));
      ++sent;
    }
  }
  ASSERT_TRUE(eventually([&] { return reader.context.stats->received.load() == sent; }));
  EXPECT_EQ(reader.context.received->load(), distinct.size());
  int routed = 0;
  while (reader.context.sliding_queue->pop()) ++routed;
  while (reader.context.block_queue->pop()) ++routed;
  EXPECT_EQ(routed, static_cast<int>(sent));
  ::close(client);
}

TEST(DemuxReader, ADatagramLongerThanItsBufferIsDroppedNotCut) {
  RunningReader reader(true);
  reader.start();
  const int client = bound_udp();
  const Bytes big = of({10}, 3000);
  ::sendto(client, big.data(), big.size(), 0, reader.address.get(), reader.address.size());
  ASSERT_TRUE(eventually([&] { return reader.context.stats->truncated.load() == 1; }));
  EXPECT_FALSE(reader.context.sliding_queue->pop());
  EXPECT_EQ(reader.context.received->load(), 0u);
  ::close(client);
}

// With an injected clock: type-8 reports about every 50 ms to each peer heard,
// none once a peer has been silent for 30 s.
// A receiving end's reader on an injected clock that has heard one data
// datagram of `bytes` bytes from a socket of the test's.
struct HeardOnce {
  std::atomic<std::uint64_t> now{1'000'000'000};
  int peer = bound_udp();
  SocketAddress peer_address = address_of(peer);
  std::atomic<int> to_deliver{1};
  RunningReader reader{true};  // last: stopped before what its thread reads goes

  explicit HeardOnce(std::size_t bytes) {
    reader.context.clock_ns = [this] { return now.load(); };
    reader.context.receive = [this, bytes](std::span<std::uint8_t> buffer) -> std::expected<ReceivedDatagram, IoFailure> {
      if (to_deliver.load() > 0) {
        to_deliver.fetch_sub(1);
        buffer[0] = 10;
        return ReceivedDatagram{bytes, peer_address, std::nullopt, false};
      }
      return std::unexpected(IoFailure::fixed(IoErrorKind::WouldBlock, "nothing"));
    };
    reader.start();
  }
  ~HeardOnce() { ::close(peer); }
};

TEST(DemuxReader, ReportsToPeersUntilTheyFallSilent) {
  HeardOnce h(30);
  auto& now = h.now;
  const int peer = h.peer;
  ASSERT_TRUE(eventually([&] { return h.reader.context.received->load() == 1; }));

  auto reports_within = [&](std::chrono::milliseconds wait) {
    int n = 0;
    Bytes b(64);
    timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::recv(peer, b.data(), b.size(), 0) == 9) {
      EXPECT_EQ(b[0], 8);
      EXPECT_EQ(b[1], 1);  // the count of data datagrams received
      ++n;
    }
    return n;
  };
  // 49 ms on: not yet due. Then the count goes out; while it stays the same
  // and the peer says nothing more, it is repeated about every half of the
  // peer's silence (past 100 ms of it), at last once a second: at 99 ms, then
  // at 199 ms (quiet 199 ms), not at 149 ms nor at 249 ms.
  now += 49'000'000;
  EXPECT_EQ(reports_within(30ms), 0);
  now += 50'000'000;
  EXPECT_EQ(reports_within(200ms), 1);
  for (const int expected : {0, 1, 0}) {
    now += 50'000'000;
    EXPECT_EQ(reports_within(expected != 0 ? 200ms : 30ms), expected) << now;
  }
  now += 2'000'000'000;
  EXPECT_EQ(reports_within(200ms), 1);
  // 30 s after it was last heard the peer is forgotten.
  now += 30'000'000'000;
  EXPECT_EQ(reports_within(100ms), 0);
  now += 50'000'000;
  EXPECT_EQ(reports_within(100ms), 0);
}

// A source heard once with 9 bytes (perhaps forged) is sent at most 27 bytes
// of reports, not one a second for 30 s.
TEST(DemuxReader, ReportsToAPeerStayWithinThreeTimesWhatItSent) {
  HeardOnce h(9);
  ASSERT_TRUE(eventually([&] { return h.reader.context.received->load() == 1; }));
  int reports = 0;
  Bytes b(64);
  timeval tv{0, 100'000};
  ::setsockopt(h.peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int step = 0; step < 10; ++step) {
    h.now += 1'000'000'000;
    while (::recv(h.peer, b.data(), b.size(), 0) == 9) ++reports;
  }
  EXPECT_EQ(reports, 3);
}

// A count goes out once the socket has just been emptied, so it holds what
// arrived while the thread was kept from reading: the backlog found after a
// 0.3 s break is reported whole. Only a flood that keeps the thread reading
// for a whole period gets a count from the middle of it.
TEST(DemuxReader, ACountGoesOutOnceTheSocketIsEmptied) {
  std::atomic<std::uint64_t> now{1'000'000'000};
  std::atomic<int> calls{0};
  const int peer = bound_udp();
  const SocketAddress peer_address = address_of(peer);
  RunningReader reader(true);
  reader.context.clock_ns = [&] { return now.load(); };
  reader.context.receive = [&](std::span<std::uint8_t> buffer) -> std::expected<ReceivedDatagram, IoFailure> {
    const int k = calls++;
    const auto datagram = [&] {
      buffer[0] = 10;
      std::memcpy(&buffer[9], &k, sizeof k);  // its own sequence number: not a copy
      return ReceivedDatagram{30, peer_address, std::nullopt, false};
    };
    if (k == 0) return datagram();
    if (k < 5) return std::unexpected(IoFailure::fixed(IoErrorKind::WouldBlock, "empty"));
    if (k == 5) now += 300'000'000;                // kept from reading for 0.3 s
    if (k < 105) return datagram();                // then the backlog of 100
    if (k < 110) return std::unexpected(IoFailure::fixed(IoErrorKind::WouldBlock, "empty"));
    now += 1'000'000;                              // then a flood, a datagram a millisecond
    return datagram();
  };
  reader.start();
  auto next_report = [&]() -> std::uint64_t {
    Bytes b(64);
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(peer, b.data(), b.size(), 0);
    EXPECT_EQ(n, 9);
    return parse_received_count(std::span(b.data(), 9)).value_or(0);
  };
  EXPECT_EQ(next_report(), 101u);
  const std::uint64_t mid_flood = next_report();
  EXPECT_GT(mid_flood, 101u + 45);  // a period of the flood read first
  EXPECT_LT(mid_flood, 101u + 60);
  ::close(peer);
}

TEST(DemuxReader, ErrorAndRecoveredLinesOncePerEpisode) {
  CapturedLines lines;
  RunningReader reader(false);
  std::atomic<int> call{0};
  reader.context.receive = [&](std::span<std::uint8_t> buffer) -> std::expected<ReceivedDatagram, IoFailure> {
    const int n = call.fetch_add(1);
    if (n < 2) return std::unexpected(IoFailure::from_errno(ECONNREFUSED));
    if (n == 2) {
      buffer[0] = 1;
      return ReceivedDatagram{5, SocketAddress(), std::nullopt, false};
    }
    return std::unexpected(IoFailure::fixed(IoErrorKind::WouldBlock, "nothing"));
  };
  reader.start();
  ASSERT_TRUE(eventually([&] { return call.load() > 4; }));
  const auto said = lines.lines();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "quenlor: demux reader socket error: Connection refused (os error 111)\n");
  EXPECT_EQ(said[1], "quenlor: demux reader socket recovered\n");
  EXPECT_EQ(reader.context.stats->errors.load(), 2u);
}

TEST(DemuxReader, AFailureOfItsOwnLoopIsReportedAndEndsTheReader) {
  CapturedLines lines;
  RunningReader reader(true);
  reader.context.receive = [](std::span<std::uint8_t>) -> std::expected<ReceivedDatagram, IoFailure> {
    throw std::runtime_error("boom");
  };
  reader.start();
  ASSERT_TRUE(eventually([&] { return !reader.context.stats->alive.load(); }));
  reader.thread.join();
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"quenlor: demux reader exited without a stop request\n",
                                                    "quenlor: demux reader panicked: boom\n"}));
}

TEST(DemuxReader, StopsWhenAsked) {
  RunningReader reader(true);
  reader.start();
  ASSERT_TRUE(reader.context.stats->alive.load());
  reader.context.stop->store(true);
  reader.thread.join();
  EXPECT_FALSE(reader.context.stats->alive.load());
}

TEST(DemuxReader, ARefusedThreadIsTheSystemsErrorAndLeavesTheReaderNotAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "a thread refused for a user's process limit needs root to become that user";
  const pid_t child = quenlor::testing::fork_child_refused_threads([] {
    RunningReader reader(true);
    auto thread = spawn_demux_reader(reader.context);
    if (thread) return 1;
    if (thread.error().os_code() != EAGAIN || !thread.error().text().starts_with("failed to spawn thread: ")) return 2;
    return reader.context.stats->alive.load() ? 3 : 0;
  });
  EXPECT_EQ(quenlor::testing::wait_child(child), 0);  // not a crash on what went into the refused thread
}
