#include "vrel/rings/protocol_pubsub.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "vrel/base/process_id.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/refusal_notes.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

namespace {
using L = PubSubLayout;

IoFailure layout_mismatch() { return IoFailure::fixed(IoErrorKind::InvalidData, kPubSubLayoutMismatch); }
IoFailure too_small() { return IoFailure::fixed(IoErrorKind::InvalidData, kPubSubTooSmall); }

// The slot each thread of this process is publishing into (marked or waiting to
// mark), so that a publisher finding a slot marked for the stall limit can tell a
// thread of its own, alive however slow, from a writer elsewhere.
struct PublishingThread {
  std::atomic<const void*> slot{nullptr};
  std::atomic<std::int32_t> pid{0};  // records left by threads of a parent before a fork are not ours
};

class PublishingThreads {
 public:
  void add(PublishingThread* t) {
    std::lock_guard hold(lock_);
    threads_.push_back(t);
  }
  void remove(PublishingThread* t) {
    std::lock_guard hold(lock_);
    std::erase(threads_, t);
  }
  // Whether a thread of this process other than `self` is publishing into `slot`.
  bool inside(const void* slot, const PublishingThread* self) {
    std::lock_guard hold(lock_);
    const std::int32_t me = this_process_id();
    for (const PublishingThread* t : threads_) {
      if (t != self && t->slot.load(std::memory_order_acquire) == slot &&
          t->pid.load(std::memory_order_relaxed) == me) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<PublishingThread*> threads_;
};

PublishingThreads& publishing_threads() {
  static PublishingThreads* all = new PublishingThreads;  // outlives every thread's record
  return *all;
}

struct ThisPublishingThread : PublishingThread {
  ThisPublishingThread() { publishing_threads().add(this); }
  ~ThisPublishingThread() { publishing_threads().remove(this); }
};
thread_local ThisPublishingThread this_thread_publishing;

// This thread publishes into `slot` for its lifetime. Set before the slot is marked:
// the mark's release makes it visible to whoever sees the mark.
class PublishingInto {
 public:
  explicit PublishingInto(const void* slot) noexcept {
    this_thread_publishing.pid.store(this_process_id(), std::memory_order_relaxed);
    this_thread_publishing.slot.store(slot, std::memory_order_relaxed);
  }
  ~PublishingInto() { this_thread_publishing.slot.store(nullptr, std::memory_order_release); }
  PublishingInto(const PublishingInto&) = delete;
  PublishingInto& operator=(const PublishingInto&) = delete;
};
}  // namespace

std::expected<PubSubRing, IoFailure> PubSubRing::create_or_attach(std::string_view path, std::uint64_t capacity) {
  const FileKind kind = file_kinds::pubsub(capacity);
  auto mapped = quenlor::create_or_attach(path, kind, [&](std::span<std::byte> m) {
    store_u64(m, L::kCapacityAt, capacity);
    store_u64(m, L::kSlotSizeAt, L::kSlotBytes);
  });
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (!kind.header_matches(mapped->base())) return std::unexpected(layout_mismatch());
  return PubSubRing(std::move(*mapped), capacity);
}

std::expected<PubSubRing, IoFailure> PubSubRing::open(std::string_view path, std::uint64_t capacity) {
  // No creator makes another capacity, and slots are found by masking: a
  // forged header claiming one would send accesses outside the mapping.
  if (!L::kCapacity.check(capacity)) return std::unexpected(layout_mismatch());
  const FileKind kind = file_kinds::pubsub(capacity);
  // The ring's own texts stay; what the file holds goes beside them, in words.
  auto refused = [&](IoFailure f) {
    note_refusal(path, [&] { return refusal_words_at(path, kind); });
    return std::unexpected(std::move(f));
  };
  auto probed = attach_existing(path, kind.length, kind.magic);
  if (!probed) return is_size_mismatch(probed.error()) ? refused(too_small()) : std::unexpected(std::move(probed.error()));
  if (!*probed) {
    // Not a complete ring: say which way it falls short, or what stands there instead
    // (a FIFO is no ring too small).
    struct stat st{};
    if (::lstat(std::string(path).c_str(), &st) != 0) return std::unexpected(IoFailure::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoFailure::foreign(refusal_words_at(path, kind)));
    if (static_cast<std::uint64_t>(st.st_size) < kind.length) return refused(too_small());
    return refused(layout_mismatch());
  }
  if (!kind.header_matches((*probed)->base())) return refused(layout_mismatch());
  return PubSubRing(std::move(**probed), capacity);
}

std::atomic_ref<std::uint64_t> PubSubRing::head_word() const noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapped_.base() + L::kHeadAt));
}

