// What an exception raised out of a run carries of the run it ended: the items a
// consuming run took (`items`), or how many items a producing run did (`done`),
// as an attribute of the raised exception, with a note saying so.
//
// The exception is whatever a signal handler raised, and may refuse an
// attribute (a property with no setter, a __setattr__ that raises): a note
// then says what could not be carried, and when the note is refused as well
// (add_note goes through __setattr__ too), the unraisable hook says it, so the
// loss is never silent. The exception raised stays the one raised.
#pragma once

#include <string>

#include "py/bind/compat.hpp"

namespace quenlor::py {

// The texts, in which "{why}" stands for what the refusal said and "{exc}" for
// the exception raised (its type and words).
struct CarriedNotes {
  std::string carried;  // the note when the attribute takes
  std::string refused;  // the note when it does not
  std::string unsaid;   // said through the unraisable hook when no note takes either
};

// Sets attribute `name` to `value` on the raised exception (one must be raised),
// with the notes above; the exception stays raised. A refusal of the attribute
// becomes the exception's context.
[[gnu::cold, gnu::noinline]] void carry_on_raised(const char* name, PyObject* value, const CarriedNotes& notes);

}  // namespace quenlor::py
