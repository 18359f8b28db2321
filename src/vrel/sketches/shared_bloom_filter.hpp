// Shared bit sets and the Bloom filters on them, each in mapped files every process
// may create, attach and change at once. Nothing is locked: a bit changes by one
// atomic read-modify-write of its 64-bit word.
//
// Bit-vector file "ZRBVEC 1" (SharedBitVec; also a BloomFilter's "<path>.bits.bin"):
//   0 u64 magic   8 u64 capacity_bits   16 u64 word count = ceil(bits / 64)
//   64 u64 words: bit i in word i / 64 at position i % 64
// Bloom header "ZRBLOOM1" ("<path>.bloom.bin", 64 bytes): 8 u64 n_bits, 16 u32 n_hashes.
// Blocked filter "BPLOOMB1": 8 u64 blocks, 16 u32 hashes; 64-byte blocks from 64, each
//   eight words; every bit of one item lies in one block (one cache line).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/sketches/sketch_hashing.hpp"

namespace quenlor {

struct BitVecError {
  enum class Code : std::uint8_t { OutOfBounds, LayoutMismatch, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static BitVecError out_of_bounds() { return {Code::OutOfBounds, IoErrorKind::Other}; }
  static BitVecError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static BitVecError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const BitVecError&) const = default;
  std::string debug() const;
};

class SharedBitVec {
 public:
  enum Op : std::uint16_t { kSet = 1, kClear = 2, kGet = 3, kToggle = 4, kSetRange = 5, kCountOnes = 6 };
  static constexpr SizeRange kCapacityBits{"capacity_bits", 1, std::numeric_limits<std::uint64_t>::max(), "bits"};

  static std::expected<SharedBitVec, BitVecError> create_or_attach(std::string_view path, std::uint64_t capacity_bits);
  static std::expected<SharedBitVec, BitVecError> open(std::string_view path, std::uint64_t capacity_bits);

  // OutOfBounds for an index at or past the capacity; nothing changes then.
  std::expected<bool, BitVecError> get(std::uint64_t i) const noexcept;
  std::expected<bool, BitVecError> set(std::uint64_t i) noexcept;     // the bit before
  std::expected<bool, BitVecError> clear(std::uint64_t i) noexcept;   // the bit before
  std::expected<bool, BitVecError> toggle(std::uint64_t i) noexcept;  // the bit after
  // Bits lo up to but not including hi; OutOfBounds when hi < lo or hi > capacity.
  std::expected<void, BitVecError> set_range(std::uint64_t lo, std::uint64_t hi) noexcept;
  std::uint64_t count_ones() const noexcept;
  // Every word to zero, one atomic store each (not one atomic step).
  void clear_all() noexcept;
  // The same walks, which a vector of many words makes long, stopped by `stop` between
  // two words: set_range then answers false (the words before stay set), count_ones
  // nothing, clear_all false (the words before stay cleared).
  std::expected<bool, BitVecError> set_range(std::uint64_t lo, std::uint64_t hi, const Interrupt& stop) noexcept;
  std::optional<std::uint64_t> count_ones(const Interrupt& stop) const noexcept;
  bool clear_all(const Interrupt& stop) noexcept;

  std::uint64_t capacity_bits() const noexcept { return capacity_bits_; }
  std::uint64_t word_count() const noexcept { return words_; }
  // Word w (below word_count()).
  std::atomic_ref<std::uint64_t> word(std::uint64_t w) const noexcept { return std::atomic_ref<std::uint64_t>(*word_at(w)); }
  std::uint64_t* word_at(std::uint64_t w) const noexcept { return reinterpret_cast<std::uint64_t*>(file_.base() + 64) + w; }
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedBitVec(MappedFile file, std::uint64_t capacity_bits)
      : observed_(make_observed()), file_(std::move(file)), capacity_bits_(capacity_bits),
        words_(capacity_bits / 64 + (capacity_bits % 64 != 0)) {}
  template <typename Update>
  std::expected<std::uint64_t, BitVecError> update(std::uint64_t i, Op op, Update next) noexcept;
  template <class Pace>
  std::expected<bool, BitVecError> set_range(std::uint64_t lo, std::uint64_t hi, Pace& pace) noexcept;
  template <class Pace>
  std::optional<std::uint64_t> count_ones(Pace& pace) const noexcept;
  template <class Pace>
  bool clear_all(Pace& pace) noexcept;

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint64_t capacity_bits_;
  std::uint64_t words_;  // ceil(capacity / 64), as the header check confirmed
};

struct BloomError {
  enum class Code : std::uint8_t { BitVec, LayoutMismatch, IoError, InvalidConfig };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;
  BitVecError bits{};  // the bit file's failure, for Code::BitVec

