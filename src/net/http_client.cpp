// The HTTP client on libcurl. Each request owns one easy handle inside one multi
// handle, driven only by the thread that calls send or read: the multi interface
// lets that thread wait with curl_multi_poll, which a cancellation wakes up through
// curl_multi_wakeup (safe from any thread). Body bytes go straight into the caller's
// buffer when a read is waiting, otherwise into a bounded buffer; when that is full
// the transfer pauses receiving (curl_easy_pause from the write callback, which
// spares libcurl from holding a copy of its own; CURL_WRITEFUNC_PAUSE only for a
// piece that arrives past the bound) until the reader drains it.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "net/http_client_internal.h"

namespace varlo::http {

namespace {

// libcurl's handles, each released by its own cleanup function.
struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareCleanup {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderListHandle = std::unique_ptr<curl_slist, SlistCleanup>;

// Size of libcurl's receive buffer, hence of the largest piece a write callback gets.
constexpr long kReceiveBufferSize = 64 * 1024;
// Longest single wait in curl_multi_poll; the loop then checks its limits again.
constexpr Duration kMaxPollWait = std::chrono::seconds(1);
// TCP keep-alive probes on long, quiet transfers.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 15;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("lecture de {} impossible", path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail(fmt::format("lecture de {} impossible", path));
  return out.str();
}

// The system's certificate store followed by `extraFile`, as one PEM bundle.
Result<std::string> buildCaBundle(const std::string& extraFile) {
  std::string bundle;
  if (EasyHandle probe(curl_easy_init()); probe) {
    char* defaultFile = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &defaultFile) == CURLE_OK &&
        defaultFile != nullptr) {
      // A system without a bundle file still has the certificate folder (CAPATH).
      if (auto system = readWholeFile(defaultFile)) bundle = std::move(*system);
    }
  }
  auto extra = readWholeFile(extraFile);
  if (!extra) return fail(extra.error());
  if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(fmt::format("{} ne contient aucun certificat", extraFile));
  }
  bundle += '\n';
  bundle += *extra;
  return bundle;
}

}  // namespace

// ---------------------------------------------------------------------------
// HeaderList

