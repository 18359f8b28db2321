// A capacity ring: an adaptive ring whose capacity changes while producers and
// consumers use it. A backing is never resized in place: a morph builds a whole
// new file-backed adaptive ring of the new capacity, carries the registered ids
// onto it and publishes it as the current generation. The backing it replaces
// stays readable ("stale") until its items are taken: receivers drain stale
// backings oldest first, then the current one. A backing can be built ahead of
// need (a prewarm) and kept warm for the morph that wants it.
//
// All of this belongs to one handle: other handles on the same path keep the
// backing they hold. Backings live beside the handle's path:
//
//   path + ".cap_{capacity}.bin"          the first backing
//   path + ".cap_{capacity}_g{build}.bin" every later build
//
// Build numbers come from a counter every handle of the path shares (the
// atomic cell path + ".cap_builds.bin"), so two handles never build at the
// same base path (each would otherwise rewrite the other's shared ring).
//
// The handle keeps the directory of its path (held_directory.hpp): the backings
// it builds later are made there, and the ring ids carried onto them published
// there, even after the process changed its current directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/swap_cell.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/files/atomic_cell.hpp"

namespace quenlor {

// One published backing and the stale ones before it; immutable once published
// but for its flags.
struct CapacityGeneration {
  std::vector<SharedAdaptiveRing> stale;  // oldest first
  SharedAdaptiveRing backing;
  std::uint64_t capacity = 0;
  // Set once the next generation has carried this backing's ids over.
  std::shared_ptr<std::atomic<std::uint8_t>> superseded = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> previous_superseded;  // none for the first generation
  std::atomic<std::uint8_t> carried{1};
};

struct WarmBacking {
  std::uint64_t capacity = 0;
  SharedAdaptiveRing ring;
};

class CapacityAdaptiveRing;

namespace detail {
// The generation this thread last used, and the publication it belongs to
// (see the .cpp). The fast path reads one plain per-thread pointer: a
// per-thread object with a destructor would cost a guard check and a second
// lookup on every call.
struct CachedGeneration {
  // The engine's publication key when the generation was loaded (0: none).
  std::uint64_t key = 0;
  // The same key when `plain` is set, else 0: the fast path's one compare.
  std::uint64_t plain_key = 0;
  Shared<CapacityGeneration> generation;
  // Its backing, once the ids are carried onto it, when it lists no stale
  // backing: a send or receive then has nothing to do but use it.
  AdaptiveRing* plain = nullptr;
};
// What a thread holds before its first load: matches no key, so the fast path
// needs no null test. Never written.
inline constinit CachedGeneration t_no_generation{};
// This thread's entry, and the thread-local that holds it (capacity_ring_tls.cpp).
CachedGeneration* cached_generation() noexcept;
CachedGeneration*& cached_generation_slot() noexcept;
}  // namespace detail
using SharedCapacityRing = std::shared_ptr<CapacityAdaptiveRing>;

class CapacityAdaptiveRing {
 public:
  // How long a receive waits on a stale backing that holds items it cannot take
  // yet (unpublished, or another consumer's) before answering Empty.
  static constexpr std::chrono::milliseconds kStaleWait{2};

  // Creates or attaches the first backing at path + ".cap_{capacity}.bin" (the
  // caller has checked the capacity and counts).
  // `stamps`: the stamp kind of every backing's ordering region (made afresh
  // here), or none for an unstamped ring.
  static std::expected<SharedCapacityRing, CapacityRingError> create(std::string_view path, std::uint64_t capacity,
                                                                     std::uint64_t max_producers,
                                                                     std::uint64_t max_consumers,
                                                                     std::optional<StampKind> stamps = std::nullopt);
  // Attaches the existing first backing; `stamped`: open its ordering region
  // (of whatever kind), whose kind every later build then takes.
  static std::expected<SharedCapacityRing, CapacityRingError> attach(std::string_view path, std::uint64_t capacity,
                                                                     std::uint64_t max_producers,
                                                                     std::uint64_t max_consumers,
                                                                     bool stamped = false);

  // Ring(LayoutMismatch), nothing built, while the current backing's ordering
  // mode word names no mode, or its peer table a producer id past
  // max_producers (which no registration of the ring hands out), the error's
  // `found` saying which.
  std::expected<void, CapacityRingError> morph_to(std::uint64_t capacity);
  std::expected<void, CapacityRingError> prewarm(std::uint64_t capacity);
  void clear_warm();
  std::optional<std::uint64_t> warm_capacity() const;
  std::uint64_t capacity() const;

