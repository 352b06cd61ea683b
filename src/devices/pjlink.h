// The "pjlink" driver: projectors and large screens over PJLink, a line-based text
// protocol on TCP (default port 4352) with an optional MD5 challenge for a password.
//
// One poll is one connection: greeting, optional authentication carried by the first
// query, a fixed sequence of up to fifteen read-only queries, close. The answers are
// translated into the fields of a Status. Nothing is ever sent that changes the
// device. The whole exchange is bounded by the poll's deadline (devices.h).
//
// The exchange itself (pjlink, pollExchange) runs over a PJLinkStream, so the reply
// parsing is tested and fuzzed without sockets; pollPJLink puts it on a TCP
// connection.
//
// Thread-safety: a pjlink value and its stream belong to one poll on one thread;
// polls of different devices share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "devices/devices.h"

namespace varlo::devices {

// A refused PJLink password, wherever it is met ("mot de passe PJLink refusé").
extern const Error errPJLinkAuth;

// The longest line accepted from a device. PJLink lines are a few hundred bytes at
// most; a device that never ends its line must not make the relay grow without end.
inline constexpr std::size_t kPJLinkMaxLine = 4096;

// The byte stream of one exchange with a device.
class PJLinkStream {
 public:
  virtual ~PJLinkStream() = default;
  // readLine returns the bytes up to the next carriage return, without it. A failure
  // (time up, connection closed, line too long) discards the partial text.
  virtual Result<std::string> readLine() = 0;
  // write sends `data` in one write.
  virtual Result<void> write(std::string_view data) = 0;
};

// The answer to one query: the text after the reply prefix, and ok false when the
// device answered with an error code ("ERR1" to "ERR4").
struct QueryReply {
  std::string value;
  bool ok = false;
};

// pjlink is one open exchange with a device.
class pjlink {
 public:
  explicit pjlink(PJLinkStream& conn) : conn_(conn) {}

  // line returns the next line from the device, white space trimmed at both ends
  // (which drops a line feed sent after the carriage return).
  Result<std::string> line();

  // query sends "%<cls><cmd> ?<arg>\r" (after the pending digest, if any, which is
  // then cleared) and reads lines until the reply "%<cls><cmd>=...". Other lines are
  // skipped; "PJLINK ERRA" fails with errPJLinkAuth; transport failures are errors.
  Result<QueryReply> query(char cls, std::string_view cmd, std::string_view arg = {});

  // The authentication digest still to be sent in front of the next query, or empty.
  std::string digest;

 private:
  PJLinkStream& conn_;
};

// pjlinkDigest is the PJLink authentication digest: the MD5 of the challenge
// followed by the password, as 32 lowercase hexadecimal digits.
std::string pjlinkDigest(std::string_view challenge, std::string_view password);

// Translations of the answers, shared by the poll and its tests.
// pjlinkPower maps a POWR answer to "off", "on", "cooling", "warming" or "".
std::string pjlinkPower(std::string_view v);
// pjlinkInput labels an INPT answer: "31" gives "Numérique 1"; anything that is not
// two characters beginning with 1 to 6 is returned unchanged.
std::string pjlinkInput(std::string_view v);
// pjlinkMute maps an AVMT answer to "image", "son", "image et son" or "".
std::string pjlinkMute(std::string_view v);
// pjlinkAlerts sets an alert for each position of a six-character ERST answer
// holding "1" (warning) or "2" (error); other answers add nothing.
void pjlinkAlerts(Status& s, std::string_view v);
// pjlinkLampHours reads the hours of each complete (hours, on/off) pair of a LAMP
// answer, skipping hours that are not decimal integers.
std::vector<std::int64_t> pjlinkLampHours(std::string_view v);
// parseDecimal reads an optionally signed decimal integer (the whole text).
std::optional<std::int64_t> parseDecimal(std::string_view v);

// pollExchange runs the exchange from the greeting on and returns the status, with
// `rttStart` the moment the poll began (for the response time). `t` supplies the
// secret.
Status pollExchange(PJLinkStream& conn, const Target& t, TimePoint rttStart);

// pollPJLink is the driver's poll: it dials the target and runs the exchange within
// ctx's deadline, which becomes the connection's read and write deadline.
Status pollPJLink(const Context& ctx, const Target& t, const Dialer& dial);

}  // namespace varlo::devices
