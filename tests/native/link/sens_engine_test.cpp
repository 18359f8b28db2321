// The link's two engines end to end on loopback, through a small relay whose
// loss the test changes while items flow: fixed codes never switch, the
// automatic code switches on loss and back, a blackout latches the block
// code, lost announcements are repeated, a dead reader ends the block code's
// wait, strangers change nothing, a sender started again is followed, a
// million items cross every switch exactly once, in order, blocks unacknowledged
// at a switch back are still repaired or reported, an idle sender's
// items all arrive, finishing waits for the last acknowledgement, and sends
// from the caller's thread race the reader thread's service safely.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <thread>

#include "link_support.hpp"
#include "test_support.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/sens_engine_receiver.hpp"
#include "vrel/link/sens_engine_sender.hpp"

namespace quenlor {
namespace {

using namespace std::chrono_literals;
using testing::address_of;
using testing::loopback_udp;

// Forwards sender -> receiver and back, dropping a share of the forward data
// datagrams, everything during a blackout, the first announcements, and what
// a test's own rule drops; the rule may also rewrite a datagram on its way.
// A blackout lasts until the sender announces its switch to the block code:
// a sliding code is stalled 0.75 s after its window fills, and how long
// filling the window takes depends on how much processor the sending thread
// gets (on two loaded processors well past a second).
class Relay {
 public:
  // Answers whether to forward the datagram (its bytes may be changed).
  using Rule = std::function<bool(std::vector<std::uint8_t>& datagram, bool forward)>;

  std::atomic<int> loss_percent{0};
  std::atomic<bool> blackout{false};  // until the sender announces the block code
  std::atomic<int> drop_announcements{0};
  std::atomic<std::uint64_t> announcements_seen{0};

  // Before any traffic: the relay reads the rule once it is published.
  void set_rule(Rule rule) {
    rule_ = std::move(rule);
    has_rule_.store(true, std::memory_order_release);
  }

  explicit Relay(SocketAddress receiver) : receiver_(receiver) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
  }
  SocketAddress address() const { return address_of(front_); }

 private:
  void run() {
    std::vector<std::uint8_t> buf(4096);
    std::mt19937 rng(7);
    std::optional<SocketAddress> sender;
    while (!stop_) {
      pollfd p{front_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto source = SocketAddress::from(reinterpret_cast<sockaddr*>(&from), len).value();
      const bool forward = !(source == receiver_);
      if (blackout) {
        // The announcement that ends it goes on as any other.
        const auto s = forward && buf[0] == kCodeSwitchType
                           ? parse_code_switch(std::span(buf).first(static_cast<std::size_t>(n)))
                           : std::nullopt;
        if (!s || s->code != LinkCode::Block) continue;
        blackout = false;
      }
      if (has_rule_.load(std::memory_order_acquire)) {
        std::vector<std::uint8_t> datagram(buf.begin(), buf.begin() + n);
        if (!rule_(datagram, forward)) continue;
        std::copy(datagram.begin(), datagram.end(), buf.begin());
        n = static_cast<ssize_t>(datagram.size());
      }
      if (forward) {
        sender = source;
        if (buf[0] == kCodeSwitchType) {
          ++announcements_seen;
          if (drop_announcements > 0) {
            --drop_announcements;
            continue;
          }
        }
        if (is_data_datagram(buf[0]) && static_cast<int>(rng() % 100) < loss_percent) continue;
        ::sendto(front_, buf.data(), n, 0, receiver_.get(), receiver_.size());
      } else if (sender) {
        ::sendto(front_, buf.data(), n, 0, sender->get(), sender->size());
      }
    }
  }

  SocketAddress receiver_;
  int front_ = loopback_udp({.receive_buffer = 8 << 20});
  Rule rule_;
  std::atomic<bool> has_rule_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `up_threshold` 0 and `down_threshold` 255: the automatic code switches up
// and back whatever the loss.
SensLinkConfig config_for(LinkCodeSetting code, std::size_t max_item = 100, std::uint64_t data_shards = 8,
                          std::uint8_t up_threshold = 38, std::uint8_t down_threshold = 26) {
  SensLinkConfig c;
  c.symbol_size = max_item + 2;
  c.block_data_shards = data_shards;
  c.up_threshold = up_threshold;
  c.down_threshold = down_threshold;
  c.code = code;
  return c;
}

SensEngineSetup quiet_setup(std::uint64_t room_limit_ns = 10'000'000'000) {
  SensEngineSetup s;
  s.sensor = std::make_unique<testing::QuietLinkSensor>();
  s.watch_net_events = false;
  s.ack_wait_limit_ns = room_limit_ns;
  return s;
}

// The item of sequence i: its length varies from 0 to the link's maximum.
std::vector<std::uint8_t> item_for(std::uint64_t i, std::size_t max_item) {
  std::vector<std::uint8_t> v(i * 7919 % (max_item + 1));
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<std::uint8_t>(i + j * 31);
  return v;
}

// Polls on its own thread and checks that item i arrives i-th.
struct Reader {
  std::unique_ptr<SensLinkReceiver> engine;
  std::size_t max_item;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> wrong{false};
  std::atomic<bool> stop{false};
  std::string first_fault;
  std::thread thread;

  // `first`: the item it should hand out first (a reader opened mid-stream).
  Reader(std::unique_ptr<SensLinkReceiver> e, std::size_t max, std::uint64_t first = 0)
      : engine(std::move(e)), max_item(max), received(first) {
    thread = std::thread([this] {
      while (!stop) {
        auto got = engine->poll();
        if (!got) {
          first_fault = got.error().text();
          wrong = true;
          return;
        }
        for (auto& it : *got) {
          const std::uint64_t i = received.load();
          if (it.bytes != item_for(i, max_item) && !wrong.exchange(true)) {
            first_fault = "item " + std::to_string(i) + " differs (" + std::to_string(it.bytes.size()) + " bytes)";
          }
          received = i + 1;
        }
      }
    });
  }
  ~Reader() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // What the reader has received: the polling thread counts an item after the
  // poll that acknowledged it, so a count taken just after a sender's finish
  // may need a moment.
  bool wait_for(std::uint64_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received < n && !wrong && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return received == n && !wrong;
  }
};

struct Link {
  std::size_t max_item;
  int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  SocketAddress receiver_address = address_of(receiver_fd);
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Reader> reader;
  std::unique_ptr<SensLinkSender> sender;

  Link(LinkCodeSetting code, std::size_t max = 100, std::uint64_t room_limit_ns = 10'000'000'000,
       std::uint64_t data_shards = 8, std::uint8_t up_threshold = 38, std::uint8_t down_threshold = 26)
      : max_item(max) {
    relay = std::make_unique<Relay>(receiver_address);
    const SensLinkConfig config = config_for(code, max, data_shards, up_threshold, down_threshold);
    reader = std::make_unique<Reader>(SensLinkReceiver::open(receiver_fd, config, quiet_setup()).value(), max);
    sender = SensLinkSender::open(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20}), relay->address(),
                                  config, quiet_setup(room_limit_ns))
                 .value();
  }
  // Sends items from `next` on, pausing 200 µs after every `burst` (about one
  // per 20 µs at 16), until `done` or the limit.
  template <class Done>
  std::uint64_t send_until(std::uint64_t next, Done done, std::chrono::milliseconds limit, std::uint64_t burst = 16) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      auto sent = sender->send_item(item_for(next, max_item));
      EXPECT_TRUE(sent) << sent.error().text();
      if (!sent) break;
      ++next;
      if (next % burst == 0) std::this_thread::sleep_for(200us);
    }
    return next;
  }
  std::uint64_t send_until_delivered(std::uint64_t next) {
    return send_until(next, [&] { return reader->received == sender->items(); }, 5s);
  }
};

