// A locale ring: one logical ring whose items live in one of three places (its
// locales) and move between them while senders and receivers keep using it.
// Each locale is a whole adaptive ring of the same geometry:
//
//   anon   anonymous memory of the calling process (every process has its own)
//   file   files beside "<path>.locale.file.ring"
//   shmfs  shared-memory objects under "locale_<final component of path>_<the
//          ring's name>", the name a random word the builder keeps in the tag cell,
//          so rings whose paths end alike never share them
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
//   tag cell, offset 16  the receive gate} 61-62 the live locale; the rest
//                                          counted calls under way once and is
//                                          0 now (more than 2^32 is damage)
//   gen cell, offset 32  the move record: bit 63, the source (bits 0-7), the
//                        target (bits 8-15) and the ring being carried (bits
//                        16-31: 1 the Spsc ring, 2 the Vyukov ring, 3 + 2i and
//                        4 + 2i producer i's Mpsc and Mpmc rings; 0 none) of a
//                        move carrying items; 0 when none is
//   gen cell, offset 40  where that ring's carriage began in the source (its
//   gen cell, offset 48  head) and in the target (its tail)
//   tag cell, offset 24  the builder: the process name (pid, start time) of the
//                        process making the ring's files; 0 once they are made
//   tag cell, offset 32  the ring's name, which names its shared-memory objects
//   tag cell, offset 40  the geometry it was made with: the capacity, then
//   tag cell, offset 48  max_producers (bits 0-31), max_consumers (bits 32-62)
//                        and stamped (bit 63). All three written with the cell
//                        and never changed; 0 in a cell an earlier build made
//
// A send or receive announces itself on its thread's line of the gates file
// (or, every line taken, on a seat there, locale_gates.hpp), then reads the
// send gate, and backs out at once if it finds the move bit (then waits for
// the move to end, and tries again); the same read answers the live locale.
// A mover claims the mover word, sets the move bit in both gates, waits
// until no live caller is announced, and only then reads the tag and drains;
// it writes the new locale into the tag, then into the gates as it clears
// their move bits. So every send and every receive happens
// wholly before or wholly after a move, and uses the locale the move left.
//
// A move carries each ring of the source to the same ring of the target
// (producer p's ring to producer p's ring), so every producer's items keep
// their order across it and every consumer's items travel, and it first checks
// that the target has room for all of them: it moves everything or nothing.
// Each item is put into the target before the source lets it go, so a mover
// killed at any instant leaves every item in the source, in the target, or
// (between the two steps) in both, which the ring's record and the two
// positions tell apart. The next mover (or the first send or receive to meet
// the dead one) lets the source go of an item the target holds already,
// carries the rest after it and makes the target live: nothing is lost, nothing
// comes twice, and nothing changes its order. A dead move into `anon` is rolled
// back instead, as that target was the dead mover's own memory: the items it
// had carried went with it, the rest stay in the source. Until a finish
// succeeds the gates stay shut, whoever gave up on it.
//
// Every word of the two cells is outside input: a constructor refuses a ring
// whose words no locale ring writes (LayoutMismatch, saying what it found),
// and a call that meets such a word later answers LayoutMismatch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/channels/locale_gates.hpp"
#include "vrel/channels/locale_words.hpp"
#include "vrel/files/atomic_cell.hpp"
#include "vrel/files/held_directory.hpp"

namespace quenlor {

// "locale_" and the path's final normal component (invalid UTF-8 replaced, at
// most 64 bytes of it kept), or "locale_locale_ring" when there is none ("", "/",
// ".", a path ending in ".."); then "_" and the ring's name in 16 hex digits.
// A ring name of 0 (a tag cell an earlier build made) adds nothing.
std::string locale_shm_name(std::string_view path, std::uint64_t ring_name);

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

