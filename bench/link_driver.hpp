// What the link benchmarks' native drivers share: their arguments, timed
// items, the tally of what arrived and the one JSON line they print.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor::bench {

// The defaults hold for whatever the command line leaves out.
struct Args {
  std::uint64_t items = 100000;
  std::uint32_t start = 0;
  double rate = 0;  // items per second; 0: as fast as the flow control lets
  std::size_t size = 64;
  bool check = false, forge = false, plain = false;
  double seconds = 120;
  std::string to;
};

// Options may come in any order; an unknown one is skipped, and a repeated one keeps its last
// value.
inline Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    // Advances the loop's own index, so a value is not read again as an option. At the end of the
    // line it yields an empty string, on which the number conversions throw.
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

// Send stamps and arrival times both come from this clock, so they can be subtracted only when
// both ends run on one machine.
inline std::uint64_t now_ns() { return monotonic_ns(); }

// The kernel picks the port; port_of reads it back for the other side.
inline int loopback_udp(int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 8 << 20;
  // The forced size needs CAP_NET_ADMIN. The fallback works without it, but the kernel caps it at
  // the system's limit.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // The whole timeout goes into the microseconds field, which must stay below 1,000,000, so
  // timeout_ms has to be under 1000. Zero means wait without limit.
  timeval tv{0, timeout_ms * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Asks the kernel to attach its receive time to each datagram, readable through recvmsg. That is
  // wall-clock time and does not compare with now_ns.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline SocketAddress parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  return SocketAddress::v4(a);
}

// Item k: in check mode 0 to 64 bytes whose content names k; otherwise
// `size` bytes starting with k and the send time.
inline std::vector<std::uint8_t> make_item(const Args& a, std::uint64_t k) {
  if (a.check) {
    // The length follows from k alone: 0 bytes for item 0, 54 for item 1, 43 for item 2. The
    // receiver can therefore rebuild any item from its number, and empty items are covered too.
    std::vector<std::uint8_t> item((k * 7919) % 65);
    // Byte j is one byte of k, taken in turn, xored with j. For k = 1, bytes 0 and 1 are both 1
    // and byte 8 is 9.
    for (std::size_t j = 0; j < item.size(); ++j) item[j] = static_cast<std::uint8_t>(k >> (8 * (j % 8))) ^ static_cast<std::uint8_t>(j);
    return item;
  }
  // At least 16 bytes, whatever the size asked for, because the number and the send time take 8
  // each.
  std::vector<std::uint8_t> item(std::max<std::size_t>(a.size, 16), 0x5A);
  store_le(item.data(), k);
  store_le(item.data() + 8, now_ns());
  return item;
}

// Latencies and delivery of the items, checked or timed.
struct Tally {
  std::uint64_t delivered = 0, errors = 0;
  // The maximum stands for no error, so min works from the first one on; print_result turns it
  // into -1.
  std::uint64_t first_error = UINT64_MAX;
  std::vector<double> latency_us;
  std::uint64_t last_ns = 0;

  void take(const Args& a, std::span<const std::uint8_t> item, std::uint64_t expected_k) {
    // Read before anything else, so rebuilding and comparing the item does not add to its latency.
    const std::uint64_t t = now_ns();
    if (a.check) {
      const auto want = make_item(a, expected_k);
      // The four-iterator form also compares lengths, so a shortened or lengthened item counts as
      // an error.
      if (!std::equal(item.begin(), item.end(), want.begin(), want.end())) {
        ++errors;
        first_error = std::min(first_error, expected_k);
      }
    } else if (item.size() >= 16) {
      latency_us.push_back(static_cast<double>(t - load_le<std::uint64_t>(item.data() + 8)) / 1000.0);
    }
    // Counts mismatched items too; errors is a subset of delivered.
    ++delivered;
    last_ns = t;
  }
};

// Sorts the caller's vector in place. The index is truncated and capped: 150 samples at 0.99 give
// index 148, and a fraction of 1 gives the last sample. No samples, as in check mode, give 0.
inline double percentile(std::vector<double>& v, double f) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(f * static_cast<double>(v.size())))];
}

inline void pace(const Args& a, std::uint64_t k, std::uint64_t t0) {
  if (a.rate <= 0) return;
  // Measured from t0, so delays do not add up and a late sender catches up without sleeping. At
  // 1,000 items a second, item 50 is due after 50 ms.
  const auto due = t0 + static_cast<std::uint64_t>(static_cast<double>(k) * 1e9 / a.rate);
  while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// extra is placed just before the closing brace, so it must be empty or start with a comma to keep
// the line valid JSON.
inline void print_result(const Args& a, const Tally& tally, std::uint64_t t0, const std::string& extra) {
  // A copy, because percentile sorts and the tally is const.
  std::vector<double> lat = tally.latency_us;
  // With nothing delivered last_ns is still 0, so the time up to now is used instead and the
  // subtraction cannot wrap.
  const double seconds = static_cast<double>((tally.last_ns > t0 ? tally.last_ns : now_ns()) - t0) / 1e9;
  // The floor keeps the division finite when the elapsed time is zero.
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

}  // namespace quenlor::bench
