// Whether the route moved under the traffic: a movement that jumps to one when
// the hop count changes and decays while it holds, and the share of items
// marked Congestion Experienced. Single precision throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

namespace quenlor {

struct PathChangesState {
  bool last_known = false;
  std::uint8_t last_ttl = 0;
  std::uint8_t last_congestion_mark = 0;
  std::uint8_t last_hops = 0;
  float route_movement = 0.0f;
  float marked_share = 0.0f;
  bool previous_hops_known = false;
  std::uint8_t previous_hops = 0;

  void observe(std::uint8_t ttl, std::uint8_t congestion_mark, std::uint8_t hops) noexcept {
    if (previous_hops_known && hops != previous_hops) route_movement = 1.0f;
    else route_movement *= 0.85f;
    previous_hops = hops;
    previous_hops_known = true;
    // Both low bits set is the CE codepoint of the ECN field.
    const float marked = (congestion_mark & 0x3) == 0x3 ? 1.0f : 0.0f;
    marked_share += (marked - marked_share) * 0.2f;
    last_ttl = ttl;
    last_congestion_mark = congestion_mark;
    last_hops = hops;
    last_known = true;
  }

  std::optional<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>> last() const noexcept {
    if (!last_known) return std::nullopt;
    return std::tuple{last_ttl, last_congestion_mark, last_hops};
  }
};

}  // namespace quenlor
