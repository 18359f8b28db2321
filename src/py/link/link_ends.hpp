// What SensSender and SensReceiver share: resolving and binding addresses, the
// checks of their arguments, the link configuration and the local address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/module.hpp"
#include "vrel/link/sens_engine_sender.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor::py {

using HostPort = std::pair<std::string, std::uint16_t>;

// The item sizes a link end takes: a datagram's frame after the item's own header.
inline constexpr SizeRange kLinkItemSize{"max_item_size", 1, kLinkMaxItemBytes, "bytes"};
using LinkItemSize = Counted<std::uint64_t, kLinkItemSize>;

// Every address the host and port resolve to, in the resolver's order, as the
// socket library resolves them; ValueError "{}:{} named no address" or "{}:{} is
// not an address: {}".
PyResult<std::vector<SocketAddress>> resolve_peer(const HostPort& peer);
// The link configuration for the checked arguments: ValueError for a size of
// 0 or one whose datagrams would outgrow the readers' buffers, and for a code
// other than None, "rlc" and "rs".
PyResult<SensLinkConfig> link_config(std::uint64_t max_item_size, const std::optional<std::string>& code);
// A non-blocking UDP socket bound to the first address of `local` that binds;
// OSError "opening the link: {}". A sender names its peer's addresses (`peer`,
// `peers`): only a local address of a family one of them has is bound, and the
// answer names that peer address; none of the same family is a ValueError saying
// both must be of one family (a socket of one family cannot send to the other).
struct BoundSocket {
  int fd = -1;
  std::optional<SocketAddress> peer;
};
PyResult<BoundSocket> bind_link_socket(const HostPort& local, const HostPort* peer = nullptr,
                                       std::span<const SocketAddress> peers = {});
// The socket's local address as (host, port); OSError "reading the address: {}".
PyResult<std::pair<std::string, std::uint16_t>> local_address(int fd);
std::string_view code_name(LinkCode code);
// "<quenlor.{class_name} on {code} after {n} switches>", the repr of both ends.
std::string end_repr(std::string_view class_name, LinkCode code, std::uint64_t switches);
// OSError "{context}: this {end} belongs to the process that made it, ...": a
// call on the copy of a link end that a forked child inherited, which the
// parent's threads run (and whose lock one of them may have held at the fork).
std::unexpected<PendingError> forked_copy(std::string_view context, std::string_view end);
// "host:port", as a note names an address.
std::string host_port(const HostPort& hp);
// OSError "{context}: {the error's text}", its note about the address (`address`
// when known) in words of sockets, never of files.
std::unexpected<PendingError> link_failure(std::string_view context, const IoFailure& error,
                                           AddressRole role = AddressRole::Peer, std::string_view address = {});

}  // namespace quenlor::py
