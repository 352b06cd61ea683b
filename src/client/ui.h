// The pages the client serves to its window, carried inside the executable (the
// folder src/client/ui, embedded at build time), and the handler that serves them
// with static-file semantics.
#pragma once

#include <span>
#include <string_view>

#include "net/http_server.h"

namespace varlo::client {

struct EmbeddedFile {
  std::string_view name;  // path relative to the pages' folder: "index.html"
  std::string_view data;
};

// Every embedded file, sorted by name.
std::span<const EmbeddedFile> embeddedFiles();

// The embedded file `name` ("index.html"), or nullptr.
const EmbeddedFile* findEmbedded(std::string_view name);

// Serves GET and HEAD from the embedded files: "/" gives index.html, "/index.html" is
// redirected to "/", the content type follows the extension, byte ranges are
// answered, a missing file gives 404.
void serveEmbedded(http::Request& req, http::ResponseWriter& w);

}  // namespace varlo::client
