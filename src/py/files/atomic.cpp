// Python face of the atomic-cell file: `Atomic`.
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/files/atomic_cell.hpp"

namespace quenlor::py {
namespace {

using Fetch = AtomicHandle::Fetch;

// The 8 is the width of the value in bytes. `atomic_open` passes the same number, so both ways in
// ask for the same cell.
PyResult<AtomicHandle> atomic_new(FsPath path, std::uint64_t init) {
  auto made = AtomicCell::create_or_attach(path, 8, init);
  if (!made) return os_error("opening the atomic", made.error());
  return AtomicHandle(std::move(*made));
}

// The `order` argument: a str, matched against the ordering words when it is
// converted (and its default once, when the class is made), together with the
// kinds of operation that refuse it. An unknown or refused word is reported by
// the body, so its error carries no argument note. Two words: it travels in
// registers.
struct OrderWord {
  PyObject* word = nullptr;  // the str, borrowed for the call: a refusal quotes it
  MemoryOrdering ordering = MemoryOrdering::SeqCst;
  // Starting with every bit set means `accepted_by` is false for any operation until a known word
  // clears it, so the methods need one test for both kinds of refusal and never look at `known`.
  std::uint8_t refused_by = 0xff;  // bit per AtomicOpKind; every bit for an unknown word
  bool known = false;

