// The link watcher and sensor: sysfs readers over a directory of the test's
// own, nl80211 replies as fixtures through a fake netlink channel, and the
// "net-events" thread hearing a real MTU change in a network namespace.
#include "vrel/link/link_sensor.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/link/link_env.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::ScratchDir;
using quenlor::testing::write_file;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A "/sys/class/net" of the test's own.
struct FakeNet {
  ScratchDir dir;
  const std::string& root() const { return dir.path(); }
  void add(const std::string& name, const std::string& operstate, const std::string& mtu = "1500\n") {
    std::filesystem::create_directories(dir.file(name + "/statistics"));
    write_file(dir.file(name + "/operstate"), operstate);
    write_file(dir.file(name + "/mtu"), mtu);
  }
  void counter(const std::string& name, const std::string& which, const std::string& text) {
    write_file(dir.file(name + "/statistics/" + which), text);
  }
  void counters(const std::string& name, std::uint64_t dropped, std::uint64_t packets) {
    for (const char* c : {"tx_dropped", "rx_dropped", "tx_errors", "rx_errors"}) counter(name, c, "0\n");
    counter(name, "rx_dropped", std::to_string(dropped) + "\n");
    counter(name, "tx_packets", std::to_string(packets) + "\n");
    counter(name, "rx_packets", "0\n");
  }
  void make_wireless(const std::string& name) { std::filesystem::create_directories(dir.file(name + "/wireless")); }
};

}  // namespace

