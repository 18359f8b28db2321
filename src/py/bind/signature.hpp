// The parameter list of one entry, read once from the text signature at the
// head of its docstring ("name($self, a, b=1)\n--\n\n"), and the matching of a
// call's positional and keyword arguments against it.
#pragma once

#include <string>
#include <vector>

#include "py/bind/compat.hpp"

namespace quenlor::py {

struct Signature {
  std::string name;        // "load"
  std::string full_name;   // "Atomic.load()" or "boundary_note()"
  std::vector<std::string> names;
  std::vector<PyObject*> interned;  // the names as interned str, for fast matching
  std::vector<PyObject*> defaults;  // null for required parameters
  Py_ssize_t required = 0;
  bool var_positional = false;      // "*_args": takes and ignores any positionals
  // A producing run's entry (ClassBuilder::producing_run): its run's conversion
  // stopped by a signal says none of the items was done (`done` 0).
  bool producing_run = false;

  Py_ssize_t size() const { return static_cast<Py_ssize_t>(names.size()); }

  // Fill `out` (size() slots) with borrowed references to the given
  // arguments; a parameter left to its default stays null (the entry converts
  // its default once, when it is made). Answers false with TypeError set when
  // matching fails.
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // The same for the tuple-and-dict form of __new__.
  bool match_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  bool too_many(Py_ssize_t given) const;
  bool check_required(PyObject* const* out) const;
  bool place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) const;
};

// Parse the docstring's signature line. `owner` is the class name, or null for
// module functions. Runs attached; answers false with an exception set when a
// default cannot be evaluated.
bool parse_signature(const char* doc, const char* owner, Signature& sig);

// The name in a docstring's signature line ("load" for "load($self, ...)").
std::string signature_name(const char* doc);

}  // namespace quenlor::py
