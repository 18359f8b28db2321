// The link's datagrams by first byte, and the two small ones the demux reader
// itself writes: the received-count report (type 8) and the answer to a path
// check (type 19).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vrel/link/rlc_fec.hpp"

namespace quenlor {

inline constexpr std::uint8_t kBlockShardType = 1;
inline constexpr std::uint8_t kReceivedCountType = 8;
inline constexpr std::uint8_t kCodeSwitchType = 9;
inline constexpr std::size_t kReceivedCountBytes = 9;

// Data datagrams are the ones the received-count report counts.
constexpr bool is_data_datagram(std::uint8_t type) noexcept {
  return type == kBlockShardType || type == kRlcSourceType || type == kRlcRepairType;
}

// Type 8: how many data datagrams the writing end has received since it opened.
std::array<std::uint8_t, kReceivedCountBytes> received_count_datagram(std::uint64_t received) noexcept;
// None for fewer than 9 bytes.
std::optional<std::uint64_t> parse_received_count(std::span<const std::uint8_t> d) noexcept;

// The type-19 answer to a type-18 path check of at least 17 bytes: bytes 1 to
// 16 copied back unchanged. None for a shorter check, which is queued instead.
std::optional<std::array<std::uint8_t, kPathCheckBytes>> path_check_answer(std::span<const std::uint8_t> check) noexcept;

}  // namespace quenlor