TEST(SensEngine, FixedCodesNeverSwitchAndDeliverEveryItemOnce) {
  for (auto code : {LinkCodeSetting::Sliding, LinkCodeSetting::Block}) {
    Link link(code);
    link.relay->loss_percent = 5;
    const std::uint64_t n = 20'000;
    link.send_until(0, [&] { return false; }, 400ms);
    const std::uint64_t sent = link.send_until(link.sender->items(), [&] { return link.sender->items() >= n; }, 20s);
    // Then a little more, until everything sent has arrived.
    link.send_until_delivered(sent);
    EXPECT_TRUE(link.reader->wait_for(link.sender->items(), 20s))
        << link.reader->received << " of " << link.sender->items() << ": " << link.reader->first_fault;
    link.reader->finish();
    EXPECT_EQ(link.sender->switches(), 0u);
    EXPECT_EQ(link.reader->engine->switches(), 0u);
    const LinkCode expected = code == LinkCodeSetting::Block ? LinkCode::Block : LinkCode::Sliding;
    EXPECT_EQ(link.sender->code(), expected);
    EXPECT_EQ(link.reader->engine->code(), expected);
  }
}

TEST(SensEngine, AutomaticSwitchesOnLossAndBackWithNothingLostOrTwice) {
  Link link(LinkCodeSetting::Automatic, 300);
  std::uint64_t next = link.send_until(0, [] { return false; }, 1200ms);
  EXPECT_EQ(link.sender->code(), LinkCode::Sliding);
  link.relay->loss_percent = 20;
  next = link.send_until(next, [&] { return link.sender->code() == LinkCode::Block; }, 15s);
  ASSERT_EQ(link.sender->code(), LinkCode::Block);
  ASSERT_GT(*link.sender->loss(), 38.0 / 256);
  link.relay->loss_percent = 0;
  next = link.send_until(next, [&] { return link.sender->code() == LinkCode::Sliding; }, 15s);
  ASSERT_EQ(link.sender->code(), LinkCode::Sliding);
  EXPECT_EQ(link.sender->switches(), 2u);
  next = link.send_until(next, [] { return false; }, 300ms);
  EXPECT_TRUE(link.reader->wait_for(next, 20s)) << link.reader->received << " of " << next << ": "
                                                << link.reader->first_fault;
  link.reader->finish();
  EXPECT_EQ(link.reader->engine->switches(), 2u);
  EXPECT_EQ(link.reader->engine->code(), LinkCode::Sliding);
  EXPECT_EQ(link.reader->engine->counters().foreign_items, 0u);
}

