// The adaptive ring: one logical queue of 64-byte slots between registered
// producers and consumers that changes its shape while in use without moving
// data. All four backings exist side by side from construction on; the
// handle's shape says which one new items go to, and receivers keep draining
// the backings the handle used before.
//
//   Spsc    one SPSC ring                         ".spsc.bin"      N_spsc
//   Mpsc    an SPSC ring per producer, one reader ".mpsc.{i}.bin"  N_mpsc_{i}
//   Mpmc    an SPSC ring per producer, owned      ".mpmc.{i}.bin"  N_mpmc_{i}
//   Vyukov  one SharedRing                        ".vyukov.bin"    N_vyukov
//   and the peer table (peer_table.hpp)           ".peers.bin"     N_peers
//
// A ring lives in anonymous memory (the threads of one process share one
// handle), in files beside a base path B (every process naming B shares it) or
// in POSIX shared-memory objects under a name prefix N. Dropping a handle
// releases its mappings and removes nothing: names go only through the removal
// passes (ring_removal.hpp).
//
//   auto ring = AdaptiveRing::create_files("/dev/shm/jobs", 2, 1, 1024);
//   auto other = AdaptiveRing::attach_files("/dev/shm/jobs", 2, 1, 1024);  // another process
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/adaptive/ordering.hpp"
#include "vrel/adaptive/peer_table.hpp"
#include "vrel/adaptive/ring_errors.hpp"
#include "vrel/files/frame_region.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/rings/shared_ring.hpp"
#include "vrel/rings/spsc_ring.hpp"

namespace quenlor {

// A copy of the per-producer rings of one shape, index = producer id.
struct RingList {
  std::vector<SharedSpscRing> rings;
};

// The per-producer rings of one shape, index = producer id. The table only
// grows, and its rings live as long as it does, so a sender or receiver finds
// a ring with one acquire load of the size and one read of a slot: no lock, no
// reference count, no borrow. (A SwapCell of the whole list cost a third of a
// send or receive.) Growing takes a lock, which senders and receivers never do.
class RingTable {
 public:
  // A sighting of the table: the rings [0, size()) as they were when taken.
  class View {
   public:
    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    SpscRingHandle* operator[](std::uint64_t i) const noexcept { return slots_[i]; }

   private:
    friend class RingTable;
    View(SpscRingHandle* const* slots, std::uint64_t size) : slots_(slots), size_(size) {}
    SpscRingHandle* const* slots_;
    std::uint64_t size_;
  };

  // Room for every producer id (and for a longer first list, when a ring was
  // built for more producers than ids exist).
  explicit RingTable(std::vector<SharedSpscRing> first);
  RingTable(const RingTable&) = delete;
  RingTable& operator=(const RingTable&) = delete;

  View view() const noexcept { return View(slots_.get(), size_.load(std::memory_order_acquire)); }
  std::uint64_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  // Appends rings[k] as index from + k wherever the table does not hold that
  // index yet; a gap before `from` leaves it unchanged.
  void extend(std::uint64_t from, std::span<const SharedSpscRing> rings);
  RingList snapshot() const;

 private:
  mutable std::mutex grow_;
  std::vector<SharedSpscRing> owned_;  // under grow_
  std::uint64_t room_;
  std::unique_ptr<SpscRingHandle*[]> slots_;
  std::atomic<std::uint64_t> size_{0};
};

// The Mpsc backing: its rings, and the ring the sole consumer looks at first.
struct MpscBacking {
  explicit MpscBacking(std::vector<SharedSpscRing> rings) : list(std::move(rings)) {}
  RingTable list;
  alignas(64) std::atomic<std::uint64_t> cursor{0};
};

// One consumer's place in the Mpmc scan, on a line of its own.
struct alignas(64) ConsumerScan {
  std::atomic<std::uint64_t> cursor{0};     // the ring this consumer looks at first
  std::atomic<std::uint64_t> fruitless{0};  // scans that found nothing while another owner held items
};
static_assert(sizeof(ConsumerScan) == 64);

// The Mpmc backing: a scan entry per consumer id, and its rings.
struct MpmcBacking {
  explicit MpmcBacking(std::vector<SharedSpscRing> rings) : list(std::move(rings)) {}
  std::array<ConsumerScan, PeerTableLayout::kMaxConsumers> consumers{};
  RingTable list;
};

struct RingLocation {
  enum class Kind : std::uint8_t { Anonymous, Files, SharedMemory };
  Kind kind = Kind::Anonymous;
  std::string where;     // the base path or the name prefix
  bool created = false;  // made by a creating constructor (not an attaching one)
  // Files: the directory they are in, kept for the handle's life (held_directory.hpp),
  // so that the pairs, regions and removals of later calls name the files of a
  // relative base path in it, wherever the process has gone since.
  std::shared_ptr<const KeptDirectory> dir;

