// Pieces of the HTTP client shared by its backends (libcurl in http_client.cpp,
// WinHTTP in http_client_windows.cpp): not for use outside src/net.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace varlo::http::detail {

bool isToken(std::string_view s);
// A status or header line without the blanks around it and the line end: unlike
// trimSpace, a leading CR or LF or a vertical tab or form feed is kept.
std::string_view trimFieldSpace(std::string_view s);
// The address as shown in errors, with any password replaced.
std::string displayUrl(std::string_view url);
// "15 s", "250 ms".
std::string formatDuration(Duration d);
// checkRequest refuses a method, address or header field that cannot be sent as it is.
Result<void> checkRequest(const ClientRequest& req);

}  // namespace varlo::http::detail