  // Creates the ring, or attaches the one there (the items in its file and
  // shmfs backings stay), with a fresh anon backing. The process that makes
  // the tag cell builds the rest, naming itself in the cell until it is done:
  // others wait for it (5 s at most: Io(TimedOut)), and one takes over the
  // build of a builder that died, making afresh what it left half made; a
  // build taken over and not finished is handed back to the dead builder. A
  // ring whose backing has gone (a shmfs locale after a restart, or part of it
  // where a drop was killed half-way) has it built again, and a sound
  // generation cell found without its tag cell (the same drop's) is made anew.
  // Refused at once, as LayoutMismatch with what was found: a ring made with
  // another geometry, a cell that is not this ring's kind, a word of it no
  // locale ring writes, a tag cell without its generation cell, shared memory
  // left half made by nobody building it.
  static std::expected<SharedLocaleRing, RingRefusal> create(std::string_view path, Geometry g);
  // Everything but the anon backing must already exist, made whole: a builder
  // at work is waited for, one that died (or a backing gone, wholly or in
  // part) leaves the ring refused until a constructor makes it.
  static std::expected<SharedLocaleRing, RingRefusal> attach(std::string_view path, Geometry g);

  LocaleAdaptiveRing(const LocaleAdaptiveRing&) = delete;
  LocaleAdaptiveRing& operator=(const LocaleAdaptiveRing&) = delete;
  // The last handle of this ring in the process (the ring of its tag cell, by
  // whatever path it was reached) removes the ring's names, in the directory the
  // handle was made in (printing a line per locale whose removal failed), then
  // releases its maps.
  ~LocaleAdaptiveRing();

  // The live locale; none when the tag cell names none (a damaged cell).
  std::optional<Locale> locale() const noexcept;
  std::uint64_t generation() const noexcept;
  // What is wrong with the ring's two cells, or the ordering header of a
  // shared place, as they stand, in words naming the file (a call that
  // answered LayoutMismatch says why with it); none when nothing is.
  std::optional<std::string> unsound() const;

  // Into the live locale. Full, PayloadTooLarge, another RingError; a send
  // that meets a move waits for it to end (Io(Interrupted) if `stop` asks).
  // LayoutMismatch when the cells name no locale.
  [[gnu::always_inline]] std::expected<void, RingError> send(std::uint64_t producer, std::span<const std::byte> item,
                                                             const Interrupt& stop = {}) {
    if (auto sent = try_send_now(producer, item)) [[likely]] return *sent;
    return send_whole(producer, item, stop);
  }
  // From the live locale into `out` (64 bytes): the length, Empty, or another
  // RingError. A receive that meets a move waits for it to end, as a send
  // does (Io(Interrupted) if `stop` asks), so Empty always means the live
  // place held nothing for this consumer.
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
  // stopped inside one). Full when the target cannot take every item (nothing
  // moved). LayoutMismatch when the cells hold what no locale ring writes
  // (unsound() says what). The generation steps whenever the target differs
  // from the source.
  std::expected<void, RingError> migrate_to(Locale target, const Interrupt& stop = {});

  // The lowest producer id below max_producers that is free (a dead
  // producer's id counts as free), claimed in all three backings;
  // TooManyProducers when every one is taken. Never beyond: a ring pair
  // published past the geometry by a process that then dropped the ring would
  // be removed before other handles had mapped it, and its items with it.
  std::expected<std::uint64_t, RegistrationError> register_producer();
  std::expected<std::uint64_t, RegistrationError> register_consumer();

  bool stamped() const noexcept { return anon_->stamped(); }
  // The live place's mode; none on an unstamped ring, or when the tag names no
  // place, or the mode word no mode (unsound() says which).
  std::optional<OrderingMode> ordering_mode() const;
  // Into anon, file and shmfs in that order; NotStamped (nothing stored) on an
  // unstamped ring.
  std::expected<void, RingError> set_ordering_mode(OrderingMode mode);
  // Cross-producer inversions summed over the three places.
  std::uint64_t inversions() const;