  // "an anonymous ring", or the base path, or the prefix.
  std::string description() const { return kind == Kind::Anonymous ? "an anonymous ring" : where; }
};

class AdaptiveRing;
using SharedAdaptiveRing = std::shared_ptr<AdaptiveRing>;
struct MappedFiles;  // ring_removal.hpp

class AdaptiveRing {
 public:
  // Messages of the count checks (a caller's bug: std::invalid_argument).
  static constexpr const char kNoProducers[] = "max_producers must be >= 1";
  static constexpr const char kNoConsumers[] = "max_consumers must be >= 1";
  static constexpr const char kAttachCounts[] = "assertion failed: max_producers >= 1 && max_consumers >= 1";

  // Every constructor takes the counts the ring is built for and the slots per
  // ring (a power of two of at least 2, else std::invalid_argument "capacity
  // must be pow2 >= 2" before anything is touched). A failure releases what was
  // built; files already made stay on disk.

  // Private to this process; the counts must be at least 1.
  static std::expected<SharedAdaptiveRing, RingError> new_anonymous(std::uint64_t max_producers,
                                                                    std::uint64_t max_consumers,
                                                                    std::uint64_t capacity);
  // Creates or attaches every file beside `base`; ".vyukov.bin" is given a
  // fresh ring every time, in place. Counts are the caller's to check. The files
  // go in `dir`, the directory of `base` that an owning object keeps; without
  // one, the handle keeps that directory itself.
  static std::expected<SharedAdaptiveRing, RingError> create_files(std::string_view base,
                                                                   std::uint64_t max_producers,
                                                                   std::uint64_t max_consumers,
                                                                   std::uint64_t capacity,
                                                                   std::shared_ptr<const KeptDirectory> dir = {});
  // Attaches existing files only: the peer table first, then the pairs it says
  // are published (at least pair 0). The counts must be at least 1. `dir` as
  // create_files takes it.
  static std::expected<SharedAdaptiveRing, RingError> attach_files(std::string_view base,
                                                                   std::uint64_t max_producers,
                                                                   std::uint64_t max_consumers,
                                                                   std::uint64_t capacity,
                                                                   std::shared_ptr<const KeptDirectory> dir = {});
  // Creates the shared-memory objects, first removing the pairs of an earlier
  // ring with more producers; resets every ring object; only the peer table
  // survives from an earlier ring. The counts must be at least 1.
  static std::expected<SharedAdaptiveRing, RingError> create_shm(std::string_view prefix,
                                                                 std::uint64_t max_producers,
                                                                 std::uint64_t max_consumers,
                                                                 std::uint64_t capacity);
  // What creating the files beside `base` (the objects under `prefix`) for this
  // many producers would still take from their file system: every ring and the
  // peer table, less what files already there hold. Saturates. The creating
  // constructors answer IoError(StorageFull) before making anything when it is
  // more than the file system has free.
  static std::uint64_t bytes_to_create_files(std::string_view base, std::uint64_t max_producers,
                                             std::uint64_t capacity);
  static std::uint64_t bytes_to_create_shm(std::string_view prefix, std::uint64_t max_producers,
                                           std::uint64_t capacity);
  // Attaches existing shared-memory objects only. The counts must be at least 1.
  static std::expected<SharedAdaptiveRing, RingError> attach_shm(std::string_view prefix,
                                                                 std::uint64_t max_producers,
                                                                 std::uint64_t max_consumers,
                                                                 std::uint64_t capacity);

  // The backings, each shared so that a clone or a thread may keep it.
  struct Backings {
    SharedSpscRing spsc;
    std::shared_ptr<MpscBacking> mpsc;
    std::shared_ptr<MpmcBacking> mpmc;
    std::shared_ptr<SharedRing> vyukov;
    std::shared_ptr<PeerTable> peers;
  };
  AdaptiveRing(Backings backings, RingLocation location, std::uint64_t max_producers, std::uint64_t max_consumers,
               std::uint64_t capacity);
  AdaptiveRing(const AdaptiveRing&) = delete;
  AdaptiveRing& operator=(const AdaptiveRing&) = delete;
  // Gives back the ids this handle holds (below), then releases the frames
  // region, the SPSC ring, the two lists, the SharedRing, the peer table and the
  // ordering region, in that order. Removes no name.
  ~AdaptiveRing();