  // Each kind owns the bit at its enumerator's value: a kind numbered 2 owns 0b100. A kind
  // numbered 8 or more would be cut off by the eight-bit type.
  static constexpr std::uint8_t bit(AtomicOpKind op) { return std::uint8_t(1u << static_cast<unsigned>(op)); }
  bool accepted_by(AtomicOpKind op) const { return !(refused_by & bit(op)); }
};
// Stops the build when an added field makes the struct outgrow the two words.
static_assert(sizeof(OrderWord) == 16);

}  // namespace

// A specialization cannot be declared inside the unnamed namespace when its template lives outside
// it, so that namespace is closed above and opened again below.
template <>
struct Arg<OrderWord> {
  // Fails only for an argument that does not convert to text. A word that names no ordering still
  // converts, with `known` left false, and is refused later by the method that receives it.
  static bool convert(PyObject* o, OrderWord& out) {
    std::string_view text;
    if (!Arg<std::string_view>::convert(o, text)) return false;
    // Resets every field but the word to its default, so the early return for an unknown word
    // leaves all operations refused, whatever `out` held before.
    out = OrderWord{o};
    auto ordering = parse_memory_ordering(text);
    if (!ordering) return true;
    out.ordering = *ordering;
    out.known = true;
    // Cleared before the loop, which only ever sets bits.
    out.refused_by = 0;
    // Each kind is asked about once here, so a method call has a single bit to test. A kind added
    // to the enumeration must be added to this list as well, or its refused orderings would pass.
    for (auto op : {AtomicOpKind::Load, AtomicOpKind::Store, AtomicOpKind::ReadModifyWrite,
                    AtomicOpKind::CompareExchange}) {
      if (refused_ordering(op, *ordering)) out.refused_by |= OrderWord::bit(op);
    }
    return true;
  }
};

namespace {

// An unknown name, and an ordering the operation cannot take, are ValueErrors,
// raised before the value is touched.
[[gnu::cold]] std::unexpected<PendingError> refuse_order(AtomicOpKind op, const OrderWord& order) {
  if (!order.known) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(order.word, &n);  // already read once by the conversion
    // The length comes from Python and not from a search for the terminator, so a word with a zero
    // character in it is quoted whole.
    return value_error(std::string(text, static_cast<std::size_t>(n)) +
                       " is not a memory ordering; use relaxed, acquire, release, acq_rel or seq_cst");
  }
  // The word is known here, so its bit for `op` was set because `refused_ordering` had a text to
  // give; the same call now supplies that text.
  return value_error(refused_ordering(op, order.ordering));
}

PyResult<std::uint64_t> atomic_load(AtomicHandle& self, OrderWord order) {
  if (!order.accepted_by(AtomicOpKind::Load)) return refuse_order(AtomicOpKind::Load, order);
  return self.load(order.ordering);
}

PyResult<void> atomic_store(AtomicHandle& self, std::uint64_t value, OrderWord order) {
  if (!order.accepted_by(AtomicOpKind::Store)) return refuse_order(AtomicOpKind::Store, order);
  self.store(value, order.ordering);
  return {};
}

PyResult<std::uint64_t> atomic_swap(AtomicHandle& self, std::uint64_t value, OrderWord order) {
  if (!order.accepted_by(AtomicOpKind::ReadModifyWrite)) return refuse_order(AtomicOpKind::ReadModifyWrite, order);
  return self.swap(value, order.ordering);
}

// Answers the value found, whether or not the exchange happened. With 5 stored, expecting 5 and
// desiring 9 stores 9 and answers 5; expecting 4 also answers 5 but stores nothing. It has a
// refusal bit of its own, apart from the one that swap and the fetch operations share.
PyResult<std::uint64_t> atomic_compare_exchange(AtomicHandle& self, std::uint64_t expected, std::uint64_t desired,
                                                OrderWord order) {
  if (!order.accepted_by(AtomicOpKind::CompareExchange)) return refuse_order(AtomicOpKind::CompareExchange, order);
  return self.compare_exchange(expected, desired, order.ordering);
}

// Inlined into its trampoline: the call costs little more than the instruction.
template <Fetch Op>
[[gnu::always_inline]] inline PyResult<std::uint64_t> atomic_fetch(AtomicHandle& self, std::uint64_t value, OrderWord order) {
  // All the fetch operations share this one bit, since they differ only in the arithmetic chosen
  // by `Op`.
  if (!order.accepted_by(AtomicOpKind::ReadModifyWrite)) return refuse_order(AtomicOpKind::ReadModifyWrite, order);
  return self.fetch(Op, value, order.ordering);
}

PyResult<std::uint64_t> atomic_fetch_add_many(AtomicHandle& self, std::uint64_t count, std::uint64_t value,
                                              OrderWord order) {
  // Comes before the run is set up, so a refused ordering makes no addition at all.
  if (!order.accepted_by(AtomicOpKind::ReadModifyWrite)) return refuse_order(AtomicOpKind::ReadModifyWrite, order);
  const MemoryOrdering o = order.ordering;
  const ProducingRun run("fetch_add_many", count);
  // A short batch is done in one go, without the stop check that the long path passes to the core.
  if (!long_loop(count)) [[likely]] return run.ended(self.fetch_add_many(count, value, o), count);
  // A long batch lets the interpreter's other threads run meanwhile, and Ctrl-C
  // stops it between two additions, saying how many it made (`done`).
  std::uint64_t first = 0;
  // The lambda must answer how many additions were made, so the previous value leaves through
  // `first`, which is declared outside it. If a run of 1000000 is stopped after 300000, `added` is
  // 300000 and that is what the lambda returns.
  auto made = run_long_producing(run, [&](const Interrupt& stop) {
    std::uint64_t added = 0;
    first = self.fetch_add_many(count, value, o, stop, &added);
    return static_cast<std::size_t>(added);
  });
  // A stopped run ends here with its error and `first` is dropped; the additions already made are
  // not taken back.
  if (!made) return std::unexpected(made.error());
  return run.ended(first, count);
}

bool atomic_exit(AtomicHandle&) { return false; }

// Reads through `peek`, which takes no ordering, so printing the object involves no `order`
// argument.
std::string atomic_repr(AtomicHandle& self) { return "<quenlor.Atomic value=" + std::to_string(self.peek()) + ">"; }

// The class and `atomic_open` need each other: `define` takes the function's address, and the
// function answers an `Instance` of the class. Hence declaration, class, then body.
struct AtomicClass;
PyResult<Instance<AtomicClass>> atomic_open(FsPath path);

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
    // The signature says `new` where the C++ parameter is `desired`, because `new` is a keyword in
    // C++.
    c.method<&atomic_compare_exchange>(
        "compare_exchange($self, expected, new, order='seq_cst')\n--\n\n"
        "Write `new` only if the value equals `expected`; answer the previous value.\n\n"
        "The answer being `expected` is how a caller knows it won. A failed\n"
        "comparison reads with acquire ordering whatever `order` says.");
    // Adding and subtracting default to 1; the bitwise operations below have no default operand
    // and require `value`.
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
    // Registered as a producing run and not as a plain method, to go with the `ProducingRun` its
    // body reports through.
    c.producing_run<&atomic_fetch_add_many>(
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

PyResult<Instance<AtomicClass>> atomic_open(FsPath path) {
  auto made = AtomicCell::open(path, 8);
  if (!made) return os_error("attaching to the atomic", made.error());
  return Instance<AtomicClass>{AtomicHandle(std::move(*made))};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Atomic, quenlor::py::AtomicClass)
