/*
 * Does nothing, since terminals on Linux already take UTF-8 output.
 */
#include "platform/console.h"

namespace varlo::platform {

void useUtf8Console() {}

}  // namespace varlo::platform
