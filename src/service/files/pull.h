// Pull jobs: the technician's client asks this PC's file server to fetch one file
// from another PC's file server (GET /v1/file there, with a token meant for that PC)
// and write it into one of this PC's shares with writeFile; the client then follows
// the job until it ends. The file data never passes through the technician's PC.
//
// The job table: at most 8 jobs run at once (a ninth pull answers 429); finished jobs
// stay readable for at least 10 minutes and are forgotten by the first pull request
// after that; IDs are 32 lowercase hexadecimal characters from the secure random
// source. A follower may ask GET /v1/jobs/{id}?wait=MS to be answered as soon as the
// job ends instead of asking again and again. Each job runs with its own
// cancellation signal, not tied to the request that started it, on a pool of at most
// 8 workers kept from one job to the next; the fetches share their connections, so
// the next file from the same source reuses the previous one's. A cancelled job ends
// "canceled" as soon as its network read or its write notices, leaving no temporary
// file and the old target as it was.
//
// Thread-safety: every method may be called from any thread. The table's lock is held
// only for short moments, never across network or disk work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "filetoken/filetoken.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "service/files/shared_folder.h"
#include "service/files/write_file.h"

namespace varlo::service::files {

// At most this many pull jobs run at once on one PC.
inline constexpr std::size_t kMaxRunningPulls = 8;
// Finished jobs are kept at least this long.
inline constexpr std::chrono::system_clock::duration kJobRetention = std::chrono::minutes(10);
// How much of a source's refusal body is read for its "error" text.
inline constexpr std::size_t kRefusalBodyCap = 4096;
// How long the table's destructor waits for cancelled jobs to clean up.
inline constexpr Duration kJobsStopWait = std::chrono::seconds(5);
// The longest a GET /v1/jobs/{id}?wait=MS request holds its answer.
inline constexpr Duration kMaxJobWait = std::chrono::seconds(5);

// Texts of the pull endpoints and jobs.
inline constexpr const char* kMsgBadSource = "source invalide";
inline constexpr const char* kMsgSourceNotVpn = "la source doit être un PC du réseau Varlo";
inline constexpr const char* kMsgTooManyPulls = "Trop de copies en cours sur ce PC.";
inline constexpr const char* kMsgUnknownJob = "Copie inconnue.";
inline constexpr const char* kMsgAlreadyThere = "existe déjà";
inline constexpr const char* kMsgSourceUnreachable =
    "PC source injoignable (règle NetBird du port 47812 ?)";
// "PC source : %s" with the source's "error" text or its status line.
std::string sourceRefused(std::string_view text);

// Where to fetch the file.
struct pullSource {
  std::string URL;    // "url": "http://<VPN address>:47812", optionally with a final "/"
  std::string Token;  // "token": a file token meant for the source PC
  std::string Root;   // "root": the source's share name
  std::string Path;   // "path": the file's path in that share
};
void describe(pullSource& s, json::Fields& f);

// The body of POST /v1/pull.
struct pullRequest {
  std::string Root;        // "root": the destination share on this PC
  std::string Path;        // "path": the destination file in it
  bool Overwrite = false;  // "overwrite"
  pullSource From;         // "from"
};
void describe(pullRequest& r, json::Fields& f);

// A job as the endpoints show it.
struct jobView {
  std::string ID;           // "id"
  std::string Path;         // "path": destination share + "/" + cleaned path
  std::string State;        // "state": running, done, error, canceled, skipped
  std::string Error;        // "error", left out when empty
  std::int64_t Total = -1;  // "total": the source's Content-Length, -1 while unknown
  std::int64_t Done = 0;    // "done": bytes received so far
};
void describe(jobView& v, json::Fields& f);

// sourceURL gives the address of the file on the source:
// "http://HOST:47812/v1/file?path=...&root=..." (query keys in sorted order). Fails
// with kMsgBadSource when the URL does not parse, its scheme is not "http", its path
// is neither empty nor "/", or it has user information, a query or a fragment; with
// kMsgSourceNotVpn when its host is not an IPv4 address in 100.64.0.0/10 or its port
// is not exactly "47812".
[[nodiscard]] Result<std::string> sourceURL(const pullSource& src);

struct PullOptions {
  // The service's stop signal: running jobs are cancelled when it ends.
  Context stop{};
  // The wall clock of job times (finish, pruning); default: the system clock.
  WallClock clock{};
  // How long finished jobs are kept.
  std::chrono::system_clock::duration retention = kJobRetention;
  std::size_t maxRunning = kMaxRunningPulls;
  // The client jobs fetch with; default: the file server's (connect 10 s, headers
  // 30 s, no overall limit, no proxy).
  std::optional<http::ClientOptions> client{};
  // Sent on every fetch; default "VarloService/" + the program's version.
  std::string userAgent{};
  // Turns a pull request's source into the address fetched; default: sourceURL.
  // Tests of the jobs on loopback put a resolver of their own here (the VPN range
  // rule itself is tested on sourceURL and, in network namespaces, end to end).
  std::function<Result<std::string>(const pullSource&)> resolve{};
  // Where uploads and pull jobs note their temporary files (none: not noted).
  std::shared_ptr<TempJournal> journal{};
  // The cap on the wait a job request may ask for.
  Duration maxWait = kMaxJobWait;
};

// jobWait reads the "wait" parameter of a job request: milliseconds written with
// digits only, capped at `cap`; anything else (absent, empty, signed, fractional,
// letters) gives zero, an answer at once.
Duration jobWait(std::string_view text, Duration cap);

// The pull job table and the three pull endpoints.
class PullJobs {
 public:
  PullJobs(http::Client client, PullOptions options);
  // Cancels every running job and waits up to kJobsStopWait for them to clean up.
  ~PullJobs();
  PullJobs(const PullJobs&) = delete;
  PullJobs& operator=(const PullJobs&) = delete;

  // POST /v1/pull, GET /v1/jobs/{id}, DELETE /v1/jobs/{id}. GET /v1/jobs/{id}?wait=MS
  // holds its answer until the job has ended, it is cancelled, the service stops, the
  // request is torn down or the wait (see jobWait) has passed, whichever comes first.
  void pull(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims);
  void job(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims);
  void cancelJob(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims);

  // The view of job `id`, if known.
  std::optional<jobView> view(std::string_view id) const;
  // Jobs in state "running" now.
  std::size_t running() const;
  // Job requests waiting for their job now.
  std::size_t followers() const;
  // Cancels every running job and waits up to `limit` for their tasks to end; true
  // when they all did.
  bool stopAll(Duration limit);

 private:
  // Blocks a job request until its job ends or is cancelled, the service stops, the
  // request is torn down or `deadline` passes.
  void waitForJob(http::Request& req, std::string_view id, TimePoint deadline);

  struct Job;
  struct State;
  std::shared_ptr<State> state_;
  CancelRegistration onStop_;
};

}  // namespace varlo::service::files
