// The reading end follows one sending end through what happens to the path and
// to the ends: its items come under one identifier across every change of
// code, a sender whose address changes (a NAT rebinding) is followed once it
// answers the path check there while a stranger using its identifiers is not,
// a reader started again on the same port picks the stream up from the
// oldest item the sender still holds, and one that met its sender on the
// block code follows it back to the sliding code, and a late copy of an
// announcement never takes a reader back over what it handed out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "link/checked_items.hpp"
#include "link/link_support.hpp"
#include "link/relay_process.hpp"
#include "test_support.hpp"
#include "vrel/link/reliable_udp.hpp"
#include "vrel/link/rlc_fec.hpp"
#include "vrel/link/sens_engine_receiver.hpp"
#include "vrel/link/sens_engine_sender.hpp"

namespace quenlor {
namespace {

using namespace std::chrono_literals;
using testing::address_of;
using testing::checked_item;
using testing::loopback_udp;
using testing::PollingReader;

constexpr std::size_t kMaxItem = 64;

SensLinkConfig config_for(LinkCodeSetting code) { return testing::test_link_config(code, kMaxItem); }

const char* code_name(LinkCodeSetting code) {
  return code == LinkCodeSetting::Sliding ? "rlc" : code == LinkCodeSetting::Block ? "rs" : "automatic";
}

std::unique_ptr<PollingReader> reader_on(int fd, LinkCodeSetting code) {
  return std::make_unique<PollingReader>(
      SensLinkReceiver::open(fd, config_for(code), testing::quiet_engine_setup()).value());
}

// A sending engine and the items it has sent, in order, paced at about eight
// a millisecond: a rate the relay carries without losses of its own.
struct Sending {
  std::unique_ptr<SensLinkSender> engine;
  std::uint64_t next = 0;

  // From `port` of loopback (0: any), for a sender started again at its own port.
  Sending(const SocketAddress& to, LinkCodeSetting code, std::uint16_t port = 0, std::uint64_t first = 0)
      : engine(SensLinkSender::open(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20, .port = port}),
                                    to, config_for(code), testing::quiet_engine_setup())
                   .value()),
        next(first) {}
  // Sends until `done` or the limit; answers the first failure's text, empty when none.
  template <class Done>
  std::string until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (auto sent = engine->send_item(checked_item(next, kMaxItem)); !sent) return sent.error().text();
      if (++next % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    return {};
  }
  std::string for_(std::chrono::milliseconds length) {
    return until([] { return false; }, length);
  }
  // Sends nothing more: hands over what the block code holds back, waits until the
  // reader has acknowledged every item, then until its thread has taken them all.
  // (Sending on until the reader had all chased a moving mark: on a loaded machine
  // the reader trails the sender by more than its pauses.) Answers the first
  // failure's text, empty when none.
  std::string finish(const PollingReader& reader, std::chrono::milliseconds limit) {
    if (auto finished = engine->finish(); !finished) return finished.error().text();
    if (!reader.wait_for(next, limit)) {
      return "the reader took " + std::to_string(reader.taken()) + " of " + std::to_string(next) + " items";
    }
    return {};
  }
};

// A sending engine on `port` of loopback (0: any), for a sender started again
// at its own port.
std::unique_ptr<SensLinkSender> sender_at(const SocketAddress& to, LinkCodeSetting code, std::uint16_t port) {
  return SensLinkSender::open(loopback_udp({.nonblocking = true, .port = port}), to, config_for(code),
                              testing::quiet_engine_setup())
      .value();
}

// Sends items `next` to `next + count - 1`, eight a millisecond, moving `next` on.
void send_checked(SensLinkSender& s, std::uint64_t& next, std::uint64_t count) {
  for (const std::uint64_t end = next + count; next < end; ++next) {
    ASSERT_TRUE(s.send_item(checked_item(next, kMaxItem)));
    if (next % 8 == 7) std::this_thread::sleep_for(1ms);
  }
}

// A relay whose listening side the sender talks to, toward `receiver`: the
// relay's loop built in, not the program, which on two loaded processors fell
// behind the sender by more than the link allows a report to lag, so that a
// path told to lose nothing still read as lossy and kept the block code.
std::unique_ptr<testing::RelayProcess> relay_to(const SocketAddress& receiver) {
  return std::make_unique<testing::RelayProcess>(receiver, 11, testing::NativeRelayRates{});
}

