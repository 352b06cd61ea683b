// Under the Windows service manager: the process is a service when services.exe of
// the system folder started it; the dispatcher runs the service's main function,
// whose control handler (RegisterServiceCtrlHandlerExW, so power events arrive with
// their type) queues each request in order, and SetServiceStatus carries the reports.
#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "base/win32.h"
#include "platform/handle.h"
#include "service/service_manager.h"

namespace varlo::service {
namespace {

// How long the control handler holds a suspend back while the service tells the
// portal; the system itself allows about two seconds.
constexpr auto kSuspendHold = std::chrono::seconds(2);

// The full image path of a process, or "" when it cannot be read.
std::wstring imagePath(DWORD pid) {
  platform::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p) return {};
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(p.get(), 0, buf.data(), &n)) return {};
  buf.resize(n);
  return buf;
}

DWORD parentPid() {
  platform::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
  }
  return 0;
}

// The dispatcher's state: one service per process, so one of each.
struct Dispatch {
  const std::function<void(RequestQueue&, const StatusSink&)>* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  // Lives as long as the process: a late request may still be pushed into it.
  RequestQueue requests;
};
Dispatch& dispatch() {
  static Dispatch* d = new Dispatch;
  return *d;
}

void setStatus(const StatusReport& r) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = static_cast<DWORD>(r.state);
  s.dwControlsAccepted = r.accepts;
  // Exit codes, check points and wait hints stay 0.
  if (!::SetServiceStatus(dispatch().status, &s)) {
    log::printf("service status: {}", win32::lastError());
  }
}

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  detail::queueControl(dispatch().requests, control, eventType, kSuspendHold);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  auto name = win32::widen(kServiceName);
  auto& d = dispatch();
  d.status = ::RegisterServiceCtrlHandlerExW(name->c_str(), controlHandler, nullptr);
  if (d.status == nullptr) {
    log::printf("service control handler: {}", win32::lastError());
    return;
  }
  (*d.handler)(d.requests, setStatus);
  setStatus({ServiceState::kStopped, 0});
}

}  // namespace

bool startedByServiceManager() {
  DWORD parent = parentPid();
  if (parent == 0) return false;
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring expected = std::wstring(sys, n) + L"\\services.exe";
  return equalFold(win32::narrow(imagePath(parent)), win32::narrow(expected));
}

void runDispatcher(const std::function<void(RequestQueue&, const StatusSink&)>& handler) {
  dispatch().handler = &handler;
  std::wstring name = *win32::widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once the service has reported itself stopped.
  if (!::StartServiceCtrlDispatcherW(table)) {
    log::printf("service dispatcher: {}", win32::lastError());
  }
}

}  // namespace varlo::service
