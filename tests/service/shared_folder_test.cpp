#include "service/files/shared_folder.h"

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace varlo::service::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kSecret = "secret outside the share";

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string readAll(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Links as the system makes them; each answers whether the link now exists.
#if defined(_WIN32)
// Windows: symbolic links (CreateSymbolicLinkW: an administrator, or developer mode
// with the unprivileged flag) and junctions (a mount-point reparse point set on an
// empty folder). Wine answers yes to CreateSymbolicLinkW without making anything, and
// has no junctions: there the link tests have nothing to test.
bool isLink(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool makeLink(const fs::path& target, const fs::path& link, bool dir) {
  DWORD flags = dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | kUnprivileged)) {
    (void)::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
  }
  return isLink(link);
}

bool linkDir(const fs::path& target, const fs::path& link) {
  return makeLink(target, link, true);
}
bool linkFile(const fs::path& target, const fs::path& link) {
  return makeLink(target, link, false);
}

// A junction at `link` (made as an empty folder) to the absolute folder `target`.
bool junction(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory(link, ec);
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring sub = L"\\??\\" + fs::absolute(target).wstring();
  std::wstring print = fs::absolute(target).wstring();
  // REPARSE_DATA_BUFFER's mount-point form: tag, length, reserved, then the offsets
  // and lengths of the two names, then both names each ending in a NUL.
  std::vector<char> buf(16 + (sub.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](std::size_t at, std::size_t v) {
    buf[at] = static_cast<char>(v & 0xff);
    buf[at + 1] = static_cast<char>(v >> 8);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, sub.size() * sizeof(wchar_t));
  put16(12, (sub.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                              static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  ::CloseHandle(h);
  if (!ok) fs::remove(link, ec);
  return ok && isLink(link);
}
#else
bool linkDir(const fs::path& target, const fs::path& link) {
  fs::create_directory_symlink(target, link);
  return true;
}
bool linkFile(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
  return true;
}
#endif

// A temporary folder holding "share" (the shared folder) and "outside" (what no
// request may reach), removed afterwards.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(share());
    fs::create_directories(outside() / "dir");
    writeText(outside() / "secret.txt", kSecret);
    writeText(outside() / "dir" / "f", kSecret);
  }
  fs::path share() const { return base_ / "share"; }
  fs::path outside() const { return base_ / "outside"; }
  fs::path base() const { return base_; }

 private:
  testsupport::TempDir tmp_{"varlo-share"};
  fs::path base_ = tmp_.path();
};

// ---- path rules ----

TEST(CleanRel, Table) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: "chemin invalide"
  };
  const Case cases[] = {
      {"", "."},
      {"/", "."},
      {".", "."},
      {"./", "."},
      {"a\\b\\", "a/b"},
      {"./a//b/.", "a/b"},
      {"/etc/passwd", "etc/passwd"},
      {"\\\\server\\share\\x", "server/share/x"},
      {"...", "..."},
      {"a..b/..c/d..", "a..b/..c/d.."},
      {"%2e%2e/x", "%2e%2e/x"},
      {"é/ü", "é/ü"},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../b", nullptr},
      {"a/..", nullptr},
      {"a\\..\\..\\b", nullptr},
      {"/..", nullptr},
      {"C:x", nullptr},
      {"C:\\Windows", nullptr},
      {"c:/", nullptr},
      {"file.txt:stream", nullptr},
      {"a\0b"s, nullptr},
      {"\0"s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = cleanRel(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << *r;
      EXPECT_TRUE(r.error().sameAs(ErrBadPath));
      EXPECT_EQ(r.error().message(), "chemin invalide");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ValidName, Table) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"rapport.pdf", true},
      {"a.b.c", true},
      {".cache", true},
      {"é", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      // 127 two-byte letters and one byte: 255 bytes, 128 characters.
      {[] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "é";
         return s + "a";
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "é";
         return s;
       }(),
       false},
      {"", false},
      {".", false},
      {"..", false},
      {"name.", false},
      {"name ", false},
      {" name", true},
      {"a\\b", false},
      {"a/b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\0b"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validName(c.name), c.want);
  }
}

// ---- open ----

