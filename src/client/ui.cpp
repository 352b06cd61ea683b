/*
 * Answers page requests from the files built into the executable, without touching the disk.
 * `serveEmbedded` turns the request path into a name, looks it up with `findEmbedded`, and lets
 * `planFileResponse` choose the status, headers and body pieces. It then only copies that plan to
 * the response, headers before status and status before body.
 */
#include "client/ui.h"

#include <algorithm>

#include "crypto/random.h"
#include "net/http_file.h"

namespace varlo::client {

const EmbeddedFile* findEmbedded(std::string_view name) {
  auto files = embeddedFiles();
  auto it = std::find_if(files.begin(), files.end(),
                         [&](const EmbeddedFile& f) { return f.name == name; });
  // The pointer refers to the table's own entry, not to the local span, so it stays usable after
  // the return.
  return it == files.end() ? nullptr : &*it;
}

namespace {

void notFound(http::ResponseWriter& w) {
  (void)http::writeText(w, 404, "404 page not found\n");
}

// A redirect the way a static file server gives it: relative to the current folder.
void redirect(http::Request& req, http::ResponseWriter& w, std::string location) {
  // The query survives the redirect: "/index.html?a=1" leads to "./?a=1".
  if (!req.rawQuery().empty()) location += "?" + req.rawQuery();
  w.header().set("Location", location);
  w.writeHeader(301);
}

std::string boundary() {
  auto bytes = crypto::randomBytes(16);
  std::string out;
  if (!bytes) return "3d6b6a416f9b5c2e";
  // Two hex digits per byte, high half first, so 16 bytes give 32 characters.
  for (auto b : *bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

}  // namespace

void serveEmbedded(http::Request& req, http::ResponseWriter& w) {
  const std::string& path = req.path();
  if (path.empty() || path.front() != '/') return notFound(w);
  if (path.ends_with("/index.html")) return redirect(req, w, "./");
  std::string name = path.substr(1);
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
  if (name.empty() || name.ends_with("/")) name += "index.html";
  const EmbeddedFile* f = findEmbedded(name);
  if (f == nullptr) return notFound(w);

  http::FileRequest fr;
  fr.method = req.method();
  fr.range = req.header("Range");
  fr.ifModifiedSince = req.header("If-Modified-Since");
  fr.ifUnmodifiedSince = req.header("If-Unmodified-Since");
  fr.ifRange = req.header("If-Range");
  http::FileFacts facts;
  facts.size = f->data.size();
  facts.contentType = http::contentTypeFor(f->name, f->data.substr(0, 512));
  auto plan = http::planFileResponse(fr, facts, boundary());
  for (const auto& [k, v] : plan.headers) w.header().set(k, v);
  w.writeHeader(plan.status);
  // HEAD gets the same status and headers as planned, without the body.
  if (req.method() == "HEAD") return;
  for (const auto& piece : plan.body) {
    auto r =
        piece.fromFile ? w.write(f->data.substr(piece.offset, piece.length)) : w.write(piece.text);
    if (!r) return;  // the page went away
  }
}

}  // namespace varlo::client
