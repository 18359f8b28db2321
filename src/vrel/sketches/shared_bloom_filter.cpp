#include "vrel/sketches/shared_bloom_filter.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

using sketch::fast_range;
using sketch::SketchHashes;

std::string BitVecError::debug() const {
  switch (code) {
    case Code::OutOfBounds: return "OutOfBounds";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: return io_error_debug(kind);
  }
  return "LayoutMismatch";
}

std::string BloomError::debug() const {
  switch (code) {
    case Code::BitVec: return "BitVec(" + bits.debug() + ")";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: return io_error_debug(kind);
    case Code::InvalidConfig: return "InvalidConfig";
  }
  return "LayoutMismatch";
}

std::string BlockedBloomError::debug() const {
  switch (code) {
    case Code::IoError: return io_error_debug(kind);
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::InvalidConfig: return "InvalidConfig";
  }
  return "LayoutMismatch";
}

namespace {

constexpr std::uint16_t kRefused = kObservedContended;

// A word or a probe takes nanoseconds: a paced walk looks at the clock this rarely.
constexpr std::uint32_t kWordsPerLook = 4096;

// A run paces item by item while an item has this few probes: a check in every probe
// would cost the run's loop more than the probes themselves (the blocked filter tests
// its first seven without a branch). An item of more is paced probe by probe.
constexpr std::uint32_t kProbesPerStep = 64;
// The items of `probes` each between two looks at the clock, when a run paces by item.
constexpr std::uint32_t run_stride(std::uint32_t probes) noexcept {
  return probes <= kProbesPerStep ? kWordsPerLook / probes : kWordsPerLook;
}

// OR a bit in, skipping the locked read-modify-write when it is already set: bits
// only ever come on between clears, so a set bit needs nothing, and a filter that
// has filled up pays a load per probe rather than a bus lock.
inline void set_bit(std::atomic_ref<std::uint64_t> word, std::uint64_t mask) noexcept {
  if ((word.load(std::memory_order_relaxed) & mask) == 0) word.fetch_or(mask, std::memory_order_relaxed);
}

// How far ahead a run fetches: far enough that a line asked for arrives before its item
// is reached, near enough that the lines in flight fit what the core can track (about
// twenty). A plain filter's item has one line per hash, a blocked filter's one.
constexpr std::size_t kPlainAhead = 4;
constexpr std::size_t kBlockedAhead = 16;
// A bit file this small (256 KiB) is taken to sit in the caches near the core.
constexpr std::uint64_t kNearWords = 32 * 1024;

inline void fetch_for_write(const void* line) noexcept { __builtin_prefetch(line, 1, 3); }
inline void fetch_for_read(const void* line) noexcept { __builtin_prefetch(line, 0, 3); }

// Works items 0..n-1 in order, each item's memory asked for `ahead` items before it
// is reached, so the misses of a run overlap rather than queue. `fetch(i)` and
// `work(i)` answer false to stop the run; answers the item it stopped at, the first
// not worked whole (n when none stopped it).
template <typename Fetch, typename Work>
std::size_t fetching_ahead(std::size_t n, std::size_t ahead, Fetch fetch, Work work) {
  for (std::size_t i = 0; i < n && i < ahead; ++i) {
    if (!fetch(i)) return 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + ahead < n && !fetch(i + ahead)) return i;
    if (!work(i)) return i;
  }
  return n;
}

