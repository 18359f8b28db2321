/*
 * Opens a second socket at a link end's local address, connected to its peer, and reads waiting
 * datagrams in batches. The descriptors returned belong to the caller. In a batch, receive fills
 * the slots, and bytes and meta then describe them until the next receive overwrites them. Errors
 * come back as IoFailure values, except in give_peer_room, which ignores them.
 */
#include "vrel/link/peer_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quenlor {

namespace {

bool set_flag(int fd, int level, int option, int value) noexcept {
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// A descriptor numbered 3 or above: never one of the standard three, which a
// process that closed them would have the next socket take.
int above_standard(int fd) noexcept {
  if (fd >= 3) return fd;
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up, so a socket made as 1 while 3 is in
  // use becomes 4. The low descriptor is closed whether or not this worked.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

std::expected<int, IoFailure> open_peer_socket(int fd, const SocketAddress& peer, int beside) noexcept {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(IoFailure::last_os_error());
  }
  if (local.ss_family != peer.family()) return std::unexpected(IoFailure::from_errno(EAFNOSUPPORT));
  const int made = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made < 0) return std::unexpected(IoFailure::last_os_error());
  const int own = above_standard(made);
  if (own < 0) return std::unexpected(IoFailure::last_os_error());
  if (local.ss_family == AF_INET6) {
    // Both sockets of one port alike: a dual-stack one beside a v6-only one
    // would split the port's IPv4 traffic between them.
    int v6only = 0;
    socklen_t size = sizeof v6only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size) == 0) {
      (void)set_flag(own, IPPROTO_IPV6, IPV6_V6ONLY, v6only);
    }
  }
  // The port is shared for as long as the second socket takes to bind and
  // connect, and never after: off again on both, a later bind is refused.
  const bool shared = set_flag(fd, SOL_SOCKET, SO_REUSEPORT, 1) &&
                      (beside < 0 || set_flag(beside, SOL_SOCKET, SO_REUSEPORT, 1)) &&
                      set_flag(own, SOL_SOCKET, SO_REUSEPORT, 1);
  // Binding to an address already in use needs SO_REUSEPORT on the sockets there as well as on the
  // new one, so all the flags are set first. The chain stops at the first step that fails, which
  // leaves that step's errno to be read.
  const bool joined = shared && ::bind(own, reinterpret_cast<const sockaddr*>(&local), length) == 0;
  const bool connected = joined && ::connect(own, peer.get(), peer.size()) == 0;
  // Taken before the flags are cleared and the socket closed, since those calls can overwrite
  // errno. It means something only when connected is false.
  const IoFailure failure = IoFailure::last_os_error();
  // Runs on failure too, so a half-finished attempt does not leave the port shared; a beside of -1
  // is skipped.
  for (const int at_port : {fd, beside, own}) {
    if (at_port >= 0) (void)set_flag(at_port, SOL_SOCKET, SO_REUSEPORT, 0);
  }
  if (!connected) {
    ::close(own);
    return std::unexpected(failure);
  }
  return own;
}

std::expected<int, IoFailure> reader_duplicate(int fd) noexcept {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::unexpected(IoFailure::last_os_error());
  const int flags = ::fcntl(dup, F_GETFL);
  if (flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) != 0) {
    const IoFailure f = IoFailure::last_os_error();
    ::close(dup);
    return std::unexpected(f);
  }
  return dup;
}

void give_peer_room(int fd, int room) noexcept {
  (void)set_flag(fd, SOL_SOCKET, SO_RCVBUF, room);
  (void)set_flag(fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
}

DatagramBatch::DatagramBatch() {
  // Each vector keeps pointing at its own frame's bytes, so receive has only the headers to
  // rebuild.
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    vectors_[i] = {frames_[i].data.data(), frames_[i].data.size()};
    messages_[i] = {};
  }
}

std::expected<std::size_t, IoFailure> DatagramBatch::receive(int fd) noexcept {
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    msghdr& m = messages_[i].msg_hdr;
    // The kernel writes the address length and the flags back into the header, so both must be
    // reset before every call, or a shorter address would shrink the room for the next one.
    m = {};
    m.msg_name = &frames_[i].address;
    m.msg_namelen = sizeof frames_[i].address;
    m.msg_iov = &vectors_[i];
    m.msg_iovlen = 1;
    messages_[i].msg_len = 0;
  }
  for (;;) {
    const int n = ::recvmmsg(fd, messages_.data(), kDatagrams, MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // A signal that interrupts the call just means another try; any other error ends the batch.
    if (errno != EINTR) return std::unexpected(IoFailure::last_os_error());
  }
}

std::span<const std::uint8_t> DatagramBatch::bytes(std::size_t i) const noexcept {
  // Valid for i below the count the last receive returned. The length is capped at the frame, so
  // the span cannot run past its storage.
  return {frames_[i].data.data(), std::min<std::size_t>(messages_[i].msg_len, frames_[i].data.size())};
}

std::optional<ReceivedDatagram> DatagramBatch::meta(std::size_t i) const noexcept {
  const msghdr& m = messages_[i].msg_hdr;
  auto source = SocketAddress::from(reinterpret_cast<const sockaddr*>(&frames_[i].address), m.msg_namelen);
  if (!source) return std::nullopt;
  ReceivedDatagram d;
  d.size = bytes(i).size();
  d.source = *source;
  d.truncated = (m.msg_flags & MSG_TRUNC) != 0;
  return d;
}

}  // namespace quenlor
