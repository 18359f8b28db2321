// How soon a repair goes again on request. A reader repeats its request until
// the repair arrives (the block code every 12 ms), so while the path holds
// the first repair in a queue, every request after it asks for what is on its
// way: served each time, the repairs fill that queue further, the reader
// waits longer and asks more. A repair sent is therefore left 1.2 round trips
// (at least 18 ms, at most 240 ms) to arrive before a request sends it again.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

namespace quenlor {

constexpr std::uint64_t resend_guard_us(std::uint64_t rtt_us) noexcept {
  return std::clamp<std::uint64_t>(rtt_us, 15'000, 200'000) * 12 / 10;
}

// When each shard of each block was last sent again, for the blocks still held.
class ShardResends {
 public:
  static constexpr std::size_t kShards = 32;

  // Of the shards of `block` in `mask`, those not sent again within `guard_ns`
  // of `now_ns`, which count as sent now.
  std::uint32_t due(std::uint64_t block, std::uint32_t mask, std::uint64_t now_ns, std::uint64_t guard_ns) {
    auto& at = sent_[block];
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
      if (((mask >> i) & 1) == 0) continue;
      if (at[i] != 0 && now_ns >= at[i] && now_ns - at[i] < guard_ns) continue;
      at[i] = now_ns == 0 ? 1 : now_ns;
      out |= std::uint32_t{1} << i;
    }
    return out;
  }
  // Blocks below `block` are released: their times go.
  void release_below(std::uint64_t block) { sent_.erase(sent_.begin(), sent_.lower_bound(block)); }
  std::size_t blocks() const noexcept { return sent_.size(); }

 private:
  std::map<std::uint64_t, std::array<std::uint64_t, kShards>> sent_;
};

}  // namespace quenlor
