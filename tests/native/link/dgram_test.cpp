// The link's datagram socket, its three back ends, and the demux queue.
#include "vrel/link/dgram.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/link_support.hpp"
#include "test_support.hpp"
#include "vrel/link/io_uring.hpp"
#include "vrel/link/link_env.hpp"

using namespace quenlor;
using Bytes = std::vector<std::uint8_t>;
using quenlor::testing::address_of;
using quenlor::testing::CapturedLines;
using quenlor::testing::loopback_udp;
using quenlor::testing::recv_waiting;

namespace {

// Nonblocking is asked for where a test polls: on an empty socket the receive must return
// WouldBlock at once, so that the retry loop and not the kernel decides how long to wait.
int bound_udp(bool nonblocking = false) { return loopback_udp({.nonblocking = nonblocking}); }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer getenv returned. A null value unsets the variable, which the tests use for the case
  // where nothing was chosen.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was unset before goes back to unset, not to an empty string.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(DemuxQueue, FourPushersAndFourPoppersLoseAndRepeatNothing) {
  // A quarter of the total for each pusher: 2,500,000 records, or 250,000 in a sanitized build.
  const std::uint64_t per_pusher = (quenlor::testing::kSanitized ? 1'000'000 : 10'000'000) / 4;
  // Far smaller than the number of records, so pushers can meet a full queue and have to retry.
  DemuxQueue queue(1024);
  std::atomic<int> pushers_done{0};
  // Each popper writes only its own row, so the rows need no lock; the same holds for counts
  // below.
  std::vector<std::vector<std::uint64_t>> seen(4, std::vector<std::uint64_t>(4, 0));  // [popper][pusher] next seq
  std::atomic<std::uint64_t> popped{0};
  std::atomic<bool> order_broken{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    // The index is captured by value, since the loop variable changes while the thread runs.
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < per_pusher; ++i) {
        // The byte names the pusher, and the receive time is borrowed to carry the sequence
        // number. The record is built once, outside the retry loop, so a refused try_push must
        // leave it intact.
        DemuxRecord r{{static_cast<std::uint8_t>(p)}, {}, i};
        while (!queue.try_push(r)) std::this_thread::yield();
      }
      pushers_done.fetch_add(1);
    });
  }
  std::vector<std::vector<std::uint64_t>> counts(4, std::vector<std::uint64_t>(4, 0));
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      for (;;) {
        auto r = queue.pop();
        if (!r) {
          // An empty pop alone does not mean the end: a pusher may be slow, or another popper may
          // not have counted its record yet. Both conditions must hold. A lost record would leave
          // the total short, so it would show as a test that does not finish.
          if (pushers_done.load() == 4 && popped.load() == 4 * per_pusher) return;
          std::this_thread::yield();
          continue;
        }
        const int p = r->bytes[0];
        // Each popper sees every pusher's records in the order they were pushed.
        if (*r->received_ns < seen[c][p]) order_broken = true;
        // Stores the lowest number still acceptable: after record 5 it is 6, so a second 5 or a
        // late 4 breaks the order, while a gap is fine because other poppers took those records.
        seen[c][p] = *r->received_ns + 1;
        ++counts[c][p];
        popped.fetch_add(1);
      }
    });
  }
  // Joining first makes the plain, unlocked counts safe to read here.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(order_broken);
  for (int p = 0; p < 4; ++p) {
    std::uint64_t total = 0;
    for (int c = 0; c < 4; ++c) total += counts[c][p];
    EXPECT_EQ(total, per_pusher) << "pusher " << p;  // with the order check: none lost, none twice
  }
  // A failed try_push is not a drop, however often the pushers had to retry; push, in the next
  // test, does count one.
  EXPECT_EQ(queue.dropped(), 0u);
}

