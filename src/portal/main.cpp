// varlo-portal: the reference portal (serve), its administration command line
// (admin ..., printing JSON) and the demo's code helper (totp EMAIL). This file wires
// the pieces together and nothing else.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/buildinfo.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/bytes.h"
#include "crypto/digest.h"
#include "net/http_server.h"
#include "net/ip.h"
#include "portal/credentials.h"
#include "portal/portal.h"
#include "portal/store.h"
#include "portal/tls_front.h"

namespace {

using namespace varlo;
using namespace varlo::portal;

// Kept by hand: a command added to admin() or an option read there must be entered here too.
constexpr const char* kUsage = R"(usage: varlo-portal [--data DIR] COMMAND
  serve [--listen HOST:PORT] [--names N1,N2,...] [--plain]
                                    serve the portal over HTTPS (default 127.0.0.1:8443)
                                    with a certificate of the demonstration authority
                                    DIR/ca.pem for the names given (default: the listen
                                    address, 127.0.0.1 and localhost); --plain: plain
                                    HTTP, on a loopback address only
  totp EMAIL                        print the account's current code
  admin tech add EMAIL NAME [--role admin|technicien]   (password on standard input)
  admin tech list | admin tech grant EMAIL SITE_ID
  admin site add NAME [--client C] [--address A] [--interval SECONDS] | admin site list
  admin machine add SITE_ID NAME [--kind K] [--vpn IP] [--lan IP] [--mac MAC]
        [--rustdesk-id ID] [--os OS] [--notes TEXT] [--web URL] | admin machine list
  admin share add MACHINE_ID NAME PATH [--write] | admin share list
  admin device add SITE_ID NAME DRIVER HOST [--port N] [--secret S|-] | admin device list
        (--secret -: the password on standard input; else $VARLO_DEVICE_SECRET)
  admin version set NAME VERSION URL SHA256 SIZE [--publisher P] | admin version list
  admin version publish NAME VERSION FILE --base PORTAL_URL [--publisher P]
        (copies FILE into DIR/installers, served by the portal under /installers/)
  admin setting set rustdeskHost|rustdeskKey|netbirdManagement VALUE
  admin manifest
The data folder is DIR, else $VARLO_PORTAL_DATA, else ./portal-data.)";

// Exit status 1 means the operation failed, 2 (usageExit) that the command line was wrong.
// std::exit does not unwind the stack, so destructors of locals in the callers do not run.
[[noreturn]] void failExit(const Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.message().c_str());
  std::exit(1);
}

[[noreturn]] void usageExit() {
  std::fprintf(stderr, "%s\n", kUsage);
  std::exit(2);
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Positional arguments and "--name value" options ("--write" takes no value).
struct Args {
  // For "admin" these include the noun and the verb: "admin tech list" gives {"tech", "list"}, and
  // the first operand of a longer command is pos[2].
  std::vector<std::string> pos;
  // Keyed without the dashes; a repeated option keeps its last value.
  std::map<std::string, std::string> opt;

  // The default applies only when the option is absent; one given as "" stays "".
  std::string get(const std::string& name, std::string def = {}) const {
    auto it = opt.find(name);
    return it == opt.end() ? def : it->second;
  }
  bool has(const std::string& name) const { return opt.contains(name); }
};

// Starts at index `from`, just after the command. "admin share add 3 docs /srv --write" gives pos
// {"share", "add", "3", "docs", "/srv"} and opt {"write": "1"}.
Args parseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    if (s.starts_with("--")) {
      std::string name = s.substr(2);
      // An option without a value must be listed here, or it would swallow the argument after it.
      // Other options take the next argument whatever it looks like, so "--secret -" works.
      if (name == "write" || name == "plain") {
        a.opt[name] = "1";
      } else if (i + 1 < argc) {
        a.opt[name] = argv[++i];
      } else {
        usageExit();
      }
    } else {
      a.pos.push_back(std::move(s));
    }
  }
  return a;
}

