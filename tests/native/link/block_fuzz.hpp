// Hostile input for the block code's receiving half, shared by the native
// tests (a short run) and the fuzz driver (a long one under the sanitizers):
// shards and control frames of a real sender, mutated, filed with one session
// whose bounds must hold whatever arrives.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "vrel/link/control_frame.hpp"
#include "vrel/link/reliable_udp.hpp"
#include "vrel/link/reliable_udp_receiver.hpp"

namespace quenlor::testing {

class BlockInputs {
 public:
  explicit BlockInputs(std::uint64_t seed) : rng_(seed), sender_(reliable_link_state_new(4, 2, 40, 7)) {}

  std::vector<std::uint8_t> next() {
    std::vector<std::uint8_t> d = base();
    for (int m = static_cast<int>(rng_() % 4); m > 0 && !d.empty(); --m) {
      const std::size_t at = rng_() % d.size();
      switch (rng_() % 4) {
        case 0: d[at] = static_cast<std::uint8_t>(rng_()); break;
        case 1: d.resize(at); break;
        case 2: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng_())); break;
        default: d[at] |= 0xC0; break;
      }
    }
    return d;
  }

 private:
  std::vector<std::uint8_t> base() {
    if (rng_() % 5 == 0) {
      ControlFrame f;
      f.send_time = SendTime{rng_() >> (rng_() % 64), 0};
      for (int i = static_cast<int>(rng_() % 4); i > 0; --i) {
        f.train_probes.push_back({static_cast<std::uint8_t>(rng_() % 3), static_cast<std::uint8_t>(rng_() % 28), 0});
      }
      if (rng_() & 1) f.frame_counts = FrameCounts{static_cast<std::uint32_t>(rng_()), static_cast<std::uint32_t>(rng_())};
      return control_frame_encode(f);
    }
    while (ready_.empty()) {
      std::vector<std::uint8_t> item(rng_() % 41, static_cast<std::uint8_t>(rng_()));
      ready_ = rs_push_item(sender_, item);
      if (rng_() % 8 == 0) rs_serve_nak(sender_, {sender_.next_block, std::nullopt, 0});
    }
    std::vector<std::uint8_t> d = std::move(ready_.back());
    ready_.pop_back();
    return d;
  }

  std::mt19937_64 rng_;
  ReliableLinkState sender_;
  Datagrams ready_;
};

// One session taking everything; false when one of its bounds breaks.
class BlockReceiverUnderFire {
 public:
  BlockReceiverUnderFire() { rs_session_reset(session_, 7); }

  bool feed(std::span<const std::uint8_t> d, std::uint64_t draw) {
    if (auto h = parse_shard_header(d); h && d.size() < kShardHeaderBytes) return false;
    now_ += draw % 2'000'000;
    const std::uint64_t before = session_.next_block;
    out_.clear();
    rs_receive_datagram(session_, d, now_, out_);
    if (draw % 97 == 0) rs_give_up_block(session_, out_);
    if (session_.next_block < before || session_.stored_bytes > session_.max_stored) return false;
    if (session_.blocks.size() > session_.window) return false;
    for (const DeliveredBlock& b : out_) {
      if (b.slots.size() > kMaxBlockShards) return false;
    }
    (void)rs_missing_list(session_, 64, true);
    (void)rs_feedback_summary(session_);
    return true;
  }

 private:
  RsSession session_ = rs_session_new(0);
  std::uint64_t now_ = 0;
  std::vector<DeliveredBlock> out_;
};

}  // namespace quenlor::testing
