// Python face of the work-stealing deque with element slots: `Deque`.
#include <string>

#include "py/bind/module.hpp"
#include "py/bind/options.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/rings/element_bytes.hpp"
#include "vrel/rings/work_stealing_deque.hpp"

namespace quenlor::py {
namespace {

using ElementSize = Counted<std::uint64_t, DequeLayout::kElementSize>;
using Alignment = Counted<std::uint64_t, DequeLayout::kAlignment>;

// One handle type serves the owner and the thieves; what differs is whether `deque_new` or
// `deque_open_as_thief` built it. `element_size` sets both the longest item a push accepts and the
// exact length of what a pop or steal answers, so it has to stay as it was given: with 12, the
// slots take 16 bytes but answers are still 12 long.
struct DequeHandle {
  WorkStealingDeque deque;
  std::uint64_t element_size;  // the caller's; the slots round it up to a multiple of 8

  const MappedFile& mapping() const noexcept { return deque.mapping(); }
};

// The capacities one file holds of the slots `element_size` takes: the widest, at the
// narrowest slot, for an element size the deque refuses.
SizeRange capacity_range(std::uint64_t element_size) {
  // A refused size is replaced by 1 before `slot_size_for` sees it. This matters because
  // `deque_new` complains of the capacity before it has checked the element size, and still needs
  // a range to print.
  const bool sized = DequeLayout::kElementSize.admits(element_size);
  return DequeLayout::capacity_range(DequeLayout::slot_size_for(sized ? element_size : 1));
}

PyResult<void> check_element(std::uint64_t element_size, std::uint64_t alignment) {
  return check_element_layout(element_size, alignment, DequeLayout::kElementSize, DequeLayout::kAlignment);
}

// The checks run from the capacity to the element layout, and the file is touched after both have
// passed, so a refused argument leaves nothing at the path. When both are wrong, the capacity is
// the one reported.
PyResult<DequeHandle> deque_new(FsPath path, BoundedCount capacity, ElementSize element_size,
                                Alignment alignment, std::uint64_t tag) {
  // This has to come before the count is used as a number: a count past the width has no usable
  // value for the power-of-two test.
  if (capacity.past_width) return past_width(capacity, capacity_range(element_size));
  if (!DequeLayout::capacity_valid(capacity)) {
    // A capacity of 100, say, ends here, and the refusal carries the range that this element size
    // allows.
    return count_refused("capacity must be a power of two", capacity_range(element_size), capacity);
  }
  if (auto ok = check_element(element_size, alignment); !ok) return std::unexpected(ok.error());
  auto made = WorkStealingDeque::create(path, capacity, element_size, alignment, tag);
  if (!made) return os_error("opening the deque", made.error());
  return DequeHandle{std::move(*made), element_size};
}

// Declared ahead because `define` takes the address of `deque_open_as_thief`, while that
// function's body needs `DequeClass` complete. Hence the prototype here and the body after the
// class.
struct DequeClass;
PyResult<Instance<DequeClass>> deque_open_as_thief(FsPath path, ElementSize element_size,
                                                   Alignment alignment, std::uint64_t tag);

// Kept out of the hot path. For 16-byte elements and a 20-byte item it reports a short buffer of
// 16 against 20, and notes the same two numbers against the argument `item`.
[[gnu::cold]] std::unexpected<PendingError> too_long(const DequeHandle& self, std::size_t item) {
  return with_width_notes(
      os_error("pushing", TypedRingError::from_marshal(MarshalError::short_buffer(self.element_size, item))),
      {{{"item", "this deque's items", self.element_size, true}, item}});
}

// The one gate for single pushes and runs. A shorter item is accepted, and False means full rather
// than failed.
PyResult<bool> push_one(DequeHandle& self, std::span<const std::uint8_t> item) {
  // Measured against the caller's size, not the slot's. With 12-byte elements a 14-byte item would
  // fit the 16-byte slot, but a pop reads back 12 bytes and would lose the last two.
  if (item.size() > self.element_size) return too_long(self, item.size());
  return self.deque.view().push({reinterpret_cast<const std::byte*>(item.data()), item.size()});
}

PyResult<bool> deque_push(DequeHandle& self, BytesRef item) { return push_one(self, item.data); }

// Pushes in order until the items run out, the deque is full, an item is refused or the run is
// told to stop. With five items and room for two the answer is 2, unless thieves free slots
// meanwhile. Nothing already pushed is taken back, since a thief may have it by then.
PyResult<std::uint64_t> deque_push_many(DequeHandle& self, Seq<BytesCopy> items) {
  std::uint64_t pushed = 0;
  PacedRun run("push_many", items.items.size());
  for (const BytesCopy& item : items.items) {
    // Asked before each push, so a stop falls between two items and the count stays exact.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto one = push_one(self, item.data);
    if (!one) return run.ended_by(std::move(one.error()));  // the items before it stay pushed
    // Full is an ordinary end, not an error. The items after this one are not looked at, so one
    // that is too long among them raises nothing.
    if (!*one) break;
    ++pushed;
  }
  return run.ended(pushed, pushed, items);
}

// The answer is `element_size` bytes whatever length was pushed: a 3-byte item in a deque of
// 8-byte elements comes back as 8 bytes. A caller who needs the original length has to store it in
// the element.
PyResult<NewRef> deque_pop(DequeHandle& self) {
  return element_bytes(self.element_size,
                       [&](std::span<std::byte> out) -> PyResult<bool> { return self.deque.view().pop(out); });
}

// Shared by the single steal and the run, so both treat an empty deque and a lost race alike, as
// false. The lambda holds `self` by reference and must not outlive the call; both users finish
// with it before they return.
auto stealer(DequeHandle& self) {
  return [&self](std::span<std::byte> out) -> PyResult<bool> { return self.deque.view().steal(out); };
}

PyResult<NewRef> deque_steal(DequeHandle& self) { return element_bytes(self.element_size, stealer(self)); }

// The first false from the stealer ends the run, so a lost race can cut it short while items
// remain. A `max_items` of 0 answers an empty list without touching the deque.
PyResult<NewRef> deque_steal_many(DequeHandle& self, std::uint64_t max_items) {
  return element_bytes_run(max_items, self.element_size, "steal_many", stealer(self));
}

// Read from the deque and not kept in the handle, because a thief is never told the capacity.
std::uint64_t deque_capacity(DequeHandle& self) { return self.deque.capacity(); }
std::uint64_t deque_element_size(DequeHandle& self) { return self.element_size; }
std::uint64_t deque_approx_len(DequeHandle& self) { return self.deque.view().approx_len(); }
// False tells Python not to swallow an exception raised in the `with` block.
bool deque_exit(DequeHandle&) { return false; }

// The length is approximate, hence "about": other processes may steal between the reading and the
// printing.
std::string deque_repr(DequeHandle& self) {
  return "<quenlor.Deque about " + std::to_string(self.deque.view().approx_len()) + " of " +
         std::to_string(self.deque.capacity()) + ">";
}

struct DequeClass {
  using Value = DequeHandle;
  static constexpr const char* name = "Deque";
  // Not bound to a thread, unlike the ring ends, because several threads may steal through one
  // handle. Keeping pushes and pops on one thread is the caller's part.
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<DequeClass>& c) {
    c.doc("Deque(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
          "A work-stealing deque in a mapped file: its owner pushes and pops one end while\n"
          "other processes steal from the other.\n\n"
          "The constructor always makes a new, empty deque at `path` (a deque another\n"
          "process still has open stays whole, but is no longer the one at the path);\n"
          "thieves attach with `Deque.open_as_thief`. One thread of the owning process\n"
          "pushes and pops; any number of threads and processes steal. Nothing locks and\n"
          "nothing waits: a full deque answers False, an empty one None, and so does a\n"
          "thief that loses a race. Elements are `element_size` bytes, zero-filled.");
    c.constructor<&deque_new>();
    c.static_method<&deque_open_as_thief>(
        "open_as_thief(path, element_size, alignment=1, tag=0)\n--\n\n"
        "Attach as a thief: this handle steals from the deque another process owns, and\n"
        "does not push or pop. No capacity is asked for, because the file states it and\n"
        "being told a second time only creates a way to be told wrong.");
    c.method<&deque_push>("push($self, item)\n--\n\nPush at the owner's end. `False` means it is full.");
    c.method<&deque_pop>("pop($self)\n--\n\nTake from the owner's end, or `None`.");
    c.method<&deque_steal>(
        "steal($self)\n--\n\n"
        "Take from the other end, which is what another process does. `None` means there\n"
        "was nothing to take, or that another thief won the race for it.");
    c.producing_run<&deque_push_many>(
        "push_many($self, items)\n--\n\n"
        "Push a run in one crossing, answering how many landed; it stops at the first that\n"
        "will not fit. They go on the owner's end, the end `pop` takes from and `steal` does not.");
    c.method<&deque_steal_many>(
        "steal_many($self, max_items)\n--\n\n"
        "Steal up to `max_items` in one crossing, oldest first, stopping early when there is\n"
        "nothing left to take. An empty list means the deque was empty or the owner won\n"
        "every race for the last items, which a thief cannot tell apart and does not need to.");
    c.flush_member();
    c.getter<&deque_capacity>("capacity", "How many items the deque holds.");
    c.getter<&deque_element_size>("element_size", "The bytes of one element, as given.");
    c.getter<&deque_approx_len>("approx_len", "How many items it holds, read in passing: a sighting.");
    c.enter();
    c.method<&deque_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block without closing anything, letting an exception through.\n"
        "Nothing is drained: whatever is in the deque stays for whoever attaches next,\n"
        "including a thief still stealing from the other end.");
    c.repr<&deque_repr>();
  }
};

