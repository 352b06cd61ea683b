// The routes of the file manager page on the client's loopback interface.
#pragma once

#include "client/files/files.h"
#include "net/router.h"

namespace varlo::client::files {

// Registers the ten /api/files/ routes on `router`, served by `files` (which must
// outlive the router's serving). Uploads have no body cap; the other routes keep the
// cap of the guard in front.
void addFilesRoutes(http::Router& router, fileAgents& files);

}  // namespace varlo::client::files
