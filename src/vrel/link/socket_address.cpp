/*
 * Wraps IPv4 and IPv6 socket addresses in one union, told apart by the family field both layouts
 * start with. Raw addresses come in through from(), which checks family and length before it
 * copies; port(), text() and the comparison then branch on that family.
 */
#include "vrel/link/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quenlor {

std::optional<SocketAddress> SocketAddress::from(const sockaddr* addr, socklen_t len) noexcept {
  // The length must cover the family field before that field may be read.
  if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copied bytewise, since the caller's buffer need not be aligned or typed as a sockaddr_in.
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof a);
    return v4(a);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, addr, sizeof a);
    return v6(a);
  }
  return std::nullopt;
}

SocketAddress SocketAddress::v4(const sockaddr_in& a) noexcept {
  SocketAddress s;
  s.storage_.v4 = a;
  return s;
}

SocketAddress SocketAddress::v6(const sockaddr_in6& a) noexcept {
  SocketAddress s;
  s.storage_.v6 = a;
  return s;
}

std::uint16_t SocketAddress::port() const noexcept {
  return ntohs(family() == AF_INET6 ? storage_.v6.sin6_port : storage_.v4.sin_port);
}

// Brackets keep an IPv6 address's own colons apart from the port. The scope is not printed, so two
// addresses that compare unequal can give the same text.
std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &storage_.v6.sin6_addr, host, sizeof host);
    std::string text = "[";  // appended, not inserted in front: g++ 12 misreads that as an overlapping copy
    text += host;
    text += "]:";
    return text + std::to_string(port());
  }
  inet_ntop(AF_INET, &storage_.v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(port());
}

bool SocketAddress::operator==(const SocketAddress& o) const noexcept {
  if (family() != o.family()) return false;
  if (family() == AF_INET6) {
    const auto &a = storage_.v6, &b = o.storage_.v6;
    return a.sin6_port == b.sin6_port && a.sin6_flowinfo == b.sin6_flowinfo && a.sin6_scope_id == b.sin6_scope_id &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  // Compared field by field, so the padding in sockaddr_in has no say.
  return storage_.v4.sin_port == o.storage_.v4.sin_port && storage_.v4.sin_addr.s_addr == o.storage_.v4.sin_addr.s_addr;
}

}  // namespace quenlor
