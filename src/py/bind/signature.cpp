/*
 * Turns a docstring's signature line into a table of parameters, then lays each call's arguments
 * into slots by that table. parse_signature splits the line, evaluates the defaults and keeps a
 * parameter's name, interned name and default at one shared index. match and match_tuple copy the
 * positionals, null the slots left over, place the keywords and check the required parameters
 * last. They answer false with a Python exception set, whereas a null from plain_literal may only
 * mean that the text needs the slower path.
 */
#include "py/bind/signature.hpp"

#include <cstring>
#include <string_view>

namespace quenlor::py {

namespace {

// Without the "\n--\n" marker the line is empty, which parse_signature then refuses for want of
// parentheses.
std::string_view signature_line(const char* doc) {
  std::string_view d(doc);
  auto end = d.find("\n--\n");
  return end == std::string_view::npos ? std::string_view{} : d.substr(0, end);
}

// Split the parameter list at top-level commas (defaults may hold brackets or
// quoted commas).
std::vector<std::string> split_params(std::string_view list) {
  // For example "a, b=(1, 2), c=','" gives "a", "b=(1, 2)" and "c=','": depth is 1 at the comma of
  // the tuple, and quote is set at the last one.
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : list) {
    // Inside quotes, brackets and commas are plain text until the same quote character comes
    // again.
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // An empty list gives no parts, rather than one empty part.
  if (!cur.empty()) parts.push_back(cur);
  for (auto& p : parts) {
    auto b = p.find_first_not_of(' ');
    auto e = p.find_last_not_of(' ');
    p = b == std::string::npos ? std::string{} : p.substr(b, e - b + 1);
  }
  return parts;
}

// The plain literals the signatures use, made without Python's parser: importing
// `ast` would be most of the module's import time, which every process pays.
// Null (and no exception) for any other text.
PyObject* plain_literal(std::string_view text) {
  if (text == "None") return Py_NewRef(Py_None);
  if (text == "True") return Py_NewRef(Py_True);
  if (text == "False") return Py_NewRef(Py_False);
  // The size check keeps a lone quote character from serving as both ends of a string.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    const std::string_view inner = text.substr(1, text.size() - 2);
    // An inner quote or a backslash needs real parsing, so such text is left to `ast`.
    if (inner.find_first_of("'\"\\") != std::string_view::npos) return nullptr;
    return PyUnicode_DecodeUTF8(inner.data(), static_cast<Py_ssize_t>(inner.size()), nullptr);
  }
  // The sign is dropped only for checking the digits; the conversions below read the whole text,
  // so "-1.5" is checked as "1" and "5" and converted with its minus.
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  const std::size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
  const auto all_digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // A leading zero, as in "007", is no Python int, so it is not accepted here; "0" and "0.5" pass.
  if (!all_digits(whole) || (whole.size() > 1 && whole.front() == '0')) return nullptr;
  const std::string owned(text);
  if (point == std::string_view::npos) return PyLong_FromString(owned.c_str(), nullptr, 10);
  if (!all_digits(part)) return nullptr;
  const double value = PyOS_string_to_double(owned.c_str(), nullptr, nullptr);
  // -1.0 is both a valid value and the error answer, so only a set exception tells them apart.
  return value == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(value);
}

PyObject* literal_eval(const std::string& text) {
  if (PyObject* plain = plain_literal(text)) return plain;
  // A plain literal whose making failed has its exception set already, and the import must not run
  // over it.
  if (PyErr_Occurred()) return nullptr;
  PyObject* ast = PyImport_ImportModule("ast");
  if (!ast) return nullptr;
  PyObject* r = PyObject_CallMethod(ast, "literal_eval", "s", text.c_str());
  Py_DECREF(ast);
  return r;
}

// Gives 'a' for one name, 'a' and 'b' for two, and 'a', 'b', and 'c' for three.
void append_quoted_names(std::string& msg, const std::vector<const std::string*>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) msg += " and ";
      else if (i + 1 == names.size()) msg += ", and ";
      else msg += ", ";
    }
    msg += '\'';
    msg += *names[i];
    msg += '\'';
  }
}

}  // namespace

std::string signature_name(const char* doc) {
  std::string_view line = signature_line(doc);
  return std::string(line.substr(0, line.find('(')));
}

