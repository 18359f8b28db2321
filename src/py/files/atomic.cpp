// Python face of the atomic-cell file: `Atomic`.
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/files/atomic_cell.hpp"

namespace quenlor::py {
namespace {

using Fetch = AtomicHandle::Fetch;

PyResult<AtomicHandle> atomic_new(std::string_view path, std::uint64_t init) {
  auto made = AtomicCell::create_or_attach(path, 8, init);
  if (!made) return os_error("opening the atomic", made.error());
  return AtomicHandle(std::move(*made));
}

// The ordering named by `order`: a ValueError for an unknown name; an internal
// assertion failure for an ordering the operation cannot take, raised before the
// value is touched.
PyResult<MemoryOrdering> ordering_for(AtomicOpKind op, std::string_view order) {
  auto parsed = parse_memory_ordering(order);
  if (!parsed) {
    return value_error(std::string(order) +
                       " is not a memory ordering; use relaxed, acquire, release, acq_rel or seq_cst");
  }
  if (const char* refusal = refused_ordering(op, *parsed)) panic(refusal);
  return *parsed;
}

PyResult<std::uint64_t> atomic_load(AtomicHandle& self, std::string_view order) {
  auto o = ordering_for(AtomicOpKind::Load, order);
  if (!o) return std::unexpected(o.error());
  return self.load(*o);
}

PyResult<void> atomic_store(AtomicHandle& self, std::uint64_t value, std::string_view order) {
  auto o = ordering_for(AtomicOpKind::Store, order);
  if (!o) return std::unexpected(o.error());
  self.store(value, *o);
  return {};
}

PyResult<std::uint64_t> atomic_swap(AtomicHandle& self, std::uint64_t value, std::string_view order) {
  auto o = ordering_for(AtomicOpKind::ReadModifyWrite, order);
  if (!o) return std::unexpected(o.error());
  return self.swap(value, *o);
}

PyResult<std::uint64_t> atomic_compare_exchange(AtomicHandle& self, std::uint64_t expected, std::uint64_t desired,
                                                std::string_view order) {
  auto o = ordering_for(AtomicOpKind::CompareExchange, order);
  if (!o) return std::unexpected(o.error());
  return self.compare_exchange(expected, desired, *o);
}

template <Fetch Op>
PyResult<std::uint64_t> atomic_fetch(AtomicHandle& self, std::uint64_t value, std::string_view order) {
  auto o = ordering_for(AtomicOpKind::ReadModifyWrite, order);
  if (!o) return std::unexpected(o.error());
  return self.fetch(Op, value, *o);
}

PyResult<std::uint64_t> atomic_fetch_add_many(AtomicHandle& self, std::uint64_t count, std::uint64_t value,
                                              std::string_view order) {
  auto o = ordering_for(AtomicOpKind::ReadModifyWrite, order);
  if (!o) return std::unexpected(o.error());
  // A long batch lets the interpreter's other threads run meanwhile, and Ctrl-C
  // stops it between two additions.
  constexpr std::uint64_t kDetachFrom = 1 << 16;
  if (count < kDetachFrom) return self.fetch_add_many(count, value, *o);
  return interruptible([&](const Interrupt& stop) { return self.fetch_add_many(count, value, *o, stop); });
}

bool atomic_exit(AtomicHandle&) { return false; }

std::string atomic_repr(AtomicHandle& self) { return "<quenlor.Atomic value=" + std::to_string(self.peek()) + ">"; }

struct AtomicClass;
PyResult<Instance<AtomicClass>> atomic_open(std::string_view path);

struct AtomicClass {
  using Value = AtomicHandle;
  static constexpr const char* name = "Atomic";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<AtomicClass>& c) {
    c.doc("Atomic(path, init=0)\n--\n\n"
          "A 64-bit integer in a file every process maps.\n\n"
          "The constructor creates the file holding `init`, or attaches to the one\n"
          "already at `path` and leaves its value alone. Every method is one atomic\n"
          "instruction on the shared value, with a memory ordering named by `order`:\n"
          "relaxed, acquire, release, acq_rel or seq_cst.");
    c.constructor<&atomic_new>();
    c.static_method<&atomic_open>(
        "open(path)\n--\n\nAttach to an atomic that already exists, leaving its value alone.");
    c.method<&atomic_load>("load($self, order='seq_cst')\n--\n\nRead the value.");
    c.method<&atomic_store>(
        "store($self, value, order='seq_cst')\n--\n\n"
        "Write `value`, discarding whatever was there without reading it.");
    c.method<&atomic_swap>(
        "swap($self, value, order='seq_cst')\n--\n\n"
        "Write `value` and answer the previous value, in one atomic step.");
    c.method<&atomic_compare_exchange>(
        "compare_exchange($self, expected, new, order='seq_cst')\n--\n\n"
        "Write `new` only if the value equals `expected`; answer the previous value.\n\n"
        "The answer being `expected` is how a caller knows it won. A failed\n"
        "comparison reads with acquire ordering whatever `order` says.");
    c.method<&atomic_fetch<Fetch::Add>>(
        "fetch_add($self, value=1, order='seq_cst')\n--\n\n"
        "Add `value`, wrapping modulo 2**64; answer the previous value.");
    c.method<&atomic_fetch<Fetch::Sub>>(
        "fetch_sub($self, value=1, order='seq_cst')\n--\n\n"
        "Subtract `value`; answer the previous value. Taking more than the value\n"
        "holds wraps round to the top.");
    c.method<&atomic_fetch<Fetch::Or>>(
        "fetch_or($self, value, order='seq_cst')\n--\n\n"
        "Set every bit set in `value`; answer the previous value.");
    c.method<&atomic_fetch<Fetch::And>>(
        "fetch_and($self, value, order='seq_cst')\n--\n\n"
        "Clear every bit not set in `value`; answer the previous value.");
    c.method<&atomic_fetch<Fetch::Xor>>(
        "fetch_xor($self, value, order='seq_cst')\n--\n\n"
        "Flip every bit set in `value`; answer the previous value.");
    c.method<&atomic_fetch_add_many>(
        "fetch_add_many($self, count, value=1, order='seq_cst')\n--\n\n"
        "Add `value` `count` times, as separate atomic additions that other threads\n"
        "and processes may fall between; answer the previous value of the first\n"
        "addition (0 when `count` is 0). Spreads the cost of one call over many.\n"
        "A signal stops a long run between two additions (Ctrl-C raises\n"
        "KeyboardInterrupt); the additions made until then stay made.");
    add_observe(c);
    c.enter();
    c.method<&atomic_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Answer False: the mapping stays until the object is dropped, and an\n"
        "exception raised in the block passes through.");
    c.repr<&atomic_repr>();
  }
};

PyResult<Instance<AtomicClass>> atomic_open(std::string_view path) {
  auto made = AtomicCell::open(path, 8);
  if (!made) return os_error("attaching to the atomic", made.error());
  return Instance<AtomicClass>{AtomicHandle(std::move(*made))};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Atomic, quenlor::py::AtomicClass)
