// An item refused for its length names itself in a note, beside the message the
// structure's refusal keeps (the kind callers match on, "inserting: PayloadTooLarge"):
//
//   key is 15 bytes; this map's keys are 16 bytes
//   item is 33 bytes; this stack's items are at most 32 bytes
//
// the argument as the method names it, its length, and the width the structure takes,
// as a constructor's refusal names the argument and its range. The structure has
// compared the lengths already, before it touched its file; the note is made only on
// the way out of a refused call, so the usual path pays nothing for its words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "py/bind/errors.hpp"

namespace quenlor::py {

// The width a structure takes one of its arguments at.
struct ItemWidth {
  const char* argument;  // as the method names it: "key", "value", "item"
  const char* whose;     // the structure's items, plural: "this map's keys"
  std::uint64_t width;
  bool up_to = false;    // a shorter item is taken too (filled out with zeros)

  constexpr bool admits(std::uint64_t length) const noexcept { return up_to ? length <= width : length == width; }
};

// One argument of a call and the length it was given at.
struct GivenItem {
  ItemWidth width;
  std::uint64_t length;
};

// Adds to `err` the note of each item its width does not admit, in order.
[[gnu::cold]] void note_widths(PendingError& err, std::span<const GivenItem> given);

// `refused`, a structure's refusal of a call with the items `given`, with their notes.
[[gnu::cold]] std::unexpected<PendingError> with_width_notes(std::unexpected<PendingError> refused,
                                                             std::initializer_list<GivenItem> given);

// The items of a call, kept for a refusal to name: a binding hands them to the answer
// of a call and notes them only when the structure refused a length.
template <std::size_t N>
struct CallItems {
  GivenItem given[N];

  [[gnu::cold]] std::unexpected<PendingError> noted(std::unexpected<PendingError> refused) const {
    note_widths(refused.error(), given);
    return refused;
  }
};
template <class... Given>
CallItems(Given...) -> CallItems<sizeof...(Given)>;

}  // namespace quenlor::py