TEST(Open, FindsTheShareAndChecksRights) {
  Sandbox sb;
  writeText(sb.share() / "a.txt", "hello");
  filetoken::Claims claims;
  claims.Roots = {{"Docs", sb.share().string(), false},
                  {"Docs", "/nonexistent", true},
                  {"Rw", sb.share().string(), true},
                  {"Gone", (sb.share() / "missing").string(), true}};

  auto r = open(claims, "Docs", "a\\..\\a.txt", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chemin invalide");

  r = open(claims, "Docs", "/a.txt", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rel, "a.txt");
  auto f = r->folder.openRead(r->rel);
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(*f), "hello");

  // The first entry of that name decides, and it is read-only.
  r = open(claims, "Docs", "a.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le "
            "portail)");

  EXPECT_TRUE(open(claims, "Rw", "", true));

  r = open(claims, "docs", "a.txt", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dossier partagé inconnu");

  r = open(claims, "Gone", ".", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dossier « Gone » inaccessible sur ce PC");

  filetoken::Claims none;
  r = open(none, "", "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dossier partagé inconnu");
}

// ---- the confined handle, with both ways of resolving ----

class SharedFolderTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    previous_ = setResolver(GetParam());
    auto f = SharedFolder::openRoot(sb_.share().string());
    ASSERT_TRUE(f) << f.error().message();
    folder_ = std::move(*f);
  }
  void TearDown() override { setResolver(previous_); }

  // Links inside the share that point outside it, one per kind; false when the
  // system made none of them.
  bool plantLinks() {
    fs::create_directories(sb_.share() / "sub");
#if defined(_WIN32)
    const fs::path up = "..", rel = "..\\outside\\secret.txt", deep = "..\\..\\outside";
    const fs::path top = sb_.base().root_path();
#else
    const fs::path up = "..", rel = "../outside/secret.txt", deep = "../../outside";
    const fs::path top = "/";
#endif
    bool made = linkDir(up, sb_.share() / "up");
    made = linkDir(top, sb_.share() / "root") && made;
    made = linkDir(sb_.outside(), sb_.share() / "abs") && made;
    made = linkFile(rel, sb_.share() / "rel") && made;
    made = linkFile(sb_.outside() / "secret.txt", sb_.share() / "absfile") && made;
    made = linkDir(deep, sb_.share() / "sub" / "deep") && made;
#if defined(_WIN32)
    made = junction(sb_.outside(), sb_.share() / "junction") && made;
#else
    fs::create_symlink("/proc/self/root/etc/hostname", sb_.share() / "magic");
#endif
    return made;
  }

  Sandbox sb_;
  SharedFolder folder_;
  Resolver previous_ = Resolver::automatic;
};

INSTANTIATE_TEST_SUITE_P(Resolvers, SharedFolderTest,
                         ::testing::Values(Resolver::automatic, Resolver::walk),
                         [](const auto& info) {
                           return info.param == Resolver::automatic ? "Automatic" : "Walk";
                         });

// Every way out of the share fails, for reading, describing and listing.
TEST_P(SharedFolderTest, EscapesFailToRead) {
  const bool linked = plantLinks();
  // Without links (Wine) the rows through links find nothing; the others still count.
  RecordProperty("links", linked ? "made" : "none");
  const std::string outsideSecret = (sb_.outside() / "secret.txt").string();
  const std::vector<std::string> paths = {
      "..",
      "../outside/secret.txt",
      "..\\outside\\secret.txt",
      outsideSecret,
      "/etc/hostname",
      "%2e%2e/outside/secret.txt",
      "C:/outside/secret.txt",
      "sub/\0/../x"s,
      "up/outside/secret.txt",
      "up",
      "root/etc/hostname",
      "root",
      "abs/secret.txt",
      "abs/dir/f",
      "rel",
      "absfile",
      "sub/deep/secret.txt",
      "magic",
      "junction/secret.txt",
      "junction/dir/f",
      "C:\\Windows\\win.ini",
      "\\\\?\\C:\\Windows\\win.ini",
      "\\\\localhost\\C$\\Windows\\win.ini",
      "sub\\..\\..\\outside\\secret.txt",
  };
  filetoken::Claims claims;
  claims.Roots = {{"S", sb_.share().string(), true}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    // Through open, as a request goes.
    auto o = open(claims, "S", p, false);
    if (!o) {
      EXPECT_EQ(o.error().message(), "chemin invalide");
      continue;
    }
    auto f = o->folder.openRead(o->rel);
    if (f) {
      // Only the share's own folder may open ("/" cleans to it).
      auto info = f->stat();
      ASSERT_TRUE(info);
      EXPECT_TRUE(info->isDir());
      EXPECT_EQ(o->rel, ".");
      continue;
    }
    EXPECT_FALSE(o->folder.stat(o->rel) && o->folder.stat(o->rel)->isRegular());
    auto list = o->folder.readDir(o->rel);
    EXPECT_FALSE(list && !list->empty() && o->rel != ".");
  }
  // The raw handle refuses what cleanRel would never give it.
  for (std::string p : {"..", "../outside", "/etc", "a/../..", "", "a//b", "./x", "a\\..\\..\\x",
                        "..\\outside", "x:y", "C:"}) {
    SCOPED_TRACE(p);
    auto r = folder_.openRead(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), ErrEscape) || isError(r.error(), ErrNotExist))
        << r.error().message();
  }
}