TEST(LinkFollow, ItemsOfOneSenderComeUnderOneIdentifierAcrossEverySwitch) {
  // A stall of the sliding code under the loss (nothing acknowledged for 0.75 s, as
  // two loaded processors can bring about) takes the block code for good, and then
  // there is no switch back to follow: such a run starts again, three at most.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE(attempt);
    const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
    auto relay = relay_to(address_of(receiver_fd));
    ASSERT_TRUE(relay->address());
    auto reader = reader_on(receiver_fd, LinkCodeSetting::Automatic);
    Sending sender(*relay->address(), LinkCodeSetting::Automatic);
    ASSERT_EQ(sender.for_(1200ms), "");
    ASSERT_TRUE(relay->command("forward loss 0.2"));
    ASSERT_EQ(sender.until([&] { return sender.engine->code() == LinkCode::Block; }, 20s), "");
    ASSERT_EQ(sender.engine->code(), LinkCode::Block);
    if (sender.engine->stall_latched() && attempt < 3) continue;
    ASSERT_EQ(sender.for_(500ms), "");
    ASSERT_TRUE(relay->command("forward loss 0"));
    ASSERT_EQ(sender.until([&] { return sender.engine->code() == LinkCode::Sliding; }, 20s), "");
    ASSERT_EQ(sender.engine->code(), LinkCode::Sliding)
        << "loss " << sender.engine->loss().value_or(-1) << ", stall latched " << sender.engine->stall_latched();
    ASSERT_EQ(sender.for_(300ms), "");
    ASSERT_EQ(sender.finish(*reader, 20s), "");
    reader->stop();
    const auto& got = reader->ledger();
    EXPECT_EQ(got.fault, "");
    EXPECT_EQ(got.taken, sender.next);
    // The reader followed every switch the sender made: the two asked for, and any
    // that a loaded machine's delays brought after the switch back.
    EXPECT_GE(sender.engine->switches(), 2u);
    EXPECT_EQ(reader->engine().switches(), sender.engine->switches());
    EXPECT_EQ(got.senders.size(), 1u);
    break;
  }
}

// A forgery from a stranger that knows the sender's identifier (as the
// reader hands it out: the sliding session's, or the block stream's): a
// source symbol of that session, or a shard of that stream, about where the
// sender stands, carrying a damaged item.
void forge_next_items(LinkCodeSetting code, std::uint64_t id, std::uint64_t next, const SocketAddress& to) {
  const int stranger = loopback_udp();
  std::vector<std::uint8_t> item = checked_item(next, kMaxItem);
  item.back() ^= 0xFF;
  Datagrams forged;
  if (code == LinkCodeSetting::Block) {
    ReliableLinkState block = reliable_link_state_new(1, 0, kMaxItem + 2, static_cast<std::uint32_t>(id));
    block.start_numbering_at(static_cast<std::uint32_t>(next / 8));
    std::vector<std::uint8_t> marked{kBlockItemMark};
    marked.insert(marked.end(), item.begin(), item.end());
    forged = rs_push_item(block, marked);
  } else {
    const auto symbol = rlc_source_symbol(item, kMaxItem + 2);
    forged.push_back(rlc_source_datagram({id, static_cast<std::uint32_t>(next), 0, symbol}));
  }
  for (int i = 0; i < 20; ++i) {
    for (const auto& d : forged) ::sendto(stranger, d.data(), d.size(), 0, to.get(), to.size());
    std::this_thread::sleep_for(1ms);
  }
  ::close(stranger);
}

TEST(LinkFollow, AMovedSenderIsFollowedOnEveryCodeOnceItAnswersTheCheck) {
  for (const LinkCodeSetting code : {LinkCodeSetting::Sliding, LinkCodeSetting::Block, LinkCodeSetting::Automatic}) {
    SCOPED_TRACE(code_name(code));
    testing::CapturedLines lines;
    const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
    const SocketAddress receiver = address_of(receiver_fd);
    auto relay = relay_to(receiver);
    ASSERT_TRUE(relay->address());
    auto reader = reader_on(receiver_fd, code);
    Sending sender(*relay->address(), code);
    ASSERT_EQ(sender.for_(1000ms), "");
    ASSERT_TRUE(reader->wait_for(1, 5s));
    // A stranger with the sender's identifier takes nothing over.
    forge_next_items(code, reader->sender_seen(), sender.next, receiver);
    ASSERT_EQ(sender.for_(300ms), "");
    ASSERT_EQ(reader->counters().moves, 0u);
    ASSERT_TRUE(relay->command("rebind"));
    ASSERT_EQ(sender.for_(1500ms), "");
    // The moved sender is never refused: its items come from the new
    // address only once it has answered the path check there.
    ASSERT_EQ(sender.finish(*reader, 10s), "");
    reader->stop();
    const auto& got = reader->ledger();
    EXPECT_EQ(got.fault, "");
    EXPECT_EQ(got.taken, sender.next);
    EXPECT_EQ(got.senders.size(), 1u);
    EXPECT_EQ(reader->engine().counters().foreign_items, 0u);
    EXPECT_GE(reader->engine().counters().moves, 1u);
    for (const auto& l : lines.lines()) EXPECT_EQ(l.find("are refused"), std::string::npos) << l;
  }
}

// Reads what reaches `fd` until a sender's announcement of the block code, or the limit.
bool block_code_announced(int fd, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> buf(4096);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 || buf[0] != kCodeSwitchType) continue;
    const auto s = parse_code_switch(std::span(buf).first(static_cast<std::size_t>(n)));
    if (s && s->code == LinkCode::Block) return true;
  }
  return false;
}