  [[gnu::always_inline]] std::expected<void, RingError> send(std::uint64_t producer,
                                                             std::span<const std::byte> item) {
    if (AdaptiveRing* plain = plain_backing()) [[likely]] return plain->send(producer, item);
    CapacityGeneration& g = hot_generation();
    carry(g);
    return g.backing->send(producer, item);
  }
  // Stale backings first, oldest first. Where a stale backing holds items this
  // consumer cannot take yet, the receive answers Empty: at once with
  // `*blocked` set when `may_wait` is false, else after waiting kStaleWait for
  // them (never taking an item of a newer backing meanwhile).
  [[gnu::always_inline]] std::expected<std::uint64_t, RingError> recv(std::uint64_t consumer, std::span<std::byte> out,
                                                                      bool may_wait, bool* blocked = nullptr,
                                                                      const Interrupt& stop = {}) {
    if (blocked != nullptr) *blocked = false;
    if (AdaptiveRing* plain = plain_backing()) [[likely]] return plain->recv(consumer, out);
    CapacityGeneration& g = hot_generation();
    if (!g.stale.empty()) [[unlikely]] return recv_stale_first(g, consumer, out, may_wait, blocked, stop);
    carry(g);
    return g.backing->recv(consumer, out);
  }

  // The backing this thread's sends and receives go to when they have nothing
  // else to do (the ids carried onto it, no stale backing to drain first), so a
  // caller may use it directly; null when send and recv have more to do. It
  // stays this thread's until the thread's next send or receive on any
  // capacity ring.
  AdaptiveRing* plain_backing() const noexcept {
    const detail::CachedGeneration* cached = detail::cached_generation();
    if (cached->plain_key == key_.load(std::memory_order_acquire)) {
      return cached->plain;
    }
    return nullptr;
  }

  // A producer id below max_producers (TooManyProducers once they are all
  // taken), or a consumer id. Ids carried for another holder that has given
  // them back where it registered are freed first (a morph and
  // current_backing free them too). A producer id is taken on the first
  // backing, which every handle of the path shares, and then on the current
  // one: no other handle of the path is granted it while this one lives,
  // however often either has resized.
  std::expected<std::uint64_t, RegistrationError> register_producer();
  std::expected<std::uint64_t, RegistrationError> register_consumer();

  bool stamped() const noexcept { return stamps_.has_value(); }
  // Into every stale backing, oldest first, then the current one; NotStamped
  // on an unstamped ring.
  std::expected<void, RingError> set_ordering_mode(OrderingMode mode);
  // The current backing's mode (none unstamped, or when the word names no
  // mode); its inversions (0 unstamped), which run on across morphs.
  std::optional<OrderingMode> ordering_mode() const;
  std::uint64_t inversions() const;
  // What the backings' shared words hold that no ring writes (AdaptiveRing's
  // unsound()); none when nothing is.
  std::optional<std::string> unsound() const;

  // The current backing, after the carry step (the capacity sidecar's view).
  SharedAdaptiveRing current_backing();
  // The backing every handle of the path opens first, whose table holds the
  // path's producer ids.
  const SharedAdaptiveRing& first_backing() const noexcept { return first_; }
  std::uint64_t pin_generation() const noexcept { return pin_generation_.load(std::memory_order_acquire); }
  std::uint64_t warm_hits() const noexcept { return warm_hits_.load(std::memory_order_relaxed); }
  std::uint64_t stale_pops() const noexcept { return stale_pops_.load(std::memory_order_relaxed); }
  // How many stale backings the current generation lists.
  std::size_t stale_count() const;
  const std::string& path() const noexcept { return path_; }

  // The base path of build `n` at `capacity`, and of the first backing.
  static std::string build_base(std::string_view path, std::uint64_t capacity, std::uint64_t n);
  static std::string first_base(std::string_view path, std::uint64_t capacity);

  CapacityAdaptiveRing(std::string path, std::shared_ptr<const KeptDirectory> dir, SharedAdaptiveRing first,
                       std::uint64_t capacity, AtomicCell builds, std::uint64_t max_producers,
                       std::uint64_t max_consumers, std::optional<StampKind> stamps);
  // Gives back the ids registered through this ring on every backing it
  // published that is still mapped, retired ones included.
  ~CapacityAdaptiveRing();