namespace detail {

// The connections kept by a Client with reuseConnections (libcurl's shared
// connection cache), with the locks libcurl asks for when several threads use it.
struct ConnectionPool {
  ConnectionPool() {
    share.reset(curl_share_init());
    if (!share) return;
    CURLSH* sh = share.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionPool*>(self)->mutexes[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionPool*>(self)->mutexes[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  // Declared after the locks, so it goes first: libcurl may lock while cleaning up.
  std::mutex mutexes[kLocks];
  ShareHandle share;
};

struct CurlTransfer final : Transfer {
  ~CurlTransfer() override { CurlTransfer::shutdown(); }

  // The kept connections this transfer takes from and returns to, if any; it
  // outlives the easy handle (declared first, destroyed last).
  std::shared_ptr<ConnectionPool> pool;

  // Set up by Client::send.
  std::string method;
  std::string url;  // as shown in errors
  // Owned handles; shutdown() releases them in the order libcurl needs.
  EasyHandle easyHandle;
  MultiHandle multiHandle;
  HeaderListHandle headerList;
  CURL* easy = nullptr;    // easyHandle.get()
  CURLM* multi = nullptr;  // multiHandle.get()
  char errbuf[CURL_ERROR_SIZE] = {};
  Context ctx;
  CancelRegistration ctxReg;
  bool followRedirects = false;
  std::optional<TimePoint> overallDeadline;
  std::optional<Duration> overallTimeout;
  std::optional<Duration> headerTimeout;

  // Request body.
  bool hasBody = false;
  std::string body;
  BodyReader reader;
  std::int64_t bodyLength = -1;
  std::uint64_t bodySent = 0;
  std::optional<Error> bodyError;

  // Response head.
  std::optional<TimePoint> headerDeadline;  // set once the request is fully sent
  // (status, statusText, headers and effectiveUrl: those of the final response)
  std::vector<std::pair<std::string, std::string>> fields;  // of the response being read
  bool headersDone = false;
  bool sawRedirect = false;

  // Response body not yet handed to the reader: buf[bufHead, end).
  std::vector<char> buf;
  std::size_t bufHead = 0;
  std::size_t bufCap = 0;
  bool paused = false;
  // The caller's buffer while a read waits.
  char* target = nullptr;
  std::size_t targetLen = 0;
  std::size_t targetGot = 0;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failed;  // sticky: every later read gives it
  bool closed = false;

  std::size_t pending() const { return buf.size() - bufHead; }

  void shutdown() override {
    ctxReg.reset();  // before the multi handle that its callback wakes goes away
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    easy = nullptr;
    multi = nullptr;
    easyHandle.reset();
    multiHandle.reset();
    headerList.reset();
    std::vector<char>().swap(buf);
    bufHead = 0;
    closed = true;
  }

  // The request is out: from now on the answer's headers have their time limit.
  void markRequestSent() {
    if (headerTimeout && !headersDone) headerDeadline = Clock::now() + *headerTimeout;
  }

  Error requestError(const Error& inner) const {
    return Error(fmt::format("{} {} : {}", method, url, inner.message()), inner);
  }

  Error curlFailure(CURLcode code) const {
    if (bodyError && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR ||
                      code == CURLE_SEND_ERROR)) {
      return wrap("corps de la requête : %w", *bodyError);
    }
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    const Error* kind = nullptr;
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        kind = &ErrTimeout;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        kind = &ErrConnect;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_SHUTDOWN_FAILED:
        kind = &ErrTls;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        kind = &ErrRedirect;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
        kind = sawRedirect ? &ErrRedirect : &ErrBadUrl;
        break;
      case CURLE_URL_MALFORMAT:
        kind = sawRedirect ? &ErrRedirect : &ErrBadUrl;
        break;
      default:
        break;
    }
    if (kind != nullptr) return Error(fmt::format("{} : {}", kind->message(), detail), *kind);
    return Error(fmt::format("échange interrompu : {}", detail));
  }

  // The first limit that has passed, if any.
  std::optional<Error> limitPassed(const Context* extra) const {
    if (ctx.done()) return ctx.err();
    if (extra != nullptr && extra->done()) return extra->err();
    auto now = Clock::now();
    if (!headersDone && headerDeadline && now >= *headerDeadline) {
      return Error(fmt::format("{} : pas de réponse {} après la fin de la requête",
                               ErrTimeout.message(), formatDuration(*headerTimeout)),
                   ErrTimeout);
    }
    if (overallDeadline && now >= *overallDeadline) {
      return Error(fmt::format("{} : requête non terminée après {}", ErrTimeout.message(),
                               formatDuration(*overallTimeout)),
                   ErrTimeout);
    }
    return std::nullopt;
  }

  int pollWaitMs() const {
    auto wait = kMaxPollWait;
    auto now = Clock::now();
    if (!headersDone && headerDeadline) wait = std::min(wait, *headerDeadline - now);
    if (overallDeadline) wait = std::min(wait, *overallDeadline - now);
    if (wait <= Duration::zero()) return 0;
    // Rounded up, so the loop does not spin through the last fraction of a millisecond.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }

  // pump drives the transfer until `ready()` holds or the transfer ends; it fails
  // when a limit passes or a context ends first (the error is not yet wrapped).
  template <typename Ready>
  Result<void> pump(const Context* extra, Ready ready) {
    CancelRegistration extraReg;
    if (extra != nullptr) {
      extraReg = extra->onCancel([m = multi] { curl_multi_wakeup(m); });
    }
    for (;;) {
      if (auto err = limitPassed(extra)) return fail(*err);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return fail(fmt::format("échange interrompu : {}", curl_multi_strerror(mc)));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return {};
      if (auto err = limitPassed(extra)) return fail(*err);
      mc = curl_multi_poll(multi, nullptr, 0, pollWaitMs(), nullptr);
      if (mc != CURLM_OK) {
        return fail(fmt::format("échange interrompu : {}", curl_multi_strerror(mc)));
      }
    }
  }

  Result<std::size_t> read(const Context* extra, char* out, std::size_t n) override;

  // libcurl callbacks. None of them lets an exception reach libcurl.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onRead(char* data, std::size_t size, std::size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static int onPrereq(void* self, char*, char*, int, int);

  void headerLine(std::string_view line);
  std::size_t bodyBytes(const char* data, std::size_t len);
  std::size_t requestBytes(char* out, std::size_t n);
};

void CurlTransfer::headerLine(std::string_view line) {
  if (headersDone) return;  // trailers of a chunked body
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx, a redirect, or the final one).
    fields.clear();
    status = 0;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    rest = trimFieldSpace(rest);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
      status = status * 10 + (rest[digits] - '0');
      ++digits;
    }
    auto reason = trimFieldSpace(rest.substr(digits));
    auto code = std::to_string(status);
    if (!reason.empty()) {
      statusText = code + " " + std::string(reason);
    } else if (auto phrase = statusPhrase(status); !phrase.empty()) {
      statusText = code + " " + std::string(phrase);
    } else {
      statusText = code;
    }
    return;
  }
  if (line.empty()) {
    if (status >= 100 && status < 200) return;  // interim answer: the real one follows
    bool hasLocation = std::any_of(fields.begin(), fields.end(), [](const auto& f) {
      return equalFold(f.first, "Location") && !f.second.empty();
    });
    if (followRedirects && status >= 300 && status < 400 && hasLocation) {
      // libcurl follows it: the next request gets its own header time limit.
      sawRedirect = true;
      headerDeadline.reset();
      return;
    }
    for (auto& [name, value] : fields) headers.add(std::move(name), std::move(value));
    fields.clear();
    headersDone = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
    // An obsolete folded continuation of the previous field.
    fields.back().second += ' ';
    fields.back().second += trimFieldSpace(line);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  fields.emplace_back(std::string(trimFieldSpace(line.substr(0, colon))),
                      std::string(trimFieldSpace(line.substr(colon + 1))));
}

std::size_t CurlTransfer::bodyBytes(const char* data, std::size_t len) {
  std::size_t direct = 0;
  if (target != nullptr && pending() == 0 && targetGot < targetLen) {
    direct = std::min(len, targetLen - targetGot);
    std::memcpy(target + targetGot, data, direct);
    targetGot += direct;
  }
  std::size_t rest = len - direct;
  if (rest == 0) return len;
  if (direct == 0 && paused && pending() + rest > bufCap + 2 * kReceiveBufferSize) {
    // libcurl had more in hand when it was asked to pause: it keeps this piece
    // itself and hands it over again once unpaused.
    return CURL_WRITEFUNC_PAUSE;
  }
  if (bufHead == buf.size()) {
    buf.clear();
    bufHead = 0;
  } else if (bufHead > 0 && bufHead >= buf.size() / 2) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(bufHead));
    bufHead = 0;
  }
  buf.insert(buf.end(), data + direct, data + len);
  if (!paused && pending() >= bufCap) {
    // Enough held: libcurl stops receiving until read() drains the buffer.
    paused = true;
    curl_easy_pause(easy, CURLPAUSE_RECV);
  }
  return len;
}

