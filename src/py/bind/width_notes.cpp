/*
 * Adds a note to a refusal for each given item whose length does not fit: a 15-byte key where 16
 * are wanted gets one, a fitting value beside it gets none.
 */
#include "py/bind/width_notes.hpp"

#include <string>

#include "vrel/files/size_range.hpp"

namespace quenlor::py {

void note_widths(PendingError& err, std::span<const GivenItem> given) {
  for (const GivenItem& item : given) {
    const ItemWidth& w = item.width;
    if (w.admits(item.length)) continue;
    err.with_note(std::string(w.argument) + " is " + counted(item.length, "bytes") + "; " + w.whose + " are " +
                  (w.up_to ? "at most " : "") + counted(w.width, "bytes"));
  }
}

std::unexpected<PendingError> with_width_notes(std::unexpected<PendingError> refused,
                                               std::initializer_list<GivenItem> given) {
  // The span only views the initializer list's array, which lives until the caller's full
  // expression ends.
  note_widths(refused.error(), std::span(given.begin(), given.size()));
  return refused;
}

}  // namespace quenlor::py
