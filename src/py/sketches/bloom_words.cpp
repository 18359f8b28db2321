// Python faces of the Bloom filters held in process memory: `TinyBloom` (one word,
// four bits per key) and `FineBloom` (four words, eight bits per key). Inserts take
// the object's exclusive borrow; everything else a shared one.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sketches/sketch_items.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/sketches/sketch_hashing.hpp"

namespace quenlor::py {
namespace {

// Implements two small Bloom filters that live entirely inside their Python objects, with no file
// behind them. A key is hashed to a mask; adding a key ORs its mask into the filter, and a lookup
// asks whether the whole mask is already there. The two value types supply `add` and `has`, and
// the `Words` template builds the Python-facing bodies once over either of them and its hash
// function. Runs of keys arrive as masks already hashed, so the loops here do only bit operations.
struct TinyBloomWord {
  std::uint64_t bits = 0;
  void add(std::uint64_t mask) noexcept { bits |= mask; }
  // The whole mask has to be present, not just part of it. With bits 0010 and mask 1010 the AND
  // gives 0010, which differs from the mask, so the key was never added.
  bool has(std::uint64_t mask) const noexcept { return (bits & mask) == mask; }
};

// Wraps the library type of the same name, which serves both as the stored filter and as the masks
// of one key. Inside this namespace the bare name means the wrapper, so the masks need the
// `sketch::` prefix.
struct FineBloomWords {
  sketch::FineBloomWords words{};
  void add(const sketch::FineBloomWords& masks) noexcept {
    for (std::size_t w = 0; w < 4; ++w) words[w] |= masks[w];
  }
  bool has(const sketch::FineBloomWords& masks) const noexcept {
    for (std::size_t w = 0; w < 4; ++w)
      if ((words[w] & masks[w]) != masks[w]) return false;
    return true;
  }
};

struct TinyBloomClass {
  using Value = TinyBloomWord;
  static constexpr const char* name = "TinyBloom";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<TinyBloomClass>& c);
};

struct FineBloomClass {
  using Value = FineBloomWords;
  static constexpr const char* name = "FineBloom";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<FineBloomClass>& c);
};

// The bodies both classes share, over their value type and key hash.
template <typename Filter, auto Hash>
struct Words {
  using Keys = HashedRun<Hash>;
  // Passing no keys and passing an empty run both give an empty filter. The filter is still a
  // local here, so filling it needs no borrow.
  static Filter make(std::optional<Keys> keys) {
    Filter f;
    if (keys)
      for (const auto& masks : keys->values) f.add(masks);
    return f;
  }
  static void insert(Filter& f, BytesRef key) { f.add(Hash(item_bytes(key))); }
  static PyResult<std::uint64_t> insert_many(Filter& f, Keys keys) {
    for (const auto& masks : keys.values) f.add(masks);
    const std::size_t n = keys.values.size();
    // The run is reported as ended with all `n` of `n` keys done, because the loop above has no
    // way to stop early or refuse a key. Repeated keys count each time.
    return ProducingRun("insert_many", n).ended(n, n, keys);
  }
  static bool contains(Filter& f, BytesRef key) { return f.has(Hash(item_bytes(key))); }
  static PyResult<NewRef> contains_many(Filter& f, Keys keys) {
    return answers(keys.values.size(), [&](std::size_t i) { return f.has(keys.values[i]); });
  }
};

using Tiny = Words<TinyBloomWord, &sketch::tiny_bloom_mask>;
using Fine = Words<FineBloomWords, &sketch::fine_bloom_masks>;

std::uint64_t tiny_bits(TinyBloomWord& f) { return f.bits; }
// This is not four times the number of keys: keys may share bits, so two keys with one bit in
// common set at most seven.
std::uint64_t tiny_set_bits(TinyBloomWord& f) { return static_cast<std::uint64_t>(std::popcount(f.bits)); }
Instance<TinyBloomClass> tiny_from_bits(std::uint64_t bits) { return {TinyBloomWord{bits}}; }
// Any u64 of keys has a rate (1.0 long before the end); past that width the note says so.
constexpr SizeRange kTinyKeys{"keys", 0, std::numeric_limits<std::uint64_t>::max(), "keys"};
using TinyKeys = Counted<std::uint64_t, kTinyKeys>;
double tiny_rate(TinyKeys keys) {
  // The usual Bloom estimate, (1 - e^(-kn/m))^k, with k = 4 bits per key and m = 64, 0.015625
  // being 1/64. For 8 keys the exponent is -0.5, e^-0.5 is about 0.607, and 0.393 to the fourth
  // power is about 0.024. No keys give exactly 0. The count becomes a double before it is
  // multiplied, so a huge one cannot wrap.
  return std::pow(1.0 - std::exp(static_cast<double>(keys) * -4.0 * 0.015625), 4.0);
}
std::string tiny_repr(TinyBloomWord& f) {
  return "<quenlor.TinyBloom " + std::to_string(std::popcount(f.bits)) + " of 64 bits set>";
}
std::string fine_repr(FineBloomWords&) { return "<quenlor.FineBloom>"; }

