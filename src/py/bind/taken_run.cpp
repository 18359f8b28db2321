/*
 * Attaches the items a consuming run took to the exception already set, so that whoever catches it
 * gets them back. The list form and the last look's form both end in the form with a count, which
 * builds three wordings (carried, refused, unsaid) and leaves carry_on_raised to use the one that
 * fits.
 */
#include "py/bind/taken_run.hpp"

#include <string>

#include "py/bind/carried.hpp"

namespace quenlor::py {

namespace {

bool failed(RunEnded why) {
  // AsRaised is settled by the exception set at this moment, so the question must be asked while
  // it is still set. KeyboardInterrupt matches neither type and so counts as a signal's stop.
  if (why != RunEnded::AsRaised) return why == RunEnded::ByFailure;
  return PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

}  // namespace

std::unexpected<PendingError> raise_with_taken(PyObject* answer, Py_ssize_t taken, const char* call, RunEnded why) {
  if (taken == 0) return already_raised();
  const std::string count = std::to_string(taken) + (taken == 1 ? " item" : " items");
  const std::string took = std::string(call) + " took " + count;
  carry_on_raised("items", answer,
                  {.carried = std::string(call) + (failed(why) ? " failed" : " was stopped by a signal") +
                              " after taking " + count + ": they are this exception's items",
                   .refused = took + " before this exception, which could not carry them ({why}): they are lost",
                   .unsaid = took + " before {exc}, which could carry neither them nor a note ({why}): they are lost"});
  return already_raised();
}

std::unexpected<PendingError> raise_with_taken(PyObject* items, const char* call, RunEnded why) {
  return raise_with_taken(items, PyList_GET_SIZE(items), call, why);
}

PyResult<NewRef> raised_at_last_look(PyObject* answer, Py_ssize_t taken, const char* call) {
  const CallRef held(answer);
  return raise_with_taken(answer, taken, call);
}

}  // namespace quenlor::py
