#include "service/files/pull.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/buildinfo.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "net/ip.h"
#include "service/files/endpoints.h"
#include "service/files/files.h"
#include "service/files/write_file.h"

namespace varlo::service::files {

namespace {

constexpr std::string_view kRunning = "running";
constexpr std::string_view kDone = "done";
constexpr std::string_view kError = "error";
constexpr std::string_view kCanceled = "canceled";
constexpr std::string_view kSkipped = "skipped";

// The port every file server listens on, as a source URL must name it.
constexpr std::string_view kSourcePort = "47812";
static_assert(kPort == 47812);

// The "error" member of a source's refusal.
struct refusal {
  std::string Error;
};
void describe(refusal& r, json::Fields& f) {
  f("error", r.Error);
}

bool unreservedQueryByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A query component in the standard form: unreserved bytes as they are, blanks as
// "+", every other byte as %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreservedQueryByte(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string sourceRefused(std::string_view text) {
  return "PC source : " + std::string(text);
}

void describe(pullSource& s, json::Fields& f) {
  f("url", s.URL);
  f("token", s.Token);
  f("root", s.Root);
  f("path", s.Path);
}

void describe(pullRequest& r, json::Fields& f) {
  f("root", r.Root);
  f("path", r.Path);
  f("overwrite", r.Overwrite);
  f("from", r.From);
}

void describe(jobView& v, json::Fields& f) {
  f("id", v.ID);
  f("path", v.Path);
  f("state", v.State);
  f("error", v.Error, json::omitEmpty);
  f("total", v.Total);
  f("done", v.Done);
}

Result<std::string> sourceURL(const pullSource& src) {
  std::string_view u = src.URL;
  auto invalid = [] { return fail(Error(kMsgBadSource)); };
  // Control characters, blanks and escapes have no place in an address and port.
  if (std::any_of(u.begin(), u.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f || c == '%';
      })) {
    return invalid();
  }
  // The scheme, compared without regard to case as URL schemes are.
  auto colon = u.find(':');
  if (colon == std::string_view::npos || !equalFold(u.substr(0, colon), "http")) return invalid();
  u.remove_prefix(colon + 1);
  if (!u.starts_with("//")) return invalid();
  u.remove_prefix(2);
  auto authEnd = u.find_first_of("/?#");
  std::string_view authority = u.substr(0, authEnd);
  std::string_view rest =
      authEnd == std::string_view::npos ? std::string_view{} : u.substr(authEnd);
  // No path beyond a single "/", no query, no fragment.
  if (!rest.empty() && rest != "/") return invalid();
  if (authority.find('@') != std::string_view::npos) return invalid();  // user information

  std::string_view host;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (port && !allDigits(*port)) return invalid();
  if (host.empty()) return invalid();

  auto addr = net::IpAddr::parse(host);
  if (!addr || !net::inVpnRange(*addr) || !port || *port != kSourcePort) {
    return fail(Error(kMsgSourceNotVpn));
  }
  // Keys in sorted order: "path" before "root".
  return "http://" + std::string(authority) + "/v1/file?path=" + queryEscape(src.Path) +
         "&root=" + queryEscape(src.Root);
}

// ---- the job table ----

struct PullJobs::Job {
  std::string ID;
  std::string Path;
  CancelFunc cancel;
  Context ctx;
  std::atomic<std::int64_t> done{0};
  // Guarded by State::mu.
  std::string Phase{kRunning};  // "state"
  std::string ErrorText;       // "error"
  std::int64_t Total = -1;
  std::optional<SysTime> finished;

  jobView viewLocked() const {
    return jobView{ID, Path, Phase, ErrorText, Total, done.load(std::memory_order_relaxed)};
  }
};

