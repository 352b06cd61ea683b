#include "service/files/endpoints.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "net/serve_file.h"
#include "service/files/write_file.h"

namespace varlo::service::files {

namespace {

// Folders of a tree walk deeper than this are reopened from the share's handle
// instead of keeping one open descriptor per level.
constexpr std::size_t kMaxHeldDirs = 64;

const log::Logger logf("files: ");

std::string baseOf(std::string_view rel) {
  auto cut = rel.rfind('/');
  return std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
}

std::string parentOf(std::string_view rel) {
  auto cut = rel.rfind('/');
  return cut == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, cut));
}

std::string join(std::string_view parent, std::string_view name) {
  if (parent == "." || parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

// The body of a POST endpoint, or nullopt when it cannot be read or decoded (the
// guard's 64 KiB cap included).
std::optional<pathRequest> readPathRequest(http::Request& req) {
  auto text = req.readAll();
  if (!text) return std::nullopt;
  pathRequest p;
  if (auto r = json::decode(*text, p); !r) return std::nullopt;
  return p;
}

// The case folding of one character (simple folding, to the small letter), for the
// scripts file names commonly use.
char32_t foldRune(char32_t c) {
  auto evenToOdd = [](char32_t r) { return (r % 2 == 0) ? r + 1 : r; };
  auto oddToEven = [](char32_t r) { return (r % 2 == 1) ? r + 1 : r; };
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  switch (c) {
    case 0xB5:
      return 0x3BC;  // micro sign: mu
    case 0x178:
      return 0xFF;  // Ÿ
    case 0x17F:
      return 's';  // long s
    case 0x1E9E:
      return 0xDF;  // capital sharp s
    case 0x212A:
      return 'k';  // Kelvin sign
    case 0x212B:
      return 0xE5;  // Angstrom sign
    case 0x3C2:
      return 0x3C3;  // final sigma
    case 0x386:
      return 0x3AC;
    case 0x38C:
      return 0x3CC;
    case 0x4C0:
      return 0x4CF;
    default:
      break;
  }
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
      (c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
      (c >= 0x3D8 && c <= 0x3EF) || (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) ||
      (c >= 0x4D0 && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) {
    return evenToOdd(c);
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x1CD && c <= 0x1DC) ||
      (c >= 0x4C1 && c <= 0x4CE)) {
    return oddToEven(c);
  }
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c >= 0x38E && c <= 0x38F) return c + 63;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// ---- handlers ----

void listFolder(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims) {
  auto o = open(claims, req.query("root"), req.query("path"), /*write=*/false);
  if (!o) return errorOut(w, 400, o.error().message());
  auto entries = o->folder.readDir(o->rel);
  if (!entries) return errorOut(w, 404, kMsgNoFolder);
  listReply out;
  out.Entries.reserve(entries->size());
  for (auto& e : *entries) {
    if (e.info && !isTempName(e.name)) out.Entries.push_back(entryOf(std::move(e.name), *e.info));
  }
  jsonOut(w, 200, out);
}

// The tree's answer is the JSON text of a treeReply, written as the walk goes: the
// entries are encoded one by one and sent in pieces of about kTreeChunk bytes, so a
// big tree costs no more memory than a small one. An answer shorter than one piece
// goes out whole, with its length.
constexpr std::size_t kTreeChunk = 256 * 1024;

void tree(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims) {
  auto o = open(claims, req.query("root"), req.query("path"), /*write=*/false);
  if (!o) return errorOut(w, 400, o.error().message());
  std::string out = R"({"entries":[)";
  out.reserve(kTreeChunk + 4096);
  bool first = true;
  auto send = [&]() -> bool {
    if (!w.wroteHeader()) {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(200);
    }
    auto r = w.write(out);
    out.clear();
    return r.has_value();  // a failed write: the client is gone
  };
  auto sum = walkTree(o->folder, o->rel, kMaxTreeEntries, [&](const fileEntry& e) {
    if (!first) out += ',';
    first = false;
    out += json::encode(e);
    return out.size() < kTreeChunk || send();
  });
  if (!sum) {
    if (!w.wroteHeader()) errorOut(w, 404, kMsgNoFolder);
    return;
  }
  out += R"(],"truncated":)" + json::encode(sum->Truncated) + R"(,"unreadable":)" +
         json::encode(sum->Unreadable) + "}\n";
  if (!w.wroteHeader()) {
    (void)http::writeJSON(w, 200, out);  // failed write: client gone
    return;
  }
  (void)send();
}

void readFile(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims) {
  std::string root = req.query("root");
  auto o = open(claims, root, req.query("path"), /*write=*/false);
  if (!o) return errorOut(w, 400, o.error().message());
  auto f = o->folder.openRead(o->rel);
  if (!f) return errorOut(w, 404, kMsgNoFile);
  auto info = f->stat();
  // Only regular files: a folder has no content, and a device or a pipe could hold
  // the request for ever.
  if (!info || !info->isRegular()) return errorOut(w, 400, kMsgNotFile);
  if (!req.headers().has("Range")) logf("{} reads {}/{}", claims.User, root, o->rel);
  w.header().set(kMtimeHeader, std::to_string(info->mtimeMillis()));
  auto r = http::serveFile(req, w, f->native(), baseOf(o->rel));
  if (!r && !w.wroteHeader()) {
    w.header().remove(kMtimeHeader);
    errorOut(w, 404, kMsgNoFile);
  }
}

void makeFolder(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims) {
  auto p = readPathRequest(req);
  if (!p) return errorOut(w, 400, kMsgBadRequest);
  auto o = open(claims, p->Root, p->Path, /*write=*/true);
  if (!o) return errorOut(w, 400, o.error().message());
  if (o->rel == ".") return errorOut(w, 400, kMsgNoFolderName);
  if (auto r = o->folder.mkdirAll(o->rel, 0755); !r) {
    return errorOut(w, 400, kMsgCreateFailed + r.error().message());
  }
  logf("{} creates folder {}/{}", claims.User, p->Root, o->rel);
  w.writeHeader(204);
}

void upload(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims,
            TempJournal* journal) {
  std::string root = req.query("root");
  auto o = open(claims, root, req.query("path"), /*write=*/true);
  if (!o) return errorOut(w, 400, o.error().message());
  if (o->rel == ".") return errorOut(w, 400, kMsgNoFileName);
  const bool overwrite = req.query("overwrite") == "1";
  if (auto st = o->folder.lstat(o->rel); st && (!overwrite || st->isDir())) {
    return errorOut(w, 409, kMsgExists);
  }
  std::int64_t mtime = parseMtime(req.query("mtime"));
  std::int64_t declared = -1;
  if (auto len = req.contentLength(); len && *len <= static_cast<std::uint64_t>(INT64_MAX)) {
    declared = static_cast<std::int64_t>(*len);
  }
  std::atomic<std::int64_t> received{0};
  ByteReader body = [&req](std::span<char> buf) { return req.read(buf); };
  if (auto r = writeFile(o->folder, o->rel, body, declared, mtime, overwrite, received, journal);
      !r) {
    return errorOut(w, 400, r.error().message());
  }
  logf("{} uploads {}/{} ({} bytes)", claims.User, root, o->rel, received.load());
  w.writeHeader(204);
}

void removeItem(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims) {
  auto p = readPathRequest(req);
  if (!p) return errorOut(w, 400, kMsgBadRequest);
  auto o = open(claims, p->Root, p->Path, /*write=*/true);
  if (!o) return errorOut(w, 400, o.error().message());
  if (o->rel == ".") return errorOut(w, 400, kMsgDeleteShare);
  if (auto st = o->folder.lstat(o->rel); !st) return errorOut(w, 404, kMsgNotFound);
  // removeAll never follows a link: a link is removed, not what it points to.
  if (auto r = o->folder.removeAll(o->rel); !r) {
    return errorOut(w, 400, kMsgDeleteFailed + r.error().message());
  }
  logf("{} deletes {}/{}", claims.User, p->Root, o->rel);
  w.writeHeader(204);
}

// True when the folder `parent` holds an item named exactly `name` (byte for byte).
bool hasExactName(const SharedFolder& folder, std::string_view parent, std::string_view name) {
  auto entries = folder.readDir(parent);
  if (!entries) return true;  // cannot tell: count it as taken
  for (const auto& e : *entries) {
    if (e.name == name) return true;
  }
  return false;
}

void renameItem(http::Request& req, http::ResponseWriter& w, const filetoken::Claims& claims) {
  auto p = readPathRequest(req);
  if (!p) return errorOut(w, 400, kMsgBadRequest);
  if (!validName(p->Name)) return errorOut(w, 400, kMsgBadName);
  auto o = open(claims, p->Root, p->Path, /*write=*/true);
  if (!o) return errorOut(w, 400, o.error().message());
  if (o->rel == ".") return errorOut(w, 400, kMsgRenameShare);
  std::string parent = parentOf(o->rel);
  std::string to = join(parent, p->Name);
  bool taken = false;
  if (auto st = o->folder.lstat(to); st && to != o->rel) {
    // Something answers to the new name. A change of letter case alone is allowed
    // where the file system ignores case (the item found is the one being renamed),
    // but not where another item bears exactly the new name.
    if (!sameNameFolded(to, o->rel) || hasExactName(o->folder, parent, p->Name)) {
      return errorOut(w, 409, kMsgNameTaken);
    }
    taken = true;
  }
  // A free name is claimed without replacing: an item created there meanwhile is
  // never overwritten.
  if (auto r = o->folder.rename(o->rel, to, /*replace=*/taken || to == o->rel); !r) {
    if (!taken && isError(r.error(), ErrExist)) return errorOut(w, 409, kMsgNameTaken);
    return errorOut(w, 400, kMsgRenameFailed + r.error().message());
  }
  logf("{} renames {}/{} to {}", claims.User, p->Root, o->rel, p->Name);
  w.writeHeader(204);
}

}  // namespace

void describe(pathRequest& r, json::Fields& f) {
  f("root", r.Root);
  f("path", r.Path);
  f("name", r.Name);
}

void describe(listReply& r, json::Fields& f) {
  f("entries", r.Entries, json::neverNull);
}

void describe(treeReply& r, json::Fields& f) {
  f("entries", r.Entries, json::neverNull);
  f("truncated", r.Truncated);
  f("unreadable", r.Unreadable);
}

bool sameNameFolded(std::string_view a, std::string_view b) {
  if (!isValidUTF8(a) || !isValidUTF8(b)) return a == b;
  while (!a.empty() && !b.empty()) {
    Rune ra = decodeRune(a);
    Rune rb = decodeRune(b);
    if (foldRune(ra.value) != foldRune(rb.value)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

Result<treeReply> walkTree(const SharedFolder& folder, std::string_view rel, std::size_t limit) {
  std::vector<fileEntry> entries;
  auto out = walkTree(folder, rel, limit, [&entries](const fileEntry& e) {
    entries.push_back(e);
    return true;
  });
  if (out) out->Entries = std::move(entries);
  return out;
}

Result<treeReply> walkTree(const SharedFolder& folder, std::string_view rel, std::size_t limit,
                           const TreeSink& sink) {
  treeReply out;
  std::size_t count = 0;
  auto start = folder.stat(rel);
  if (!start) return fail(start.error());
  if (!start->isDir()) return out;  // a file has nothing below it
  auto root = folder.openDir(rel);
  if (!root) return fail(root.error());
  auto rootNames = root->names();
  if (!rootNames) return fail(rootNames.error());

  // One frame per folder being walked: its names, the next one to describe, and its
  // handle while the depth allows keeping one. Only names are held, each item being
  // described as its turn comes, so a folder of many items costs their names' bytes.
  struct Frame {
    std::optional<Dir> dir;
    std::string prefix;  // its path below the start ("" for the start)
    NameList names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(*root), "", std::move(*rootNames)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string_view base = f.names[f.next++];
    if (isTempName(base)) continue;  // a file being received is not there yet
    if (count >= limit) {
      out.Truncated = true;
      break;
    }
    std::string name = join(f.prefix, base);
    auto info = f.dir ? f.dir->info(base) : folder.lstat(join(rel, name));
    if (!info) {
      ++out.Unreadable;
      continue;
    }
    ++count;
    if (!sink(entryOf(name, *info))) break;
    if (!info->isDir()) continue;  // links included: listed, never entered

    // The folder is listed before its contents; one that cannot be entered counts.
    auto sub = f.dir ? f.dir->sub(base) : folder.openDir(join(rel, name));
    if (!sub) {
      ++out.Unreadable;
      continue;
    }
    auto list = sub->names();
    if (!list) {
      ++out.Unreadable;
      continue;
    }
    Frame next;
    if (stack.size() < kMaxHeldDirs) next.dir = std::move(*sub);
    next.prefix = std::move(name);
    next.names = std::move(*list);
    stack.push_back(std::move(next));  // `f` and `base` are not used past this point
  }
  return out;
}

std::shared_ptr<PullJobs> addEndpoints(FileServer& server, PullOptions options) {
  http::Client client = options.client ? http::Client(*options.client) : server.client();
  auto journal = options.journal;
  auto jobs = std::make_shared<PullJobs>(std::move(client), std::move(options));
  server.handle("GET", "/v1/list", listFolder);
  server.handle("GET", "/v1/tree", tree);
  server.handle("GET", "/v1/file", readFile);
  server.handle("POST", "/v1/mkdir", makeFolder);
  server.handle("PUT", "/v1/file",
                [journal](http::Request& r, http::ResponseWriter& w, const filetoken::Claims& c) {
                  upload(r, w, c, journal.get());
                });
  server.handle("POST", "/v1/delete", removeItem);
  server.handle("POST", "/v1/rename", renameItem);
  server.handle("POST", "/v1/pull",
                [jobs](http::Request& r, http::ResponseWriter& w, const filetoken::Claims& c) {
                  jobs->pull(r, w, c);
                });
  server.handle("GET", "/v1/jobs/{id}",
                [jobs](http::Request& r, http::ResponseWriter& w, const filetoken::Claims& c) {
                  jobs->job(r, w, c);
                });
  server.handle("DELETE", "/v1/jobs/{id}",
                [jobs](http::Request& r, http::ResponseWriter& w, const filetoken::Claims& c) {
                  jobs->cancelJob(r, w, c);
                });
  return jobs;
}

}  // namespace varlo::service::files