  // ---- registration (adaptive_registration.cpp) ----------------------------------
  // Ids are the lowest free ones; the table's own sizes (4096 producers, 256
  // consumers) are the only limits applied here: a class that promises to
  // refuse ids past its counts checks them itself.

  // The new producer id, with its ring pair published: the lowest free one
  // below `below` (a class keeping to its count passes it), those of ended
  // processes swept first when none is free. TooManyProducers, GrowthFailed
  // (the claim undone).
  std::expected<std::uint64_t, RegistrationError> register_producer(
      std::uint64_t below = PeerTableLayout::kMaxProducers);
  // The new consumer id; the Mpmc rings are dealt out again. TooManyConsumers.
  std::expected<std::uint64_t, RegistrationError> register_consumer();
  // Claims one given producer id for this process: false when it was claimed
  // already (nothing changed), but for a claim whose process has ended, which is
  // taken over in one step (the caller was granted the id elsewhere: no later
  // sweep may free it under it). TooManyProducers past 4095; GrowthFailed leaves
  // the claim in place. With `holder`, the id is claimed for that process name
  // instead (an id carried from a table where another holds it): named there,
  // never recorded as a claim of ours.
  std::expected<bool, RegistrationError> claim_producer_id(std::uint64_t id,
                                                           std::optional<std::uint64_t> holder = std::nullopt);
  // Frees producer (or consumer) `id` where its word still names `holder`, as the
  // sweep frees a dead holder's: for an id carried here whose holder has since
  // given it back where it registered. Whether it freed it.
  bool free_carried(bool producer, std::uint64_t id, std::uint64_t holder);
  // Whether this handle holds `id` for its user (see hold_producer).
  bool holds_producer(std::uint64_t id);
  bool holds_consumer(std::uint64_t id);
  // Gives consumer `id` back and hands its rings, and the drainer lease when it
  // holds it, to the remaining consumers.
  void release_consumer(std::uint64_t id);
  // Gives producer `id` back (its published rings stay, with their items).
  void release_producer(std::uint64_t id);
  // Ids held for this handle's user: the registrations above hold theirs; a
  // class that claims an id on several tables for one registration marks it on
  // each. The handle gives them back when it drops, so that the ids, the rings a
  // consumer owns and its drainer lease outlive no handle while its process
  // lives on; a release above forgets the id first.
  void hold_producer(std::uint64_t id);
  void hold_consumer(std::uint64_t id);
  // Holds here the ids `replaced` holds that this table claims as well (those a
  // capacity morph carried over), each once: the handle that carries its ids
  // onto a new backing gives them back there too.
  void hold_carried(AdaptiveRing& replaced);
  // Gives those ids back now (the drop does it too): for an owner whose handle
  // may outlive it, such as a generation a thread still caches. With
  // `producers` false, only the consumer ids: for a ring its owner reads no
  // more but keeps for the producer ids it holds there.
  void give_back_held(bool producers = true);
  // Deals the Mpmc rings out over the claimed consumers, round robin.
  void rebalance();
  // Brings the handle up to the table's generation `generation`.
  void resync(std::uint64_t generation);
  // resync when the table's generation moved since this handle last looked;
  // the shape rule again while a shape is held for items still to be read.
  void resync_if_moved() {
    if (table_moved()) [[unlikely]] resync(peers_->generation().load(std::memory_order_acquire));
    if (shape_held()) [[unlikely]] adapt_shape();
  }
  // Makes the handle hold pairs 0 .. count - 1, creating the missing ones.
  std::expected<void, RingError> publish_rings(std::uint64_t count);
  // Reclaims the ids of processes that died: each freed only while its word still
  // names the process judged ended.
  void sweep_dead();
  // Test hook: runs in a sweep once it has judged the holder of producer (or
  // consumer) `id` ended, before it frees the id.
  static inline void (*sweep_judged_for_tests)(bool producer, std::uint64_t id) = nullptr;

  // ---- sending and receiving (adaptive_transfer.cpp) ------------------------------

