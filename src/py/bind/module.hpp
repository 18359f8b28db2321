// Module functions and the roster of classes and functions that the module's
// initialisation adds.
#pragma once

#include "py/bind/class.hpp"

namespace quenlor::py {

struct ModuleFunctions {
  static constexpr const char* name = nullptr;
};

// A module function's definition, made once per process: two module objects
// made at once on two threads share it.
template <auto Fn>
PyMethodDef* function_def(const char* doc) {
  using E = detail::FreeEntry<ModuleFunctions, Fn, detail::kFunction>;
  static PyMethodDef def{};
  static OnceCell<PyMethodDef> cell;
  return cell.get([&]() -> PyMethodDef* {
    return detail::guarded([&]() -> PyMethodDef* {
      if (!parse_signature(doc, nullptr, E::sig()) || !detail::prepare_entry<E>(E::sig())) {
        return nullptr;
      }
      if constexpr (E::N == 0) {
        def = {E::sig().name.c_str(), reinterpret_cast<PyCFunction>(&E::noargs), METH_NOARGS, doc};
      } else {
        def = {E::sig().name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
               METH_FASTCALL | METH_KEYWORDS, doc};
      }
      return &def;
    });
  });
}

// One entry of the roster: a class's fallible type maker, or a module
// function's definition maker. Absent until that class or function is built.
using TypeMaker = PyObject* (*)();
using FunctionMaker = PyMethodDef* (*)();

}  // namespace quenlor::py

// Each class's binding file ends with QUENLOR_CLASS(Name, Descriptor); each
// module function's with QUENLOR_FUNCTION(name, body, doc). The roster refers
// to them weakly, so a class joins the module by being linked in.
#define QUENLOR_CLASS(Name, Descriptor)                \
  extern "C" ::PyObject* quenlor_roster_class_##Name() { \
    return ::quenlor::py::try_class_type_object<Descriptor>(); \
  }

#define QUENLOR_FUNCTION(name, body, doc)                      \
  extern "C" ::PyMethodDef* quenlor_roster_function_##name() { \
    return ::quenlor::py::function_def<body>(doc);             \
  }
