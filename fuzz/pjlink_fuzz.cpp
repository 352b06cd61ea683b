// Feeds arbitrary device output to the PJLink exchange: the first byte chooses
// whether a password is configured, the rest is split into lines at carriage returns
// and read as the device's greeting and replies. Whatever the device says, the
// exchange must end, send at most fifteen well-formed requests (the digest only in
// front of the first, and only after a "PJLINK 1 " greeting), and fill the status
// only with values of the translation tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "devices/pjlink.h"

namespace fz {

using namespace varlo;
using namespace varlo::devices;

class ScriptStream : public PJLinkStream {
 public:
  explicit ScriptStream(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  Result<std::string> readLine() override {
    if (lines_.empty()) return fail("fin des données");
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  Result<void> write(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;

 private:
  std::deque<std::string> lines_;
};

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "pjlink_fuzz: {}\n", what);
    std::abort();
  }
}

bool isRequest(std::string_view w) {
  // "%<class><4 letters> ?<arg>\r"
  return w.size() >= 9 && w[0] == '%' && (w[1] == '1' || w[1] == '2') && w.substr(6, 2) == " ?" &&
         w.back() == '\r';
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fz;
  if (size == 0) return 0;
  const bool withSecret = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::deque<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\r') {
      lines.emplace_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  // A last line without its carriage return never arrives: the read fails instead.
  const std::string greeting = lines.empty() ? std::string() : lines.front();

  ScriptStream stream(lines);
  Target t{.id = 1, .driver = "pjlink", .host = "192.168.1.20", .secret = withSecret ? "pw" : ""};
  Status st = pollExchange(stream, t, Clock::now());

  check(stream.writes.size() <= 15, "more than fifteen requests");
  const std::string trimmed(varlo::trimSpace(greeting));
  const bool auth = trimmed.starts_with("PJLINK 1 ") && withSecret;
  for (std::size_t i = 0; i < stream.writes.size(); ++i) {
    std::string_view w = stream.writes[i];
    if (i == 0 && auth) {
      check(w.size() > 32, "digest missing");
      check(w.substr(0, 32) == pjlinkDigest(std::string_view(trimmed).substr(9), "pw"),
            "wrong digest");
      w.remove_prefix(32);
    }
    check(isRequest(w), "malformed request");
  }
  if (!stream.writes.empty()) check(st.online, "queried an offline device");

  static const std::set<std::string> powers = {"", "on", "off", "cooling", "warming"};
  static const std::set<std::string> mutes = {"", "image", "son", "image et son"};
  check(powers.count(st.power) == 1, "power outside its table");
  check(mutes.count(st.mute) == 1, "mute outside its table");
  check(st.alerts.size() <= 6, "more than six alerts");
  for (const auto& [part, level] : st.alerts) {
    check(level == "warning" || level == "error", "alert level outside its table");
  }
  check(st.extra.size() <= 2, "unexpected extra entries");
  (void)json::encode(st);

  // The translations on the raw input as one answer.
  (void)pjlinkInput(rest);
  auto hours = pjlinkLampHours(rest);
  check(hours.size() <= rest.size() / 2 + 1, "too many lamps");
  if (auto v = parseDecimal(rest)) {
    check(parseDecimal(fmt::format("{}", *v)) == v, "decimal does not read back");
  }
  return 0;
}
