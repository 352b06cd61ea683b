/*
 * Answers a local page with one of two fixed JSON shapes, an error text under the caller's status
 * or a plain success under 200, through the header's writeJSON template.
 */
#include "client/reply/reply.h"

#include <string>

namespace varlo::client {

namespace {

struct errorBody {
  std::string error;
};
void describe(errorBody& e, json::Fields& f) {
  f("error", e.error);
}

struct okBody {
  bool ok = true;
};
void describe(okBody& b, json::Fields& f) {
  f("ok", b.ok);
}

}  // namespace

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, errorBody{std::string(message)});
}

void writeOK(http::ResponseWriter& w) {
  writeJSON(w, 200, okBody{});
}

}  // namespace varlo::client
