/*
 * Builds the errors that the adaptive ring classes raise for bad ids, bad counts and failed ring
 * calls. refuse_id sets the Python exception at once and answers false, as an argument conversion
 * has to, while the others return an error for the caller to pass back. Notes are extras: they are
 * added to an error already made and leave its message as it was.
 */
#include "py/adaptive/ring_ids.hpp"

#include <string>

#include "py/bind/width_notes.hpp"

namespace quenlor::py {

// `limit` is exclusive and must be above 0, or limit - 1 would wrap. With a limit of 4096, id 4096
// is refused and the range given ends at 4095.
bool refuse_id(const char* role, std::uint64_t id, std::uint64_t limit) {
  const std::string message = std::string(role) + " " + std::to_string(id) + " is not an id a registration hands out; " +
                              role + " ids run from 0 to " + std::to_string(limit - 1);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

PyResult<void> check_id_counts(std::uint64_t max_producers, std::uint64_t max_consumers, const char* no_producers,
                               const char* no_consumers) {
  using L = PeerTableLayout;
  if (max_producers == 0) return count_refused(no_producers, L::kProducers, 0);
  if (max_consumers == 0) return count_refused(no_consumers, L::kConsumers, 0);
  if (max_producers > L::kMaxProducers) {
    return count_refused("max_producers is at most " + std::to_string(L::kMaxProducers) + ", the number of producer ids",
                         L::kProducers, max_producers);
  }
  if (max_consumers > L::kMaxConsumers) {
    return count_refused("max_consumers is at most " + std::to_string(L::kMaxConsumers) + ", the number of consumer ids",
                         L::kConsumers, max_consumers);
  }
  return {};
}

std::unexpected<PendingError> ring_failed(std::string_view context, const RingError& e, std::string_view found) {
  auto err = os_error(context, e);
  if (e.code == RingError::Code::LayoutMismatch && !found.empty()) err.error().with_note(found);
  return err;
}

std::unexpected<PendingError> ring_failed(std::string_view context, const RingRefusal& r) {
  return ring_failed(context, r.error, r.found);
}

std::unexpected<PendingError> ring_failed(std::string_view context, const CapacityRingError& e) {
  auto err = os_error(context, e);
  // Tests no error code, unlike the RingError form: any text found is added.
  if (!e.found.empty()) err.error().with_note(e.found);
  return err;
}

std::unexpected<PendingError> with_item_note(std::unexpected<PendingError> refused, const RingError& e,
                                             std::uint64_t length, std::uint64_t width, const char* argument,
                                             const char* whose) {
  if (e.code != RingError::Code::PayloadTooLarge) return refused;
  return with_width_notes(std::move(refused), {{{argument, whose, width, /*up_to=*/true}, length}});
}

}  // namespace quenlor::py
