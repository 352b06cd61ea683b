// Transfers between two machines: the plan (folders to create, files to copy), the
// run with its workers, each file pulled by the destination's file server from the
// source's and followed until it ends, the list the page polls, and cancellation.
#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "client/files/files.h"

namespace varlo::client::files {

struct fileAgents::copyTask {
  std::string src;        // path in the source share
  std::string dst;        // path in the destination share
  std::int64_t size = 0;  // expected bytes of a file
  bool dir = false;       // a folder to create
};

namespace {

inline constexpr const char* kMsgSameFolder = "La source et la destination sont le même dossier.";

struct transferRequest {
  place From;
  place To;
  std::vector<transferItem> Items;
  std::string Mode;
  bool Overwrite = false;
  std::string Label;
};
void describe(transferRequest& r, json::Fields& f) {
  f("from", r.From);
  f("to", r.To);
  f("items", r.Items);
  f("mode", r.Mode);
  f("overwrite", r.Overwrite);
  f("label", r.Label);
}

struct idBody {
  std::int64_t ID = 0;
};
void describe(idBody& b, json::Fields& f) {
  f("id", b.ID);
}

struct transfersReply {
  std::vector<transfer> Transfers;
};
void describe(transfersReply& r, json::Fields& f) {
  f("transfers", r.Transfers, json::neverNull);
}

// The client's reading of a pull job.
struct agentJob {
  std::string ID;
  std::string State;
  std::string Error;
  std::int64_t Total = 0;
  std::int64_t Done = 0;
};
void describe(agentJob& j, json::Fields& f) {
  f("id", j.ID);
  f("state", j.State);
  f("error", j.Error, json::omitEmpty);
  f("total", j.Total);
  f("done", j.Done);
}

struct pullFrom {
  std::string URL;
  std::string Token;
  std::string Root;
  std::string Path;
};
void describe(pullFrom& p, json::Fields& f) {
  f("url", p.URL);
  f("token", p.Token);
  f("root", p.Root);
  f("path", p.Path);
}

struct pullBody {
  std::string Root;
  std::string Path;
  bool Overwrite = false;
  pullFrom From;
};
void describe(pullBody& p, json::Fields& f) {
  f("root", p.Root);
  f("path", p.Path);
  f("overwrite", p.Overwrite);
  f("from", p.From);
}

struct mkdirBody {
  std::string Root;
  std::string Path;
};
void describe(mkdirBody& b, json::Fields& f) {
  f("root", b.Root);
  f("path", b.Path);
}

struct listReply {
  std::vector<fileEntry> Entries;
};
void describe(listReply& r, json::Fields& f) {
  f("entries", r.Entries);
}

// A path segment with every byte outside the unreserved set escaped.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string lastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool differ(const fileEntry& a, const fileEntry& b) {
  return a.Size != b.Size || std::llabs(a.MTime - b.MTime) > kSameTimeMillis;
}

// A hand-over queue without a buffer: put() returns once a worker has taken the
// task, so no more tasks are out than there are workers.
template <typename T>
class handOver {
 public:
  void put(T task) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ && idle_ > 0; });
    slot_ = std::move(task);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_; });
  }
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    ++idle_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    --idle_;
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return out;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  int idle_ = 0;
  bool closed_ = false;
};

}  // namespace

void describe(transferItem& i, json::Fields& f) {
  f("name", i.Name);
  f("dir", i.Dir);
}

void describe(transfer& t, json::Fields& f) {
  f("id", t.ID);
  f("label", t.Label);
  f("state", t.State);
  f("files", t.Files);
  f("filesDone", t.FilesDone);
  f("bytes", t.Bytes);
  f("bytesDone", t.BytesDone);
  f("current", t.Current, json::omitEmpty);
  f("skipped", t.Skipped);
  f("errors", t.Errors, json::nullWhenEmpty);
  f("started", t.Started);
  f("finished", t.Finished, json::omitEmpty);
  f("toMachine", t.ToMachine);
  f("toRoot", t.ToRoot);
  f("toPath", t.ToPath);
}