std::size_t CurlTransfer::requestBytes(char* out, std::size_t n) {
  std::size_t got = 0;
  if (reader) {
    if (bodyLength >= 0) n = std::min<std::uint64_t>(n, bodyLength - bodySent);
    if (n > 0) {
      auto r = reader(out, n);
      if (!r) {
        bodyError = r.error();
        return CURL_READFUNC_ABORT;
      }
      got = std::min(*r, n);
      if (got == 0 && bodyLength >= 0 && bodySent < static_cast<std::uint64_t>(bodyLength)) {
        bodyError = errorf("{} octets au lieu des {} annoncés", bodySent, bodyLength);
        return CURL_READFUNC_ABORT;
      }
    }
  } else {
    got = std::min(n, body.size() - std::min<std::size_t>(bodySent, body.size()));
    std::memcpy(out, body.data() + bodySent, got);
  }
  bodySent += got;
  if (got == 0 || (bodyLength >= 0 && bodySent >= static_cast<std::uint64_t>(bodyLength))) {
    markRequestSent();
  }
  return got;
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  try {
    t->headerLine(std::string_view(data, size * count));
  } catch (...) {
    return 0;  // fails the transfer (out of memory)
  }
  return size * count;
}

std::size_t CurlTransfer::onWrite(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  try {
    return t->bodyBytes(data, size * count);
  } catch (...) {
    return 0;
  }
}

