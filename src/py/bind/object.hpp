// The layout of every instance: the object header, the class's value, the
// borrow word unless the class is frozen, the owner thread if thread-bound, and
// the answers the object refills (empty under free-threading).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "py/bind/borrow_word.hpp"
#include "py/bind/compat.hpp"
#include "py/bind/spare_answers.hpp"
#include "py/bind/thread_owner.hpp"

namespace quenlor::py {

struct NoWord {};

// Without free-threading the interpreter lock serialises every touch of a
// borrow word, so it needs no locked instruction.
#ifdef Py_GIL_DISABLED
using BorrowWord = BorrowWordOf<false>;
#else
using BorrowWord = BorrowWordOf<true>;
#endif

// The arguments an object was made with (a dict of the literal ones, by parameter
// name), kept for the words of its pickling refusal, which name the call that opens
// it again. Thread-bound classes are handed out by other objects, never made from a
// path, and keep nothing.
struct MadeWith {
  PyObject* args = nullptr;
};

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
  [[no_unique_address]] std::conditional_t<C::frozen, NoWord, BorrowWord> borrow;
  [[no_unique_address]] std::conditional_t<C::thread_bound, ThreadOwner, NoWord> owner;
  [[no_unique_address]] std::conditional_t<C::thread_bound, NoWord, MadeWith> made_with;
  [[no_unique_address]] SpareAnswers spare;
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
  // The object's refilled answers, for a body that fills a bytes answer itself.
  SpareAnswers& answers() const { return Object<C>::from(obj)->spare; }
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
