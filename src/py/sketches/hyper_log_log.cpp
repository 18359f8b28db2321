// Python face of the shared distinct counter: `HyperLogLog`.
#include <string>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "py/sketches/sketch_items.hpp"
#include "vrel/sketches/hyper_log_log.hpp"

namespace quenlor::py {
namespace {

// Binds a HyperLogLog counter in a mapped file to a Python class. The constructor checks the
// precision and creates or attaches, and `open` only attaches. Inserts change the shared
// registers, from which the estimate is worked out. Only the run insert has an interruptible form,
// since its length is set by the caller; the file errors of opening and flushing become `OSError`.
struct HyperLogLogClass {
  using Value = SharedHyperLogLog;
  static constexpr const char* name = "HyperLogLog";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<HyperLogLogClass>& c);
};

using HllItems = HashedRun<&hll_item_hash, &sketch::first_hash_two>;
using Precision = Counted<std::uint8_t, SharedHyperLogLog::kPrecision>;

PyResult<SharedHyperLogLog> hll_new(FsPath path, Precision precision) {
  // Both limits are themselves allowed. The precision is an exponent, so each step up doubles the
  // registers: 14 gives 16384 and 15 gives 32768.
  if (precision < SharedHyperLogLog::kMinPrecision || precision > SharedHyperLogLog::kMaxPrecision) {
    // The text is built from the same constants as the test, so the message follows if the range
    // changes.
    return count_refused("precision must lie between " + std::to_string(SharedHyperLogLog::kMinPrecision) + " and " +
                             std::to_string(SharedHyperLogLog::kMaxPrecision),
                         SharedHyperLogLog::kPrecision, precision);
  }
  auto made = SharedHyperLogLog::create_or_attach(path, precision);
  if (!made) return os_error("opening the counter", made.error());
  return std::move(*made);
}

// Passes the precision on unchecked by the range test above, as nothing is created here and `open`
// decides whether it fits the file.
PyResult<Instance<HyperLogLogClass>> hll_open(FsPath path, Precision precision) {
  auto made = SharedHyperLogLog::open(path, precision);
  if (!made) return os_error("attaching to the counter", made.error());
  return Instance<HyperLogLogClass>{std::move(*made)};
}

// One item touches one register whatever the precision, so this needs neither the long-loop test
// nor the error result of the count-min sketch's insert.
void hll_insert(SharedHyperLogLog& h, BytesRef item) { h.insert(item_bytes(item)); }
// A long run stops on Ctrl-C (producing_loop), the items before it in.
PyResult<std::uint64_t> hll_insert_many(SharedHyperLogLog& h, HllItems items) {
  const std::size_t n = items.values.size();
  // The step count is the number of items alone, with no depth to multiply by, as each item costs
  // one register.
  auto done = producing_loop(
      ProducingRun("insert_many", items.values.size()), items.values.size(),
      [&] { h.insert_many(items.values, Interrupt{}); },
      [&](const Interrupt& stop) { return h.insert_many(items.values, stop); }, items);
  if (!done) return std::unexpected(done.error());
  // This is the length of the run, not the number of new items: a, a, b answers 3 though only two
  // are distinct.
  return n;
}
std::uint64_t hll_estimate(SharedHyperLogLog& h) { return h.estimate(); }
// Needs no Ctrl-C path: the constructor's upper limit on the precision bounds the registers to
// zero, while a count-min sketch grows with its depth and width.
void hll_reset(SharedHyperLogLog& h) { h.reset(); }
PyResult<void> hll_flush(SharedHyperLogLog& h) {
  if (auto done = h.flush(); !done) return os_error("flushing", done.error());
  return {};
}
std::uint64_t hll_precision(SharedHyperLogLog& h) { return h.precision(); }
std::uint64_t hll_n_registers(SharedHyperLogLog& h) { return h.n_registers(); }
// Works out an estimate each time it is printed. A counter of precision 14 that estimates 3 reads
// `<quenlor.HyperLogLog precision=14 about 3 distinct>`.
std::string hll_repr(SharedHyperLogLog& h) {
  return "<quenlor.HyperLogLog precision=" + std::to_string(h.precision()) + " about " +
         std::to_string(h.estimate()) + " distinct>";
}

void HyperLogLogClass::define(ClassBuilder<HyperLogLogClass>& c) {
  // The default of 14 is written in two signature texts, here and in `open`; both have to agree
  // with the default the argument really takes.
  c.doc("HyperLogLog(path, precision=14)\n--\n\n"
        "A HyperLogLog in a mapped file: it counts how many distinct items it\n"
        "has seen, in a fixed amount of memory, without keeping any of them.");
  c.constructor<&hll_new>();
  c.static_method<&hll_open>(
      "open(path, precision=14)\n--\n\n"
      "Attach to a counter that already exists, raising `OSError` when it\n"
      "does not. `precision` must be the one the counter was created with,\n"
      "because it sets how many registers the file holds.");
  c.method<&hll_insert>(
      "insert($self, item)\n--\n\n"
      "Record having seen `item`.\n\n"
      "The item is not stored: it is hashed into one register and thrown\n"
      "away, so inserting the same item twice changes nothing.");
  c.producing_run<&hll_insert_many>(
      "insert_many($self, items)\n--\n\n"
      "Insert a run of items in one crossing, which is what this\n"
      "structure is usually fed: a stream rather than single items.");
  c.method<&hll_estimate>(
      "estimate($self)\n--\n\n"
      "How many distinct items it estimates it has seen.\n\n"
      "This is an estimate, not a count: its error shrinks as the\n"
      "precision grows.");
  c.method<&hll_reset>(
      "reset($self)\n--\n\n"
      "Zero every register, so the counter is empty again and `estimate`\n"
      "answers nothing seen. Every process mapping the file sees it.");
  c.method<&hll_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file,\n"
      "and wait for it. Another process mapping the same file sees the\n"
      "registers without this; flushing is about surviving a machine that\n"
      "stops.");
  c.getter<&hll_precision>("precision", "The precision: the counter has 2**precision registers.");
  // With one byte a register, precision 14 means 16384 bytes of registers.
  c.getter<&hll_n_registers>("n_registers", "How many one-byte registers the counter has.");
  add_observe(c);
  c.repr<&hll_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(HyperLogLog, quenlor::py::HyperLogLogClass)
