// The folder comparison: two whole trees, fetched at the same time from two machines,
// compared by size and modification time (never by content).
#include <cstdlib>
#include <thread>

#include "client/files/files.h"

namespace varlo::client::files {

namespace {

struct compareRequest {
  place Left;
  place Right;
};
void describe(compareRequest& r, json::Fields& f) {
  f("left", r.Left);
  f("right", r.Right);
}

struct compareReply {
  sideMarks Left;
  sideMarks Right;
};
void describe(compareReply& r, json::Fields& f) {
  f("left", r.Left);
  f("right", r.Right);
}

// Two files count as different when their sizes differ or their times lie more than
// 2 seconds apart.
bool differ(const fileEntry& a, const fileEntry& b) {
  return a.Size != b.Size || std::llabs(a.MTime - b.MTime) > kSameTimeMillis;
}

}  // namespace

void describe(sideMarks& m, json::Fields& f) {
  f("marks", m.Marks, json::neverNull);
  f("only", m.Only);
  f("onlyBytes", m.OnlyB);
  f("diff", m.Diff);
  f("newer", m.Newer);
  f("newerBytes", m.NewerB);
  f("folders", m.Folders);
}

sideMarks compareSide(const treeMap& a, const treeMap& b) {
  sideMarks out;
  for (const auto& [name, e] : a) {
    std::string top = name.substr(0, name.find('/'));
    const char* mark = nullptr;
    if (auto it = b.find(name); it != b.end()) {
      const fileEntry& o = it->second;
      if (!e.Dir && !o.Dir && differ(e, o)) {
        ++out.Diff;
        if (o.MTime < e.MTime) {
          ++out.Newer;
          out.NewerB += e.Size;
        }
        mark = "diff";
      }
    } else {
      if (e.Dir) {
        ++out.Folders;
      } else {
        ++out.Only;
        out.OnlyB += e.Size;
      }
      if (name == top) {
        mark = "only";
      } else {
        mark = b.contains(top) ? "diff" : "only";
      }
    }
    // "only" anywhere below a top-level entry wins over "diff".
    if (mark != nullptr) {
      auto& stored = out.Marks[top];
      if (stored != "only") stored = mark;
    }
  }
  return out;
}

void fileAgents::filesCompare(http::Request& req, http::ResponseWriter& w) {
  compareRequest r;
  auto body = req.readAll();
  if (!body || !json::decode(*body, r)) r = compareRequest{};  // the fetches then fail

  Result<treeMap> right = fail("");
  std::jthread other([&] { right = tree(r.Right.Machine, r.Right.Root, r.Right.Path); });
  Result<treeMap> left = tree(r.Left.Machine, r.Left.Root, r.Left.Path);
  other.join();

  if (left && right) {
    return writeJSON(w, 200, compareReply{compareSide(*left, *right), compareSide(*right, *left)});
  }
  // The failures combined, left first.
  std::vector<Error> errs;
  if (!left) errs.push_back(left.error());
  if (!right) errs.push_back(right.error());
  std::string joined;
  bool signedOut = false;
  const Error* agentErr = nullptr;
  for (const Error& e : errs) {
    if (!joined.empty()) joined += '\n';
    joined += e.message();
    signedOut = signedOut || isError(e, loggedOut_);
    if (agentErr == nullptr) agentErr = asAgentError(e);
  }
  if (signedOut) return writeError(w, 401, joined);
  if (agentErr != nullptr) return writeError(w, 502, agentErr->message());
  writeError(w, 502, joined);
}

}  // namespace varlo::client::files
