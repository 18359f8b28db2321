// Python face of the stack file: `Stack`.
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/options.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/rings/element_bytes.hpp"
#include "vrel/rings/raw_treiber_stack.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, TreiberStack::kCapacity>;
using ElementSize = Counted<std::uint64_t, TreiberStack::kElementSize>;
using Alignment = Counted<std::uint64_t, TreiberStack::kAlignment>;

// Views the same memory under another type, without a copy, so the result is good for no longer
// than the item's own bytes.
std::span<const std::byte> as_bytes(std::span<const std::uint8_t> item) {
  return {reinterpret_cast<const std::byte*>(item.data()), item.size()};
}

// The checks the constructor and `open` share, in their order; a file length that
// cannot be is left to each, since they refuse it differently.
PyResult<StackLayout> checked_layout(std::uint64_t capacity, std::uint64_t element_size, std::uint64_t alignment,
                                     std::uint64_t tag) {
  using S = TreiberStack;
  // The order decides which fault is named when there are several. A zero capacity is reported
  // ahead of a bad element size or alignment, while a capacity that is too large is reported after
  // them.
  if (capacity == 0) return count_refused("capacity must be at least one", S::kCapacity, capacity);
  if (auto ok = check_element_layout(element_size, alignment, S::kElementSize, S::kAlignment); !ok) {
    return std::unexpected(ok.error());
  }
  // kMaxCapacity itself is accepted; one more is refused.
  if (capacity > S::kMaxCapacity) return count_refused("capacity must be < u32::MAX", S::kCapacity, capacity);
  return StackLayout{capacity, element_size, alignment, tag};
}

PyResult<TreiberStack> stack_new(FsPath path, Capacity capacity, ElementSize element_size,
                                 Alignment alignment, std::uint64_t tag) {
  auto layout = checked_layout(capacity, element_size, alignment, tag);
  if (!layout) return std::unexpected(layout.error());
  // The layout has passed checked_layout by now, so arguments refused there leave no file behind.
  // A refusal from here on comes from the stack and is raised by os_error.
  auto made = TreiberStack::create_or_attach(path, *layout);
  if (!made) return os_error("opening the stack", made.error());
  return std::move(*made);
}

// stack_open names this class in its answer and define() needs stack_open's address, so the class
// is declared first and the function's body comes last.
struct StackClass;
PyResult<Instance<StackClass>> stack_open(FsPath path, Capacity capacity, ElementSize element_size,
                                          Alignment alignment, std::uint64_t tag);

// A push's refusal. The stack refuses an item longer than its elements by the text of a
// file it cannot use (LayoutMismatch), so the note says the item was at fault.
[[gnu::cold]] std::unexpected<PendingError> push_refused(const TreiberStack& self, const StackError& e,
                                                         std::size_t item) {
  // The note gets both widths, the stack's and the item's: 16 and 20 for a 20-byte item on a stack
  // of 16-byte elements.
  return with_width_notes(os_error("pushing", e),
                          {{{"item", "this stack's items", self.element_size(), true}, item}});
}

// A full stack is the value false, not an error; the error arm is for pushes the stack refuses
// outright, such as an item longer than its elements.
PyResult<bool> stack_push(TreiberStack& self, BytesRef item) {
  auto pushed = self.push(as_bytes(item.data));
  if (!pushed) return push_refused(self, pushed.error(), item.size());
  return *pushed;
}

// The items are pushed singly, so other processes can push or pop between them and the run need
// not end up adjacent on the stack.
PyResult<std::uint64_t> stack_push_many(TreiberStack& self, Seq<BytesCopy> items) {
  std::uint64_t pushed = 0;
  PacedRun run("push_many", items.items.size());
  for (const BytesCopy& item : items.items) {
    // Asked before a push, so a stop falls between two items: nothing is half pushed, and what
    // went on before stays there.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto one = self.push(as_bytes(item.data));
    if (!one) return push_refused(self, one.error(), item.data.size());  // the items before it stay pushed
    // Full ends the run without an error. With five items and room for three, and nobody popping
    // meanwhile, the fourth push answers false, the fifth is not tried and the answer is 3.
    if (!*one) break;
    ++pushed;
  }
  return run.ended(pushed, pushed, items);
}

// Adapts the stack's pop to the callable element_bytes and element_bytes_run take: an error
// becomes a Python one, and false means there was nothing to pop. The lambda refers to `self`, so
// it must not outlive the stack; both callers use it up within one expression.
auto popper(TreiberStack& self) {
  return [&self](std::span<std::byte> out) -> PyResult<bool> {
    auto popped = self.pop(out);
    if (!popped) return os_error("popping", popped.error());
    return *popped;
  };
}

PyResult<NewRef> stack_pop(TreiberStack& self) { return element_bytes(self.element_size(), popper(self)); }

PyResult<NewRef> stack_pop_many(TreiberStack& self, std::uint64_t max_items) {
  return element_bytes_run(max_items, self.element_size(), "pop_many", popper(self));
}

// Shares element_bytes with pop, so both answer alike; the callable alone differs, copying the top
// element and leaving it in place.
PyResult<NewRef> stack_peek(TreiberStack& self) {
  return element_bytes(self.element_size(), [&](std::span<std::byte> out) -> PyResult<bool> { return self.peek(out); });
}

