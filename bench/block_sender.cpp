// Processor time per item of the block-code sender (64-byte items, k = 8,
// r = 2) against ISA-L, in two runs:
//   send:   the whole sending end (RsLink::send: framing, parity, holding,
//           interleaving, the sends, the control frames) to a counting sink on
//           loopback that acknowledges every 32 blocks, against a loop that
//           encodes the same blocks with ISA-L and sends the same datagrams;
//   encode: the sender's state alone (rs_push_item, acknowledged every 32
//           blocks), against ISA-L encoding the same blocks and nothing else.
// Prints: <what> <codec> <nanoseconds of processor time per item>, one line per
// repeat. bench/block_sender.py runs it and prints the tables.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/udp_bridge.hpp"

#ifdef QUENLOR_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

using namespace quenlor;

namespace {

constexpr std::size_t kItem = 64;
constexpr std::size_t kK = 8;
constexpr std::size_t kR = 2;
constexpr std::size_t kItems = 200'000;
constexpr int kRepeats = 5;

int bound_udp(bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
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

double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Counts what arrives; acknowledges every 32 blocks to the sender of the
// shards, naming its stream, as a receiver would.
struct Sink {
  int fd = bound_udp(false);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> datagrams{0};
  std::thread thread;
  Sink() {
    thread = std::thread([this] {
      std::vector<std::uint8_t> b(2048);
      std::uint32_t acked = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        datagrams.fetch_add(1, std::memory_order_relaxed);
        const auto h = parse_shard_header(std::span(b.data(), static_cast<std::size_t>(n)));
        if (!h || h->block + 1 < acked + 32) continue;
        acked = h->block + 1;
        ControlFrame f{.acked_through = acked, .stream_id = h->stream_id};
        const auto bytes = control_frame_encode(f);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Sink() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

class QuietSensor final : public LinkSensor {
 public:
  LinkReading read() override { return {}; }
  std::string_view name() const noexcept override { return "quiet"; }
};

std::vector<std::uint8_t> item_bytes(std::size_t i) {
  std::vector<std::uint8_t> b(kItem);
  for (std::size_t j = 0; j < kItem; ++j) b[j] = static_cast<std::uint8_t>(i * 31 + j);
  return b;
}

double ours_send() {
  Sink sink;
  auto link = RsLink::open(address_of(sink.fd), kK, kR, kItem + 2,
                           {.sensor = std::make_unique<QuietSensor>(), .watch_net_events = false});
  if (!link) std::abort();
  link->replace_socket(DgramSocket::open(bound_udp(true)), -1);
  const auto item = item_bytes(1);
  const double start = thread_cpu_ns();
  for (std::size_t i = 0; i < kItems; ++i) {
    // The engine's window gate: wait for acknowledgements when it is full.
    while (link->state().blocks_in_flight() >= link->state().window) {
      (void)link->control();
      std::this_thread::yield();
    }
    if (!link->send(item)) std::abort();
  }
  return (thread_cpu_ns() - start) / kItems;
}

double ours_encode() {
  ReliableLinkState s = reliable_link_state_new(kK, kR, kItem + 2);
  const auto item = item_bytes(1);
  std::size_t datagrams = 0;
  const double start = thread_cpu_ns();
  for (std::size_t i = 0; i < kItems; ++i) {
    Datagrams out = rs_push_item(s, item);
    datagrams += out.size();
    rs_recycle(s, std::move(out));  // as the sending end does once they are sent
    if (s.blocks_in_flight() >= 32) rs_serve_nak(s, {s.next_block, std::nullopt, 0});
  }
  const double ns = (thread_cpu_ns() - start) / kItems;
  if (datagrams != kItems / kK * (kK + kR)) std::abort();
  return ns;
}

#ifdef QUENLOR_HAVE_ISAL
struct IsalBlocks {
  std::vector<std::uint8_t> matrix = std::vector<std::uint8_t>((kK + kR) * kK);
  std::vector<std::uint8_t> tables = std::vector<std::uint8_t>(kK * kR * 32);
  static constexpr std::size_t kLen = kItem + 2;
  std::vector<std::uint8_t> shards = std::vector<std::uint8_t>((kK + kR) * kLen);
  std::uint8_t* in[kK];
  std::uint8_t* out[kR];
  IsalBlocks() {
    gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(kK + kR), static_cast<int>(kK));
    ec_init_tables(static_cast<int>(kK), static_cast<int>(kR), &matrix[kK * kK], tables.data());
    for (std::size_t j = 0; j < kK; ++j) in[j] = &shards[j * kLen];
    for (std::size_t i = 0; i < kR; ++i) out[i] = &shards[(kK + i) * kLen];
  }
  // Item `slot` of the block into its data shard: the length, then the bytes.
  void put(std::size_t slot, const std::vector<std::uint8_t>& item) {
    store_le<std::uint16_t>(in[slot], static_cast<std::uint16_t>(item.size()));
    std::memcpy(in[slot] + 2, item.data(), item.size());
  }
  void encode() { ec_encode_data(kLen, static_cast<int>(kK), static_cast<int>(kR), tables.data(), in, out); }
};

double isal_send() {
  Sink sink;
  const int fd = bound_udp(true);
  const SocketAddress to = address_of(sink.fd);
  IsalBlocks blocks;
  const auto item = item_bytes(1);
  std::uint8_t datagram[kShardHeaderBytes + IsalBlocks::kLen];
  std::uint32_t block = 0;
  const double start = thread_cpu_ns();
  for (std::size_t i = 0; i < kItems; ++i) {
    blocks.put(i % kK, item);
    if (i % kK != kK - 1) continue;
    blocks.encode();
    for (std::size_t s = 0; s < kK + kR; ++s) {
      datagram[0] = 1;
      store_le<std::uint32_t>(datagram + 1, block);
      datagram[5] = static_cast<std::uint8_t>(s);
      datagram[6] = kK;
      datagram[7] = kR;
      datagram[8] = s >= kK ? 1 : 0;
      store_le<std::uint32_t>(datagram + 9, 1);
      std::memcpy(datagram + kShardHeaderBytes, &blocks.shards[s * IsalBlocks::kLen], IsalBlocks::kLen);
      while (::sendto(fd, datagram, sizeof datagram, MSG_NOSIGNAL, to.get(), to.size()) < 0) std::this_thread::yield();
    }
    ++block;
  }
  const double ns = (thread_cpu_ns() - start) / kItems;
  ::close(fd);
  return ns;
}

double isal_encode() {
  IsalBlocks blocks;
  const auto item = item_bytes(1);
  const double start = thread_cpu_ns();
  for (std::size_t i = 0; i < kItems; ++i) {
    blocks.put(i % kK, item);
    if (i % kK == kK - 1) blocks.encode();
  }
  return (thread_cpu_ns() - start) / kItems;
}
#endif

}  // namespace

int main() {
  ::setenv("QUENLOR_DGRAM", "udp", 1);  // both sides send with plain sendto
  for (int r = 0; r < kRepeats; ++r) {
    std::printf("send\tquenlor\t%.1f\n", ours_send());
    std::printf("encode\tquenlor\t%.1f\n", ours_encode());
#ifdef QUENLOR_HAVE_ISAL
    std::printf("send\tisa-l\t%.1f\n", isal_send());
    std::printf("encode\tisa-l\t%.1f\n", isal_encode());
#endif
    std::fflush(stdout);
  }
  return 0;
}
