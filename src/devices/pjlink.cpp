#include "devices/pjlink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/digest.h"
#include "net/socket.h"

namespace varlo::devices {

const Error errPJLinkAuth("mot de passe PJLink refusé");

namespace {

// The greetings of a device: without authentication, demanding the password (the
// challenge follows these nine characters), and the refusal of a password.
constexpr std::string_view kGreetingOpen = "PJLINK 0";
constexpr std::string_view kGreetingAuth = "PJLINK 1 ";
constexpr std::string_view kAuthRefused = "PJLINK ERRA";

// ERST part names, by position in the six-character answer.
constexpr std::array<std::string_view, 6> kErstParts = {
    "Ventilation", "Source lumineuse", "Température", "Capot", "Filtre", "Autre",
};

// INPT input kinds, for the first character "1" to "6".
constexpr std::array<std::string_view, 6> kInputKinds = {
    "RGB", "Vidéo", "Numérique", "Stockage", "Réseau", "Interne",
};

constexpr std::string_view kExtraInfo = "Informations";
constexpr std::string_view kExtraResolution = "Résolution d'entrée";

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A PJLink exchange on a TCP connection. The poll's deadline is the connection's read
// and write deadline; ctx also cancels the waits when the relay stops.
class SocketStream : public PJLinkStream {
 public:
  SocketStream(const Context& ctx, net::Socket& sock)
      : ctx_(ctx), sock_(sock), deadline_(ctx.deadline()) {}

  Result<std::string> readLine() override {
    auto r = sock_.readLine(ctx_, timeLeft(), '\r', kPJLinkMaxLine);
    if (!r) return fail(timeUp("lecture", r.error()));
    return r;
  }

  Result<void> write(std::string_view data) override {
    auto r = sock_.writeAll(ctx_, data, timeLeft());
    if (!r) return fail(timeUp("écriture", r.error()));
    return r;
  }

 private:
  // The connection's own time limit for the next operation: what is left of the
  // deadline (at least a moment, as zero would mean no limit at all).
  Duration timeLeft() const {
    if (!deadline_) return net::kNoTimeout;
    return std::max<Duration>(*deadline_ - Clock::now(), std::chrono::nanoseconds(1));
  }

  // The deadline of the connection is the poll's own time limit: its end reads as
  // the connection's time-out, which is what the status shows, rather than as the
  // expiry of the internal context.
  static Error timeUp(const char* what, const Error& err) {
    if (isError(err, ErrDeadlineExceeded)) return wrapf(ErrTimeout, "{} : %w", what);
    return err;
  }

  const Context& ctx_;
  net::Socket& sock_;
  std::optional<TimePoint> deadline_;
};

}  // namespace

Result<std::string> pjlink::line() {
  auto r = conn_.readLine();
  if (!r) return fail(r.error());
  return std::string(trimSpace(*r));
}

Result<QueryReply> pjlink::query(char cls, std::string_view cmd, std::string_view arg) {
  std::string request = fmt::format("%{}{} ?{}\r", cls, cmd, arg);
  if (!digest.empty()) {
    request.insert(0, digest);
    digest.clear();
  }
  if (auto w = conn_.write(request); !w) return fail(w.error());
  const std::string prefix = fmt::format("%{}{}=", cls, cmd);
  for (;;) {
    auto l = line();
    if (!l) return fail(l.error());
    if (l->starts_with(prefix)) {
      QueryReply reply{l->substr(prefix.size()), true};
      // "ERR1" undefined command, "ERR2" out of parameter, "ERR3" unavailable time,
      // "ERR4" device failure.
      if (reply.value.size() == 4 && reply.value.starts_with("ERR")) reply.ok = false;
      return reply;
    }
    if (*l == kAuthRefused) return fail(errPJLinkAuth);
    // A line about something else (a notification, an echo): skipped.
  }
}

std::string pjlinkDigest(std::string_view challenge, std::string_view password) {
  crypto::Md5 md5;
  md5.update(challenge);
  md5.update(password);
  return crypto::toHex(md5.finish());
}

std::string pjlinkPower(std::string_view v) {
  if (v == "0") return "off";
  if (v == "1") return "on";
  if (v == "2") return "cooling";
  if (v == "3") return "warming";
  return {};
}

std::string pjlinkInput(std::string_view v) {
  if (v.size() == 2 && v[0] >= '1' && v[0] <= '6') {
    return fmt::format("{} {}", kInputKinds[static_cast<std::size_t>(v[0] - '1')], v[1]);
  }
  return std::string(v);
}

std::string pjlinkMute(std::string_view v) {
  if (v == "11") return "image";
  if (v == "21") return "son";
  if (v == "31") return "image et son";
  return {};
}

void pjlinkAlerts(Status& s, std::string_view v) {
  if (v.size() != kErstParts.size()) return;
  for (std::size_t i = 0; i < kErstParts.size(); ++i) {
    if (v[i] == '1') s.setAlert(std::string(kErstParts[i]), "warning");
    if (v[i] == '2') s.setAlert(std::string(kErstParts[i]), "error");
  }
}

std::optional<std::int64_t> parseDecimal(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Read as unsigned so that the most negative value fits as well.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::vector<std::int64_t> pjlinkLampHours(std::string_view v) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && isAsciiSpace(v[i])) ++i;
    std::size_t start = i;
    while (i < v.size() && !isAsciiSpace(v[i])) ++i;
    if (i > start) fields.push_back(v.substr(start, i - start));
  }
  std::vector<std::int64_t> hours;
  // Fields come in pairs (hours, then "1" or "0" for the lamp on or off); a last
  // field without its partner is ignored.
  for (std::size_t k = 0; k + 1 < fields.size(); k += 2) {
    if (auto h = parseDecimal(fields[k])) hours.push_back(*h);
  }
  return hours;
}