  AdaptiveRing& backing(Locale l) const noexcept;
  const std::string& path() const noexcept { return path_; }
  // The prefix of the shmfs backing's objects (locale_shm_name).
  const std::string& shm_name() const noexcept { return shm_name_; }
  const Geometry& geometry() const noexcept { return geometry_; }

  static constexpr std::chrono::seconds kDrainPatience{10};
  // How long a constructor waits for another process to finish building.
  static constexpr std::chrono::seconds kBuildPatience{5};
  // The gate words: the move bit, and the live locale's place in them.
  static constexpr std::uint64_t kMoving = std::uint64_t{1} << 63;
  static constexpr unsigned kLocaleShift = 61;
  // More calls than any machine runs threads, in a gate's count bits (no
  // longer counted in, but a count beyond it is damage all the same).
  static constexpr std::uint64_t kMaxCountedCalls = std::uint64_t{1} << 32;

  // Test seam: called twice for each item a move carries, before it goes into
  // the target (false) and once it is there, before the source lets it go
  // (true); a test kills its process there.
  static inline std::atomic<void (*)(bool in_both)> carrying_hook_for_tests{nullptr};

  // Test seam: the claim on this backing (1 shmfs, 0 anon) of the next
  // producer registration answers GrowthFailed after claiming, as a failed
  // publication would. -1: none.
  static inline std::atomic<int> fail_claim_for_tests{-1};

 private:
  LocaleAdaptiveRing(std::string path, std::shared_ptr<const KeptDirectory> dir, std::string shm_name, Geometry g,
                     AtomicCell tag, AtomicCell gen, LocaleGates gates, SharedAdaptiveRing anon,
                     SharedAdaptiveRing file, SharedAdaptiveRing shm);
  static std::expected<SharedLocaleRing, RingRefusal> build(std::string_view path, Geometry g, bool create);
  // send and recv the whole way: the thread's line looked up (or taken), a
  // move under way waited for, a dead mover's move finished.
  std::expected<void, RingError> send_whole(std::uint64_t producer, std::span<const std::byte> item,
                                            const Interrupt& stop);
  std::expected<std::uint64_t, RingError> recv_whole(std::uint64_t consumer, std::span<std::byte> out,
                                                     const Interrupt& stop);
  // `call(place)` on the live place once this call is past the gates, and
  // while it is: LayoutMismatch when the gates name no place, Io(Interrupted)
  // when `stop` asks while a move is waited for.
  template <class Call>
  auto past_the_gates(const Interrupt& stop, Call call) -> decltype(call(std::declval<AdaptiveRing&>()));