// The reader is closed while the sender streams, and a new one opened on the
// same port a second later: the new one takes the stream up where the old one
// left it, from the oldest item the sender had not seen acknowledged, and the
// sender goes on without a failure. On the automatic code the new reader opens
// only once the sender has stalled onto the block code, and meets it there.
TEST(LinkFollow, AReaderStartedAgainOnItsPortTakesTheStreamUp) {
  for (const LinkCodeSetting code : {LinkCodeSetting::Block, LinkCodeSetting::Sliding, LinkCodeSetting::Automatic}) {
    SCOPED_TRACE(code_name(code));
    const int first_fd = loopback_udp({.receive_buffer = 8 << 20});
    const SocketAddress receiver = address_of(first_fd);
    auto reader = reader_on(first_fd, code);
    std::atomic<bool> stop{false};
    std::string failure;
    // Joined at the end of the case, or when an assertion ends it early.
    std::jthread sending([&](std::stop_token ended) {
      Sending sender(receiver, code);
      failure = sender.until([&] { return stop.load() || ended.stop_requested(); }, 120s);
    });
    ASSERT_TRUE(reader->wait_for(3000, 20s)) << reader->taken();
    reader->stop();
    // What the old reader acknowledged it had taken: nothing from here on may be skipped.
    const std::uint64_t left_at = reader->ledger().next;
    reader.reset();
    // On the automatic code the sender stalls onto the block code 0.75 s after
    // its sliding window fills, and filling it takes as long as the sending
    // thread's share of the processors makes it: the port is watched for the
    // sender's announcement of the block code, rather than left for a time.
    if (code == LinkCodeSetting::Automatic) {
      const int watch = loopback_udp({.receive_timeout = {0, 10'000}, .port = receiver.port()});
      ASSERT_EQ(address_of(watch).port(), receiver.port());
      EXPECT_TRUE(block_code_announced(watch, 20s)) << "the sender did not stall onto the block code";
      ::close(watch);
    }
    std::this_thread::sleep_for(1s);
    const int again_fd = loopback_udp({.receive_buffer = 8 << 20, .port = receiver.port()});
    ASSERT_EQ(address_of(again_fd).port(), receiver.port());
    auto again = reader_on(again_fd, code);
    const bool resumed = again->wait_for(3000, 20s);
    stop = true;
    sending.join();
    again->stop();
    EXPECT_TRUE(resumed) << again->taken() << " items taken by the new reader: " << again->ledger().fault;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(again->ledger().fault, "");
    EXPECT_LE(again->ledger().first.value_or(UINT64_MAX), left_at);
    if (code == LinkCodeSetting::Automatic) {
      EXPECT_EQ(again->engine().code(), LinkCode::Block);
    }
  }
}

// A reader started again while its sender is on the block code meets it there,
// and then the sender switches back to the sliding code: the reader takes the
// sender's sliding session for the same sender switched back, not a sender
// started again, so its items go on under the same identifier with nothing
// skipped or repeated.
TEST(LinkFollow, AReaderThatMetItsSenderOnTheBlockCodeFollowsItsSwitchBack) {
  const auto wait_until = [](auto done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  };
  // As in the first test: a stall of the sliding code under the loss takes the
  // block code for good, and then there is no switch back to follow; such a run
  // starts again, three at most.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE(attempt);
    const int first_fd = loopback_udp({.receive_buffer = 8 << 20});
    const SocketAddress receiver = address_of(first_fd);
    auto relay = relay_to(receiver);
    ASSERT_TRUE(relay->address());
    auto reader = reader_on(first_fd, LinkCodeSetting::Automatic);
    std::atomic<bool> stop{false};
    std::atomic<bool> latched{false};  // written before `code`, so read after it
    std::atomic<LinkCode> code{LinkCode::Sliding};
    std::atomic<std::uint64_t> sent{0};
    std::string failure;
    // Joined at the end of the run, or when an assertion ends it early.
    std::jthread sending([&](std::stop_token ended) {
      Sending sender(*relay->address(), LinkCodeSetting::Automatic);
      failure = sender.until(
          [&] {
            latched = sender.engine->stall_latched();
            code = sender.engine->code();
            sent = sender.next;
            return stop.load() || ended.stop_requested();
          },
          120s);
      if (failure.empty() && !ended.stop_requested()) {
        if (auto finished = sender.engine->finish(); !finished) failure = finished.error().text();
      }
      sent = sender.next;
    });
    ASSERT_TRUE(reader->wait_for(3000, 20s)) << reader->taken();
    ASSERT_TRUE(relay->command("forward loss 0.2"));
    const bool on_block = wait_until([&] { return code == LinkCode::Block; }, 20s);
    ASSERT_TRUE(on_block);
    if (latched && attempt < 3) continue;
    std::this_thread::sleep_for(300ms);
    reader->stop();
    const std::uint64_t left_at = reader->ledger().next;
    reader.reset();
    // A second later, as a reader started again would be: the old reader's
    // last acknowledgements, still on their way, release blocks the new one
    // would otherwise start at.
    std::this_thread::sleep_for(1s);
    const int again_fd = loopback_udp({.receive_buffer = 8 << 20, .port = receiver.port()});
    ASSERT_EQ(address_of(again_fd).port(), receiver.port());
    auto again = reader_on(again_fd, LinkCodeSetting::Automatic);
    const bool met = again->wait_for(2000, 20s);
    const bool still_on_block = code == LinkCode::Block;
    ASSERT_TRUE(relay->command("forward loss 0"));
    const bool switched_back = wait_until([&] { return code == LinkCode::Sliding; }, 20s);
    std::this_thread::sleep_for(1s);
    stop = true;
    sending.join();
    const bool whole = again->wait_for(sent - again->ledger().first.value_or(0), 20s);
    again->stop();
    EXPECT_TRUE(met) << again->taken() << " items taken by the new reader: " << again->ledger().fault;
    EXPECT_TRUE(still_on_block);
    EXPECT_TRUE(switched_back) << "stall latched " << latched.load();
    EXPECT_EQ(failure, "");
    const auto& got = again->ledger();
    EXPECT_TRUE(whole) << got.taken << " taken from " << got.first.value_or(0) << " of " << sent;
    EXPECT_EQ(got.fault, "");
    EXPECT_LE(got.first.value_or(UINT64_MAX), left_at);
    EXPECT_EQ(got.next, sent.load());
    EXPECT_EQ(got.senders.size(), 1u);
    // It met the sender on the block code and followed the switch back (and
    // any switch a loaded machine's losses brought after).
    EXPECT_GE(again->engine().switches(), 2u);
    break;
  }
}

// A late copy of an announcement, as a sender started again at the reader's
// followed address meets its predecessor's (an announcement names no session):
// a switch to the sliding code from before what the reader has handed out
// changes nothing. Followed, it took the reader's cursor back, to hand the
// items after it out a second time while the sender still held them, or to
// wait for good for those it no longer held.
TEST(LinkFollow, ALateAnnouncementNeverTakesTheReaderBack) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader = reader_on(receiver_fd, LinkCodeSetting::Automatic);
  Sending sender(receiver, LinkCodeSetting::Automatic);
  ASSERT_EQ(sender.for_(300ms), "");
  ASSERT_TRUE(reader->wait_for(sender.next, 10s));
  const auto late = code_switch_datagram_long({sender.next / 2, LinkCode::Sliding, std::nullopt, 7u, std::nullopt});
  for (int i = 0; i < 3; ++i) {
    ::sendto(sender.engine->fd(), late.data(), late.size(), 0, receiver.get(), receiver.size());
  }
  ASSERT_EQ(sender.for_(300ms), "");
  ASSERT_EQ(sender.finish(*reader, 10s), "");
  reader->stop();
  const auto& got = reader->ledger();
  EXPECT_EQ(got.fault, "");
  EXPECT_EQ(got.taken, sender.next);
  EXPECT_GE(reader->engine().counters().stale_switches, 1u);
}

// A sender started again at its own port, on the block code: the dead one's
// stream is over, and its late blocks (here forged from the port, numbered
// where its stream stood) hand nothing out. They were taken for yet another
// start of the sender, and their items handed out afresh.
TEST(LinkFollow, ALateBlockOfASenderStartedAgainHandsNothingOut) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader = reader_on(receiver_fd, LinkCodeSetting::Block);
  std::uint64_t next = 0;
  auto first = sender_at(receiver, LinkCodeSetting::Block, 0);
  const std::uint16_t port = address_of(first->fd()).port();
  send_checked(*first, next, 400);
  ASSERT_TRUE(first->finish());
  ASSERT_TRUE(reader->wait_for(next, 10s));
  const auto old_stream = static_cast<std::uint32_t>(reader->sender_seen());
  first.reset();
  auto again = sender_at(receiver, LinkCodeSetting::Block, port);
  send_checked(*again, next, 400);
  ASSERT_TRUE(again->finish());
  ASSERT_TRUE(reader->wait_for(next, 10s)) << reader->ledger().fault;
  // The old stream's blocks around where it stood, each of one item.
  ReliableLinkState late = reliable_link_state_new(1, 0, kMaxItem + 2, old_stream);
  late.start_numbering_at(30);
  std::vector<std::uint8_t> marked{kBlockItemMark};
  const auto item = checked_item(123, kMaxItem);
  marked.insert(marked.end(), item.begin(), item.end());
  for (int b = 0; b < 60; ++b) {
    for (const auto& d : rs_push_item(late, marked)) {
      ::sendto(again->fd(), d.data(), d.size(), 0, receiver.get(), receiver.size());
    }
  }
  std::this_thread::sleep_for(300ms);
  send_checked(*again, next, 100);
  ASSERT_TRUE(again->finish());
  EXPECT_TRUE(reader->wait_for(next, 10s)) << reader->ledger().fault;
  reader->stop();
  EXPECT_EQ(reader->ledger().fault, "");
  EXPECT_EQ(reader->ledger().taken, next);
}

