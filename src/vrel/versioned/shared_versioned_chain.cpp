#include "vrel/versioned/shared_versioned_chain.hpp"

#include <algorithm>
#include <atomic>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

namespace {

constexpr std::size_t kHead = 16, kFree = 24, kCount = 32;
// Within an entry.
constexpr std::size_t kVersion = 0, kOlder = 8, kNextFree = 12, kLength = 16, kValue = 20;

// Everything shared is touched as relaxed atomics (the free list and head words with
// the orders their compare-and-swaps need): a reset or clear in another process may
// rewrite what a reader is looking at, and that must be a stale answer, never a fault.
template <class T>
std::atomic_ref<T> word(std::byte* p) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(p));
}

std::uint64_t pack(std::uint64_t tag, std::uint32_t index) noexcept { return tag << 32 | index; }

// An empty chain of `capacity` entries over `m` (the header fields and every entry;
// the free word last, with release order). `tag` starts the free word's tag. A large
// chain takes seconds: `stop` may end the walk between two entries (false then). The
// head and count were stored first, so the chain is already empty, every entry out of
// use; the free list is made to end at the last entry rewritten, so the chain takes at
// most that many versions until the next clear or reset rewrites the rest.
bool write_empty(std::byte* m, std::uint64_t capacity, std::uint64_t tag, const Interrupt& stop) noexcept {
  word<std::uint32_t>(m + kHead).store(kNoEntry, std::memory_order_release);
  word<std::uint64_t>(m + kCount).store(0, std::memory_order_relaxed);
  word<std::uint32_t>(m + 8).store(static_cast<std::uint32_t>(capacity), std::memory_order_relaxed);
  word<std::uint32_t>(m + 12).store(48, std::memory_order_relaxed);
  word<std::uint32_t>(m + 20).store(0, std::memory_order_relaxed);
  InterruptPacer pacer(stop, 1024);
  bool whole = true;
  for (std::uint64_t i = 0; i < capacity; ++i) {
    std::byte* e = m + 128 + 64 * i;
    word<std::uint64_t>(e + kVersion).store(0, std::memory_order_relaxed);
    word<std::uint32_t>(e + kOlder).store(kNoEntry, std::memory_order_relaxed);
    const bool last = i + 1 == capacity || pacer.stop_now();
    word<std::uint32_t>(e + kNextFree).store(last ? kNoEntry : static_cast<std::uint32_t>(i + 1), std::memory_order_relaxed);
    word<std::uint32_t>(e + kLength).store(0, std::memory_order_relaxed);
    if (last) {
      whole = i + 1 == capacity;
      break;
    }
  }
  word<std::uint64_t>(m + kFree).store(pack(tag, 0), std::memory_order_release);
  return whole;
}

}  // namespace