  static BloomError bit_vec(BitVecError e) { return {Code::BitVec, IoErrorKind::Other, e}; }
  static BloomError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other, {}}; }
  static BloomError io(IoErrorKind k) { return {Code::IoError, k, {}}; }
  static BloomError invalid_config() { return {Code::InvalidConfig, IoErrorKind::Other, {}}; }
  bool operator==(const BloomError&) const = default;
  std::string debug() const;
};

struct BloomConfig {
  std::uint64_t bits = 0;
  std::uint32_t hashes = 0;
  bool operator==(const BloomConfig&) const = default;
};

// A plain Bloom filter: a 64-byte header file fixing the geometry and a bit-vector
// file of n_bits bits, both named from the caller's path ("<path>.bloom.bin",
// "<path>.bits.bin"); nothing is made at the path itself.
class SharedBloomFilter {
 public:
  enum Op : std::uint16_t { kInsert = 1, kContains = 2, kClear = 3 };
  // What the header's fields hold. A file of a bit count past the file system's largest
  // file is refused by the system.
  static constexpr SizeRange kBits{"n_bits", 1, std::numeric_limits<std::uint64_t>::max(), "bits"};
  static constexpr SizeRange kHashes{"n_hashes", 1, std::numeric_limits<std::uint32_t>::max(), "hashes"};

  static std::expected<SharedBloomFilter, BloomError> create_or_attach(std::string_view path, std::uint64_t n_bits,
                                                                       std::uint32_t n_hashes);
  static std::expected<SharedBloomFilter, BloomError> open(std::string_view path, std::uint64_t n_bits,
                                                           std::uint64_t n_hashes);
  // The bits and hashes for n items at false-positive rate p (n >= 1, 0 < p < 1); none
  // past most_suggested(p), whose bits a 64-bit count cannot hold.
  static std::optional<BloomConfig> suggest_config(std::uint64_t n_items, double p) noexcept;
  // The most items suggest_config sizes a filter for at rate p.
  static std::uint64_t most_suggested(double p) noexcept;

  void insert(const sketch::SketchHashes& h) noexcept;
  bool contains(const sketch::SketchHashes& h) const noexcept {
    Unpaced pace;
    return *test_probes(h, pace);
  }
  void insert(std::span<const std::uint8_t> item) noexcept { insert(sketch::sketch_hashes(item)); }
  bool contains(std::span<const std::uint8_t> item) const noexcept { return contains(sketch::sketch_hashes(item)); }
  // A run of items in order, as one call each would; answers[i] for items[i].
  void insert_many(std::span<const sketch::SketchHashes> items) noexcept;
  void contains_many(std::span<const sketch::SketchHashes> items, std::span<bool> answers) const noexcept;
  void clear() noexcept;
  double false_positive_rate() const noexcept;

  // The same calls, which many hashes or many words make long, stopped by `stop`
  // between two probes or two words (with no Interrupt set, the calls above). Stopped,
  // an insert or a clear answers false with the bits before set or cleared, as one that
  // overlaps a clear leaves them; a run of inserts answers how many of its items it set
  // whole (all unless stopped); a lookup, a run's and the rate answer nothing.
  // Inline where no Interrupt is set, as the calls above are.
  bool insert(const sketch::SketchHashes& h, const Interrupt& stop) noexcept {
    if (!stop) [[likely]] {
      insert(h);
      return true;
    }
    return insert_paced(h, stop);
  }
  std::optional<bool> contains(const sketch::SketchHashes& h, const Interrupt& stop) const noexcept {
    if (!stop) [[likely]] return contains(h);
    return contains_paced(h, stop);
  }
  std::size_t insert_many(std::span<const sketch::SketchHashes> items, const Interrupt& stop) noexcept;
  bool contains_many(std::span<const sketch::SketchHashes> items, std::span<bool> answers,
                     const Interrupt& stop) const noexcept;
  bool clear(const Interrupt& stop) noexcept;
  std::optional<double> false_positive_rate(const Interrupt& stop) const noexcept;

