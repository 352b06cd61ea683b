/*
 * Binds the file manager's endpoints to member functions of one shared fileAgents object, through
 * a local helper that wraps each in a router callback.
 */
#include "client/files/routes.h"

namespace varlo::client::files {

void addFilesRoutes(http::Router& router, fileAgents& files) {
  using Method = void (fileAgents::*)(http::Request&, http::ResponseWriter&);
  auto route = [&](std::string_view method, std::string_view path, Method m,
                   http::BodyLimit limit = http::BodyLimit::inherit()) {
    // The callback copies m, a parameter gone once the helper returns, but refers to the caller's
    // files object itself.
    router.handle(
        method, path,
        [&files, m](http::Request& req, http::ResponseWriter& w) { (files.*m)(req, w); }, limit);
  };
  route("POST", "/api/files/open", &fileAgents::filesOpen);
  route("GET", "/api/files/list", &fileAgents::filesList);
  route("POST", "/api/files/mkdir", &fileAgents::filesMkdir);
  route("POST", "/api/files/delete", &fileAgents::filesDelete);
  route("POST", "/api/files/rename", &fileAgents::filesRename);
  // filesUpload reads the body in pieces as its PUT sends them on, whereas filesTransfer, for one,
  // loads its body whole with readAll.
  route("POST", "/api/files/upload", &fileAgents::filesUpload, http::BodyLimit::none());
  route("POST", "/api/files/compare", &fileAgents::filesCompare);
  route("POST", "/api/files/transfer", &fileAgents::filesTransfer);
  route("GET", "/api/files/transfers", &fileAgents::filesTransfers);
  route("POST", "/api/files/cancel", &fileAgents::filesCancel);
}

}  // namespace varlo::client::files
