// The build step that embeds the pages: every file of the folder, whatever its name or
// content, comes out byte for byte under its path; and the embedded index page.
#include "client/ui.h"

#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::client {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

fs::path sourceDir() {
  if (const char* s = std::getenv("VARLO_SOURCE_DIR")) return s;
  auto here = platform::executableDir();
  return here ? fs::path(*here) / ".." / ".." : fs::path();
}

// The files a generated source holds: name -> bytes.
std::map<std::string, std::string> filesOf(const std::string& source) {
  std::map<std::string, std::string> arrays;
  for (std::size_t at = source.find("const char file"); at != std::string::npos;
       at = source.find("const char file", at + 1)) {
    auto nameEnd = source.find('[', at);
    std::string name = source.substr(at + 11, nameEnd - at - 11);
    auto open = source.find('{', nameEnd), close = source.find('}', open);
    std::string bytes;
    for (auto b = source.find("'\\x", open); b < close; b = source.find("'\\x", b + 1)) {
      bytes += static_cast<char>(std::stoi(source.substr(b + 3, 2), nullptr, 16));
    }
    arrays[name] = bytes;
  }
  std::map<std::string, std::string> out;
  std::regex entry(R"re(\{"([^"]*)", std::string_view\((file\d+), (\d+)\)\})re");
  auto table = source.substr(source.find("kFiles[]"));
  for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
    out[(*it)[1]] = arrays[(*it)[2]].substr(0, std::stoul((*it)[3]));
  }
  return out;
}

TEST(ClientEmbedStep, EveryFileOfTheFolderComesOutByteForByte) {
  auto script = sourceDir() / "src" / "client" / "embed_ui.cmake";
  if (!fs::exists(script)) GTEST_SKIP() << "source folder not found";
  testsupport::TempDir tmp{"client-embed"};
  const fs::path& root = tmp.path();
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::map<std::string, std::string> files = {
      {"app.js", "console.log('é');\n"},
      {"app.css", "body{}\n"},
      {"img/logo.png", binary},
      {"empty.svg", ""},
      {"files.html", std::string(5000, '<')},
  };
  for (const auto& [name, content] : files) writeText(root / "ui" / name, content);
  auto out = root / "ui_files.cpp";
  auto r = testsupport::runCommand("cmake -DUI_DIR='" + (root / "ui").string() + "' -DOUT='" +
                               out.string() + "' -P '" + script.string() + "'");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(filesOf(readText(out)), files);
}

TEST(ClientPages, TheIndexPageIsThere) {
  const EmbeddedFile* index = findEmbedded("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  EXPECT_EQ(findEmbedded("missing.html"), nullptr);
}

}  // namespace
}  // namespace varlo::client