std::atomic_ref<std::uint64_t> PubSubRing::seq_of(std::uint64_t position) const noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(payload_of(position) - 8));
}

std::uint64_t PubSubRing::head() const noexcept { return head_word().load(std::memory_order_acquire); }

bool PubSubRing::take_slot(std::uint64_t position) noexcept {
  auto seq = seq_of(position);
  const std::uint64_t mine = position + 1;
  // What the slot reads once the previous lap's item is complete (0 on the first lap).
  const std::uint64_t previous = mine > capacity() ? mine - capacity() : 0;
  std::uint64_t seen = seq.load(std::memory_order_acquire);
  auto since = std::chrono::steady_clock::now();
  bool stalled = false;
  for (std::uint64_t checks = 1;; ++checks) {
    if ((seen & ~L::kWriting) >= mine) return false;  // a later lap holds the slot: ours is superseded
    if (seen == previous || stalled) {
      // Acquire: the previous writer's bytes are behind us before we write ours.
      // Release: the record of this thread publishing into the slot is seen by
      // whoever sees the mark.
      if (seq.compare_exchange_weak(seen, mine | L::kWriting, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Keeps our payload stores behind the mark, paired with the reader's
        // acquire fence: a reader that saw any of them sees seq moved.
        std::atomic_thread_fence(std::memory_order_release);
        return true;
      }
      continue;  // seen now holds what is there
    }
    // The previous lap's publisher has not finished (or not begun): yield, and
    // decide once the slot has stood still for the stall limit.
    ::sched_yield();
    const std::uint64_t now_seen = seq.load(std::memory_order_acquire);
    if (now_seen != seen) {
      seen = now_seen;
      since = std::chrono::steady_clock::now();
    } else if (checks % 64 == 0 && std::chrono::steady_clock::now() - since >= kSeqlockStallLimit) {
      if (!(seen & L::kWriting)) {
        stalled = true;  // claimed but never marked: a late publisher finds a later lap and writes nothing
      } else if (publishing_threads().inside(payload_of(position), &this_thread_publishing)) {
        since = std::chrono::steady_clock::now();  // a thread of ours, alive: wait on
      } else if (!presence_.others_present()) {
        stalled = true;  // no other publishing process is left: the marking writer ended
      } else {
        return false;  // its writer may live elsewhere: give our item up rather than write beside it
      }
    }
  }
}

std::uint64_t PubSubRing::publish(std::span<const std::byte> item) noexcept {
  (void)presence_.announce(mapped_.fd());  // once per process; refused, no marked slot is ever taken
  const std::uint64_t position = head_word().fetch_add(1, std::memory_order_seq_cst);
  const PublishingInto publishing(payload_of(position));
  if (!take_slot(position)) return position;
  if (publish_pause_for_tests) [[unlikely]] publish_pause_for_tests();
  std::byte payload[L::kPayloadBytes] = {};
  if (!item.empty()) std::memcpy(payload, item.data(), item.size());
  seqlock_copy_in(payload_of(position), payload, L::kPayloadBytes);
  // Release: the bytes are complete for whoever sees p + 1. A compare-and-swap,
  // because a later publisher that counted us dead may have taken the slot.
  std::uint64_t marked = (position + 1) | L::kWriting;
  seq_of(position).compare_exchange_strong(marked, position + 1, std::memory_order_release, std::memory_order_relaxed);
  return position;
}

std::uint64_t PubSubRing::claim_for_test(bool mark) noexcept {
  (void)presence_.announce(mapped_.fd());
  const std::uint64_t position = head_word().fetch_add(1, std::memory_order_seq_cst);
  if (mark) (void)take_slot(position);
  return position;
}

PubSubRing::Read PubSubRing::read(std::uint64_t position, std::byte* out) const noexcept {
  if (position >= L::kWriting - 1) return Read::NotYet;  // no publisher gets that far
  auto seq = seq_of(position);
  const std::uint64_t mine = position + 1;
  const std::uint64_t before = seq.load(std::memory_order_acquire);
  if ((before & ~L::kWriting) > mine) return Read::Overwritten;
  if (before != mine) return Read::NotYet;  // an earlier lap, or ours still being written
  seqlock_copy_out(payload_of(position), out, L::kPayloadBytes);
  std::atomic_thread_fence(std::memory_order_acquire);
  // Any change is a later lap marking the slot: the copy may hold its bytes.
  return seq.load(std::memory_order_relaxed) == before ? Read::Item : Read::Overwritten;
}

}  // namespace quenlor
