// The peer table every handle of one adaptive ring maps: who is registered,
// how many per-producer ring pairs exist, and which consumer owns which pair's
// Mpmc ring. 68,160 bytes, little-endian, every field accessed atomically:
//
//   0      u32  magic "PEER" (the bytes "REEP"), written last; 1 while being built
//   8      u64  generation: steps on every change other handles must notice
//   16     u32  published_rings: pairs that exist (raised only, by a maximum)
//   20     u32  producer_count        24  u32  consumer_count
//   32     64 x u64   producer bitmap (ids 0..4095)
//   544    4 x u64    consumer bitmap (ids 0..255)
//   576    256 x u64  consumer pids (all ones or 0: none)
//   2624   4096 x u64 producer pids (0: none)
//                     a pid word names its process by pid (low half) and the
//                     low half of its start time (high half; 0 unknown)
//   35392  4096 x u64 owner words: bits 0-15 owner, 16-31 pending owner
//                     (0xFFFF nobody), 32-63 zero; 0x00000000FFFFFFFF at start
//
// Only the base fixed at construction addresses the table, and every index is
// bounded by the table's own sizes, so a damaged table can mislead a ring but
// never send an access outside the mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/shm_file.hpp"
#include "vrel/rings/spsc_ring.hpp"

namespace quenlor {

struct PeerTableLayout {
  static constexpr Magic kMagic = Magic::text4("PEER");
  static constexpr std::uint64_t kBytes = 68'160;
  static constexpr std::size_t kGenerationAt = 8;
  static constexpr std::size_t kPublishedAt = 16;
  static constexpr std::size_t kProducerCountAt = 20;
  static constexpr std::size_t kConsumerCountAt = 24;
  static constexpr std::size_t kProducerBitmapAt = 32;
  static constexpr std::size_t kConsumerBitmapAt = 544;
  static constexpr std::size_t kConsumerPidsAt = 576;
  static constexpr std::size_t kProducerPidsAt = 2'624;
  static constexpr std::size_t kOwnerWordsAt = 35'392;
  static constexpr std::uint64_t kMaxProducers = 4096;
  static constexpr std::uint64_t kMaxConsumers = 256;
  static constexpr SizeRange kProducers{"max_producers", 1, kMaxProducers, "producers"};
  static constexpr SizeRange kConsumers{"max_consumers", 1, kMaxConsumers, "consumers"};
  static constexpr std::uint64_t kProducerWords = kMaxProducers / 64;
  static constexpr std::uint64_t kConsumerWords = kMaxConsumers / 64;
  static constexpr std::uint64_t kOwnerWords = 4096;
  static constexpr std::uint64_t kNobody = 0xFFFF;
  static constexpr std::uint64_t kUnowned = 0x00000000FFFFFFFFull;
  static constexpr std::uint64_t kNoConsumerPid = ~std::uint64_t{0};
};
static_assert(PeerTableLayout::kOwnerWordsAt + 8 * PeerTableLayout::kOwnerWords == PeerTableLayout::kBytes);
static_assert(PeerTableLayout::kProducerPidsAt + 8 * PeerTableLayout::kMaxProducers == PeerTableLayout::kOwnerWordsAt);
static_assert(PeerTableLayout::kConsumerPidsAt + 8 * PeerTableLayout::kMaxConsumers == PeerTableLayout::kProducerPidsAt);

// An owner word's halves.
struct OwnerWord {
  std::uint64_t owner = PeerTableLayout::kNobody;
  std::uint64_t pending = PeerTableLayout::kNobody;

  static OwnerWord of(std::uint64_t w) noexcept { return {w & 0xFFFF, (w >> 16) & 0xFFFF}; }
  std::uint64_t word() const noexcept { return (owner & 0xFFFF) | ((pending & 0xFFFF) << 16); }
};

// Writes a fresh table into zeroed memory, all but the magic.
void peer_table_write_body(std::span<std::byte> table) noexcept;

class PeerTable {
 public:
  using L = PeerTableLayout;
  using Backing = std::variant<AnonymousMapping, MappedFile, ShmFile>;

  // A private table for an anonymous ring, built at once.
  static std::expected<PeerTable, RingError> new_anonymous();
  // Takes a mapping whose table is published and checked (a file through the
  // create-or-attach protocol). `built` says whether this caller built it.
  static PeerTable adopt(Backing mapping, bool built) noexcept;

  PeerTable(PeerTable&&) noexcept = default;
  PeerTable& operator=(PeerTable&&) = delete;

  // Whether this handle's constructor initialised the table (the one builder
  // among racing creators).
  bool built() const noexcept { return built_; }
  std::byte* base() const noexcept { return base_; }

