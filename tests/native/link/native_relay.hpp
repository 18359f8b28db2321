// The impairment relay's loop in native code, for runs that move more
// datagrams than the relay program keeps up with (a soak of a million items).
// It keeps the program's ways: datagrams from the client go to the target and
// the target's answers back to the latest client, each direction with its own
// seeded draws of loss, duplication and reordering (a held datagram goes out
// after the next one), and the same commands on standard input, each answered
// "ok" once in force: "<forward|backward|both> <loss|duplicate|reorder> <rate>",
// "blackout <seconds>" and "rebind". It runs in a forked child of the test,
// which it announces on standard output as the program does:
// "relaying ('127.0.0.1', <port>) -> <target>".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/link_support.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor::testing {

struct NativeRelayRates {
  double loss = 0, duplicate = 0, reorder = 0;
};

class NativeRelay {
 public:
  NativeRelay(SocketAddress target, std::uint64_t seed, NativeRelayRates both)
      : target_(target), forward_{both, std::mt19937_64(seed)}, backward_{both, std::mt19937_64(seed + 1)} {}

  // Runs until its standard input ends; never returns.
  [[noreturn]] void run() {
    const std::string hello = "relaying ('127.0.0.1', " + std::to_string(address_of(outer_).port()) + ") -> " +
                              target_.text() + "\n";
    if (::write(1, hello.data(), hello.size()) < 0) ::_exit(1);
    std::vector<std::uint8_t> buffer(65536);
    std::string commands;
    for (;;) {
      pollfd p[3] = {{outer_, POLLIN, 0}, {inner_, POLLIN, 0}, {0, POLLIN, 0}};
      if (::poll(p, 3, 20) < 0) continue;
      if (p[0].revents & POLLIN) drain(outer_, forward_, buffer, true);
      if (p[1].revents & POLLIN) drain(inner_, backward_, buffer, false);
      if (p[2].revents & (POLLIN | POLLHUP)) {
        char chunk[256];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) ::_exit(0);
        commands.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = commands.find('\n')) != std::string::npos; commands.erase(0, end + 1)) {
          const std::string answer = take(commands.substr(0, end)) ? "ok\n" : "error\n";
          if (::write(1, answer.data(), answer.size()) < 0) ::_exit(1);
        }
      }
    }
  }

 private:
  struct Direction {
    NativeRelayRates rates;
    std::mt19937_64 draw;
    std::optional<std::vector<std::uint8_t>> held;
  };

  static int udp() { return loopback_udp({.nonblocking = true, .receive_buffer = 16 << 20}); }

  bool dark() const { return std::chrono::steady_clock::now() < blackout_until_; }

  void drain(int fd, Direction& d, std::vector<std::uint8_t>& buffer, bool forward) {
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (forward) client_ = SocketAddress::from(reinterpret_cast<sockaddr*>(&from), len);
      if (!client_) continue;
      const SocketAddress& to = forward ? target_ : *client_;
      const int via = forward ? inner_ : outer_;
      pass(d, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), via, to);
    }
  }

  // The program's decision for one datagram: every draw is made whether or
  // not it is used, so one decision never shifts the others.
  void pass(Direction& d, std::vector<std::uint8_t> datagram, int via, const SocketAddress& to) {
    std::uniform_real_distribution<double> unit(0, 1);
    const double lost = unit(d.draw), twice = unit(d.draw), later = unit(d.draw);
    if (dark()) {
      d.held.reset();
      return;
    }
    if (lost < d.rates.loss) return;
    const int copies = twice < d.rates.duplicate ? 2 : 1;
    std::optional<std::vector<std::uint8_t>> release = std::move(d.held);
    d.held.reset();
    if (later < d.rates.reorder) {
      d.held = datagram;
    } else {
      for (int c = 0; c < copies; ++c) ::sendto(via, datagram.data(), datagram.size(), 0, to.get(), to.size());
    }
    if (release) ::sendto(via, release->data(), release->size(), 0, to.get(), to.size());
  }

  bool take(const std::string& line) {
    std::istringstream in(line);
    std::string first, what;
    double value = 0;
    in >> first;
    if (first == "rebind") {
      const int moved = udp();
      ::close(inner_);
      inner_ = moved;
      return true;
    }
    if (first == "blackout" && (in >> value)) {
      blackout_until_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                std::chrono::duration<double>(value));
      return true;
    }
    if (!(in >> what >> value) || (first != "forward" && first != "backward" && first != "both")) return false;
    for (Direction* d : {&forward_, &backward_}) {
      if ((d == &forward_ && first == "backward") || (d == &backward_ && first == "forward")) continue;
      double* rate = what == "loss" ? &d->rates.loss : what == "duplicate" ? &d->rates.duplicate
                   : what == "reorder" ? &d->rates.reorder : nullptr;
      if (rate == nullptr) return false;
      *rate = value;
    }
    return true;
  }

  SocketAddress target_;
  Direction forward_, backward_;
  int outer_ = udp();
  int inner_ = udp();
  std::optional<SocketAddress> client_;
  std::chrono::steady_clock::time_point blackout_until_{};
};

}  // namespace quenlor::testing