  // The words of the two cells (see the top of this file).
  static constexpr std::size_t kMoverAt = 16, kSendGateAt = 24, kRecordAt = 32, kCarriedFromAt = 40,
                               kCarriedToAt = 48;                  // gen cell
  static constexpr std::size_t kRecvGateAt = 16, kBuilderAt = 24, kNameAt = 32, kCapacityAt = 40,
                               kCountsAt = 48;  // tag cell
  std::atomic_ref<std::uint64_t> mover() const noexcept { return gen_.spare_u64(kMoverAt); }
  std::atomic_ref<std::uint64_t> send_gate() const noexcept { return gen_.spare_u64(kSendGateAt); }
  std::atomic_ref<std::uint64_t> recv_gate() const noexcept { return tag_.spare_u64(kRecvGateAt); }
  std::atomic_ref<std::uint64_t> move_under_way() const noexcept { return gen_.spare_u64(kRecordAt); }
  std::atomic_ref<std::uint64_t> carried_from() const noexcept { return gen_.spare_u64(kCarriedFromAt); }
  std::atomic_ref<std::uint64_t> carried_to() const noexcept { return gen_.spare_u64(kCarriedToAt); }
  // unsound() over two cells of the ring at `path`, before any handle is made
  // of them.
  static std::optional<std::string> cells_found(const AtomicCell& tag, const AtomicCell& gen, std::string_view path);
  // The same of the generation cell's own words, in words that follow its path.
  static std::optional<std::string> gen_found(const AtomicCell& gen);
  // One send's or receive's way past the gates: the thread's line, or (every
  // line taken) a seat of the gates file for the call's length.
  struct Passage {
    LocaleGates::Line* line;
    LocaleGates::Seat* seat;  // while a seat is held
  };
  // The live locale, or kMovingNow while a move runs, or kDamaged when the
  // gate names no locale, or kStopped when the interrupt asked while every
  // seat was held (nothing held in any of these).
  static constexpr std::uint32_t kMovingNow = kLocaleCount;
  static constexpr std::uint32_t kDamaged = kLocaleCount + 1;
  static constexpr std::uint32_t kStopped = kLocaleCount + 2;
  // enter() through a line: the live locale, or kMovingNow with the line
  // withdrawn again (a move under way, or a damaged locale, which the whole
  // call tells apart).
  [[gnu::always_inline]] std::uint32_t enter_line(LocaleGates::Line& line) noexcept {
    LocaleGates::announce(line);
    const std::uint64_t seen = send_gate().load(std::memory_order_acquire);
    const std::uint64_t live = (seen & ~kMoving) >> kLocaleShift;
    if ((seen & kMoving) == 0 && live < kLocaleCount) [[likely]] return static_cast<std::uint32_t>(live);
    LocaleGates::withdraw(line);
    return kMovingNow;
  }
  std::uint32_t enter(Passage& p, const Interrupt& stop);
  void leave(Passage& p) noexcept;
  std::expected<void, RingError> claim_mover(const Interrupt& stop);
  // Frees the mover word, letting sends and receives in again unless a move
  // was left half done.
  void release_mover() noexcept;
  void open_gates() noexcept;
  // Ends a move nobody runs any more (a dead mover's, a half-done one left
  // shut, or move bits no live mover named), carrying on what it left: true
  // when one was ended, false when a live mover runs one (or the end failed
  // for a while: wait and look again), LayoutMismatch when the cells are
  // damaged.
  std::expected<bool, RingError> end_dead_move(const Interrupt& stop);
  // Runs `body` as the ring's one mover, once every send and receive under
  // way has left and a move a dead mover left half done is finished.
  template <class Body>
  std::expected<void, RingError> alone(Body body, const Interrupt& stop);
  // Moves every item from `source` to `target` and makes it live, under the
  // move record.
  std::expected<void, RingError> carry_over(Locale source, Locale target);
  std::expected<void, RingError> finish_abandoned_move();
  // The item a dead mover held in both places of `ring` (numbered as in the
  // move record): the source lets it go once the target holds it whole.
  std::expected<void, RingError> settle_item_in_hand(AdaptiveRing& from, AdaptiveRing& to, std::uint64_t ring);
  std::expected<void, RingError> drain_into(AdaptiveRing& from, AdaptiveRing& to);
  // Names in the move record the ring whose carriage begins, and where it
  // begins in the source and in the target.
  void note_carriage(std::uint64_t ring, std::uint64_t from_at, std::uint64_t to_at) noexcept;
  void remove_names() const;

  std::string path_;
  // The directory of the ring's files, kept for the handle's life: the removal at the
  // end removes them there, wherever the process has gone since it made the ring.
  std::shared_ptr<const KeptDirectory> dir_;
  // Which ring this is among the process's handles: its tag cell's device and inode
  // (none when they could not be read: the handle then counts alone).
  std::optional<std::pair<dev_t, ino_t>> ring_key_;
  Geometry geometry_;
  AtomicCell tag_;
  AtomicCell gen_;
  LocaleGates gates_;
  SharedAdaptiveRing anon_;
  SharedAdaptiveRing file_;
  SharedAdaptiveRing shm_;
  AdaptiveRing* places_[kLocaleCount];  // the three above, by locale number
  std::string shm_name_;                // last: the calls never read it
};

}  // namespace quenlor
