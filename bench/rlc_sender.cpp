// Items per second through the sliding-code sender (64-byte items: source
// symbols, a repair every fourth, the bookkeeping) against a plain loop of UDP
// sends of the same source datagrams, both to a counting sink on loopback that
// acknowledges what it counts. Prints: <what> <items per second>.
// bench/rlc_sender.py runs it and prints the table.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "vrel/link/sens_rlc.hpp"

using namespace quenlor;

namespace {

constexpr std::size_t kItem = 64;

int bound_udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  timeval tv{0, 20000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

SocketAddress address_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return SocketAddress::v4(a);
}

// Drains the sink socket until told to stop; acknowledges every 64 source
// symbols through `acks` when given.
struct Sink {
  int fd = bound_udp();
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Sink(std::shared_ptr<DemuxQueue> acks = nullptr) {
    thread = std::thread([this, acks] {
      std::vector<std::uint8_t> b(2048);
      std::uint32_t highest = 0, since_ack = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n < 17 || b[0] != kRlcSourceType || !acks) continue;
        highest = std::max<std::uint32_t>(highest, load_seq(b.data()) + 1);
        if (++since_ack == 64) {
          since_ack = 0;
          acks->push(DemuxRecord{rlc_ack_datagram(highest, 0), address_of(fd), std::nullopt});
        }
      }
    });
  }
  static std::uint32_t load_seq(const std::uint8_t* d) {
    return std::uint32_t(d[9]) | std::uint32_t(d[10]) << 8 | std::uint32_t(d[11]) << 16 | std::uint32_t(d[12]) << 24;
  }
  ~Sink() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

template <typename Body>
double items_per_second(Body body) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    for (int i = 0; i < 256; ++i) body();
    n += 256;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> item(kItem, 0xAB);
  {
    auto reports = std::make_shared<DemuxQueue>(1 << 16);
    Sink sink(reports);
    RlcSender sender(DgramSocket::demux(std::make_shared<SharedSocket>(bound_udp()), reports), address_of(sink.fd),
                     RlcSenderConfig{kItem + 2, 1u << 20, 4, true, false, 0});
    std::uint64_t refused = 0;
    const double rate = items_per_second([&] {
      auto sent = sender.offer(item);
      if (!sent || !*sent) ++refused;
    });
    std::printf("offer %.0f\n", rate);
  }
  {
    Sink sink;
    const int out = bound_udp();
    const SocketAddress to = address_of(sink.fd);
    const auto symbol = rlc_source_symbol(item, kItem + 2);
    const auto datagram = rlc_source_datagram({1, 0, 0, symbol});
    const double rate = items_per_second([&] {
      ::sendto(out, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.size());
    });
    std::printf("plain %.0f\n", rate);
    ::close(out);
  }
  return 0;
}