std::size_t CurlTransfer::onRead(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  try {
    return t->requestBytes(data, size * count);
  } catch (const std::exception& e) {
    t->bodyError = Error(e.what());
  } catch (...) {
    t->bodyError = Error("exception inconnue");
  }
  return CURL_READFUNC_ABORT;
}

int CurlTransfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransfer*>(self);
  // Only a body in memory can be sent again (libcurl asks on a retried connection).
  if (t->reader || origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->bodySent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int CurlTransfer::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<CurlTransfer*>(self);
  // The connection is ready and the request is about to go out. Without a body,
  // the request is sent at once, so the header limit starts now.
  if (!t->hasBody || t->bodyLength == 0) t->markRequestSent();
  return CURL_PREREQFUNC_OK;
}

Result<std::size_t> CurlTransfer::read(const Context* extra, char* out, std::size_t n) {
  if (failed) return fail(*failed);
  if (closed) return fail("réponse déjà fermée");
  auto failWith = [&](const Error& e) {
    failed = requestError(wrap("lecture de la réponse : %w", e));
    return fail(*failed);
  };
  if (auto err = limitPassed(extra)) return failWith(*err);
  if (n == 0) return 0;
  if (pending() > 0) {
    std::size_t k = std::min(n, pending());
    std::memcpy(out, buf.data() + bufHead, k);
    bufHead += k;
    return k;
  }
  if (done) {
    if (result != CURLE_OK) return failWith(curlFailure(result));
    return 0;
  }
  target = out;
  targetLen = n;
  targetGot = 0;
  struct ClearTarget {
    CurlTransfer* t;
    ~ClearTarget() {
      t->target = nullptr;
      t->targetLen = 0;
    }
  } clear{this};
  if (paused) {
    paused = false;
    // May hand over the kept piece at once, through onWrite, into `out`.
    CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) return failWith(curlFailure(rc));
  }
  auto r = pump(extra, [&] { return targetGot > 0 || pending() > 0; });
  if (!r) return failWith(r.error());
  if (targetGot > 0) return targetGot;
  if (pending() > 0) {
    std::size_t k = std::min(n, pending());
    std::memcpy(out, buf.data() + bufHead, k);
    bufHead += k;
    return k;
  }
  if (result != CURLE_OK) return failWith(curlFailure(result));
  return 0;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Client

Client::Client(ClientOptions options) : options_(std::move(options)) {
  globalInit();
  if (options_.reuseConnections) {
    auto pool = std::make_shared<detail::ConnectionPool>();
    if (pool->share) pool_ = std::move(pool);
  }
  if (!options_.extraCaFile.empty()) {
    auto bundle = buildCaBundle(options_.extraCaFile);
    if (bundle) {
      caBundle_ = std::make_shared<const std::string>(std::move(*bundle));
    } else {
      setupError_ = wrap("autorité de certification : %w", bundle.error());
    }
  }
}

