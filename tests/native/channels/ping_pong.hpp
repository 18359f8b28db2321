// A ball bounced there and back between two threads with blocking calls on both
// ends, for the front-door queues (anything with send_for and recv_for). Every
// wait is bounded; a wake that went missing would cost its waiter a whole park,
// so missing wakes show as a run far slower than the suite's timeout allows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "channels/numbered_records.hpp"

namespace quenlor::testing {

// The calling thread sends round i through `there` and waits for it on `back`;
// an echo thread takes each from `echo_in` and sends it back through
// `echo_out`. Answers whether every round came back, in order.
template <class End>
bool blocking_ping_pong(std::uint32_t rounds, End& there, End& back, End& echo_in, End& echo_out) {
  using namespace std::chrono_literals;
  std::atomic<bool> failed{false};
  std::thread echo([&] {
    for (std::uint32_t i = 0; i < rounds && !failed; ++i) {
      auto ball = echo_in.recv_for(30s);
      if (!ball || !*ball || !echo_out.send_for(**ball, 30s).value_or(false)) failed = true;
    }
  });
  for (std::uint32_t i = 0; i < rounds && !failed; ++i) {
    if (!there.send_for(record_of(i), 30s).value_or(false)) failed = true;
    auto ball = back.recv_for(30s);
    if (!ball || !*ball || number_of(**ball) != i) failed = true;
  }
  echo.join();
  return !failed;
}

}  // namespace quenlor::testing
