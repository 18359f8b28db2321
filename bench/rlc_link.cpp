// Both ends of the sliding-code link in one process, with whatever lies
// between them outside it (the impairment relay, or SRT's tools): the tests'
// end-to-end check and the benchmark's driver.
//
//   rlc_link [--items N] [--start SEQ] [--rate ITEMS_PER_S] [--size BYTES]
//            [--check] [--forge] [--seconds LIMIT]
//     prints "receiver <port>", reads the address to send to (the relay's)
//     from standard input, sends N items through RlcSender to it while an
//     RlcReceiver behind its demux reader takes them, then prints one JSON line.
//     --check: items of 0 to 64 bytes whose content names their place, each
//     compared as it is released; --forge: other sockets send forged datagrams
//     straight to the receiver meanwhile and count what comes back to them.
//   rlc_link --plain --to HOST:PORT [--items N] [--rate R] [--size BYTES]
//     prints "sink <port>", sends the items as plain UDP datagrams to HOST:PORT
//     (SRT's input) and counts what reaches the sink (SRT's output).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/demux_reader.hpp"
#include "vrel/link/rlc_receiver.hpp"
#include "vrel/link/sens_rlc.hpp"
#include "link_driver.hpp"

using namespace quenlor;
using namespace quenlor::bench;

namespace {

// One link end's socket with its demux reader.
struct End {
  int fd;
  DemuxContext context;
  ThreadHandle reader;

  explicit End(bool receiving) : fd(loopback_udp(5)) {
    context.link_start_ns = now_ns();
    context.socket = std::make_shared<SharedSocket>(fd);
    if (receiving) {
      context.received = std::make_shared<std::atomic<std::uint64_t>>(0);
    } else {
      context.peer_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    reader = *spawn_demux_reader(context);
  }
  DgramSocket sliding() { return DgramSocket::demux(context.socket, context.sliding_queue); }
  ~End() {
    context.stop->store(true);
    reader.join();
  }
};

// Sockets that send forged datagrams straight at the receiver and count what
// the receiver's end sends back to them.
struct Forgers {
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0}, answered{0}, datagrams{0};
  std::thread thread;

