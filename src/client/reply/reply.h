// The JSON answers of the client's local interface, shared by the shell's handlers and
// the file manager's: every answer the pages read is written here.
#pragma once

#include <string_view>

#include "base/json.h"
#include "net/http_server.h"

namespace varlo::client {

// Answers `status` with `value` as JSON ("application/json; charset=utf-8"; "<", ">"
// and "&" escaped in strings) and one newline. A failed write means the page is gone:
// there is no one left to tell.
template <typename T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  (void)http::writeJSON(w, status, json::encode(value) + "\n");
}
// {"error": message}.
void writeError(http::ResponseWriter& w, int status, std::string_view message);
// {"ok": true}.
void writeOK(http::ResponseWriter& w);

}  // namespace varlo::client
