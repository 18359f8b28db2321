// Answers of the element queues (Stack, Deque): each element taken is copied straight
// into the bytes object that answers it, made before the element is taken, so a
// failed allocation loses nothing.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/taken_run.hpp"

namespace quenlor::py {

// `take(span)` fills the n bytes of `bytes` (a new reference, or null with the
// exception set) and answers PyResult<bool>: true answers the object, false
// None.
template <class Take>
[[gnu::always_inline]] inline PyResult<NewRef> fill_bytes(PyObject* made, std::size_t n, Take&& take) {
  CallRef bytes(made);
  if (!bytes.get()) return already_raised();
  std::span<std::byte> out{reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), n};
  PyResult<bool> taken = take(out);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return NewRef{compat::new_none()};
  return NewRef{bytes.release()};
}

// The same into a new bytes object of n bytes.
template <class Take>
PyResult<NewRef> element_bytes(std::size_t n, Take&& take) {
  return fill_bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)), n, std::forward<Take>(take));
}

// The same into the object's spare bytes answer when nobody holds it.
template <class Take>
PyResult<NewRef> element_bytes(SpareAnswers& answers, std::size_t n, Take&& take) {
  return fill_bytes(answers.bytes(static_cast<Py_ssize_t>(n)), n, std::forward<Take>(take));
}

// Up to max_items elements, in the order taken, stopping at the first that `take`
// does not answer. A failure after some were taken answers those, and leaves the
// failure for the next call to meet and raise, so no element taken is lost. A run
// that others keep feeding can go on for ever: Ctrl-C stops it, and what it took
// goes with the KeyboardInterrupt (raise_with_taken), as with an exception raised
// part way. `call` names the run in the exception's note.
template <class Take>
PyResult<NewRef> element_bytes_run(std::uint64_t max_items, std::size_t n, const char* call, Take&& take) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  AttachedPacer pacer(256);
  for (std::uint64_t i = 0; i < max_items; ++i) {
    if (pacer.stop_now()) [[unlikely]] return raise_with_taken(list.get(), call);
    auto one = element_bytes(n, take);
    if (!one) {
      if (PyList_GET_SIZE(list.get()) == 0) return std::unexpected(std::move(one.error()));
      if (one.error().kind != Exc::Raised) break;
      return raise_with_taken(list.get(), call, RunEnded::ByFailure);
    }
    HeldRef item = HeldRef::adopt(one->obj);
    if (item.get() == Py_None) break;
    if (PyList_Append(list.get(), item.get()) < 0) return raise_with_taken(list.get(), call, RunEnded::ByFailure);
  }
  return answer_taken(list.release(), call);
}

}  // namespace quenlor::py
