// The client's file manager backend: file sessions with the machines' file servers,
// the one routine every request to a file server goes through (`agent`), the relays
// of the file manager page (open, list, mkdir, delete, rename, upload), the folder
// comparison and the transfers between two machines, in which the destination PC
// pulls each file from the source PC.
//
// fileAgents holds the state: the session cache (one session per machine, asked of
// the portal through the session source on first use, when its token has 2 minutes
// or less left, when the machine is opened again, and after a 401), and the
// transfers. The page's routes are registered by addFilesRoutes (routes.h).
//
//   client::files::fileAgents files(
//       [&portal](const Context& ctx, std::int64_t machine) { return portal.Files(ctx, machine); },
//       errLoggedOut);
//   client::files::addFilesRoutes(router, files);
//
// Thread-safety: every method may be called from any thread. One lock guards the
// session cache and every transfer record; it is never held across a network call
// or a sleep. The destructor cancels the running transfers and waits for their tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/reply/reply.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace varlo::client::files {

using namespace std::chrono_literals;

// The agent client: overall limit per request, limit from the end of the request to
// the reply's headers.
inline constexpr Duration kAgentTimeout = std::chrono::seconds(180);
inline constexpr Duration kAgentHeaderTimeout = std::chrono::seconds(120);
// The upload client: limit from the end of the body to the reply's headers (no
// overall limit).
inline constexpr Duration kUploadHeaderTimeout = std::chrono::seconds(120);
// At most this much of a file server's reply is read (64 MiB); the rest is cut.
inline constexpr std::size_t kMaxAgentReply = 64u << 20;
// How much of a refused upload's reply is read for its "error" text.
inline constexpr std::size_t kUploadRefusalCap = 4096;
// A cached session is used while its token has more than this left.
inline constexpr std::chrono::seconds kSessionMargin = std::chrono::minutes(2);
// Two copies of a file are equal in time when their times differ by at most this.
inline constexpr std::int64_t kSameTimeMillis = 2000;

// Texts of the file manager backend.
inline constexpr const char* kMsgUnreachable =
    "PC injoignable : est-il allumé, connecté au VPN, avec Varlo 0.5 ou plus récent ? (et la "
    "règle NetBird du port 47812)";
inline constexpr const char* kMsgTreeTooLarge =
    "dossier trop volumineux pour être comparé d'un coup (plus de 200 000 éléments) : descends "
    "dans un sous-dossier";
inline constexpr const char* kMsgUploadCut =
    "Envoi interrompu : PC injoignable ou connexion coupée.";
inline constexpr const char* kMsgBadRequest = "Requête illisible.";

// A share of a machine, as the portal lists it in a session.
struct filesRoot {
  std::string Name;    // "name"
  bool Write = false;  // "write", always written
  bool operator==(const filesRoot&) const = default;
};
void describe(filesRoot& r, json::Fields& f);

// What the portal gives for one machine: its file server's address, a token for it,
// its shares and the token's expiry.
struct filesSession {
  std::string URL;               // "url": "http://ADDR:47812", no trailing "/"
  std::string Token;             // "token": opaque to the client
  std::vector<filesRoot> Roots;  // "roots"
  std::int64_t ExpiresAt = 0;    // "expiresAt": seconds since 1970
};
void describe(filesSession& s, json::Fields& f);

// A folder of a machine, as the page names it in comparisons and transfers.
struct place {
  std::int64_t Machine = 0;  // "machine"
  std::string Root;          // "root": share name
  std::string Path;          // "path": "/"-separated, "" or "." for the share itself
  bool operator==(const place&) const = default;

  // The path of `name` (which may hold "/") inside this folder.
  std::string join(std::string_view name) const;
};
void describe(place& p, json::Fields& f);

// One folder entry, as the file servers send it.
struct fileEntry {
  std::string Name;        // "name"; in a tree, the path below the walked folder
  bool Dir = false;        // "dir", left out when false
  std::int64_t Size = 0;   // "size"
  std::int64_t MTime = 0;  // "mtime": milliseconds since 1970
  bool operator==(const fileEntry&) const = default;
};
void describe(fileEntry& e, json::Fields& f);

// A tree: relative name ("/"-separated) to entry, in byte order of the names.
using treeMap = std::map<std::string, fileEntry>;

// An error whose text is `message`, to be shown as it is: a file server's refusal,
// or the unreachable message. Recognised through wrapping by asAgentError.
Error agentError(std::string message);
// The agentError in `err`'s chain (err itself or a cause), or nullptr.
const Error* asAgentError(const Error& err);

