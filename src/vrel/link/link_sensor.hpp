// What each end of the link knows about its local network interface: the
// "net-events" watcher, which hears the kernel announce link, address and
// route changes and keeps the interface's MTU current, and the link sensor,
// which reads the interface's error counters in sysfs and, for a wireless
// interface, the station's signal, bit rate and retries from nl80211. Neither
// fails its opener: what cannot be read is reported as not known.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/base/named_thread.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor {

// The directory of the network interfaces; tests point every reader at one of
// their own.
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// The first interface other than "lo" whose "operstate" reads "up", in the
// directory's order; none when the directory cannot be read or none is up.
std::optional<std::string> first_up_interface(std::string_view net_root = kSysClassNet);

// The interface's MTU (the first one up when none is named), or none when it
// cannot be read or is not a decimal of at most 65,535 with an optional "+".
std::optional<std::uint16_t> read_interface_mtu(const std::optional<std::string>& interface,
                                                std::string_view net_root = kSysClassNet);

// A counter under the interface's "statistics", or none (no interface, no
// file, not a decimal, too large).
std::optional<std::uint64_t> read_interface_counter(const std::optional<std::string>& interface,
                                                    std::string_view counter,
                                                    std::string_view net_root = kSysClassNet);

// ---- netlink attributes ----------------------------------------------------------------

// Appends one attribute: length (payload + 4), type, payload, zeros to a multiple of 4.
void netlink_attr_put(std::vector<std::uint8_t>& buffer, std::uint16_t type, std::span<const std::uint8_t> payload);

struct NetlinkAttr {
  std::span<const std::uint8_t> payload;
  std::uint16_t type = 0;
  std::size_t next = 0;  // position of the attribute after it
};
// The attribute at `position`, when its header fits, its length is at least 4
// and it ends within the bytes.
std::optional<NetlinkAttr> netlink_attr_next(std::span<const std::uint8_t> bytes, std::size_t position) noexcept;

// ---- the net-events watcher --------------------------------------------------------------

// Written by the watcher thread alone; each field is read on its own.
struct NetEventsState {
  MonotonicTime base = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> last_change_ns{0};  // from base to the latest announcement
  std::atomic<std::uint32_t> mtu{0};             // 0 while not known; only ever set nonzero
  std::atomic<std::uint8_t> changed{0};          // 1 from the first announcement on
};

class NetEventsWatcher {
 public:
  static constexpr std::string_view kSourceName = "linux-netlink";
  static constexpr std::uint32_t kGroups = 0x551;  // link, IPv4 and IPv6 addresses and routes
  static constexpr int kReceiveTimeoutUs = 250'000;

  // Never fails: without a netlink socket or a thread the watcher just hears nothing.
  static NetEventsWatcher spawn(std::optional<std::string> interface, std::string net_root = std::string(kSysClassNet));

  NetEventsWatcher(NetEventsWatcher&&) noexcept = default;
  NetEventsWatcher& operator=(NetEventsWatcher&&) = delete;
  ~NetEventsWatcher() { close(); }

  const NetEventsState& state() const noexcept { return *state_; }
  std::shared_ptr<const NetEventsState> shared_state() const noexcept { return state_; }
  bool has_thread() const noexcept { return thread_.joinable(); }
  // Asks the thread to end, wakes it and joins it.
  void close();

 private:
  struct Shared;
  NetEventsWatcher(std::shared_ptr<NetEventsState> state, std::shared_ptr<Shared> shared)
      : state_(std::move(state)), shared_(std::move(shared)) {}

  std::shared_ptr<NetEventsState> state_;
  std::shared_ptr<Shared> shared_;  // the stop flag and how the thread ended
  ThreadHandle thread_;
};

inline NetEventsWatcher spawn_net_events_watcher(std::optional<std::string> interface) {
  return NetEventsWatcher::spawn(std::move(interface));
}

// ---- the link sensor ---------------------------------------------------------------------

enum class LinkKind : std::uint8_t { Unknown = 0, Wired = 2, Wireless = 3 };

struct LinkReading {
  std::optional<float> error_ratio;    // bad packets since the previous reading, 0..1
  std::optional<float> rate_fraction;  // transmit bit rate / 866 Mbit/s, at most 1
  std::optional<float> retry_ratio;    // transmit retries / transmitted packets, at most 1
  std::optional<std::uint32_t> link_rate_kbps;
  std::optional<std::uint8_t> signal_quality;  // 0..100
  LinkKind kind = LinkKind::Unknown;
};

// What nl80211 tells of the first station of a wireless interface.
struct StationInfo {
  std::optional<float> rate_fraction;
  std::optional<float> retry_ratio;
  std::optional<std::uint32_t> link_rate_kbps;
  std::optional<std::uint8_t> signal_quality;
};

// One generic-netlink socket, for one exchange.
class NetlinkChannel {
 public:
  virtual ~NetlinkChannel() = default;
  // True when the whole message went.
  virtual bool send(std::span<const std::uint8_t> message) = 0;
  // One receive of at most `capacity` bytes; none on an error or no data.
  virtual std::optional<std::vector<std::uint8_t>> receive(std::size_t capacity) = 0;
};
// A NETLINK_GENERIC socket bound with no groups, or none.
std::unique_ptr<NetlinkChannel> open_generic_netlink();

// The two round trips (the nl80211 family id, then a station dump of the
// interface) over `channel`; whatever fails leaves the fields absent.
StationInfo nl80211_station_exchange(NetlinkChannel& channel, std::uint32_t ifindex);
// The first station of one station-dump reply.
StationInfo decode_station_dump(std::span<const std::uint8_t> reply);
StationInfo decode_station_info(std::span<const std::uint8_t> nested);

// Where a sensor gets station information: nl80211 on a running system, a
// fake in tests.
class StationSource {
 public:
  virtual ~StationSource() = default;
  virtual StationInfo station(const std::string& interface) = 0;
};
std::shared_ptr<StationSource> nl80211_station_source();

class LinkSensor {
 public:
  virtual ~LinkSensor() = default;
  // Blocking: a few file reads and, for a wireless interface, two netlink
  // round trips. Never fails.
  virtual LinkReading read() = 0;
  virtual std::string_view name() const noexcept = 0;
};

struct LinkSensorSetup {
  std::string net_root = std::string(kSysClassNet);
  std::shared_ptr<StationSource> stations;  // none: nl80211
};

// With no interface named, the first one up now; the choice is kept.
std::unique_ptr<LinkSensor> link_sensor_open(std::optional<std::string> interface, LinkSensorSetup setup = {});

}  // namespace quenlor