// A reader that counts what reaches it and reports that count less what the
// test says it has not had yet: items held up on the way, or lost.
struct CountingReader {
  int fd = loopback_udp({.receive_timeout = {0, 5'000}, .receive_buffer = 8 << 20});
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> missing{0};  // under the true count in every report
  std::atomic<bool> stop{false};
  std::optional<SocketAddress> sender;
  std::thread thread{[this] { run(); }};

  ~CountingReader() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  void run() {
    std::vector<std::uint8_t> buf(4096);
    auto last_report = std::chrono::steady_clock::now();
    while (!stop) {
      // Everything that has reached the socket is counted before a report, as a reader
      // that ran late would: a count taken with datagrams still queued would read them
      // as lost.
      for (int flags = 0;; flags = MSG_DONTWAIT) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (n > 0 && is_data_datagram(buf[0])) {
          ++received;
          sender = SocketAddress::from(reinterpret_cast<sockaddr*>(&from), len).value();
        }
        if (stop) break;
      }
      if (sender && std::chrono::steady_clock::now() - last_report >= 20ms) {
        last_report = std::chrono::steady_clock::now();
        const auto report = received_count_datagram(received - std::min(missing.load(), received.load()));
        ::sendto(fd, report.data(), report.size(), 0, sender->get(), sender->size());
      }
    }
  }
};

// A sliding-code sender to a counting reader, sending about an item a
// millisecond. Nothing is acknowledged here: the in-flight limit leaves room for
// every item a test takes.
struct SendsToACountingReader {
  std::unique_ptr<SensLinkSender> sender;
  std::uint64_t next = 0;

  explicit SendsToACountingReader(const CountingReader& reader) {
    SensLinkConfig config = config_for(LinkCodeSetting::Sliding, 64);
    config.in_flight_limit = 1 << 16;
    sender = SensLinkSender::open(loopback_udp({.nonblocking = true}), address_of(reader.fd), config, quiet_setup())
                 .value();
  }
  // Until `done` or the limit.
  template <class Done>
  void until(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(sender->send_item(item_for(next++, 64)));
      std::this_thread::sleep_for(1ms);
    }
  }
};

// A shortfall in the reader's count that a later count covers was delay:
// the figure takes it back to 0. One that stays is loss, and stays read.
TEST(SensEngine, TheLossFigureTakesBackADelayAndKeepsALoss) {
  CountingReader reader;
  SendsToACountingReader sends(reader);
  const auto& sender = sends.sender;
  const auto send_until = [&](auto done) { sends.until(done, 10s); };
  send_until([&] { return sender->loss().has_value(); });
  ASSERT_EQ(sender->loss(), 0.0);
  reader.missing = 150;  // held up on the way, past every allowance
  send_until([&] { return sender->loss().value_or(0) > 0; });
  ASSERT_GT(sender->loss().value_or(0), 0.0);
  reader.missing = 0;  // and then they arrive
  send_until([&] { return sender->loss() == 0.0; });
  ASSERT_EQ(sender->loss(), 0.0);
  // Lost for good: 150 now, then one datagram in ten.
  const std::uint64_t from = reader.received;
  reader.missing = 150;
  send_until([&] {
    reader.missing = 150 + (reader.received - from) / 10;
    return sender->loss().value_or(0) > 0.05;
  });
  EXPECT_GT(sender->loss().value_or(0), 0.05);
}

// A reader started again on its port counts from nothing. The figure reads on
// from its new count at once: it neither stands where it was until the new
// count passes the old one, nor then takes all the old reader counted as lost.
TEST(SensEngine, TheLossFigureReadsOnFromAReaderCountingAfresh) {
  CountingReader reader;
  SendsToACountingReader sends(reader);
  const auto& sender = sends.sender;
  const auto send_until = [&](auto done) { sends.until(done, 20s); };
  // A figure of a few hundredths (one datagram in ten lost), over an old count of
  // a few thousand.
  send_until([&] { return sender->loss().has_value(); });
  const std::uint64_t from = reader.received;
  send_until([&] {
    reader.missing = (reader.received - from) / 10;
    return sender->loss().value_or(0) > 0.05 && reader.received >= 3000;
  });
  const double before = sender->loss().value_or(0);
  ASSERT_GT(before, 0.05);
  const std::uint64_t old_count = reader.received;
  reader.received = 0;
  reader.missing = 0;
  send_until([&] { return sender->loss().value_or(0) < before || reader.received >= old_count; });
  EXPECT_LT(sender->loss().value_or(0), before);
  EXPECT_LT(reader.received, old_count) << "the figure stood until the new count passed the old one";
  // The old reader's count read as lost would put the figure near 1.
  send_until([&] { return reader.received >= old_count + 500; });
  EXPECT_LT(sender->loss().value_or(1), 0.5) << "the old reader's count was read as lost";
}

TEST(SensEngine, BlackoutLatchesTheBlockCodeAndLostAnnouncementsAreRepeated) {
  Link link(LinkCodeSetting::Automatic, 64);
  std::uint64_t next = link.send_until(0, [] { return false; }, 300ms);
  link.relay->drop_announcements = 12;  // all six first attempts and six repeats
  link.relay->blackout = true;
  next = link.send_until(next, [&] { return link.sender->code() == LinkCode::Block; }, 20s);
  ASSERT_EQ(link.sender->code(), LinkCode::Block);
  EXPECT_TRUE(link.sender->stall_latched());
  // A clean path afterwards: the latch keeps the block code.
  next = link.send_until(next, [] { return false; }, 2500ms);
  next = link.send_until_delivered(next);
  EXPECT_EQ(link.sender->code(), LinkCode::Block);
  EXPECT_EQ(link.sender->switches(), 1u);
  EXPECT_TRUE(link.reader->wait_for(next, 20s)) << link.reader->received << " of " << next << ": "
                                                << link.reader->first_fault;
  link.reader->finish();
  EXPECT_EQ(link.reader->engine->code(), LinkCode::Block);
  EXPECT_GT(link.relay->announcements_seen.load(), 12u);
}

// A reader that is gone acknowledges nothing more: a send that waits for room
// fails once the limit has passed without an acknowledgement, on both fixed
// codes (the sliding code's stall alone would wait on for ever).
TEST(SensEngine, ADeadReaderEndsAFixedCodesWaitInTime) {
  for (const LinkCodeSetting code : {LinkCodeSetting::Block, LinkCodeSetting::Sliding}) {
    SCOPED_TRACE(static_cast<int>(code));
    Link link(code, 64, 1'000'000'000);
    link.send_until(0, [] { return false; }, 100ms);
    link.reader.reset();  // the reader is gone
    const auto start = std::chrono::steady_clock::now();
    std::optional<IoFailure> failure;
    for (std::uint64_t i = 0; i < 100'000 && !failure; ++i) {
      if (auto s = link.sender->send_item(item_for(i, 64)); !s) failure = s.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), IoErrorKind::TimedOut);
    EXPECT_NE(failure->text().find("and the " + std::string(code == LinkCodeSetting::Block ? "block" : "sliding") +
                                   " code's window is full"),
              std::string::npos)
        << failure->text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// Every wait on the reader has the whole bound, counted from its start or the
// reader's last acknowledgement within it, whichever is later. The reader goes
// while items are owed, and a send waits for room until the bound ends it; a
// new reader opens at the address, and a finish (then a send) made right after
// it opens hears it and returns, where a bound counted from the gone reader's
// last acknowledgement failed them at once. With nobody there each wait still
// fails once the bound has passed. (On the block code the second new reader
// also shows that the sender's round trip does not take in the silence: grown
// by the blocks the first new reader got late, it held back the resend that
// lets a reader started again hear the stream, eight round trips of it.)
TEST(SensEngine, AWaitRightAfterANewReaderOpensHasItsWholeBound) {
  constexpr std::uint64_t kLimitNs = 2'000'000'000;
  for (const LinkCodeSetting code : {LinkCodeSetting::Sliding, LinkCodeSetting::Block}) {
    SCOPED_TRACE(static_cast<int>(code));
    SensLinkConfig config = config_for(code, 64);
    // A new reader hears of a sliding window it never saw from the stall's
    // resends alone, eight at a time: a smaller one keeps the test short.
    config.in_flight_limit = 256;
    int fd = loopback_udp({.receive_buffer = 8 << 20});
    const SocketAddress address = address_of(fd);
    auto reader = std::make_unique<Reader>(SensLinkReceiver::open(fd, config, quiet_setup()).value(), 64);
    auto sender = SensLinkSender::open(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20}), address,
                                       config, quiet_setup(kLimitNs))
                      .value();
    std::uint64_t next = 0;
    // The reader goes, and a send waits for room until the bound ends it.
    auto reader_goes = [&] {
      reader.reset();
      for (;;) {
        const auto started = std::chrono::steady_clock::now();
        if (auto s = sender->send_item(item_for(next, 64)); !s) {
          EXPECT_EQ(s.error().kind(), IoErrorKind::TimedOut) << s.error().text();
          EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::nanoseconds(kLimitNs));
          return;
        }
        ++next;
      }
    };
    auto new_reader = [&] {
      fd = loopback_udp({.receive_buffer = 8 << 20, .port = address.port()});
      ASSERT_EQ(address_of(fd).port(), address.port());
      reader = std::make_unique<Reader>(SensLinkReceiver::open(fd, config, quiet_setup()).value(), 64,
                                        sender->acknowledged());
    };
    for (; next < 100; ++next) ASSERT_TRUE(sender->send_item(item_for(next, 64)));
    ASSERT_TRUE(sender->finish());
    reader_goes();
    new_reader();
    const auto finished = sender->finish();
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_TRUE(reader->wait_for(next, 5s)) << reader->received << ": " << reader->first_fault;
    reader_goes();
    new_reader();
    const auto sent = sender->send_item(item_for(next++, 64));
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(sender->finish());
    EXPECT_TRUE(reader->wait_for(next, 5s)) << reader->received << ": " << reader->first_fault;
  }
}