void fileAgents::filesTransfer(http::Request& req, http::ResponseWriter& w) {
  transferRequest r;
  auto body = req.readAll();
  if (!body || !json::decode(*body, r)) return writeError(w, 400, kMsgBadRequest);
  if (r.From == r.To) return writeError(w, 400, kMsgSameFolder);

  auto t = std::make_shared<transfer>();
  {
    std::lock_guard lock(mu_);
    t->ID = ++nextID_;
    t->Label = r.Label;
    t->State = "preparing";
    t->Started = now();
    t->ToMachine = r.To.Machine;
    t->ToRoot = r.To.Root;
    t->ToPath = r.To.Path;
    transfers_.push_back(t);
    // A dropped transfer runs to its end, but is no longer listed or cancellable.
    if (transfers_.size() > options_.keptTransfers) {
      transfers_.erase(transfers_.begin(),
                       transfers_.end() - static_cast<std::ptrdiff_t>(options_.keptTransfers));
    }
  }
  {
    std::lock_guard lock(tasks_->mu);
    ++tasks_->running;
  }
  try {
    std::thread([this, tasks = tasks_, t, r = std::move(r)]() mutable {
      runTransfer(t, r.From, r.To, std::move(r.Items), r.Mode, r.Overwrite);
      std::lock_guard lock(tasks->mu);
      --tasks->running;
      tasks->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the transfer ends at once, as a failed plan does.
    {
      std::lock_guard lock(tasks_->mu);
      --tasks_->running;
    }
    std::lock_guard lock(mu_);
    t->Errors.push_back(e.what());
    t->State = "error";
    t->Finished = now();
  }
  writeJSON(w, 200, idBody{t->ID});
}

bool fileAgents::stopping(const std::shared_ptr<transfer>& t) {
  std::lock_guard lock(mu_);
  return t->canceled || stop_.done();
}

void fileAgents::addError(const std::shared_ptr<transfer>& t, std::string line) {
  std::lock_guard lock(mu_);
  t->Errors.push_back(std::move(line));
}

void fileAgents::runTransfer(const std::shared_ptr<transfer>& t, place from, place to,
                             std::vector<transferItem> items, std::string mode, bool overwrite) {
  auto plan = planTransfer(from, to, items, mode);
  if (!plan) {
    std::lock_guard lock(mu_);
    t->Errors.push_back(plan.error().message());
    t->State = "error";
    t->Finished = now();
    return;
  }
  std::int64_t files = 0, bytes = 0;
  for (const auto& task : *plan) {
    if (task.dir) continue;
    ++files;
    bytes += task.size;
  }
  {
    std::lock_guard lock(mu_);
    t->State = "running";
    t->Files = files;
    t->Bytes = bytes;
  }
  if (mode == "update") overwrite = true;

  // Folders first, in plan order (parents before children), also those left empty.
  for (const auto& task : *plan) {
    if (!task.dir) continue;
    auto made = agent(to.Machine, "POST", "/v1/mkdir", {}, json::encode(mkdirBody{to.Root, task.dst}));
    if (!made) addError(t, task.dst + " : " + made.error().message());
  }

  handOver<copyTask> queue;
  std::vector<std::jthread> workers;
  for (int i = 0; i < std::max(1, options_.workers); ++i) {
    workers.emplace_back([&] {
      while (auto task = queue.take()) copyOne(t, from, to, *task, overwrite);
    });
  }
  for (auto& task : *plan) {
    if (task.dir) continue;
    if (stopping(t)) break;
    queue.put(std::move(task));
  }
  queue.close();
  for (auto& worker : workers) worker.join();

  std::string label;
  std::int64_t done = 0, skipped = 0, errors = 0;
  {
    std::lock_guard lock(mu_);
    t->Current.clear();
    t->Finished = now();
    t->State = t->canceled ? "canceled" : t->Errors.empty() ? "done" : "error";
    label = t->Label;
    done = t->FilesDone;
    skipped = t->Skipped;
    errors = static_cast<std::int64_t>(t->Errors.size());
  }
  log::printf("transfer {}: {}/{} files, {} skipped, {} errors", quote(label), done, files, skipped,
              errors);
}

Result<std::vector<fileAgents::copyTask>> fileAgents::planTransfer(
    const place& from, const place& to, const std::vector<transferItem>& items,
    const std::string& mode) {
  std::vector<copyTask> plan;
  if (mode == "missing" || mode == "update") {
    auto src = tree(from.Machine, from.Root, from.Path);
    if (!src) return fail(src.error());
    auto dst = tree(to.Machine, to.Root, to.Path);
    if (!dst) return fail(dst.error());
    // Names in byte order: a folder comes before everything inside it.
    for (const auto& [name, e] : *src) {
      auto o = dst->find(name);
      if (e.Dir) {
        if (o == dst->end()) plan.push_back({from.join(name), to.join(name), 0, true});
      } else if (o == dst->end()) {
        plan.push_back({from.join(name), to.join(name), e.Size, false});
      } else if (mode == "update" && !o->second.Dir && differ(e, o->second) &&
                 o->second.MTime < e.MTime) {
        plan.push_back({from.join(name), to.join(name), e.Size, false});
      }
    }
    return plan;
  }

  // The sizes of the selected files, from a listing of the source folder; without
  // it they count as 0.
  std::map<std::string, std::int64_t> sizes;
  listReply listing;
  if (agent(from.Machine, "GET", "/v1/list", {{"root", from.Root}, {"path", from.Path}},
            std::nullopt, &listing)) {
    for (const auto& e : listing.Entries) sizes[e.Name] = e.Size;
  }
  for (const auto& item : items) {
    const std::string& name = item.Name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      return fail("nom invalide : " + name);
    }
    if (item.Dir) {
      std::string srcPath = from.join(name);
      auto below = tree(from.Machine, from.Root, srcPath);
      if (!below) return fail(below.error());
      plan.push_back({srcPath, to.join(name), 0, true});
      for (const auto& [n, e] : *below) {
        plan.push_back({srcPath + "/" + n, to.join(name + "/" + n), e.Size, e.Dir});
      }
    } else {
      auto size = sizes.find(name);
      plan.push_back({from.join(name), to.join(name), size == sizes.end() ? 0 : size->second, false});
    }
  }
  return plan;
}

void fileAgents::copyOne(const std::shared_ptr<transfer>& t, const place& from, const place& to,
                         const copyTask& task, bool overwrite) {
  {
    std::lock_guard lock(mu_);
    t->Current = lastElement(task.dst);
  }
  auto src = session(from.Machine, false);
  if (!src) return addError(t, task.dst + " : " + src.error().message());

  pullBody body{to.Root, task.dst, overwrite, {src->URL, src->Token, from.Root, task.src}};
  agentJob job;
  auto started = agent(to.Machine, "POST", "/v1/pull", {}, json::encode(body), &job);
  if (!started) return addError(t, task.dst + " : " + started.error().message());

  // Each read of the job asks the file server to hold its answer until the job ends
  // or the wait has passed; what is left of the wait is slept here, so a server that
  // answers at once is read 100, 200, 400, 700, 700 ... ms apart.
  std::string jobPath = "/v1/jobs/" + pathEscape(job.ID);
  Duration wait = options_.followFirst;
  while (job.State == "running") {
    bool cancel = false;
    {
      std::lock_guard lock(mu_);
      t->inProgress[task.dst] = job.Done;
      cancel = t->canceled;
    }
    if (stop_.done()) break;
    if (cancel) dropJob(to.Machine, jobPath);  // the outcome shows in the job

    auto passStart = Clock::now();
    Query q;
    if (options_.askWait) {
      q.emplace_back("wait", std::to_string(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    }
    agentJob next;
    auto read = agent(to.Machine, "GET", jobPath, q, std::nullopt, &next);
    if (!read) {
      addError(t, task.dst + " : " + read.error().message());
      break;
    }
    job = std::move(next);
    if (job.State == "running") {
      auto left = wait - (Clock::now() - passStart);
      if (left > Duration::zero()) (void)sleepCtx(stop_, left);  // ends early when the owner goes
    }
    wait = std::min(wait * 2, options_.followMax);
  }
  // The owner went while the PC was still pulling: the job must not run on alone.
  if (job.State == "running" && stop_.done()) dropJob(to.Machine, jobPath);

  std::lock_guard lock(mu_);
  t->inProgress.erase(task.dst);
  if (job.State == "done") {
    ++t->FilesDone;
    t->BytesDone += job.Done;
  } else if (job.State == "skipped") {
    ++t->Skipped;
    ++t->FilesDone;
    t->BytesDone += task.size;
  } else if (job.State != "canceled" && job.State != "running") {
    t->Errors.push_back(task.dst + " : " + job.Error);
  }
}

void fileAgents::dropJob(std::int64_t machine, const std::string& jobPath) {
  if (!stop_.done()) {
    (void)agent(machine, "DELETE", jobPath);
    return;
  }
  // The owner's requests are cancelled by now: this one gets a short deadline of its
  // own, so that stopping the client waits a bounded time for each PC.
  auto [ctx, cancel] = withTimeout(Context(), options_.dropDeadline);
  auto dropped = agentTextIn(ctx, machine, "DELETE", jobPath, {}, std::nullopt);
  cancel();
  if (!dropped) {
    log::printf("files: job {} left on machine {}: {}", jobPath, machine,
                dropped.error().message());
  }
}

void fileAgents::filesTransfers(http::Request&, http::ResponseWriter& w) {
  transfersReply reply;
  {
    std::lock_guard lock(mu_);
    for (auto it = transfers_.rbegin(); it != transfers_.rend(); ++it) {
      transfer c = **it;
      for (const auto& [path, bytes] : c.inProgress) c.BytesDone += bytes;
      if (c.Errors.size() > options_.listedErrors) {
        std::size_t left = c.Errors.size() - options_.listedErrors;
        c.Errors.resize(options_.listedErrors);
        c.Errors.push_back(fmt::format("… et {} autres erreurs", left));
      }
      reply.Transfers.push_back(std::move(c));
    }
  }
  writeJSON(w, 200, reply);
}

void fileAgents::filesCancel(http::Request& req, http::ResponseWriter& w) {
  idBody r;
  auto body = req.readAll();
  if (body && json::decode(*body, r)) {
    std::lock_guard lock(mu_);
    for (auto& t : transfers_) {
      if (t->ID == r.ID) t->canceled = true;
    }
  }
  writeOK(w);
}

}  // namespace varlo::client::files
