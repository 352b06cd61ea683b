// serveFile: answers a request with the content of a file, the way the file server
// and the client's pages need it — Content-Length, Last-Modified, a Content-Type from
// the name or the first bytes, single and multiple byte ranges, conditional requests
// (If-Modified-Since, If-Unmodified-Since, If-Range). The decisions are
// planFileResponse's (net/http_file.h); this streams them: literal pieces as they
// are, file slices with sendfile(2) where the connection allows it, else in 64 KiB
// reads. The file is never held in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_file.h"
#include "net/http_server.h"
#include "net/native_file.h"

namespace varlo::http {

// serveFile answers `req` on `w` with the open file `file` (a descriptor on Linux, a
// HANDLE opened for synchronous reads on Windows; left open: the caller closes it).
// `name` gives the content type by its extension; a Content-Type the caller set on
// `w` is kept. `modified` is the modification time to announce and
// compare; nullopt takes the file's own, an epoch time announces none.
// Fails, having written nothing, when the file cannot be examined (the caller answers
// in its own format); fails after the header block when the client goes away or the
// file shrinks (the answer is then cut short).
Result<void> serveFile(Request& req, ResponseWriter& w, net::NativeFile file, std::string_view name,
                       std::optional<SysTime> modified = std::nullopt);

// Same, opening `path` (read-only) for the time of the answer.
Result<void> serveFile(Request& req, ResponseWriter& w, const std::string& path);

}  // namespace varlo::http
