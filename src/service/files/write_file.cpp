#include "service/files/write_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "platform/file_replace.h"

namespace varlo::service::files {

namespace {

constexpr std::string_view kTempPrefix = ".~";
constexpr std::string_view kTempSuffix = ".varlo-part";
// The longest file name the file systems we run on accept, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;
// Unique temporary names tried when ".~NAME.varlo-part" is taken.
constexpr int kUniqueTries = 8;
// How the journal is opened for writes in place.
#if defined(_WIN32)
constexpr const char* kJournalMode = "r+b";
#else
constexpr const char* kJournalMode = "r+be";  // not inherited by the programs the service starts
#endif

// The longest prefix of `s` of at most `n` bytes that ends at a character boundary.
std::string_view cutUtf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  // Step back over continuation bytes (10xxxxxx) so no character is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string parentOf(std::string_view rel) {
  auto cut = rel.rfind('/');
  if (cut == std::string_view::npos) return ".";
  return std::string(rel.substr(0, cut));
}

std::string baseOf(std::string_view rel) {
  auto cut = rel.rfind('/');
  return std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
}

std::string join(std::string_view parent, std::string_view name) {
  if (parent == ".") return std::string(name);
  return std::string(parent) + "/" + std::string(name);
}

// The temporary file of one write, created exclusively; removed when destroyed unless
// kept (after the rename moved it over the target).
class TempFile {
 public:
  TempFile(const SharedFolder& folder, std::string rel, File file, TempJournal* journal)
      : folder_(folder), rel_(std::move(rel)), file_(std::move(file)), journal_(journal) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    (void)file_.close();  // the write already failed; the removal matters, not this
    if (!kept_) (void)folder_.remove(rel_);  // best effort: the journal has it otherwise
    if (journal_ && (kept_ || !folder_.lstat(rel_))) journal_->remove(folder_.path(), rel_);
  }
  File& file() { return file_; }
  const std::string& rel() const { return rel_; }
  void keep() { kept_ = true; }

 private:
  const SharedFolder& folder_;
  std::string rel_;
  File file_;
  TempJournal* journal_;
  bool kept_ = false;
};

Result<std::unique_ptr<TempFile>> createTemp(const SharedFolder& folder, std::string_view parent,
                                             std::string_view name, TempJournal* journal) {
  // A name is journalled before its file exists, so a crash at any moment after the
  // creation leaves a leftover the next start finds; a name not taken leaves the journal.
  auto create = [&](const std::string& candidate) {
    if (journal) journal->add(folder.path(), candidate);
    auto f = folder.createFile(candidate, 0644, /*exclusive=*/true);
    if (!f && journal) journal->remove(folder.path(), candidate);
    return f;
  };
  std::string rel = join(parent, tempName(name));
  auto f = create(rel);
  for (int i = 0; !f && isError(f.error(), ErrExist) && i < kUniqueTries; ++i) {
    // Taken: by another write to the same target, or left by a crash.
    std::array<std::uint8_t, 4> r{};
    if (auto ok = crypto::randomBytes(r); !ok) return fail(ok.error());
    rel = join(parent, tempName(name, crypto::toHex(r)));
    f = create(rel);
  }
  if (!f) return fail(f.error());
  return std::make_unique<TempFile>(folder, std::move(rel), std::move(*f), journal);
}

}  // namespace

const Error ErrIncomplete("fichier incomplet");

Result<std::size_t> countReader::read(std::span<char> buf) {
  auto n = r_(buf);
  if (n && *n > 0) n_.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
  return n;
}

std::int64_t parseMtime(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string tempName(std::string_view name, std::string_view unique) {
  std::size_t extra =
      kTempPrefix.size() + kTempSuffix.size() + (unique.empty() ? 0 : 1 + unique.size());
  std::string out(kTempPrefix);
  out += cutUtf8(name, kMaxFileNameBytes > extra ? kMaxFileNameBytes - extra : 0);
  if (!unique.empty()) {
    out += '.';
    out += unique;
  }
  out += kTempSuffix;
  return out;
}

bool isTempName(std::string_view name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

// ---- the journal ----

namespace {

struct journalEntry {
  std::string Folder;  // "folder"
  std::string Path;    // "path"
};
void describe(journalEntry& e, json::Fields& f) {
  f("folder", e.Folder);
  f("path", e.Path);
}

}  // namespace

TempJournal::TempJournal(std::string path) : path_(std::move(path)) {}

TempJournal::~TempJournal() {
  if (file_ != nullptr) (void)std::fclose(file_);
}

std::size_t TempJournal::sweep() {
  std::lock_guard lock(mu_);
  std::vector<journalEntry> listed;
  if (!path_.empty()) {
    if (auto text = platform::readWholeFile(path_); text) (void)json::decode(*text, listed);
  }
  std::size_t removed = 0;
  for (const auto& e : listed) {
    if (!isTempName(baseOf(e.Path))) continue;  // never anything but a temporary file
    auto folder = SharedFolder::openRoot(e.Folder);
    if (!folder) continue;
    auto st = folder->lstat(e.Path);
    if (!st || !st->isRegular()) continue;
    if (folder->remove(e.Path)) ++removed;
  }
  entries_.clear();
  if (!path_.empty()) write(json::encode(std::vector<journalEntry>{}), /*fresh=*/true);
  return removed;
}

void TempJournal::add(const std::string& folder, const std::string& rel) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{folder, rel});
  save();
}

