// What every adaptive ring class (Ring, CapacityRing, LocaleRing) takes alike:
// producer and consumer ids, and the counts a ring is built for, both bounded
// by the ids a registration can hand out (producers 0 to 4095, consumers 0 to
// 255); and how their failures say what a damaged file was found to hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "py/bind/module.hpp"
#include "py/rings/slot_items.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/peer_table.hpp"
#include "vrel/adaptive/ring_errors.hpp"

namespace quenlor::py {

// An id argument: a larger one is a caller's error, refused by the conversion
// with ValueError before the ring is touched (one comparison).
enum class IdRole : std::uint8_t { Producer, Consumer };
template <IdRole R>
struct RingId {
  static constexpr bool kProducer = R == IdRole::Producer;
  static constexpr std::uint64_t kLimit = kProducer ? PeerTableLayout::kMaxProducers : PeerTableLayout::kMaxConsumers;
  static constexpr const char* kRole = kProducer ? "producer" : "consumer";
  std::uint64_t value = 0;
  operator std::uint64_t() const noexcept { return value; }
};
using ProducerId = RingId<IdRole::Producer>;
using ConsumerId = RingId<IdRole::Consumer>;

// Sets the ValueError for an id of `role` at or past `limit`; answers false.
bool refuse_id(const char* role, std::uint64_t id, std::uint64_t limit);

template <IdRole R>
struct Arg<RingId<R>> {
  static constexpr const char* expected = "int";
  [[gnu::always_inline]] static bool convert(PyObject* o, RingId<R>& out) {
    if (!Arg<std::uint64_t>::convert(o, out.value)) [[unlikely]] return false;
    return out.value < RingId<R>::kLimit || refuse_id(RingId<R>::kRole, out.value, RingId<R>::kLimit);
  }
};

// A ring has at least one producer and one consumer (refused in the words given for
// each), and is built for at most one pair of rings per producer id and as many
// consumers as there are consumer ids: larger counts could never be used, and would
// only make files without end. ValueError naming the argument, its note the range.
PyResult<void> check_id_counts(std::uint64_t max_producers, std::uint64_t max_consumers, const char* no_producers,
                               const char* no_consumers);

// OSError "{context}: {error}"; a LayoutMismatch gains a note saying what the
// ring's files were found to hold, when that is known (`found` not empty).
[[gnu::cold]] std::unexpected<PendingError> ring_failed(std::string_view context, const RingError& e,
                                                        std::string_view found);
[[gnu::cold]] std::unexpected<PendingError> ring_failed(std::string_view context, const RingRefusal& r);
[[gnu::cold]] std::unexpected<PendingError> ring_failed(std::string_view context, const CapacityRingError& e);
// The same for a call on `ring` (anything with unsound()), asked what it found
// on a LayoutMismatch only.
template <class Ring>
  requires requires(const Ring& r) { r.unsound(); }
[[gnu::cold]] std::unexpected<PendingError> ring_failed(std::string_view context, const RingError& e, const Ring& ring) {
  if (e.code != RingError::Code::LayoutMismatch) return ring_failed(context, e, std::string_view{});
  const std::string found = ring.unsound().value_or(std::string{});
  return ring_failed(context, e, std::string_view(found));
}
// The longest item a send of `ring` takes (AdaptiveRing::item_width): it cannot
// change under the call, as these classes never take the Vyukov shape.
template <class Ring>
std::uint64_t item_width(const Ring& ring) noexcept {
  return AdaptiveRing::item_width(ring.stamped());
}
// `refused`, a send's refusal with the error `e`, of an argument of `length`
// bytes where the ring takes at most `width`: a longer one is named in a note.
// The ring looks at an item's length before anything else that answers
// PayloadTooLarge (a producer id it has no ring for, which gets no note), so a
// longer item is what it refused.
[[gnu::cold]] std::unexpected<PendingError> with_item_note(std::unexpected<PendingError> refused, const RingError& e,
                                                           std::uint64_t length, std::uint64_t width,
                                                           const char* argument = "item",
                                                           const char* whose = "this ring's items");
// A send's failure for another reason than a full ring: the OSError "sending:
// {error}", out of line; with an item's `length`, on `ring`, the note above.
// The error comes by value: a reference would keep the ring's whole answer in
// memory on the usual path too.
[[gnu::cold, gnu::noinline]] inline std::unexpected<PendingError> sending_failed(RingError e) {
  return os_error("sending", e);
}
template <class Ring>
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> sending_failed(RingError e, std::uint64_t length,
                                                                          const Ring& ring) {
  return with_item_note(os_error("sending", e), e, length, item_width(ring));
}
// The refusal of an item too long for `ring`, made before the ring is asked:
// Ring.send checks first, where the compare merges with the one an unstamped
// ring's inline send starts with, and no length is then kept past the call.
template <class Ring>
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> item_too_long(std::uint64_t length, const Ring& ring) {
  return sending_failed(RingError::of(RingError::Code::PayloadTooLarge), length, ring);
}
// A receive's failure on `ring`, raised now, out of line: kSlotRaised.
template <class Ring>
[[gnu::cold, gnu::noinline]] std::uint64_t receiving_failed(RingError e, const Ring& ring) {
  return slot_failed(ring_failed("receiving", e, ring));
}

}  // namespace quenlor::py
