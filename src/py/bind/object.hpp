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

namespace quenlor::py {

struct NoWord {};

// Without free-threading the interpreter lock serialises every touch of a
// borrow word, so it needs no locked instruction.
#ifdef Py_GIL_DISABLED
using BorrowWord = BorrowWordOf<false>;
#else
using BorrowWord = BorrowWordOf<true>;
#endif

// A process-unique id of the calling thread. Unlike a pthread_t, it is never
// handed to a later thread, so an object bound to a thread that has ended
// stays refused everywhere else.
namespace detail {
inline std::atomic<std::uint64_t> g_next_thread_id{1};
inline thread_local std::uint64_t t_thread_id = 0;
}  // namespace detail
inline std::uint64_t current_thread_id() noexcept {
  std::uint64_t id = detail::t_thread_id;
  if (id == 0) id = detail::t_thread_id = detail::g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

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
  [[no_unique_address]] std::conditional_t<C::thread_bound, std::uint64_t, NoWord> owner;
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