// Accepts the text only if stoll consumed all of it: "12x" stops at 2 of 3 characters and is
// refused. Text that is not a number or overflows throws, which leaves `used` at 0; the empty test
// covers "", where 0 would equal the size. Negative numbers pass, so range checks are the
// caller's.
std::int64_t number(const std::string& s) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(s, &used);
  } catch (...) {
    used = 0;
  }
  if (used != s.size() || s.empty()) failExit(errorf("nombre invalide : {}", s));
  return v;
}

template <typename T>
void print(const Result<T>& r) {
  if (!r) failExit(r.error());
  std::printf("%s\n", json::encode(*r, true).c_str());
}

// Copies an installer into the portal's installers folder (written completely under a
// temporary name, then renamed) and approves it with its digest and size.
Result<VersionInfo> publish(Store& store, const std::string& dir, const std::string& name,
                            const std::string& version, const std::string& file, std::string base,
                            const std::string& publisher) {
  namespace fs = std::filesystem;
  while (base.ends_with("/")) base.pop_back();
  // A missing --base arrives as "" and fails here too. Trailing slashes are already stripped, so
  // the address built below has a single slash before "installers".
  if (!base.starts_with("https://")) return fail(errorf("adresse du portail non HTTPS : {}", base));
  std::string ext = fs::path(file).extension().string();
  // Only the extension comes from the source file, and one other than .msi or .MSI becomes .exe.
  // Name "agent", version "1.2+3" and a .msi file give "agent-1.2+3.msi", which the loop below
  // turns into "agent-1.2_3.msi".
  std::string stored = name + "-" + version + (ext == ".msi" || ext == ".MSI" ? ".msi" : ".exe");
  for (char& c : stored) {
    // A slash in the name or version becomes '_' as well, so the result stays a single path
    // component. The cast is needed because isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-') c = '_';
  }
  if (!installerName(stored)) return fail(errorf("nom de fichier invalide : {}", stored));
  fs::path folder = fs::path(dir) / "installers";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(errorf("dossier {} : {}", folder.string(), ec.message()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(errorf("lecture de {} impossible", file));
  // In the same folder as the final name, so the rename never crosses file systems.
  fs::path tmp = folder / ("." + stored + ".tmp");
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  crypto::Sha256 sum;
  std::int64_t size = 0;
  char buf[65536];
  // Digest and size are taken from the very bytes written, so they describe the copy. A
  // 150,000-byte file is read as 65,536, 65,536 and 18,928 bytes; the short read sets the stream's
  // fail bit, but gcount still reports its bytes and they are handled before the loop ends.
  while (in) {
    in.read(buf, sizeof buf);
    auto n = in.gcount();
    if (n <= 0) break;
    sum.update(std::string_view(buf, static_cast<std::size_t>(n)));
    out.write(buf, n);
    size += n;
  }
  out.flush();
  // Tests bad() and not fail(), because reaching the end of the file sets the fail bit on every
  // successful copy. The flush above brings out late write errors such as a full disk.
  if (in.bad() || !out) {
    fs::remove(tmp, ec);
    return fail(errorf("copie de {} impossible", file));
  }
  out.close();
  VersionInfo v{
      name,
      {version, base + "/installers/" + stored, crypto::toHex(sum.finish()), size, publisher}};
  // The approval is checked before the file takes its place.
  auto r = store.setVersion(v);
  if (!r) {
    fs::remove(tmp, ec);
    return r;
  }
  fs::rename(tmp, folder / stored, ec);
  if (ec) return fail(errorf("copie de {} impossible : {}", file, ec.message()));
  return r;
}

int serve(const std::shared_ptr<Store>& store, const std::string& dir, const Args& a) {
  std::string listen = a.get("listen", "127.0.0.1:8443");
  // The last colon separates the port, so "::1:8443" gives host "::1".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) usageExit();
  std::string host = listen.substr(0, colon);
  auto port = number(listen.substr(colon + 1));
  // Checked before the casts to uint16_t below, which would turn 65537 into 1.
  if (port < 0 || port > 65535) failExit(errorf("port invalide : {}", port));

  // Blocked before the server and the front are started, because threads inherit the mask of the
  // thread that creates them. A thread with these signals unblocked could receive one, and its
  // default action would end the process without the orderly stop below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  log::toStderr();
  bool plain = a.has("plain");
  auto ip = net::IpAddr::parse(host);
  // A host that does not parse as an address is refused as well.
  if (plain && !(ip && ip->isLoopback())) {
    failExit(Error("--plain n'écoute que sur une adresse de bouclage (127.0.0.1)"));
  }
  auto peers = std::make_shared<PeerTable>();
  PortalOptions po;
  // Must stay the folder publish() writes to.
  po.installersDir = (std::filesystem::path(dir) / "installers").string();
  if (!plain) {
    // Behind the TLS front, a request's real peer is the one the front relayed it for.
    po.peer = [peers](const http::Request& r) -> std::string {
      // The table is looked up by the port of the loopback connection; a port it does not know
      // gives "".
      if (r.remote().ip != "127.0.0.1") return {};
      return peers->find(r.remote().port).value_or("");
    };
  }
  Portal portal(store, po);
  // Declared after `portal` and before `front`, so destruction runs front, server, portal and the
  // handler's owner outlives the server.
  http::Server server(portal.handler(), portal.serverOptions());
  std::unique_ptr<TlsFront> front;
  if (plain) {
    if (auto l = server.listen(host, static_cast<std::uint16_t>(port)); !l) failExit(l.error());
    log::printf("Varlo portal {} on http://{}", build::kVersion, server.address().toString());
  } else {
    // The HTTP server takes a free loopback port chosen by the system. It must be listening before
    // the front starts, which is given that port to relay to.
    if (auto l = server.listen("127.0.0.1", 0); !l) failExit(l.error());
    std::vector<std::string> names;
    std::string list = a.get("names");
    if (list.empty()) {
      if (host != "0.0.0.0") names.push_back(host);
      for (const char* n : {"127.0.0.1", "localhost"}) {
        if (host != n) names.push_back(n);
      }
    } else {
      // Empty items are skipped: "a,,b" gives "a" and "b". At the last item comma equals the size,
      // so `at` moves past it and the loop ends.
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) names.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    }
    auto id = demoIdentity(dir, names);
    if (!id) failExit(id.error());
    auto f = TlsFront::start(*id, host, static_cast<std::uint16_t>(port), server.port(), peers);
    if (!f) failExit(f.error());
    front = std::move(*f);
    log::printf("Varlo portal {} on https://{}:{} (authority: {}/{})", build::kVersion, host,
                front->port(), dir, kCaFile);
  }
  int sig = 0;
  // The main thread sleeps here while other threads serve. Both signals stay blocked afterwards,
  // so a second Ctrl-C does not cut the shutdown short.
  sigwait(&set, &sig);
  log::printf("portal: stopping");
  portal.stop();
  // The front closes before the server it relays to; under --plain there is none.
  if (front) front->shutdown();
  server.shutdown(std::chrono::seconds(5));
  return 0;
}

// A device's password: "--secret -" reads it from the first line of standard input,
// else $VARLO_DEVICE_SECRET, so it need not show in the process list; a value given on
// the command line is still taken.
std::string deviceSecret(const Args& a) {
  std::string secret = a.get("secret");
  if (secret == "-") {
    secret.clear();
    std::getline(std::cin, secret);
    // Input with CRLF line ends leaves a '\r' that getline keeps. An empty line returns "" without
    // trying the environment.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return secret;
  }
  if (secret.empty()) {
    if (const char* env = std::getenv("VARLO_DEVICE_SECRET"); env != nullptr) secret = env;
  }
  return secret;
}

int admin(const std::shared_ptr<Store>& store, const std::string& dir, const Args& a) {
  if (a.pos.empty()) usageExit();
  const std::string& noun = a.pos[0];
  std::string verb = a.pos.size() > 1 ? a.pos[1] : "";
  // The count is exact and includes noun and verb, so "tech add EMAIL NAME" needs 4. Each branch
  // calls it before touching pos[2] and beyond or reading standard input.
  auto need = [&](std::size_t n) {
    if (a.pos.size() != n) usageExit();
  };
  if (noun == "manifest") {
    need(1);
    print(store->manifest());
  } else if (noun == "tech" && verb == "add") {
    need(4);
    std::string password;
    std::getline(std::cin, password);
    print(store->addTechnician(a.pos[2], a.pos[3], a.get("role", kRoleTech), password, unixNow()));
  } else if (noun == "tech" && verb == "list") {
    need(2);
    print(store->technicians());
  } else if (noun == "tech" && verb == "grant") {
    need(4);
    auto r = store->grant(a.pos[2], number(a.pos[3]));
    if (!r) failExit(r.error());
    print(store->technicians());
  } else if (noun == "site" && verb == "add") {
    need(3);
    // The default is text because number() parses it like a given value; 60 is also the column's
    // default in the schema.
    print(store->addSite(a.pos[2], a.get("client"), a.get("address"),
                         number(a.get("interval", "60"))));
  } else if (noun == "site" && verb == "list") {
    need(2);
    print(store->sites());
  } else if (noun == "machine" && verb == "add") {
    need(4);
    MachineInfo m;
    m.siteId = number(a.pos[2]);
    m.name = a.pos[3];
    m.kind = a.get("kind", "pc");
    m.vpnIp = a.get("vpn");
    m.lanIp = a.get("lan");
    m.mac = a.get("mac");
    m.rustdeskId = a.get("rustdesk-id");
    m.os = a.get("os");
    m.notes = a.get("notes");
    m.webUrl = a.get("web");
    print(store->addMachine(m));
  } else if (noun == "machine" && verb == "list") {
    need(2);
    print(store->machines());
  } else if (noun == "share" && verb == "add") {
    need(5);
    print(store->addShare(ShareInfo{0, number(a.pos[2]), a.pos[3], a.pos[4], a.has("write")}));
  } else if (noun == "share" && verb == "list") {
    need(2);
    print(store->allShares());
  } else if (noun == "device" && verb == "add") {
    need(6);
    print(store->addDevice(
        DeviceInfo{0, number(a.pos[2]), a.pos[3], a.pos[4], a.pos[5], number(a.get("port", "0"))},
        deviceSecret(a)));
  } else if (noun == "device" && verb == "list") {
    need(2);
    print(store->devices());
  } else if (noun == "version" && verb == "set") {
    need(7);
    print(store->setVersion(VersionInfo{
        a.pos[2], {a.pos[3], a.pos[4], a.pos[5], number(a.pos[6]), a.get("publisher")}}));
  } else if (noun == "version" && verb == "publish") {
    need(5);
    print(publish(*store, dir, a.pos[2], a.pos[3], a.pos[4], a.get("base"), a.get("publisher")));
  } else if (noun == "version" && verb == "list") {
    need(2);
    print(store->versions());
  } else if (noun == "setting" && verb == "set") {
    need(4);
    auto r = store->setSetting(a.pos[2], a.pos[3]);
    if (!r) failExit(r.error());
    print(store->manifest());
  } else {
    usageExit();
  }
  return 0;
}

}  // namespace

