// The service control manager of this computer: services created, configured,
// started, stopped, queried and marked for deletion by name.
#include <windows.h>

#include <mutex>
#include <utility>

#include "base/win32.h"
#include "platform/services.h"

namespace varlo::platform {

const Error ErrServiceNotFound("le service n'existe pas");
const Error ErrServiceAlreadyRunning("le service est déjà démarré");

namespace {

// An owned handle of the service control manager or of one service.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  // The source is left null, so its destructor closes nothing and each handle keeps one owner.
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    // Without this test a self-move would close the handle and then keep its dead value.
    if (this != &o) {
      if (h_) ::CloseServiceHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  // A copy would close the same handle twice.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_ = nullptr;
};

// A service call's failure: a missing service is ErrServiceNotFound, a start of a
// running one ErrServiceAlreadyRunning, anything else the system's text.
Error scError(DWORD code, std::string_view name) {
  // Takes the code as an argument because GetLastError must be read right after the failing call,
  // before another call overwrites it.
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return wrapf(ErrServiceNotFound, "%w : {}", name);
  if (code == ERROR_SERVICE_ALREADY_RUNNING) {
    return wrapf(ErrServiceAlreadyRunning, "%w : {}", name);
  }
  return wrapf(win32::lastError(code), "service {} : %w", name);
}

Result<void> setDescription(SC_HANDLE svc, const std::wstring& text) {
  SERVICE_DESCRIPTIONW d{};
  // The structure wants a writable pointer, hence the copy, which lives until the call returns.
  // The pointer is never null, so an empty text clears the description; a null one would leave the
  // old text in place.
  std::wstring copy = text;
  d.lpDescription = copy.data();
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) {
    return fail(win32::lastError());
  }
  return {};
}

Result<void> setDelayedStart(SC_HANDLE svc, bool delayed) {
  SERVICE_DELAYED_AUTO_START_INFO info{};
  info.fDelayedAutostart = delayed ? TRUE : FALSE;
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) {
    // A service manager without delayed starts (Wine's) keeps the plain automatic
    // start: the service still starts with the system.
    DWORD code = ::GetLastError();
    // Only this code counts as "not supported". Any other failure is reported and makes describe
    // fail.
    if (code == ERROR_INVALID_LEVEL) return {};
    return fail(win32::lastError(code));
  }
  return {};
}

// Owns the UTF-16 texts whose c_str() pointers go to the system calls, so it must outlive those
// calls.
struct WideConfig {
  std::wstring name, displayName, description, commandLine;
};

Result<WideConfig> widen(const ServiceConfig& c) {
  WideConfig w;
  // The pairs hold pointers, so the loop writes straight into the members of w. The first text
  // that cannot be converted ends the whole conversion.
  for (auto [from, to] : {std::pair{&c.name, &w.name}, std::pair{&c.displayName, &w.displayName},
                          std::pair{&c.description, &w.description},
                          std::pair{&c.commandLine, &w.commandLine}}) {
    auto wide = win32::widen(*from);
    if (!wide) return fail(wide.error());
    *to = std::move(*wide);
  }
  return w;
}

class WinServiceManager final : public ServiceManager {
 public:
  Result<void> connect() override {
    // Opens the manager's handle early, to report a failure before any service is touched. The
    // other methods open it themselves when needed, so calling connect first is not required.
    auto scm = manager();
    if (!scm) return fail(scm.error());
    return {};
  }

  bool exists(const std::string& name) override {
    auto svc = open(name, SERVICE_QUERY_STATUS);
    // False stands for every failed open, including an unreachable manager or a refused access,
    // and not just for a missing service.
    return svc.has_value();
  }

  Result<void> create(const ServiceConfig& config) override {
    auto scm = manager();
    if (!scm) return fail(scm.error());
    auto w = widen(config);
    if (!w) return fail(w.error());
    // Automatic start, own process, the local system account (no account, no
    // password), errors at start ignored by the system.
    ScHandle svc(::CreateServiceW(*scm, w->name.c_str(), w->displayName.c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                  w->commandLine.c_str(), nullptr, nullptr, nullptr, nullptr,
                                  nullptr));
    // A name that is already taken also ends here; scError has no special case for it and gives
    // the system's text.
    if (!svc) return fail(scError(::GetLastError(), config.name));
    // A service left without its description or delayed start would look installed
    // yet differ from what was asked: it is removed again.
    auto r = describe(svc.get(), *w, config);
    if (!r) {
      ::DeleteService(svc.get());
      // The error was stored in r before DeleteService ran, so the cause reported is the one from
      // describe. The deletion completes once svc closes its handle on return.
      return fail(r.error());
    }
    return {};
  }

  Result<void> changeConfig(const ServiceConfig& config) override {
    // Converted before the service is opened, so a bad text fails with nothing changed.
    auto w = widen(config);
    if (!w) return fail(w.error());
    auto svc = open(config.name, SERVICE_CHANGE_CONFIG);
    if (!svc) return fail(svc.error());
    // The null arguments leave the load order group, tag and dependencies as they are. The account
    // is named explicitly, so a service that was switched to another account returns to the local
    // system account.
    if (!::ChangeServiceConfigW(svc->get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_IGNORE, w->commandLine.c_str(), nullptr, nullptr,
                                nullptr, L"LocalSystem", L"", w->displayName.c_str())) {
      return fail(scError(::GetLastError(), config.name));
    }
    // Unlike in create, a failure here undoes nothing: the settings changed just above stay in
    // force.
    return describe(svc->get(), *w, config);
  }