// Senders started again at one port, one after another, more of them than
// the block code keeps sessions (16): each is followed, and every item of
// each arrives once and in order, on either code. Before, a block session
// stayed for good, and from the seventeenth sender on the reader refused
// every one: nothing of it was acknowledged.
TEST(LinkFollow, EverySenderStartedAgainAtItsPortIsFollowed) {
  for (const LinkCodeSetting code : {LinkCodeSetting::Block, LinkCodeSetting::Sliding}) {
    SCOPED_TRACE(code_name(code));
    const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
    const SocketAddress receiver = address_of(receiver_fd);
    auto reader = reader_on(receiver_fd, code);
    std::uint64_t next = 0;
    std::uint16_t port = 0;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      auto sender = sender_at(receiver, code, port);
      port = address_of(sender->fd()).port();
      send_checked(*sender, next, 40);
      const auto finished = sender->finish();
      ASSERT_TRUE(finished) << finished.error().text();
      ASSERT_TRUE(reader->wait_for(next, 10s)) << reader->ledger().fault;
    }
    reader->stop();
    EXPECT_EQ(reader->ledger().fault, "");
    EXPECT_EQ(reader->ledger().taken, next);
  }
}

// A reader made for the block code meets an automatic sender, which opens on
// the sliding code, and takes it there; once the sender is gone and another
// at its port announces a switch back to the sliding code (forged here, as a
// sender on the automatic code would send it), nothing is handed out again.
// Before, the reader read only the block code: the sender stalled onto it and
// sent its items again there, while their sliding datagrams waited unread
// until the switch back, which handed them all out a second time.
TEST(LinkFollow, AReaderMadeForTheBlockCodeLeavesNoSlidingDatagramWaiting) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader = reader_on(receiver_fd, LinkCodeSetting::Block);
  std::uint64_t next = 0;
  auto first = sender_at(receiver, LinkCodeSetting::Automatic, 0);
  const std::uint16_t port = address_of(first->fd()).port();
  send_checked(*first, next, 4200);  // past the sliding code's window
  ASSERT_TRUE(first->finish());
  ASSERT_TRUE(reader->wait_for(next, 10s)) << reader->ledger().fault;
  first.reset();
  auto again = sender_at(receiver, LinkCodeSetting::Block, port);
  const std::uint64_t from = next;
  send_checked(*again, next, 80);
  const auto finished = again->finish();
  ASSERT_TRUE(finished) << finished.error().text();
  ASSERT_TRUE(reader->wait_for(next, 10s)) << reader->ledger().fault;
  std::this_thread::sleep_for(std::chrono::nanoseconds(SensLinkReceiver::kRestartQuarantineNs) + 100ms);
  const auto back = code_switch_datagram_long({next - from, LinkCode::Sliding, std::nullopt, 1u, std::nullopt});
  ::sendto(again->fd(), back.data(), back.size(), 0, receiver.get(), receiver.size());
  std::this_thread::sleep_for(300ms);
  reader->stop();
  EXPECT_EQ(reader->ledger().fault, "");
  EXPECT_EQ(reader->ledger().taken, next);
  EXPECT_EQ(reader->engine().code(), LinkCode::Sliding);  // the switch was followed
}

