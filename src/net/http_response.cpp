// Response writing apart from the connection: the recorder tests and guards use,
// the reason phrases, the text and JSON answers, and writing a whole buffer list to
// a transport.
#include <vector>

#include "net/http_client.h"
#include "net/http_server_internal.h"

namespace varlo::http {

// ---- Writers and helpers ----

void ResponseRecorder::writeHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  status_ = status;
  // A copy, so headers() shows the fields as they stood at this moment; it is empty until a
  // status, a write or a flush comes.
  sent_ = headers_;
}

Result<void> ResponseRecorder::write(std::string_view data) {
  if (!wrote_) writeHeader(200);
  // Recorded whatever the status or the declared Content-Length; neither is checked here.
  body_.append(data);
  return {};
}

Result<void> ResponseRecorder::flush() {
  if (!wrote_) writeHeader(200);
  return {};
}

std::string_view reasonPhrase(int status) {
  return statusPhrase(status);
}

Result<void> writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // The length counts bytes, not characters. All fields must be set before writeHeader, which
  // fixes what is sent.
  w.header().set("Content-Length", std::to_string(text.size()));
  w.writeHeader(status);
  return w.write(text);
}

Result<void> writeJSON(ResponseWriter& w, int status, std::string_view json) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Content-Length", std::to_string(json.size()));
  w.writeHeader(status);
  return w.write(json);
}
namespace detail {

Result<void> writeAll(Transport& t, std::span<const std::string_view> bufs, Duration writeTimeout) {
  // Copies the views, not the bytes, so they can be trimmed as data goes out; the underlying
  // buffers must outlive the call.
  std::vector<std::string_view> rest(bufs.begin(), bufs.end());
  std::erase_if(rest, [](std::string_view b) { return b.empty(); });
  std::size_t first = 0;
  while (first < rest.size()) {
    // Each call gets a fresh deadline, so the timeout bounds one step, not the whole list. On
    // failure, earlier bytes may already have gone out.
    auto n = t.writeSome(std::span(rest).subspan(first), deadlineAfter(writeTimeout));
    if (!n) return fail(n.error());
    std::size_t left = *n;
    while (left > 0 && first < rest.size()) {
      // With buffers of 5 and 10 bytes and 8 written, the first is passed, 3 remain, and the
      // second is trimmed to its last 7.
      if (left >= rest[first].size()) {
        left -= rest[first].size();
        ++first;
      } else {
        rest[first].remove_prefix(left);
        left = 0;
      }
    }
  }
  return {};
}

}  // namespace detail

}  // namespace varlo::http
