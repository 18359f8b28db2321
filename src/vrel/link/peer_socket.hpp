// A link end hears one address above all others, its peer's: at a sending
// end its reader's acknowledgements, requests, reports and path checks; at a
// receiving end the sender it follows. Datagrams from any other address (a
// flood aimed at its port, stray traffic, a sender it refuses) must neither
// take the receive room the peer's words need nor sit ahead of them in one
// queue: a reader's successor whose checks wait seconds behind a full socket
// of junk, or are dropped at it, is never answered, and a reader whose
// sender's items are dropped at a socket full of junk acknowledges nothing.
// So the kernel keeps the two apart: a second socket at the end's local
// address, connected to the peer, gets every datagram from the peer (a
// connected socket outranks an unconnected one on the same port), and the
// end's own socket keeps the rest, at its default room, read a batch at a
// time after the peer's.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vrel/base/io_failure.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor {

// A new non-blocking close-on-exec socket (numbered 3 or above) bound to the
// local address of `fd` and connected to `peer`. The port is shared only
// while this runs (SO_REUSEPORT on `fd`, on `beside` when there is one, a
// socket made here before and still at the port, and on the new one, then
// off again on all), so no other socket can join it afterwards. The sockets
// are left as they were when this fails.
std::expected<int, IoFailure> open_peer_socket(int fd, const SocketAddress& peer, int beside = -1) noexcept;

// A non-blocking close-on-exec duplicate of a link end's socket, numbered 3 or
// above: what its reader thread reads, the caller's own staying as it was.
std::expected<int, IoFailure> reader_duplicate(int fd) noexcept;

// Asks `room` bytes of receive room for a socket a peer's words come on (the
// kernel doubles what it grants, and grants at most net.core.rmem_max), and
// the kernel's count of its drops with each datagram.
void give_peer_room(int fd, int room) noexcept;

// Up to kDatagrams datagrams taken from a socket in one recvmmsg without
// waiting, each cut to the reader's frame.
class DatagramBatch {
 public:
  static constexpr std::size_t kDatagrams = 32;

  DatagramBatch();
  // How many came (0: none was waiting), or the socket's error.
  std::expected<std::size_t, IoFailure> receive(int fd) noexcept;
  std::span<const std::uint8_t> bytes(std::size_t i) const noexcept;
  // The datagram as the reader's receive reports one; none for a source that is not IP.
  std::optional<ReceivedDatagram> meta(std::size_t i) const noexcept;

 private:
  struct Frame {
    std::array<std::uint8_t, kDatagramFrameBytes> data;
    sockaddr_storage address;
  };
  std::array<Frame, kDatagrams> frames_;
  std::array<iovec, kDatagrams> vectors_;
  std::array<mmsghdr, kDatagrams> messages_;
};

}  // namespace quenlor