// A sender started again at its own port on the sliding code, and a late
// copy of its predecessor's announcement of the block code arriving just
// after (an announcement names no session): the reader stays with the new
// sender's sliding code. Followed, it set that code aside for a block stream
// that never came, and then took the new sender's own first announcement
// for an older one than the copy's.
TEST(LinkFollow, ALateAnnouncementOfADeadSenderIsNotTheNewOnes) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader = reader_on(receiver_fd, LinkCodeSetting::Automatic);
  std::uint64_t next = 0;
  auto first = sender_at(receiver, LinkCodeSetting::Automatic, 0);
  const std::uint16_t port = address_of(first->fd()).port();
  send_checked(*first, next, 400);
  ASSERT_TRUE(first->finish());
  ASSERT_TRUE(reader->wait_for(next, 10s));
  first.reset();
  auto again = sender_at(receiver, LinkCodeSetting::Automatic, port);
  send_checked(*again, next, 8);
  ASSERT_TRUE(reader->wait_for(next - 7, 10s)) << reader->ledger().fault;
  const auto late = code_switch_datagram_long({200, LinkCode::Block, 20u, 3u, std::nullopt});
  ::sendto(again->fd(), late.data(), late.size(), 0, receiver.get(), receiver.size());
  send_checked(*again, next, 400);
  ASSERT_TRUE(again->finish()) << reader->ledger().fault;
  EXPECT_TRUE(reader->wait_for(next, 10s)) << reader->ledger().fault;
  reader->stop();
  EXPECT_EQ(reader->ledger().fault, "");
  EXPECT_EQ(reader->ledger().taken, next);
  EXPECT_EQ(reader->engine().code(), LinkCode::Sliding);
}

