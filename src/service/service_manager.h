// The service manager as the service program sees it: whether it started us, and the
// dispatcher that feeds control requests to the handler and carries its status reports.
#pragma once

#include "service/host.h"

namespace varlo::service {

// The service name under the service manager.
inline constexpr const char* kServiceName = "VarloService";

// True when the process was started by the service manager.
bool startedByServiceManager();

// Runs `handler` under the service manager's dispatcher; returns when the handler has
// returned. The handler gets the request queue and the status sink.
void runDispatcher(const std::function<void(RequestQueue&, const StatusSink&)>& handler);

}  // namespace varlo::service
