// The relays of the file manager page: open a machine, list a folder, create a
// folder, delete, rename, and upload a file streamed through to the machine.
#include <algorithm>

#include "client/files/files.h"

namespace varlo::client::files {

namespace {

struct machineRequest {
  std::int64_t Machine = 0;
};
void describe(machineRequest& r, json::Fields& f) {
  f("machine", r.Machine);
}

struct editRequest {
  std::int64_t Machine = 0;
  std::string Root;
  std::string Path;
  std::string Name;
};
void describe(editRequest& r, json::Fields& f) {
  f("machine", r.Machine);
  f("root", r.Root);
  f("path", r.Path);
  f("name", r.Name);
}

// The body of the file server's editing endpoints.
struct pathBody {
  std::string Root;
  std::string Path;
  std::string Name;
  bool withName = false;
};
void describe(pathBody& b, json::Fields& f) {
  f("root", b.Root);
  f("path", b.Path);
  if (b.withName) f("name", b.Name);
}

struct rootsReply {
  std::vector<filesRoot> Roots;
};
void describe(rootsReply& r, json::Fields& f) {
  f("roots", r.Roots, json::neverNull);
}

struct entriesReply {
  std::vector<fileEntry> Entries;
};
void describe(entriesReply& r, json::Fields& f) {
  f("entries", r.Entries, json::neverNull);
}

struct errorBody {
  std::string Error;
};
void describe(errorBody& e, json::Fields& f) {
  f("error", e.Error);
}

// Decodes the page's body; a body that does not decode leaves the zero values, and
// the call then fails at the portal or the file server.
template <typename T>
T decodeOrZero(http::Request& req) {
  T out{};
  auto body = req.readAll();
  if (!body || !json::decode(*body, out)) out = T{};
  return out;
}

}  // namespace

void fileAgents::filesOpen(http::Request& req, http::ResponseWriter& w) {
  auto r = decodeOrZero<machineRequest>(req);
  auto s = session(r.Machine, true);
  if (!s) return filesFail(w, s.error());
  writeJSON(w, 200, rootsReply{s->Roots});  // the token and the address stay here
}

void fileAgents::filesList(http::Request& req, http::ResponseWriter& w) {
  entriesReply reply;
  auto r = agent(queryID(req, "m"), "GET", "/v1/list",
                 {{"root", req.query("root")}, {"path", req.query("path")}}, std::nullopt, &reply);
  if (!r) return filesFail(w, r.error());
  writeJSON(w, 200, reply);
}

void fileAgents::relayEdit(http::Request& req, http::ResponseWriter& w, std::string_view path,
                           bool withName) {
  auto r = decodeOrZero<editRequest>(req);
  pathBody body{r.Root, r.Path, r.Name, withName};
  auto done = agent(r.Machine, "POST", path, {}, json::encode(body));
  if (!done) return filesFail(w, done.error());
  writeOK(w);
}

void fileAgents::filesMkdir(http::Request& req, http::ResponseWriter& w) {
  relayEdit(req, w, "/v1/mkdir", false);
}

void fileAgents::filesDelete(http::Request& req, http::ResponseWriter& w) {
  relayEdit(req, w, "/v1/delete", false);
}

void fileAgents::filesRename(http::Request& req, http::ResponseWriter& w) {
  relayEdit(req, w, "/v1/rename", true);
}

void fileAgents::filesUpload(http::Request& req, http::ResponseWriter& w) {
  auto s = session(queryID(req, "m"), false);
  if (!s) return filesFail(w, s.error());

  Query q{{"root", req.query("root")},
          {"path", req.query("path")},
          {"mtime", req.query("mtime")}};
  if (req.query("overwrite") == "1") q.emplace_back("overwrite", "1");

  http::ClientRequest put;
  put.method = "PUT";
  put.url = s->URL + "/v1/file?" + encodeQuery(std::move(q));
  put.headers.set("Authorization", "Bearer " + s->Token);
  put.headers.set("User-Agent", options_.userAgent);
  // The page's body streams through as it arrives, with the same declared length.
  put.bodyReader = [&req](char* buf, std::size_t n) { return req.read(buf, n); };
  put.bodyLength = req.contentLength() ? static_cast<std::int64_t>(*req.contentLength()) : -1;

  // Bound to the page's request: cancelled when the page goes away.
  auto resp = uploadClient_.send(req.context(), std::move(put));
  if (!resp) {
    if (isError(resp.error(), http::ErrBadUrl)) return writeError(w, 400, resp.error().message());
    return writeError(w, 502, kMsgUploadCut);
  }
  int status = resp->status();
  if (status >= 200 && status < 300) return writeOK(w);

  std::string text;
  char buf[kUploadRefusalCap];
  while (text.size() < kUploadRefusalCap) {
    auto n = resp->read(req.context(), buf, kUploadRefusalCap - text.size());
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  errorBody e;
  (void)json::decode(text, e);  // not JSON: the status line says it
  writeError(w, status == 409 ? 409 : 502, e.Error.empty() ? resp->statusText() : e.Error);
}

}  // namespace varlo::client::files
