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

namespace detail {

// What the Windows control handler does with a request: queues it with its event
// type; a suspend (power event PBT_APMSUSPEND) is held back, up to `suspendHold`,
// until the handler is done with it, so the system sleeps after the portal was told.
void queueControl(RequestQueue& requests, std::uint32_t control, std::uint32_t eventType,
                  Duration suspendHold);

}  // namespace detail

}  // namespace varlo::service
