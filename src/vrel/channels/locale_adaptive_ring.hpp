// A locale ring: one logical ring whose items live in one of three places (its
// locales) and move between them while senders and receivers keep using it.
// Each locale is a whole adaptive ring of the same geometry:
//
//   anon   anonymous memory of the calling process (every process has its own)
//   file   files beside "<path>.locale.file.ring"
//   shmfs  shared-memory objects under "locale_<final component of path>"
//
// Two atomic-cell files say which one is live ("<path>.locale.tag.bin", a u32)
// and count the moves ("<path>.locale.gen.bin", a u64, +1 at the start of each).
//
// A move copies the items in flight, so it must never run beside another move,
// a send or a receive on the same ring: two movers, or a mover and a receiver,
// would both pop the same SPSC ring, and a sender that read the old tag just
// before the switch would leave an item behind it. Spare words of the two
// cells keep them apart, in every process:
//
//   gen cell, offset 16  the mover: its pid (low half), the low 15 bits of
//                        its start time and a thread serial (high half); 0
//                        when free
//   gen cell, offset 24  the send gate   } bit 63 set while a move runs, bits
//   tag cell, offset 16  the receive gate} 61-62 the live locale, the rest
//                                          counts the calls under way
//   gen cell, offset 32  the move record: bit 63, the source (bits 0-7) and
//                        the target (bits 8-15) of a move carrying items; 0
//                        when none is
//
// A send or receive adds one to its gate, and backs out at once if it finds
// the move bit (a receive then answers Empty, a send waits for the move to
// end); the same addition answers the live locale, so the fast path touches
// one word, and senders and receivers touch different cache lines. A mover
// claims the mover word, sets the move bit in both gates, waits for both
// counts to reach 0, and only then reads the tag and drains; it writes the
// new locale into the tag, then into the gates as it clears their move bits.
// So every send and every receive happens wholly before or wholly after a
// move, and uses the locale the move left.
//
// A move carries each ring of the source to the same ring of the target
// (producer p's ring to producer p's ring), so every producer's items keep
// their order across it and every consumer's items travel, and it first checks
// that the target has room for all of them: it moves everything or nothing.
// A mover killed while it carries leaves its record behind, the sends and
// receives still shut out: the next mover (or the first send or receive to
// meet the dead one) carries the rest of the source after the items already
// in the target and makes the target live, so at most the one item the dead
// mover held is lost and nothing changes its order. Until a finish succeeds
// the gates stay shut, whoever gave up on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/channels/locale_gates.hpp"
#include "vrel/channels/locale_words.hpp"
#include "vrel/files/atomic_cell.hpp"

namespace quenlor {

// "locale_" and the path's final normal component (invalid UTF-8 replaced), or
// "locale_locale_ring" when there is none ("", "/", ".", a path ending in "..").
std::string locale_shm_name(std::string_view path);

class LocaleAdaptiveRing;
using SharedLocaleRing = std::shared_ptr<LocaleAdaptiveRing>;

class LocaleAdaptiveRing {
 public:
  struct Geometry {
    std::uint64_t capacity = 0;  // a power of two, at least 2
    std::uint64_t max_producers = 1;
    std::uint64_t max_consumers = 1;
    bool stamped = false;
  };

  // Creates or attaches the cells and the file backing, builds a fresh anon
  // backing, and attaches the shmfs backing when its peer table exists (items
  // other processes put there stay), creating it only when it does not.
  static std::expected<SharedLocaleRing, RingError> create(std::string_view path, Geometry g);
  // Everything but the anon backing must already exist.
  static std::expected<SharedLocaleRing, RingError> attach(std::string_view path, Geometry g);

  LocaleAdaptiveRing(const LocaleAdaptiveRing&) = delete;
  LocaleAdaptiveRing& operator=(const LocaleAdaptiveRing&) = delete;
  // The last handle of this path in the process removes the ring's names
  // (printing a line per locale whose removal failed), then releases its maps.
  ~LocaleAdaptiveRing();

