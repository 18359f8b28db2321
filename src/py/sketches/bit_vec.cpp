// Python face of the shared bit vector: `BitVec`.
#include <string>

#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/sketches/shared_bloom_filter.hpp"

namespace quenlor::py {
namespace {

// Binds a bit vector kept in a mapped file to Python as a thin layer over `SharedBitVec`, which
// holds the bits. The constructor or `open` yields the object; after that the bit operations pass
// their index straight down and turn a failure into an `OSError` that says what was being tried.
// `define` hands these functions to the class builder as template arguments, so one of them is
// reachable from Python only once it is listed there.
struct BitVecClass {
  using Value = SharedBitVec;
  static constexpr const char* name = "BitVec";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<BitVecClass>& c);
};

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr const SizeRange& kCapacityBits = SharedBitVec::kCapacityBits;
using CapacityBits = Counted<std::uint64_t, SharedBitVec::kCapacityBits>;

PyResult<SharedBitVec> bit_vec_new(FsPath path, CapacityBits capacity_bits) {
  // Zero is refused before the file is touched, with the accepted range passed along for the
  // message. `bit_vec_open` has no such test in its body and leaves the count to
  // `SharedBitVec::open`.
  if (capacity_bits == 0) return count_refused("capacity_bits must be at least one", kCapacityBits, 0);
  auto made = SharedBitVec::create_or_attach(path, capacity_bits);
  if (!made) return os_error("opening the bit vector", made.error());
  return std::move(*made);
}

PyResult<Instance<BitVecClass>> bit_vec_open(FsPath path, CapacityBits capacity_bits) {
  auto made = SharedBitVec::open(path, capacity_bits);
  if (!made) return os_error("attaching to the bit vector", made.error());
  return Instance<BitVecClass>{std::move(*made)};
}

PyResult<bool> bit_vec_get(SharedBitVec& v, std::uint64_t index) {
  auto on = v.get(index);
  if (!on) return os_error("reading a bit", on.error());
  return *on;
}
PyResult<bool> bit_vec_set(SharedBitVec& v, std::uint64_t index) {
  auto was = v.set(index);
  if (!was) return os_error("setting a bit", was.error());
  return *was;
}
PyResult<bool> bit_vec_clear(SharedBitVec& v, std::uint64_t index) {
  auto was = v.clear(index);
  if (!was) return os_error("clearing a bit", was.error());
  return *was;
}
PyResult<bool> bit_vec_toggle(SharedBitVec& v, std::uint64_t index) {
  auto now = v.toggle(index);
  if (!now) return os_error("toggling a bit", now.error());
  // The new value: toggling a bit that was off answers True, where `set` on the same bit answers
  // False.
  return *now;
}
// A range of many words is a long walk: Ctrl-C stops it (interruptible_loop).
PyResult<void> bit_vec_set_range(SharedBitVec& v, std::uint64_t lo, std::uint64_t hi) {
  // Either answers whether the range was set to its end: stopped, the call answers the
  // signal handler's exception instead.
  auto ran = interruptible_loop(
      hi > lo ? (hi - lo) / 64 : 0, [&] { return v.set_range(lo, hi, Interrupt{}); },
      [&](const Interrupt& stop) { return v.set_range(lo, hi, stop); });
  // Two results are nested here and must be read from the outside in. The outer one is the loop's,
  // whose error is already a Python one and is passed on as it stands; the inner one is the
  // vector's and still has to become an `OSError`. Reading the inner one first would dereference
  // an outer result that holds no value.
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return os_error("setting a range", ran->error());
  return {};
}
std::uint64_t bit_vec_capacity(SharedBitVec& v) { return v.capacity_bits(); }
std::string bit_vec_repr(SharedBitVec& v) { return "<quenlor.BitVec " + std::to_string(v.capacity_bits()) + " bits>"; }

void BitVecClass::define(ClassBuilder<BitVecClass>& c) {
  c.doc("BitVec(path, capacity_bits)\n--\n\nA bit vector in a mapped file, addressed by bit index.");
  c.constructor<&bit_vec_new>();
  c.static_method<&bit_vec_open>(
      "open(path, capacity_bits)\n--\n\n"
      "Attach to a bit vector that already exists, raising `OSError` when it does not. `capacity_bits` must be "
      "the one it was created with.");
  c.method<&bit_vec_get>(
      "get($self, index)\n--\n\nWhether bit `index` is set, without changing it. An index past the capacity is an "
      "`OSError`.");
  c.method<&bit_vec_set>("set($self, index)\n--\n\nSet bit `index` and report what it was.");
  c.method<&bit_vec_clear>("clear($self, index)\n--\n\nClear bit `index` and report what it was.");
  c.method<&bit_vec_toggle>(
      "toggle($self, index)\n--\n\nFlip bit `index` and report what it now is.\n\n"
      "Unlike `set` and `clear`, which report the value they replaced, a toggle reports the value it landed on.");
  // An empty or reversed range counts as zero steps, because `hi - lo` would wrap in unsigned
  // arithmetic; from 0 to 640 it counts ten, one for each 64 bits.
  c.method<&bit_vec_set_range>(
      "set_range($self, lo, hi)\n--\n\n"
      "Set every bit from `lo` up to but not including `hi`, in one call rather than one per bit.");
  c.getter<&bit_vec_capacity>("capacity_bits", "How many bits the vector holds.");
  c.getitem<&bit_vec_get>();
  // The length is the capacity, not the number of bits set: a vector of 128 bits has length 128
  // even with every bit clear.
  c.len<&bit_vec_capacity>();
  add_observe(c);
  c.repr<&bit_vec_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(BitVec, quenlor::py::BitVecClass)
