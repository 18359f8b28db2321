// The calls every face of the SPSC ring shares (SpscRing, the Lamport halves,
// the pool's and the grid's handles): single and batched pushes into one ring,
// and pops from anything with try_pop(void*) and approx_len() (one ring, or a
// consumer scanning several).
//
// Pops never lose an item to a failed allocation: each call counts what is
// waiting, allocates the answer for that many, and only then takes them. An
// item that arrives after the count stays for the next call, and a huge
// max_items costs nothing beyond what is actually waiting.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"
#include "py/bind/width_notes.hpp"
#include "vrel/rings/spsc_ring.hpp"

namespace quenlor::py {

inline constexpr std::uint64_t kSlotBytes = SpscRingLayout::kSlotBytes;

// A capacity no ring takes (no power of two from 2), refused before any file is made,
// in the rings' own words, with the note of the range.
inline PyResult<void> check_ring_capacity(std::uint64_t capacity) {
  if (SpscRingLayout::capacity_valid(capacity)) [[likely]] return {};
  return count_refused(kRingCapacityMessage, SpscRingLayout::kCapacity, capacity);
}

// An element of push_many's run (bytes, a bytearray or a sequence of ints),
// copied whole when it fits a slot; a longer one keeps only its length, which
// the push refuses in its turn.
struct SlotRunItem {
  std::array<std::byte, kSlotBytes> bytes;
  std::size_t length = 0;

  void fill(const void* data, std::size_t n) {
    length = n;
    if (n <= kSlotBytes && n != 0) std::memcpy(bytes.data(), data, n);
  }
  const std::byte* data() const noexcept { return bytes.data(); }
  std::size_t size() const noexcept { return length; }
};

template <>
struct Arg<SlotRunItem> {
  static bool convert(PyObject* o, SlotRunItem& out) { return convert_run_element(o, out); }
};

// What a slot receive answers for a failure it has already raised.
inline constexpr std::uint64_t kSlotRaised = ~std::uint64_t{0};

// Raises `failure` now and answers kSlotRaised: a receive's failure, out of line.
[[gnu::cold, gnu::noinline]] inline std::uint64_t slot_failed(const std::unexpected<PendingError>& failure) {
  raise(failure.error());
  return kSlotRaised;
}

// One slot's item as bytes, received straight into the object's spare answer:
// `receive(slot)` fills kSlotBytes at most and answers the item's byte count (0
// when there was none, answered as None), or kSlotRaised with the exception
// set. The answer is a new reference, or null with the exception set: nothing
// on the way from the ring to the interpreter passes through an answer that
// could hold an error's words, which the compiler keeps in memory.
template <class Receive>
[[gnu::always_inline]] inline NewRef received_slot(SpareAnswers& answers, Receive&& receive) {
  CallRef bytes(answers.bytes(kSlotBytes));
  if (!bytes.get()) return NewRef{nullptr};
  char* slot = PyBytes_AS_STRING(bytes.get());
  const std::uint64_t n = receive(reinterpret_cast<std::byte*>(slot));
  if (n == kSlotBytes) [[likely]] return NewRef{bytes.release()};
  if (n == 0) return NewRef{compat::new_none()};
  if (n == kSlotRaised) return NewRef{nullptr};
  return NewRef{PyBytes_FromStringAndSize(slot, static_cast<Py_ssize_t>(std::min(n, kSlotBytes)))};
}

// A push's refusal of an item of `length` bytes: one too long for a slot is named in a note.
[[gnu::cold, gnu::noinline]] inline std::unexpected<PendingError> pushing_failed(const RingError& e,
                                                                                 std::uint64_t length) {
  return with_width_notes(os_error("pushing", e), {{{"item", "this ring's items", kSlotBytes, true}, length}});
}

// push(item): True pushed, False full; over 64 bytes raises "pushing: PayloadTooLarge".
inline PyResult<bool> push_item(SpscRingHandle& ring, BytesRef item) {
  auto pushed = ring.try_push(std::as_bytes(item.data));
  if (!pushed) return pushing_failed(pushed.error(), item.size());
  return *pushed;
}

// push_many(items): pushes until the first refusal; an over-long item raises
// with the items before it staying pushed.
inline PyResult<std::uint64_t> push_run(SpscRingHandle& ring, Seq<SlotRunItem>& items) {
  std::size_t fitting = 0;
  while (fitting < items.items.size() && items.items[fitting].length <= kSlotBytes) ++fitting;
  const std::uint64_t pushed = ring.push_fitting_run(std::span<const SlotRunItem>(items.items.data(), fitting));
  if (pushed == fitting && fitting < items.items.size()) {
    // reached an item too long
    return pushing_failed(RingError::of(RingError::Code::PayloadTooLarge), items.items[fitting].length);
  }
  return ProducingRun("push_many", items.items.size()).ended(pushed, pushed, items);
}

// push_buffer(data, item_len): pieces of item_len bytes cut from data's start.
inline PyResult<std::uint64_t> push_buffer(SpscRingHandle& ring, BytesRef data, std::uint64_t item_len) {
  if (item_len == 0) return value_error("item_len must not be zero");
  auto pushed = ring.push_pieces(std::as_bytes(data.data), item_len);
  if (!pushed) return pushing_failed(pushed.error(), std::min<std::uint64_t>(item_len, data.size()));
  const std::uint64_t pieces = data.size() / item_len + (data.size() % item_len != 0);
  return ProducingRun("push_buffer", pieces).ended(*pushed, *pushed);
}

// How many items a pop run will take: what is waiting now, up to max_items,
// and never more than one bytes object can hold.
template <class Source>
std::size_t items_to_take(const Source& source, std::uint64_t max_items) {
  constexpr auto kMaxItems = static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / kSlotBytes;
  return static_cast<std::size_t>(std::min({max_items, source.approx_len(), kMaxItems}));
}

// pop(): 64 bytes, or None when empty.
template <class Source>
PyResult<NewRef> pop_item(Source& source) {
  if (!source.has_waiting()) return NewRef{compat::new_none()};  // polling costs no allocation
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kSlotBytes));
  if (!bytes) return already_raised();
  if (!source.try_pop(PyBytes_AS_STRING(bytes))) {
    Py_DECREF(bytes);
    return NewRef{compat::new_none()};
  }
  return NewRef{bytes};
}

