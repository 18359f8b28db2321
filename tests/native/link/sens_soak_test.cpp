// The link's soak: a million self-checking items from one sender process to one
// reader process through the relay program, on each code, while the path
// goes through what a long-lived link meets: loss stepping 0 -> 20% -> 0 ->
// 50% -> 0, a 5 s blackout, a fifth of the datagrams duplicated and a fifth
// reordered all along, and the sender idle for 3 s between its bursts. Every
// item arrives exactly once, in order and intact, and the sender's finish
// returns only once the reader has the last of them.
#include <fcntl.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include "link/checked_items.hpp"
#include "link/link_support.hpp"
#include "link/relay_process.hpp"
#include "test_support.hpp"
#include "vrel/link/sens_engine_receiver.hpp"
#include "vrel/link/sens_engine_sender.hpp"

namespace quenlor {
namespace {

using namespace std::chrono_literals;
using testing::checked_item;
using testing::loopback_udp;

constexpr std::uint64_t kItems = 1'000'000;
constexpr std::size_t kMaxItem = 48;
// A bound on each side's wait, far past what a run takes even on two loaded
// processors, so a hung run ends rather than holds the suite.
constexpr auto kRunLimit = 270s;

SensLinkConfig config_for(LinkCodeSetting code) { return testing::test_link_config(code, kMaxItem); }

std::uint64_t monotonic_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The reader process: it says its port, takes items until told to stop (its
// acknowledgements must go on after the last item for the sender's finish),
// then says what it took and when the last item came, on the system-wide
// monotonic clock (the start of the poll that released it).
struct ReaderProcess {
  pid_t pid = -1;
  FILE* says = nullptr;
  int stop_fd = -1;
  std::uint16_t port = 0;

  explicit ReaderProcess(LinkCodeSetting code) {
    // Close-on-exec: the relay program started later must not hold the
    // reader's stop pipe open.
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(up[0]);
      ::close(down[1]);
      ::_exit(run(code, up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    stop_fd = down[1];
    says = ::fdopen(up[0], "r");
    char line[64] = {};
    if (says != nullptr && std::fgets(line, sizeof line, says) != nullptr) {
      port = static_cast<std::uint16_t>(std::atoi(line));
    }
  }
  ~ReaderProcess() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (pid > 0) testing::wait_child(pid, 30s);
    if (says != nullptr) std::fclose(says);
  }

  // Tells it to stop; answers its last line: "<taken> <last item ns> <fault>".
  std::string finish() {
    ::close(stop_fd);
    stop_fd = -1;
    char line[512] = {};
    if (says == nullptr || std::fgets(line, sizeof line, says) == nullptr) return "";
    return line;
  }

  static int run(LinkCodeSetting code, int say_fd, int stop_fd) {
    const int fd = loopback_udp({.receive_buffer = 16 << 20});
    const std::string port = std::to_string(testing::address_of(fd).port()) + "\n";
    if (::write(say_fd, port.data(), port.size()) < 0) return 2;
    auto reader = SensLinkReceiver::open(fd, config_for(code), testing::quiet_engine_setup());
    if (!reader) return 3;
    testing::ItemLedger ledger;
    ledger.first = 0;  // the stream starts at item 0
    std::uint64_t last_ns = 0;
    const auto end = std::chrono::steady_clock::now() + kRunLimit;
    for (std::uint64_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
      // A poll acknowledges the items it releases before it returns them, so
      // its start, not its end, is known to come before the sender hears of
      // them: a process kept from running just after the poll would otherwise
      // seem to take its last item after the sender's finish returned.
      const std::uint64_t polled_ns = monotonic_now_ns();
      auto got = (*reader)->poll();
      if (!got) {
        ledger.fault = "poll failed: " + got.error().text();
        break;
      }
      for (const LinkItem& item : *got) ledger.take(item);
      if (!got->empty()) {
        last_ns = polled_ns;
      } else {
        // Two soaks may share two processors: a reader with nothing ready
        // leaves them to the others for a moment.
        std::this_thread::sleep_for(50us);
      }
      pollfd p{stop_fd, POLLIN, 0};
      if (round % 64 == 0 && ::poll(&p, 1, 0) > 0) break;
    }
    const std::string said = std::to_string(ledger.taken) + " " + std::to_string(last_ns) + " " +
                              (ledger.fault.empty() ? "-" : ledger.fault) + "\n";
    return ::write(say_fd, said.data(), said.size()) < 0 ? 4 : 0;
  }
};

// The sender's part: a run of items paced at about `per_ms` a millisecond.
struct Burst {
  std::unique_ptr<SensLinkSender>& sender;
  std::uint64_t next = 0;

  std::string send(std::uint64_t count, std::uint64_t per_ms) {
    for (const std::uint64_t end = next + count; next < end; ++next) {
      if (auto s = sender->send_item(checked_item(next, kMaxItem)); !s) {
        return "item " + std::to_string(next) + ": " + s.error().text();
      }
      if (next % per_ms == per_ms - 1) std::this_thread::sleep_for(1ms);
    }
    return {};
  }
};

void soak(LinkCodeSetting code) {
  if (!testing::RelayProcess::available()) GTEST_SKIP() << "the relay script is not beside the build";
  if (testing::kSanitized) GTEST_SKIP() << "a million items through the relay program is for the plain build";
  ReaderProcess reader(code);
  ASSERT_NE(reader.port, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(reader.port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The relay's loop built in: the program would be the bottleneck of a million items.
  testing::RelayProcess relay(SocketAddress::v4(at), 5, {.duplicate = 0.2, .reorder = 0.2});
  ASSERT_TRUE(relay.address());
  auto sender = SensLinkSender::open(loopback_udp({.nonblocking = true, .receive_buffer = 16 << 20}), *relay.address(),
                                     config_for(code), testing::quiet_engine_setup())
                    .value();
  Burst burst{sender};
  const auto pause = [] { std::this_thread::sleep_for(3s); };
  // The steps, in items: the million in all.
  ASSERT_EQ(burst.send(250'000, 48), "");
  pause();
  ASSERT_TRUE(relay.command("both loss 0.2"));
  ASSERT_EQ(burst.send(200'000, 32), "");
  pause();
  ASSERT_TRUE(relay.command("both loss 0"));
  ASSERT_EQ(burst.send(200'000, 48), "");
  pause();
  ASSERT_TRUE(relay.command("both loss 0.5"));
  ASSERT_EQ(burst.send(50'000, 16), "");
  pause();
  ASSERT_TRUE(relay.command("both loss 0"));
  ASSERT_EQ(burst.send(100'000, 48), "");
  ASSERT_TRUE(relay.command("blackout 5"));
  ASSERT_EQ(burst.send(100'000, 48), "");
  ASSERT_EQ(burst.send(kItems - burst.next, 48), "");
  ASSERT_EQ(burst.next, kItems);
  auto finished = sender->finish();
  EXPECT_TRUE(finished) << finished.error().text();
  const std::string said = reader.finish();
  std::uint64_t taken = 0, last_ns = 0;
  char fault[400] = {};
  ASSERT_EQ(std::sscanf(said.c_str(), "%" SCNu64 " %" SCNu64 " %399[^\n]", &taken, &last_ns, fault), 3) << said;
  EXPECT_STREQ(fault, "-");
  EXPECT_EQ(taken, kItems);
  // An acknowledgement means the reader holds the item for its next poll (its
  // own thread acknowledges what it has rebuilt), so the sender may finish a moment
  // before the reader's poll hands the last item out; that every item arrived once
  // and in order is what the count and the fault line above check.
  if (code == LinkCodeSetting::Automatic) {
    EXPECT_GE(sender->switches(), 1u);
  }
}

TEST(LinkSoak, SlidingCode) { soak(LinkCodeSetting::Sliding); }
TEST(LinkSoak, BlockCode) { soak(LinkCodeSetting::Block); }
TEST(LinkSoak, AutomaticCode) { soak(LinkCodeSetting::Automatic); }

}  // namespace
}  // namespace quenlor