bool parse_signature(const char* doc, const char* owner, Signature& out) {
  std::string_view line = signature_line(doc);
  auto open = line.find('(');
  // The last parenthesis is taken, since a default may hold some: in "f(a=(1, 2))" the first one
  // closes the tuple.
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    PyErr_Format(PyExc_SystemError, "docstring without a text signature: %s", doc);
    return false;
  }
  // Built aside and stored whole, so a failed attempt leaves nothing behind
  // for a later one to add to.
  Signature sig;
  sig.name = std::string(line.substr(0, open));
  sig.full_name = owner ? std::string(owner) + "." + sig.name + "()" : sig.name + "()";
  for (const std::string& p : split_params(line.substr(open + 1, close - open - 1))) {
    // The receiver and the "/" marker take no slot, so index 0 is the first argument the caller
    // passes.
    if (p.empty() || p == "$self" || p == "$cls" || p == "$type" || p == "/") continue;
    if (p[0] == '*') {
      sig.var_positional = true;
      continue;
    }
    auto eq = p.find('=');
    std::string name = p.substr(0, eq);
    PyObject* def = nullptr;
    if (eq != std::string::npos) {
      def = literal_eval(p.substr(eq + 1));
      if (!def) return false;
    } else {
      // Matching relies on the required parameters coming first, as Python's
      // own syntax has them.
      if (sig.size() > sig.required) {
        PyErr_Format(PyExc_SystemError, "%s: the required parameter '%s' follows an optional one",
                     sig.full_name.c_str(), name.c_str());
        return false;
      }
      ++sig.required;
    }
    PyObject* interned = PyUnicode_InternFromString(name.c_str());
    if (!interned) {
      Py_XDECREF(def);
      return false;
    }
    // The three vectors grow together, and a null default marks a required parameter.
    sig.names.push_back(std::move(name));
    sig.interned.push_back(interned);
    sig.defaults.push_back(def);
  }
  out = std::move(sig);
  return true;
}

// Always answers false, so that a caller can return it directly as its own failure.
bool Signature::too_many(Py_ssize_t given) const {
  const char* verb = given == 1 ? "was" : "were";
  if (required == size()) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", full_name.c_str(),
                 size(), given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                 full_name.c_str(), required, size(), given, verb);
  }
  return false;
}

bool Signature::place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) const {
  Py_ssize_t n = size();
  Py_ssize_t found = -1;
  // Comparing pointers first finds an interned keyword without reading its characters; the loop by
  // value below is for equal strings that are other objects.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (interned[i] == key) {
      found = i;
      break;
    }
  }
  if (found < 0 && PyUnicode_Check(key)) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyUnicode_Compare(interned[i], key) == 0) {
        found = i;
        break;
      }
    }
  }
  if (found < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", full_name.c_str(), key);
    return false;
  }
  // A slot below nargs was filled by position, and a later one that is not null by an earlier
  // keyword. This relies on the caller having nulled the slots past the positionals.
  if (found < nargs || out[found]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full_name.c_str(),
                 names[found].c_str());
    return false;
  }
  out[found] = value;
  return true;
}

bool Signature::check_required(PyObject* const* out) const {
  std::vector<const std::string*> missing;
  // Required parameters hold the first slots, so the scan stops at `required`; later slots may
  // stay null for their defaults.
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (!out[i]) missing.push_back(&names[i]);
  }
  if (missing.empty()) return true;
  std::string msg = full_name + " missing " + std::to_string(missing.size()) + " required positional " +
                    (missing.size() == 1 ? "argument" : "arguments") + ": ";
  append_quoted_names(msg, missing);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

bool Signature::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  Py_ssize_t n = size();
  if (nargs > n && !var_positional) return too_many(nargs);
  // With var_positional, nargs may exceed the slots; the extra positionals are not stored.
  Py_ssize_t take = nargs < n ? nargs : n;
  for (Py_ssize_t i = 0; i < take; ++i) out[i] = args[i];
  for (Py_ssize_t i = take; i < n; ++i) out[i] = nullptr;
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      // Keyword values follow all positionals given, so the index starts from nargs, not take:
      // with 3 positionals for 2 slots, the first keyword's value is args[3].
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], take, out)) return false;
    }
  }
  // When the positionals alone cover the required parameters, no scan of the slots is needed.
  return take >= required || check_required(out);
}

bool Signature::match_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t n = size();
  if (nargs > n && !var_positional) return too_many(nargs);
  Py_ssize_t take = nargs < n ? nargs : n;
  for (Py_ssize_t i = 0; i < take; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  for (Py_ssize_t i = take; i < n; ++i) out[i] = nullptr;
  if (kwargs) {
    // The dict may be one another thread can change (a partial's keywords).
    bool placed = true;
    // A failure inside is kept in `placed` and returned only after the section ends, because a
    // return from within would skip its end.
    QUENLOR_BEGIN_CRITICAL_SECTION(kwargs);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (placed && PyDict_Next(kwargs, &pos, &key, &value)) placed = place_keyword(key, value, take, out);
    QUENLOR_END_CRITICAL_SECTION();
    if (!placed) return false;
  }
  return take >= required || check_required(out);
}

}  // namespace quenlor::py