// The data folder is settled first: --data wins over the environment, and an empty result becomes
// "portal-data". --data counts only before the command: "--data d serve --plain" moves `i` to 3,
// so "serve" is the command and parsing starts at index 4.
int main(int argc, char** argv) {
  int i = 1;
  std::string dir;
  if (const char* env = std::getenv("VARLO_PORTAL_DATA"); env != nullptr) dir = env;
  if (i + 1 < argc && std::string(argv[i]) == "--data") {
    dir = argv[i + 1];
    i += 2;
  }
  if (dir.empty()) dir = "portal-data";
  if (i >= argc) usageExit();
  std::string cmd = argv[i];
  Args a = parseArgs(argc, argv, i + 1);
  // Checked before the store is opened, so a mistyped command does not touch the data folder.
  if (cmd != "serve" && cmd != "totp" && cmd != "admin") usageExit();
  auto opened = Store::open(dir);
  if (!opened) failExit(opened.error());
  std::shared_ptr<Store> store = std::move(*opened);
  if (cmd == "serve") {
    if (!a.pos.empty()) usageExit();
    return serve(store, dir, a);
  }
  if (cmd == "totp") {
    if (a.pos.size() != 1) usageExit();
    auto key = store->totpSecret(a.pos[0]);
    if (!key) failExit(key.error());
    std::printf("%s\n", totpCode(*key, unixNow()).c_str());
    return 0;
  }
  return admin(store, dir, a);
}