struct PullJobs::State {
  State(http::Client c, PullOptions o) : client(std::move(c)), opts(std::move(o)) {}
  http::Client client;
  PullOptions opts;
  log::Logger logf{"files: "};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs;  // guarded by mu
  // The jobs in state "running", and the ended ones by the time they ended, so that a
  // pull request counts and prunes without walking the whole table. Guarded by mu.
  std::size_t runningJobs = 0;
  std::multimap<SysTime, std::string> ended;
  std::size_t tasks = 0;                  // job tasks not yet ended; guarded by mu
  std::atomic<std::size_t> followers{0};  // job requests waiting

  // The workers that run the jobs: started as jobs need them, at most as many as
  // jobs may run at once, then kept for the next jobs. All guarded by mu.
  std::deque<std::function<void()>> queue;
  std::condition_variable workCv;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool closing = false;

  // Records the end of `job` (mu held).
  void endLocked(Job& job, std::string_view phase, std::string error);
  // Hands `task` to a worker; fails when none can be started.
  Result<void> submit(const std::shared_ptr<State>& self, std::function<void()> task);
  static void work(std::shared_ptr<State> self);
};

void PullJobs::State::endLocked(Job& job, std::string_view phase, std::string error) {
  SysTime now = opts.clock.now();
  job.Phase = std::string(phase);
  job.ErrorText = std::move(error);
  job.finished = now;
  --runningJobs;
  ended.emplace(now, job.ID);
}

Result<void> PullJobs::State::submit(const std::shared_ptr<State>& self,
                                     std::function<void()> task) {
  std::lock_guard lock(mu);
  queue.push_back(std::move(task));
  if (idle < queue.size() && workers < std::max<std::size_t>(opts.maxRunning, 1)) {
    try {
      std::thread(&State::work, self).detach();
      ++workers;
    } catch (const std::system_error& e) {
      if (workers == 0) {
        queue.pop_back();
        return fail(Error(e.what()));
      }
      // The workers already there will take it.
    }
  }
  workCv.notify_one();
  return {};
}

void PullJobs::State::work(std::shared_ptr<State> self) {
  State& st = *self;
  std::unique_lock lock(st.mu);
  for (;;) {
    ++st.idle;
    st.workCv.wait(lock, [&] { return !st.queue.empty() || st.closing; });
    --st.idle;
    if (st.queue.empty()) break;  // closing, nothing left
    auto task = std::move(st.queue.front());
    st.queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the job held goes before the next one
    lock.lock();
  }
  --st.workers;
}

namespace {

struct Outcome {
  std::string_view state;
  std::string error;
};

// What a job needs from its pull request.
struct JobInput {
  pullRequest req;
  std::string url;
  std::string user;
  Opened dest;
};

// runPull fetches the source and writes it to the destination; gives the final state.
template <typename StateT, typename JobT>
Outcome runPull(StateT& st, JobT& job, JobInput& in) {
  const Context& ctx = job.ctx;
  if (auto there = in.dest.folder.lstat(in.dest.rel); there && !in.req.Overwrite) {
    return {kSkipped, kMsgAlreadyThere};
  }

  http::ClientRequest creq;
  creq.method = "GET";
  creq.url = in.url;
  creq.headers.set("Authorization", "Bearer " + in.req.From.Token);
  creq.headers.set("User-Agent", st.opts.userAgent);
  auto resp = st.client.send(ctx, std::move(creq));
  if (!resp) {
    if (ctx.done()) return {kCanceled, {}};
    return {kError, kMsgSourceUnreachable};
  }

  if (resp->status() != 200) {
    // At most 4096 bytes of the refusal, read as a JSON object with "error".
    std::string body;
    std::array<char, 1024> buf{};
    while (body.size() < kRefusalBodyCap) {
      auto n = resp->read(ctx, buf.data(), std::min(buf.size(), kRefusalBodyCap - body.size()));
      if (!n || *n == 0) break;
      body.append(buf.data(), *n);
    }
    if (ctx.done()) return {kCanceled, {}};
    refusal r;
    std::string text;
    if (json::decode(body, r)) text = r.Error;
    if (text.empty()) text = resp->statusText();
    return {kError, sourceRefused(text)};
  }

  std::int64_t total = -1;
  if (auto len = resp->contentLength();
      len && *len <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    total = static_cast<std::int64_t>(*len);
  }
  {
    std::lock_guard lock(st.mu);
    job.Total = total;
  }
  std::int64_t mtime = parseMtime(resp->header(kMtimeHeader).value_or(""));

  ByteReader body = [&](std::span<char> buf) { return resp->read(ctx, buf.data(), buf.size()); };
  auto w = writeFile(in.dest.folder, in.dest.rel, body, total, mtime, in.req.Overwrite, job.done,
                     st.opts.journal.get());
  if (!w) {
    if (ctx.done()) return {kCanceled, {}};
    return {kError, w.error().message()};
  }
  return {kDone, {}};
}

}  // namespace