  std::atomic_ref<std::uint32_t> magic() const noexcept { return u32(0); }
  std::atomic_ref<std::uint64_t> generation() const noexcept { return u64(L::kGenerationAt); }
  // Where that word lies, for a holder that reads it on every call.
  std::uint64_t* generation_word() const noexcept {
    return reinterpret_cast<std::uint64_t*>(base_ + L::kGenerationAt);
  }
  std::atomic_ref<std::uint32_t> published_rings() const noexcept { return u32(L::kPublishedAt); }
  std::atomic_ref<std::uint32_t> producer_count() const noexcept { return u32(L::kProducerCountAt); }
  std::atomic_ref<std::uint32_t> consumer_count() const noexcept { return u32(L::kConsumerCountAt); }
  // Word w (below kProducerWords / kConsumerWords) of a bitmap.
  std::atomic_ref<std::uint64_t> producer_bits(std::uint64_t w) const noexcept {
    return u64(L::kProducerBitmapAt + 8 * (w % L::kProducerWords));
  }
  std::atomic_ref<std::uint64_t> consumer_bits(std::uint64_t w) const noexcept {
    return u64(L::kConsumerBitmapAt + 8 * (w % L::kConsumerWords));
  }
  // Id (below kMaxProducers / kMaxConsumers; callers check).
  std::atomic_ref<std::uint64_t> producer_pid(std::uint64_t id) const noexcept {
    return u64(L::kProducerPidsAt + 8 * (id % L::kMaxProducers));
  }
  std::atomic_ref<std::uint64_t> consumer_pid(std::uint64_t id) const noexcept {
    return u64(L::kConsumerPidsAt + 8 * (id % L::kMaxConsumers));
  }
  // Where the name words lie: a word naming this process is a registration of ours only
  // while we recorded it there (own_claims.hpp).
  const void* producer_place(std::uint64_t id) const noexcept {
    return base_ + L::kProducerPidsAt + 8 * (id % L::kMaxProducers);
  }
  const void* consumer_place(std::uint64_t id) const noexcept {
    return base_ + L::kConsumerPidsAt + 8 * (id % L::kMaxConsumers);
  }
  std::atomic_ref<std::uint64_t> owner_word(std::uint64_t ring) const noexcept {
    return u64(L::kOwnerWordsAt + 8 * (ring % L::kOwnerWords));
  }

  bool producer_claimed(std::uint64_t id) const noexcept {
    return id < L::kMaxProducers && (producer_bits(id / 64).load(std::memory_order_acquire) >> (id % 64) & 1) != 0;
  }
  bool consumer_claimed(std::uint64_t id) const noexcept {
    return id < L::kMaxConsumers && (consumer_bits(id / 64).load(std::memory_order_acquire) >> (id % 64) & 1) != 0;
  }

  // The same, for either side: producers (`producer`) or consumers.
  static constexpr std::uint64_t max_ids(bool producer) noexcept {
    return producer ? L::kMaxProducers : L::kMaxConsumers;
  }
  std::atomic_ref<std::uint64_t> bits(bool producer, std::uint64_t w) const noexcept {
    return producer ? producer_bits(w) : consumer_bits(w);
  }
  std::atomic_ref<std::uint64_t> name_word(bool producer, std::uint64_t id) const noexcept {
    return producer ? producer_pid(id) : consumer_pid(id);
  }
  const void* place(bool producer, std::uint64_t id) const noexcept {
    return producer ? producer_place(id) : consumer_place(id);
  }
  std::atomic_ref<std::uint32_t> count(bool producer) const noexcept {
    return producer ? producer_count() : consumer_count();
  }
  bool claimed(bool producer, std::uint64_t id) const noexcept {
    return producer ? producer_claimed(id) : consumer_claimed(id);
  }

  // generation += 1; answers the new generation.
  std::uint64_t step_generation() const noexcept {
    return generation().fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  // published_rings = max(published_rings, k); answers whether it rose.
  bool raise_published(std::uint32_t k) const noexcept;
  // What the table is mapped from (a file's descriptor says which file it is).
  const Backing& backing() const noexcept { return backing_; }

 private:
  PeerTable(Backing backing, std::byte* base, bool built) noexcept
      : backing_(std::move(backing)), base_(base), built_(built) {}
  std::atomic_ref<std::uint32_t> u32(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + offset));
  }
  std::atomic_ref<std::uint64_t> u64(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + offset));
  }

  friend std::expected<PeerTable, RingError> peer_table_init_or_wait(Backing mapping);
  Backing backing_;
  std::byte* base_ = nullptr;
  bool built_ = false;
};

// Builds the table inside a shared mapping several processes may be opening at
// once (a shared-memory object): the caller that swaps the first word from 0 to
// 1 writes the table and publishes the magic (release); the others poll for the
// magic, at most 100,000,000 times. LayoutMismatch, the mapping released, when
// the mapping is too short or the magic never comes.
std::expected<PeerTable, RingError> peer_table_init_or_wait(PeerTable::Backing mapping);

// Whether the process a registration names (`name`, as read from its word at `place`) has
// ended: by its pid and start time (a killed one not yet reaped has; a stopped one has
// not), and our very own name only where no registration of ours stands, for it is then a
// dead predecessor's that bore our pid and started in our clock tick.
inline bool registration_ended(const void* place, std::uint64_t name) noexcept {
  if (name == this_process_name()) return !own_claim_held(place);
  return named_pid(name) <= 0 || named_process_ended(name);
}

}  // namespace quenlor
