// The file server's endpoints: browsing and editing the shares (list, tree, file,
// mkdir, upload, delete, rename) and the pull jobs (pull, job, cancelJob; see
// pull.h). addEndpoints registers them all behind the server's guard:
//
//   files::FileServer server(keyFunc, serverOptions);
//   auto jobs = files::addEndpoints(server, {.stop = runContext});
//   server.Run(runContext);
//
// Every endpoint opens the share named by "root" with files::open (asking for write
// access exactly when it changes something) and works through the confined handle;
// failures answer {"error": "<French text>"}, and the log lines ("files: ...") are
// written on success only.
//
// Thread-safety: each request runs on its own thread; the browsing endpoints share
// nothing but the file system, the pull endpoints share the job table (its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "service/files/files.h"
#include "service/files/pull.h"
#include "service/files/shared_folder.h"

namespace varlo::service::files {

// A tree walk lists at most this many entries.
inline constexpr std::size_t kMaxTreeEntries = 200'000;

// Texts of the endpoints.
inline constexpr const char* kMsgBadRequest = "Requête illisible.";
inline constexpr const char* kMsgNoFolder = "Dossier introuvable ou illisible.";
inline constexpr const char* kMsgNoFile = "Fichier introuvable ou illisible.";
inline constexpr const char* kMsgNotFile = "Ce n'est pas un fichier.";
inline constexpr const char* kMsgNoFolderName = "Nom de dossier manquant.";
inline constexpr const char* kMsgNoFileName = "Nom de fichier manquant.";
inline constexpr const char* kMsgExists = "Existe déjà.";
inline constexpr const char* kMsgCreateFailed = "Création impossible : ";
inline constexpr const char* kMsgDeleteShare =
    "Le dossier partagé lui-même ne peut pas être supprimé.";
inline constexpr const char* kMsgNotFound = "Introuvable.";
inline constexpr const char* kMsgDeleteFailed = "Suppression impossible (fichier ouvert ?) : ";
inline constexpr const char* kMsgBadName =
    "Nom invalide : il ne peut pas contenir \\ / : * ? \" < > |.";
inline constexpr const char* kMsgRenameShare =
    "Le dossier partagé lui-même ne peut pas être renommé.";
inline constexpr const char* kMsgNameTaken = "Un élément porte déjà ce nom.";
inline constexpr const char* kMsgRenameFailed = "Renommage impossible (fichier ouvert ?) : ";

// The header carrying a served file's modification time (milliseconds since 1970).
inline constexpr const char* kMtimeHeader = "X-Varlo-Mtime";

// The JSON body of the POST endpoints.
struct pathRequest {
  std::string Root;  // "root"
  std::string Path;  // "path"
  std::string Name;  // "name" (rename)
};
void describe(pathRequest& r, json::Fields& f);

// The answer of GET /v1/list.
struct listReply {
  std::vector<fileEntry> Entries;  // "entries", never null
};
void describe(listReply& r, json::Fields& f);

// The answer of GET /v1/tree.
struct treeReply {
  std::vector<fileEntry> Entries;  // "entries", never null
  bool Truncated = false;          // "truncated"
  std::int64_t Unreadable = 0;     // "unreadable"
};
void describe(treeReply& r, json::Fields& f);

// walkTree lists everything below `rel` in `folder`, depth first, each folder's
// entries in byte order of their names and a folder before its contents, named by
// their path below `rel` ("/"-separated). Links are listed, never followed. Items
// whose information cannot be read, and folders that cannot be entered, are counted
// in Unreadable (such a folder is still listed). At most `limit` entries: one more
// sets Truncated. A `rel` that is a file gives an empty list. Fails when `rel` is
// missing or cannot be read.
[[nodiscard]] Result<treeReply> walkTree(const SharedFolder& folder, std::string_view rel,
                                         std::size_t limit = kMaxTreeEntries);

// The same walk handing each entry to `sink` as it is found instead of keeping them;
// a sink that answers false ends the walk there. Gives Truncated and Unreadable (no
// entries). A failure comes before the first entry.
using TreeSink = std::function<bool(const fileEntry&)>;
[[nodiscard]] Result<treeReply> walkTree(const SharedFolder& folder, std::string_view rel,
                                         std::size_t limit, const TreeSink& sink);

// sameNameFolded tells whether two names are equal when letter case is ignored
// (Unicode simple case folding for the Latin, Greek, Cyrillic and Armenian scripts;
// other characters must match exactly). Invalid UTF-8 compares byte for byte.
bool sameNameFolded(std::string_view a, std::string_view b);

// addEndpoints registers every endpoint on `server` (call before Run) and returns the
// pull job table, which the handlers share; it cancels its running jobs when destroyed
// or when options.stop ends.
std::shared_ptr<PullJobs> addEndpoints(FileServer& server, PullOptions options = {});

}  // namespace varlo::service::files
