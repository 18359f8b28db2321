/*
 * Records on a signal handler's exception how far a producing run got, whether its loop was
 * stopped or its arguments were still being converted.
 */
#include "py/bind/produced_run.hpp"

#include <string>

#include "py/bind/carried.hpp"
#include "py/bind/class.hpp"

namespace quenlor::py {

std::unexpected<PendingError> raise_with_done(std::size_t done, std::size_t of, const char* call) {
  // The exception is set aside while the int is made, since that may fail and set an error of its
  // own.
  PyObject* exc = compat::fetch_exception();
  PyObject* count = PyLong_FromSize_t(done);
  if (!count) PyErr_Clear();  // the exception raised stays the handler's
  compat::restore_exception(exc);
  if (!count) return already_raised();
  const std::string said = std::string(call) + " was stopped by a signal after " + std::to_string(done) + " of " +
                           std::to_string(of) + (of == 1 ? " item" : " items");
  carry_on_raised("done", count,
                  {.carried = said,
                   .refused = said,
                   .unsaid = said + ", which {exc} could carry neither as `done` nor in a note ({why})"});
  Py_DECREF(count);
  return already_raised();
}

namespace detail {

void argument_refused(const Signature& sig, std::size_t index) {
  add_argument_note(sig.names[index].c_str());
  const std::optional<std::size_t> stopped = take_run_conversion_stop();
  // Conversion comes before the first item, so 0 items are done; the run's size comes from the
  // recorded stop.
  if (stopped && sig.producing_run) raise_with_done(0, *stopped, sig.name.c_str());
}

}  // namespace detail

}  // namespace quenlor::py