// pop_many(max_items): a list of 64-byte items, possibly empty.
template <class Source>
PyResult<NewRef> pop_run(Source& source, std::uint64_t max_items) {
  const std::size_t want = items_to_take(source, max_items);
  HeldRef list = HeldRef::adopt(PyList_New(static_cast<Py_ssize_t>(want)));
  if (!list.get()) return already_raised();
  // The items' objects are made before any is taken: a large ring's run is most of its
  // time here, so Ctrl-C stops it here, nothing taken yet (in_paced_pieces).
  const bool made = in_paced_pieces(want, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kSlotBytes));
      if (!bytes) return false;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), bytes);
    }
    return true;
  });
  if (!made) return already_raised();  // nothing taken yet
  std::size_t taken = 0;
  std::byte chunk[64 * kSlotBytes];
  while (taken < want) {
    const std::size_t got = source.pop_into(chunk, std::min<std::size_t>(64, want - taken));
    for (std::size_t i = 0; i < got; ++i) {
      std::memcpy(PyBytes_AS_STRING(PyList_GET_ITEM(list.get(), taken + i)), chunk + i * kSlotBytes, kSlotBytes);
    }
    taken += got;
    if (got == 0) break;
  }
  // Fewer only when another consumer drained the ring meanwhile (a broken
  // one-consumer rule): drop the unused tail.
  if (taken < want && PyList_SetSlice(list.get(), static_cast<Py_ssize_t>(taken),
                                      static_cast<Py_ssize_t>(want), nullptr) < 0) {
    return already_raised();
  }
  return answer_taken(list.release(), static_cast<Py_ssize_t>(taken), "pop_many");
}

// pop_buffer(max_items): (the items end to end, 64 bytes each; their number).
template <class Source>
PyResult<NewRef> pop_buffer(Source& source, std::uint64_t max_items) {
  const std::size_t want = items_to_take(source, max_items);
  PyObject* buffer = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want * kSlotBytes));
  if (!buffer) return already_raised();
  auto* out = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(buffer));
  const std::size_t taken = source.pop_into(out, want);
  if (taken < want && _PyBytes_Resize(&buffer, static_cast<Py_ssize_t>(taken * kSlotBytes)) < 0) {
    return already_raised();
  }
  PyObject* pair = Py_BuildValue("(Nn)", buffer, static_cast<Py_ssize_t>(taken));
  if (!pair) return already_raised();
  return answer_taken(pair, static_cast<Py_ssize_t>(taken), "pop_buffer");
}

// The answer of lamport_pair, mpsc_pool and mpmc_grid: Python objects made
// from native values, in order; null with the exception set on a failure.
template <class C>
PyObject* instance_list(std::vector<typename C::Value>& values) {
  HeldRef list = HeldRef::adopt(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list.get()) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* obj = make_instance<C>(std::move(values[i]));
    if (!obj) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), obj);
  }
  return Py_NewRef(list.get());
}

inline PyResult<NewRef> pair_of(PyObject* first, PyObject* second) {
  if (!first || !second) {
    Py_XDECREF(first);
    Py_XDECREF(second);
    return already_raised();
  }
  PyObject* pair = PyTuple_Pack(2, first, second);
  Py_DECREF(first);
  Py_DECREF(second);
  if (!pair) return already_raised();
  return NewRef{pair};
}

}  // namespace quenlor::py