// A reader that met its sender on the block code numbers that stretch itself,
// until the sender's next switch places it; a sender started again at its
// address, on the sliding code, numbers afresh, and its switch to the block
// code is placed by its announcement. Here that switch (a stall: the
// reader's caller stops polling, so nothing more is acknowledged while the
// reader's thread takes what comes) announces the item after the last one
// polled, while the reader holds the items after it: each goes out once.
// (Before, the mark of the stretch numbered here outlived its sender: the new
// one's switch took the reader's numbering back to the announced item, and the
// items it held went out twice. Seen in a soak as a live reader handing seven
// items out twice.)
TEST(LinkFollow, ASwitchOfASenderStartedAgainAfterOneMetOnTheBlockCodeRepeatsNothing) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader =
      SensLinkReceiver::open(receiver_fd, config_for(LinkCodeSetting::Automatic), testing::quiet_engine_setup()).value();
  testing::ItemLedger got;
  const auto poll = [&] {
    auto items = reader->poll();
    if (!items) got.fault = "poll failed: " + items.error().text();
    for (const LinkItem& item : items.value_or(std::vector<LinkItem>{})) got.take(item);
  };
  const auto poll_until = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done() && got.fault.empty() && std::chrono::steady_clock::now() < end) poll();
    return done() && got.fault.empty();
  };
  std::uint64_t next = 0;
  auto first = sender_at(receiver, LinkCodeSetting::Block, 0);
  const std::uint16_t port = address_of(first->fd()).port();
  send_checked(*first, next, 40);
  ASSERT_TRUE(poll_until([&] { return got.next == next; })) << got.fault;
  ASSERT_EQ(reader->code(), LinkCode::Block);  // met there: numbered here
  first.reset();
  std::atomic<std::uint64_t> sent{next};
  std::atomic<bool> done{false};
  std::string failure;
  std::jthread sending([&, from = next](std::stop_token stop) {
    auto again = sender_at(receiver, LinkCodeSetting::Automatic, port);
    std::uint64_t n = from;
    for (; !stop.stop_requested(); sent = ++n) {
      if (auto s = again->send_item(checked_item(n, kMaxItem)); !s) {
        failure = s.error().text();
        break;
      }
      if (n % 8 == 7) std::this_thread::sleep_for(1ms);
    }
    if (failure.empty()) {
      if (auto f = again->finish(); !f) failure = f.error().text();
    }
    done = true;
  });
  ASSERT_TRUE(poll_until([&] { return got.next >= next + 100; })) << got.fault;
  EXPECT_EQ(reader->code(), LinkCode::Sliding);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (reader->code() != LinkCode::Block && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(reader->code(), LinkCode::Block) << "the sender never switched";
  ASSERT_TRUE(poll_until([&] { return got.next >= sent.load() && sent > next + 5000; })) << got.fault;
  sending.request_stop();
  EXPECT_TRUE(poll_until([&] { return done && got.next == sent.load(); })) << got.fault << " " << got.next;
  sending.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(got.fault, "");
  EXPECT_EQ(got.next, sent.load());
}

// Between the senders and a reader, on threads of the test: everything from
// the latest sender goes to the reader and the reader's answers back to it,
// except that the sliding code's datagrams toward the reader wait, in order,
// while `hold` is set, as a loaded path may keep one code's datagrams back;
// that answers to the reader's path checks are lost while `lose_answers` is
// set, and everything toward the reader while `cut` is, and code-switch
// announcements while `lose_announcements` is; that the reader's sliding
// acknowledgements wait, in order, while `hold_acks` is set; and that
// `rebind` moves the relay's side facing the reader to a new port, as a NAT
// rebinding does.
class HoldingRelay {
 public:
  explicit HoldingRelay(const SocketAddress& reader)
      : reader_(reader),
        outer_(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20})),
        inner_(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20})),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  ~HoldingRelay() {
    thread_.request_stop();
    thread_.join();
    ::close(outer_);
    ::close(inner_);
  }
  SocketAddress address() const { return address_of(outer_); }
  std::atomic<bool> hold{false};
  std::atomic<bool> hold_acks{false};  // the reader's sliding acknowledgements, until it is cleared
  std::atomic<bool> lose_answers{false};
  std::atomic<bool> lose_announcements{false};
  std::atomic<bool> cut{false};
  // Answers once the relay's loop has moved.
  void rebind() {
    move_ = true;
    while (move_) std::this_thread::sleep_for(1ms);
  }

 private:
  void run(const std::stop_token& stop) {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::vector<std::uint8_t>> held, held_back;
    while (!stop.stop_requested()) {
      if (move_) {
        const int moved = loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20});
        ::close(inner_);  // what the reader still sends to the old port is lost, as at a NAT
        inner_ = moved;
        move_ = false;
      }
      bool any = false;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      for (ssize_t n; (n = ::recvfrom(outer_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                      &len)) > 0;
           len = sizeof from) {
        any = true;
        client_ = SocketAddress::from(reinterpret_cast<sockaddr*>(&from), len);
        std::vector<std::uint8_t> d(buffer.begin(), buffer.begin() + n);
        if (cut || (lose_answers && d[0] == kPathCheckAnswerType) || (lose_announcements && d[0] == kCodeSwitchType)) {
          continue;
        }
        if (hold && d[0] >= 10 && d[0] <= 19) {
          held.push_back(std::move(d));
        } else {
          ::sendto(inner_, d.data(), d.size(), 0, reader_.get(), reader_.size());
        }
      }
      if (!hold) {
        for (const auto& d : held) ::sendto(inner_, d.data(), d.size(), 0, reader_.get(), reader_.size());
        held.clear();
      }
      for (ssize_t n; (n = ::recv(inner_, buffer.data(), buffer.size(), 0)) > 0;) {
        any = true;
        if (hold_acks && buffer[0] == kRlcAckType) {
          held_back.emplace_back(buffer.begin(), buffer.begin() + n);
        } else if (client_) {
          ::sendto(outer_, buffer.data(), static_cast<std::size_t>(n), 0, client_->get(), client_->size());
        }
      }
      if (!hold_acks && client_) {
        for (const auto& d : held_back) ::sendto(outer_, d.data(), d.size(), 0, client_->get(), client_->size());
        held_back.clear();
      }
      if (!any) std::this_thread::sleep_for(100us);
    }
  }

  SocketAddress reader_;
  int outer_, inner_;
  std::atomic<bool> move_{false};
  std::optional<SocketAddress> client_;
  std::jthread thread_;
};