 private:
  using Generation = Shared<CapacityGeneration>;
  std::expected<SharedAdaptiveRing, CapacityRingError> build(std::uint64_t capacity);
  // Carries the replaced backing's ids onto this generation's, once.
  void carry(CapacityGeneration& g) {
    if (g.carried.load(std::memory_order_acquire) != 1) [[unlikely]] carry_ids(g);
  }
  void carry_ids(CapacityGeneration& g);
  // The generation a send or receive uses: this thread's cached one while the
  // key has not moved (see the .cpp), else the current one.
  CapacityGeneration& hot_generation() {
    const std::uint64_t key = key_.load(std::memory_order_acquire);
    const detail::CachedGeneration* cached = detail::cached_generation();
    if (cached->key == key && cached->generation) [[likely]] return *cached->generation;
    return load_generation(key);
  }
  CapacityGeneration& load_generation(std::uint64_t key);
  std::expected<std::uint64_t, RingError> recv_stale_first(CapacityGeneration& g, std::uint64_t consumer,
                                                           std::span<std::byte> out, bool may_wait, bool* blocked,
                                                           const Interrupt& stop);

  // Notes a published backing in `published_`, forgetting those since unmapped.
  void note_published(const SharedAdaptiveRing& backing);

  std::string path_;
  // The directory of the path's files, kept for the handle's life: every backing a
  // resize builds goes there, wherever the process has gone since it made the ring.
  std::shared_ptr<const KeptDirectory> dir_;
  // The backing every handle of the path opens first: its table says which producer
  // ids the path's handles hold, whatever backing each has resized to since. Kept for
  // the handle's life, so the ids this handle holds there stay held until its drop.
  SharedAdaptiveRing first_;
  SwapCell<CapacityGeneration> current_;
  // Every backing this handle published that may still be mapped: a retired one
  // lives on while a thread's cached generation lists it, and holds this
  // handle's ids there until the drop gives them back.
  std::mutex published_lock_;
  std::vector<std::weak_ptr<AdaptiveRing>> published_;  // under published_lock_
  // Ids a morph carried onto our backings for another holder (another handle or
  // process), with the backing that holder registered on: once it gives the id
  // back there, the copies on our backings go too (a dead holder's are swept).
  // Only that backing's table is kept, so a drained backing still retires.
  struct CarriedId {
    bool producer = true;
    std::uint64_t id = 0;
    std::uint64_t holder = 0;
    std::shared_ptr<const PeerTable> origin;
  };
  std::mutex carried_lock_;
  std::vector<CarriedId> carried_;  // under carried_lock_
  // Notes `id` carried from `from` for `holder` (none: ours, nothing to note;
  // our name unrecorded: the sweep's).
  void note_carried(const SharedAdaptiveRing& from, bool producer, std::uint64_t id,
                    std::optional<std::uint64_t> holder);
  // Frees on our backings the carried ids their holders gave back.
  void free_departed();
  // Takes producer `id`, which the first backing granted this handle, on
  // `backing` too, held there as ours: false when a copy carried there for
  // another holder still stands once the departed ones are freed.
  std::expected<bool, RegistrationError> take_granted(AdaptiveRing& backing, std::uint64_t id);
  // Claims producer `id` of `from` on `to` under its holder's name: ours, and
  // recorded as our claim, only where this handle holds it on `from`; noted
  // when carried for another. As claim_producer_id answers.
  std::expected<bool, RegistrationError> carry_producer(const SharedAdaptiveRing& from, AdaptiveRing& to,
                                                        std::uint64_t id);
  // Every consumer id of `from` onto `to` the same way, then this handle's holds.
  void carry_consumers_and_holds(const SharedAdaptiveRing& from, AdaptiveRing& to);
  OptionalSwapCell<WarmBacking> warm_;
  AtomicCell builds_;
  std::uint64_t max_producers_;
  std::uint64_t max_consumers_;
  std::optional<StampKind> stamps_;
  std::atomic<std::uint64_t> pin_generation_{0};
  // Names this engine and its current publication in a thread's cache: taken
  // afresh from a process-wide counter at construction and after every
  // publication, so no two engines or publications ever share one.
  std::atomic<std::uint64_t> key_;
  std::atomic<std::uint64_t> warm_hits_{0};
  std::atomic<std::uint64_t> stale_pops_{0};
};

}  // namespace quenlor
