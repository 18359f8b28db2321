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

using namespace quenlor;

namespace {

struct Args {
  std::uint64_t items = 100000;
  std::uint32_t start = 0;
  double rate = 0;  // items per second; 0: as fast as the flow control lets
  std::size_t size = 64;
  bool check = false, forge = false, plain = false;
  double seconds = 120;
  std::string to;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (k == "--items") a.items = std::stoull(next());
    else if (k == "--start") a.start = static_cast<std::uint32_t>(std::stoull(next()));
    else if (k == "--rate") a.rate = std::stod(next());
    else if (k == "--size") a.size = std::stoull(next());
    else if (k == "--seconds") a.seconds = std::stod(next());
    else if (k == "--to") a.to = next();
    else if (k == "--check") a.check = true;
    else if (k == "--forge") a.forge = true;
    else if (k == "--plain") a.plain = true;
  }
  return a;
}

std::uint64_t now_ns() { return monotonic_ns(); }

int loopback_udp(int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  timeval tv{0, timeout_ms * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

SocketAddress parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  return SocketAddress::v4(a);
}

// Item k: in check mode 0 to 64 bytes whose content names k; otherwise
// `size` bytes starting with k and the send time.
std::vector<std::uint8_t> make_item(const Args& a, std::uint64_t k) {
  if (a.check) {
    std::vector<std::uint8_t> item((k * 7919) % 65);
    for (std::size_t j = 0; j < item.size(); ++j) item[j] = static_cast<std::uint8_t>(k >> (8 * (j % 8))) ^ static_cast<std::uint8_t>(j);
    return item;
  }
  std::vector<std::uint8_t> item(std::max<std::size_t>(a.size, 16), 0x5A);
  store_le(item.data(), k);
  store_le(item.data() + 8, now_ns());
  return item;
}

// Latencies and delivery of the items, checked or timed.
struct Tally {
  std::uint64_t delivered = 0, errors = 0;
  std::uint64_t first_error = UINT64_MAX;
  std::vector<double> latency_us;
  std::uint64_t last_ns = 0;

  void take(const Args& a, std::span<const std::uint8_t> item, std::uint64_t expected_k) {
    const std::uint64_t t = now_ns();
    if (a.check) {
      const auto want = make_item(a, expected_k);
      if (!std::equal(item.begin(), item.end(), want.begin(), want.end())) {
        ++errors;
        first_error = std::min(first_error, expected_k);
      }
    } else if (item.size() >= 16) {
      latency_us.push_back(static_cast<double>(t - load_le<std::uint64_t>(item.data() + 8)) / 1000.0);
    }
    ++delivered;
    last_ns = t;
  }
};

double percentile(std::vector<double>& v, double f) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(f * static_cast<double>(v.size())))];
}

void pace(const Args& a, std::uint64_t k, std::uint64_t t0) {
  if (a.rate <= 0) return;
  const auto due = t0 + static_cast<std::uint64_t>(static_cast<double>(k) * 1e9 / a.rate);
  while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void print_result(const Args& a, const Tally& tally, std::uint64_t t0, const std::string& extra) {
  std::vector<double> lat = tally.latency_us;
  const double seconds = static_cast<double>((tally.last_ns > t0 ? tally.last_ns : now_ns()) - t0) / 1e9;
  const double goodput = static_cast<double>(tally.delivered) / std::max(seconds, 1e-9);
  std::printf("{\"items\": %" PRIu64 ", \"delivered\": %" PRIu64 ", \"errors\": %" PRIu64
              ", \"first_error\": %" PRId64 ", \"seconds\": %.3f, \"items_per_s\": %.0f, \"mbit_per_s\": %.3f"
              ", \"p50_us\": %.1f, \"p99_us\": %.1f%s}\n",
              a.items, tally.delivered, tally.errors,
              tally.first_error == UINT64_MAX ? std::int64_t{-1} : static_cast<std::int64_t>(tally.first_error),
              seconds, goodput, goodput * static_cast<double>(a.size) * 8 / 1e6, percentile(lat, 0.5),
              percentile(lat, 0.99), extra.c_str());
  std::fflush(stdout);
}

// One link end's socket with its demux reader.
struct End {
  int fd;
  DemuxContext context;
  std::thread reader;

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
