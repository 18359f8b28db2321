/*
 * Builds a peer table in private memory, joins the building of a shared one, or adopts one already
 * published. The private and shared builds use the same body writer and leave the magic to come
 * after it. Each route takes the base before moving the mapping into the PeerTable.
 */
#include "vrel/adaptive/peer_table.hpp"

#include <cstring>

namespace quenlor {

namespace {
using L = PeerTableLayout;

std::byte* base_of(const PeerTable::Backing& b) {
  return std::visit([](const auto& m) { return m.base(); }, b);
}
std::uint64_t length_of(const PeerTable::Backing& b) {
  return std::visit([](const auto& m) { return static_cast<std::uint64_t>(m.len()); }, b);
}
}  // namespace

void peer_table_write_body(std::span<std::byte> table) noexcept {
  // Bytes 4 onward: the claim word at 0 is the builder's and never returns to 0.
  std::memset(table.data() + 4, 0, L::kBytes - 4);
  // A zero word would name consumer 0 as owner and as pending owner; kUnowned reads as 0xFFFF,
  // nobody, in both halves.
  for (std::uint64_t i = 0; i < L::kOwnerWords; ++i) store_u64(table, L::kOwnerWordsAt + 8 * i, L::kUnowned);
}

std::expected<PeerTable, RingError> PeerTable::new_anonymous() {
  auto mapping = AnonymousMapping::map(L::kBytes);
  if (!mapping) return std::unexpected(RingError::io(mapping.error().kind()));
  std::byte* base = mapping->base();
  peer_table_write_body({base, L::kBytes});
  L::kMagic.publish(base);
  return PeerTable(std::move(*mapping), base, true);
}

PeerTable PeerTable::adopt(Backing mapping, bool built) noexcept {
  std::byte* base = base_of(mapping);
  return PeerTable(std::move(mapping), base, built);
}

bool PeerTable::raise_published(std::uint32_t k) const noexcept {
  auto published = published_rings();
  std::uint32_t seen = published.load(std::memory_order_acquire);
  while (seen < k) {
    // A failed exchange reloads the current value into seen, and the loop tests it again. Raising
    // to 5 while another handle publishes 7 ends with false and leaves the 7.
    if (published.compare_exchange_weak(seen, k, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
  return false;
}

std::expected<PeerTable, RingError> peer_table_init_or_wait(PeerTable::Backing mapping) {
  // Checked before the table is touched, since the builder writes all 68,160 bytes and would run
  // past a shorter mapping.
  if (length_of(mapping) < L::kBytes) return std::unexpected(RingError::layout_mismatch());
  std::byte* base = base_of(mapping);
  InPlaceOutcome outcome = init_or_wait({base, L::kBytes}, L::kMagic, kPeerTableWait,
                                        [](std::span<std::byte> m) { peer_table_write_body(m); });
  if (outcome == InPlaceOutcome::TimedOut) return std::unexpected(RingError::layout_mismatch());
  return PeerTable(std::move(mapping), base, outcome == InPlaceOutcome::Built);
}

}  // namespace quenlor