  // Into the backing of the current shape: Full, PayloadTooLarge (an item
  // longer than item_width(), or a producer id beyond the shape's list, looked
  // for only after the item's length, so that a longer item is always refused
  // for its length whatever the shape).
  [[gnu::always_inline]] std::expected<void, RingError> send(std::uint64_t producer, std::span<const std::byte> item) {
    // The common case inline, where a call costs as much as the push: an
    // unstamped ring in the Spsc shape whose peer table has not moved.
    if (!ordering_ && !table_moved() && shape_tag() == kSpscTag && item.size() <= SpscRingLayout::kSlotBytes)
        [[likely]] {
      if (!spsc_->push_fitting(item.data(), item.size())) return std::unexpected(RingError::of(RingError::Code::Full));
      return {};
    }
    return send_any_shape(producer, item);
  }
  // From the backings walked before the current one (Spsc, Mpsc, Mpmc, Vyukov
  // order), then the current one: the bytes written to out (64, or 56 from
  // Vyukov), Empty, or PayloadTooLarge (out shorter than 64 bytes, consumer id
  // of 256 or more on Mpmc).
  [[gnu::always_inline]] std::expected<std::uint64_t, RingError> recv(std::uint64_t consumer, std::span<std::byte> out) {
    // Inline as send is: Spsc the only shape ever walked, so its ring is all
    // there is to drain.
    // (Spsc the only shape walked says the shape is Spsc: a morph adds the shape
    // it leaves to the walked ones before it stores the one it takes.)
    if (!ordering_ && out.size() >= SpscRingLayout::kSlotBytes && !table_moved() && walked_shapes() == kSpscOnly)
        [[likely]] {
      if (consumer != sole_consumer() || !spsc_->try_pop(out.data())) {
        return std::unexpected(RingError::of(RingError::Code::Empty));
      }
      return SpscRingLayout::kSlotBytes;
    }
    return recv_any_shape(consumer, out);
  }

  // Test hook: runs in a receive of any shape but the inline one's, once the
  // handle has looked at the peer table and chosen the order of its shapes,
  // before it takes from them.
  static inline void (*receive_pause_for_tests)() = nullptr;

  // Runs of an unstamped ring in an SPSC-backed shape, published with one store
  // (the per-item send and receive otherwise). Items have data() and size().
  // send_run: sends items in order until the ring is full and answers how many
  // went; an item over 64 bytes is PayloadTooLarge, the items before it
  // staying sent. None: no run applies here (stamped, Vyukov, or a producer id
  // beyond the shape's list); send item by item, which tells the refusal of
  // that id from an item's.
  template <class Item>
  std::optional<std::expected<std::uint64_t, RingError>> send_run(std::uint64_t producer,
                                                                  std::span<const Item> items);
  // The stamped form, for items of one size (at most 56 bytes) laid end to end:
  // sends them in order as producer `producer` until its ring is full and
  // answers how many went. Each chunk of the run reads the stamp source once
  // and is published with one store, its stamps consecutive. NotStamped on an
  // unstamped ring, LayoutMismatch on Vyukov, PayloadTooLarge as send's.
  std::expected<std::uint64_t, RingError> send_stamped_run(std::uint64_t producer, const std::byte* items,
                                                           std::size_t item_size, std::uint64_t count);
  // recv_run: up to max_items 64-byte items into out, from the one SPSC ring of
  // the Spsc shape when this consumer reads it and no other backing was walked;
  // none when that is not the case (receive item by item).
  std::optional<std::uint64_t> recv_run(std::uint64_t consumer, std::byte* out, std::uint64_t max_items);
  bool is_empty() const;
  std::uint64_t approx_len() const;
  // The longest item a send takes: a slot's 64 bytes, 56 beside a stamp (and
  // in the Vyukov shape, beside its sequence word; only an adaptive queue's
  // ordering takes that shape). Stamps are fixed before a handle is shared: for
  // a handle that keeps out of Vyukov the width never changes under a send.
  static constexpr std::uint64_t item_width(bool stamped) noexcept {
    return stamped ? kStampedPayload : SpscRingLayout::kSlotBytes;
  }
  // Slots of one ring of the current shape, and of the whole shape.
  std::uint64_t shape_capacity() const;
  std::uint64_t total_capacity() const;
  RingShape shape() const { return ring_shape_of(shape_tag()); }
  // LayoutMismatch: Vyukov asked of a stamped ring.
  std::expected<void, RingError> set_shape(RingShape shape);
  // The shape rule: the shape the registered counts call for, or the latest of
  // Mpsc and Mpmc that still holds items when that is read after it. True also
  // when there was nothing to do.
  bool adapt_shape();

