// Small helpers shared by the link's native tests: UDP sockets on loopback and
// the capture of the link's diagnostic lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/link/link_clock.hpp"
#include "vrel/link/link_env.hpp"
#include "vrel/link/link_sensor.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor::testing {

struct UdpOptions {
  bool nonblocking = false;
  timeval receive_timeout{5, 0};  // no receive in a test waits for ever
  int receive_buffer = 0;         // bytes; 0 keeps the system's default
  std::uint16_t port = 0;         // 0: an ephemeral port
};

// A UDP socket bound to a port on 127.0.0.1.
inline int loopback_udp(const UdpOptions& o = {}) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (o.nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &o.receive_timeout, sizeof o.receive_timeout);
  if (o.receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.receive_buffer, sizeof o.receive_buffer);
  return fd;
}

// A receive that goes on waiting when its wait is cut short. The io_uring back
// end completes its operations through work queued to the thread that
// submitted them, and that work ends the thread's blocking waits as a signal
// would: EINTR, never restarted on a socket with a receive time-out. A test
// that drives a link and then waits on a socket of its own on the same thread
// must not read that as "nothing came".
inline ssize_t recv_waiting(int fd, void* buffer, std::size_t size, int flags = 0, sockaddr* from = nullptr,
                            socklen_t* from_size = nullptr) {
  for (;;) {
    const ssize_t n = ::recvfrom(fd, buffer, size, flags, from, from_size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

inline SocketAddress address_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return SocketAddress::v4(a);
}

// A clock that sleeping moves on, so a test runs minutes of link time at once.
class FakeLinkClock final : public LinkClock {
 public:
  std::uint64_t now = 1'000'000'000;
  std::uint64_t now_ns() override { return now; }
  void sleep_ns(std::uint64_t ns) override { now += ns; }
  void advance_ms(std::uint64_t ms) { now += ms * 1'000'000; }
};

// A link sensor that reads nothing, for ends whose interface does not matter.
class QuietLinkSensor final : public LinkSensor {
 public:
  LinkReading read() override { return {}; }
  std::string_view name() const noexcept override { return "quiet"; }
};

// Collects the link's diagnostic lines for one scope instead of standard error.
class CapturedLines {
 public:
  CapturedLines() {
    set_link_diagnostic_sink([this](std::string_view line) {
      std::lock_guard g(lock_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLines() { set_link_diagnostic_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard g(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace quenlor::testing
