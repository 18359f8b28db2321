/*
 * Turns host and port pairs into socket addresses and bound UDP sockets, and words the errors that
 * both ends of a link raise. An end with a peer resolves it first with resolve_peer and passes the
 * list to bind_link_socket, which picks a local address of a family the peer also has; without a
 * peer, the first local address that binds is used. link_config checks sizes and code names and
 * touches no socket. Failures travel back as values in the result, and no state is kept between
 * calls. A returned descriptor belongs to the caller, who must close it.
 */
#include "py/link/link_ends.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quenlor::py {

namespace {

// Frees the whole list getaddrinfo returned, so the functions below can leave their loops at any
// point without losing it.
struct AddrInfoFree {
  void operator()(addrinfo* a) const noexcept { ::freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo's answer, or its error text.
std::expected<AddrInfo, std::string> resolve(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would repeat each address once for every type, and the
  // loops below would try the same address several times.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp.second);
  const int rc = ::getaddrinfo(hp.first.c_str(), port.c_str(), &hints, &found);
  // EAI_SYSTEM means the real cause is in errno, so it is read at once, before another call can
  // change it. Other codes have texts of their own.
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  return AddrInfo(found);
}

}  // namespace

std::string host_port(const HostPort& hp) {
  const bool v6 = hp.first.find(':') != std::string::npos;  // "[::1]:9", as a URL writes one
  return (v6 ? "[" + hp.first + "]" : hp.first) + ":" + std::to_string(hp.second);
}

std::unexpected<PendingError> link_failure(std::string_view context, const IoFailure& error, AddressRole role,
                                           std::string_view address) {
  auto err = fail(Exc::OSError, std::string(context) + ": " + error.text());
  err.error().with_os_kind(error.kind(), error.os_code());  // its OSError subclass (ConnectionRefusedError, ...)
  note_address(err.error(), address, role);
  return err;
}

std::unexpected<PendingError> forked_copy(std::string_view context, std::string_view end) {
  return fail(Exc::OSError, std::string(context) + ": this " + std::string(end) +
                                " belongs to the process that made it, whose threads run it; a forked child's copy "
                                "can only be dropped, which closes the child's descriptors and nothing else");
}

PyResult<std::vector<SocketAddress>> resolve_peer(const HostPort& peer) {
  auto found = resolve(peer);
  if (!found) return value_error(host_port(peer) + " is not an address: " + found.error());
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
    // An entry that SocketAddress cannot represent is passed over, so a lookup can succeed and
    // still leave the list empty; that is the second refusal below.
    if (auto address = SocketAddress::from(a->ai_addr, a->ai_addrlen)) addresses.push_back(*address);
  }
  if (addresses.empty()) return value_error(host_port(peer) + " named no address");
  return addresses;
}

PyResult<SensLinkConfig> link_config(std::uint64_t max_item_size, const std::optional<std::string>& code) {
  if (max_item_size == 0) return count_refused("an item is at least one byte", kLinkItemSize, 0);
  if (max_item_size > kLinkMaxItemBytes) {
    // Larger items would make datagrams longer than the readers' 2,048-byte
    // buffers, and vanish on the way while sends succeed.
    return count_refused("an item on this link is at most " + std::to_string(kLinkMaxItemBytes) +
                             " bytes, so max_item_size cannot be " + std::to_string(max_item_size),
                         kLinkItemSize, max_item_size);
  }
  SensLinkConfig c;
  // A symbol is two bytes longer than the largest item: a max_item_size of 100 gives 102. The
  // upper limit checked above also keeps this sum from wrapping.
  c.symbol_size = max_item_size + 2;
  // No name leaves the choice of code to the link. The names are compared exactly, so "RS" is
  // refused.
  if (!code) {
    c.code = LinkCodeSetting::Automatic;
  } else if (*code == "rlc") {
    c.code = LinkCodeSetting::Sliding;
  } else if (*code == "rs") {
    c.code = LinkCodeSetting::Block;
  } else {
    return value_error("unknown code " + *code + ", expected rlc or rs, or None to choose from the loss");
  }
  return c;
}

namespace {

const char* family_name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

// The first of `peers` of this family, if any.
const SocketAddress* of_family(std::span<const SocketAddress> peers, int family) {
  // The resolver's order of preference is kept by taking the first match. The pointer leads into
  // the caller's list and must not outlive it.
  for (const SocketAddress& a : peers) {
    if (a.family() == family) return &a;
  }
  return nullptr;
}

}  // namespace

PyResult<BoundSocket> bind_link_socket(const HostPort& local, const HostPort* peer,
                                       std::span<const SocketAddress> peers) {
  auto found = resolve(local);
  if (!found) return fail(Exc::OSError, "opening the link: could not resolve to any addresses");
  // Holds only the latest socket or bind failure, which is the one reported when every address has
  // failed.
  std::optional<IoFailure> last;
  int other_family = 0;  // a local address of a family no peer address has
  for (const addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
    const SocketAddress* to = nullptr;
    if (peer != nullptr) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      to = of_family(peers, a->ai_family);
      if (to == nullptr) {
        other_family = a->ai_family;
        continue;
      }
    }
    const int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = IoFailure::last_os_error();
      continue;
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // The error is taken before the close, which may overwrite errno.
      last = IoFailure::last_os_error();
      ::close(fd);
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // The flags are read first and O_NONBLOCK is added to them, so the others stay set. A failure
    // here ends the search, unlike a failed bind, which moves on to the next address.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      const IoFailure f = IoFailure::last_os_error();
      ::close(fd);
      return link_failure("opening the link", f, AddressRole::Local, host_port(local));
    }
    BoundSocket bound{fd, std::nullopt};
    // The peer address is copied into the answer, so it stays good after the caller's list is
    // gone.
    if (to != nullptr) bound.peer = *to;
    return bound;
  }
  // A socket of one family cannot send to the other's addresses: the sends would fail
  // one by one (EAFNOSUPPORT), so the link is refused before it starts.
  if (!last && other_family != 0 && !peers.empty()) {
    return value_error("the local address " + host_port(local) + " is " + family_name(other_family) +
                       " and the peer " + host_port(*peer) + " is " + family_name(peers.front().family()) +
                       ": both addresses of a link must be of one family");
  }
  if (!last) return fail(Exc::OSError, "opening the link: could not resolve to any addresses");
  return link_failure("opening the link", *last, AddressRole::Local, host_port(local));
}

PyResult<std::pair<std::string, std::uint16_t>> local_address(int fd) {
  // sockaddr_storage has room for an address of either family, and its family field then says
  // which of the two to read it as.
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) {
    return fail(Exc::OSError, "reading the address: " + IoFailure::last_os_error().text());
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    // The port is stored in network byte order: the bytes 1F 90 become 8080 on any machine.
    return std::pair<std::string, std::uint16_t>(text, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(s);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::pair<std::string, std::uint16_t>(text, ntohs(a.sin_port));
}

// These are the names link_config accepts, so what a repr shows can be passed back as a setting.
// Any code other than Block reads as "rlc".
std::string_view code_name(LinkCode code) { return code == LinkCode::Block ? "rs" : "rlc"; }

std::string end_repr(std::string_view class_name, LinkCode code, std::uint64_t switches) {
  return "<quenlor." + std::string(class_name) + " on " + std::string(code_name(code)) + " after " +
         std::to_string(switches) + " switches>";
}

}  // namespace quenlor::py