TEST(SensEngine, ForgedReportsAndAnnouncementsFromStrangersChangeNothing) {
  Link link(LinkCodeSetting::Automatic, 64);
  std::uint64_t next = link.send_until(0, [] { return false; }, 200ms);
  const int stranger = loopback_udp();
  const auto report = received_count_datagram(1'000'000'000);
  const auto sw = code_switch_datagram_long({0, LinkCode::Block, 0, 99, {}});
  for (int i = 0; i < 20; ++i) {
    ::sendto(stranger, report.data(), report.size(), 0, address_of(link.sender->fd()).get(), sizeof(sockaddr_in));
    ::sendto(stranger, sw.data(), sw.size(), 0, link.receiver_address.get(), link.receiver_address.size());
  }
  next = link.send_until(next, [] { return false; }, 300ms);
  EXPECT_LT(link.sender->peer_received(), 1'000'000'000u);
  EXPECT_TRUE(link.reader->wait_for(next, 10s)) << link.reader->first_fault;
  link.reader->finish();
  EXPECT_EQ(link.reader->engine->code(), LinkCode::Sliding);
  EXPECT_EQ(link.reader->engine->switches(), 0u);
  EXPECT_GT(link.reader->engine->counters().foreign_switches, 0u);
  ::close(stranger);
}

// A sender answers only the path checks that name its own session. A check of
// another session reaches it when its predecessor at the port died and the
// path moved: the reader challenges the dead session at the new address, and
// an answer would move that session here, so the reader would send this
// sender the dead one's acknowledgements, which name items by number alone
// (a restarted sender took them for its own and dropped items no reader had).
TEST(SensEngine, ASenderAnswersOnlyThePathChecksOfItsOwnSession) {
  const int reader = loopback_udp({.receive_timeout = {0, 200'000}});
  auto sender = SensLinkSender::open(loopback_udp({.nonblocking = true}), address_of(reader),
                                     config_for(LinkCodeSetting::Sliding, 64), quiet_setup(100'000'000))
                    .value();
  ASSERT_TRUE(sender->send_item(item_for(0, 64)));
  std::array<std::uint8_t, 2048> buf{};
  std::optional<std::uint64_t> own;
  for (int i = 0; i < 50 && !own; ++i) {
    const ssize_t n = testing::recv_waiting(reader, buf.data(), buf.size());
    if (n >= 9 && buf[0] == 10) own = load_le<std::uint64_t>(&buf[1]);
  }
  ASSERT_TRUE(own);
  const SocketAddress to = address_of(sender->fd());
  auto check = [&](std::uint64_t session, std::uint64_t nonce) {
    std::array<std::uint8_t, 17> c{18};
    store_le(&c[1], session);
    store_le(&c[9], nonce);
    ::sendto(reader, c.data(), c.size(), 0, to.get(), to.size());
  };
  check(*own ^ 1, 7);  // a dead predecessor's session
  check(*own + 99, 8);
  check(*own, 9);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> answers;
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = testing::recv_waiting(reader, buf.data(), buf.size());
    if (n >= 17 && buf[0] == 19) answers.emplace_back(load_le<std::uint64_t>(&buf[1]), load_le<std::uint64_t>(&buf[9]));
  }
  EXPECT_EQ(answers, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{*own, 9}}));
  sender.reset();
  ::close(reader);
}

// A reader at the sender's peer address acknowledges items 0 to 9; then a
// reader there waits for item 3, which the sender has released. When that
// reader checked the path after the acknowledgement (a successor begun too
// early), item 3 is its predecessor's caller's and the failure names only what
// no reader's caller got, 10 to 19; without a new check the acknowledgement is
// a claim the waiting reader never made (altered on the way), and the items
// are named from where it waits. (Before, from 3 in both.)
TEST(SensEngine, AFailureNamesOnlyTheItemsNoReadersCallerGot) {
  for (const bool successor : {true, false}) {
    SCOPED_TRACE(successor);
    const int reader = loopback_udp({.receive_timeout = {0, 200'000}});
    auto sender = SensLinkSender::open(loopback_udp({.nonblocking = true}), address_of(reader),
                                       config_for(LinkCodeSetting::Sliding, 64), quiet_setup(1'000'000'000))
                      .value();
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(sender->send_item(item_for(i, 64)));
    std::array<std::uint8_t, 2048> buf{};
    std::optional<std::uint64_t> session;
    for (int i = 0; i < 50 && !session; ++i) {
      const ssize_t n = testing::recv_waiting(reader, buf.data(), buf.size());
      if (n >= 9 && buf[0] == kRlcSourceType) session = load_le<std::uint64_t>(&buf[1]);
    }
    ASSERT_TRUE(session);
    const SocketAddress to = address_of(sender->fd());
    const auto say = [&](std::span<const std::uint8_t> d) { ::sendto(reader, d.data(), d.size(), 0, to.get(), to.size()); };
    const auto check = [&](std::uint64_t nonce) {
      std::array<std::uint8_t, 17> c{kPathCheckType};
      store_le(&c[1], *session);
      store_le(&c[9], nonce);
      say(c);
    };
    check(1);
    std::this_thread::sleep_for(std::chrono::nanoseconds(RlcSender::kAckFenceNs) + 20ms);
    say(rlc_ack_datagram(10, 0));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (sender->acknowledged() != 10 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sender->acknowledged(), 10u);
    if (successor) check(2);
    std::atomic<bool> waiting{true};
    std::thread waits([&] {
      while (waiting) {
        say(rlc_ack_datagram(3, 0));
        std::this_thread::sleep_for(10ms);
      }
    });
    std::this_thread::sleep_for(50ms);
    const auto finished = sender->finish();
    waiting = false;
    waits.join();
    ASSERT_FALSE(finished);
    // Why (the wait for item 3, or the silence: both end at 1 s) aside.
    const std::string& text = finished.error().text();
    EXPECT_EQ(text.substr(0, text.find(':')),
              successor ? "10 of the 20 items sent were not acknowledged (items 10 to 19)"
                        : "17 of the 20 items sent were not acknowledged (items 3 to 19)");
    sender.reset();
    ::close(reader);
  }
}

// A second sender while the first goes on: its items are refused and none of
// them acknowledged, so it keeps them all, and the refusal is said once.
TEST(SensEngine, ASecondSendersItemsAreRefusedAndNeverAcknowledged) {
  testing::CapturedLines lines;
  Link link(LinkCodeSetting::Sliding, 64);
  std::uint64_t next = link.send_until(0, [] { return false; }, 200ms);
  ASSERT_TRUE(link.reader->wait_for(next, 10s));
  auto other = SensLinkSender::open(loopback_udp({.nonblocking = true}), link.receiver_address,
                                    config_for(LinkCodeSetting::Sliding, 64), quiet_setup())
                   .value();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(other->send_item(item_for(i + 5, 64)));
  next = link.send_until(next, [] { return false; }, 1500ms);
  EXPECT_TRUE(link.reader->wait_for(next, 10s)) << link.reader->first_fault;
  link.reader->finish();
  EXPECT_EQ(other->acknowledged(), 0u);
  bool said = false;
  for (const auto& l : lines.lines()) said = said || l.find("are refused, and none acknowledged") != std::string::npos;
  EXPECT_TRUE(said);
}

// A sender gone silent, and another followed after it: the reader says it
// refuses the newcomer while the first may still speak, then that it follows
// the newcomer, and never names the gone sender as one kept out, though the
// code asks it about the gone sender's session in every pass from then on.
TEST(SensEngine, AGoneSenderIsNeverNamedAsRefused) {
  testing::CapturedLines lines;
  Link link(LinkCodeSetting::Sliding, 64);
  std::uint64_t next = link.send_until(0, [] { return false; }, 200ms);
  ASSERT_TRUE(link.reader->wait_for(next, 10s));
  const std::string gone = link.relay->address().text();
  link.sender.reset();
  const int other_fd = loopback_udp({.nonblocking = true});
  const std::string newcomer = address_of(other_fd).text();
  auto other = SensLinkSender::open(other_fd, link.receiver_address, config_for(LinkCodeSetting::Sliding, 64),
                                    quiet_setup())
                   .value();
  const std::uint64_t first = next;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (link.reader->received < first + 100 && !link.reader->wrong && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(other->send_item(item_for(next++, 64)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(link.reader->received.load(), first + 100) << link.reader->first_fault;
  std::this_thread::sleep_for(100ms);  // passes of the reader with the gone sender's session refused
  link.reader->finish();
  bool followed = false;
  for (const auto& l : lines.lines()) {
    followed = followed || l.find("now follows the sender at " + newcomer) != std::string::npos;
    EXPECT_EQ(l.find("the items of " + gone + " are refused"), std::string::npos) << l;
  }
  EXPECT_TRUE(followed);
}

// A million items of 0 to the link's largest size cross every kind of switch
// (on loss to the block code, back on a clean path, and a blackout that
// latches the block code) and arrive exactly once, in order.
TEST(SensEngine, AMillionItemsCrossEverySwitchOnceInOrder) {
  // The thread sanitizer runs this many times slower: a tenth still crosses every switch.
  constexpr std::uint64_t kItems = testing::kSanitized ? 100'000 : 1'000'000;
  constexpr std::uint64_t kBulkBurst = 128;  // the latched block code's window paces the rest
  Link link(LinkCodeSetting::Automatic, 200);
  std::uint64_t next = link.send_until(0, [] { return false; }, 1200ms);
  link.relay->loss_percent = 20;
  next = link.send_until(next, [&] { return link.sender->code() == LinkCode::Block; }, 15s);
  ASSERT_EQ(link.sender->code(), LinkCode::Block);
  link.relay->loss_percent = 0;
  next = link.send_until(next, [&] { return link.sender->code() == LinkCode::Sliding; }, 15s);
  ASSERT_EQ(link.sender->code(), LinkCode::Sliding);
  link.relay->blackout = true;
  next = link.send_until(next, [&] { return link.sender->code() == LinkCode::Block; }, 20s);
  ASSERT_EQ(link.sender->code(), LinkCode::Block);
  // On a machine loaded enough for this process's own relay and reader to fall
  // behind (the thread sanitizer beside other tests), the link drops datagrams for
  // real: the loss check may then take the sender to the block code before the
  // blackout's stall does, and bring it back once the loss eases. Every item must
  // still arrive once and in order; the switch count is exact only for the latch.
  const bool latched = link.sender->stall_latched();
  next = link.send_until(next, [&] { return link.sender->items() >= kItems; }, 120s, kBulkBurst);
  ASSERT_GE(next, kItems);
  next = link.send_until_delivered(next);
  EXPECT_TRUE(link.reader->wait_for(next, 30s)) << link.reader->received << " of " << next << ": "
                                                << link.reader->first_fault;
  link.reader->finish();
  if (latched) {
    EXPECT_EQ(link.sender->switches(), 3u);
    EXPECT_EQ(link.reader->engine->switches(), 3u);
  } else {
    EXPECT_GE(link.sender->switches(), 3u) << "loss " << link.sender->loss().value_or(-1);
    EXPECT_GE(link.reader->engine->switches(), 3u);
  }
  EXPECT_EQ(link.reader->engine->counters().foreign_items, 0u);
}

// A block code stretch that follows another while the reader is still on the
// block code (every announcement of the switch back between them lost, so the
// sliding items go unacknowledged and the sender stalls back onto the block
// code): the reader must place the new stretch by the items the old one
// really carried. The old one holds blocks sent part-filled, as the sender
// sends them whenever its caller pauses, whose padding carries no items.
TEST(SensEngine, AStretchAfterPartFilledBlocksStartsAtTheAnnouncedItem) {
  Link link(LinkCodeSetting::Automatic, 64);
  std::atomic<bool> drop_switch_back{false};
  link.relay->set_rule([&](std::vector<std::uint8_t>& d, bool forward) {
    if (!forward || d[0] != kCodeSwitchType || !drop_switch_back) return true;
    const auto s = parse_code_switch(d);
    return !s || s->code != LinkCode::Sliding;
  });
  std::uint64_t next = link.send_until(0, [] { return false; }, 1200ms);
  link.relay->loss_percent = 20;
  next = link.send_until(next, [&] { return link.sender->code() == LinkCode::Block; }, 15s);
  ASSERT_EQ(link.sender->code(), LinkCode::Block);
  for (int pause = 0; pause < 12; ++pause) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.sender->send_item(item_for(next++, link.max_item)));
    std::this_thread::sleep_for(30ms);  // the sender sends its part-filled block meanwhile
  }
  link.relay->loss_percent = 0;
  drop_switch_back = true;
  next = link.send_until(next, [&] { return link.sender->switches() >= 3; }, 30s);
  ASSERT_EQ(link.sender->switches(), 3u);
  ASSERT_EQ(link.sender->code(), LinkCode::Block);
  next = link.send_until(next, [] { return false; }, 300ms);
  next = link.send_until_delivered(next);
  EXPECT_TRUE(link.reader->wait_for(next, 20s)) << link.reader->received << " of " << next << ": "
                                                << link.reader->first_fault;
  link.reader->finish();
  EXPECT_EQ(link.reader->engine->code(), LinkCode::Block);
}

// A sender dropped and opened again on the same port: the reader follows the
// new one from its first item, whichever code the old one had reached (a
// restarted sender on the automatic code starts on the sliding code).
TEST(SensEngine, ASenderStartedAgainAtItsAddressIsFollowedAfresh) {
  struct Case {
    LinkCodeSetting code;
    bool reach_block;  // drive the first sender onto the block code by a blackout
  };
  for (const Case c : {Case{LinkCodeSetting::Sliding, false}, Case{LinkCodeSetting::Block, false},
                       Case{LinkCodeSetting::Automatic, true}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const std::size_t max = 64;
    const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
    Relay relay(address_of(receiver_fd));
    Reader reader(SensLinkReceiver::open(receiver_fd, config_for(c.code, max), quiet_setup()).value(), max);
    const int first_fd = loopback_udp({.nonblocking = true});
    const std::uint16_t port = address_of(first_fd).port();
    std::uint64_t sent = 0;
    {
      auto a = SensLinkSender::open(first_fd, relay.address(), config_for(c.code, max), quiet_setup()).value();
      const auto send_a = [&](auto done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
          ASSERT_TRUE(a->send_item(item_for(sent, max)));
          if (++sent % 16 == 0) std::this_thread::sleep_for(200us);
        }
      };
      send_a([&] { return reader.received >= 300; }, 3s);
      if (c.reach_block) {
        relay.blackout = true;
        send_a([&] { return a->code() == LinkCode::Block; }, 20s);
        ASSERT_EQ(a->code(), LinkCode::Block);
      }
      // Then on until everything sent has arrived.
      send_a([&] { return reader.received >= sent; }, 5s);
      ASSERT_TRUE(reader.wait_for(sent, 5s)) << reader.received << " of " << sent << ": " << reader.first_fault;
    }
    // The new sender numbers from 0 again; the reader checks the order against
    // its own count, so the new sender's items continue the old ones'.
    const int again_fd = loopback_udp({.nonblocking = true, .port = port});
    ASSERT_EQ(address_of(again_fd).port(), port);
    auto b = SensLinkSender::open(again_fd, relay.address(), config_for(c.code, max), quiet_setup()).value();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t next = sent;
    while (reader.received < sent + 300 && !reader.wrong && std::chrono::steady_clock::now() < start + 10s) {
      ASSERT_TRUE(b->send_item(item_for(next, max)));
      ++next;
      std::this_thread::sleep_for(200us);
    }
    EXPECT_FALSE(reader.wrong) << reader.first_fault;
    EXPECT_GE(reader.received.load(), sent + 300) << "the restarted sender was not followed within 10 s";
    reader.finish();
    EXPECT_EQ(reader.engine->counters().foreign_items, 0u);
  }
}

}  // namespace
}  // namespace quenlor

namespace quenlor {
namespace {

constexpr LinkCodeSetting kEveryCode[] = {LinkCodeSetting::Sliding, LinkCodeSetting::Block, LinkCodeSetting::Automatic};

// A burst and then nothing: the reader thread serves the idle sender (the
// challenge answered, repairs sent, the part-filled group sent), so every
// item arrives without another send.
TEST(SensEngine, AnIdleSendersBurstArrivesWhole) {
  struct Case {
    LinkCodeSetting code;
    int loss_percent;
    std::uint64_t items;
  };
  for (const Case c : {Case{LinkCodeSetting::Block, 0, 64}, Case{LinkCodeSetting::Block, 0, 61},
                       Case{LinkCodeSetting::Sliding, 20, 1024}, Case{LinkCodeSetting::Block, 20, 1024},
                       Case{LinkCodeSetting::Automatic, 20, 1024}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.code)) + " at " + std::to_string(c.loss_percent) + "%, " +
                 std::to_string(c.items) + " items");
    Link link(c.code, 64);
    link.relay->loss_percent = c.loss_percent;
    for (std::uint64_t i = 0; i < c.items; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    EXPECT_TRUE(link.reader->wait_for(c.items, 10s)) << link.reader->received << " of " << c.items << ": "
                                                    << link.reader->first_fault;
  }
}

// Blocks near the end of a block stretch lost, and every repair of them too,
// until the sender has switched back (the relay hides the loss from the reader's
// counts, so the switch back comes), and nothing sent after: the sender still
// holds them and counts them as unacknowledged; finish serves the reader's
// requests for them and returns once it has them, or, the reader gone, names
// them as not acknowledged. The reader's first acknowledgements of the whole
// stretch are lost too: it switches back as soon as it has the last block, and
// must go on acknowledging the block code until the sender has heard it.
TEST(SensEngine, BlocksLeftUnacknowledgedAtTheSwitchBackAreRepairedOrReported) {
  for (const bool reader_stays : {true, false}) {
    SCOPED_TRACE(reader_stays);
    // Large blocks, few of which span the loss samples a switch back takes,
    // and switches up and back that come whatever the loss (a switch up on
    // loss may come from a stall instead, which keeps the block code). The
    // wait for acknowledgements counts from before the switch back's 5 s
    // drain: a reader that stays gets time to ask for the lost blocks, a gone
    // one none.
    std::unique_ptr<Link> link_owner;
    std::atomic<bool> drop_blocks{false};
    // The relay thread's own: the datagrams lost, the end of the block
    // stretch, and how many acknowledgements of all of it were lost.
    std::uint64_t hidden = 0;
    std::optional<std::uint32_t> stretch_end;
    int full_acks_lost = 0;
    const auto relay_rule = [&](std::vector<std::uint8_t>& d, bool forward) {
      if (forward) {
        const auto shard = parse_shard_header(d);
        if (!shard) return true;
        if (!stretch_end || seq_before(*stretch_end, shard->block + 1)) stretch_end = shard->block + 1;
        if (!drop_blocks) return true;
        ++hidden;
        return false;
      }
      if (d[0] == kControlFrameType) {
        const auto frame = control_frame_decode(d);
        const bool full = frame && frame->acked_through && stretch_end && *frame->acked_through == *stretch_end;
        return !(full && full_acks_lost++ < 5);
      }
      if (d[0] != kReceivedCountType || hidden == 0) return true;
      if (const auto count = parse_received_count(d)) {
        const auto claimed = received_count_datagram(*count + hidden);
        d.assign(claimed.begin(), claimed.end());
      }
      return true;
    };
    // A switch up that a stall made instead (the reader's thread kept from
    // acknowledging for 0.75 s, as on a loaded machine) keeps the block code
    // for good, and no switch back would come: such a try starts again.
    std::uint64_t next = 0;
    for (int tries = 1;; ++tries) {
      link_owner.reset();
      stretch_end.reset();
      full_acks_lost = 0;
      link_owner = std::make_unique<Link>(LinkCodeSetting::Automatic, 64,
                                          reader_stays ? 30'000'000'000 : 5'000'000'000, 28, 0, 255);
      link_owner->relay->set_rule(relay_rule);
      next = link_owner->send_until(0, [&] { return link_owner->sender->code() == LinkCode::Block; }, 15s);
      ASSERT_EQ(link_owner->sender->code(), LinkCode::Block);
      if (!link_owner->sender->stall_latched()) break;
      ASSERT_LT(tries, 5) << "every try stalled onto the block code";
    }
    Link& link = *link_owner;
    // Every block from here on is lost until the switch back; slowly, so the
    // block code's window holds them.
    drop_blocks = true;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (link.sender->code() == LinkCode::Block && std::chrono::steady_clock::now() < end) {
      const auto sent = link.sender->send_item(item_for(next, link.max_item));
      ASSERT_TRUE(sent) << sent.error().text();
      ++next;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(link.sender->code(), LinkCode::Sliding);
    const std::uint64_t acked = link.sender->acknowledged();
    EXPECT_LT(acked, next);
    if (!reader_stays) link.reader.reset();
    drop_blocks = false;
    const auto finished = link.sender->finish();
    if (reader_stays) {
      EXPECT_TRUE(finished) << finished.error().text();
      EXPECT_TRUE(link.reader->wait_for(next, 20s)) << link.reader->received << " of " << next << ": "
                                                    << link.reader->first_fault;
      continue;
    }
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), IoErrorKind::TimedOut);
    EXPECT_NE(finished.error().text().find(" were not acknowledged (items " + std::to_string(acked) + " to " +
                                           std::to_string(next - 1) + ")"),
              std::string::npos)
        << finished.error().text();
  }
}

// A reader nobody polls holds what its thread rebuilt and acknowledges none
// of it: its sender sends exactly one window (4,096 items on the sliding code,
// 256 blocks of eight on the block code), and its next send waits and fails
// with nothing acknowledged; a poll answers every item held, in order, and
// then acknowledges them, so the sender finishes.
TEST(SensEngine, AnUnpolledReaderHoldsAWindowAndAcknowledgesNoneOfIt) {
  constexpr std::size_t kMax = 2000;
  for (const auto& [code, window] : {std::pair{LinkCodeSetting::Sliding, std::uint64_t{4096}},
                                     std::pair{LinkCodeSetting::Block, std::uint64_t{256 * 8}}}) {
    SCOPED_TRACE(static_cast<int>(code));
    const SensLinkConfig config = config_for(code, kMax);
    const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
    const SocketAddress receiver_address = address_of(receiver_fd);
    auto reader = SensLinkReceiver::open(receiver_fd, config, quiet_setup()).value();
    auto sender = SensLinkSender::open(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20}),
                                       receiver_address, config, quiet_setup(1'000'000'000))
                      .value();
    std::optional<IoFailure> failure;
    std::uint64_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!failure && std::chrono::steady_clock::now() < end) {
      if (auto s = sender->send_item(item_for(sent, kMax)); !s) {
        failure = s.error();
      } else {
        ++sent;
      }
    }
    ASSERT_TRUE(failure) << "an unpolled reader took " << sent << " items";
    EXPECT_NE(failure->text().find(" for 1 s and the "), std::string::npos) << failure->text();
    EXPECT_EQ(sent, window);
    EXPECT_EQ(sender->acknowledged(), 0u);
    EXPECT_EQ(reader->held_items(), window);
    std::uint64_t got = 0;
    const auto poll_end = std::chrono::steady_clock::now() + 30s;
    while (got < sent && std::chrono::steady_clock::now() < poll_end) {
      auto items = reader->poll();
      ASSERT_TRUE(items) << items.error().text();
      for (const LinkItem& it : *items) {
        ASSERT_EQ(it.bytes, item_for(got, kMax)) << "item " << got;
        ++got;
      }
    }
    EXPECT_EQ(got, sent);
    // Acknowledged once polled (the sender's own thread takes it in while it
    // is left alone).
    const auto ack_end = std::chrono::steady_clock::now() + 10s;
    while (sender->acknowledged() < sent && std::chrono::steady_clock::now() < ack_end) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sender->acknowledged(), sent);
    const auto finished = sender->finish();
    EXPECT_TRUE(finished) << finished.error().text();
  }
}

// A poll's answer is acknowledged only once it is the caller's: taken without
// its hand-over, nothing of it is acknowledged; given back (as when Ctrl-C ends
// the call), the next poll answers the same items first and hands them over.
TEST(SensEngine, AnAnswerGivenBackIsNotAcknowledged) {
  for (const LinkCodeSetting code : {LinkCodeSetting::Sliding, LinkCodeSetting::Block}) {
    SCOPED_TRACE(static_cast<int>(code));
    const SensLinkConfig config = config_for(code, 64);
    const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
    const SocketAddress receiver_address = address_of(receiver_fd);
    auto reader = SensLinkReceiver::open(receiver_fd, config, quiet_setup()).value();
    auto sender = SensLinkSender::open(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20}),
                                       receiver_address, config, quiet_setup())
                      .value();
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(sender->send_item(item_for(i, 64)));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (reader->held_items() < 10 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    auto answer = reader->poll({}, false);
    ASSERT_TRUE(answer);
    std::vector<LinkItem> taken = std::move(*answer);
    ASSERT_EQ(taken.size(), 10u);
    std::this_thread::sleep_for(300ms);  // past the sliding sender's fence; both threads serve
    EXPECT_EQ(sender->acknowledged(), 0u);
    reader->give_back(std::move(taken));
    auto again = reader->poll();
    ASSERT_TRUE(again);
    ASSERT_GE(again->size(), 10u);
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ((*again)[i].bytes, item_for(i, 64));
    const auto ack_end = std::chrono::steady_clock::now() + 10s;
    while (sender->acknowledged() < 10 && std::chrono::steady_clock::now() < ack_end) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sender->acknowledged(), 10u);
  }
}

// finish sends what the block code holds back and returns once the reader
// has acknowledged the last item, which it acknowledges only once it has it.
TEST(SensEngine, FinishReturnsOnceTheReaderHasAcknowledgedEveryItem) {
  for (const LinkCodeSetting code : kEveryCode) {
    SCOPED_TRACE(static_cast<int>(code));
    Link link(code, 64);
    link.relay->loss_percent = 20;
    constexpr std::uint64_t kItems = 1003;  // not a whole number of groups
    for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    const auto finished = link.sender->finish();
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(link.sender->acknowledged(), kItems);
    EXPECT_TRUE(link.reader->wait_for(kItems, 1s)) << link.reader->received << ": " << link.reader->first_fault;
    // More may follow a finish.
    ASSERT_TRUE(link.sender->send_item(item_for(kItems, 64)));
    ASSERT_TRUE(link.sender->finish());
    EXPECT_TRUE(link.reader->wait_for(kItems + 1, 1s));
  }
}

// A reader that is gone acknowledges nothing: finish fails once the limit has
// passed since its last acknowledgement, naming the items it lacks.
TEST(SensEngine, FinishNamesTheItemsAGoneReaderDidNotAcknowledge) {
  for (const LinkCodeSetting code : {LinkCodeSetting::Sliding, LinkCodeSetting::Block}) {
    SCOPED_TRACE(static_cast<int>(code));
    Link link(code, 64, 1'000'000'000);
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    ASSERT_TRUE(link.sender->finish());
    link.reader.reset();
    for (std::uint64_t i = 20; i < 25; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    const auto finished = link.sender->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(finished.error().text(),
              "5 of the 25 items sent were not acknowledged (items 20 to 24): the reader acknowledged nothing for 1 s");
  }
}

// A reader that still answers but acknowledges nothing new (its caller does
// not poll; or its acknowledgements queue on a path slower than the link's
// traffic, behind its older words) leaves a wait that runs out: the failure
// says the reader was still heard, since what it names may be the caller's.
// (Before, it said only that the reader acknowledged nothing, as of a reader
// gone: the hand-over harness saw it name items 1,624 to 3,099 where the
// reader's caller had up to 1,791, their acknowledgement held in a starved
// relay's queue.)
TEST(SensEngine, AFailedWaitSaysTheReaderWasStillHeard) {
  for (const LinkCodeSetting code : kEveryCode) {
    SCOPED_TRACE(static_cast<int>(code));
    Link link(code, 64, 1'000'000'000);
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    ASSERT_TRUE(link.sender->finish());
    link.reader->finish();  // its caller polls no more; its own thread answers on
    for (std::uint64_t i = 20; i < 25; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    const auto finished = link.sender->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), IoErrorKind::TimedOut);
    const std::string text = finished.error().text();
    EXPECT_TRUE(text.starts_with("5 of the 25 items sent were not acknowledged (items 20 to 24): the reader "
                                 "acknowledged nothing for 1 s, though it was still heard "))
        << text;
    EXPECT_TRUE(text.ends_with(" s ago: its caller may not be polling, or its acknowledgements may be held up on "
                               "the path (its caller then having some of these items)"))
        << text;
  }
}

// Sends from one thread in bursts with pauses of every length around the
// reader's turn (1 ms) and the block code's flush (10 ms), while the reader
// thread serves the sender between them and a third thread reads the
// counters: every item arrives once, in order, on every code.
TEST(SensEngine, SendsRaceTheReadersServiceSafely) {
  for (const LinkCodeSetting code : kEveryCode) {
    SCOPED_TRACE(static_cast<int>(code));
    Link link(code, 64);
    link.relay->loss_percent = 5;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        (void)link.sender->acknowledged();
        (void)link.sender->false_claims();
        (void)link.sender->announcements_sent();
        std::this_thread::sleep_for(300us);
      }
    });
    std::mt19937 rng(11);
    std::uint64_t next = 0;
    const auto end = std::chrono::steady_clock::now() + (testing::kSanitized ? 6s : 3s);
    std::thread sender([&] {
      while (std::chrono::steady_clock::now() < end) {
        const std::uint64_t burst = 1 + rng() % 40;
        for (std::uint64_t i = 0; i < burst; ++i) ASSERT_TRUE(link.sender->send_item(item_for(next++, 64)));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15'000));
      }
      const auto finished = link.sender->finish();
      EXPECT_TRUE(finished) << finished.error().text();
    });
    sender.join();
    done = true;
    watcher.join();
    EXPECT_TRUE(link.reader->wait_for(next, 10s)) << link.reader->received << " of " << next << ": "
                                                  << link.reader->first_fault;
  }
}

// The reader never gets item 500 (block 20 on the block code), and one
// acknowledgement is altered on its way to claim that it did: the sender
// releases it, the reader keeps acknowledging the place it waits at, and the
// sender's next send fails within the limit naming what it no longer holds,
// on every code.
TEST(SensEngine, AReaderWaitingForWhatTheSenderNoLongerHoldsEndsTheSends) {
  struct Case {
    LinkCodeSetting code;
    const char* names;
    std::uint64_t delivered;  // what comes before it (a block holds eight)
  };
  for (const Case c : {Case{LinkCodeSetting::Sliding, "for item 500,", 500},
                       Case{LinkCodeSetting::Block, "for block 20,", 160},
                       Case{LinkCodeSetting::Automatic, "for item 500,", 500}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Link link(c.code, 64, 1'000'000'000);
    auto altered = std::make_shared<bool>(false);
    link.relay->set_rule([altered](std::vector<std::uint8_t>& d, bool forward) {
      if (forward) {  // item 500, and everything that could rebuild it, is lost
        if (d[0] == kRlcSourceType && d.size() >= 13) return load_le<std::uint32_t>(&d[9]) != 500;
        if (d[0] == kRlcRepairType && d.size() >= 19) {
          const std::uint32_t first = load_le<std::uint32_t>(&d[13]);
          return !(first <= 500 && 500 - first < load_le<std::uint16_t>(&d[17]));
        }
        if (d[0] == kBlockShardType && d.size() >= 5) return load_le<std::uint32_t>(&d[1]) != 20;
        return true;
      }
      if (*altered) return true;
      if (d[0] == kRlcAckType && d.size() >= 5 && load_le<std::uint32_t>(&d[1]) == 500) {
        store_le<std::uint32_t>(&d[1], 501);
        *altered = true;
      } else if (auto f = control_frame_decode(d); f && f->acked_through == 20u) {
        f->acked_through = 21;
        d = control_frame_encode(*f);
        *altered = true;
      }
      return true;
    });
    // The sliding code's acknowledgements count from a moment after the
    // reader's check of the path: the altered one must come after that to be
    // taken. (A pause on the block code would send a short block.)
    const std::uint64_t first = c.code == LinkCodeSetting::Block ? 0 : 100;
    for (std::uint64_t i = 0; i < first; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    if (first != 0) std::this_thread::sleep_for(300ms);
    for (std::uint64_t i = first; i < 1000; ++i) ASSERT_TRUE(link.sender->send_item(item_for(i, 64)));
    std::optional<IoFailure> failure;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (std::uint64_t i = 1000; !failure && std::chrono::steady_clock::now() < end; ++i) {
      if (auto sent = link.sender->send_item(item_for(i, 64)); !sent) failure = sent.error();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(failure) << "the sender stalled in silence";
    EXPECT_EQ(failure->kind(), IoErrorKind::TimedOut);
    EXPECT_NE(failure->text().find(c.names), std::string::npos) << failure->text();
    EXPECT_NE(failure->text().find("which this sender no longer holds"), std::string::npos) << failure->text();
    EXPECT_EQ(link.reader->received, c.delivered);
    // What the reader lacks is named from where it waits, not from what the
    // altered acknowledgement claimed.
    const auto finished = link.sender->finish();
    ASSERT_FALSE(finished);
    const std::uint64_t items = link.sender->items();
    EXPECT_EQ(finished.error().text().substr(0, finished.error().text().find(':')),
              std::to_string(items - c.delivered) + " of the " + std::to_string(items) +
                  " items sent were not acknowledged (items " + std::to_string(c.delivered) + " to " +
                  std::to_string(items - 1) + ")");
  }
}

}  // namespace
}  // namespace quenlor