// Asks the portal for a new session on a machine (POST /api/v1/machines/%d/files).
using SessionSource = std::function<Result<filesSession>(const Context&, std::int64_t machine)>;

// A query, in order; encoded with keys sorted, as the file servers expect nothing else.
using Query = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x+y": keys in byte order, values escaped as in a form.
std::string encodeQuery(Query q);

struct FileAgentsOptions {
  // The User-Agent of every request to a file server; default "Varlo/" + version.
  std::string userAgent{};
  // The agent client (every JSON request) and the upload client (streamed uploads);
  // both go straight to the PC, whatever the environment's proxy says.
  http::ClientOptions agentClient = defaultAgentClient();
  http::ClientOptions uploadClient = defaultUploadClient();
  std::size_t maxReply = kMaxAgentReply;
  std::chrono::seconds sessionMargin = kSessionMargin;
  // The wall clock in seconds since 1970 (session expiry, transfer times); default:
  // the system clock.
  std::function<std::int64_t()> now{};
  // Transfers: workers per transfer, transfers kept, error lines listed, and the
  // follow-up of a pull job: the first wait, doubled up to the last one.
  int workers = 3;
  std::size_t keptTransfers = 30;
  std::size_t listedErrors = 20;
  Duration followFirst = std::chrono::milliseconds(100);
  Duration followMax = std::chrono::milliseconds(700);
  // Each read of a running job asks the file server to hold the answer until the
  // job ends or the current wait has passed ("wait", in milliseconds); a server that
  // does not know the parameter answers at once, and the client then sleeps the
  // rest of the wait itself.
  bool askWait = true;
  // How long the client waits, when it stops, for a PC to drop a pull job still
  // running there: the requests of the stopped owner are cancelled, so this one has
  // a deadline of its own.
  Duration dropDeadline = std::chrono::seconds(3);

  static http::ClientOptions defaultAgentClient();
  static http::ClientOptions defaultUploadClient();
};

// The counters and marks of one side of a comparison against the other.
struct sideMarks {
  std::map<std::string, std::string> Marks;  // "marks": top-level name to "only" or "diff"
  std::int64_t Only = 0;                     // "only": files only on this side
  std::int64_t OnlyB = 0;                    // "onlyBytes": their sizes
  std::int64_t Diff = 0;                     // "diff": files on both sides that differ
  std::int64_t Newer = 0;                    // "newer": of those, later on this side
  std::int64_t NewerB = 0;                   // "newerBytes": their sizes on this side
  std::int64_t Folders = 0;                  // "folders": folders only on this side
};
void describe(sideMarks& m, json::Fields& f);

// Side `a` against side `b`. The result does not depend on the order of visits.
sideMarks compareSide(const treeMap& a, const treeMap& b);

// One selected entry of a "copy" transfer.
struct transferItem {
  std::string Name;  // "name"
  bool Dir = false;  // "dir", always written
};
void describe(transferItem& i, json::Fields& f);

// One transfer. Every field is read and written under the lock of fileAgents.
struct transfer {
  std::int64_t ID = 0;              // "id"
  std::string Label;                // "label"
  std::string State;                // "state": preparing, running, done, error, canceled
  std::int64_t Files = 0;           // "files"
  std::int64_t FilesDone = 0;       // "filesDone": copied or skipped
  std::int64_t Bytes = 0;           // "bytes"
  std::int64_t BytesDone = 0;       // "bytesDone"; listed with the bytes in flight
  std::string Current;              // "current", left out when empty
  std::int64_t Skipped = 0;         // "skipped"
  std::vector<std::string> Errors;  // "errors", null when empty
  std::int64_t Started = 0;         // "started": seconds since 1970
  std::int64_t Finished = 0;        // "finished", left out when 0
  std::int64_t ToMachine = 0;       // "toMachine"
  std::string ToRoot;               // "toRoot"
  std::string ToPath;               // "toPath"
  bool canceled = false;                           // not written
  std::map<std::string, std::int64_t> inProgress;  // not written: bytes per file in flight
};
void describe(transfer& t, json::Fields& f);

class fileAgents {
 public:
  // `loggedOut` is the portal client's signed-out error (compared by identity).
  fileAgents(SessionSource files, Error loggedOut, FileAgentsOptions options = {});
  // Cancels every running transfer and waits for their tasks to end.
  ~fileAgents();
  fileAgents(const fileAgents&) = delete;
  fileAgents& operator=(const fileAgents&) = delete;