Status pollExchange(PJLinkStream& conn, const Target& t, TimePoint rttStart) {
  Status st;
  pjlink p(conn);

  auto greeting = p.line();
  if (!greeting) {
    st.error = "pas de réponse PJLink";
    return st;
  }
  const std::string& g = *greeting;
  if (g == kGreetingOpen) {
    // No authentication.
  } else if (g.starts_with(kGreetingAuth)) {
    if (t.secret.empty()) {
      st.online = true;
      st.error = "le projecteur demande le mot de passe PJLink";
      return st;
    }
    p.digest = pjlinkDigest(std::string_view(g).substr(kGreetingAuth.size()), t.secret);
  } else if (g == kAuthRefused) {
    st.online = true;
    st.error = errPJLinkAuth.message();
    return st;
  } else {
    st.error = "réponse inattendue, ce n'est pas un appareil PJLink";
    return st;
  }

  st.online = true;
  st.rtt = millisSince(rttStart);  // connection plus greeting

  // A failed query that ends the poll: what was gathered so far, with the reason.
  auto interrupted = [&st](const Error& err) {
    st.error = isError(err, errPJLinkAuth) ? errPJLinkAuth.message()
                                           : "échange interrompu : " + err.message();
    return st;
  };

  // The first query carries the digest; a wrong password is refused right here.
  auto clss = p.query('1', "CLSS");
  if (!clss) return interrupted(clss.error());
  const bool class2 = clss->ok && clss->value >= "2";

  auto powr = p.query('1', "POWR");
  if (!powr) return interrupted(powr.error());
  if (powr->ok) st.power = pjlinkPower(powr->value);

  auto inpt = p.query('1', "INPT");
  if (!inpt) return interrupted(inpt.error());
  if (inpt->ok) st.input = pjlinkInput(inpt->value);

  if (class2 && inpt->ok) {
    // The input's own name replaces the label; a failure only skips it.
    auto innm = p.query('2', "INNM", inpt->value);
    if (innm && innm->ok && !innm->value.empty()) st.input = innm->value;
  }

  auto avmt = p.query('1', "AVMT");
  if (!avmt) return interrupted(avmt.error());
  if (avmt->ok) st.mute = pjlinkMute(avmt->value);

  auto erst = p.query('1', "ERST");
  if (!erst) return interrupted(erst.error());
  if (erst->ok) pjlinkAlerts(st, erst->value);

  auto lamp = p.query('1', "LAMP");
  if (!lamp) return interrupted(lamp.error());
  if (lamp->ok) st.lampHours = pjlinkLampHours(lamp->value);

  auto name = p.query('1', "NAME");
  if (!name) return interrupted(name.error());
  if (name->ok) st.name = name->value;

  auto inf1 = p.query('1', "INF1");
  if (!inf1) return interrupted(inf1.error());
  if (inf1->ok) st.maker = inf1->value;

  auto inf2 = p.query('1', "INF2");
  if (!inf2) return interrupted(inf2.error());
  if (inf2->ok) st.model = inf2->value;

  // From here on a failed query only skips its own field.
  if (auto info = p.query('1', "INFO"); info && info->ok && !info->value.empty()) {
    st.setExtra(std::string(kExtraInfo), info->value);
  }
  if (!class2) return st;

  if (auto sver = p.query('2', "SVER"); sver && sver->ok) st.firmware = sver->value;
  if (auto snum = p.query('2', "SNUM"); snum && snum->ok) st.serial = snum->value;
  if (auto filt = p.query('2', "FILT"); filt && filt->ok) {
    st.filterHours = parseDecimal(filt->value).value_or(0);
  }
  if (auto ires = p.query('2', "IRES"); ires && ires->ok) {
    // "-": no signal, "*": unknown.
    if (ires->value != "-" && ires->value != "*") {
      st.setExtra(std::string(kExtraResolution), ires->value);
    }
  }
  return st;
}

Status pollPJLink(const Context& ctx, const Target& t, const Dialer& dial) {
  const TimePoint start = Clock::now();
  auto conn = dial(ctx, t.host, dialPort(t));
  if (!conn) {
    Status st;
    st.error = "ne répond pas sur " + t.Addr() + " (PJLink activé ?)";
    return st;
  }
  // The connection closes with `conn` on every path.
  SocketStream stream(ctx, *conn);
  return pollExchange(stream, t, start);
}

}  // namespace varlo::devices
