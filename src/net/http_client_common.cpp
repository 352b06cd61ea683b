// The parts of the HTTP client that do not depend on its backend: errors, header
// lists, whole-body reads and the checks of a request before it goes out.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "net/http_client.h"
#include "net/http_client_internal.h"

namespace varlo::http {

// These sentinels carry only the general text; readAll, for example, wraps ErrResponseTooLarge to
// add the cap that was exceeded.
const Error ErrConnect("connexion impossible");
const Error ErrTls("échec de la connexion sécurisée");
const Error ErrRedirect("redirection refusée");
const Error ErrBadUrl("adresse invalide");
const Error ErrResponseTooLarge("réponse trop grosse");

namespace detail {

namespace {

// The ranges are spelled out instead of calling isalnum, so the result doesn't depend on the
// locale and a negative char is harmless.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isToken(std::string_view s) {
  // all_of is true for an empty range, so the empty string has to be refused separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Line ends are stripped at the back only, so a raw header line can be passed in. The result is a
// view into the caller's text and must not outlive it.
std::string_view trimFieldSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string displayUrl(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto hostStart = scheme + 3;
  auto hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  // The last '@' before the path ends the user info, so a password that itself contains '@' is
  // masked whole.
  auto at = url.substr(hostStart, hostEnd - hostStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto userinfo = url.substr(hostStart, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart + colon + 1));
  out += "***";
  out += url.substr(hostStart + at);
  return out;
}

// Fractions of a millisecond are cut off: 30000 ms gives "30 s", 1500 ms gives "1500 ms", and
// anything under 1 ms gives "0 s".
std::string formatDuration(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

Result<void> checkRequest(const ClientRequest& req) {
  if (!isToken(req.method)) return fail(errorf("méthode invalide {:?}", req.method));
  if (req.url.empty() || std::any_of(req.url.begin(), req.url.end(), [](char c) {
        // Without the cast, bytes above 0x7f would be negative where char is signed and be refused
        // as control characters.
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return fail(ErrBadUrl);
  }
  for (const auto& [name, value] : req.headers.fields()) {
    // The explicit length 3 keeps the NUL in the set. A CR or LF in a value would start a new
    // header line on the wire.
    if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(errorf("en-tête invalide {:?}", name));
    }
  }
  return {};
}

}  // namespace detail

HeaderList::HeaderList(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

void HeaderList::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::set(std::string name, std::string value) {
  // The lambda refers to `name`, so `name` may be moved from only after the last search.
  auto same = [&](const auto& f) { return equalFold(f.first, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Erasing starts behind `first`, which therefore stays valid for the two assignments below.
  fields_.erase(std::remove_if(std::next(first), fields_.end(), same), fields_.end());
  first->first = std::move(name);
  first->second = std::move(value);
}

void HeaderList::remove(std::string_view name) {
  // `name` must not view a string inside this list, because erasing moves the fields about.
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::optional<std::string> HeaderList::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderList::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Transfer: one request and its answer.

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  return headers().get(name);
}

std::optional<std::uint64_t> ClientResponse::contentLength() const {
  auto v = header("Content-Length");
  // Nineteen digits always fit in 64 bits, so the sum below cannot overflow; a twentieth could.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Result<std::string> ClientResponse::readAll(const Context& ctx, std::size_t cap) {
  constexpr std::size_t kStep = 64 * 1024;
  std::string out;
  // The declared length is only a hint for the allocation. One above the cap reserves nothing, and
  // the loop still counts the real bytes.
  if (auto len = contentLength(); len && *len <= cap) out.reserve(*len);
  for (;;) {
    if (out.size() > cap) {
      return fail(wrapf(ErrResponseTooLarge, "%w (plus de {} octets)", cap));
    }
    std::size_t old = out.size();
    std::size_t room = cap - old;  // at most cap bytes are allowed...
    // With a cap of 100 the first read asks for 101 bytes: getting 101 fails the check above,
    // getting 100 leads to a 1-byte read that must report the end. `want` is never 0, which would
    // look like the end of the body; at SIZE_MAX the addition would wrap to 0.
    std::size_t want = std::min(kStep, room == SIZE_MAX ? room : room + 1);  // ...read one more
    out.resize(old + want);
    auto r = read(ctx, out.data() + old, want);
    if (!r) return fail(r.error());
    out.resize(old + *r);
    if (*r == 0) return out;
  }
}

Result<std::string> ClientResponse::readAll(std::size_t cap) {
  return readAll(Context(), cap);
}

// ---------------------------------------------------------------------------
// ClientResponse

ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {}
// Defaulted here because unique_ptr needs the complete detail::Transfer to destroy it, and the
// public header only declares that type.
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const {
  // A default-constructed or moved-from response has no transfer and reports 0.
  return t_ ? t_->status : 0;
}

std::string ClientResponse::statusText() const {
  return t_ ? t_->statusText : std::string();
}

const HeaderList& ClientResponse::headers() const {
  // Static, so that the returned reference stays valid when there is no transfer; otherwise it
  // lives only as long as the transfer.
  static const HeaderList empty;
  return t_ ? t_->headers : empty;
}

std::string ClientResponse::effectiveUrl() const {
  return t_ ? t_->effectiveUrl : std::string();
}

Result<std::size_t> ClientResponse::read(const Context& ctx, char* buf, std::size_t n) {
  if (!t_) return fail("réponse vide");
  return t_->read(&ctx, buf, n);
}

Result<std::size_t> ClientResponse::read(char* buf, std::size_t n) {
  if (!t_) return fail("réponse vide");
  return t_->read(nullptr, buf, n);
}

void ClientResponse::close() {
  // `t_` is kept, so later reads still go to the transfer instead of giving the empty-response
  // error.
  if (t_) t_->shutdown();
}


}  // namespace varlo::http
