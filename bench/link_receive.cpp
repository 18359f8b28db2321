// How many 64-byte datagrams a link end's reader receives and routes per
// second on loopback, reading the socket directly (Udp) or through the
// io_uring back end (IoUring), and what the reader costs when nothing comes.
// Prints: <mode> <routed per second> <idle CPU share of one processor>.
// bench/link_receive.py runs it beside iperf3 and prints the table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vrel/link/demux_reader.hpp"

using namespace quenlor;

namespace {

int bound_udp(int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  timeval tv{0, 4000};  // a link end's 4 ms receive time-out
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

double thread_cpu_seconds(ThreadHandle& t) {
  clockid_t id;
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void run(const std::string& mode, double seconds) {
  const int fd = bound_udp(8 << 20);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len);

  DemuxContext c;
  c.link_start_ns = monotonic_ns();
  c.socket = std::make_shared<SharedSocket>(fd);
  c.sliding_queue = std::make_shared<DemuxQueue>(1 << 16);
  c.received = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.pending_switch = std::make_shared<OptionalSwapCell<CodeSwitch>>();
  std::shared_ptr<DgramSocket> ring;
  if (mode == "iouring") {
    ::setenv("QUENLOR_DGRAM", "iouring", 1);
    ring = std::make_shared<DgramSocket>(DgramSocket::open(::dup(fd)));
    c.receive = [ring](std::span<std::uint8_t> b) { return ring->recv_meta(b); };
  }
  ThreadHandle reader = std::move(*spawn_demux_reader(c));

  // The consumer: what the code on the engine's thread would pop.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> routed{0};
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (c.sliding_queue->pop()) {
        routed.fetch_add(1, std::memory_order_relaxed);
      } else {
        std::this_thread::yield();
      }
    }
  });
  // The sender: batches of 64 datagrams of 64 bytes, first byte 10.
  std::thread sender([&] {
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<std::uint8_t> payload(64, 0);
    payload[0] = 10;
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    for (int i = 0; i < 64; ++i) {
      iov[i] = {payload.data(), payload.size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) ::sendmmsg(out, msgs.data(), 64, 0);
    ::close(out);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm up
  const std::uint64_t start_count = routed.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t count = routed.load() - start_count;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  sender.join();
  consumer.join();
  // Idle: nothing arrives for a second; what does the reader thread spend?
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double cpu0 = thread_cpu_seconds(reader);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = thread_cpu_seconds(reader) - cpu0;
  c.stop->store(true);
  reader.join();
  std::printf("%s %.0f %.4f\n", mode.c_str(), static_cast<double>(count) / elapsed, idle);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  run("udp", seconds);
  run("iouring", seconds);
  return 0;
}
