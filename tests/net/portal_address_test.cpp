#include "net/portal_address.h"

#include <gtest/gtest.h>

namespace varlo::net {
namespace {

TEST(PortalAddress, HttpsOrTheLoopbackAddressItself) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://portail.example", true},
      {"https://portail.example:8443/base", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:65535/portail", true},
      {"http://127.0.0.1:80@example.net", false},
      {"http://127.0.0.1@example.net", false},
      {"http://127.0.0.1:@example.net", false},
      {"http://127.0.0.1.example.net", false},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:80x", false},
      {"http://127.0.0.1?x=1", false},
      {"http://127.0.0.1#x", false},
      {"http://localhost", false},
      {"http://portail.example", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  // In the rows with an @, what stands before it is user information and the real host follows, so
  // a comparison of prefixes would accept them.
  for (const auto& c : cases) {
    EXPECT_EQ(portalAddressAllowed(c.url), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace varlo::net