void TinyBloomClass::define(ClassBuilder<TinyBloomClass>& c) {
  c.doc("TinyBloom(keys=None)\n--\n\n"
        "A whole bloom filter in a single sixty-four bit word.\n\n"
        "Four bits per key in one machine word, which is small enough to sit\n"
        "beside a pointer and be read in the same cache line. That is what it\n"
        "is for: reject a lookup before following the pointer at all. False\n"
        "means the key was definitely never added; true means it probably was.\n\n"
        "About eight keys before the rate of wrong yeses climbs past a few\n"
        "percent. `TinyBloom.suggested_capacity` says so, and `false_positive_rate`\n"
        "works out the rate for any number of keys.");
  c.constructor<&Tiny::make>();
  // `add` is a plain read, OR and write on a word that is not atomic. Two inserts overlapping
  // under a shared borrow could lose one key's bits, and a lookup would then deny a key that was
  // added.
  c.method<&Tiny::insert, Borrow::Exclusive>(
      "insert($self, key)\n--\n\nAdd a key, setting its bits. Nothing can be taken out again, and\n"
      "the filter is only sixty-four bits wide, so the rate of wrong\nyeses climbs quickly past "
      "`suggested_capacity` keys.");
  c.producing_run<&Tiny::insert_many, Borrow::Exclusive>("insert_many($self, keys)\n--\n\nAdd a run of keys in one crossing.");
  c.method<&Tiny::contains>("contains($self, key)\n--\n\nAs `in`, spelled out.");
  c.method<&Tiny::contains_many>("contains_many($self, keys)\n--\n\nAsk about a run of keys in one crossing.");
  c.getter<&tiny_bits>("bits", "The whole filter as one number, which is how it travels beside a\n"
                               "value or through anything that carries an integer.");
  c.getter<&tiny_set_bits>("set_bits", "How many bits are set, which is how full it is.");
  c.static_method<&tiny_from_bits>("from_bits(bits)\n--\n\nRebuild a filter from the number `bits` gave.");
  c.static_method<&tiny_rate>(
      "false_positive_rate(keys)\n--\n\nThe share of wrong yeses to expect once `keys` keys are in,\n"
      "between zero and one.");
  // At eight keys `false_positive_rate` gives about 2.4 percent; at sixteen it is already about
  // 16.
  c.class_attr("suggested_capacity", 8);
  c.contains<&Tiny::contains>();
  c.repr<&tiny_repr>();
}

void FineBloomClass::define(ClassBuilder<FineBloomClass>& c) {
  c.doc("FineBloom(keys=None)\n--\n\n"
        "The same idea as `TinyBloom` in four words rather than one: eight bits per key in 256.");
  c.constructor<&Fine::make>();
  c.method<&Fine::insert, Borrow::Exclusive>(
      "insert($self, key)\n--\n\nAdd a key, setting its bits. Nothing can be taken out again, and\n"
      "the rate of wrong yeses climbs past `suggested_capacity` keys.");
  c.producing_run<&Fine::insert_many, Borrow::Exclusive>(
      "insert_many($self, keys)\n--\n\nAdd a run of keys in one crossing, and answer how many were handed\n"
      "in. Nothing here can refuse, so the count is always the length of\nthe sequence.");
  c.method<&Fine::contains>("contains($self, key)\n--\n\nAs `in`, spelled out.");
  c.method<&Fine::contains_many>(
      "contains_many($self, keys)\n--\n\nAsk about a run of keys in one crossing, answering one `True` or\n"
      "`False` per key in the order they were given.");
  // The same room per key as in `TinyBloom`: 256 bits over 32 keys and 64 bits over 8 keys both
  // leave eight bits for each.
  c.class_attr("suggested_capacity", 32);
  c.contains<&Fine::contains>();
  c.repr<&fine_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(TinyBloom, quenlor::py::TinyBloomClass)
QUENLOR_CLASS(FineBloom, quenlor::py::FineBloomClass)