// ceil(x) as a u64, saturating: negative or NaN gives 0, past the range the largest.
std::uint64_t saturating_ceil(double x) noexcept {
  const double c = std::ceil(x);
  if (!(c > 0)) return 0;
  if (c >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(c);
}

// Rounded half away from zero, clamped to the u32 range.
std::uint32_t rounded_u32(double x) noexcept {
  const double r = std::round(x);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

constexpr double kLn2 = 0.6931471805599453;
constexpr double kMinusLn2Squared = -0.4804530139182014;

}  // namespace

// ---- the bit vector -------------------------------------------------------------------

std::expected<SharedBitVec, BitVecError> SharedBitVec::create_or_attach(std::string_view path,
                                                                         std::uint64_t capacity_bits) {
  const FileKind kind = file_kinds::bit_vec(capacity_bits);
  auto made = create_or_attach_checked(path, kind, [&](std::span<std::byte> m) {
    store_u64(m, 8, capacity_bits);
    store_u64(m, 16, file_kinds::ceil_div(capacity_bits, 64));
  });
  if (!made) return std::unexpected(attach_error_as<BitVecError>(made.error()));
  return SharedBitVec(std::move(*made), capacity_bits);
}

std::expected<SharedBitVec, BitVecError> SharedBitVec::open(std::string_view path, std::uint64_t capacity_bits) {
  // No vector is made of no bits: refused before the path is looked at.
  if (!kCapacityBits.check(capacity_bits)) return std::unexpected(BitVecError::layout_mismatch());
  auto mapped = open_existing(path, file_kinds::bit_vec(capacity_bits));
  if (!mapped) return std::unexpected(attach_error_as<BitVecError>(mapped.error()));
  return SharedBitVec(std::move(*mapped), capacity_bits);
}

std::expected<bool, BitVecError> SharedBitVec::get(std::uint64_t i) const noexcept {
  if (i >= capacity_bits_) {
    observed_->record(kGet, 0, kRefused);
    return std::unexpected(BitVecError::out_of_bounds());
  }
  const bool on = (word(i / 64).load(std::memory_order_acquire) >> (i % 64)) & 1;
  observed_->record(kGet);
  return on;
}

// The whole word before the change: one read-modify-write, never lost against another.
template <typename Update>
std::expected<std::uint64_t, BitVecError> SharedBitVec::update(std::uint64_t i, Op op, Update next) noexcept {
  if (i >= capacity_bits_) {
    observed_->record(op, 0, kRefused);
    return std::unexpected(BitVecError::out_of_bounds());
  }
  auto w = word(i / 64);
  const std::uint64_t mask = std::uint64_t{1} << (i % 64);
  std::uint64_t old = w.load(std::memory_order_relaxed);
  while (!w.compare_exchange_weak(old, next(old, mask), std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  observed_->record(op);
  return old & mask;
}

namespace {
// The bit under `mask` in the word an update replaced, or the update's failure.
std::expected<bool, BitVecError> bit_before(const std::expected<std::uint64_t, BitVecError>& old) {
  if (!old) return std::unexpected(old.error());
  return *old != 0;
}
}  // namespace

std::expected<bool, BitVecError> SharedBitVec::set(std::uint64_t i) noexcept {
  return bit_before(update(i, kSet, [](std::uint64_t w, std::uint64_t m) { return w | m; }));
}
std::expected<bool, BitVecError> SharedBitVec::clear(std::uint64_t i) noexcept {
  return bit_before(update(i, kClear, [](std::uint64_t w, std::uint64_t m) { return w & ~m; }));
}
std::expected<bool, BitVecError> SharedBitVec::toggle(std::uint64_t i) noexcept {
  auto was = bit_before(update(i, kToggle, [](std::uint64_t w, std::uint64_t m) { return w ^ m; }));
  if (!was) return was;
  return !*was;  // a toggle answers where it landed
}

template <class Pace>
std::expected<bool, BitVecError> SharedBitVec::set_range(std::uint64_t lo, std::uint64_t hi, Pace& pace) noexcept {
  if (hi < lo || hi > capacity_bits_) {
    observed_->record(kSetRange, 0, kRefused);
    return std::unexpected(BitVecError::out_of_bounds());
  }
  if (lo < hi) {
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    const std::uint64_t first = lo / 64, last = (hi - 1) / 64;
    const std::uint64_t from_lo = kAll << (lo % 64);                          // bits lo % 64 and up
    const std::uint64_t below_hi = hi % 64 == 0 ? kAll : kAll >> (64 - hi % 64);  // bits below hi % 64
    if (first == last) {
      word(first).fetch_or(from_lo & below_hi, std::memory_order_acq_rel);
    } else {
      word(first).fetch_or(from_lo, std::memory_order_acq_rel);
      for (std::uint64_t w = first + 1; w < last; ++w) {
        word(w).store(kAll, std::memory_order_release);
        if (pace.stop_now()) return false;
      }
      word(last).fetch_or(below_hi, std::memory_order_acq_rel);
    }
  }
  observed_->record(kSetRange);
  return true;
}

template <class Pace>
std::optional<std::uint64_t> SharedBitVec::count_ones(Pace& pace) const noexcept {
  std::uint64_t ones = 0;
  for (std::uint64_t w = 0; w < words_; ++w) {
    ones += std::popcount(word(w).load(std::memory_order_relaxed));
    if (pace.stop_now()) return std::nullopt;
  }
  observed_->record(kCountOnes);
  return ones;
}

template <class Pace>
bool SharedBitVec::clear_all(Pace& pace) noexcept {
  for (std::uint64_t w = 0; w < words_; ++w) {
    word(w).store(0, std::memory_order_relaxed);
    if (pace.stop_now()) return false;
  }
  return true;
}

std::expected<void, BitVecError> SharedBitVec::set_range(std::uint64_t lo, std::uint64_t hi) noexcept {
  Unpaced pace;
  auto done = set_range(lo, hi, pace);
  if (!done) return std::unexpected(done.error());
  return {};
}
std::uint64_t SharedBitVec::count_ones() const noexcept {
  Unpaced pace;
  return *count_ones(pace);
}
void SharedBitVec::clear_all() noexcept {
  Unpaced pace;
  clear_all(pace);
}

std::expected<bool, BitVecError> SharedBitVec::set_range(std::uint64_t lo, std::uint64_t hi,
                                                         const Interrupt& stop) noexcept {
  return with_pace(stop, kWordsPerLook, [&](auto& pace) { return set_range(lo, hi, pace); });
}
std::optional<std::uint64_t> SharedBitVec::count_ones(const Interrupt& stop) const noexcept {
  return with_pace(stop, kWordsPerLook, [&](auto& pace) { return count_ones(pace); });
}
bool SharedBitVec::clear_all(const Interrupt& stop) noexcept {
  return with_pace(stop, kWordsPerLook, [&](auto& pace) { return clear_all(pace); });
}

// ---- the Bloom filter -------------------------------------------------------------------

std::expected<SharedBloomFilter, BloomError> SharedBloomFilter::create_or_attach(std::string_view path,
                                                                                  std::uint64_t n_bits,
                                                                                  std::uint32_t n_hashes) {
  if (n_bits == 0 || n_hashes == 0) return std::unexpected(BloomError::invalid_config());
  auto header_path = sibling_path(path, ".bloom.bin");
  auto bits_path = sibling_path(path, ".bits.bin");
  if (!header_path || !bits_path) return std::unexpected(BloomError::io(IoErrorKind::InvalidInput));
  auto header = create_or_attach_checked(*header_path, file_kinds::bloom_header(n_bits, n_hashes),
                                         [&](std::span<std::byte> m) {
                                           store_u64(m, 8, n_bits);
                                           store_u32(m, 16, n_hashes);
                                         });
  if (!header) return std::unexpected(attach_error_as<BloomError>(header.error()));
  auto bits = SharedBitVec::create_or_attach(*bits_path, n_bits);
  if (!bits) return std::unexpected(BloomError::bit_vec(bits.error()));
  return SharedBloomFilter(std::move(*header), std::move(*bits), n_bits, n_hashes);
}

std::expected<SharedBloomFilter, BloomError> SharedBloomFilter::open(std::string_view path, std::uint64_t n_bits,
                                                                      std::uint64_t n_hashes) {
  auto header_path = sibling_path(path, ".bloom.bin");
  auto bits_path = sibling_path(path, ".bits.bin");
  if (!header_path || !bits_path) return std::unexpected(BloomError::io(IoErrorKind::InvalidInput));
  // No filter is made of no bits or no hashes: refused before either file is looked at.
  if (!kBits.check(n_bits) || !kHashes.check(n_hashes)) return std::unexpected(BloomError::layout_mismatch());
  auto header = open_existing(*header_path, file_kinds::bloom_header(n_bits, n_hashes));
  if (!header) return std::unexpected(attach_error_as<BloomError>(header.error()));
  auto bits = SharedBitVec::open(*bits_path, n_bits);
  if (!bits) return std::unexpected(BloomError::bit_vec(bits.error()));
  // The header matched a u32 field, so n_hashes fits one.
  return SharedBloomFilter(std::move(*header), std::move(*bits), n_bits, static_cast<std::uint32_t>(n_hashes));
}

namespace {

// The bits a plain filter wants for n items at rate p, before rounding up.
double plain_bits(std::uint64_t n_items, double p) noexcept {
  return std::log(p) * static_cast<double>(n_items) / kMinusLn2Squared;
}
// A blocked filter's: a sixth more (its blocks fill unevenly), and the bits the hash
// count follows.
double blocked_optimum(std::uint64_t items, double p) noexcept {
  return static_cast<double>(items == 0 ? 1 : items) * std::log(p) / kMinusLn2Squared;
}
double blocked_bits(std::uint64_t items, double p) noexcept { return 1.15 * blocked_optimum(items, p); }

// Whether a bit count rounds up to one a u64 holds.
bool counted(double bits) noexcept { return std::ceil(bits) < 18446744073709551616.0; }

// The most items whose bits `bits_of` counts in 64 bits: the counts grow with the
// items, so halving the range finds the last that fits.
template <class Bits>
std::uint64_t most_items(Bits bits_of, double p) noexcept {
  std::uint64_t fits = 0, past = ~std::uint64_t{0};
  if (counted(bits_of(past, p))) return past;
  while (past - fits > 1) {
    const std::uint64_t mid = fits + (past - fits) / 2;
    (counted(bits_of(mid, p)) ? fits : past) = mid;
  }
  return fits;
}

}  // namespace

std::optional<BloomConfig> SharedBloomFilter::suggest_config(std::uint64_t n_items, double p) noexcept {
  const double bits = plain_bits(n_items, p);
  if (!counted(bits)) return std::nullopt;
  const std::uint64_t c = saturating_ceil(bits);
  // The hash count follows the rounded-up bit count, before the 64-bit floor.
  const std::uint32_t h = rounded_u32(static_cast<double>(c) / static_cast<double>(n_items) * kLn2);
  return BloomConfig{c >= 65 ? c : 64, h >= 2 ? h : 1};
}

std::uint64_t SharedBloomFilter::most_suggested(double p) noexcept { return most_items(plain_bits, p); }

// Probe i is fast_range(first + i * second, n_bits); the step is used as it comes.
// On a filter larger than the nearer caches every probe's line is asked for before the
// first bit is set: a locked OR waits for the loads before it, so k misses would
// otherwise queue one behind another. A smaller filter skips that second pass.
void SharedBloomFilter::insert(const SketchHashes& h) noexcept {
  Unpaced pace;
  if (bits_.word_count() > kNearWords) prefetch(h, true, pace);
  set_probes(h, pace);
}

template <class Pace>
bool SharedBloomFilter::set_probes(const SketchHashes& h, Pace& pace) noexcept {
  std::uint64_t g = h.first;
  for (std::uint32_t i = 0; i < n_hashes_; ++i, g += h.second) {
    const std::uint64_t p = fast_range(g, n_bits_);
    set_bit(bits_.word(p / 64), std::uint64_t{1} << (p % 64));
    if (pace.stop_now()) return false;
  }
  observed_->record(kInsert);
  return true;
}

template <class Pace>
bool SharedBloomFilter::prefetch(const SketchHashes& h, bool for_write, Pace& pace) const noexcept {
  std::uint64_t g = h.first;
  for (std::uint32_t i = 0; i < n_hashes_; ++i, g += h.second) {
    const std::uint64_t* word = bits_.word_at(fast_range(g, n_bits_) / 64);
    if (for_write) {
      fetch_for_write(word);
    } else {
      fetch_for_read(word);
    }
    if (pace.stop_now()) return false;
  }
  return true;
}

template <class Pace>
std::size_t SharedBloomFilter::insert_many(std::span<const SketchHashes> items, Pace& pace) noexcept {
  if (n_hashes_ <= kProbesPerStep) {
    // Each item one step of the pace, its probes run as one call's are.
    Unpaced unpaced;
    return fetching_ahead(
        items.size(), kPlainAhead, [&](std::size_t i) { return prefetch(items[i], true, unpaced); },
        [&](std::size_t i) { return !pace.stop_now() && set_probes(items[i], unpaced); });
  }
  return fetching_ahead(
      items.size(), kPlainAhead, [&](std::size_t i) { return prefetch(items[i], true, pace); },
      [&](std::size_t i) { return set_probes(items[i], pace); });
}

template <class Pace>
bool SharedBloomFilter::contains_many(std::span<const SketchHashes> items, std::span<bool> answers,
                                      Pace& pace) const noexcept {
  if (n_hashes_ <= kProbesPerStep) {
    Unpaced unpaced;
    return items.size() == fetching_ahead(
        items.size(), kPlainAhead, [&](std::size_t i) { return prefetch(items[i], false, unpaced); },
        [&](std::size_t i) {
          answers[i] = *test_probes(items[i], unpaced);
          return !pace.stop_now();
        });
  }
  return items.size() == fetching_ahead(
      items.size(), kPlainAhead, [&](std::size_t i) { return prefetch(items[i], false, pace); },
      [&](std::size_t i) {
        const std::optional<bool> found = test_probes(items[i], pace);
        answers[i] = found.value_or(false);
        return found.has_value();
      });
}

void SharedBloomFilter::insert_many(std::span<const SketchHashes> items) noexcept {
  Unpaced pace;
  insert_many(items, pace);
}

void SharedBloomFilter::contains_many(std::span<const SketchHashes> items, std::span<bool> answers) const noexcept {
  Unpaced pace;
  contains_many(items, answers, pace);
}

void SharedBloomFilter::clear() noexcept {
  bits_.clear_all();
  observed_->record(kClear);
}

namespace {
double rate_of(std::uint64_t ones, std::uint64_t n_bits, std::uint32_t n_hashes) noexcept {
  if (ones == 0) return 0.0;
  return std::pow(static_cast<double>(ones) / static_cast<double>(n_bits), static_cast<double>(n_hashes));
}
}  // namespace

double SharedBloomFilter::false_positive_rate() const noexcept {
  return rate_of(bits_.count_ones(), n_bits_, n_hashes_);
}

// The paced forms, which with no Interrupt are the plain ones. An item's probes are
// paced one by one; its prefetch pass is then left out (a filter of so many hashes
// could not have all its lines in flight at once anyway).
bool SharedBloomFilter::insert_paced(const SketchHashes& h, const Interrupt& stop) noexcept {
  InterruptPacer pace(stop, kWordsPerLook);
  return set_probes(h, pace);
}

std::optional<bool> SharedBloomFilter::contains_paced(const SketchHashes& h, const Interrupt& stop) const noexcept {
  InterruptPacer pace(stop, kWordsPerLook);
  return test_probes(h, pace);
}

std::size_t SharedBloomFilter::insert_many(std::span<const SketchHashes> items, const Interrupt& stop) noexcept {
  return with_pace(stop, run_stride(n_hashes_), [&](auto& pace) { return insert_many(items, pace); });
}

bool SharedBloomFilter::contains_many(std::span<const SketchHashes> items, std::span<bool> answers,
                                      const Interrupt& stop) const noexcept {
  return with_pace(stop, run_stride(n_hashes_), [&](auto& pace) { return contains_many(items, answers, pace); });
}

bool SharedBloomFilter::clear(const Interrupt& stop) noexcept {
  if (!bits_.clear_all(stop)) return false;
  observed_->record(kClear);
  return true;
}

std::optional<double> SharedBloomFilter::false_positive_rate(const Interrupt& stop) const noexcept {
  const std::optional<std::uint64_t> ones = bits_.count_ones(stop);
  if (!ones) return std::nullopt;
  return rate_of(*ones, n_bits_, n_hashes_);
}

// ---- the blocked Bloom filter ------------------------------------------------------------

namespace {

bool config_fits(std::uint64_t bits, std::uint64_t hashes) noexcept {
  return SharedBlockedBloom::kBits.check(bits) && SharedBlockedBloom::kHashes.check(hashes);
}

void write_blocked_header(std::span<std::byte> m, std::uint64_t bits, std::uint32_t hashes) {
  store_u64(m, 8, file_kinds::ceil_div(bits, 512));
  store_u32(m, 16, hashes);
}

}  // namespace

std::expected<SharedBlockedBloom, BlockedBloomError> SharedBlockedBloom::create_or_attach(std::string_view path,
                                                                                         std::uint64_t bits,
                                                                                         std::uint32_t hashes) {
  if (!config_fits(bits, hashes)) return std::unexpected(BlockedBloomError::invalid_config());
  auto made = create_or_attach_checked(path, file_kinds::blocked_bloom(bits, hashes),
                                       [&](std::span<std::byte> m) { write_blocked_header(m, bits, hashes); });
  if (!made) return std::unexpected(attach_error_as<BlockedBloomError>(made.error()));
  return SharedBlockedBloom(std::move(*made), file_kinds::ceil_div(bits, 512), hashes);
}

std::expected<SharedBlockedBloom, BlockedBloomError> SharedBlockedBloom::open(std::string_view path,
                                                                             std::uint64_t bits,
                                                                             std::uint64_t hashes) {
  // No filter is made with no hashes: refused before the path is looked at. Bits of 0
  // ask for one block, as 1 to 512 do.
  if (!kHashes.check(hashes)) return std::unexpected(BlockedBloomError::layout_mismatch());
  if (bits == 0) bits = 1;
  auto mapped = open_existing(path, file_kinds::blocked_bloom(bits, hashes));
  if (!mapped) return std::unexpected(attach_error_as<BlockedBloomError>(mapped.error()));
  return SharedBlockedBloom(std::move(*mapped), file_kinds::ceil_div(bits, 512), static_cast<std::uint32_t>(hashes));
}

std::expected<SharedBlockedBloom, BlockedBloomError> SharedBlockedBloom::reset(std::string_view path,
                                                                              std::uint64_t bits,
                                                                              std::uint32_t hashes) {
  if (!config_fits(bits, hashes)) return std::unexpected(BlockedBloomError::invalid_config());
  const FileKind kind = file_kinds::blocked_bloom(bits, hashes);
  const std::uint64_t blocks = file_kinds::ceil_div(bits, 512);
  if (auto found = open_existing(path, kind)) {
    // This very geometry: emptied where it stands. The header stays as it is, so every
    // holder and attacher meanwhile sees a whole filter, only with fewer bits set.
    // A large one takes a while: the caller's interrupt may stop it, the bits before
    // cleared, as a stopped clear leaves them.
    SharedBlockedBloom filter(std::move(*found), blocks, hashes);
    if (!filter.clear(ambient_interrupt())) return std::unexpected(BlockedBloomError::io(IoErrorKind::Interrupted));
    return filter;
  }
  // Another geometry, or nothing there: a new file takes the path. A holder of the old
  // file keeps it, whole, rather than finding it cut short under its mapping.
  auto made = create_replacing(path, kind, [&](std::span<std::byte> m) { write_blocked_header(m, bits, hashes); });
  if (!made) return std::unexpected(attach_error_from_io<BlockedBloomError>(made.error()));
  auto checked = check_header(std::move(*made), kind);
  if (!checked) return std::unexpected(attach_error_as<BlockedBloomError>(checked.error()));
  return SharedBlockedBloom(std::move(*checked), blocks, hashes);
}

std::optional<BloomConfig> SharedBlockedBloom::suggest(std::uint64_t items, double p) noexcept {
  if (!counted(blocked_bits(items, p))) return std::nullopt;
  const double n = static_cast<double>(items == 0 ? 1 : items);
  const double m = blocked_optimum(items, p);
  const std::uint64_t bits = saturating_ceil(blocked_bits(items, p));
  const std::uint32_t h = rounded_u32(m / n * kLn2);  // from m, not the enlarged bit count
  return BloomConfig{bits <= 512 ? 512 : bits, h >= 2 ? h : 1};
}

std::uint64_t SharedBlockedBloom::most_suggested(double p) noexcept { return most_items(blocked_bits, p); }

template <class Pace>
bool SharedBlockedBloom::set_probes(const SketchHashes& h, Pace& pace) noexcept {
  std::uint64_t* words = block_of(h);
  bool stopped = false;
  blocked_bloom_probes(h.second, hashes_, [&](BlockProbe p) {
    set_bit(std::atomic_ref<std::uint64_t>(words[p.word]), std::uint64_t{1} << p.bit);
    return !(stopped = pace.stop_now());
  });
  if (stopped) return false;
  observed_->record(kInsert);
  return true;
}

// The first seven probes, which cost no hashing, are tested together without a branch
// each (an answer that stops at the first clear bit is the same answer); the counter
// probes past them, one fmix64 each, stop at the first clear bit.
template <class Pace>
std::optional<bool> SharedBlockedBloom::test_probes(const SketchHashes& h, Pace& pace) const noexcept {
  std::uint64_t* words = block_of(h);
  const auto bit_of = [&](BlockProbe p) {
    return (std::atomic_ref<std::uint64_t>(words[p.word]).load(std::memory_order_relaxed) >> p.bit) & 1;
  };
  std::uint64_t found = 1;
  std::uint32_t j = 0;
  bool stopped = false;
  blocked_bloom_probes(h.second, hashes_, [&](BlockProbe p) {
    found &= bit_of(p);
    if (pace.stop_now()) {
      stopped = true;
      return false;
    }
    return ++j < 7 || found != 0;
  });
  if (stopped) return std::nullopt;
  const bool all = found != 0;
  observed_->record(kContains, 0, all ? 0 : kObservedEmpty);
  return all;
}

template <class Pace>
std::size_t SharedBlockedBloom::insert_many(std::span<const SketchHashes> items, Pace& pace) noexcept {
  const auto fetch = [&](std::size_t i) {
    fetch_for_write(block_of(items[i]));
    return true;
  };
  if (hashes_ <= kProbesPerStep) {
    // Each item one step of the pace, its probes run as one call's are.
    Unpaced unpaced;
    return fetching_ahead(items.size(), kBlockedAhead, fetch,
                          [&](std::size_t i) { return !pace.stop_now() && set_probes(items[i], unpaced); });
  }
  return fetching_ahead(items.size(), kBlockedAhead, fetch, [&](std::size_t i) { return set_probes(items[i], pace); });
}

template <class Pace>
bool SharedBlockedBloom::contains_many(std::span<const SketchHashes> items, std::span<bool> answers,
                                       Pace& pace) const noexcept {
  const auto fetch = [&](std::size_t i) {
    fetch_for_read(block_of(items[i]));
    return true;
  };
  if (hashes_ <= kProbesPerStep) {
    Unpaced unpaced;
    return items.size() == fetching_ahead(items.size(), kBlockedAhead, fetch, [&](std::size_t i) {
      answers[i] = *test_probes(items[i], unpaced);
      return !pace.stop_now();
    });
  }
  return items.size() == fetching_ahead(items.size(), kBlockedAhead, fetch, [&](std::size_t i) {
    const std::optional<bool> found = test_probes(items[i], pace);
    answers[i] = found.value_or(false);
    return found.has_value();
  });
}

template <class Pace>
bool SharedBlockedBloom::clear(Pace& pace) noexcept {
  auto* words = reinterpret_cast<std::uint64_t*>(file_.base() + 64);
  for (std::uint64_t w = 0; w < 8 * blocks_; ++w) {
    std::atomic_ref<std::uint64_t>(words[w]).store(0, std::memory_order_relaxed);
    if (pace.stop_now()) return false;
  }
  return true;
}

void SharedBlockedBloom::insert(const SketchHashes& h) noexcept {
  Unpaced pace;
  set_probes(h, pace);
}
bool SharedBlockedBloom::contains(const SketchHashes& h) const noexcept {
  Unpaced pace;
  return *test_probes(h, pace);
}
void SharedBlockedBloom::insert_many(std::span<const SketchHashes> items) noexcept {
  Unpaced pace;
  insert_many(items, pace);
}
void SharedBlockedBloom::contains_many(std::span<const SketchHashes> items, std::span<bool> answers) const noexcept {
  Unpaced pace;
  contains_many(items, answers, pace);
}
void SharedBlockedBloom::clear() noexcept {
  Unpaced pace;
  clear(pace);
}

// The paced forms, which with no Interrupt are the plain ones.
bool SharedBlockedBloom::insert(const SketchHashes& h, const Interrupt& stop) noexcept {
  return with_pace(stop, kWordsPerLook, [&](auto& pace) { return set_probes(h, pace); });
}
std::optional<bool> SharedBlockedBloom::contains(const SketchHashes& h, const Interrupt& stop) const noexcept {
  return with_pace(stop, kWordsPerLook, [&](auto& pace) { return test_probes(h, pace); });
}
std::size_t SharedBlockedBloom::insert_many(std::span<const SketchHashes> items, const Interrupt& stop) noexcept {
  return with_pace(stop, run_stride(hashes_), [&](auto& pace) { return insert_many(items, pace); });
}
bool SharedBlockedBloom::contains_many(std::span<const SketchHashes> items, std::span<bool> answers,
                                       const Interrupt& stop) const noexcept {
  return with_pace(stop, run_stride(hashes_), [&](auto& pace) { return contains_many(items, answers, pace); });
}
bool SharedBlockedBloom::clear(const Interrupt& stop) noexcept {
  return with_pace(stop, kWordsPerLook, [&](auto& pace) { return clear(pace); });
}

}  // namespace quenlor
