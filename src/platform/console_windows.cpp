#include <windows.h>

#include "platform/console.h"

namespace varlo::platform {

void useUtf8Console() {
  // Fails without a console (a service, output redirected by a parent without one):
  // nothing is shown then, so nothing to change.
  (void)::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace varlo::platform