  // The file session of `machine`: the cached one while its token has more than the
  // margin left and `fresh` is false, else a new one from the portal (stored).
  Result<filesSession> session(std::int64_t machine, bool fresh);

  // One request to a machine's file server: `method` on `path` (with `query` when
  // not empty) and, when given, `body` (JSON text) as "application/json". On a 2xx
  // answer returns its body (read up to maxReply, the rest cut); a 401 is retried
  // once with a fresh session; any other answer, or none, is an agentError.
  Result<std::string> agentText(std::int64_t machine, std::string_view method,
                                std::string_view path, const Query& query = {},
                                const std::optional<std::string>& body = std::nullopt);

  // agentText, then the 2xx body decoded into `result` (when given and not empty).
  template <typename R = std::nullptr_t>
  Result<void> agent(std::int64_t machine, std::string_view method, std::string_view path,
                     const Query& query = {}, const std::optional<std::string>& body = std::nullopt,
                     R* result = nullptr) {
    auto text = agentText(machine, method, path, query, body);
    if (!text) return fail(text.error());
    if constexpr (!std::is_same_v<R, std::nullptr_t>) {
      if (result != nullptr && !text->empty()) return json::decode(*text, *result);
    }
    return {};
  }

  // The whole tree below a folder (GET /v1/tree); fails with kMsgTreeTooLarge when the
  // file server reports it truncated.
  Result<treeMap> tree(std::int64_t machine, const std::string& root, const std::string& path);

  // Writes the page's error answer for `err`: 401 for the signed-out error (also
  // wrapped), 502 with the message of an agentError, 502 with the text otherwise.
  void filesFail(http::ResponseWriter& w, const Error& err) const;

  // The endpoints (registered by addFilesRoutes).
  void filesOpen(http::Request& req, http::ResponseWriter& w);
  void filesList(http::Request& req, http::ResponseWriter& w);
  void filesMkdir(http::Request& req, http::ResponseWriter& w);
  void filesDelete(http::Request& req, http::ResponseWriter& w);
  void filesRename(http::Request& req, http::ResponseWriter& w);
  void filesUpload(http::Request& req, http::ResponseWriter& w);
  void filesCompare(http::Request& req, http::ResponseWriter& w);
  void filesTransfer(http::Request& req, http::ResponseWriter& w);
  void filesTransfers(http::Request& req, http::ResponseWriter& w);
  void filesCancel(http::Request& req, http::ResponseWriter& w);

  const FileAgentsOptions& options() const { return options_; }

 private:
  struct copyTask;
  // The transfers' tasks still running, which the destructor waits for.
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::int64_t now() const { return options_.now(); }
  Result<filesSession> sessionIn(const Context& ctx, std::int64_t machine, bool fresh);
  Result<std::string> agentTextIn(const Context& ctx, std::int64_t machine, std::string_view method,
                                  std::string_view path, const Query& query,
                                  const std::optional<std::string>& body);
  // Asks the destination PC to drop a pull job (DELETE /v1/jobs/{id}).
  void dropJob(std::int64_t machine, const std::string& jobPath);
  void relayEdit(http::Request& req, http::ResponseWriter& w, std::string_view path, bool withName);
  void runTransfer(const std::shared_ptr<transfer>& t, place from, place to,
                   std::vector<transferItem> items, std::string mode, bool overwrite);
  Result<std::vector<copyTask>> planTransfer(const place& from, const place& to,
                                             const std::vector<transferItem>& items,
                                             const std::string& mode);
  void copyOne(const std::shared_ptr<transfer>& t, const place& from, const place& to,
               const copyTask& task, bool overwrite);
  void addError(const std::shared_ptr<transfer>& t, std::string line);
  bool stopping(const std::shared_ptr<transfer>& t);

  SessionSource source_;
  Error loggedOut_;
  FileAgentsOptions options_;
  http::Client agentClient_;
  http::Client uploadClient_;
  // Ends when the owner goes: requests of transfers are cancelled, no more files.
  Context stop_;
  CancelFunc stopFn_;
  std::shared_ptr<Tasks> tasks_;

  std::mutex mu_;
  std::map<std::int64_t, filesSession> sessions_;    // guarded by mu_
  std::vector<std::shared_ptr<transfer>> transfers_;  // guarded by mu_, oldest first
  std::int64_t nextID_ = 0;                           // guarded by mu_
};

// The first value of query key `key` as a decimal signed 64-bit integer; 0 when it
// is absent or unreadable.
std::int64_t queryID(const http::Request& req, std::string_view key);

}  // namespace varlo::client::files