  Forgers(std::uint16_t receiver_port, std::size_t symbol_size, const std::atomic<std::uint64_t>& real_session) {
    for (int i = 0; i < 4; ++i) fds.push_back(loopback_udp(0));
    for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    thread = std::thread([this, receiver_port, symbol_size, &real_session] {
      std::mt19937_64 rng(7);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(receiver_port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::vector<std::uint8_t> d, back(4096);
      while (!stop.load(std::memory_order_relaxed)) {
        const int fd = fds[rng() % fds.size()];
        const int kind = static_cast<int>(rng() % 6);
        d.assign(1 + rng() % (symbol_size + 80), 0);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        d[0] = static_cast<std::uint8_t>(kind == 0 ? 19 : kind == 5 ? rng() : (kind % 2 ? 10 : 11));
        // Half carry the real session's id, with far-off sequences.
        if (d.size() >= 9 && (rng() & 1)) store_le(&d[1], real_session.load(std::memory_order_relaxed));
        if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
          sent += d.size();
          ++datagrams;
        }
        for (int f : fds) {
          for (ssize_t n; (n = ::recv(f, back.data(), back.size(), 0)) > 0;) answered += static_cast<std::uint64_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Forgers() {
    stop = true;
    thread.join();
    for (int fd : fds) ::close(fd);
  }
};

int run_link(const Args& a) {
  const std::size_t symbol_size = (a.check ? 64 : std::max<std::size_t>(a.size, 16)) + 2;
  End receiving(true), sending(false);
  std::printf("receiver %u\n", port_of(receiving.fd));
  std::fflush(stdout);
  std::string relay;
  if (!std::getline(std::cin, relay)) return 2;

  RlcReceiver receiver(symbol_size);
  receiver.install_feedback_socket(receiving.sliding());
  RlcSenderConfig config{symbol_size, 4096, 4, false, false, 0};
  RlcSender sender(sending.sliding(), parse_address(relay), config);
  std::atomic<std::uint64_t> session{sender.session_id()};
  const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(a.seconds * 1e9);
  std::atomic<bool> ready{a.start == 0}, done{false};
  Tally tally;
  std::size_t max_held = 0, max_sessions = 0, max_checks = 0;
  std::uint64_t rebuilt = 0, rebuilt_at_wrap = 0;

  std::thread rx([&] {
    std::uint64_t k = 0;
    while (!done.load() && now_ns() < deadline) {
      auto got = receiver.service();
      if (!got) continue;
      for (const auto& r : *got) {
        if (r.session_id != session.load()) continue;
        if (!ready.load()) {
          // The hello item: the stream moves to `start`, as a switch back to
          // the sliding code moves it.
          receiver.reset_at_switch(a.start);
          ready = true;
          continue;
        }
        tally.take(a, r.item, k++);
      }
      if (const auto* s = receiver.session(session.load())) {
        max_held = std::max(max_held, s->decoder.held_count());
        rebuilt = s->rebuilt_total;
        if (ready.load() && a.start != 0 && rebuilt_at_wrap == 0 && s->next_seq < a.start) {
          rebuilt_at_wrap = rebuilt;  // the cursor has just passed 2^32
        }
      }
      max_sessions = std::max(max_sessions, receiver.session_count());
      max_checks = std::max(max_checks, receiver.pending_path_checks());
      if (k >= a.items) done = true;
    }
  });
  std::unique_ptr<Forgers> forgers;
  if (a.forge) forgers = std::make_unique<Forgers>(port_of(receiving.fd), symbol_size, session);

  if (a.start != 0) {
    (void)sender.pace_send(std::vector<std::uint8_t>{});
    while (!ready.load() && now_ns() < deadline) (void)sender.wait_acked(1, 10'000'000);
    sender.restart(a.start);
  }
  const std::uint64_t t0 = now_ns();
  bool failed = false;
  for (std::uint64_t k = 0; k < a.items && now_ns() < deadline; ++k) {
    pace(a, k, t0);
    if (!sender.pace_send(make_item(a, k))) failed = true;
  }
  while (!done.load() && now_ns() < deadline) (void)sender.wait_acked(a.start + static_cast<std::uint32_t>(a.items), 10'000'000);
  done = true;
  rx.join();
  char extra[512];
  std::snprintf(extra, sizeof extra,
                ", \"send_failed\": %s, \"sessions\": %zu, \"max_sessions\": %zu, \"max_path_checks\": %zu, "
                "\"max_held\": %zu, \"dropped\": %" PRIu64 ", \"forged_sent\": %" PRIu64 ", \"forged_answered\": %" PRIu64
                ", \"forged_datagrams\": %" PRIu64 ", \"rebuilt\": %" PRIu64 ", \"rebuilt_after_wrap\": %" PRIu64,
                failed ? "true" : "false", receiver.session_count(), max_sessions, max_checks, max_held,
                receiver.dropped_datagrams(), forgers ? forgers->sent.load() : 0, forgers ? forgers->answered.load() : 0,
                forgers ? forgers->datagrams.load() : 0, rebuilt,
                rebuilt_at_wrap != 0 ? rebuilt - rebuilt_at_wrap : 0);
  forgers.reset();
  print_result(a, tally, t0, extra);
  return tally.delivered == a.items && tally.errors == 0 ? 0 : 1;
}

int run_plain(const Args& a) {
  const int out = loopback_udp(0), sink = loopback_udp(20);
  std::printf("sink %u\n", port_of(sink));
  std::fflush(stdout);
  std::string go;
  if (!std::getline(std::cin, go)) return 2;
  const SocketAddress to = parse_address(a.to);
  const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(a.seconds * 1e9);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> last_sent_ns{0};
  Tally tally;
  std::thread rx([&] {
    std::vector<std::uint8_t> b(2048);
    while (!done.load() && now_ns() < deadline) {
      const ssize_t n = ::recv(sink, b.data(), b.size(), 0);
      if (n > 0) tally.take(a, std::span(b).first(static_cast<std::size_t>(n)), tally.delivered);
      if (tally.delivered >= a.items) break;
      // Two seconds after the last send whatever is still missing is lost.
      const std::uint64_t last = last_sent_ns.load();
      if (last != 0 && now_ns() > last + 2'000'000'000) break;
    }
  });
  const std::uint64_t t0 = now_ns();
  for (std::uint64_t k = 0; k < a.items && now_ns() < deadline; ++k) {
    pace(a, k, t0);
    const auto item = make_item(a, k);
    while (::sendto(out, item.data(), item.size(), 0, to.get(), to.size()) < 0 && errno == EAGAIN) {
    }
  }
  last_sent_ns = now_ns();
  rx.join();
  done = true;
  print_result(a, tally, t0, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  return a.plain ? run_plain(a) : run_link(a);
}
