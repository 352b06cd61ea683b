/*
 * Pins the exact text of the component status table: padRight for one cell and statusTable for
 * whole lines, with accented labels that byte counting would misalign.
 */
#include "service/check.h"

#include <gtest/gtest.h>

namespace varlo::service {
namespace {

TEST(StatusTable, PadsByCharactersAndKeepsLongTextsWhole) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"ok", 4, "ok  "},     {"contrôle", 10, "contrôle  "},  // 8 characters, 9 bytes
      {"0.6.0", 5, "0.6.0"}, {"1.2.3-beta.4+build", 12, "1.2.3-beta.4+build"},
      {"", 3, "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(padRight(c.text, c.width), c.want) << c.text;
}

TEST(StatusTable, OneLinePerRowInRowOrder) {
  Status s;
  s.Components = {
      {
          "netbird",
          "NetBird (VPN)",
          "0.30.1",
          "0.31.0",
          "error",
          "",
      },
      {"rustdesk", "RustDesk (prise de contrôle)", "", "1.3.2", "missing", ""},
  };
  s.Components[0].Error = "téléchargement : le serveur a répondu 404";
  // The label column is 31 characters wide: the 28 of "RustDesk (prise de contrôle)" get three
  // blanks. An empty version or error keeps its place, so the second line ends with a blank.
  EXPECT_EQ(statusTable(s),
            "NetBird (VPN)                  installé 0.30.1       validé 0.31.0       error "
            "téléchargement : le serveur a répondu 404\n"
            "RustDesk (prise de contrôle)   installé              validé 1.3.2        missing \n");
}

}  // namespace
}  // namespace varlo::service