std::string VersionChainError::debug() const {
  switch (code) {
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::Full: return "Full";
    case Code::NonMonotonicVersion: return "NonMonotonicVersion";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

std::expected<SharedVersionChain, VersionChainError> SharedVersionChain::create_or_attach(std::string_view path,
                                                                                         std::uint64_t capacity) {
  const FileKind kind = file_kinds::version_chain(capacity);
  // Stopped part way, the build is refused (FileInit).
  auto made = quenlor::create_or_attach(
      path, kind, [&](std::span<std::byte> m) { (void)write_empty(m.data(), capacity, 0, ambient_interrupt()); });
  // A smaller file of this kind is the attach step's size mismatch, of the invalid-data kind;
  // something that is no file of this kind (its note says what) is a layout mismatch.
  if (!made) {
    return std::unexpected(made.error().is_foreign() ? VersionChainError::layout_mismatch()
                                                     : VersionChainError::io(made.error().kind()));
  }
  auto checked = check_header(std::move(*made), kind);
  if (!checked) return std::unexpected(attach_error_as<VersionChainError>(checked.error()));
  return SharedVersionChain(std::move(*checked), capacity);
}

std::expected<SharedVersionChain, VersionChainError> SharedVersionChain::open(std::string_view path,
                                                                             std::uint64_t capacity) {
  // No chain is made of another capacity: refused before the path is looked at.
  if (!kCapacity.check(capacity)) return std::unexpected(VersionChainError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::version_chain(capacity));
  if (!mapped) return std::unexpected(attach_error_as<VersionChainError>(mapped.error()));
  return SharedVersionChain(std::move(*mapped), capacity);
}

std::expected<SharedVersionChain, VersionChainError> SharedVersionChain::reset(std::string_view path,
                                                                              std::uint64_t capacity) {
  const FileKind kind = file_kinds::version_chain(capacity);
  auto mapped = map_for_reset(path, kind);
  if (!mapped) return std::unexpected(attach_error_as<VersionChainError>(mapped.error()));
  // The tag goes on from where it stood, so a push under way elsewhere cannot mistake
  // the new free word for the one it loaded.
  const std::uint64_t tag = (word<std::uint64_t>(mapped->base() + kFree).load(std::memory_order_relaxed) >> 32) + 1;
  // Stopped part way, a file of this kind is left an empty chain of fewer free entries
  // (write_empty); a new one is left unpublished, and goes as every refused call's.
  if (!write_empty(mapped->base(), capacity, tag, ambient_interrupt())) {
    return std::unexpected(VersionChainError::io(IoErrorKind::Interrupted));
  }
  kind.magic.publish(mapped->base());
  auto checked = check_header(std::move(*mapped), kind);
  if (!checked) return std::unexpected(attach_error_as<VersionChainError>(checked.error()));
  return SharedVersionChain(std::move(*checked), capacity);
}

std::expected<std::uint32_t, VersionChainError> SharedVersionChain::take_entry() noexcept {
  auto free = word<std::uint64_t>(file_.base() + kFree);
  std::uint64_t seen = free.load(std::memory_order_acquire);
  for (;;) {
    const auto index = static_cast<std::uint32_t>(seen);
    if (index == kNoEntry) return std::unexpected(VersionChainError{VersionChainError::Code::Full});
    if (index >= capacity_) return std::unexpected(VersionChainError::layout_mismatch());
    const std::uint32_t next = word<std::uint32_t>(entry(index) + kNextFree).load(std::memory_order_relaxed);
    // The tag moves on with every change, so an index freed and taken again between
    // our load and this swap does not match.
    if (free.compare_exchange_weak(seen, pack((seen >> 32) + 1, next), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return index;
    }
    cpu_pause();
  }
}

void SharedVersionChain::give_back(std::uint32_t i) noexcept {
  auto free = word<std::uint64_t>(file_.base() + kFree);
  std::uint64_t seen = free.load(std::memory_order_relaxed);
  for (;;) {
    word<std::uint32_t>(entry(i) + kNextFree).store(static_cast<std::uint32_t>(seen), std::memory_order_relaxed);
    if (free.compare_exchange_weak(seen, pack((seen >> 32) + 1, i), std::memory_order_release,
                                   std::memory_order_relaxed)) {
      return;
    }
    cpu_pause();
  }
}

std::expected<void, VersionChainError> SharedVersionChain::push(std::uint64_t version,
                                                               std::span<const std::byte> value) {
  if (value.size() > kChainValueBytes) return std::unexpected(VersionChainError{VersionChainError::Code::PayloadTooLarge});
  std::array<std::byte, kChainValueBytes> padded{};
  std::copy(value.begin(), value.end(), padded.begin());
  auto head = word<std::uint32_t>(file_.base() + kHead);
  auto fail = [&](VersionChainError e) {
    observed_->record(kPush, 0, kObservedContended);
    return std::unexpected(e);
  };
  for (;;) {
    std::uint32_t front = head.load(std::memory_order_acquire);
    if (front != kNoEntry) {
      if (front >= capacity_) return fail(VersionChainError::layout_mismatch());
      if (version <= word<std::uint64_t>(entry(front) + kVersion).load(std::memory_order_relaxed)) {
        return fail(VersionChainError{VersionChainError::Code::NonMonotonicVersion});
      }
    }
    auto taken = take_entry();
    if (!taken) return fail(taken.error());
    std::byte* e = entry(*taken);
    word<std::uint64_t>(e + kVersion).store(version, std::memory_order_relaxed);
    word<std::uint32_t>(e + kOlder).store(front, std::memory_order_relaxed);
    word<std::uint32_t>(e + kLength).store(static_cast<std::uint32_t>(value.size()), std::memory_order_relaxed);
    seqlock_copy_in(e + kValue, padded.data(), padded.size());
    // Release: the filled entry is what a reader that loads the new head sees.
    if (head.compare_exchange_strong(front, *taken, std::memory_order_release, std::memory_order_relaxed)) {
      word<std::uint64_t>(file_.base() + kCount).fetch_add(1, std::memory_order_relaxed);
      observed_->record(kPush);
      return {};
    }
    give_back(*taken);
    cpu_pause();
  }
}

std::optional<std::uint32_t> SharedVersionChain::find(std::uint32_t at, std::uint64_t version) const noexcept {
  for (std::uint64_t steps = 0; at < capacity_ && steps < capacity_; ++steps) {
    if (word<std::uint64_t>(entry(at) + kVersion).load(std::memory_order_relaxed) <= version) return at;
    at = word<std::uint32_t>(entry(at) + kOlder).load(std::memory_order_relaxed);
  }
  return std::nullopt;  // the end, an index past the capacity, or a cycle
}

ChainValue SharedVersionChain::value_of(std::uint32_t i) const noexcept {
  ChainValue v;
  v.length = std::min<std::uint32_t>(word<std::uint32_t>(entry(i) + kLength).load(std::memory_order_relaxed),
                                     kChainValueBytes);
  seqlock_copy_out(entry(i) + kValue, v.bytes.data(), v.length);
  return v;
}

std::optional<ChainValue> SharedVersionChain::read_at(std::uint64_t version) const {
  const std::uint32_t front = word<std::uint32_t>(file_.base() + kHead).load(std::memory_order_acquire);
  auto found = find(front, version);
  observed_->record(kReadAt, 0, found ? 0 : kObservedEmpty);
  if (!found) return std::nullopt;
  return value_of(*found);
}

std::optional<std::pair<std::uint64_t, ChainValue>> SharedVersionChain::current() const {
  const std::uint32_t front = word<std::uint32_t>(file_.base() + kHead).load(std::memory_order_acquire);
  if (front >= capacity_) {
    observed_->record(kCurrent, 0, kObservedEmpty);
    return std::nullopt;
  }
  observed_->record(kCurrent);
  return std::pair{word<std::uint64_t>(entry(front) + kVersion).load(std::memory_order_relaxed), value_of(front)};
}

bool SharedVersionChain::clear(const Interrupt& stop) {
  const std::uint64_t tag = (word<std::uint64_t>(file_.base() + kFree).load(std::memory_order_relaxed) >> 32) + 1;
  return write_empty(file_.base(), capacity_, tag, stop);
}

std::uint64_t SharedVersionChain::count() const noexcept {
  return word<std::uint64_t>(file_.base() + kCount).load(std::memory_order_relaxed);
}

}  // namespace quenlor
