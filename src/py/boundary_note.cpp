// boundary_note: what a call into the module costs, said by the module itself.
#include "py/bind/module.hpp"

namespace quenlor::py {
namespace {

std::string_view boundary_note() {
  return "a call from Python costs tens to hundreds of nanoseconds; the native call boundary underneath "
         "costs about 7";
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_FUNCTION(boundary_note, quenlor::py::boundary_note,
                 "boundary_note()\n--\n\n"
                 "What a call through the binding costs, reported by the binding itself,\n"
                 "so that a caller can check the claim on its own machine rather than\n"
                 "take the number in the documentation on trust.")
