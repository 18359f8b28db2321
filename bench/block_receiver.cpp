// One run of the block code end to end: the sending bridge (RsLink) sends
// `items` items of `size` bytes, offered at `rate` items a second, through the
// impairment relay at 127.0.0.1:<relay port> to the session service bound at
// 127.0.0.1:<receiver port>, which delivers them in order.
// Usage: block_receiver <receiver port> <relay port> <items> <size> <rate>
// Prints: <items delivered in order> <item bytes delivered> <seconds from the
// first send to the last delivery>. bench/block_receiver.py runs it.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vrel/link/udp_bridge.hpp"
#include "vrel/link/udp_bridge_receiver.hpp"

using namespace quenlor;
using Clock = std::chrono::steady_clock;

namespace {

// Port 0 lets the kernel choose, which the sending side uses. The socket does not block, so both
// ends poll.
int bound_udp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // 8 MiB. The FORCE options may exceed the system's limit but need CAP_NET_ADMIN; the results are
  // not examined, so without that privilege the buffers keep their default size.
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  return fd;
}

// Gives the link the same default reading on every call, so the sensor's input does not vary
// between runs.
class QuietSensor final : public LinkSensor {
 public:
  LinkReading read() override { return {}; }
  std::string_view name() const noexcept override { return "quiet"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const auto receiver_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto relay_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto items = static_cast<std::uint32_t>(std::atol(argv[3]));
  const auto size = static_cast<std::size_t>(std::atol(argv[4]));
  const double rate = std::atof(argv[5]);
  ::setenv("QUENLOR_DGRAM", "udp", 1);

  // Both the count of items delivered and the number due next, so the receiver needs no second
  // counter and main can watch progress through it.
  std::atomic<std::uint32_t> in_order{0};
  std::atomic<std::uint64_t> bytes{0};
  // Either side may set it: the receiver on an item out of order, main when the run is over.
  std::atomic<bool> done{false};
  // Not atomic: only the receiver thread writes it, and main reads it after join.
  Clock::time_point last_delivery{};
  // Bound before the link exists, so datagrams that arrive before the service first polls wait in
  // the kernel's buffer.
  const int receiver_fd = bound_udp(receiver_port);
  std::thread receiver([&] {
    RsReceiveService service(DgramSocket::open(receiver_fd));
    while (!done.load() && in_order.load() < items) {
      auto got = service.receive();
      if (!got) break;
      for (const RsDelivery& d : *got) {
        for (auto it : d.block.items()) {
          std::uint32_t v;
          std::memcpy(&v, it.data(), 4);
          // A gap, a repeat and a swap all show up as a number other than the one due, and end the
          // run.
          if (v != in_order.load()) {
            std::fprintf(stderr, "item %u where %u was due\n", v, in_order.load());
            done = true;
            break;
          }
          in_order.fetch_add(1);
          bytes.fetch_add(it.size());
          // Stamped for each item, so the value that remains is the time of the last delivery.
          last_delivery = Clock::now();
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relay_port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Blocks of 8 data and 2 parity shards, addressed to the relay rather than the receiver, so that
  // the impairment applies.
  auto link = RsLink::open(SocketAddress::v4(relay), 8, 2, size,
                           {.sensor = std::make_unique<QuietSensor>(), .watch_net_events = false});
  if (!link) return 3;
  link->replace_socket(DgramSocket::open(bound_udp(0)), -1);
  std::vector<std::uint8_t> item(size, 0x5A);
  const auto start = Clock::now();
  // An end for runs that stall, counted from the first send.
  const auto limit = start + std::chrono::seconds(60);
  for (std::uint32_t i = 0; i < items && !done.load(); ++i) {
    // Counted from the start, not from the previous send, so one late item does not push back the
    // rest. At 1,000 items a second, item 500 is due 0.5 seconds in.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    // Waits for the schedule and for room in the window. This thread is the only one that drives
    // the link, so the calls inside must go on while it waits, or acknowledgements would not be
    // taken in and a full window would stay full.
    while (Clock::now() < due || link->state().blocks_in_flight() >= link->state().window) {
      (void)link->periodic_frame();
      (void)link->control();
      if (Clock::now() > limit) break;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    // The sequence number the receiver checks, in host byte order. It takes the first 4 bytes, so
    // size must be at least 4.
    std::memcpy(item.data(), &i, 4);
    if (!link->send(item)) return 4;
  }
  (void)link->flush();
  // The link still has to be driven after the last send, so that outstanding blocks can be
  // acknowledged or repaired.
  while (in_order.load() < items && !done.load() && Clock::now() < limit) {
    (void)link->periodic_frame();
    (void)link->control();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Must come before join: if items are missing, the receiver's loop ends only through this flag.
  done = true;
  receiver.join();
  const double seconds = std::chrono::duration<double>(last_delivery - start).count();
  std::printf("%u %llu %.6f\n", in_order.load(), static_cast<unsigned long long>(bytes.load()), seconds);
  // A run cut short also returns 0; the caller tells it by the first number printed being below
  // the item count.
  return 0;
}