  std::uint64_t n_bits() const noexcept { return n_bits_; }
  std::uint32_t n_hashes() const noexcept { return n_hashes_; }
  const SharedBitVec& bit_vec() const noexcept { return bits_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedBloomFilter(MappedFile header, SharedBitVec bits, std::uint64_t n_bits, std::uint32_t n_hashes)
      : observed_(make_observed()), header_(std::move(header)), bits_(std::move(bits)), n_bits_(n_bits),
        n_hashes_(n_hashes) {}
  // The loops over an item's probes, paced by `pace` (Unpaced, or an InterruptPacer):
  // false, or nothing, when it stopped them.
  // Asks for the line of every probe of an item, ahead of the probes themselves.
  template <class Pace>
  bool prefetch(const sketch::SketchHashes& h, bool for_write, Pace& pace) const noexcept;
  template <class Pace>
  bool set_probes(const sketch::SketchHashes& h, Pace& pace) noexcept;  // insert, the lines already asked for
  // Inline, with the geometry held in registers: the probes are most of a lookup.
  template <class Pace>
  std::optional<bool> test_probes(const sketch::SketchHashes& h, Pace& pace) const noexcept {
    const std::uint64_t n_bits = n_bits_, step = h.second;
    std::uint64_t* const words = bits_.word_at(0);
    std::uint64_t g = h.first;
    for (std::uint32_t left = n_hashes_; left != 0; --left, g += step) {
      const std::uint64_t p = sketch::fast_range(g, n_bits);
      if (!((std::atomic_ref<std::uint64_t>(words[p / 64]).load(std::memory_order_relaxed) >> (p % 64)) & 1)) {
        observed_->record(kContains, 0, kObservedEmpty);
        return false;
      }
      if (pace.stop_now()) return std::nullopt;
    }
    observed_->record(kContains);
    return true;
  }
  template <class Pace>
  std::size_t insert_many(std::span<const sketch::SketchHashes> items, Pace& pace) noexcept;
  template <class Pace>
  bool contains_many(std::span<const sketch::SketchHashes> items, std::span<bool> answers, Pace& pace) const noexcept;
  bool insert_paced(const sketch::SketchHashes& h, const Interrupt& stop) noexcept;
  std::optional<bool> contains_paced(const sketch::SketchHashes& h, const Interrupt& stop) const noexcept;

  ObservedPtr observed_;
  MappedFile header_;
  SharedBitVec bits_;
  std::uint64_t n_bits_;
  std::uint32_t n_hashes_;
};

struct BlockedBloomError {
  enum class Code : std::uint8_t { IoError, LayoutMismatch, InvalidConfig };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static BlockedBloomError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static BlockedBloomError io(IoErrorKind k) { return {Code::IoError, k}; }
  static BlockedBloomError invalid_config() { return {Code::InvalidConfig, IoErrorKind::Other}; }
  bool operator==(const BlockedBloomError&) const = default;
  std::string debug() const;
};

// One probe of a blocked filter: word (0..7) of the item's block and bit (0..63).
struct BlockProbe {
  std::uint8_t word = 0;
  std::uint8_t bit = 0;
  bool operator==(const BlockProbe&) const = default;
};

// The probes of an item's second hash c: the first seven from nine bits of c each
// (six for the bit, three for the word), any further ones from a counter through fmix64.
// `visit(BlockProbe)` answers false to stop early.
template <typename Visit>
constexpr void blocked_bloom_probes(std::uint64_t c, std::uint32_t hashes, Visit visit) {
  const std::uint32_t direct = hashes < 7 ? hashes : 7;
#pragma GCC unroll 7
  for (std::uint32_t j = 0; j < direct; ++j) {
    const std::uint64_t nine = c >> (9 * j);
    if (!visit(BlockProbe{static_cast<std::uint8_t>((nine >> 6) & 7), static_cast<std::uint8_t>(nine & 63)})) return;
  }
  std::uint64_t x = c + 0x538454127B096493ULL;
  for (std::uint32_t j = 7; j < hashes; ++j) {
    const std::uint64_t g = sketch::fmix64(x);
    if (!visit(BlockProbe{static_cast<std::uint8_t>((g >> 6) & 7), static_cast<std::uint8_t>(g & 63)})) return;
    x += 0x9E3779B97F4A7C15ULL;
  }
}

class SharedBlockedBloom {
 public:
  enum Op : std::uint16_t { kInsert = 1, kContains = 2 };
  static constexpr SizeRange kBits{"bits", 1, std::numeric_limits<std::uint64_t>::max(), "bits"};
  // An attach takes 0 too, meaning one block as 1 to 512 do.
  static constexpr SizeRange kOpenBits{"bits", 0, kBits.most, "bits"};
  static constexpr SizeRange kHashes{"hashes", 1, std::numeric_limits<std::uint32_t>::max(), "hashes"};