// A first sender on `code` through the relay: `count` items, all the
// reader's, then it is gone. `port` is where it sent from.
void first_sender_gone(const HoldingRelay& relay, LinkCodeSetting code, const PollingReader& reader,
                       std::uint64_t& next, std::uint64_t count, std::uint16_t& port) {
  auto first = sender_at(relay.address(), code, 0);
  port = address_of(first->fd()).port();
  send_checked(*first, next, count);
  ASSERT_TRUE(first->finish());
  ASSERT_TRUE(reader.wait_for(next, 10s)) << reader.ledger().fault;
}

// A sender started again at a live reader's port whose block stream the
// reader meets before its sliding session (the path held the sliding code's
// datagrams back until the sender, hearing nothing, stalled onto the block
// code and sent its items there from the first): once the held datagrams
// come, nothing goes out twice and the sender's every item arrives. The
// sender names its sliding session in its block stream, so the reader knows
// the late session for the same sender's. Before, it took that session for a
// sender started again, handed the items out a second time and ended the
// block stream, whose sender then waited for good.
TEST(LinkFollow, ASenderMetOnTheBlockCodeBeforeItsSlidingSessionIsOneSender) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader = reader_on(receiver_fd, LinkCodeSetting::Block);
  HoldingRelay relay(receiver);
  std::uint64_t next = 0;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(first_sender_gone(relay, LinkCodeSetting::Block, *reader, next, 40, port));
  relay.hold = true;
  const std::uint64_t from = next;
  Sending again{relay.address(), LinkCodeSetting::Automatic, port, from};
  EXPECT_EQ(again.until([&] { return reader->taken() >= from + 200; }, 20s), "");
  ASSERT_GE(reader->taken(), from + 200) << reader->ledger().fault;
  ASSERT_EQ(again.engine->code(), LinkCode::Block);
  relay.hold = false;
  EXPECT_EQ(again.for_(500ms), "");
  EXPECT_EQ(again.finish(*reader, 20s), "") << reader->ledger().fault;
  reader->stop();
  EXPECT_EQ(reader->ledger().fault, "");
  EXPECT_EQ(reader->ledger().taken, again.next);
}

// A sender followed after another went quiet, whose items the reader handed
// out on the sliding code, moves (a NAT rebinding) while it stalls onto the
// block code: the reader meets its block stretch, from the new address,
// before any of its datagrams there proved the move. The stretch waits for
// the announcement that numbers it, which the stream proven at the new
// address, naming the followed sender's session, lets in; every item arrives
// once. Before, the stretch was taken at once (the stream named the followed
// session, but came from an address not the followed one's) and placed by the
// stretch of the sender before (a reader's block numbering was kept when it
// followed another), its first blocks taken for stale, dropped and
// acknowledged: their items were lost, and the sender's close returned; the
// announcement from the new address was refused as a stranger's.
TEST(LinkFollow, ABlockStretchMetBeforeItsAnnouncementAfterTheSenderMovedLosesNothing) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader = reader_on(receiver_fd, LinkCodeSetting::Automatic);
  HoldingRelay relay(receiver);
  std::uint64_t next = 0;
  std::uint16_t port = 0;
  // The first sender's block stretch runs to its 100th block.
  ASSERT_NO_FATAL_FAILURE(first_sender_gone(relay, LinkCodeSetting::Block, *reader, next, 800, port));
  std::this_thread::sleep_for(1100ms);  // quiet for a second: the next sender heard is followed
  const std::uint64_t from = next;
  Sending again{relay.address(), LinkCodeSetting::Automatic, 0, from};
  EXPECT_EQ(again.until([&] { return reader->taken() >= from + 100; }, 20s), "");
  ASSERT_GE(reader->taken(), from + 100) << reader->ledger().fault;
  relay.hold = true;  // nothing of the sliding code reaches the reader: the sender stalls onto the block code
  relay.rebind();
  EXPECT_EQ(again.until([&] { return again.engine->code() == LinkCode::Block; }, 20s), "");
  ASSERT_EQ(again.engine->code(), LinkCode::Block);
  EXPECT_EQ(again.for_(500ms), "");
  relay.hold = false;
  EXPECT_EQ(again.for_(300ms), "");
  EXPECT_EQ(again.finish(*reader, 20s), "") << reader->ledger().fault;
  reader->stop();
  EXPECT_EQ(reader->ledger().fault, "");
  EXPECT_EQ(reader->ledger().taken, again.next);
}

