/*
 * Turns a captured exception into text by rethrowing it and catching by type.
 */
#include "vrel/base/joined_thread.hpp"

namespace quenlor {

std::string payload_message(const std::exception_ptr& payload) {
  try {
    // Rethrowing a null pointer is undefined, so an empty payload skips to the last return.
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  return "a payload with no message";
}

}  // namespace quenlor