PullJobs::PullJobs(http::Client client, PullOptions options)
    : state_(std::make_shared<State>(std::move(client), std::move(options))) {
  auto& o = state_->opts;
  if (!o.resolve) o.resolve = sourceURL;
  if (o.userAgent.empty()) o.userAgent = std::string("VarloService/") + build::kVersion;
}

PullJobs::~PullJobs() {
  (void)stopAll(kJobsStopWait);  // jobs still running afterwards own their state
  std::lock_guard lock(state_->mu);
  state_->closing = true;  // idle workers end; busy ones after their job
  state_->workCv.notify_all();
}

bool PullJobs::stopAll(Duration limit) {
  std::unique_lock lock(state_->mu);
  for (auto& [id, job] : state_->jobs) job->cancel();
  return state_->cv.wait_for(lock, limit, [&] { return state_->tasks == 0; });
}

std::optional<jobView> PullJobs::view(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return std::nullopt;
  return it->second->viewLocked();
}

std::size_t PullJobs::followers() const {
  return state_->followers.load();
}

std::size_t PullJobs::running() const {
  std::lock_guard lock(state_->mu);
  return state_->runningJobs;
}

void PullJobs::pull(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims) {
  auto text = req.readAll();  // capped by the guard
  if (!text) return errorOut(w, 400, kMsgBadRequest);
  JobInput in;
  if (auto d = json::decode(*text, in.req); !d) return errorOut(w, 400, kMsgBadRequest);

  auto dest = open(claims, in.req.Root, in.req.Path, /*write=*/true);
  if (!dest) return errorOut(w, 400, dest.error().message());
  if (dest->rel == ".") return errorOut(w, 400, kMsgNoFileName);
  auto url = state_->opts.resolve(in.req.From);
  if (!url) return errorOut(w, 400, url.error().message());
  in.url = std::move(*url);
  in.user = claims.User;
  in.dest = std::move(*dest);

  auto& st = *state_;
  auto job = std::make_shared<Job>();
  job->Path = in.req.Root + "/" + in.dest.rel;
  jobView first;
  // A refusal is written once the table's lock is released: a client slow to read its
  // answer must not hold up every other request on the table.
  std::optional<std::pair<int, std::string>> refused;
  {
    std::lock_guard lock(st.mu);
    SysTime now = st.opts.clock.now();
    while (!st.ended.empty() && st.ended.begin()->first < now - st.opts.retention) {
      st.jobs.erase(st.ended.begin()->second);
      st.ended.erase(st.ended.begin());
    }
    std::array<std::uint8_t, 16> raw{};
    if (st.runningJobs >= st.opts.maxRunning) {
      refused.emplace(429, kMsgTooManyPulls);
    } else if (auto r = crypto::randomBytes(raw); !r) {
      refused.emplace(500, r.error().message());
    } else if (job->ID = crypto::toHex(raw); st.jobs.contains(job->ID)) {
      refused.emplace(500, "identifiant de copie en double");
    } else {
      auto [ctx, cancel] = withCancel(st.opts.stop);  // not the request's: the job outlives it
      job->ctx = ctx;
      job->cancel = cancel;
      st.jobs.emplace(job->ID, job);
      ++st.runningJobs;
      ++st.tasks;
      first = job->viewLocked();
    }
  }
  if (refused) return errorOut(w, refused->first, refused->second);

  auto task = [state = state_, job, in = std::make_shared<JobInput>(std::move(in))]() mutable {
    Outcome out = runPull(*state, *job, *in);
    std::int64_t done = job->done.load();
    {
      std::lock_guard lock(state->mu);
      state->endLocked(*job, out.state, out.error);
    }
    state->cv.notify_all();  // followers waiting on the cancelled job
    if (out.state == kDone) {
      state->logf("{} copies {}:{}/{} to {} ({} bytes)", in->user, in->req.From.URL,
                  in->req.From.Root, in->req.From.Path, job->Path, done);
    } else if (out.state != kCanceled) {
      state->logf("copy to {}: {}: {}", job->Path, out.state, out.error);
    }
    job->cancel();
    in.reset();  // closes the destination's folder handle
    std::lock_guard lock(state->mu);
    --state->tasks;
    state->cv.notify_all();
  };
  if (auto r = st.submit(state_, std::move(task)); !r) {
    std::lock_guard lock(st.mu);
    st.endLocked(*job, kError, r.error().message());
    --st.tasks;
    first = job->viewLocked();
    job->cancel();
  }
  jsonOut(w, 202, first);
}

