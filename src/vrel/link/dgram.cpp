#include "vrel/link/dgram.hpp"

#include <algorithm>

#include "vrel/base/little_endian.hpp"

namespace quenlor {

std::array<std::uint8_t, kReceivedCountBytes> received_count_datagram(std::uint64_t received) noexcept {
  std::array<std::uint8_t, kReceivedCountBytes> out{};
  out[0] = kReceivedCountType;
  store_le(&out[1], received);
  return out;
}

std::optional<std::uint64_t> parse_received_count(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < kReceivedCountBytes || d[0] != kReceivedCountType) return std::nullopt;
  return load_le<std::uint64_t>(&d[1]);
}

std::optional<std::array<std::uint8_t, kPathCheckBytes>> path_check_answer(std::span<const std::uint8_t> check) noexcept {
  if (check.size() < kPathCheckBytes || check[0] != kPathCheckType) return std::nullopt;
  std::array<std::uint8_t, kPathCheckBytes> out{};
  std::copy_n(check.begin(), kPathCheckBytes, out.begin());
  out[0] = kPathCheckAnswerType;
  return out;
}

}  // namespace quenlor
