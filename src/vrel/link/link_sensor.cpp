/*
 * Measures the state of a network interface and watches for changes to it. A sensor's `read` turns
 * sysfs counters into an error ratio since the previous read and, for a wireless interface, asks
 * nl80211 for the station's signal, rate and retries. That exchange first asks for the family's
 * id, then for a station dump, and walks the replies attribute by attribute with length checks.
 * Separately, a watcher thread waits for route netlink announcements and updates the change time
 * and MTU in shared state until `close` stops and joins it. Values that cannot be read become
 * defaults or none.
 */
#include "vrel/link/link_sensor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/named_thread.hpp"
#include "vrel/base/text_words.hpp"
#include "vrel/base/utf8.hpp"
#include "vrel/link/link_env.hpp"

namespace quenlor {
namespace {

// ---- sysfs ------------------------------------------------------------------------------

// A sysfs attribute is one short line; anything past 4 KiB is not one of ours.
constexpr std::size_t kAttributeBytes = 4096;

// Reads until end of file, since one read may return less than the whole. Text past the bound is
// cut off, while an error part way discards what was already read.
std::optional<std::string> read_attribute(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text(kAttributeBytes, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  text.resize(got);
  return text;
}

// An interface name names one entry of the directory: nothing that would
// climb out of it or into another.
bool is_interface_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Joins without checking: a name that comes from outside must pass `is_interface_name` first.
std::string interface_dir(std::string_view net_root, std::string_view interface) {
  std::string path(net_root);
  path += '/';
  path += interface;
  return path;
}

// ---- netlink messages ------------------------------------------------------------------------

constexpr std::size_t kHeaderBytes = 16;      // nlmsghdr
constexpr std::size_t kGenlHeaderBytes = 20;  // nlmsghdr + genlmsghdr
constexpr std::uint16_t kGenlIdCtrl = 16;
constexpr std::uint16_t kRequest = 0x1;
// The request bit and the dump bits together (0x1 | 0x300): the kernel answers with every matching
// object, not with one.
constexpr std::uint16_t kRequestDump = 0x301;
constexpr std::uint16_t kNlmsgError = 2;
constexpr std::uint16_t kNlmsgDone = 3;
constexpr std::uint8_t kCtrlCmdGetFamily = 3;
constexpr std::uint16_t kCtrlAttrFamilyId = 1;
constexpr std::uint16_t kCtrlAttrFamilyName = 2;
constexpr std::uint8_t kNl80211CmdGetStation = 17;
constexpr std::uint16_t kNl80211AttrIfindex = 3;
constexpr std::uint16_t kNl80211AttrStaInfo = 21;
constexpr std::uint16_t kStaInfoSignal = 7;
constexpr std::uint16_t kStaInfoTxBitrate = 8;
constexpr std::uint16_t kStaInfoTxPackets = 10;
constexpr std::uint16_t kStaInfoTxRetries = 11;
constexpr std::uint16_t kRateInfoBitrate = 1;
constexpr std::uint16_t kRateInfoBitrate32 = 5;
// Each reply is taken with a single receive, so the part of a datagram beyond these bounds is
// lost.
constexpr std::size_t kFamilyReplyBytes = 8192;
constexpr std::size_t kStationReplyBytes = 16384;

// Copied by memcpy because the bytes carry no promise of alignment.
std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // netlink speaks host order
}
std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// A generic-netlink request: the two headers and one attribute.
std::vector<std::uint8_t> genl_request(std::uint16_t type, std::uint16_t flags, std::uint8_t command,
                                       std::uint16_t attr, std::span<const std::uint8_t> payload) {
  // Starts with both headers zeroed, so fields not written below stay 0. The length can be filled
  // in only after the attribute is appended: a family request is 20 + 4 + 8 = 32 bytes.
  std::vector<std::uint8_t> m(kGenlHeaderBytes);
  netlink_attr_put(m, attr, payload);
  const auto length = static_cast<std::uint32_t>(m.size());
  std::memcpy(m.data(), &length, 4);
  std::memcpy(m.data() + 4, &type, 2);
  std::memcpy(m.data() + 6, &flags, 2);  // then sequence and port id 0
  m[16] = command;                       // then version and reserved 0
  return m;
}

// 9 becomes 12 and 12 stays 12. Values above 0xFFFFFFFC would wrap to 0, so callers check a length
// against its buffer before rounding it.
std::uint32_t round_up_4(std::uint32_t n) noexcept { return (n + 3u) & ~3u; }

// Calls visit(attr) for each well-formed attribute from `position` on, until
// one is malformed or visit answers false.
template <class Visit>
void walk_attributes(std::span<const std::uint8_t> bytes, std::size_t position, Visit&& visit) {
  while (const auto attr = netlink_attr_next(bytes, position)) {
    if (!visit(*attr)) return;
    // At least 4 bytes further on, so the walk ends. It may lie past the end when the last
    // attribute lacks its padding, which `netlink_attr_next` answers with none.
    position = attr->next;
  }
}

// Owns the descriptor from construction on. Both directions retry when a signal interrupts them,
// and any other failure is reported without its errno.
class GenericNetlinkSocket final : public NetlinkChannel {
 public:
  explicit GenericNetlinkSocket(int fd) : fd_(fd) {}
  ~GenericNetlinkSocket() override { ::close(fd_); }
  bool send(std::span<const std::uint8_t> message) override {
    ssize_t n;
    do {
      n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A message taken in part counts as a failure.
    return n >= 0 && static_cast<std::size_t>(n) == message.size();
  }
  std::optional<std::vector<std::uint8_t>> receive(std::size_t capacity) override {
    std::vector<std::uint8_t> buffer(capacity);
    ssize_t n;
    do {
      n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    // An error and an empty datagram both answer none, so a returned buffer holds at least one
    // byte.
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_;
};

// Binds a netlink socket of `protocol` to the groups, or answers -1.
int bound_netlink_socket(int protocol, std::uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Zero lets the kernel choose the port id, so several sockets of one process do not collide.
  address.nl_pid = 0;
  address.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Nl80211Stations final : public StationSource {
 public:
  StationInfo station(const std::string& interface) override {
    // IF_NAMESIZE includes the closing zero, which leaves 15 characters. A zero byte inside the
    // name would cut it short in `c_str()` and could select another interface.
    if (interface.empty() || interface.size() >= IF_NAMESIZE || interface.find('\0') != std::string::npos) return {};
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0) return {};
    // A fresh socket for each call: the exchange does not read a dump to its end, and on a kept
    // socket the rest would be taken for the next call's family reply.
    auto channel = open_generic_netlink();
    if (!channel) return {};
    return nl80211_station_exchange(*channel, index);
  }
};

// Keeps the previous totals between reads, without a lock, so calls of `read` on one sensor must
// not overlap.
class SysfsLinkSensor final : public LinkSensor {
 public:
  SysfsLinkSensor(std::optional<std::string> interface, LinkSensorSetup setup)
      : interface_(std::move(interface)), setup_(std::move(setup)) {
    // Filled in here so that `read` can use the source without a null check.
    if (!setup_.stations) setup_.stations = nl80211_station_source();
  }

  LinkReading read() override {
    LinkReading reading;
    const std::uint64_t bad = counter("tx_dropped") + counter("rx_dropped") + counter("tx_errors") + counter("rx_errors");
    const std::uint64_t packets = counter("tx_packets") + counter("rx_packets");
    // The first read has nothing to compare with and leaves the ratio at its default.
    if (sampled_) {
      // Counters that went backwards (a reset) count as no change.
      const std::uint64_t more_bad = bad > previous_bad_ ? bad - previous_bad_ : 0;
      // At least 1, so the division is defined. 3 more bad over 100 more packets give 0.03; 5 more
      // bad with no new packets give 5 / 1, capped to 1.
      const std::uint64_t more_packets = std::max<std::uint64_t>(packets > previous_packets_ ? packets - previous_packets_ : 0, 1);
      reading.error_ratio = static_cast<float>(std::min(static_cast<double>(more_bad) / static_cast<double>(more_packets), 1.0));
    }
    // Stored ahead of the returns below, so the next read compares with this one whatever kind of
    // link is found.
    sampled_ = true;
    previous_bad_ = bad;
    previous_packets_ = packets;
    if (!interface_) return reading;
    struct stat st;
    if (!is_interface_name(*interface_)) {
      reading.kind = LinkKind::Wired;  // nothing of it can be read
      return reading;
    }
    // The kernel's `wireless` directory decides the kind; if it cannot be reached, for whatever
    // reason, the interface counts as wired and no station is asked for.
    if (::stat((interface_dir(setup_.net_root, *interface_) + "/wireless").c_str(), &st) != 0) {
      reading.kind = LinkKind::Wired;
      return reading;
    }
    reading.kind = LinkKind::Wireless;
    const StationInfo info = setup_.stations->station(*interface_);
    reading.rate_fraction = info.rate_fraction;
    reading.retry_ratio = info.retry_ratio;
    reading.link_rate_kbps = info.link_rate_kbps;
    reading.signal_quality = info.signal_quality;
    return reading;
  }

  std::string_view name() const noexcept override { return "linux-sysfs+nl80211"; }

 private:
  // A counter that cannot be read counts 0; the sums wrap as the kernel's would.
  std::uint64_t counter(std::string_view which) const {
    return read_interface_counter(interface_, which, setup_.net_root).value_or(0);
  }

  std::optional<std::string> interface_;
  LinkSensorSetup setup_;
  bool sampled_ = false;
  std::uint64_t previous_bad_ = 0;
  std::uint64_t previous_packets_ = 0;
};

}  // namespace

// ---- sysfs readers ---------------------------------------------------------------------------

std::optional<std::string> first_up_interface(std::string_view net_root) {
  // Takes entries in directory order, which is not sorted: with several interfaces up, the choice
  // among them is not fixed.
  DIR* dir = ::opendir(std::string(net_root).c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == "lo") continue;
    // The attribute ends in a newline, hence the trim before the comparison.
    const auto state = read_attribute(interface_dir(net_root, name) + "/operstate");
    if (state && trim_blanks(*state) == "up") {
      found = utf8_lossy(name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::uint16_t> read_interface_mtu(const std::optional<std::string>& interface, std::string_view net_root) {
  // With no interface given, the search runs anew on each call, so the answer may move to another
  // interface as links go up and down.
  const std::optional<std::string> name = interface ? interface : first_up_interface(net_root);
  if (!name || !is_interface_name(*name)) return std::nullopt;
  const auto text = read_attribute(interface_dir(net_root, *name) + "/mtu");
  if (!text) return std::nullopt;
  const auto mtu = parse_unsigned<std::uint16_t>(trim_blanks(*text));
  if (!mtu) return std::nullopt;
  return *mtu;
}

std::optional<std::uint64_t> read_interface_counter(const std::optional<std::string>& interface,
                                                    std::string_view counter, std::string_view net_root) {
  // The counter's name becomes a path component as well, so it passes the same check. Unlike the
  // MTU, a counter has no fallback to the first interface that is up.
  if (!interface || !is_interface_name(*interface) || !is_interface_name(counter)) return std::nullopt;
  const auto text = read_attribute(interface_dir(net_root, *interface) + "/statistics/" + std::string(counter));
  if (!text) return std::nullopt;
  const auto value = parse_unsigned<std::uint64_t>(trim_blanks(*text));
  if (!value) return std::nullopt;
  return *value;
}

// ---- netlink attributes ----------------------------------------------------------------------

void netlink_attr_put(std::vector<std::uint8_t>& buffer, std::uint16_t type, std::span<const std::uint8_t> payload) {
  // The length covers the 4-byte header and the payload but not the padding: 5 bytes of payload
  // give length 9 and occupy 12. It is a 16-bit field, so a payload may have at most 65,531 bytes.
  put_u16(buffer, static_cast<std::uint16_t>(payload.size() + 4));
  put_u16(buffer, type);
  buffer.insert(buffer.end(), payload.begin(), payload.end());
  buffer.resize(buffer.size() + (4 - payload.size() % 4) % 4, 0);
}

std::optional<NetlinkAttr> netlink_attr_next(std::span<const std::uint8_t> bytes, std::size_t position) noexcept {
  // The position is compared first, because the unsigned subtraction would wrap for one past the
  // end.
  if (position > bytes.size() || bytes.size() - position < 4) return std::nullopt;
  const std::uint16_t length = load_u16(bytes.data() + position);
  // A length below 4 could not even cover the header, and a length of 0 would keep a walk on the
  // same spot.
  if (length < 4 || length > bytes.size() - position) return std::nullopt;
  // The payload is a view into `bytes` and lives no longer than they do. An attribute of length 9
  // at position 20 has its successor at 32.
  return NetlinkAttr{bytes.subspan(position + 4, length - 4u), load_u16(bytes.data() + position + 2),
                     position + round_up_4(length)};
}

// ---- nl80211 ---------------------------------------------------------------------------------

std::unique_ptr<NetlinkChannel> open_generic_netlink() {
  // No groups: this socket is for replies to its own requests, not for announcements.
  const int fd = bound_netlink_socket(NETLINK_GENERIC, 0);
  if (fd < 0) return nullptr;
  return std::make_unique<GenericNetlinkSocket>(fd);
}

// Collects the raw values first and computes afterwards, as attributes may come in any order and
// the retry ratio needs two of them. A value that is absent or too short leaves its field at the
// default.
StationInfo decode_station_info(std::span<const std::uint8_t> nested) {
  std::optional<std::int8_t> signal;
  std::optional<std::uint32_t> rate, packets, retries;  // rate in 100 kbit/s
  walk_attributes(nested, 0, [&](const NetlinkAttr& attr) {
    const auto p = attr.payload;
    switch (attr.type) {
      case kStaInfoSignal:
        // The byte is a signed level in dBm, so 0xBF reads as -65.
        if (!p.empty()) signal = static_cast<std::int8_t>(p[0]);
        break;
      case kStaInfoTxBitrate:
        if (p.size() < 4) break;
        // The 32-bit rate wins wherever it stands; the 16-bit one only fills in.
        walk_attributes(p, 0, [&](const NetlinkAttr& inner) {
          if (inner.type == kRateInfoBitrate32 && inner.payload.size() >= 4) {
            rate = load_u32(inner.payload.data());
          } else if (inner.type == kRateInfoBitrate && inner.payload.size() >= 2 && !rate) {
            rate = load_u16(inner.payload.data());
          }
          return true;
        });
        break;
      case kStaInfoTxPackets:
        if (p.size() >= 4) packets = load_u32(p.data());
        break;
      case kStaInfoTxRetries:
        if (p.size() >= 4) retries = load_u32(p.data());
        break;
      default:
        break;
    }
    return true;
  });
  StationInfo info;
  // Maps -100 dBm to 0 and -50 dBm to 100, with a straight line between: -65 gives 70. Levels
  // outside that range are clamped.
  if (signal) info.signal_quality = static_cast<std::uint8_t>(std::clamp(2 * (int(*signal) + 100), 0, 100));
  if (packets && retries && *packets != 0) {
    info.retry_ratio = static_cast<float>(std::min(static_cast<double>(*retries) / static_cast<double>(*packets), 1.0));
  }
  if (rate) {
    // Units of 100 kbit/s over a full mark of 866 Mbit/s: 4333 is 433.3 Mbit/s and gives about
    // 0.5.
    info.rate_fraction = static_cast<float>(std::min(static_cast<double>(*rate) / 10.0 / 866.0, 1.0));
    // Widened before the multiplication, since 32 bits would overflow from 42,949,673 units on;
    // the result is then capped to what the field holds.
    const std::uint64_t kbps = std::uint64_t(*rate) * 100;
    info.link_rate_kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, 0xFFFF'FFFFu));
  }
  return info;
}

StationInfo decode_station_dump(std::span<const std::uint8_t> reply) {
  if (reply.size() < kHeaderBytes) return {};
  std::size_t at = 0;
  while (reply.size() - at >= kHeaderBytes) {
    const std::uint32_t length = load_u32(reply.data() + at);
    const std::uint16_t type = load_u16(reply.data() + at + 4);
    // Checked against what is left, so that the subspan below stays inside the reply.
    if (length < kHeaderBytes || length > reply.size() - at) return {};
    // An error or the end of the dump means that no station was found before it, which yields the
    // defaults.
    if (type == kNlmsgError || type == kNlmsgDone || length < kGenlHeaderBytes) return {};
    const auto message = reply.subspan(at, length);
    std::optional<std::span<const std::uint8_t>> station;
    walk_attributes(message, kGenlHeaderBytes, [&](const NetlinkAttr& attr) {
      if (attr.type == kNl80211AttrStaInfo) station = attr.payload;
      return !station;
    });
    if (station) return decode_station_info(*station);
    // Only the first station counts; a message without one moves the walk on.
    const std::size_t step = round_up_4(length);
    // The last message may lack its padding. Stopping here keeps `at` within the reply, so the
    // subtraction in the loop condition cannot wrap.
    if (step > reply.size() - at) return {};
    at += step;
  }
  return {};
}

StationInfo nl80211_station_exchange(NetlinkChannel& channel, std::uint32_t ifindex) {
  static constexpr std::uint8_t kFamily[] = {'n', 'l', '8', '0', '2', '1', '1', 0};  // with its zero
  // The kernel assigns the family's id at run time, so it has to be asked for by name before any
  // nl80211 command can be addressed.
  const auto family_request = genl_request(kGenlIdCtrl, kRequest, kCtrlCmdGetFamily, kCtrlAttrFamilyName, kFamily);
  if (!channel.send(family_request)) return {};
  const auto family_reply = channel.receive(kFamilyReplyBytes);
  if (!family_reply) return {};
  std::optional<std::uint16_t> family;
  // The reply's type is not checked: the first family id attribute found counts.
  walk_attributes(*family_reply, kGenlHeaderBytes, [&](const NetlinkAttr& attr) {
    if (attr.type == kCtrlAttrFamilyId && attr.payload.size() >= 2) family = load_u16(attr.payload.data());
    // Ends the walk once an id is held.
    return !family;
  });
  if (!family) return {};
  std::array<std::uint8_t, 4> index{};
  std::memcpy(index.data(), &ifindex, sizeof ifindex);
  // The id just learned becomes the message type, and the interface index limits the dump to that
  // interface's stations.
  const auto station_request = genl_request(*family, kRequestDump, kNl80211CmdGetStation, kNl80211AttrIfindex, index);
  if (!channel.send(station_request)) return {};
  const auto station_reply = channel.receive(kStationReplyBytes);
  if (!station_reply) return {};
  return decode_station_dump(*station_reply);
}

std::shared_ptr<StationSource> nl80211_station_source() { return std::make_shared<Nl80211Stations>(); }

std::unique_ptr<LinkSensor> link_sensor_open(std::optional<std::string> interface, LinkSensorSetup setup) {
  // Chosen once and kept for the sensor's life. It must come before the next line, which moves
  // `setup` away.
  if (!interface) interface = first_up_interface(setup.net_root);
  return std::make_unique<SysfsLinkSensor>(std::move(interface), std::move(setup));
}

// ---- the net-events watcher ------------------------------------------------------------------

struct NetEventsWatcher::Shared {
  // Held by both the watcher and its thread through shared pointers, so the flag and the wake
  // descriptor outlast whichever ends first.
  std::atomic<std::uint8_t> stop{0};
  bool panicked = false;  // written by the thread before it ends, read after the join
  // Written on close, so the thread ends at once rather than at its next
  // receive time-out (which stays as the fallback when there is none).
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }
};

namespace {

void store_mtu(NetEventsState& state, const std::optional<std::string>& interface, const std::string& net_root) {
  const auto mtu = read_interface_mtu(interface, net_root);
  // An unreadable or zero MTU leaves the last good value in place.
  if (mtu && *mtu != 0) state.mtu.store(*mtu, std::memory_order_relaxed);
}

// Any announcement counts as a change; the messages are not parsed. A stop
// wakes the wait through `wake`; the receive time-out bounds it anyway.
void net_events_loop(int fd, int wake, std::optional<std::string> interface, std::string net_root,
                     const std::atomic<std::uint8_t>& stop, NetEventsState& state) {
  // A longer announcement is cut to this size, which does no harm as the content is not looked at.
  std::vector<std::uint8_t> buffer(8192);
  while (stop.load(std::memory_order_acquire) == 0) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // Without a wake descriptor the second entry is left out. A time-out, an error or a wake alone
    // goes back to the loop's test of `stop`; the wake is not drained, so it stays readable.
    if (::poll(p, wake >= 0 ? 2 : 1, NetEventsWatcher::kReceiveTimeoutUs / 1000) <= 0 || (p[0].revents & POLLIN) == 0) {
      continue;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) continue;  // time-out, error or nothing: look again
    const auto since = std::chrono::steady_clock::now() - state.base;
    // A base that lies ahead of now counts as 0 rather than wrapping to a huge unsigned time.
    const auto ns = since.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() : 0;
    state.last_change_ns.store(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
    // Relaxed like its neighbours: a reader that sees the flag set may still find the older time
    // or MTU.
    state.changed.store(1, std::memory_order_relaxed);
    store_mtu(state, interface, net_root);
  }
}

}  // namespace

NetEventsWatcher NetEventsWatcher::spawn(std::optional<std::string> interface, std::string net_root) {
  auto state = std::make_shared<NetEventsState>();
  // Done before anything can fail, so even a watcher left without a thread carries the MTU read
  // here.
  store_mtu(*state, interface, net_root);
  NetEventsWatcher watcher(state, std::make_shared<Shared>());
  // Bound here and not in the thread, so announcements queue up from now on, even before the
  // thread first runs.
  const int fd = bound_netlink_socket(NETLINK_ROUTE, kGroups);
  if (fd < 0) return watcher;
  // The closure holds the socket by number: on a refusal it is still ours to close.
  auto thread = start_thread("net-events", [fd, interface = std::move(interface), net_root = std::move(net_root),
                                            shared = watcher.shared_, state]() mutable {
    // An exception leaving the thread's function would end the whole process, so it is noted in
    // `panicked` for `close` to report.
    try {
      net_events_loop(fd, shared->wake, std::move(interface), std::move(net_root), shared->stop, *state);
    } catch (...) {
      shared->panicked = true;
    }
    ::close(fd);
  });
  if (thread) {
    thread->holds_descriptor(fd);
    watcher.thread_ = std::move(*thread);
  } else {
    ::close(fd);
    link_diagnostic("quenlor: the net-events watcher thread was not spawned: " + thread.error().text() + "\n");
  }
  return watcher;
}

void NetEventsWatcher::close() {
  // Joined already, or a forked child's copy: the wake descriptor is shared with
  // the parent, whose thread a write would wake for nothing, and for good.
  if (!thread_.joinable()) return;
  // Set before the wake: the other way round, the thread could wake, find no stop and spin on the
  // still readable descriptor until the flag arrived.
  shared_->stop.store(1, std::memory_order_release);
  if (shared_->wake >= 0) (void)::eventfd_write(shared_->wake, 1);
  // After the join `panicked` can be read without a lock, and a second `close` returns at the
  // check above.
  thread_.join();
  if (shared_->panicked) link_diagnostic("quenlor: the net-events watcher ended by panic\n");
}

}  // namespace quenlor
