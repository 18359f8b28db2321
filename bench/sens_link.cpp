// Both ends of the link as its classes drive it (the engines, automatic code)
// in one process, with the impairment relay between them outside it: the
// benchmark's driver against SRT.
//
//   sens_link [--items N] [--rate ITEMS_PER_S] [--size BYTES] [--seconds LIMIT]
//     prints "receiver <port>", reads the address to send to (the relay's) from
//     standard input, sends N timed items (then fillers, so the block code's
//     last group completes) while a reader thread polls, then prints one JSON
//     line. SRT's side of the comparison is rlc_link --plain.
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
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/sens_engine_receiver.hpp"
#include "vrel/link/sens_engine_sender.hpp"
#include "link_driver.hpp"

using namespace quenlor;
using namespace quenlor::bench;

namespace {

int run(const Args& a) {
  const std::size_t size = std::max<std::size_t>(a.size, 16);
  SensLinkConfig config;
  config.symbol_size = size + 2;
  const int rfd = loopback_udp(0);
  std::printf("receiver %u\n", port_of(rfd));
  std::fflush(stdout);
  std::string relay;
  if (!std::getline(std::cin, relay)) return 2;
  ::fcntl(rfd, F_SETFL, O_NONBLOCK);
  auto receiver = SensLinkReceiver::open(rfd, config);
  if (!receiver) return 3;
  const int sfd = loopback_udp(0);
  ::fcntl(sfd, F_SETFL, O_NONBLOCK);
  auto sender = SensLinkSender::open(sfd, parse_address(relay), config);
  if (!sender) return 3;
  const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(a.seconds * 1e9);
  std::atomic<bool> done{false};
  Tally tally;
  std::thread rx([&] {
    std::uint64_t k = 0;
    while (!done.load() && now_ns() < deadline) {
      auto got = (*receiver)->poll();
      if (!got) continue;
      for (const auto& it : *got) {
        if (it.bytes.size() < 16 || load_le<std::uint64_t>(it.bytes.data()) >= a.items) continue;  // fillers
        if (load_le<std::uint64_t>(it.bytes.data()) != k) ++tally.errors;
        tally.take(a, it.bytes, k++);
      }
      if (k >= a.items) done = true;
    }
  });
  const std::uint64_t t0 = now_ns();
  bool failed = false;
  std::uint64_t k = 0;
  for (; !done.load() && now_ns() < deadline && !failed; ++k) {
    pace(a, k, t0);
    if (!(*sender)->send_item(make_item(a, k))) failed = true;
  }
  done = true;
  rx.join();
  char extra[256];
  std::snprintf(extra, sizeof extra, ", \"send_failed\": %s, \"switches\": %" PRIu64 ", \"code\": \"%s\"",
                failed ? "true" : "false", (*sender)->switches(),
                (*sender)->code() == LinkCode::Block ? "rs" : "rlc");
  print_result(a, tally, t0, extra);
  return tally.delivered == a.items && tally.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(parse(argc, argv)); }
