// A temporary folder for a test, removed with everything in it when it goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace varlo::testsupport {

// Makes a new folder "<system temporary folder>/<prefix>-XXXXXX".
inline std::filesystem::path makeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path();
#ifdef _WIN32
  // No mkdtemp here: random names until one is new (create_directory makes only a
  // folder that was not there).
  std::random_device random;
  for (int i = 0; i < 100; ++i) {
    fs::path p = base / (prefix + "-" + std::to_string(random() % 1000000));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
  ADD_FAILURE() << "no new folder in " << base;
  return base / (prefix + "-XXXXXX");
#else
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr) << tmpl;
  return tmpl;
#endif
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "varlo") : path_(makeTempDir(prefix)) {}
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders a test made unreadable must be opened up again to be removed.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varlo::testsupport
