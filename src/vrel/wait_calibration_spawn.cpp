// Until the calibration is built, the lookup's first call starts nothing and
// every wait keeps the environment-derived default spin. The calibration
// replaces this file with its own spawn_calibration_thread().
#include "vrel/wait_settings.hpp"

namespace quenlor {

void spawn_calibration_thread() {}

}  // namespace quenlor
