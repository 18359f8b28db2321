// An IPv4 or IPv6 socket address as the link's sockets report and take them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quenlor {

class SocketAddress {
 public:
  SocketAddress() { storage_.v4 = {}; }
  // None for a family other than IPv4 and IPv6, or a length too short for it.
  static std::optional<SocketAddress> from(const sockaddr* addr, socklen_t len) noexcept;
  static SocketAddress v4(const sockaddr_in& a) noexcept;
  static SocketAddress v6(const sockaddr_in6& a) noexcept;

  int family() const noexcept { return storage_.v4.sin_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const noexcept { return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  std::uint16_t port() const noexcept;

  // "1.2.3.4:5" or "[::1]:5".
  std::string text() const;
  // IPv4: address and port; IPv6: address, port, flow information and scope.
  bool operator==(const SocketAddress& other) const noexcept;

 private:
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } storage_;
};

}  // namespace quenlor
