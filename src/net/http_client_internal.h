// Pieces of the HTTP client shared by its backends (libcurl in http_client.cpp,
// WinHTTP in http_client_windows.cpp): not for use outside src/net.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace varlo::http::detail {

// What a response holds of a backend's exchange: the final response's head, its body's
// reads, and the release of the connection.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  virtual ~Transfer() = default;

  // Up to n bytes of the body (0 at its end); `extra` is a context of the reader's own.
  virtual Result<std::size_t> read(const Context* extra, char* out, std::size_t n) = 0;
  virtual void shutdown() = 0;

  int status = 0;
  std::string statusText;
  HeaderList headers;
  std::string effectiveUrl;
};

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