TEST(InterfaceFiles, MtuTexts) {
  FakeNet net;
  net.add("eth0", "up\n");
  const std::optional<std::string> eth0 = "eth0";
  const struct {
    const char* text;
    std::optional<std::uint16_t> mtu;
  } cases[] = {
      {"1500\n", 1500}, {"+1500", 1500}, {" 9000 \n", 9000}, {"65535", 65535}, {"0", 0},
      {"-", std::nullopt}, {"-1500", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
      {"abc", std::nullopt}, {"15x0", std::nullopt}, {"70000", std::nullopt}, {"65536", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(net.dir.file("eth0/mtu"), c.text);
    EXPECT_EQ(read_interface_mtu(eth0, net.root()), c.mtu) << '"' << c.text << '"';
  }
  EXPECT_EQ(read_interface_mtu(std::string("nope"), net.root()), std::nullopt);
  // A name that would leave the directory reads nothing.
  write_file(net.dir.file("mtu"), "1500");
  std::filesystem::create_directories(net.dir.file("eth0/sub"));
  write_file(net.dir.file("eth0/sub/mtu"), "1500");
  for (const char* name : {".", "..", "eth0/sub", "", "../" }) {
    EXPECT_EQ(read_interface_mtu(std::string(name), net.root()), std::nullopt) << name;
  }
  EXPECT_EQ(read_interface_counter(eth0, "../mtu", net.root()), std::nullopt);
}

TEST(InterfaceFiles, FirstUpInterfaceSkipsLoopbackAndDownOnes) {
  FakeNet net;
  EXPECT_EQ(first_up_interface(net.root()), std::nullopt);
  net.add("lo", "up\n", "65536\n");
  net.add("eth0", "down\n");
  EXPECT_EQ(first_up_interface(net.root()), std::nullopt);
  EXPECT_EQ(read_interface_mtu(std::nullopt, net.root()), std::nullopt);
  net.add("wlan0", " up \n", "1400\n");
  EXPECT_EQ(first_up_interface(net.root()), "wlan0");
  EXPECT_EQ(read_interface_mtu(std::nullopt, net.root()), 1400);
  EXPECT_EQ(first_up_interface(net.dir.file("missing")), std::nullopt);
}

TEST(InterfaceFiles, Counters) {
  FakeNet net;
  net.add("eth0", "up");
  const std::optional<std::string> eth0 = "eth0";
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"42\n", 42}, {"+7", 7}, {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
               {"-1", std::nullopt}, {"4 2", std::nullopt}};
  for (const auto& c : cases) {
    net.counter("eth0", "rx_packets", c.text);
    EXPECT_EQ(read_interface_counter(eth0, "rx_packets", net.root()), c.value) << '"' << c.text << '"';
  }
  EXPECT_EQ(read_interface_counter(std::nullopt, "rx_packets", net.root()), std::nullopt);
  EXPECT_EQ(read_interface_counter(eth0, "tx_packets", net.root()), std::nullopt);
}

TEST(LinkSensor, WiredReadingsFromTheCounters) {
  FakeNet net;
  net.add("eth0", "up");
  net.counters("eth0", 10, 1000);
  auto sensor = link_sensor_open(std::nullopt, {net.root(), nullptr});
  EXPECT_EQ(sensor->name(), "linux-sysfs+nl80211");
  LinkReading first = sensor->read();
  EXPECT_EQ(first.kind, LinkKind::Wired);
  EXPECT_FALSE(first.error_ratio);  // no sample before it
  EXPECT_FALSE(first.rate_fraction || first.retry_ratio || first.link_rate_kbps || first.signal_quality);
  net.counters("eth0", 20, 1100);
  EXPECT_EQ(sensor->read().error_ratio, 0.1f);
  net.counters("eth0", 25, 1100);  // drops grew, packets did not: taken as one packet
  EXPECT_EQ(sensor->read().error_ratio, 1.0f);
  net.counters("eth0", 3, 5);  // a reset: counters went backwards
  EXPECT_EQ(sensor->read().error_ratio, 0.0f);
  net.counter("eth0", "rx_dropped", "garbage");
  net.counters("eth0", 3, 5);
  EXPECT_EQ(sensor->read().error_ratio, 0.0f);
}

TEST(LinkSensor, NoInterfaceUpGivesKindZero) {
  FakeNet net;
  net.add("lo", "up");
  auto sensor = link_sensor_open(std::nullopt, {net.root(), nullptr});
  const LinkReading first = sensor->read();
  EXPECT_EQ(first.kind, LinkKind::Unknown);
  EXPECT_FALSE(first.error_ratio);
  EXPECT_EQ(sensor->read().error_ratio, 0.0f);  // every counter counts 0
  // The interface is chosen at open: one coming up later is not read.
  net.add("eth0", "up");
  EXPECT_EQ(sensor->read().kind, LinkKind::Unknown);
}

namespace {
struct FakeStations final : StationSource {
  StationInfo answer;
  std::vector<std::string> asked;
  StationInfo station(const std::string& interface) override {
    asked.push_back(interface);
    return answer;
  }
};
}  // namespace

TEST(LinkSensor, WirelessReadingsCarryTheStation) {
  FakeNet net;
  net.add("wlan0", "up");
  net.make_wireless("wlan0");
  auto stations = std::make_shared<FakeStations>();
  auto sensor = link_sensor_open(std::string("wlan0"), {net.root(), stations});
  LinkReading none = sensor->read();
  EXPECT_EQ(none.kind, LinkKind::Wireless);  // a station that answers nothing
  EXPECT_FALSE(none.rate_fraction || none.retry_ratio || none.link_rate_kbps || none.signal_quality);
  stations->answer = {0.5f, 0.25f, 433000u, 60};
  const LinkReading some = sensor->read();
  EXPECT_EQ(some.rate_fraction, 0.5f);
  EXPECT_EQ(some.retry_ratio, 0.25f);
  EXPECT_EQ(some.link_rate_kbps, 433000u);
  EXPECT_EQ(some.signal_quality, 60);
  EXPECT_EQ(stations->asked, (std::vector<std::string>{"wlan0", "wlan0"}));
}

// ---- netlink attributes and nl80211 replies --------------------------------------------

namespace {

Bytes u16le(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
Bytes u32le(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes attr(std::uint16_t type, const Bytes& payload) {
  Bytes b;
  netlink_attr_put(b, type, payload);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One netlink message: header, 4 bytes of generic header, the attributes.
Bytes message(std::uint16_t type, const Bytes& attributes) {
  Bytes m = cat({u32le(std::uint32_t(20 + attributes.size())), u16le(type), u16le(0), u32le(0), u32le(0),
                 Bytes{0, 0, 0, 0}, attributes});
  return m;
}
Bytes rate_info(std::initializer_list<Bytes> attributes) { return attr(8, cat(attributes)); }
Bytes station(std::initializer_list<Bytes> sta_info) { return message(0x1c, attr(21, cat(sta_info))); }

}  // namespace

TEST(NetlinkAttributes, PutPadsAndNextReadsBack) {
  Bytes b;
  netlink_attr_put(b, 7, Bytes{1, 2, 3});
  netlink_attr_put(b, 9, Bytes{});
  EXPECT_EQ(b, (Bytes{7, 0, 7, 0, 1, 2, 3, 0, 4, 0, 9, 0}));
  auto a = netlink_attr_next(b, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 7);
  EXPECT_EQ(Bytes(a->payload.begin(), a->payload.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(a->next, 8u);
  auto c = netlink_attr_next(b, a->next);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, 9);
  EXPECT_TRUE(c->payload.empty());
  EXPECT_FALSE(netlink_attr_next(b, c->next));
  EXPECT_FALSE(netlink_attr_next(b, 1000));
  // A length below 4, or past the end, is malformed.
  EXPECT_FALSE(netlink_attr_next(Bytes{3, 0, 1, 0}, 0));
  EXPECT_FALSE(netlink_attr_next(Bytes{9, 0, 1, 0, 0, 0, 0, 0}, 0));
  EXPECT_FALSE(netlink_attr_next(Bytes{4, 0, 1}, 0));
}

TEST(Nl80211Replies, StationFields) {
  const Bytes reply = station({attr(7, Bytes{std::uint8_t(-75)}), rate_info({attr(1, u16le(4333))}),
                               attr(10, u32le(200)), attr(11, u32le(50))});
  const StationInfo info = decode_station_dump(reply);
  EXPECT_EQ(info.signal_quality, 50);
  EXPECT_EQ(info.link_rate_kbps, 433300u);
  EXPECT_EQ(info.rate_fraction, static_cast<float>(4333 / 10.0 / 866.0));
  EXPECT_EQ(info.retry_ratio, 0.25f);
}

TEST(Nl80211Replies, TheThirtyTwoBitRateWinsInEitherOrder) {
  for (bool wide_first : {true, false}) {
    const Bytes wide = attr(5, u32le(9000)), narrow = attr(1, u16le(100));
    const StationInfo info = decode_station_dump(station({wide_first ? rate_info({wide, narrow}) : rate_info({narrow, wide})}));
    EXPECT_EQ(info.link_rate_kbps, 900000u) << wide_first;
    EXPECT_EQ(info.rate_fraction, 1.0f);  // 900 Mbit/s is above 866
  }
  // A rate of 8660 is exactly 866 Mbit/s; a huge one saturates the kbit/s.
  EXPECT_EQ(decode_station_dump(station({rate_info({attr(5, u32le(8660))})})).rate_fraction, 1.0f);
  EXPECT_EQ(decode_station_dump(station({rate_info({attr(5, u32le(0xFFFFFFFF))})})).link_rate_kbps, 0xFFFFFFFFu);
}

TEST(Nl80211Replies, SignalAndRetryEdges) {
  const struct {
    int dbm;
    int quality;
  } signals[] = {{-50, 100}, {-20, 100}, {-75, 50}, {-100, 0}, {-128, 0}, {-99, 2}};
  for (const auto& s : signals) {
    EXPECT_EQ(decode_station_dump(station({attr(7, Bytes{std::uint8_t(std::int8_t(s.dbm))})})).signal_quality, s.quality)
        << s.dbm;
  }
  EXPECT_EQ(decode_station_dump(station({attr(10, u32le(10)), attr(11, u32le(30))})).retry_ratio, 1.0f);
  EXPECT_FALSE(decode_station_dump(station({attr(10, u32le(0)), attr(11, u32le(3))})).retry_ratio);
  EXPECT_FALSE(decode_station_dump(station({attr(11, u32le(3))})).retry_ratio);
}

TEST(Nl80211Replies, ShortAttributesAreSkipped) {
  const StationInfo info = decode_station_dump(
      station({attr(7, Bytes{}), attr(8, Bytes{1, 2}), attr(10, u16le(5)), attr(11, u32le(1)),
               rate_info({attr(5, u16le(7)), attr(1, Bytes{9})})}));
  EXPECT_FALSE(info.signal_quality);
  EXPECT_FALSE(info.retry_ratio);
  EXPECT_FALSE(info.link_rate_kbps);  // a 32-bit rate of 2 bytes and a 16-bit one of 1 byte
  // A malformed rate attribute ends the walk of its nest, keeping what came before.
  const Bytes broken = cat({attr(1, u16le(60)), Bytes{2, 0, 5, 0}, attr(5, u32le(9000))});
  EXPECT_EQ(decode_station_dump(station({attr(8, broken)})).link_rate_kbps, 6000u);
}

TEST(Nl80211Replies, ErrorsDoneAndMalformedMessagesGiveNothing) {
  const Bytes good = station({attr(7, Bytes{std::uint8_t(-60)})});
  EXPECT_TRUE(decode_station_dump(good).signal_quality);
  const Bytes done = message(3, {});
  const Bytes error = message(2, u32le(0xFFFFFFED));
  const Bytes cases[] = {
      done, error, cat({done, good}), cat({error, good}), Bytes(15, 0), Bytes{},
      cat({u32le(15), u16le(0x1c), u16le(0), u32le(0), u32le(0)}),   // length below 16
      cat({u32le(400), u16le(0x1c), u16le(0), u32le(0), u32le(0)}),  // past the end
      cat({u32le(16), u16le(0x1c), u16le(0), u32le(0), u32le(0)}),   // shorter than 20
      message(0x1c, attr(3, u32le(4))),                              // no station, nothing after
  };
  for (const Bytes& reply : cases) {
    const StationInfo info = decode_station_dump(reply);
    EXPECT_FALSE(info.signal_quality || info.link_rate_kbps || info.retry_ratio || info.rate_fraction);
  }
  // A message without a station moves the walk on to the next one.
  EXPECT_EQ(decode_station_dump(cat({message(0x1c, attr(3, u32le(4))), good})).signal_quality, 80);
  // Only the first station counts.
  EXPECT_EQ(decode_station_dump(cat({good, station({attr(7, Bytes{std::uint8_t(-90)})})})).signal_quality, 80);
}

namespace {
struct FakeChannel final : NetlinkChannel {
  std::vector<Bytes> sent;
  std::deque<std::optional<Bytes>> replies;
  bool refuse_send = false;
  bool send(std::span<const std::uint8_t> m) override {
    if (refuse_send) return false;
    sent.emplace_back(m.begin(), m.end());
    return true;
  }
  std::optional<Bytes> receive(std::size_t) override {
    if (replies.empty()) return std::nullopt;
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
};
}  // namespace

TEST(Nl80211Exchange, AsksForTheFamilyThenTheStations) {
  FakeChannel ch;
  ch.replies.push_back(message(16, cat({attr(2, Bytes{'n', 'l', '8', '0', '2', '1', '1', 0}), attr(1, u16le(0x1c))})));
  ch.replies.push_back(station({attr(7, Bytes{std::uint8_t(-50)})}));
  const StationInfo info = nl80211_station_exchange(ch, 7);
  EXPECT_EQ(info.signal_quality, 100);
  ASSERT_EQ(ch.sent.size(), 2u);
  EXPECT_EQ(ch.sent[0], cat({u32le(32), u16le(16), u16le(1), u32le(0), u32le(0), Bytes{3, 0, 0, 0},
                             u16le(12), u16le(2), Bytes{'n', 'l', '8', '0', '2', '1', '1', 0}}));
  EXPECT_EQ(ch.sent[1], cat({u32le(28), u16le(0x1c), u16le(0x301), u32le(0), u32le(0), Bytes{17, 0, 0, 0},
                             u16le(8), u16le(3), u32le(7)}));
}

TEST(Nl80211Exchange, EachFailedStepEndsIt) {
  const Bytes family = message(16, attr(1, u16le(0x1c)));
  {
    FakeChannel ch;  // the family reply has no id, or a one-byte one
    ch.replies.push_back(message(16, attr(1, Bytes{0x1c})));
    EXPECT_FALSE(nl80211_station_exchange(ch, 7).signal_quality);
    EXPECT_EQ(ch.sent.size(), 1u);
  }
  {
    FakeChannel ch;  // no reply at all
    EXPECT_FALSE(nl80211_station_exchange(ch, 7).signal_quality);
  }
  {
    FakeChannel ch;
    ch.refuse_send = true;
    ch.replies.push_back(family);
    EXPECT_FALSE(nl80211_station_exchange(ch, 7).signal_quality);
    EXPECT_EQ(ch.replies.size(), 1u);  // nothing was read
  }
  {
    FakeChannel ch;  // a wireless interface with no station: only a done
    ch.replies.push_back(family);
    ch.replies.push_back(message(3, {}));
    const StationInfo info = nl80211_station_exchange(ch, 7);
    EXPECT_FALSE(info.signal_quality || info.link_rate_kbps || info.retry_ratio || info.rate_fraction);
  }
}

TEST(Nl80211Exchange, NoSuchInterfaceAsksNothing) {
  auto source = nl80211_station_source();
  const StationInfo info = source->station("no-such-if0");
  EXPECT_FALSE(info.signal_quality);
  EXPECT_FALSE(source->station(std::string(64, 'x')).signal_quality);
  EXPECT_FALSE(source->station(std::string("a\0b", 3)).signal_quality);
}

// ---- the watcher ---------------------------------------------------------------------------

TEST(NetEventsWatcher, StartsWithTheMtuAndClosesPromptly) {
  FakeNet net;
  net.add("eth0", "up", "9000\n");
  auto watcher = NetEventsWatcher::spawn(std::nullopt, net.root());
  EXPECT_EQ(NetEventsWatcher::kSourceName, "linux-netlink");
  EXPECT_TRUE(watcher.has_thread());
  EXPECT_EQ(watcher.state().mtu.load(), 9000u);
  // Waits for the thread and its close are bounded generously: they end a
  // hung test, and a loaded machine may hold a thread back for a second.
  bool named = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !named && std::chrono::steady_clock::now() < until;) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == "net-events";
    }
    if (!named) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(named);
  const auto start = std::chrono::steady_clock::now();
  watcher.close();  // woken at once; the bound only ends a hung test
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(watcher.has_thread());
  watcher.close();  // a second close does nothing
  // No interface up: the MTU stays unknown.
  FakeNet empty;
  empty.add("lo", "up");
  auto idle = NetEventsWatcher::spawn(std::nullopt, empty.root());
  EXPECT_EQ(idle.state().mtu.load(), 0u);
  EXPECT_EQ(idle.state().changed.load(), 0u);
}

TEST(NetEventsWatcher, ReadersOnOtherThreadsWhileItRuns) {
  FakeNet net;
  net.add("eth0", "up");
  std::vector<NetEventsWatcher> watchers;
  for (int i = 0; i < 3; ++i) watchers.push_back(NetEventsWatcher::spawn(std::string("eth0"), net.root()));
  std::vector<std::thread> readers;
  std::atomic<int> odd{0};
  for (auto& w : watchers) {
    readers.emplace_back([&w, &odd] {
      for (int i = 0; i < 1000; ++i) {
        const NetEventsState& s = w.state();
        // Each field on its own: an MTU is only ever set nonzero, changed only ever set.
        if (s.mtu.load() != 1500 || s.changed.load() > 1 || (s.changed.load() == 0 && s.last_change_ns.load() != 0)) ++odd;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0);
  watchers.clear();  // each drop joins its thread
}

// In a network namespace of its own (root only): a veth whose MTU changes.
// The child mounts a sysfs of that namespace where the watcher reads it.
TEST(NetEventsWatcher, HearsAnMtuChangeInANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "a forked child of a sanitized process starts no threads";
  ScratchDir sysfs;
  struct Outcome {
    int stage = 0;  // how far the child got
    long long seen_us = -1;
    long long close_us = -1;
    std::uint32_t first_mtu = 0, last_mtu = 0;
    std::uint8_t changed = 0;
    bool announced_after_change = false;
  };
  quenlor::testing::SharedWithChildren<Outcome> out;
  const pid_t child = quenlor::testing::fork_child([&]() -> int {
    ::alarm(30);
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("sysfs", sysfs.path().c_str(), "sysfs", 0, nullptr) != 0) return 77;
    out->stage = 1;
    if (std::system("ip link add qveth0 type veth peer name qveth1 >/dev/null 2>&1 && "
                    "ip link set qveth0 mtu 1500 up >/dev/null 2>&1") != 0) {
      return 78;
    }
    out->stage = 2;
    auto watcher = NetEventsWatcher::spawn(std::string("qveth0"), sysfs.path() + "/class/net");
    if (!watcher.has_thread()) return 79;
    out->first_mtu = watcher.state().mtu.load();
    std::this_thread::sleep_for(50ms);  // let the announcements of bringing it up pass
    const auto changing = std::chrono::steady_clock::now();
    if (std::system("ip link set qveth0 mtu 1280 >/dev/null 2>&1") != 0) return 80;
    const auto changed_at = std::chrono::steady_clock::now();
    while (watcher.state().mtu.load() != 1280 && std::chrono::steady_clock::now() - changed_at < 10s) {
      std::this_thread::sleep_for(100us);
    }
    out->seen_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - changed_at).count();
    out->last_mtu = watcher.state().mtu.load();
    out->changed = watcher.state().changed.load();
    // The watcher reads the MTU only when it hears an announcement: the new one
    // came with an announcement heard after the change began, not with a
    // re-read on a receive time-out.
    const auto since_base = std::chrono::nanoseconds(watcher.state().last_change_ns.load());
    out->announced_after_change = watcher.state().base + since_base >= changing;
    const auto closing = std::chrono::steady_clock::now();
    watcher.close();
    out->close_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - closing).count();
    out->stage = 3;
    return 0;
  });
  const int status = quenlor::testing::wait_child(child, 60s);
  if (status == 77) GTEST_SKIP() << "no network or mount namespace here";
  ASSERT_EQ(status, 0) << "stage " << out->stage;
  EXPECT_EQ(out->first_mtu, 1500u);
  EXPECT_EQ(out->last_mtu, 1280u);
  EXPECT_EQ(out->changed, 1u);
  EXPECT_TRUE(out->announced_after_change);
  // Bounds that only end a hung wait: how soon the change is heard is the
  // scheduler's on a loaded machine (0.74 s has been seen), printed below.
  EXPECT_LT(out->seen_us, 10'000'000) << "the change was heard after " << out->seen_us << " us";
  EXPECT_LT(out->close_us, 10'000'000) << "closing took " << out->close_us << " us";
  std::printf("heard the change after %lld us, closed in %lld us\n", out->seen_us, out->close_us);
}
