// Share paths of any shape: cleanRel gives only clean relative paths (or refuses),
// is idempotent, and nothing it gives, nor any raw path handed to the confined
// handle, reads a file outside the share — not through "..", absolute paths,
// backslashes, drive letters, NUL bytes, or the links planted in the share.
//
// Input: 1 byte of flags (bit 0: skip cleanRel and hand the raw bytes to the handle;
// bit 1: force the element walk instead of the kernel's resolution), then the path.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// The file server lives in the service library, which fuzz targets do not link; the
// two files of the confined handle are compiled into this target directly.
#include "service/files/shared_folder.cpp"
#include "service/files/shared_folder_linux.cpp"

namespace {

namespace fs = std::filesystem;
using namespace varlo::service::files;

constexpr std::string_view kSecret = "FUZZ-SECRET-OUTSIDE-THE-SHARE";

void check(bool ok) {
  if (!ok) std::abort();
}

// A share with files, folders and links pointing out, beside a secret; made once.
struct Sandbox {
  fs::path base;
  SharedFolder folder;
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "varlo-fuzz-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr);
    base = tmpl;
    fs::create_directories(base / "share" / "a" / "b");
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "secret") << kSecret;
    std::ofstream(base / "share" / "a" / "f.txt") << "inside";
    fs::create_directory_symlink("..", base / "share" / "up");
    fs::create_directory_symlink("/", base / "share" / "root");
    fs::create_directory_symlink(base / "outside", base / "share" / "a" / "abs");
    fs::create_symlink("../../outside/secret", base / "share" / "a" / "b" / "s");
    auto f = SharedFolder::openRoot((base / "share").string());
    check(f.has_value());
    folder = std::move(*f);
  }
};

Sandbox* gSandbox = nullptr;

// Made on first use; removed when the fuzzer exits.
Sandbox& sandbox() {
  if (gSandbox == nullptr) {
    gSandbox = new Sandbox();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(gSandbox->base, ec);
    });
  }
  return *gSandbox;
}

void probe(const SharedFolder& folder, std::string_view rel) {
  if (auto f = folder.openRead(rel)) {
    std::string text(4096, '\0');
    auto n = f->read(text);
    if (n) {
      text.resize(*n);
      check(text.find(kSecret) == std::string::npos);
    }
  }
  (void)folder.stat(rel);
  (void)folder.lstat(rel);
  if (auto list = folder.readDir(rel)) {
    for (const auto& e : *list) check(e.name != "secret");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t flags = data[0];
  std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  Sandbox& sb = sandbox();
  setResolver((flags & 2) ? Resolver::walk : Resolver::automatic);

  if (flags & 1) {
    probe(sb.folder, path);
    return 0;
  }
  auto clean = cleanRel(path);
  if (!clean) {
    check(clean.error().sameAs(ErrBadPath));
    return 0;
  }
  const std::string& c = *clean;
  check(!c.empty());
  check(c == "." || (c.front() != '/' && c.back() != '/'));
  check(c.find("//") == std::string::npos);
  check(c.find(':') == std::string::npos && c.find('\\') == std::string::npos);
  check(c.find('\0') == std::string::npos);
  if (c != ".") {
    std::size_t start = 0;
    for (;;) {
      std::size_t slash = c.find('/', start);
      std::string_view elem = std::string_view(c).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      check(elem != "." && elem != ".." && !elem.empty());
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  auto again = cleanRel(c);
  check(again && *again == c);
  probe(sb.folder, c);
  return 0;
}