  Result<void> setRecovery(const std::string& name, const RecoveryActions& actions) override {
    // A restart action needs the right to start the service as well.
    auto svc = open(name, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (!svc) return fail(svc.error());
    std::vector<SC_ACTION> list;
    for (auto delay : actions.restartDelays) {
      // The system counts these delays in milliseconds: 5 seconds become 5000.
      list.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count() * 1000)});
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    // This period is in seconds, unlike the delays above.
    fa.dwResetPeriod = static_cast<DWORD>(actions.resetAfter.count());
    fa.cActions = static_cast<DWORD>(list.size());
    // With a null array the system ignores both the count and the reset period, so an empty list
    // leaves the service's present recovery actions unchanged.
    fa.lpsaActions = list.empty() ? nullptr : list.data();
    if (!::ChangeServiceConfig2W(svc->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return fail(scError(::GetLastError(), name));
    }
    return {};
  }

  Result<void> sendStop(const std::string& name) override {
    auto svc = open(name, SERVICE_STOP);
    if (!svc) return fail(svc.error());
    // The call requires this structure, but its content is not used. Success means that the
    // service accepted the request, not that it has stopped; query tells when it reaches kStopped.
    // A service that is not running gives an error.
    SERVICE_STATUS status{};
    if (!::ControlService(svc->get(), SERVICE_CONTROL_STOP, &status)) {
      return fail(scError(::GetLastError(), name));
    }
    return {};
  }

  Result<ServiceStatus> query(const std::string& name) override {
    auto svc = open(name, SERVICE_QUERY_STATUS);
    if (!svc) return fail(svc.error());
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(svc->get(), &status)) return fail(scError(::GetLastError(), name));
    switch (status.dwCurrentState) {
      case SERVICE_STOPPED: return ServiceStatus::kStopped;
      case SERVICE_START_PENDING: return ServiceStatus::kStartPending;
      case SERVICE_STOP_PENDING: return ServiceStatus::kStopPending;
      case SERVICE_RUNNING: return ServiceStatus::kRunning;
      // Covers the paused state and the transitions into and out of it.
      default: return ServiceStatus::kOther;
    }
  }

  Result<void> start(const std::string& name) override {
    auto svc = open(name, SERVICE_START);
    if (!svc) return fail(svc.error());
    // Returns without waiting for the service to report itself running, so query may still answer
    // kStartPending. A service that already runs fails with the code that scError turns into
    // ErrServiceAlreadyRunning.
    if (!::StartServiceW(svc->get(), 0, nullptr)) return fail(scError(::GetLastError(), name));
    return {};
  }

  Result<void> markForDeletion(const std::string& name) override {
    auto svc = open(name, DELETE);
    if (!svc) return fail(svc.error());
    // Only marks the service. The system removes it when it has stopped and the last open handle
    // to it, in any process, is closed.
    if (!::DeleteService(svc->get())) return fail(scError(::GetLastError(), name));
    return {};
  }

 private:
  // The manager's handle, opened on first use and kept; calls from several threads
  // share it, as the system allows.
  Result<SC_HANDLE> manager() {
    // The lock covers both the test and the opening, so two first calls cannot each open a handle.
    // A failed opening leaves scm_ empty and the next call tries again.
    std::lock_guard lock(mu_);
    if (!scm_) {
      ScHandle h(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      if (!h) return fail(wrap("gestionnaire de services : %w", win32::lastError()));
      scm_ = std::move(h);
    }
    // A borrowed handle: scm_ keeps ownership, so callers must not close it or wrap it in an
    // ScHandle.
    return scm_.get();
  }

  // The way by which every method that works on an existing service reaches it. Each asks for just
  // the rights its own call needs, so a missing right shows up here as a failed open. The handle
  // closes when the returned ScHandle goes out of scope.
  Result<ScHandle> open(const std::string& name, DWORD access) {
    auto scm = manager();
    if (!scm) return fail(scm.error());
    auto wide = win32::widen(name);
    if (!wide) return fail(wide.error());
    ScHandle svc(::OpenServiceW(*scm, wide->c_str(), access));
    if (!svc) return fail(scError(::GetLastError(), name));
    return svc;
  }

  // Shared by create and changeConfig; the handle needs the SERVICE_CHANGE_CONFIG right. It stops
  // at the first failure, so a failed description leaves the delayed start untouched.
  static Result<void> describe(SC_HANDLE svc, const WideConfig& w, const ServiceConfig& c) {
    if (auto r = setDescription(svc, w.description); !r) {
      return fail(wrapf(r.error(), "service {} : description : %w", c.name));
    }
    if (auto r = setDelayedStart(svc, c.delayedAutoStart); !r) {
      return fail(wrapf(r.error(), "service {} : démarrage différé : %w", c.name));
    }
    return {};
  }

  std::mutex mu_;
  // Never reset once opened, so the raw handles given out by manager() stay valid as long as this
  // object lives.
  ScHandle scm_;
};

}  // namespace

std::unique_ptr<ServiceManager> systemServiceManager() {
  return std::make_unique<WinServiceManager>();
}

}  // namespace varlo::platform