TEST(DemuxQueue, AFullQueueDropsAndCounts) {
  DemuxQueue queue(3);  // rounded up to 4
  ASSERT_EQ(queue.depth(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.push(DemuxRecord{{static_cast<std::uint8_t>(i)}, {}, {}}));
  // The newcomer is the one refused, not the oldest record: the pops below still give 0 to 3 in
  // order.
  EXPECT_FALSE(queue.push(DemuxRecord{{9}, {}, {}}));
  EXPECT_EQ(queue.dropped(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.pop()->bytes[0], i);
  EXPECT_FALSE(queue.pop());
}

// One table over the three back ends on loopback.
TEST(DgramSocket, EveryBackEndSendsAndReceivesWithSourceAndTime) {
  struct Case {
    const char* choice;
    DgramSocket::Backend want;
  };
  // For demux the choice is only a label in the trace, as that back end is built directly and not
  // through the environment. A null choice leaves the variable unset, which must give the ring.
  for (const Case& c : {Case{"udp", DgramSocket::Backend::Udp}, Case{nullptr, DgramSocket::Backend::IoUring},
                        Case{"demux", DgramSocket::Backend::Demux}}) {
    SCOPED_TRACE(c.choice ? c.choice : "unset");
    const int peer_fd = bound_udp();
    const int own_fd = bound_udp(true);
    const SocketAddress own = address_of(own_fd), peer = address_of(peer_fd);
    std::shared_ptr<DemuxQueue> queue;
    std::optional<DgramSocket> sock;
    if (c.want == DgramSocket::Backend::Demux) {
      queue = std::make_shared<DemuxQueue>();
      const int on = 1;  // as a link end's open does for its reader
      ::setsockopt(own_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      sock = DgramSocket::demux(std::make_shared<SharedSocket>(own_fd), queue);
    } else {
      // The variable is needed only while open runs; the old value is back before the socket is
      // used.
      ScopedEnv env("QUENLOR_DGRAM", c.choice);
      sock = DgramSocket::open(own_fd);
    }
    ASSERT_EQ(sock->backend(), c.want);

    // Out: to the peer.
    const Bytes hundred(100, 0x5A);
    ASSERT_EQ(sock->send_to(hundred, peer), 100u);
    Bytes got(200);
    EXPECT_EQ(recv_waiting(peer_fd, got.data(), got.size()), 100);

    // In: from the peer, read into 50 bytes.
    auto wait_meta = [&](std::span<std::uint8_t> into) {
      // Up to 2,000 tries a millisecond apart, about two seconds at least, then one last attempt
      // whose result is returned as it is. An error other than WouldBlock ends the wait at once.
      for (int tries = 0; tries < 2000; ++tries) {
        if (queue) {  // the reader thread's part, done by hand here
          Bytes in(2048);
          // Read into 2,048 bytes, so the whole datagram enters the queue and the cut to 50 bytes
          // is left to recv_meta, as the test wants.
          auto r = recv_with_source(own_fd, in, nullptr);
          if (r) queue->push(DemuxRecord{Bytes(in.begin(), in.begin() + r->size), r->source, r->received_ns});
        }
        auto r = sock->recv_meta(into);
        if (r || r.error().kind() != IoErrorKind::WouldBlock) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return sock->recv_meta(into);
    };
    ASSERT_EQ(::sendto(peer_fd, hundred.data(), 100, 0, own.get(), own.size()), 100);
    Bytes fifty(50);
    auto r = wait_meta(fifty);
    ASSERT_TRUE(r) << r.error().text();
    // The size is that of the bytes delivered, not the 100 that were sent, on all three back ends.
    EXPECT_EQ(r->size, 50u);
    EXPECT_TRUE(r->source == peer);
    EXPECT_TRUE(r->received_ns.has_value());

    // Frame cap: only the ring refuses a datagram over 2,048 bytes.
    const Bytes big(2049, 1);
    auto sent = sock->send_to(big, peer);
    if (c.want == DgramSocket::Backend::IoUring) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text(), "datagram exceeds frame cap");
    } else {
      EXPECT_EQ(sent.value_or(0), 2049u);
    }
    if (c.want == DgramSocket::Backend::Demux) {
      EXPECT_EQ(sock->send(hundred).error().text(), "demux send before connect");
      auto empty = sock->recv(fifty);
      EXPECT_EQ(empty.error().kind(), IoErrorKind::WouldBlock);
      EXPECT_EQ(empty.error().text(), "demux queue empty");
      ASSERT_TRUE(sock->connect(peer));
      EXPECT_EQ(sock->send(hundred).value_or(0), 100u);
      EXPECT_GE(sock->receive_attempts(), sock->datagrams_taken());
      // Only the datagram read above counts as taken; the receive that found the queue empty does
      // not.
      EXPECT_EQ(sock->datagrams_taken(), 1u);
    }
    if (c.want == DgramSocket::Backend::IoUring) {
      EXPECT_EQ(sock->send(hundred).error().kind(), IoErrorKind::Unsupported);
    }
    sock.reset();
    ::close(peer_fd);
  }
}

// The data-sent count behind the link's loss figure: a data datagram (types
// 1, 10, 11) counts once the socket has taken it; one the socket refused never
// left, and counting it would read as loss. Other types never count.
TEST(DgramSocket, TheDemuxBackEndCountsTheDataDatagramsTheSocketTook) {
  const int peer = bound_udp();
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  DgramSocket sock = DgramSocket::demux(std::make_shared<SharedSocket>(bound_udp(true)),
                                        std::make_shared<DemuxQueue>(), sent);
  const SocketAddress to = address_of(peer);
  // Five sends, of which types 1, 10 and 11 count and 4 and 12 do not, hence 3.
  for (std::uint8_t type : {1, 10, 11, 4, 12}) ASSERT_TRUE(sock.send_to(Bytes(20, type), to));
  EXPECT_EQ(sent->load(), 3u);
  // Type 10 would count if it were sent, so an unchanged 3 shows that the count follows the
  // socket's result.
  const auto refused = sock.send_to(Bytes(70'000, 10), to);  // longer than a UDP datagram holds
  ASSERT_FALSE(refused);
  EXPECT_EQ(sent->load(), 3u);
  ::close(peer);
}

// A Demux back end with a queue of strangers' datagrams takes them only once
// its own queue is empty, however long they have waited.
TEST(DgramSocket, TheDemuxBackEndTakesStrangersOnlyOnceItsOwnQueueIsEmpty) {
  auto own = std::make_shared<DemuxQueue>(), strangers = std::make_shared<DemuxQueue>();
  DgramSocket sock = DgramSocket::demux(std::make_shared<SharedSocket>(bound_udp(true)), own, nullptr, nullptr,
                                        strangers);
  const int other = bound_udp();
  const SocketAddress from = address_of(other);
  // The stranger's record is pushed first, so plain arrival order would give 1, 2, 3 instead of 2,
  // 3, 1.
  strangers->push({Bytes{1}, from, std::nullopt});
  own->push({Bytes{2}, from, std::nullopt});
  own->push({Bytes{3}, from, std::nullopt});
  Bytes buf(8);
  for (std::uint8_t want : {2, 3, 1}) {
    auto got = sock.recv(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(buf[0], want);
  }
  EXPECT_FALSE(sock.recv(buf));
  ::close(other);
}

TEST(DgramSocket, ASourceThatIsNotIpIsRefused) {
  // A Unix socket pair delivers a real datagram whose source address has no IP family, so the
  // receive fails on the source and not for want of data.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  Bytes buf(16);
  auto r = recv_with_source(pair[0], buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().text(), "non-IP source");
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(DgramSocket, IoUringFailureFallsBackAndSaysSoOnlyWhenAskedFor) {
  io_uring_refuse_for_tests(true);
  struct Case {
    const char* choice;
    bool says;
  };
  // An unknown value falls back as silently as an unset one; only an explicit request for the ring
  // earns a line.
  for (const Case& c : {Case{nullptr, false}, Case{"anything", false}, Case{"iouring", true}}) {
    SCOPED_TRACE(c.choice ? c.choice : "unset");
    CapturedLines lines;
    ScopedEnv env("QUENLOR_DGRAM", c.choice);
    auto sock = DgramSocket::open(bound_udp());
    EXPECT_EQ(sock.backend(), DgramSocket::Backend::Udp);
    if (c.says) {
      ASSERT_EQ(lines.lines().size(), 1u);
      EXPECT_EQ(lines.lines()[0],
                "QUENLOR_DGRAM=iouring requested but the ring is unavailable (Function not implemented (os error 38)); "
                "using plain UDP\n");
    } else {
      EXPECT_TRUE(lines.lines().empty());
    }
  }
  // The refusal outlasts the sockets opened under it, so it is lifted here; the check below also
  // needs it off, to show that udp avoids a ring that is no longer refused.
  io_uring_refuse_for_tests(false);

  const auto before = io_uring_open_attempts();
  ScopedEnv env("QUENLOR_DGRAM", "udp");
  auto sock = DgramSocket::open(bound_udp());
  EXPECT_EQ(sock.backend(), DgramSocket::Backend::Udp);
  EXPECT_EQ(io_uring_open_attempts(), before) << "udp never touches io_uring";
}

TEST(DgramSocket, SegmentedSendsArriveAsSegments) {
  const int peer_fd = bound_udp();
  const SocketAddress peer = address_of(peer_fd);
  ScopedEnv env("QUENLOR_DGRAM", "udp");
  auto sock = DgramSocket::open(bound_udp(true));
  const Bytes train(300, 7);
  ASSERT_TRUE(sock.send_segmented(train, 100, peer));
  Bytes got(2048);
  // The buffer could hold all 300 bytes, so reading 100 each time shows that three separate
  // datagrams arrived.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(::recv(peer_fd, got.data(), got.size(), 0), 100);
  ::close(peer_fd);
}