// The file is matched by slot size, alignment and tag, not by the exact element size. Sizes 12 and
// 16 both ask for 16-byte slots, and the handle then sizes its answers by the number given here,
// so a thief should pass the owner's own figure.
PyResult<Instance<DequeClass>> deque_open_as_thief(FsPath path, ElementSize element_size,
                                                   Alignment alignment, std::uint64_t tag) {
  if (auto ok = check_element(element_size, alignment); !ok) return std::unexpected(ok.error());
  // An element no header's slot holds is no deque's, as an alignment none holds.
  if (!DequeLayout::kElementSize.check(element_size)) {
    // Answered before the path is opened, so the result is the same whether or not a file is
    // there. It also keeps a size the layout refuses away from `slot_size_for` below.
    return os_error("attaching to the deque", TypedRingError::of(TypedRingError::Code::InvalidMagic));
  }
  auto opened =
      WorkStealingDeque::open_as_thief(path, {DequeLayout::slot_size_for(element_size), alignment, tag});
  if (!opened) return os_error("attaching to the deque", opened.error());
  return Instance<DequeClass>{DequeHandle{std::move(*opened), element_size}};
}

}  // namespace
}  // namespace quenlor::py

// Stands at global scope and so spells out the full name; the unnamed namespace is still reachable
// within this source file.
QUENLOR_CLASS(Deque, quenlor::py::DequeClass)
