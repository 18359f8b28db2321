// A consuming run (recv_many, pop_many, steal_many, drain...) that an exception
// ends after it took items: the items leave the structure as they are taken, so
// they go with the exception, as its attribute `items` (what the call would
// have answered, in order: a list, or pop_buffer's pair), with a note saying
// so. A caller that catches the KeyboardInterrupt of Ctrl-C so loses nothing
// (e.items); one that does not, as with any call Ctrl-C ends, has let the
// interpreter drop them.
//
// They cannot be answered with the exception raised later: the interpreter
// runs a pending signal's handler right after the call returns, before its
// answer is stored anywhere, and drops the answer when the handler raises. So
// every consuming run that took items looks for signals once more after its
// last take, its answer made (answer_taken): a signal that came during the
// call, however short, is raised from inside it, with the items. What is left
// is the few instructions between that look and the interpreter's own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "py/bind/boundary.hpp"
#include "py/bind/convert.hpp"
#include "py/bind/interruptible.hpp"

namespace quenlor::py {

// Why a run ended early: a signal handler raised (Ctrl-C), or the run failed; or
// either, told by what was raised (a wait inside a take may be stopped): the
// OSError or MemoryError of a failure, or anything else, a signal handler's.
enum class RunEnded : std::uint8_t { BySignal, ByFailure, AsRaised };

// Sets `items` (`answer`, holding `taken` items) on the raised exception, with a
// note naming `call` and how many it took, and answers already_raised(). Nothing
// taken leaves the exception as it is. Should the attribute not take, a note says
// the items are lost, or the unraisable hook when no note takes either
// (carry_on_raised); the exception is still the one raised.
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> raise_with_taken(PyObject* answer, Py_ssize_t taken,
                                                                           const char* call,
                                                                           RunEnded why = RunEnded::BySignal);
// The same for a list of what was taken.
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> raise_with_taken(PyObject* items, const char* call,
                                                                           RunEnded why = RunEnded::BySignal);

// The last look's stop: raise_with_taken, `answer` (a new reference) dropped here.
[[gnu::cold, gnu::noinline]] PyResult<NewRef> raised_at_last_look(PyObject* answer, Py_ssize_t taken,
                                                                  const char* call);

// What a consuming run answers: `answer` (a new reference holding the `taken`
// items), once the signals that came during the call have had their handlers
// run. A handler that raises ends the call with its exception carrying them
// (raise_with_taken), as a stop between two pieces does. A run that took nothing
// has nothing to lose and does not look. With no signal pending the look is a
// few loads (PyErr_CheckSignals); a single-item call (recv, pop) makes none.
[[gnu::always_inline]] inline PyResult<NewRef> answer_taken(PyObject* answer, Py_ssize_t taken, const char* call) {
  if (taken != 0 && PyErr_CheckSignals() != 0) [[unlikely]] return raised_at_last_look(answer, taken, call);
  return NewRef{answer};
}
// The same for a list (a new reference) of what was taken.
[[gnu::always_inline]] inline PyResult<NewRef> answer_taken(PyObject* list, const char* call) {
  return answer_taken(list, PyList_GET_SIZE(list), call);
}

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

// A short consuming run's answer: the list its items make (answer_taken), or its
// failure. The run's own copies of the items, where each holds memory of its own,
// are let go before the last look: a run of many takes a while to give back, time
// in which a signal would come after the look.
template <class Run>
PyResult<NewRef> answered_as_list(PyResult<Run> run, const char* call) {
  if (!run) return std::unexpected(std::move(run.error()));
  PyObject* list = Ret<Run>::convert(*run);
  if constexpr (requires { typename Run::value_type; }) {
    // Copies that each hold memory of their own are let go before the last look,
    // which only the return should follow.
    if constexpr (!std::is_trivially_destructible_v<typename Run::value_type>) *run = Run{};
  }
  if (!list) return already_raised();
  return answer_taken(list, call);
}

// The items a short run took, held in `taken`, carried by the exception that ended it
// part way (raised), as a long run's are.
template <class T>
[[gnu::cold, gnu::noinline]] std::unexpected<PendingError> raise_with_taken(const std::vector<T>& taken,
                                                                           const char* call, RunEnded why) {
  if (taken.empty()) return already_raised();
  PyObject* raised = compat::fetch_exception();
  PyObject* list = whole_list_of(taken);
  if (!list) PyErr_Clear();  // the exception raised stays the one that ended the run
  compat::restore_exception(raised);
  if (!list) return already_raised();
  const CallRef held(list);
  return raise_with_taken(list, call, why);
}

// The answer of a consuming run that took `items` whole before making any object
// of them: a list made whole, unpaced (a look must not stop it part way, the items
// being taken), `items` let go, then answer_taken.
template <class T>
PyResult<NewRef> answered_whole(std::vector<T>& items, const char* call) {
  PyObject* list = whole_list_of(items);
  std::vector<T>().swap(items);
  if (!list) return already_raised();
  return answer_taken(list, call);
}

// A consuming run of up to `max_items` taken a piece at a time:
// `take(list, want)` appends at most `want` items to `list` and answers how
// many, or a negative number with the exception set. A piece that takes fewer
// than it asked ends the run (nothing more is waiting); between two pieces
// Ctrl-C is looked for (AttachedPacer), and an exception after items were
// taken carries them (raise_with_taken), as does a signal that came after the
// last look (answer_taken). For a caller's long runs only: a short one takes
// its run as it always has.
template <class Take>
[[gnu::cold, gnu::noinline]] PyResult<NewRef> take_in_pieces(std::uint64_t max_items, const char* call, Take take) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  AttachedPacer pace(1);
  for (std::uint64_t taken = 0; taken < max_items;) {
    const std::uint64_t want = std::min(kTakenPiece, max_items - taken);
    const std::int64_t got = take(list.get(), want);
    if (got < 0) return raise_with_taken(list.get(), call, RunEnded::AsRaised);
    taken += static_cast<std::uint64_t>(got);
    if (static_cast<std::uint64_t>(got) < want) break;
    if (taken < max_items && pace.stop_now()) [[unlikely]] return raise_with_taken(list.get(), call);
  }
  return answer_taken(list.release(), call);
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
