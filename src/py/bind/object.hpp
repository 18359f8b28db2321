// The layout of every instance: the object header, the class's value, the
// borrow word unless the class is frozen, the owner thread if thread-bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <pthread.h>

#include "py/bind/compat.hpp"

namespace quenlor::py {

struct NoWord {};

// A class's binding descriptor names its value type and its flags:
//   struct AtomicClass {
//     using Value = AtomicHandle;
//     static constexpr const char* name = "Atomic";
//     static constexpr bool frozen = false, thread_bound = false;
//     static void define(ClassBuilder<AtomicClass>& c);
//   };
template <class C>
struct Object {
  using Value = typename C::Value;
  PyObject_HEAD
  [[no_unique_address]] std::conditional_t<C::frozen, NoWord, std::atomic<std::intptr_t>> borrow;
  [[no_unique_address]] std::conditional_t<C::thread_bound, pthread_t, NoWord> owner;
  alignas(Value) unsigned char storage[sizeof(Value)];

  Value& value() { return *std::launder(reinterpret_cast<Value*>(storage)); }
  static Object* from(PyObject* o) { return reinterpret_cast<Object*>(o); }
};

// What a body receives when it needs the Python object as well as the value
// (for example to answer the object itself).
template <class C>
struct This {
  PyObject* obj;
  typename C::Value& value;
};

// An argument that must be exactly an instance of class C.
template <class C>
struct Ref {
  PyObject* obj = nullptr;
  template <class D = C>
  typename D::Value& value() const {
    return Object<D>::from(obj)->value();
  }
};

}  // namespace quenlor::py