// A sender started again at a live reader's port whose sliding session the
// reader has yet to admit (the path lost its answers to the reader's checks)
// and which then goes quiet toward the reader for longer than a check lives:
// the dead sender's session there, which acknowledges by number alone, must
// stay silent. Before, it spoke again once the newcomer's check lapsed, and
// its acknowledgement of its own 200 items released the newcomer's first 200,
// which the reader never had.
TEST(LinkFollow, ADeadSendersAcknowledgementsReleaseNothingOfTheSenderAfterIt) {
  const int receiver_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(receiver_fd);
  auto reader = reader_on(receiver_fd, LinkCodeSetting::Sliding);
  HoldingRelay relay(receiver);
  std::uint64_t next = 0;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(first_sender_gone(relay, LinkCodeSetting::Sliding, *reader, next, 200, port));
  relay.lose_answers = true;
  auto again = sender_at(relay.address(), LinkCodeSetting::Sliding, port);
  send_checked(*again, next, 300);
  std::this_thread::sleep_for(300ms);  // the reader's checks reach the newcomer, its answers do not come back
  relay.cut = true;
  std::this_thread::sleep_for(2500ms);  // the check lapses; the dead session acknowledges about once a second
  relay.cut = false;
  relay.lose_answers = false;
  const auto finished = again->finish();
  EXPECT_TRUE(finished) << finished.error().text();
  EXPECT_TRUE(reader->wait_for(next, 20s)) << reader->ledger().fault;
  reader->stop();
  EXPECT_EQ(reader->ledger().fault, "");
  EXPECT_EQ(reader->ledger().taken, next);
}

// An automatic sender's sliding window fills while the acknowledgement of
// what the reader's caller took is held on its way back: the sender stalls
// onto the block code, which carries again every item from the sliding
// code's acknowledged point. The reader goes, its acknowledgements reach the
// sender after the switch, and the next reader at its port joins on the
// block code: it must hand out only what the first one's caller never got.
// Before, the sender read no acknowledgement of the sliding code once off
// it, and the next reader handed out all 64 of the first one's items again.
TEST(LinkFollow, AReaderAfterASwitchHandsOutNothingItsPredecessorsCallerHad) {
  const int first_fd = loopback_udp({.receive_buffer = 8 << 20});
  const SocketAddress receiver = address_of(first_fd);
  HoldingRelay relay(receiver);
  relay.hold_acks = true;
  auto first = reader_on(first_fd, LinkCodeSetting::Automatic);
  SensLinkConfig config = config_for(LinkCodeSetting::Automatic);
  config.in_flight_limit = 64;  // the sliding window, full with what the first reader's caller takes
  auto sender = SensLinkSender::open(loopback_udp({.nonblocking = true, .receive_buffer = 8 << 20}),
                                     relay.address(), config, testing::quiet_engine_setup())
                    .value();
  std::uint64_t next = 0;
  send_checked(*sender, next, 64);
  ASSERT_TRUE(first->wait_for(64, 20s)) << first->ledger().fault;
  first->stop();
  // Nothing acknowledged and the window full: this send stalls the sliding
  // code and moves to the block code, which carries items 0 to 64.
  ASSERT_TRUE(sender->send_item(checked_item(next++, kMaxItem)));
  ASSERT_EQ(sender->code(), LinkCode::Block);
  first.reset();  // its last acknowledgements are held too
  relay.hold_acks = false;
  std::this_thread::sleep_for(100ms);
  const int again_fd = loopback_udp({.receive_buffer = 8 << 20, .port = receiver.port()});
  ASSERT_EQ(address_of(again_fd).port(), receiver.port());
  auto again = reader_on(again_fd, LinkCodeSetting::Automatic);
  send_checked(*sender, next, 35);
  const auto finished = sender->finish();
  EXPECT_TRUE(finished) << finished.error().text();
  EXPECT_TRUE(again->wait_for(next - 64, 20s)) << again->ledger().fault;
  again->stop();
  EXPECT_EQ(again->ledger().fault, "");
  EXPECT_EQ(again->ledger().first, 64u);
  EXPECT_EQ(again->ledger().taken, next - 64);
}

}  // namespace
}  // namespace quenlor
