// Relay mode's stop on Windows: the console's control events (Ctrl+C, Ctrl+Break,
// the window closed, log-off, shutdown) cancel the context; the host name from the
// system.
#include <windows.h>

#include <mutex>

#include "base/win32.h"
#include "service/agent.h"

namespace varlo::service {

namespace {

// The cancel function of the SignalStop alive now; the console handler runs on a
// thread of the system's.
std::mutex stopMu;
CancelFunc* currentCancel = nullptr;

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(stopMu);
      if (currentCancel == nullptr) return FALSE;
      (*currentCancel)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

struct SignalStop::Impl {
  Context ctx;
  CancelFunc cancel;
};

SignalStop::SignalStop() : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = withCancel(Context());
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  std::lock_guard lock(stopMu);
  currentCancel = &impl_->cancel;
  ::SetConsoleCtrlHandler(consoleHandler, TRUE);
}

SignalStop::~SignalStop() {
  ::SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard lock(stopMu);
  if (currentCancel == &impl_->cancel) currentCancel = nullptr;
}

const Context& SignalStop::context() const {
  return impl_->ctx;
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return win32::narrow(std::wstring_view(buf, n));
}

}  // namespace varlo::service