namespace {

// The steps of Client::send.

// takeBody moves the request's body (from memory or a reader) into the transfer and
// decides whether redirects are followed.
void takeBody(detail::CurlTransfer& t, ClientRequest& req, const ClientOptions& options) {
  const bool isGet = req.method == "GET";
  const bool isHead = req.method == "HEAD";
  if (isHead) {
    // A HEAD request carries no body.
    req.body.clear();
    req.bodyReader = nullptr;
  }
  if (req.bodyReader) {
    t.hasBody = true;
    t.reader = std::move(req.bodyReader);
    t.bodyLength = req.bodyLength < 0 ? -1 : req.bodyLength;
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    t.hasBody = true;
    t.body = std::move(req.body);
    t.bodyLength = static_cast<std::int64_t>(t.body.size());
  }
  // A redirect would have to send the body again, which a reader cannot.
  t.followRedirects = isGet && !t.hasBody && options.followRedirects;
}

// setOptions gives the easy handle the request's address, method and body, the
// limits, the TLS rules and the transfer's callbacks.
void setOptions(detail::CurlTransfer& t, const ClientRequest& req, const ClientOptions& options,
                const std::shared_ptr<const std::string>& caBundle) {
  CURL* e = t.easy;
  const bool isGet = req.method == "GET";
  const bool isHead = req.method == "HEAD";
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (caBundle) {
    curl_blob blob{const_cast<char*>(caBundle->data()), caBundle->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  auto connectMs = std::chrono::duration_cast<std::chrono::milliseconds>(options.connectTimeout);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(connectMs.count(), 0)));
  if (options.noProxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  // A CONNECT tunnel's answer is not the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::CurlTransfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::CurlTransfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &detail::CurlTransfer::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  if (t.hasBody) {
    // Upload mode sends the body as given: Content-Length when known, chunked
    // otherwise, and no content type of libcurl's choosing; the method is ours.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodyLength));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &detail::CurlTransfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &detail::CurlTransfer::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (isGet) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (isHead) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// setHeaders gives the easy handle the header fields; false when memory ran out.
bool setHeaders(detail::CurlTransfer& t, const ClientRequest& req, const ClientOptions& options) {
  // Headers: the caller's, then empty overrides that remove what libcurl would add
  // on its own (an "Accept", an "Expect: 100-continue" that stalls uploads to
  // servers that ignore it).
  auto addHeader = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(t.headerList.get(), line.c_str());
    if (next == nullptr) return false;
    (void)t.headerList.release();  // now part of `next`
    t.headerList.reset(next);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : req.headers.fields()) {
    if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
    // "Name;" is libcurl's way to send a field with an empty value.
    ok = ok && addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.headers.has("User-Agent") && !options.userAgent.empty()) {
    ok = ok && addHeader("User-Agent: " + options.userAgent);
  }
  if (!req.headers.has("Accept")) ok = ok && addHeader("Accept:");
  if (!req.headers.has("Expect")) ok = ok && addHeader("Expect:");
  if (!ok) return false;
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headerList.get());
  return true;
}

// waitForHead runs the transfer until the final answer's status and headers arrived.
Result<void> waitForHead(detail::CurlTransfer& t) {
  auto r = t.pump(nullptr, [&t] { return t.headersDone; });
  if (!r) return fail(t.requestError(r.error()));
  // A transfer that broke after the head still gives the head; reading the body
  // then gives the failure, after the bytes that did arrive.
  if (!t.headersDone && t.done && t.result != CURLE_OK) {
    return fail(t.requestError(t.curlFailure(t.result)));
  }
  if (!t.headersDone) {
    // Ended without a final header block (a redirect that was not followed).
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (t.status == 0) t.status = static_cast<int>(code);
    t.headersDone = true;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t.effectiveUrl = effective;
  }
  return {};
}

}  // namespace

Result<ClientResponse> Client::send(const Context& ctx, ClientRequest req) const {
  auto t = std::make_unique<detail::CurlTransfer>();
  t->method = req.method;
  t->url = detail::displayUrl(req.url);
  if (setupError_) return fail(t->requestError(*setupError_));
  if (auto r = detail::checkRequest(req); !r) return fail(t->requestError(r.error()));
  if (ctx.done()) return fail(t->requestError(ctx.err()));

  t->ctx = ctx;
  t->bufCap = std::max<std::size_t>(options_.bufferSize, 1);
  t->overallTimeout = options_.timeout;
  if (options_.timeout) t->overallDeadline = Clock::now() + *options_.timeout;
  t->headerTimeout = options_.responseHeaderTimeout;
  takeBody(*t, req, options_);

  t->easyHandle.reset(curl_easy_init());
  t->multiHandle.reset(curl_multi_init());
  t->easy = t->easyHandle.get();
  t->multi = t->multiHandle.get();
  if (t->easy == nullptr || t->multi == nullptr) {
    return fail(t->requestError(Error("initialisation du transfert impossible")));
  }
  if (pool_) {
    t->pool = pool_;
    curl_easy_setopt(t->easy, CURLOPT_SHARE, pool_->share.get());
  }
  setOptions(*t, req, options_, caBundle_);
  if (!setHeaders(*t, req, options_)) return fail(t->requestError(Error("mémoire insuffisante")));

  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
    return fail(t->requestError(Error("initialisation du transfert impossible")));
  }
  t->ctxReg = ctx.onCancel([m = t->multi] { curl_multi_wakeup(m); });
  if (auto r = waitForHead(*t); !r) return fail(r.error());
  return ClientResponse(std::move(t));
}

}  // namespace varlo::http