Duration jobWait(std::string_view text, Duration cap) {
  if (text.empty() || !allDigits(text)) return Duration::zero();
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  (void)end;
  const auto capMs = std::chrono::duration_cast<std::chrono::milliseconds>(cap).count();
  if (ec == std::errc::result_out_of_range || ms > static_cast<std::uint64_t>(capMs)) return cap;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

void PullJobs::job(http::Request& req, http::ResponseWriter& w, const filetoken::Claims&) {
  std::string id = req.pathValue("id");
  Duration wait = jobWait(req.query("wait"), state_->opts.maxWait);
  if (wait > Duration::zero()) waitForJob(req, id, Clock::now() + wait);
  auto v = view(id);
  if (!v) return errorOut(w, 404, kMsgUnknownJob);
  jsonOut(w, 200, *v);
}

void PullJobs::waitForJob(http::Request& req, std::string_view id, TimePoint deadline) {
  auto& st = *state_;
  Context jobCtx;
  {
    std::lock_guard lock(st.mu);
    auto it = st.jobs.find(id);
    if (it == st.jobs.end() || it->second->Phase != kRunning) return;
    jobCtx = it->second->ctx;
  }
  // The job's context ends when the job ends, when it is cancelled and when the
  // service stops; the request's ends when the server tears it down.
  st.followers.fetch_add(1);
  struct Leave {
    std::atomic<std::size_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{st.followers};
  auto [waitCtx, wake] = withDeadline(req.context(), deadline);
  CancelRegistration onJob = jobCtx.onCancel([wake] { wake(); });
  waitCtx.wait();
  onJob.reset();
  // A cancelled job records its end as soon as its read or write notices, which is a
  // moment later: that moment is waited for too, unless the request or the service
  // is ending.
  if (req.context().done() || st.opts.stop.done()) return;
  std::unique_lock lock(st.mu);
  st.cv.wait_until(lock, deadline, [&] {
    auto it = st.jobs.find(id);
    return it == st.jobs.end() || it->second->Phase != kRunning || st.opts.stop.done();
  });
}

void PullJobs::cancelJob(http::Request& req, http::ResponseWriter& w, const filetoken::Claims&) {
  std::string id = req.pathValue("id");
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->jobs.find(id);
    if (it != state_->jobs.end()) it->second->cancel();  // an ended job stays as it was
  }
  w.writeHeader(204);
}

}  // namespace varlo::service::files
