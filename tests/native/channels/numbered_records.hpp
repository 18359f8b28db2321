// Item records that carry a 4-byte number, so channel tests can check order and
// exactly-once by reading it back.
#pragma once

#include <cstdint>
#include <cstring>

#include "vrel/rings/shared_ring.hpp"

namespace quenlor::testing {

inline ItemRecord record_of(std::uint32_t n) {
  ItemRecord r;
  r.length = 4;
  std::memcpy(r.bytes, &n, 4);
  return r;
}

inline std::uint32_t number_of(const ItemRecord& r) {
  std::uint32_t n;
  std::memcpy(&n, r.bytes, 4);
  return n;
}

}  // namespace quenlor::testing