  // The live locale; a tag above 2 throws std::logic_error
  // "LocaleAdaptiveRing locale_tag corrupted: {}".
  Locale locale() const;
  std::uint64_t generation() const noexcept;

  // Into the live locale. Full, PayloadTooLarge, another RingError; a send
  // that meets a move waits for it to end (Io(Interrupted) if `stop` asks).
  [[gnu::always_inline]] std::expected<void, RingError> send(std::uint64_t producer, std::span<const std::byte> item,
                                                             const Interrupt& stop = {}) {
    if (auto sent = try_send_now(producer, item)) [[likely]] return *sent;
    return send_whole(producer, item, stop);
  }
  // From the live locale into `out` (64 bytes): the length, Empty (also while a
  // move runs), or another RingError. `stop` is consulted only while the
  // receive finishes the move of a mover that died.
  [[gnu::always_inline]] std::expected<std::uint64_t, RingError> recv(std::uint64_t consumer, std::span<std::byte> out,
                                                                      const Interrupt& stop = {}) {
    if (auto got = try_recv_now(consumer, out)) [[likely]] return *got;
    return recv_whole(consumer, out, stop);
  }

  // The usual send and receive, inline: this thread has its line already and
  // no move is under way, so the call goes straight to the live place's ring
  // (whose own common case is inline too). None when that is not so, having
  // done nothing: the caller makes the whole call (send, recv).
  [[gnu::always_inline]] std::optional<std::expected<void, RingError>> try_send_now(std::uint64_t producer,
                                                                                 std::span<const std::byte> item) {
    LocaleGates::Line* line = gates_.held_line();
    if (line == nullptr) [[unlikely]] return std::nullopt;
    const std::uint32_t live = enter_line(*line);
    if (live == kMovingNow) [[unlikely]] return std::nullopt;
    auto sent = places_[live]->send(producer, item);
    LocaleGates::withdraw(*line);
    return sent;
  }
  [[gnu::always_inline]] std::optional<std::expected<std::uint64_t, RingError>> try_recv_now(
      std::uint64_t consumer, std::span<std::byte> out) {
    LocaleGates::Line* line = gates_.held_line();
    if (line == nullptr) [[unlikely]] return std::nullopt;
    const std::uint32_t live = enter_line(*line);
    if (live == kMovingNow) [[unlikely]] return std::nullopt;
    auto got = places_[live]->recv(consumer, out);
    LocaleGates::withdraw(*line);
    return got;
  }

  // Moves every item to `target` and makes it live. Waits for a move under way
  // elsewhere; Io(Interrupted) if `stop` asks meanwhile, Io(TimedOut) if the
  // sends and receives under way do not finish within kDrainPatience (a process
  // killed inside one). Full when the target cannot take every item (nothing
  // moved). The generation steps whenever the target differs from the source.
  std::expected<void, RingError> migrate_to(Locale target, const Interrupt& stop = {});

  std::expected<std::uint64_t, RegistrationError> register_producer();
  std::expected<std::uint64_t, RegistrationError> register_consumer();

  bool stamped() const noexcept { return anon_->stamped(); }
  // The live place's mode; none on an unstamped ring. A damaged mode word throws
  // "OrderingHeader.mode corrupted: {}".
  std::optional<OrderingMode> ordering_mode() const;
  // Into anon, file and shmfs in that order; NotStamped (nothing stored) on an
  // unstamped ring.
  std::expected<void, RingError> set_ordering_mode(OrderingMode mode);
  // Cross-producer inversions summed over the three places.
  std::uint64_t inversions() const;

  AdaptiveRing& backing(Locale l) const noexcept;
  const std::string& path() const noexcept { return path_; }
  const Geometry& geometry() const noexcept { return geometry_; }

  static constexpr std::chrono::seconds kDrainPatience{10};
  // The gate words: the move bit, and the live locale's place in them.
  static constexpr std::uint64_t kMoving = std::uint64_t{1} << 63;
  static constexpr unsigned kLocaleShift = 61;

  // Test seam: called with each item a move has taken from the source and
  // not yet put into the target (a test kills its process there).
  static inline std::atomic<void (*)()> carrying_hook_for_tests{nullptr};

