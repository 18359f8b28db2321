// Items handed to the sketches, hashed as they are converted. A run (insert_many,
// contains_many, the constructors' keys) is converted whole before any item is used,
// as every batch call is; keeping each element's hash rather than a copy of its
// bytes makes that conversion cost no allocation per item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "py/bind/module.hpp"
#include "vrel/sketches/sketch_hashing.hpp"

namespace quenlor::py {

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

using SketchItem = HashedItem<&sketch::sketch_hashes>;

inline std::span<const std::uint8_t> item_bytes(const BytesRef& item) { return item.data; }

// One True or False per item, in order, as a new list.
template <typename Item, typename Ask>
PyResult<NewRef> answers(const Seq<Item>& items, Ask ask) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.items.size()));
  if (!list) return already_raised();
  for (std::size_t i = 0; i < items.items.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(ask(items.items[i].value) ? Py_True : Py_False));
  }
  return NewRef{list};
}

}  // namespace quenlor::py
