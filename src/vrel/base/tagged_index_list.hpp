// A last-in first-out list of u32 indices in shared memory, without locks: the
// entries are threaded through an array of u32 links and headed by one 64-bit word,
// the first entry's index in the low half (kNoIndex: empty) and a change tag in the
// high half. Every change of the head is one 64-bit compare-and-swap that raises the
// tag by one (modulo 2^32), so an entry taken and put back between another caller's
// load and its swap changes the word, and the stale swap fails (the ABA case). Indices
// rather than pointers keep the memory valid at any mapping address.
//
// Behind the free lists of the region files and frame regions and both lists of the
// stack file, and the counter that hands out never-used indices beside them.
//
// Memory shared with other processes is outside input: an index read from it is
// checked against the entry count before it is followed, and a head or link that
// names no entry is reported as Damaged, never dereferenced.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vrel/base/interrupt.hpp"

namespace quenlor {

class TaggedIndexList {
 public:
  static constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;
  // The head of a new, empty list: tag 0, no entry.
  static constexpr std::uint64_t kEmptyHead = kNoIndex;

  struct Pop {
    enum class Outcome : std::uint8_t { Taken, Empty, Damaged };
    Outcome outcome = Outcome::Empty;
    std::uint32_t index = kNoIndex;  // Taken: now the caller's alone
  };

  // `head` and the links of `count` entries live in the shared memory; count < kNoIndex.
  // Entry i's link is the u32 at links + i x stride (4-byte aligned).
  TaggedIndexList(std::uint64_t* head, std::byte* links, std::uint64_t stride, std::uint32_t count) noexcept
      : head_(head), links_(links), stride_(stride), count_(count) {}
  // Over a plain array of u32 links.
  TaggedIndexList(std::uint64_t* head, std::uint32_t* links, std::uint32_t count) noexcept
      : TaggedIndexList(head, reinterpret_cast<std::byte*>(links), sizeof(std::uint32_t), count) {}

  // Unlinks the first entry. The acquire of the winning swap pairs with the release
  // of the push that linked it, so whatever that pusher wrote into the entry is seen.
  Pop pop() const noexcept {
    auto head = head_word();
    std::uint64_t seen = head.load(std::memory_order_acquire);
    for (;;) {
      const auto first = static_cast<std::uint32_t>(seen);
      if (first == kNoIndex) return {Pop::Outcome::Empty};
      if (first >= count_) return {Pop::Outcome::Damaged};
      // `first` may be popped, reused and relinked meanwhile, which makes this link
      // stale; the tag then fails the swap, so a stale link is never installed.
      const std::uint32_t next = link(first).load(std::memory_order_relaxed);
      if (head.compare_exchange_weak(seen, retagged(seen, next), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return {Pop::Outcome::Taken, first};
      }
    }
  }

  // Links an entry the caller holds alone (index < count) in front. The release
  // publishes the entry's contents with it.
  void push(std::uint32_t index) const noexcept {
    auto head = head_word();
    std::uint64_t seen = head.load(std::memory_order_relaxed);
    for (;;) {
      link(index).store(static_cast<std::uint32_t>(seen), std::memory_order_relaxed);
      if (head.compare_exchange_weak(seen, retagged(seen, index), std::memory_order_release,
                                     std::memory_order_relaxed)) {
        return;
      }
    }
  }

  // The index of the first entry as last seen (kNoIndex: empty). A sighting only.
  std::uint32_t first() const noexcept { return static_cast<std::uint32_t>(head_word().load(std::memory_order_acquire)); }

  // How many entries the links reach from the head, stopping at kNoIndex, at an index
  // that names no entry, or after count steps: a sighting that never loops forever,
  // however the list changes or is damaged while it is walked. A walk of billions of
  // entries stops early (with the count so far) when `stop` asks.
  std::uint64_t length(const Interrupt& stop = {}) const {
    InterruptPacer pacer(stop, 4096);  // a step takes nanoseconds: look at the clock rarely
    std::uint64_t n = 0;
    std::uint32_t at = first();
    while (at < count_ && n < count_ && !pacer.stop_now()) {
      ++n;
      at = link(at).load(std::memory_order_relaxed);
    }
    return n;
  }

  std::uint32_t count() const noexcept { return count_; }

 private:
  static std::uint64_t retagged(std::uint64_t seen, std::uint32_t index) noexcept {
    return (((seen >> 32) + 1) << 32) | index;  // the tag wraps with the shift
  }
  std::atomic_ref<std::uint64_t> head_word() const noexcept { return std::atomic_ref<std::uint64_t>(*head_); }
  std::atomic_ref<std::uint32_t> link(std::uint32_t index) const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(links_ + index * stride_));
  }

  std::uint64_t* head_;
  std::byte* links_;
  std::uint64_t stride_;
  std::uint32_t count_;
};

// Hands out the never-used indices 0, 1, ... bound - 1 of a shared counter, once each.
// A compare-and-swap that never raises the counter past `bound`: adding first and
// taking back on a full pool would let a crowd of failing callers carry a 32-bit
// counter round through zero, and the index after that would be handed out twice.
template <class Word>
std::optional<Word> take_fresh_index(Word* counter, Word bound) noexcept {
  std::atomic_ref<Word> word(*counter);
  Word seen = word.load(std::memory_order_relaxed);
  do {
    if (seen >= bound) return std::nullopt;
  } while (!word.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  return seen;
}

}  // namespace quenlor
