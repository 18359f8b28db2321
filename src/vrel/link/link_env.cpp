/*
 * Turns environment variables into the link's settings, with a default wherever the text is
 * missing or does not parse, and carries diagnostic lines to standard error or to an installed
 * sink. The two switches kept in function statics ignore later changes of the environment.
 */
#include "vrel/link/link_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "vrel/base/utf8.hpp"

namespace quenlor {
namespace {

// A value that is not valid text counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8_valid(text)) return std::nullopt;
  return text;
}

std::mutex g_sink_lock;
std::shared_ptr<std::function<void(std::string_view)>> g_sink;

}  // namespace

bool send_trace_enabled() noexcept {
  static const bool on = env_text("QUENLOR_SEND_TRACE") == "1";
  return on;
}

bool reorder_guard_enabled() noexcept {
  // Unset compares unequal to "0", so the guard is on.
  static const bool on = env_text("QUENLOR_REORDER_GUARD") != "0";
  return on;
}

bool pair_debug_requested() { return env_text("QUENLOR_PAIR_DEBUG").has_value(); }

std::optional<std::string> dgram_choice() { return env_text("QUENLOR_DGRAM"); }

std::uint64_t link_ack_wait_ns() {
  constexpr std::uint64_t kSecondNs = 1'000'000'000;
  const auto text = env_text("QUENLOR_TEST_ACK_WAIT_SECONDS");
  // "7" gives 7,000,000,000 ns; "0" and "10" both leave the default.
  if (text && text->size() == 1 && (*text)[0] >= '1' && (*text)[0] <= '9') return ((*text)[0] - '0') * kSecondNs;
  return 10 * kSecondNs;
}

int link_sender_receive_room() {
  constexpr int kRoom = kPeerReceiveRoom;
  const auto text = env_text("QUENLOR_TEST_SENDER_RECEIVE_KIB");
  // Four digits at most keep the sum below 10,000, so it cannot overflow.
  if (!text || text->empty() || text->size() > 4) return kRoom;
  int kib = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return kRoom;
    kib = kib * 10 + (c - '0');
  }
  return kib >= 1 && kib <= 8192 ? kib << 10 : kRoom;
}

void link_diagnostic(std::string_view line) {
  std::shared_ptr<std::function<void(std::string_view)>> sink;
  {
    std::lock_guard guard(g_sink_lock);
    // Copied under the lock and called outside it: a sink may replace itself without deadlock, and
    // lives until its call returns.
    sink = g_sink;
  }
  if (sink) return (*sink)(line);
  // One write, so that lines of several threads do not interleave.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_link_diagnostic_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard guard(g_sink_lock);
  g_sink = sink ? std::make_shared<std::function<void(std::string_view)>>(std::move(sink)) : nullptr;
}

}  // namespace quenlor
