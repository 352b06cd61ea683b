// writeFile: how a file is received into a share, by an upload (PUT /v1/file) or a
// pull job. The bytes go to a temporary file beside the target, ".~NAME.varlo-part",
// which is renamed over the target only once every byte has arrived and the declared
// length matched; the modification time is set last. The target therefore never holds
// partial content, and a failed or cancelled transfer leaves the old target as it was
// and no temporary file behind.
//
// Two writes to the same target at the same time: each gets a temporary file of its
// own, created exclusively (never opened over an existing file). The first takes
// ".~NAME.varlo-part"; while that name is taken, the others take
// ".~NAME.<8 hex>.varlo-part". No write ever truncates, writes into or removes
// another's temporary file, and each replaces the target by one atomic rename, so the
// target always holds one complete copy: the last to finish wins. A temporary file
// left behind by a crash of the service is not reused (it could as well be another
// write's, seen through another share naming the same folder): it stays until
// someone deletes it, and later writes take a unique name beside it. That is why the
// service keeps a journal of the temporary files it is writing (TempJournal): those
// a crash left are removed at the next start, and only those. Listings never show
// temporary files.
//
// Thread-safety: writeFile may run on any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/files/shared_folder.h"

namespace varlo::service::files {

// Reads the next bytes of a stream into `buf`: how many, 0 at its end.
using ByteReader = std::function<Result<std::size_t>(std::span<char> buf)>;

// countReader passes reads through to a stream and adds what each read gave to a
// counter that another thread may read at any time (a pull job's progress).
class countReader {
 public:
  countReader(ByteReader r, std::atomic<std::int64_t>& n) : r_(std::move(r)), n_(n) {}
  Result<std::size_t> read(std::span<char> buf);

 private:
  ByteReader r_;
  std::atomic<std::int64_t>& n_;
};

// Texts of writeFile's failures ("%v" being the cause's text).
inline constexpr const char* kMsgDestFolder = "dossier de destination : %w";
inline constexpr const char* kMsgCreateTemp = "écriture impossible : %w";
inline constexpr const char* kMsgCopyCut = "copie interrompue : %w";
inline constexpr const char* kMsgSaveFailed = "enregistrement impossible : %w";
// The cause of kMsgCopyCut when the length received differs from the declared one.
extern const Error ErrIncomplete;  // "fichier incomplet"

// The temporary name of a received file: ".~" + name + ".varlo-part" (with `unique`,
// ".~" + name + "." + unique + ".varlo-part"). A name too long for the file system's
// 255-byte limit is shortened (at a character boundary) so the whole fits.
std::string tempName(std::string_view name, std::string_view unique = {});
// True for the temporary names above.
bool isTempName(std::string_view name);

// The journal's file in the service's folder.
inline constexpr const char* kTempJournalFile = "files-temp.json";

// The temporary files being written, kept in a small file of the service's folder
// (a JSON list of {"folder": share folder, "path": temporary file in it}), so that
// those left by a crash are removed at the next start. Thread-safe.
//
// The file is created whole, then rewritten in place by one write at its start for
// each change, blanks after the list covering what a longer list left, so that a
// file's receipt costs two small writes rather than two new files renamed into place
// (on ext4, renaming over a file flushes the new one's data to the disk first). A
// crash of the service cannot split a single write; the list as read at the next
// start is the last one written.
class TempJournal {
 public:
  // `path`: the journal file; "" keeps the list in memory only.
  explicit TempJournal(std::string path);
  ~TempJournal();
  TempJournal(const TempJournal&) = delete;
  TempJournal& operator=(const TempJournal&) = delete;
  // sweep removes every temporary file the journal names (a regular file with a
  // temporary name, reached through its share's folder; nothing else is touched),
  // empties the journal and returns how many it removed. Call before any write.
  std::size_t sweep();
  // A temporary file is created / is gone (renamed over its target or removed).
  void add(const std::string& folder, const std::string& rel);
  void remove(const std::string& folder, const std::string& rel);

 private:
  struct Entry {
    std::string folder;
    std::string path;
    bool operator==(const Entry&) const = default;
  };
  void save();  // mu_ held
  // Writes `text` as the whole journal: created anew (`fresh`, or when it is not open
  // yet) or in place. mu_ held.
  void write(std::string text, bool fresh);

  std::string path_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::FILE* file_ = nullptr;   // the journal open for writes in place; guarded by mu_
  std::size_t length_ = 0;      // its length in bytes; guarded by mu_
};

// parseMtime reads a modification time in milliseconds given as a decimal integer
// (an optional sign, then digits, nothing else); anything else gives 0 ("none").
std::int64_t parseMtime(std::string_view text);

// The size of the pieces a file is copied in.
inline constexpr std::size_t kCopyBufferSize = 256 * 1024;

// writeFile receives `body` as the file `rel` (cleaned, never ".") of `folder`:
// creates the missing parent folders (0755), copies into a temporary file (0644)
// through a countReader on `counter`, checks the length against `declared` (-1:
// unknown), renames over the target and sets its access and modification times to
// `mtimeMs` milliseconds since 1970 when above 0 (a failure there is ignored).
// Without `overwrite`, an item that appeared at the target during the copy is left in
// place and the write fails. Errors: kMsgDestFolder, kMsgCreateTemp, kMsgCopyCut,
// kMsgSaveFailed around the cause (which stays reachable: a cancelled body read keeps
// ErrCanceled in the chain). The temporary file is in `journal` (when given) for as
// long as it exists.
[[nodiscard]] Result<void> writeFile(const SharedFolder& folder, std::string_view rel,
                                     const ByteReader& body, std::int64_t declared,
                                     std::int64_t mtimeMs, bool overwrite,
                                     std::atomic<std::int64_t>& counter,
                                     TempJournal* journal = nullptr);

}  // namespace varlo::service::files