// Writing operations through a link never touch what lies outside.
TEST_P(SharedFolderTest, EscapesFailToWrite) {
  if (!plantLinks()) GTEST_SKIP() << "this system made no links";
  const auto secretTime = fs::last_write_time(sb_.outside() / "secret.txt");
  EXPECT_FALSE(folder_.createFile("up/outside/new.txt"));
  EXPECT_FALSE(folder_.createFile("abs/new.txt"));
  EXPECT_FALSE(folder_.createFile("rel"));  // a final link is not written through
  EXPECT_FALSE(folder_.createFile("absfile"));
  EXPECT_FALSE(folder_.mkdirAll("abs/made"));
  EXPECT_FALSE(folder_.mkdirAll("up/outside/made"));
  EXPECT_FALSE(folder_.setTimes("abs/secret.txt", 1000));
  writeText(sb_.share() / "mine.txt", "x");
  EXPECT_FALSE(folder_.rename("mine.txt", "abs/moved.txt"));
  EXPECT_FALSE(folder_.rename("abs/secret.txt", "stolen.txt"));
  EXPECT_FALSE(folder_.remove("abs/secret.txt"));
  EXPECT_FALSE(folder_.removeAll("abs/dir"));

  // Links themselves are removed, not followed.
  EXPECT_TRUE(folder_.remove("rel"));
  EXPECT_TRUE(folder_.removeAll("abs"));
  EXPECT_TRUE(folder_.setTimes("absfile", 1000));  // the link's own times

  EXPECT_FALSE(fs::exists(sb_.outside() / "new.txt"));
  EXPECT_FALSE(fs::exists(sb_.outside() / "made"));
  EXPECT_FALSE(fs::exists(sb_.outside() / "moved.txt"));
  EXPECT_FALSE(fs::exists(sb_.share() / "stolen.txt"));
  EXPECT_FALSE(fs::exists(sb_.base() / "new.txt"));
  std::ifstream in(sb_.outside() / "secret.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, kSecret);
  EXPECT_TRUE(fs::exists(sb_.outside() / "dir" / "f"));
  EXPECT_EQ(fs::last_write_time(sb_.outside() / "secret.txt"), secretTime);
  EXPECT_FALSE(fs::is_symlink(sb_.share() / "abs"));
  EXPECT_FALSE(fs::is_symlink(sb_.share() / "rel"));
}

// A link swapped in between a check and the use never leads outside: one thread
// keeps replacing "x" (a folder holding "f") by a link to the outside folder and
// back, while reads of "x/f" run.
TEST_P(SharedFolderTest, LinkSwappedDuringUse) {
  fs::create_directories(sb_.share() / "x");
  writeText(sb_.share() / "x" / "f", "inside");
  const fs::path x = sb_.share() / "x";
  const fs::path real = sb_.share() / ".x-real";
  const fs::path link = sb_.share() / ".x-link";
  if (!linkDir(sb_.outside() / "dir", link)) GTEST_SKIP() << "this system made no links";

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    bool linked = false;
    while (!done.load()) {
      std::error_code ec;
      if (!linked) {
        fs::rename(x, real, ec);
        fs::rename(link, x, ec);
      } else {
        fs::rename(x, link, ec);
        fs::rename(real, x, ec);
      }
      linked = !linked;
    }
  });
  int inside = 0;
  for (int i = 0; i < 3000; ++i) {
    auto f = folder_.openRead("x/f");
    if (f) {
      std::string text = readAll(*f);
      ASSERT_NE(text, kSecret) << "read through a swapped link at try " << i;
      ++inside;
    }
    auto w = folder_.createFile("x/w");
    if (w) {
      ASSERT_TRUE(w->writeAll("w"));
    }
  }
  done = true;
  swapper.join();
  EXPECT_FALSE(fs::exists(sb_.outside() / "dir" / "w"));
  std::ifstream in(sb_.outside() / "dir" / "f");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, kSecret);
  RecordProperty("inside_reads", inside);
}

