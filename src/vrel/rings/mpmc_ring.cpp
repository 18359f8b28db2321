/*
 * Deals the shared ring handles out round-robin.
 */
#include "vrel/rings/mpmc_ring.hpp"

namespace quenlor {

std::vector<std::vector<SharedSpscRing>> assign_rings(const std::vector<SharedSpscRing>& rings,
                                                      std::uint64_t consumers) {
  std::vector<std::vector<SharedSpscRing>> dealt(consumers);
  // Five rings and two consumers give consumer 0 rings 0, 2 and 4.
  for (std::size_t i = 0; i < rings.size(); ++i) dealt[i % consumers].push_back(rings[i]);
  return dealt;
}

}  // namespace quenlor
