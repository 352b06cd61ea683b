// The service's file server: the FileServer wired to the updater's key, the firewall
// rule and the service's User-Agent. Apart from files.cpp so the server itself links
// without the updater.
#include <memory>
#include <string>
#include <vector>

#include "base/buildinfo.h"
#include "platform/paths.h"
#include "service/files/files.h"
#include "service/install.h"
#include "service/netsh.h"
#include "service/updater.h"

namespace varlo::service::files {

void runFileServer(const Context& stop, const std::shared_ptr<Updater>& updater,
                   const FileServerSetup& setup) {
  if (updater->config().NoFiles) return;
  FileServerOptions o;
  o.client.userAgent = std::string("VarloService/") + build::kVersion;
  o.firewall = []() -> Result<void> {
    auto exe = platform::executablePath();
    if (!exe) return fail(exe.error());
    return allowFilesFirewall(*exe,
                              [](const std::vector<std::string>& args) { return netsh(args); });
  };
  // The updater takes its own lock; the server never holds its own while asking.
  FileServer srv([updater] { return updater->filesKey(); }, o);
  std::shared_ptr<void> endpoints;
  if (setup) endpoints = setup(srv, stop);
  srv.Run(stop);
}

}  // namespace varlo::service::files
