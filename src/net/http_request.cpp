// The request and header types the handlers see: header fields, the request with
// its query, path values and body reader, and the builder the connection loop and
// the tests make requests with.
#include <algorithm>

#include "base/text.h"
#include "net/http_server_internal.h"

namespace varlo::http {

namespace {

// A body read from a text (requests made for tests, and bodies handed on by guards).
class TextBody : public detail::BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Once pos_ reaches the end of the text, n is 0, which Request::read passes on as the end of
    // the body.
    std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" stays inside its key or value.
// Order and duplicates are kept: "a=1&&b&a=2" gives (a, 1), (b, ""), (a, 2).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the whole of q
    // again and the loop would not end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A raw ';' drops the whole pair. The check runs before decoding, so an encoded "%3B" gets
    // through as part of a key or value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = detail::percentDecode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string())
                                              : detail::percentDecode(pair.substr(eq + 1), true);
    if (!key || !value) continue;  // a malformed pair is skipped, as Go does
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

// ---- Headers, Endpoint ----

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view name) const {
  // An absent field and one with an empty value both give ""; find() and has() tell them apart.
  return find(name).value_or("");
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return find(name).has_value();
}

void Headers::set(std::string_view name, std::string_view value) {
  // Drops every match and then appends, so a replaced field moves to the end of the order.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

std::string Endpoint::toString() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// ---- Request ----

Request::Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Result<Request> Request::make(std::string method, std::string_view target, Headers headers,
                              std::string body) {
  auto r = RequestBuilder::start(std::move(method), std::string(target), 11);
  if (!r) return r;
  // Taken before the move below, after which `body` no longer has a dependable size. No body limit
  // is set here, so reads are uncapped until setBodyLimit is called.
  auto length = body.size();
  RequestBuilder::setHeaders(*r, std::move(headers));
  RequestBuilder::setBody(*r, std::make_shared<TextBody>(std::move(body)), length);
  return r;
}

std::optional<std::string> Request::findQuery(std::string_view name) const {
  for (const auto& [k, v] : queryParams_) {
    // Parameter names must match exactly, letter case included, unlike header names.
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Request::query(std::string_view name) const {
  return findQuery(name).value_or("");
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : queryParams_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  // Overwriting in place keeps one entry per name; pathValue returns the first match, so an
  // appended duplicate would stay hidden behind the old value.
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Result<std::size_t> Request::read(std::span<char> buf) {
  // Going past the cap is remembered: later reads fail without touching the source, even if the
  // limit is raised, until resetBody clears the flag.
  if (bodyTooLarge_) return fail(ErrBodyTooLarge);
  if (!body_ || buf.empty()) return 0;
  std::size_t want = buf.size();
  if (bodyLimit_) {
    // One byte more than the cap allows tells "exactly at the cap" from "past it".
    std::uint64_t allowance = *bodyLimit_ > bodyRead_ ? *bodyLimit_ - bodyRead_ : 0;
    // The extra byte still fits in `buf`, as the allowance is smaller than its size. With a limit
    // of 10, 8 bytes read and a buffer of 100, the allowance is 2 and 3 bytes are asked for.
    if (allowance < want) want = static_cast<std::size_t>(allowance) + 1;
  }
  auto n = body_->read(buf.first(want));
  if (!n) return n;
  if (bodyLimit_ && bodyRead_ + *n > *bodyLimit_) {
    // Continuing that example, 3 bytes arriving make 11 > 10, so 2 are returned and the next call
    // fails. With exactly 10 already delivered, one more byte leaves nothing to hand over and this
    // call fails at once.
    bodyTooLarge_ = true;
    std::size_t upToCap = static_cast<std::size_t>(*bodyLimit_ - bodyRead_);
    if (upToCap == 0) return fail(ErrBodyTooLarge);
    bodyRead_ += upToCap;
    return upToCap;
  }
  bodyRead_ += *n;
  return n;
}

Result<std::string> Request::readAll() {
  std::string out;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto n = read(buf);
    // An error discards what was gathered so far; the caller gets either the whole rest of the
    // body or none of it.
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// bodyLimit_ stays in force for the new text, and contentLength_ keeps the value it had before.
void Request::resetBody(std::string body) {
  body_ = std::make_shared<TextBody>(std::move(body));
  bodyRead_ = 0;
  bodyTooLarge_ = false;
}

Result<Request> RequestBuilder::start(std::string method, std::string target, int version) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.version_ = version;
  // `t` views r.target_, not the moved-from parameter, so target_ must not change while parsing
  // goes on.
  std::string_view t = r.target_;
  std::string authority;
  if (t.empty()) return fail("cible de requête vide");
  if (t == "*") {
    r.rawPath_ = "*";
    r.path_ = "*";
    return r;
  }
  if (t.front() != '/') {
    // Absolute form: "http://host/path?query" (sent to proxies, allowed for servers).
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos) return fail("cible de requête invalide");
    auto s = t.substr(0, scheme);
    if (!equalFold(s, "http") && !equalFold(s, "https")) return fail("cible de requête invalide");
    t.remove_prefix(scheme + 3);
    auto slash = t.find_first_of("/?");
    authority = std::string(t.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
  }
  // The fragment is cut before the query is looked for, so a '?' after '#' does not start one.
  // target_ still holds the full text.
  auto hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  auto qm = t.find('?');
  r.rawPath_ = std::string(t.substr(0, qm));
  if (r.rawPath_.empty()) r.rawPath_ = "/";
  if (r.rawPath_.front() != '/') return fail("cible de requête invalide");
  if (qm != std::string_view::npos) r.rawQuery_ = std::string(t.substr(qm + 1));
  // Decoding follows the split at '?', so "%3F" stays in the path. '+' is literal here but a space
  // in the query, and a bad escape fails the request where parseQuery only skips the pair.
  auto path = detail::percentDecode(r.rawPath_, false);
  if (!path) return fail(wrap("cible de requête invalide : %w", path.error()));
  r.path_ = std::move(*path);
  r.queryParams_ = parseQuery(r.rawQuery_);
  r.host_ = std::move(authority);
  return r;
}

void RequestBuilder::setHeaders(Request& r, Headers h) {
  r.headers_ = std::move(h);
  // An authority taken from the target wins over the Host header, so this must run after start().
  // It reads r.headers_ because `h` has been moved from.
  if (r.host_.empty()) r.host_ = r.headers_.get("Host");
}

void RequestBuilder::setAddresses(Request& r, Endpoint remote, Endpoint local) {
  r.remote_ = std::move(remote);
  r.local_ = std::move(local);
}

void RequestBuilder::setBody(Request& r, std::shared_ptr<detail::BodySource> body,
                             std::optional<std::uint64_t> contentLength) {
  r.body_ = std::move(body);
  // Only recorded: Request::read finds the end of the body from the source returning 0, not from
  // this length.
  r.contentLength_ = contentLength;
}

void RequestBuilder::setContext(Request& r, Context ctx) {
  r.ctx_ = std::move(ctx);
}

namespace detail {

Result<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2 and fails at i = 0, while "%41" has size 3
      // and passes.
      if (i + 2 >= s.size()) return fail(errorf("échappement invalide \"{}\"", s.substr(i)));
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return fail(errorf("échappement invalide \"{}\"", s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Together with the loop's own step this passes the whole escape, so output is not decoded
      // again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

}  // namespace varlo::http