  // blocks = ceil(bits / 512); InvalidConfig for a zero bits or hashes.
  static std::expected<SharedBlockedBloom, BlockedBloomError> create_or_attach(std::string_view path,
                                                                               std::uint64_t bits,
                                                                               std::uint32_t hashes);
  // Attach only; bits 0 means one block.
  static std::expected<SharedBlockedBloom, BlockedBloomError> open(std::string_view path, std::uint64_t bits,
                                                                   std::uint64_t hashes);
  // Empties the filter at `path` and remakes it at this size. A filter of this very
  // geometry is emptied where it stands (every holder sees it empty); anything else is
  // replaced by a new file, so a holder of the old one keeps it whole and never
  // faults (a link or a file that is no filter is refused and left alone).
  static std::expected<SharedBlockedBloom, BlockedBloomError> reset(std::string_view path, std::uint64_t bits,
                                                                    std::uint32_t hashes);
  // The same for a blocked filter (a sixth more bits, in whole blocks); none past
  // most_suggested(p).
  static std::optional<BloomConfig> suggest(std::uint64_t items, double p) noexcept;
  static std::uint64_t most_suggested(double p) noexcept;

  void insert(const sketch::SketchHashes& h) noexcept;
  bool contains(const sketch::SketchHashes& h) const noexcept;
  void insert(std::span<const std::uint8_t> item) noexcept { insert(sketch::sketch_hashes(item)); }
  bool contains(std::span<const std::uint8_t> item) const noexcept { return contains(sketch::sketch_hashes(item)); }
  // A run of items in order, as one call each would; answers[i] for items[i].
  void insert_many(std::span<const sketch::SketchHashes> items) noexcept;
  void contains_many(std::span<const sketch::SketchHashes> items, std::span<bool> answers) const noexcept;
  void clear() noexcept;

  // The same calls stopped by `stop` between two probes or two words, as a plain
  // filter's paced calls are (SharedBloomFilter).
  bool insert(const sketch::SketchHashes& h, const Interrupt& stop) noexcept;
  std::optional<bool> contains(const sketch::SketchHashes& h, const Interrupt& stop) const noexcept;
  std::size_t insert_many(std::span<const sketch::SketchHashes> items, const Interrupt& stop) noexcept;
  bool contains_many(std::span<const sketch::SketchHashes> items, std::span<bool> answers,
                     const Interrupt& stop) const noexcept;
  bool clear(const Interrupt& stop) noexcept;

  std::uint64_t blocks() const noexcept { return blocks_; }
  std::uint32_t hashes() const noexcept { return hashes_; }
  const MappedFile& mapping() const noexcept { return file_; }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedBlockedBloom(MappedFile file, std::uint64_t blocks, std::uint32_t hashes)
      : observed_(make_observed()), file_(std::move(file)), blocks_(blocks), hashes_(hashes) {}
  std::uint64_t* block(std::uint64_t b) const noexcept {
    return reinterpret_cast<std::uint64_t*>(file_.base() + 64 + 64 * b);
  }
  std::uint64_t* block_of(const sketch::SketchHashes& h) const noexcept { return block(sketch::fast_range(h.first, blocks_)); }
  // The loops, paced by `pace` (Unpaced, or an InterruptPacer): false, or nothing, when
  // it stopped them.
  template <class Pace>
  bool set_probes(const sketch::SketchHashes& h, Pace& pace) noexcept;
  template <class Pace>
  std::optional<bool> test_probes(const sketch::SketchHashes& h, Pace& pace) const noexcept;
  template <class Pace>
  std::size_t insert_many(std::span<const sketch::SketchHashes> items, Pace& pace) noexcept;
  template <class Pace>
  bool contains_many(std::span<const sketch::SketchHashes> items, std::span<bool> answers, Pace& pace) const noexcept;
  template <class Pace>
  bool clear(Pace& pace) noexcept;

  ObservedPtr observed_;
  MappedFile file_;
  std::uint64_t blocks_;
  std::uint32_t hashes_;
};

}  // namespace quenlor
