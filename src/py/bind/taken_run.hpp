// A consuming run (recv_many, pop_many, steal_many, drain...) that an exception
// ends after it took items: the items leave the structure as they are taken, so
// they go with the exception, as its attribute `items` (the list the call would
// have answered, in order), with a note saying so. A caller that catches the
// KeyboardInterrupt of Ctrl-C so loses nothing (e.items); one that does not, as
// with any call Ctrl-C ends, has let the interpreter drop them.
//
// They cannot be answered with the exception raised later: the interpreter
// delivers a pending exception right after the call returns, before its answer
// is stored anywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "py/bind/boundary.hpp"
#include "py/bind/convert.hpp"
#include "py/bind/interruptible.hpp"

namespace quenlor::py {

// Why a run ended early: a signal handler raised (Ctrl-C), or the run failed.
enum class RunEnded : std::uint8_t { BySignal, ByFailure };

// Sets `items` (a list) on the raised exception, with a note naming `call` and how
// many it took, and answers already_raised(). An empty list leaves the exception
// as it is: nothing was taken. Should the attribute not take, that failure is
// noted on the exception, which is still the one raised.
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> raise_with_taken(PyObject* items, const char* call,
                                                                           RunEnded why = RunEnded::BySignal);

// Appends `n` bytes at `data` to `list` as a bytes object: false with the exception set
// on a failure.
inline bool append_bytes(PyObject* list, const void* data, std::size_t n) {
  PyObject* item = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n));
  if (!item) return false;
  const int appended = PyList_Append(list, item);
  Py_DECREF(item);
  return appended == 0;
}

// The items a long consuming run takes between two looks for Ctrl-C: taken and
// made into objects in some tens of microseconds.
inline constexpr std::uint64_t kTakenPiece = kWalkStride;

// A short consuming run's answer: the list its items make, or its failure.
template <class Run>
PyResult<NewRef> answered_as_list(PyResult<Run> run) {
  if (!run) return std::unexpected(std::move(run.error()));
  PyObject* list = Ret<Run>::convert(*run);
  if (!list) return already_raised();
  return NewRef{list};
}

// A consuming run of up to `max_items` taken a piece at a time:
// `take(list, want)` appends at most `want` items to `list` and answers how
// many, or a negative number with the exception set. A piece that takes fewer
// than it asked ends the run (nothing more is waiting); between two pieces
// Ctrl-C is looked for (AttachedPacer), and an exception after items were
// taken carries them (raise_with_taken). For a caller's long runs only: a
// short one takes its run as it always has.
template <class Take>
[[gnu::cold, gnu::noinline]] PyResult<NewRef> take_in_pieces(std::uint64_t max_items, const char* call, Take take) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  AttachedPacer pace(1);
  for (std::uint64_t taken = 0; taken < max_items;) {
    const std::uint64_t want = std::min(kTakenPiece, max_items - taken);
    const std::int64_t got = take(list.get(), want);
    if (got < 0) return raise_with_taken(list.get(), call, RunEnded::ByFailure);
    taken += static_cast<std::uint64_t>(got);
    if (static_cast<std::uint64_t>(got) < want) break;
    if (taken < max_items && pace.stop_now()) [[unlikely]] return raise_with_taken(list.get(), call);
  }
  return NewRef{list.release()};
}

// The pace of a consuming run taken item by item whose length shows only as it
// goes (a window's held items): no look for its first kLongWalk items, then one
// between two pieces of kWalkStride (an AttachedPacer, made then). True once a
// signal handler raised, the exception then set. A step costs a countdown and a
// branch, as RunPace's.
class TakenPace {
 public:
  TakenPace() = default;
  TakenPace(const TakenPace&) = delete;
  TakenPace& operator=(const TakenPace&) = delete;

  bool stop_now() {
    if (--left_ != 0) [[likely]] return false;
    left_ = kWalkStride;
    return look();
  }

 private:
  [[gnu::noinline]] bool look() {
    if (!pacer_) pacer_ = std::make_unique<AttachedPacer>(1);
    return pacer_->stop_now();
  }

  std::uint32_t left_ = kLongWalk;
  std::unique_ptr<AttachedPacer> pacer_;
};

}  // namespace quenlor::py
