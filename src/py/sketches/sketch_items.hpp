// Items handed to the sketches, hashed as they are converted. A run (insert_many,
// contains_many, the constructors' keys) is converted whole before any item is used,
// as every batch call is; keeping each element's hash rather than a copy of its
// bytes makes that conversion cost no allocation per item. A long run's conversion
// stops on Ctrl-C, and lets the process's other threads run.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "vrel/sketches/sketch_hashing.hpp"

namespace quenlor::py {

// The refusal of a filter's suggestion for more items than its bits can count:
// ValueError naming the argument, the most it sizes for at this rate, and what was given.
inline std::unexpected<PendingError> too_many_to_size(std::string_view argument, const LargeCount& given,
                                                      std::uint64_t most, double rate) {
  char shown[32];
  const auto end = std::to_chars(shown, shown + sizeof shown, rate).ptr;
  return value_error(std::string(argument) + " must be at most " + std::to_string(most) +
                     " at a false positive rate of " + std::string(shown, end) +
                     ": more items need more bits than a filter can count; given " + std::string(argument) + "=" +
                     (given.past_u64 ? given.shown : std::to_string(given.value)));
}

// An element of a run (bytes, a bytearray or a sequence of ints 0..255), kept as
// what `Hash` makes of its bytes.
template <auto HashFn>
struct HashedItem {
  static constexpr auto Hash = HashFn;
  decltype(HashFn(std::span<const std::uint8_t>{})) value{};
  void fill(const void* data, std::size_t n) { value = HashFn({static_cast<const std::uint8_t*>(data), n}); }
};

template <auto Hash>
struct Arg<HashedItem<Hash>> {
  static bool convert(PyObject* o, HashedItem<Hash>& out) { return convert_run_element(o, out); }
};

// A whole run, kept as the hashes of its items in order. A list or tuple of bytes (the
// usual run) is hashed where it lies, two items at a time where `HashTwo` (a function
// hashing two items as `Hash` does each) is given; any other run goes through its
// snapshot element by element.
template <auto HashFn, auto HashTwo = nullptr>
struct HashedRun {
  using Item = HashedItem<HashFn>;
  std::vector<decltype(Item::value)> values;
};

// A long run is hashed in pieces, Ctrl-C stopping it between two and the process's
// other threads running meanwhile (with_walk_pace); a short one in one pass. A
// failed piece leaves `values` longer than what it hashed: the caller clears it.
template <auto Hash, auto HashTwo>
struct Arg<HashedRun<Hash, HashTwo>> {
  using Run = HashedRun<Hash, HashTwo>;
  static bool convert(PyObject* o, Run& out) {
    auto& values = out.values;
    values.clear();
    const std::size_t length = PyList_CheckExact(o) || PyTuple_CheckExact(o)
                                   ? static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o))
                                   : 0;
    const bool in_place = with_walk_pace(length, 1, [&](auto& pace) {
      values.reserve(length);
      return walk_run_in_place(o, pace,
                               [&](PyObject* const* items, std::size_t n) { return hash_piece(items, n, values); });
    });
    if (in_place) return true;
    if (PyErr_Occurred()) {  // stopped
      run_conversion_stopped(length);
      return false;
    }
    values.clear();
    Seq<typename Run::Item> items;
    if (!Arg<decltype(items)>::convert(o, items)) return false;
    values.reserve(items.items.size());
    for (const auto& item : items.items) values.push_back(item.value);
    return true;
  }
  // Appends the hashes of n elements, false at one that is no bytes object. Written
  // through a pointer of the piece's own: stored through the vector, its end would be
  // read and written again for every hash.
  static bool hash_piece(PyObject* const* items, std::size_t n, decltype(Run::values)& values) {
    const std::size_t at = values.size();
    values.resize(at + n);
    auto* const out = values.data() + at;
    std::size_t i = 0;
    if constexpr (HashTwo != nullptr) {
      for (; i + 2 <= n; i += 2) {
        const auto x = bytes_in_place(items[i]), y = bytes_in_place(items[i + 1]);
        if (!x || !y) return false;
        const auto both = HashTwo(*x, *y);
        out[i] = both[0];
        out[i + 1] = both[1];
      }
    }
    for (; i < n; ++i) {
      const auto x = bytes_in_place(items[i]);
      if (!x) return false;
      out[i] = Hash(*x);
    }
    return true;
  }
};

using SketchItems = HashedRun<&sketch::sketch_hashes, &sketch::sketch_hashes_two>;

inline std::span<const std::uint8_t> item_bytes(const BytesRef& item) { return item.data; }

// A new list of n True or False, answer(i) for the i-th; a long one made as a long
// answer is (with_walk_pace).
template <typename Answer>
PyResult<NewRef> answers(std::size_t n, Answer answer) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) return already_raised();
  // An answer takes a nanosecond or two: the pace is asked once a piece.
  const bool made = with_walk_pace(n, 1, [&](auto& pace) {
    for (std::size_t at = 0; at < n;) {
      const std::size_t end = at + std::min(kWalkPiece, n - at);
      for (; at < end; ++at) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(at), compat::new_bool(answer(at)));
      if (pace.stop_now()) [[unlikely]] return false;
    }
    return true;
  });
  if (!made) {
    Py_DECREF(list);
    return already_raised();
  }
  return NewRef{list};
}

// A new list of n True or False that `fill(span<bool>)` writes in one pass, or the
// failure that stopped it.
template <typename Fill>
PyResult<NewRef> filled_answers(std::size_t n, Fill fill) {
  std::unique_ptr<bool[]> found(new bool[n]);
  if (PyResult<void> filled = fill(std::span<bool>(found.get(), n)); !filled) return std::unexpected(filled.error());
  return answers(n, [&](std::size_t i) { return found[i]; });
}

}  // namespace quenlor::py