bool stack_is_empty(TreiberStack& self) { return self.is_empty(); }

PyResult<void> stack_flush(TreiberStack& self) {
  // Declared outside the block so that the result outlives `detached`, whose scope ends at the
  // closing brace. The error below is thus built after the thread is attached again.
  std::expected<void, IoFailure> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = self.mapping().flush(FlushMode::Sync);
  }
  // The I/O failure is wrapped as a StackError so that os_error receives the same kind of error as
  // for the other stack calls.
  if (!done) return os_error("flushing", StackError::io(done.error().kind()));
  return {};
}

std::uint64_t stack_capacity(TreiberStack& self) { return self.capacity(); }
std::uint64_t stack_element_size(TreiberStack& self) { return self.element_size(); }
// Walking a stack of millions of items takes a while: such a walk can be stopped.
PyResult<std::uint64_t> stack_approx_len(TreiberStack& self) {
  constexpr std::uint64_t kWalkAttachedUpTo = 1 << 16;
  // The choice goes by capacity, not by how many items are present, since that number is what is
  // being asked for. A capacity of 65536 is walked directly; 65537 takes the interruptible way
  // even when the stack is nearly empty.
  if (self.capacity() <= kWalkAttachedUpTo) return self.approx_len();
  return interruptible([&](const Interrupt& stop) { return self.approx_len(stop); });
}
bool stack_exit(TreiberStack&) { return false; }

// Built on the walk above, so repr costs as much as approx_len on a large stack, and a walk that
// is stopped makes repr raise too.
PyResult<std::string> stack_repr(TreiberStack& self) {
  auto count = stack_approx_len(self);
  if (!count) return std::unexpected(count.error());
  return "<quenlor.Stack about " + std::to_string(*count) + " of " + std::to_string(self.capacity()) + ">";
}

struct StackClass {
  using Value = TreiberStack;
  static constexpr const char* name = "Stack";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<StackClass>& c) {
    c.doc("Stack(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
          "A last-in first-out stack in a mapped file, shared between processes.\n\n"
          "Every process may push and pop at once; nothing locks and nothing waits: a push\n"
          "onto a full stack answers False, a pop from an empty one None. Elements are\n"
          "`element_size` bytes: a shorter item is filled with zero bytes, and a pop answers\n"
          "the whole element. The constructor creates the file or attaches to the one at\n"
          "`path`, which must have been made with the same capacity, element size,\n"
          "alignment and tag.");
    c.constructor<&stack_new>();
    c.static_method<&stack_open>(
        "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "Attach to a stack that already exists, raising `OSError` when it does not.\n\n"
        "Every layout argument describes the file rather than asking anything of it, so\n"
        "all must match what it was created with.");
    c.method<&stack_push>("push($self, item)\n--\n\nPush one item. `False` means the stack is full.");
    c.method<&stack_pop>("pop($self)\n--\n\nTake the top item, or `None` when it is empty.");
    c.method<&stack_peek>(
        "peek($self)\n--\n\n"
        "Look at the top item without taking it, or `None` when it is empty. The bytes\n"
        "are a snapshot: a concurrent pop can retire the element while it is read.");
    // Registered as a producing run, matching the PacedRun its body reports through; the single
    // push above is a plain method.
    c.producing_run<&stack_push_many>(
        "push_many($self, items)\n--\n\n"
        "Push a run of items in one crossing, answering how many landed; it stops at the\n"
        "first that will not fit. They go on in the order given, so the last one handed\n"
        "in is the first one `pop` returns.");
    c.method<&stack_pop_many>(
        "pop_many($self, max_items)\n--\n\n"
        "Take up to `max_items`, newest first, stopping early when the stack runs dry. An\n"
        "empty list means there was nothing.");
    c.method<&stack_is_empty>(
        "is_empty($self)\n--\n\n"
        "Whether the stack looked empty when asked: a sighting, not a promise. `None`\n"
        "from `pop` is the real answer; this is for reporting.");
    c.method<&stack_flush>(
        "flush($self)\n--\n\n"
        "Write the mapping back to its file and wait until the system has done it. Other\n"
        "processes see the writes without it; flushing is about surviving a machine that stops.");
    c.getter<&stack_capacity>("capacity", "How many elements the stack holds.");
    c.getter<&stack_element_size>("element_size", "The bytes of one element.");
    c.getter<&stack_approx_len>(
        "approx_len",
        "How many items are on it, read without stopping anyone, so it is a sighting rather than a promise.");
    c.enter();
    c.method<&stack_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block without closing anything, letting an exception through.\n"
        "Nothing is popped: whatever is on the stack stays for whoever attaches next.");
    c.repr<&stack_repr>();
  }
};

// Runs the same checks as the constructor and then calls open in place of create_or_attach, so a
// missing file is an error here and is not created.
PyResult<Instance<StackClass>> stack_open(FsPath path, Capacity capacity, ElementSize element_size,
                                          Alignment alignment, std::uint64_t tag) {
  auto layout = checked_layout(capacity, element_size, alignment, tag);
  if (!layout) return std::unexpected(layout.error());
  auto opened = TreiberStack::open(path, *layout);
  if (!opened) return os_error("attaching to the stack", opened.error());
  return Instance<StackClass>{std::move(*opened)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Stack, quenlor::py::StackClass)
