// A link end's peer socket: the kernel hands it every datagram from the peer
// and leaves the end's own socket every other address's, on each form of
// local address; the port is shared with nobody afterwards; the news of a
// closed peer port is an error its next receive consumes; a receiving end
// opens another beside it for the next sender it follows.
#include "vrel/link/peer_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vrel/link/dgram.hpp"

using namespace quenlor;
using namespace std::chrono_literals;

namespace {

struct Form {
  int family;
  const char* local;  // what the end binds
  const char* peer;   // where the peer and the stranger live
};

std::optional<SocketAddress> address(int family, const char* host, std::uint16_t port = 0) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return std::nullopt;
    return SocketAddress::v4(a);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (inet_pton(AF_INET6, host, &a.sin6_addr) != 1) return std::nullopt;
  return SocketAddress::v6(a);
}

// A non-blocking UDP socket bound to `host` (port picked), or -1.
int bound(int family, const char* host) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const auto a = address(family, host);
  if (fd < 0 || !a || ::bind(fd, a->get(), a->size()) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

SocketAddress name_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return *SocketAddress::from(reinterpret_cast<sockaddr*>(&a), len);
}

// The first bytes of what waits on `fd`, waiting a little for the first.
std::vector<std::uint8_t> drained(int fd) {
  std::vector<std::uint8_t> got;
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    std::uint8_t b[64];
    if (::recv(fd, b, sizeof b, 0) > 0) {
      got.push_back(b[0]);
    } else if (!got.empty() || std::chrono::steady_clock::now() > until) {
      return got;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
}

}  // namespace

TEST(PeerSocket, TheKernelHandsThePeersDatagramsToItsOwnSocketAndTheRestToTheEnds) {
  for (const Form form : {Form{AF_INET, "127.0.0.1", "127.0.0.1"}, Form{AF_INET, "0.0.0.0", "127.0.0.1"},
                          Form{AF_INET6, "::1", "::1"}, Form{AF_INET6, "::", "::1"}}) {
    SCOPED_TRACE(form.local);
    const int end = bound(form.family, form.local);
    if (end < 0 && form.family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(end, 0);
    const int peer = bound(form.family, form.peer), stranger = bound(form.family, form.peer);
    auto own = open_peer_socket(end, name_of(peer));
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_GE(*own, 3);
    EXPECT_EQ(name_of(*own).port(), name_of(end).port());
    const auto to = *address(form.family, form.peer, name_of(end).port());
    for (int i = 0; i < 20; ++i) {
      const std::uint8_t p = 1, s = 2;
      ASSERT_EQ(::sendto(peer, &p, 1, 0, to.get(), to.size()), 1);
      ASSERT_EQ(::sendto(stranger, &s, 1, 0, to.get(), to.size()), 1);
    }
    EXPECT_EQ(drained(*own), std::vector<std::uint8_t>(20, 1));
    EXPECT_EQ(drained(end), std::vector<std::uint8_t>(20, 2));
    // Nobody joins the port afterwards, even asking to share it.
    const int late = ::socket(form.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(late, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const auto at = *address(form.family, form.local, name_of(end).port());
    EXPECT_NE(::bind(late, at.get(), at.size()), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    // The peer's port closes: what the end sends there comes back as news on
    // the peer socket, consumed by its next receive; the end hears nothing.
    const SocketAddress gone = name_of(peer);
    ::close(peer);
    const std::uint8_t d = 3;
    ASSERT_EQ(::sendto(end, &d, 1, 0, gone.get(), gone.size()), 1);
    std::this_thread::sleep_for(20ms);
    DatagramBatch batch;
    auto news = batch.receive(*own);
    ASSERT_FALSE(news);
    EXPECT_TRUE(is_path_news(news.error())) << news.error().text();
    auto after = batch.receive(*own);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u);
    EXPECT_EQ(batch.receive(end).value_or(1), 0u);
    for (const int fd : {late, stranger, *own, end}) ::close(fd);
  }
}

// A receiving end that follows another sender opens a socket connected to it
// while the one connected to the sender before is still at the port (the
// reader thread may be reading it): the port is shared with that one too for
// the moment, each socket gets its own address's datagrams, and nobody joins
// the port afterwards. Without it beside, the port is not shared.
TEST(PeerSocket, ANextPeersSocketOpensBesideTheOneBefore) {
  const int end = bound(AF_INET, "127.0.0.1");
  ASSERT_GE(end, 0);
  const int first = bound(AF_INET, "127.0.0.1"), next = bound(AF_INET, "127.0.0.1");
  const int stranger = bound(AF_INET, "127.0.0.1");
  auto before = open_peer_socket(end, name_of(first));
  ASSERT_TRUE(before) << before.error().text();
  auto refused = open_peer_socket(end, name_of(next));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EADDRINUSE);
  auto after = open_peer_socket(end, name_of(next), *before);
  ASSERT_TRUE(after) << after.error().text();
  const SocketAddress to = name_of(end);
  for (const auto& [from, byte] : {std::pair{first, 1}, std::pair{next, 2}, std::pair{stranger, 3}}) {
    const auto b = static_cast<std::uint8_t>(byte);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(::sendto(from, &b, 1, 0, to.get(), to.size()), 1);
  }
  EXPECT_EQ(drained(*before), std::vector<std::uint8_t>(5, 1));
  EXPECT_EQ(drained(*after), std::vector<std::uint8_t>(5, 2));
  EXPECT_EQ(drained(end), std::vector<std::uint8_t>(5, 3));
  const int late = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(late, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  EXPECT_NE(::bind(late, to.get(), to.size()), 0);
  // The one before gone, the first sender's datagrams land on the end's own socket.
  ::close(*before);
  const std::uint8_t b = 1;
  ASSERT_EQ(::sendto(first, &b, 1, 0, to.get(), to.size()), 1);
  EXPECT_EQ(drained(end), std::vector<std::uint8_t>(1, 1));
  for (const int fd : {late, stranger, next, first, *after, end}) ::close(fd);
}

// A batch takes what waits, each datagram whole with its source, and a
// datagram longer than the reader's frame is marked cut.
TEST(PeerSocket, ABatchTakesWhatWaitsWithItsSources) {
  const int end = bound(AF_INET, "127.0.0.1"), from = bound(AF_INET, "127.0.0.1");
  const SocketAddress to = name_of(end);
  DatagramBatch batch;
  EXPECT_EQ(batch.receive(end).value_or(1), 0u);
  std::vector<std::uint8_t> big(kDatagramFrameBytes + 1, 7);
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, big.size()}) {
    ASSERT_EQ(::sendto(from, big.data(), size, 0, to.get(), to.size()), static_cast<ssize_t>(size));
  }
  std::this_thread::sleep_for(10ms);
  auto got = batch.receive(end);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 3u);
  const std::size_t sizes[] = {0, 5, kDatagramFrameBytes};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batch.bytes(i).size(), sizes[i]);
    const auto meta = batch.meta(i);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->source, name_of(from));
    EXPECT_EQ(meta->truncated, i == 2);
  }
  ::close(end);
  ::close(from);
}