// A link inside the share to a place inside it is followed where the kernel resolves
// beneath the handle; the element walk refuses every link.
TEST_P(SharedFolderTest, LinkInsideTheShare) {
  fs::create_directories(sb_.share() / "real");
  writeText(sb_.share() / "real" / "f", "ok");
  fs::create_directories(sb_.share() / "sub");
  if (!linkDir("real", sb_.share() / "alias") ||
      !linkDir(fs::path("..") / "real", sb_.share() / "sub" / "back")) {
    GTEST_SKIP() << "this system made no links";
  }
  for (const char* p : {"alias/f", "sub/back/f"}) {
    SCOPED_TRACE(p);
    auto f = folder_.openRead(p);
    if (kernelResolves()) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(readAll(*f), "ok");
    } else {
      ASSERT_FALSE(f);
      EXPECT_TRUE(isError(f.error(), ErrEscape)) << f.error().message();
    }
  }
  auto l = folder_.lstat("alias");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->isSymlink());
#if defined(_WIN32)
  EXPECT_TRUE(isError(folder_.stat("alias").error(), ErrEscape));  // never followed here
#endif
  auto d = folder_.openDir(".");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->sub("alias"));  // walking a tree never enters a link
  EXPECT_TRUE(d->sub("real"));
}

TEST_P(SharedFolderTest, ListsSortedWithOwnInformation) {
  fs::create_directories(sb_.share() / "b-dir");
  writeText(sb_.share() / "a.txt", "12345");
  writeText(sb_.share() / "C", "");
  const bool linked = linkFile("a.txt", sb_.share() / "link");
  auto list = folder_.readDir(".");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  std::vector<std::string> want{"C", "a.txt", "b-dir"};
  if (linked) want.push_back("link");
  EXPECT_EQ(names, want);
  ASSERT_TRUE((*list)[1].info);
  EXPECT_EQ((*list)[1].info->size, 5);
  EXPECT_TRUE((*list)[2].info->isDir());
  if (linked) {
    EXPECT_TRUE((*list)[3].info->isSymlink());
  }

  auto e = entryOf("b-dir", *(*list)[2].info);
  EXPECT_TRUE(e.Dir);
  EXPECT_EQ(e.Size, 0);
  EXPECT_EQ(json::encode(entryOf("a.txt", *(*list)[1].info)).find("\"dir\""), std::string::npos);

  EXPECT_FALSE(folder_.readDir("a.txt"));
  EXPECT_TRUE(isError(folder_.readDir("missing").error(), ErrNotExist));
  auto empty = folder_.readDir("b-dir");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(SharedFolderTest, WritesRenamesAndRemoves) {
  // mkdirAll: parents made, existing folders fine, a file in the way fails.
  ASSERT_TRUE(folder_.mkdirAll("a/b/c"));
  ASSERT_TRUE(folder_.mkdirAll("a/b"));
  ASSERT_TRUE(folder_.mkdirAll("."));
  EXPECT_TRUE(fs::is_directory(sb_.share() / "a" / "b" / "c"));
  writeText(sb_.share() / "a" / "file", "x");
  auto inTheWay = folder_.mkdirAll("a/file/d");
  ASSERT_FALSE(inTheWay);
  EXPECT_TRUE(isError(inTheWay.error(), ErrNotDir)) << inTheWay.error().message();
  EXPECT_FALSE(folder_.mkdirAll("a/file"));

  // createFile: made with its mode, an old file emptied, exclusive refuses it.
  {
    auto f = folder_.createFile("a/new.bin");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->writeAll("0123456789"));
    ASSERT_TRUE(f->close());
  }
  EXPECT_EQ(fs::file_size(sb_.share() / "a" / "new.bin"), 10u);
  {
    auto f = folder_.createFile("a/new.bin");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->writeAll("ab"));
  }
  EXPECT_EQ(fs::file_size(sb_.share() / "a" / "new.bin"), 2u);
  auto excl = folder_.createFile("a/new.bin", 0644, true);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(isError(excl.error(), ErrExist));
  EXPECT_FALSE(folder_.createFile("a/b"));            // a folder
  EXPECT_FALSE(folder_.createFile("missing/x.txt"));  // the parent must exist
  EXPECT_FALSE(folder_.createFile("."));

  // A file with a second name is not written through (the name may lie outside).
  fs::create_hard_link(sb_.outside() / "secret.txt", sb_.share() / "hard");
  auto hard = folder_.createFile("hard");
  ASSERT_FALSE(hard);
  EXPECT_TRUE(isError(hard.error(), ErrEscape));
  EXPECT_EQ(fs::file_size(sb_.outside() / "secret.txt"), kSecret.size());

  // setTimes: millisecond precision, before 1970 too.
  for (std::int64_t ms : {std::int64_t{1'700'000'000'123}, std::int64_t{-1'500}}) {
    ASSERT_TRUE(folder_.setTimes("a/new.bin", ms));
    auto info = folder_.lstat("a/new.bin");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mtimeMillis(), ms);
  }

  // rename: a case-only change, no replacing when told so, replacing a file, a
  // missing source.
  ASSERT_TRUE(folder_.rename("a/new.bin", "a/NEW.bin"));
  EXPECT_TRUE(fs::exists(sb_.share() / "a" / "NEW.bin"));
  writeText(sb_.share() / "a" / "file", "keep");
  auto kept = folder_.rename("a/NEW.bin", "a/file", /*replace=*/false);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(isError(kept.error(), ErrExist)) << kept.error().message();
  EXPECT_EQ(fs::file_size(sb_.share() / "a" / "file"), 4u);
  EXPECT_TRUE(fs::exists(sb_.share() / "a" / "NEW.bin"));
  ASSERT_TRUE(folder_.rename("a/NEW.bin", "a/file"));
  EXPECT_EQ(fs::file_size(sb_.share() / "a" / "file"), 2u);
  EXPECT_TRUE(isError(folder_.rename("a/none", "a/x").error(), ErrNotExist));
  EXPECT_FALSE(folder_.rename(".", "x"));

  // remove: a file, an empty folder; a full folder fails; removeAll takes it all.
  EXPECT_TRUE(folder_.remove("a/file"));
  EXPECT_TRUE(folder_.remove("a/b/c"));
  auto full = folder_.remove("a");
  ASSERT_FALSE(full);
  EXPECT_TRUE(isError(full.error(), ErrExist)) << full.error().message();
  writeText(sb_.share() / "a" / "b" / "deep.txt", "x");
  EXPECT_TRUE(folder_.removeAll("a"));
  EXPECT_FALSE(fs::exists(sb_.share() / "a"));
  EXPECT_TRUE(folder_.removeAll("a"));  // already gone
  EXPECT_TRUE(isError(folder_.remove("a").error(), ErrNotExist));
  EXPECT_FALSE(folder_.removeAll("."));
  EXPECT_TRUE(fs::exists(sb_.share()));
}

