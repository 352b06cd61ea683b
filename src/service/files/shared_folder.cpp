/*
 * Turns a share name and a path from a request into a confined folder handle plus a cleaned path,
 * and holds the compact name storage used for listings. Opening a share runs from the token's
 * roots through the write check and the path cleaning to the folder handle, stopping at the first
 * failure. Name storage appends length-prefixed bytes to fixed blocks and sorts only their
 * positions.
 */
#include "service/files/shared_folder.h"

#include <algorithm>

#include <fmt/format.h>

namespace varlo::service::files {

const Error ErrNotExist("fichier ou dossier introuvable");
const Error ErrExist("un élément existe déjà");
const Error ErrNotDir("n'est pas un dossier");
const Error ErrIsDir("est un dossier");
const Error ErrEscape("chemin hors du dossier partagé");
const Error ErrPermission("accès refusé");
const Error ErrSystem("erreur du système de fichiers");
const Error ErrBadPath(kMsgBadPath);

namespace {
// The size of NameList's blocks (a power of two); a name is stored after its length
// in two bytes, never across two blocks.
constexpr std::size_t kNameBlockBits = 16;
constexpr std::size_t kNameBlock = std::size_t{1} << kNameBlockBits;
constexpr std::size_t kNameLengthBytes = 2;
}  // namespace

bool NameList::add(std::string_view name) {
  std::size_t need = kNameLengthBytes + name.size();
  if (need > kNameBlock) return false;
  if (blocks_.empty() || used_ + need > kNameBlock) {
    // A position keeps 16 bits for the block number, so a 65,537th block could not be addressed.
    if (blocks_.size() >= (std::size_t{1} << (32 - kNameBlockBits))) return false;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlock));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  at[0] = static_cast<char>(name.size() & 0xff);
  at[1] = static_cast<char>(name.size() >> 8);
  std::copy(name.begin(), name.end(), at + kNameLengthBytes);
  // The offset stays below 65,536 because each name takes at least its two length bytes, so the OR
  // cannot touch the block number: block 1, offset 5 gives 65,541, which at() splits back into 1
  // and 5.
  names_.push_back(static_cast<std::uint32_t>(((blocks_.size() - 1) << kNameBlockBits) | used_));
  used_ += need;
  return true;
}

std::string_view NameList::at(std::uint32_t pos) const {
  const char* p = blocks_[pos >> kNameBlockBits].get() + (pos & (kNameBlock - 1));
  // Going through unsigned char keeps a length byte of 0x80 or more from being sign-extended; a
  // length of 300 is stored as 44 then 1 and read as 44 | 256.
  auto byte = [p](int i) { return static_cast<std::size_t>(static_cast<unsigned char>(p[i])); };
  std::size_t len = byte(0) | (byte(1) << 8);
  return {p + kNameLengthBytes, len};
}

void NameList::sort() {
  std::sort(names_.begin(), names_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return at(a) < at(b); });
}

std::string shareUnreachable(std::string_view name) {
  return fmt::format("dossier « {} » inaccessible sur ce PC", name);
}

Result<std::string> cleanRel(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // A ":" rules out drive letters and alternate data streams.
  if (p.find(':') != std::string::npos || p.find('\0') != std::string::npos) {
    return fail(ErrBadPath);
  }
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that the last element, which no slash ends, is handled too: for
  // "a/b", start goes 0, 2, then 4 and the loop stops.
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string_view elem(p.data() + start, slash - start);
    // Only ".." itself is refused; "..." or "a..b" are ordinary names.
    if (elem == "..") return fail(ErrBadPath);
    if (!elem.empty() && elem != ".") {
      if (!out.empty()) out += '/';
      out += elem;
    }
    start = slash + 1;
  }
  if (out.empty()) return std::string(".");
  return out;
}

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kMaxNameBytes) return false;
  // The explicit length of 10 counts the NUL; without it the view would end before that byte and
  // names containing it would pass.
  constexpr std::string_view kForbidden("\\/:*?\"<>|\0", 10);
  if (name.find_first_of(kForbidden) != std::string_view::npos) return false;
  return name.back() != ' ' && name.back() != '.';
}

std::int64_t FileInfo::mtimeMillis() const {
  // Rounds toward the past even before 1970: -1.5 ms becomes -2, where a plain cast would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(mtime).time_since_epoch().count();
}

void describe(fileEntry& e, json::Fields& f) {
  f("name", e.Name);
  f("dir", e.Dir, json::omitEmpty);
  f("size", e.Size);
  f("mtime", e.MTime);
}

fileEntry entryOf(std::string name, const FileInfo& info) {
  fileEntry e;
  e.Name = std::move(name);
  e.Dir = info.isDir();
  e.Size = e.Dir ? 0 : info.size;
  e.MTime = info.mtimeMillis();
  return e;
}

Result<Opened> open(const filetoken::Claims& claims, std::string_view root, std::string_view rel,
                    bool write) {
  auto it = std::find_if(claims.Roots.begin(), claims.Roots.end(),
                         [&](const filetoken::Root& r) { return r.Name == root; });
  if (it == claims.Roots.end()) return fail(Error(kMsgUnknownShare));
  if (write && !it->Write) return fail(Error(kMsgReadOnly));
  auto clean = cleanRel(rel);
  if (!clean) return fail(clean.error());
  // Opened last, so a request refused for its share, access or path never touches the disk.
  auto folder = SharedFolder::openRoot(it->Path);
  if (!folder) return fail(Error(shareUnreachable(root), folder.error()));
  return Opened{std::move(*folder), std::move(*clean), *it};
}

}  // namespace varlo::service::files