  // Test seam: the claim on this backing (1 shmfs, 0 anon) of the next
  // producer registration answers GrowthFailed after claiming, as a failed
  // publication would. -1: none.
  static inline std::atomic<int> fail_claim_for_tests{-1};

 private:
  LocaleAdaptiveRing(std::string path, Geometry g, AtomicCell tag, AtomicCell gen, LocaleGates gates,
                     SharedAdaptiveRing anon, SharedAdaptiveRing file, SharedAdaptiveRing shm);
  static std::expected<SharedLocaleRing, RingError> build(std::string_view path, Geometry g, bool create);
  // send and recv the whole way: the thread's line looked up (or taken), a
  // move under way waited for (a send) or answered Empty (a receive), a dead
  // mover's move finished.
  std::expected<void, RingError> send_whole(std::uint64_t producer, std::span<const std::byte> item,
                                            const Interrupt& stop);
  std::expected<std::uint64_t, RingError> recv_whole(std::uint64_t consumer, std::span<std::byte> out,
                                                     const Interrupt& stop);

  std::atomic_ref<std::uint64_t> mover() const noexcept { return gen_.spare_u64(16); }
  std::atomic_ref<std::uint64_t> send_gate() const noexcept { return gen_.spare_u64(24); }
  std::atomic_ref<std::uint64_t> recv_gate() const noexcept { return tag_.spare_u64(16); }
  std::atomic_ref<std::uint64_t> move_under_way() const noexcept { return gen_.spare_u64(32); }
  // One send's or receive's way past the gates: the thread's line, or (every
  // line taken) the cell's counting gate.
  struct Passage {
    LocaleGates::Line* line;
    std::atomic_ref<std::uint64_t> counted;
  };
  // The live locale, or kMovingNow (nothing held) while a move runs. A
  // damaged locale throws, as locale() does.
  static constexpr std::uint32_t kMovingNow = kLocaleCount;
  // enter() through a line: the live locale, or kMovingNow with the line
  // withdrawn again (a move under way, or a damaged locale, which the whole
  // call reports).
  [[gnu::always_inline]] std::uint32_t enter_line(LocaleGates::Line& line) noexcept {
    LocaleGates::announce(line);
    const std::uint64_t seen = send_gate().load(std::memory_order_acquire);
    const std::uint64_t live = (seen & ~kMoving) >> kLocaleShift;
    if ((seen & kMoving) == 0 && live < kLocaleCount) [[likely]] return static_cast<std::uint32_t>(live);
    LocaleGates::withdraw(line);
    return kMovingNow;
  }
  std::uint32_t enter(Passage& p);
  void leave(Passage& p) noexcept;
  static std::uint32_t live_locale(std::uint64_t gate_word);  // throws when damaged
  std::expected<void, RingError> claim_mover(const Interrupt& stop);
  // Frees the mover word, letting sends and receives in again unless a move
  // was left half done.
  void release_mover() noexcept;
  void open_gates() noexcept;
  // Ends a move nobody runs any more (a dead mover's, or a half-done one left
  // shut), carrying on what it left; whether one was ended.
  bool end_dead_move(const Interrupt& stop);
  // Runs `body` as the ring's one mover, once every send and receive under
  // way has left and a move a dead mover left half done is finished.
  template <class Body>
  std::expected<void, RingError> alone(Body body, const Interrupt& stop);
  // Moves every item from `source` to `target` and makes it live, under the
  // move record.
  std::expected<void, RingError> carry_over(Locale source, Locale target);
  std::expected<void, RingError> finish_abandoned_move();
  std::expected<void, RingError> drain_into(AdaptiveRing& from, AdaptiveRing& to);
  void remove_names() const;

  std::string path_;
  Geometry geometry_;
  AtomicCell tag_;
  AtomicCell gen_;
  LocaleGates gates_;
  SharedAdaptiveRing anon_;
  SharedAdaptiveRing file_;
  SharedAdaptiveRing shm_;
  AdaptiveRing* places_[kLocaleCount];  // the three above, by locale number
};

}  // namespace quenlor