  const PeerTable& peers() const noexcept { return *peers_; }
  // The table alone, for one who must read it without keeping the ring's other mappings.
  std::shared_ptr<const PeerTable> shared_peers() const noexcept { return peers_; }
  SpscRingHandle& spsc() const noexcept { return *spsc_; }
  SharedRing& vyukov() const noexcept { return *vyukov_; }
  // Copies of the two ring lists as they are now.
  std::unique_ptr<RingList> mpsc_rings() const { return std::make_unique<RingList>(mpsc_->list.snapshot()); }
  std::unique_ptr<RingList> mpmc_rings() const { return std::make_unique<RingList>(mpmc_->list.snapshot()); }
  const RingLocation& location() const noexcept { return location_; }
  // The files this handle maps, each by its name and the object it is now
  // (mapped_files.cpp): what a teardown may remove as surely ours. Empty for a
  // ring not in files.
  MappedFiles mapped_files();
  Observed& observed() noexcept { return *observed_; }

  std::uint64_t max_producers() const noexcept { return max_producers_; }
  // The per-producer pairs this handle has made or opened (at most one per producer id).
  std::uint64_t pairs_held() const;
  std::uint64_t max_consumers() const noexcept { return max_consumers_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t seen_generation() const noexcept { return seen_generation_.load(std::memory_order_acquire); }
  std::uint64_t sole_consumer() const noexcept { return sole_consumer_.load(std::memory_order_relaxed); }
  std::uint64_t morph_refusals() const noexcept { return morph_refusals_.load(std::memory_order_relaxed); }
  // The shape tag as stored; ring_shape_of() turns it into a shape (or stops).
  std::uint8_t shape_tag() const noexcept { return shape_tag_.load(std::memory_order_acquire); }
  std::uint8_t walked_shapes() const noexcept { return walked_shapes_.load(std::memory_order_acquire); }
  bool shape_held() const noexcept { return shape_held_.load(std::memory_order_relaxed); }
  bool auto_shape() const noexcept { return auto_shape_.load(std::memory_order_relaxed); }
  void set_auto_shape(bool on) noexcept { auto_shape_.store(on, std::memory_order_relaxed); }

  // ---- stamps and ordered delivery (adaptive_ordering.cpp) ----------------------------
  // A stamped ring puts an 8-byte stamp before at most 56 bytes of item in every
  // slot, and its receives hand items back by the ordering region's mode.

  // Gives this handle its ordering region, before the handle is shared: made
  // afresh by a creating handle (`kind` none: chosen from the processor), opened
  // and checked by an attaching one (`kind` none: any). A handle that has one
  // keeps it whatever kind is asked. LayoutMismatch in the Vyukov shape, or for
  // a region that is short, foreign, of another kind or damaged (saying what
  // was found); IoError.
  std::expected<void, RingRefusal> add_stamps(std::optional<StampKind> kind);
  bool stamped() const noexcept { return ordering_ != nullptr; }
  OrderingRegion* ordering() const noexcept { return ordering_.get(); }
  // What the ring's shared words hold that no ring writes (its ordering
  // header's mode, say), in words naming the file: a call that answered
  // LayoutMismatch says why with it. None when nothing is.
  std::optional<std::string> unsound() const;

  // The bytes of item a stamped slot holds after its 8-byte stamp.
  static constexpr std::uint64_t kStampedPayload = SpscRingLayout::kSlotBytes - 8;
  struct StampedItem {
    std::uint64_t length;  // kStampedPayload
    std::uint64_t stamp;
  };
  // The receive of a stamped ring, with the stamp: by the mode, merged by stamp
  // under the drainer lease (NotDrainer while another live consumer holds it)
  // or as the shapes deliver. Empty also for an item held back because a
  // smaller stamp may still come. PayloadTooLarge for a consumer id of 256 or
  // more or `out` under 56 bytes; NotStamped on an unstamped ring;
  // LayoutMismatch while the mode word names no mode.
  [[gnu::always_inline]] std::expected<StampedItem, RingError> recv_stamped(std::uint64_t consumer,
                                                                            std::span<std::byte> out) {
    // The common case inline, as recv's: unordered delivery from the one SPSC
    // ring, the only shape ever walked, the peer table unmoved.
    if (ordering_ && consumer < OrderingLayout::kConsumers && out.size() >= kStampedPayload && !table_moved() &&
        walked_shapes() == kSpscOnly && ordering_->unordered()) [[likely]] {
      return deliver_from_spsc(consumer, out.data());
    }
    return recv_stamped_any_shape(consumer, out);
  }
  // The send of a stamped ring (send's own path there), for a caller that
  // knows the ring is stamped: the item takes the producer's next stamp and
  // goes into its ring of the current shape. Full, PayloadTooLarge (over 56
  // bytes, or a producer id beyond the shape's list), LayoutMismatch (Vyukov).
  [[gnu::always_inline]] std::expected<void, RingError> send_stamped(std::uint64_t producer,
                                                                     std::span<const std::byte> item) {
    // Inline as send's common case: the one SPSC ring, the peer table unmoved.
    if (!table_moved() && shape_tag() == kSpscTag && item.size() <= kStampedPayload &&
        producer < OrderingLayout::kEntries) [[likely]] {
      return push_stamped(*spsc_, producer, item);
    }
    return send_stamped_any_shape(producer, item);
  }
  // An adaptive queue's ordering: global_fifo merges a stamped ring by stamp
  // and moves an unstamped one to Vyukov (auto_shape off); per_producer
  // delivers unordered, or gives an unstamped one back to the shape rule.
  std::expected<void, RingError> set_queue_ordering(bool global_fifo);
  // Test hook: runs after a stamped send has taken its stamp, before it pushes
  // and settles it.
  static inline void (*stamp_pause_for_tests)() = nullptr;

  // ---- frames: payloads larger than a slot (adaptive_frames.cpp) ---------------------
  // A payload of up to 51 bytes travels inline in the record (kind 0, u32
  // length, the bytes); a larger one, up to 8,192, in a block of the ring's
  // frames region, of which only a 17-byte record travels (kind 1, u32 length,
  // u32 block index, u64 region token). The region (8,192-byte blocks,
  // max(16, capacity) of them) is made when the first large payload is sent.
  static constexpr std::uint64_t kFrameBlockBytes = 8192;
  static constexpr std::uint64_t kInlineFrameMax = 51;
  static constexpr std::uint64_t kFrameRecordBytes = 17;
  std::uint64_t frame_block_count() const noexcept { return std::max<std::uint64_t>(16, capacity_); }

  // LayoutMismatch on a stamped ring, PayloadTooLarge above 8,192 bytes, Full
  // when the ring or every block is taken (the block given back), the send's
  // errors, IoError/LayoutMismatch when the region cannot be made or opened.
  std::expected<void, RingError> send_frame(std::uint64_t producer, std::span<const std::byte> payload);
  // The payload, replacing what `out` held; the receive's errors (Empty
  // included). A record that names no block of the region, or lies about its
  // length, is consumed and answers IoError(InvalidData) without reading
  // anything outside the slot or the region; a block of another incarnation of
  // the region answers IoError(NotFound).
  std::expected<void, RingError> recv_frame(std::uint64_t consumer, std::vector<std::byte>& out);
  // The frames region this handle holds, or null before it needs one.
  FrameRegion* frames() const noexcept { return frames_now_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint8_t kSpscTag = static_cast<std::uint8_t>(RingShape::Spsc);
  static constexpr std::uint8_t kSpscOnly = std::uint8_t{1} << kSpscTag;

  // The shapes a receive takes from, in turn. The shapes this handle walked
  // come before the current one, in the fixed order Spsc, Mpsc, Mpmc, Vyukov:
  // a producer that changes shape leaves its older items behind. Not so an
  // Mpsc or Mpmc shape that the shape rule puts after the current one: the
  // rule leaves such a shape only once it is empty, so what it holds came from
  // producers that went there since this handle last looked, leaving their
  // older items in the current shape. Those are read after the current one.
  struct ReadingOrder {
    std::array<RingShape, kRingShapeCount> shapes{};
    std::uint8_t count = 0;
    const RingShape* begin() const noexcept { return shapes.data(); }
    const RingShape* end() const noexcept { return shapes.data() + count; }
  };
  static ReadingOrder reading_order(RingShape current, std::uint8_t walked) noexcept {
    ReadingOrder order;
    auto walked_besides = [&](RingShape t) {
      return t != current && (walked & (std::uint8_t{1} << static_cast<std::uint8_t>(t))) != 0;
    };
    auto after_current = [&](RingShape t) { return t != RingShape::Vyukov && t > current; };
    for (RingShape t : {RingShape::Spsc, RingShape::Mpsc, RingShape::Mpmc, RingShape::Vyukov}) {
      if (walked_besides(t) && !after_current(t)) order.shapes[order.count++] = t;
    }
    order.shapes[order.count++] = current;
    for (RingShape t : {RingShape::Mpsc, RingShape::Mpmc}) {
      if (walked_besides(t) && after_current(t)) order.shapes[order.count++] = t;
    }
    return order;
  }
  // Whether the peer table's generation moved since this handle last looked.
  bool table_moved() const noexcept {
    return std::atomic_ref<std::uint64_t>(*generation_word_).load(std::memory_order_acquire) != seen_generation();
  }
  // send and recv in every case, the inline ones included.
  std::expected<void, RingError> send_any_shape(std::uint64_t producer, std::span<const std::byte> item);
  std::expected<std::uint64_t, RingError> recv_any_shape(std::uint64_t consumer, std::span<std::byte> out);
  void repick_sole_consumer();
  // Adds to walked_shapes every shape whose backing holds items: other handles
  // may have written in a shape this handle never took (producers that sent
  // before this consumer arrived and then went away).
  void mark_shapes_holding_items();
  // Whether the backing of shape `s` holds items (as far as a look at its
  // positions tells).
  bool holds_items(RingShape s) const;
  std::vector<std::uint64_t> claimed_consumers() const;
  // Pairs from .. to - 1, opened (or, with `create`, made where missing), up to
  // the first failure.
  struct OpenedPairs {
    std::vector<std::pair<SharedSpscRing, SharedSpscRing>> pairs;
    std::optional<RingError> failure;
  };
  OpenedPairs open_pairs(std::uint64_t from, std::uint64_t to, bool create);
  // Appends pairs from index `from` on to both lists, keeping what they hold.
  void add_pairs(std::uint64_t from, const OpenedPairs& opened);
  std::expected<std::uint64_t, RingError> try_shape(RingShape shape, std::uint64_t consumer, std::byte* out);
  std::expected<std::uint64_t, RingError> scan_mpsc(std::byte* out);
  std::expected<std::uint64_t, RingError> scan_mpmc(std::uint64_t consumer, std::byte* out);
  // The SPSC ring producer p writes in an SPSC-backed shape: the Spsc ring, or
  // ring p of the shape's list (PayloadTooLarge beyond it). None for Vyukov.
  std::optional<std::expected<SpscRingHandle*, RingError>> producer_ring(RingShape shape, std::uint64_t producer) const;
  [[gnu::always_inline]] std::expected<SpscRingHandle*, RingError> stamped_target(std::uint64_t producer,
                                                                                std::size_t item_size);
  // send_stamped and recv_stamped in every case, the inline ones included.
  std::expected<void, RingError> send_stamped_any_shape(std::uint64_t producer, std::span<const std::byte> item);
  std::expected<StampedItem, RingError> recv_stamped_any_shape(std::uint64_t consumer, std::span<std::byte> out);
  // The stamped push into `ring`: the producer's next stamp, the item after
  // it in the slot where it lies, and the stamp settled, pushed or not (a
  // drainer waiting on it may go on).
  [[gnu::always_inline]] std::expected<void, RingError> push_stamped(SpscRingHandle& ring, std::uint64_t producer,
                                                                     std::span<const std::byte> item) {
    OrderingRegion& order = *ordering_;
    const std::uint64_t stamp = order.take_stamp(producer);
    if (stamp_pause_for_tests) [[unlikely]] stamp_pause_for_tests();
    const bool pushed = ring.push_after_word(stamp, item.data(), item.size());
    order.settle(producer, stamp);
    if (!pushed) return std::unexpected(RingError::of(RingError::Code::Full));
    return {};
  }
  // The unordered take from the one SPSC ring, delivered from the slot where it lies.
  [[gnu::always_inline]] std::expected<StampedItem, RingError> deliver_from_spsc(std::uint64_t consumer,
                                                                                 std::byte* out) {
    StampedItem delivered{};
    const bool popped = spsc_->pop_with([&](const std::byte* slot) __attribute__((always_inline)) {
      delivered = deliver(consumer, OrderingMode::Unordered, slot, out);
    });
    if (!popped) return std::unexpected(RingError::of(RingError::Code::Empty));
    return delivered;
  }
  std::expected<void, RingError> hold_lease(std::uint64_t consumer);
  std::expected<StampedItem, RingError> merge_shape(RingShape shape, std::uint64_t consumer, OrderingMode mode,
                                                    std::byte* out);
  // The unordered receive and the delivery, inlined where a receive runs.
  [[gnu::always_inline]] std::expected<StampedItem, RingError> recv_unordered(RingShape current, std::uint64_t consumer,
                                                                              std::byte* out);
  [[gnu::always_inline]] StampedItem deliver(std::uint64_t consumer, OrderingMode mode, const std::byte* record,
                                             std::byte* out) {
    OrderingRegion& order = *ordering_;
    ConsumerMark& mark = order.mark(consumer);
    const std::uint64_t stamp = load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(record));
    const auto m = static_cast<std::uint32_t>(mode);
    // A consumer that changed modes starts its ordering afresh. A mark is its
    // consumer's alone: a plain load and store, since a locked exchange here
    // would wait on the slot just copied and serialise every receive behind it.
    if (mark.mode_seen.load(std::memory_order_relaxed) != m) {
      mark.mode_seen.store(m, std::memory_order_relaxed);
      mark.last_delivered.store(0, std::memory_order_relaxed);
    }
    if (stamp < mark.last_delivered.load(std::memory_order_relaxed)) {
      order.inversions().fetch_add(1, std::memory_order_relaxed);
      observe_op(&observed_->ring, 1);
    }
    mark.last_delivered.store(stamp, std::memory_order_relaxed);
    std::memcpy(out, record + 8, kStampedPayload);
    return {kStampedPayload, stamp};
  }
  // A registered producer whose process has ended, or an id no process holds:
  // nothing more will come from it.
  bool producer_gone(std::uint64_t producer) const;
  // Pairs from .. to - 1 that could not be opened and whose producers are all gone.
  bool pairs_went_with_their_producers(std::uint64_t from, std::uint64_t to, const RingError& failure) const;
  std::expected<std::uint64_t, RingError> take_over(std::uint64_t ring, std::uint64_t from, std::uint64_t consumer,
                                                    const RingTable::View& list, std::byte* out);

  // The frames region, installed once (frames_now_ then points into it) and kept
  // for the handle's life; the lock only orders the making and opening.
  std::expected<FrameRegion*, RingError> frames_region(bool create);
  void open_shm_frames_quietly();
  std::shared_ptr<OrderingRegion> ordering_;  // set once, before the handle is shared
  std::shared_ptr<FrameRegion> frames_;  // under frames_lock_
  std::mutex frames_lock_;
  std::atomic<FrameRegion*> frames_now_{nullptr};
  SharedSpscRing spsc_;
  std::shared_ptr<MpscBacking> mpsc_;
  std::shared_ptr<MpmcBacking> mpmc_;
  std::shared_ptr<SharedRing> vyukov_;
  std::shared_ptr<PeerTable> peers_;
  // The table's generation word, where it lies in the table's mapping (which
  // lives as long as the handle): every send and receive reads it.
  std::uint64_t* generation_word_;
  RingLocation location_;
  ObservedPtr observed_;
  std::uint64_t max_producers_;
  std::uint64_t max_consumers_;
  std::uint64_t capacity_;
  // Plain per-handle state, shared by the threads of the handle: atomics so
  // that whichever thread resynchronises may write it.
  std::atomic<std::uint64_t> seen_generation_{~std::uint64_t{0}};
  std::atomic<std::uint64_t> sole_consumer_{0};
  std::atomic<std::uint64_t> morph_refusals_{0};
  std::atomic<std::uint8_t> shape_tag_{static_cast<std::uint8_t>(RingShape::Spsc)};
  std::atomic<std::uint8_t> walked_shapes_{1};
  // The counts call for a shape read before one still holding items, which
  // this handle keeps until it drains (adapt_shape).
  std::atomic<bool> shape_held_{false};
  std::atomic<bool> auto_shape_{true};
  // The ids this handle holds for its user (hold_producer), given back at its drop.
  std::mutex held_lock_;
  std::vector<std::uint64_t> held_producers_;  // under held_lock_
  std::vector<std::uint64_t> held_consumers_;  // under held_lock_
  // Frees the drainer lease when consumer `consumer` of this process holds it.
  void leave_lease(std::uint64_t consumer);
};

template <class Item>
std::optional<std::expected<std::uint64_t, RingError>> AdaptiveRing::send_run(std::uint64_t producer,
                                                                               std::span<const Item> items) {
  if (ordering_) return std::nullopt;
  if (items.empty()) return 0;
  resync_if_moved();
  auto ring = producer_ring(shape(), producer);
  if (!ring || !*ring) return std::nullopt;
  SpscRingHandle* target = **ring;
  std::size_t fitting = 0;
  while (fitting < items.size() && items[fitting].size() <= SpscRingLayout::kSlotBytes) ++fitting;
  const std::uint64_t sent = target->push_fitting_run(items.first(fitting));
  if (sent == fitting && fitting < items.size()) return std::unexpected(RingError::of(RingError::Code::PayloadTooLarge));
  return sent;
}

}  // namespace quenlor