void TempJournal::remove(const std::string& folder, const std::string& rel) {
  std::lock_guard lock(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), Entry{folder, rel});
  if (it == entries_.end()) return;
  entries_.erase(it);
  save();
}

void TempJournal::save() {
  if (path_.empty()) return;
  std::vector<journalEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(journalEntry{e.folder, e.path});
  std::string text = json::encode(out);
  // A list much shorter than the file (the writes in flight all ended after a busy
  // moment) starts a new file rather than leave a long run of blanks.
  constexpr std::size_t kShrinkAbove = 64 * 1024;
  write(std::move(text), entries_.empty() && length_ > kShrinkAbove);
}

void TempJournal::write(std::string text, bool fresh) {
  // A journal that cannot be written only means a crash's leftovers stay.
  if (!fresh && file_ != nullptr) {
    // Blanks after the list cover the end of a longer one, in the same single write.
    if (text.size() < length_) text.append(length_ - text.size(), ' ');
    if (std::fseek(file_, 0, SEEK_SET) == 0 &&
        std::fwrite(text.data(), 1, text.size(), file_) == text.size()) {
      length_ = text.size();
      return;
    }
    // The open file failed: start a new one.
  }
  if (file_ != nullptr) {
    (void)std::fclose(file_);
    file_ = nullptr;
  }
  length_ = 0;
  if (!platform::replaceFile(path_, text, {.mode = 0600, .sync = false})) return;
  length_ = text.size();
  file_ = std::fopen(path_.c_str(), kJournalMode);
  // Unbuffered: each fwrite above is one write to the file, at once.
  if (file_ != nullptr) (void)std::setvbuf(file_, nullptr, _IONBF, 0);
}

Result<void> writeFile(const SharedFolder& folder, std::string_view rel, const ByteReader& body,
                       std::int64_t declared, std::int64_t mtimeMs, bool overwrite,
                       std::atomic<std::int64_t>& counter, TempJournal* journal) {
  std::string parent = parentOf(rel);
  std::string name = baseOf(rel);
  if (parent != ".") {
    if (auto r = folder.mkdirAll(parent, 0755); !r) return fail(wrap(kMsgDestFolder, r.error()));
  }

  auto temp = createTemp(folder, parent, name, journal);
  if (!temp) return fail(wrap(kMsgCreateTemp, temp.error()));

  // Copy: the first error of a read, a write or the close counts.
  countReader in(body, counter);
  // A file whose length is known gets a buffer no larger than it needs (one more
  // byte sees the end in the same pass), left uninitialised: small files are many.
  std::size_t bufSize = kCopyBufferSize;
  if (declared >= 0 && static_cast<std::uint64_t>(declared) < kCopyBufferSize) {
    bufSize = static_cast<std::size_t>(declared) + 1;
  }
  auto storage = std::make_unique_for_overwrite<char[]>(bufSize);
  std::span<char> buf(storage.get(), bufSize);
  std::int64_t received = 0;
  std::optional<Error> copyErr;
  // The buffer is filled before it is written: the network hands over a few dozen
  // KiB at a time, the disk is written in large pieces.
  for (bool end = false; !end && !copyErr;) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      auto n = in.read(buf.subspan(filled));
      if (!n) {
        copyErr = n.error();
        break;
      }
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (copyErr || filled == 0) break;
    received += static_cast<std::int64_t>(filled);
    if (auto w = (*temp)->file().writeAll(std::string_view(buf.data(), filled)); !w) {
      copyErr = w.error();
    }
  }
  if (auto c = (*temp)->file().close(); !c && !copyErr) copyErr = c.error();
  if (!copyErr && declared >= 0 && received != declared) copyErr = ErrIncomplete;
  if (copyErr) return fail(wrap(kMsgCopyCut, *copyErr));  // the temporary file goes

  // Without overwrite, something that appeared at the target meanwhile (another
  // upload, a local program) is kept rather than silently replaced.
  if (!overwrite) {
    if (auto st = folder.lstat(rel); st) {
      return fail(
          wrap(kMsgSaveFailed, Error(std::string(rel) + " : " + ErrExist.message(), ErrExist)));
    }
  }
  // The rename replaces an existing file in one step, so the old target stays whole
  // until the new one takes its place; without overwrite it claims the name only if it
  // is still free at that very moment.
  if (auto r = folder.rename((*temp)->rel(), rel, /*replace=*/overwrite); !r) {
    return fail(wrap(kMsgSaveFailed, r.error()));
  }
  (*temp)->keep();
  if (mtimeMs > 0) {
    (void)folder.setTimes(rel, mtimeMs);  // the copy is complete; its time is a detail
  }
  return {};
}

}  // namespace varlo::service::files