// Read-only items are removed as any other: on Linux only the folder's rights count,
// and on Windows the read-only mark is taken off first.
TEST_P(SharedFolderTest, ReadOnlyItemsAreRemoved) {
  fs::create_directories(sb_.share() / "tree");
  writeText(sb_.share() / "ro.txt", "x");
  writeText(sb_.share() / "tree" / "ro.txt", "x");
  const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(sb_.share() / "ro.txt", readOnly);
  fs::permissions(sb_.share() / "tree" / "ro.txt", readOnly);
  auto r = folder_.remove("ro.txt");
  EXPECT_TRUE(r) << r.error().message();
  r = folder_.removeAll("tree");
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(sb_.share() / "ro.txt"));
  EXPECT_FALSE(fs::exists(sb_.share() / "tree"));
}

#if defined(_WIN32)
// Names that the other programs of a Windows PC could not open again (they strip a
// final dot or blank, or open a device) are never made; existing ones are read.
TEST_P(SharedFolderTest, NamesWindowsCannotReopenAreNotMade) {
  writeText(sb_.share() / "ok.txt", "x");
  for (std::string name : {"a.", "a ", "CON", "nul.txt", "Com1", "lpt9.log", "aux "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(folder_.createFile(name));
    EXPECT_FALSE(folder_.mkdirAll("d/" + name));
    EXPECT_FALSE(folder_.rename("ok.txt", name));
  }
  EXPECT_TRUE(fs::exists(sb_.share() / "ok.txt"));
  for (std::string name : {"a.b", "console", "com10", "nul-x.txt", ".hidden"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(folder_.createFile(name));
  }
}
#endif

#if !defined(_WIN32)
// Special files never hold a request: a FIFO opens without waiting for a writer.
TEST_P(SharedFolderTest, FifoDoesNotBlock) {
  ASSERT_EQ(mkfifo((sb_.share() / "pipe").c_str(), 0600), 0);
  auto f = folder_.openRead("pipe");
  ASSERT_TRUE(f) << f.error().message();
  auto info = f->stat();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->isRegular());
  EXPECT_FALSE(folder_.createFile("pipe"));
}
#endif

TEST(SharedFolder, OpenRootFailures) {
  Sandbox sb;
  writeText(sb.share() / "file", "x");
  EXPECT_TRUE(isError(SharedFolder::openRoot((sb.share() / "none").string()).error(), ErrNotExist));
  EXPECT_TRUE(isError(SharedFolder::openRoot((sb.share() / "file").string()).error(), ErrNotDir));
  EXPECT_FALSE(SharedFolder::openRoot(""));
}

}  // namespace
}  // namespace varlo::service::files
