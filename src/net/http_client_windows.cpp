// The HTTP client on WinHTTP: the system's proxy settings and certificate store.
// Each request runs WinHTTP's synchronous calls on a worker thread of its own; the
// caller waits for the head, then pulls the body from a bounded buffer the worker
// fills (it stops reading while the buffer is full). The caller's waits end on the
// Context and on the client's limits at once; the request handle is then closed,
// which cancels the worker's call in progress, and the worker ends on its own,
// holding what it shares with the caller.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/win32.h"
#include "net/http_client.h"
#include "net/http_client_internal.h"

namespace varlo::http {

namespace {

// Size of one WinHttpReadData and of one piece of a request body.
constexpr DWORD kPiece = 64 * 1024;
// Longest single wait of the caller; it then checks its limits again.
constexpr Duration kMaxWait = std::chrono::seconds(1);

// The message of a WinHTTP error code (they live in winhttp.dll), else the system's.
std::string winhttpMessage(DWORD code) {
  wchar_t* text = nullptr;
  HMODULE mod = ::GetModuleHandleW(L"winhttp.dll");
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             mod, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text ? std::wstring(text, n) : std::wstring();
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return fmt::format("erreur WinHTTP {}", code);
  return win32::narrow(message);
}

// The error of a failed WinHTTP call, sorted as the libcurl backend sorts its own.
Error winhttpFailure(DWORD code) {
  std::string detail = winhttpMessage(code);
  const Error* kind = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      kind = &ErrTimeout;
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      kind = &ErrConnect;
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      kind = &ErrTls;
      break;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      kind = &ErrRedirect;
      break;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      kind = &ErrBadUrl;
      break;
    default:
      break;
  }
  if (kind != nullptr) return Error(fmt::format("{} : {}", kind->message(), detail), *kind);
  return Error(fmt::format("échange interrompu : {}", detail));
}

Error lastWinhttpFailure() {
  return winhttpFailure(::GetLastError());
}

void closeHandle(HINTERNET h) {
  if (h != nullptr) ::WinHttpCloseHandle(h);
}

// One header of the raw block ("Name: value"), or the status line.
void parseRawHeaders(std::string_view block, HeaderList& out) {
  bool first = true;
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    auto eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += ' ';
      fields.back().second += detail::trimFieldSpace(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(detail::trimFieldSpace(line.substr(0, colon))),
                        std::string(detail::trimFieldSpace(line.substr(colon + 1))));
  }
  for (auto& [name, value] : fields) out.add(std::move(name), std::move(value));
}

// A text answer of WinHttpQueryHeaders.
std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

}  // namespace

namespace detail {

// The WinHTTP session of a Client and of its copies: its proxy settings, and the
// connections it keeps when the client reuses them.
struct ConnectionPool {
  HINTERNET session = nullptr;
  std::optional<Error> error;
  ~ConnectionPool() { closeHandle(session); }
};

// What the caller and the worker of one request share, under `mu`.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;

  // The request handle while the worker has it open.
  HINTERNET request = nullptr;
  bool inCall = false;          // the worker is inside a WinHTTP call on `request`
  bool closedByCaller = false;  // the caller closed `request` (to cancel that call)
  bool abandoned = false;       // the caller wants nothing more

  std::optional<TimePoint> sentAt;  // the request is out (body included)
  bool bodyless = false;            // sentAt comes from WinHTTP's notification
  std::string redirectedTo;         // the last address a redirect led to
  bool headDone = false;
  int status = 0;
  std::string statusText;
  HeaderList headers;
  std::string effectiveUrl;

  std::string buf;  // body bytes not yet read: buf[head, end)
  std::size_t head = 0;
  std::size_t bufCap = 0;
  bool bodyDone = false;
  std::optional<Error> failure;  // the transfer broke (not yet wrapped)

  std::size_t pending() const { return buf.size() - head; }

  // The caller gives up: a call in progress is cancelled by closing its handle; the
  // worker does not touch the handle again.
  void abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    if (request != nullptr && inCall && !closedByCaller) {
      closedByCaller = true;
      ::WinHttpCloseHandle(request);
    }
    cv.notify_all();
  }
};

// What the worker needs to send the request.
struct Job {
  std::shared_ptr<ConnectionPool> pool;
  std::string method;
  std::string url;
  HeaderList headers;
  std::string userAgent;
  bool hasBody = false;
  std::string body;
  BodyReader reader;
  std::int64_t bodyLength = -1;
  bool followRedirects = false;
  bool reuseConnections = false;
  Duration connectTimeout{};
};

namespace {

// WinHTTP's notifications on a request (in its calls, on the worker's thread): the
// moment the request went out, for the response-header limit of a request without
// body, and the addresses redirects lead to.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (context == 0) return;
  auto* s = reinterpret_cast<Shared*>(context);
  try {
    std::lock_guard lock(s->mu);
    if (status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT && s->bodyless) {
      s->sentAt = Clock::now();
      s->cv.notify_all();
    } else if (status == WINHTTP_CALLBACK_STATUS_REDIRECT && info != nullptr) {
      // The next request has a header limit of its own, from when it goes out.
      s->sentAt.reset();
      const auto* url = static_cast<const wchar_t*>(info);
      std::size_t n = infoLength;
      while (n > 0 && url[n - 1] == L'\0') --n;
      s->redirectedTo = win32::narrow(std::wstring_view(url, n));
    }
  } catch (...) {
    // Out of memory: the notification is lost, the limits still hold.
  }
}

class Worker {
 public:
  Worker(std::shared_ptr<Shared> s, Job job) : s_(std::move(s)), job_(std::move(job)) {}

  void run() {
    Result<void> r;
    try {
      r = exchange();
    } catch (const std::exception& e) {
      r = fail(Error(fmt::format("échange interrompu : {}", e.what())));
    }
    std::lock_guard lock(s_->mu);
    if (!r && !s_->failure) s_->failure = r.error();
    if (r) s_->bodyDone = true;
    if (!s_->closedByCaller) closeHandle(s_->request);
    s_->request = nullptr;
    s_->cv.notify_all();
  }

 private:
  // Runs `call` on the request handle, unless the caller gave up; false when the
  // call failed (its error in GetLastError) or was cancelled.
  template <typename Call>
  Result<bool> onRequest(Call call) {
    HINTERNET h;
    {
      std::lock_guard lock(s_->mu);
      if (s_->abandoned) return fail(ErrCanceled);
      s_->inCall = true;
      h = s_->request;
    }
    BOOL ok = call(h);
    DWORD err = ok ? 0 : ::GetLastError();
    std::lock_guard lock(s_->mu);
    s_->inCall = false;
    if (s_->abandoned) return fail(ErrCanceled);
    if (!ok) return fail(winhttpFailure(err));
    return true;
  }

  Result<void> writeBody(const char* data, std::size_t size) {
    while (size > 0) {
      DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, kPiece));
      DWORD written = 0;
      auto r = onRequest([&](HINTERNET h) { return ::WinHttpWriteData(h, data, piece, &written); });
      if (!r) return fail(r.error());
      data += written;
      size -= written;
    }
    return {};
  }

  bool chunked() const {
    return job_.hasBody && (job_.bodyLength < 0 || job_.bodyLength > 0xFFFFFFFFLL);
  }

  Result<void> sendBody() {
    const bool chunked = this->chunked();
    if (!job_.reader) return writeBody(job_.body.data(), job_.body.size());  // never chunked
    std::vector<char> piece(kPiece);
    std::uint64_t sent = 0;
    for (;;) {
      std::size_t want = piece.size();
      if (job_.bodyLength >= 0) want = std::min<std::uint64_t>(want, job_.bodyLength - sent);
      std::size_t got = 0;
      if (want > 0) {
        Result<std::size_t> r = std::size_t{0};
        try {
          r = job_.reader(piece.data(), want);
        } catch (const std::exception& e) {
          r = fail(Error(e.what()));
        }
        if (!r) return fail(wrap("corps de la requête : %w", r.error()));
        got = std::min(*r, want);
      }
      if (got == 0) {
        if (job_.bodyLength >= 0 && sent < static_cast<std::uint64_t>(job_.bodyLength)) {
          return fail(wrap("corps de la requête : %w",
                           errorf("{} octets au lieu des {} annoncés", sent, job_.bodyLength)));
        }
        if (chunked) return writeBody("0\r\n\r\n", 5);
        return {};
      }
      if (chunked) {
        auto head = fmt::format("{:x}\r\n", got);
        if (auto r = writeBody(head.data(), head.size()); !r) return r;
      }
      if (auto r = writeBody(piece.data(), got); !r) return r;
      if (chunked) {
        if (auto r = writeBody("\r\n", 2); !r) return r;
      }
      sent += got;
    }
  }

  Result<void> setOptions(HINTERNET request) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(job_.connectTimeout).count();
    int connectMs = static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT_MAX));
    // Name lookup and connection under the connect limit; sending and receiving
    // under the caller's limits only.
    if (!::WinHttpSetTimeouts(request, connectMs, connectMs, 0, 0)) return fail(lastWinhttpFailure());
    DWORD features = 0;
    if (job_.followRedirects) {
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
      ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
      DWORD most = kMaxRedirects;
      ::WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most, sizeof most);
    } else {
      features |= WINHTTP_DISABLE_REDIRECTS;
    }
    if (!job_.reuseConnections) features |= WINHTTP_DISABLE_KEEP_ALIVE;
    if (features != 0) {
      ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    }
    return {};
  }

  std::wstring headerBlock() {
    std::string block;
    for (const auto& [name, value] : job_.headers.fields()) {
      if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
      block += name + ": " + value + "\r\n";
    }
    if (!job_.headers.has("User-Agent") && !job_.userAgent.empty()) {
      block += "User-Agent: " + job_.userAgent + "\r\n";
    }
    if (chunked()) block += "Transfer-Encoding: chunked\r\n";
    return win32::widen(block).value_or(std::wstring());
  }

  Result<void> exchange() {
    if (job_.pool->error) return fail(*job_.pool->error);
    auto wideUrl = win32::widen(job_.url);
    if (!wideUrl) return fail(ErrBadUrl);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wideUrl->c_str(), static_cast<DWORD>(wideUrl->size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
        parts.dwHostNameLength == 0) {
      return fail(Error(fmt::format("{} : {}", ErrBadUrl.message(), job_.url), ErrBadUrl));
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    HINTERNET connect = ::WinHttpConnect(job_.pool->session, host.c_str(), parts.nPort, 0);
    if (connect == nullptr) return fail(lastWinhttpFailure());
    struct CloseConnect {
      HINTERNET h;
      ~CloseConnect() { closeHandle(h); }
    } closeConnect{connect};

    auto method = win32::widen(job_.method);
    if (!method) return fail(method.error());
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    HINTERNET request =
        ::WinHttpOpenRequest(connect, method->c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, flags | WINHTTP_FLAG_ESCAPE_DISABLE);
    if (request == nullptr) return fail(lastWinhttpFailure());
    {
      std::lock_guard lock(s_->mu);
      s_->request = request;
      s_->bodyless = !job_.hasBody;
    }
    if (auto r = setOptions(request); !r) return r;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(s_.get());
    ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    ::WinHttpSetStatusCallback(
        request, &onStatus,
        WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_REDIRECT, 0);

    std::wstring headers = headerBlock();
    // The length WinHTTP announces; a body of unknown length (or beyond what it can
    // announce) goes chunked, framed by sendBody.
    DWORD total = chunked() ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH
                            : static_cast<DWORD>(std::max<std::int64_t>(job_.bodyLength, 0));
    auto sent = onRequest([&](HINTERNET h) {
      return ::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
                                  total, 0);
    });
    if (!sent) return fail(sent.error());
    if (job_.hasBody) {
      if (auto r = sendBody(); !r) return r;
    }
    {
      // Without body the notification set it already, unless the system gives none.
      std::lock_guard lock(s_->mu);
      if (!s_->bodyless || !s_->sentAt) s_->sentAt = Clock::now();
      s_->cv.notify_all();
    }
    auto received = onRequest([](HINTERNET h) { return ::WinHttpReceiveResponse(h, nullptr); });
    if (!received) return fail(received.error());
    if (auto r = takeHead(request); !r) return r;
    return readBody();
  }

  Result<void> takeHead(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return fail(lastWinhttpFailure());
    }
    HeaderList headers;
    if (auto raw = queryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
      parseRawHeaders(win32::narrow(*raw), headers);
    }
    std::string reason;
    if (auto text = queryText(request, WINHTTP_QUERY_STATUS_TEXT)) {
      reason = std::string(detail::trimFieldSpace(win32::narrow(*text)));
    }
    std::string effective = job_.url;
    DWORD urlSize = 0;
    ::WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &urlSize);
    if (urlSize > 0) {
      std::wstring url(urlSize / sizeof(wchar_t) + 1, L'\0');
      if (::WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &urlSize)) {
        url.resize(urlSize / sizeof(wchar_t));
        while (!url.empty() && url.back() == L'\0') url.pop_back();
        effective = win32::narrow(url);
      }
    }
    std::lock_guard lock(s_->mu);
    if (!s_->redirectedTo.empty()) effective = s_->redirectedTo;
    s_->status = static_cast<int>(status);
    auto code = std::to_string(status);
    if (!reason.empty()) {
      s_->statusText = code + " " + reason;
    } else if (auto phrase = statusPhrase(static_cast<int>(status)); !phrase.empty()) {
      s_->statusText = code + " " + std::string(phrase);
    } else {
      s_->statusText = code;
    }
    s_->headers = std::move(headers);
    s_->effectiveUrl = std::move(effective);
    s_->headDone = true;
    s_->cv.notify_all();
    return {};
  }

  Result<void> readBody() {
    std::vector<char> piece(kPiece);
    for (;;) {
      {
        // The reader is behind: wait until it makes room.
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return s_->abandoned || s_->pending() < s_->bufCap; });
        if (s_->abandoned) return fail(ErrCanceled);
      }
      // What has arrived, waiting for at least one byte, then no more than that:
      // a read of a whole piece may wait for the piece to fill.
      DWORD available = 0;
      auto q = onRequest([&](HINTERNET h) { return ::WinHttpQueryDataAvailable(h, &available); });
      if (!q) return fail(q.error());
      if (available == 0) return {};
      DWORD got = 0;
      auto r = onRequest([&](HINTERNET h) {
        return ::WinHttpReadData(h, piece.data(), std::min(available, kPiece), &got);
      });
      if (!r) return fail(r.error());
      if (got == 0) return {};
      std::lock_guard lock(s_->mu);
      if (s_->head > 0 && s_->head >= s_->buf.size() / 2) {
        s_->buf.erase(0, s_->head);
        s_->head = 0;
      }
      s_->buf.append(piece.data(), got);
      s_->cv.notify_all();
    }
  }

  std::shared_ptr<Shared> s_;
  Job job_;
};

}  // namespace

struct WinHttpTransfer final : Transfer {
  ~WinHttpTransfer() override { WinHttpTransfer::shutdown(); }

  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  std::string method;
  std::string url;  // as shown in errors
  Context ctx;
  std::optional<TimePoint> overallDeadline;
  std::optional<Duration> overallTimeout;
  std::optional<Duration> headerTimeout;
  // (status, statusText, headers, effectiveUrl: copies of the head, for the accessors)
  std::optional<Error> failed;  // sticky: every later read gives it
  bool closed = false;

  void shutdown() override {
    if (closed) return;
    closed = true;
    s->abandon();
  }

  Error requestError(const Error& inner) const {
    return Error(fmt::format("{} {} : {}", method, url, inner.message()), inner);
  }

  // The first limit that has passed, if any (`lock` held on s->mu).
  std::optional<Error> limitPassed(const Context* extra) const {
    if (ctx.done()) return ctx.err();
    if (extra != nullptr && extra->done()) return extra->err();
    auto now = Clock::now();
    if (!s->headDone && headerTimeout && s->sentAt && now >= *s->sentAt + *headerTimeout) {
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

  // Registrations that wake the waits below when `ctx` or `extra` ends. Taken
  // before the lock, and so dropped after it: a callback running at that moment
  // takes the lock itself.
  struct Watch {
    CancelRegistration ctxReg;
    CancelRegistration extraReg;
  };
  Watch watch(const Context* extra) const {
    auto wake = [sh = s] {
      std::lock_guard l(sh->mu);
      sh->cv.notify_all();
    };
    Watch w;
    w.ctxReg = ctx.onCancel(wake);
    if (extra != nullptr) w.extraReg = extra->onCancel(wake);
    return w;
  }

  // Waits, `lock` held on s->mu, until `ready()` or a limit passes.
  template <typename Ready>
  Result<void> wait(const Context* extra, std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (ready()) return {};
      if (auto err = limitPassed(extra)) return fail(*err);
      auto until = Clock::now() + kMaxWait;
      if (!s->headDone && headerTimeout && s->sentAt) {
        until = std::min(until, *s->sentAt + *headerTimeout);
      }
      if (overallDeadline) until = std::min(until, *overallDeadline);
      s->cv.wait_until(lock, until);
    }
  }

  Result<std::size_t> read(const Context* extra, char* out, std::size_t n) override {
    if (failed) return fail(*failed);
    if (closed) return fail("réponse déjà fermée");
    auto failWith = [&](const Error& e) {
      failed = requestError(wrap("lecture de la réponse : %w", e));
      return fail(*failed);
    };
    auto watching = watch(extra);
    std::unique_lock lock(s->mu);
    if (auto err = limitPassed(extra)) {
      lock.unlock();
      shutdown();
      return failWith(*err);
    }
    if (n == 0) return 0;
    auto r = wait(extra, lock, [&] { return s->pending() > 0 || s->bodyDone || s->failure; });
    if (!r) {
      lock.unlock();
      shutdown();
      return failWith(r.error());
    }
    if (s->pending() > 0) {
      std::size_t k = std::min(n, s->pending());
      std::memcpy(out, s->buf.data() + s->head, k);
      s->head += k;
      s->cv.notify_all();  // room for the worker
      return k;
    }
    if (s->failure) {
      Error e = *s->failure;
      lock.unlock();
      return failWith(e);
    }
    return 0;
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Client

Client::Client(ClientOptions options) : options_(std::move(options)) {
  auto pool = std::make_shared<detail::ConnectionPool>();
  if (options_.noProxy) {
    pool->session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    // The system's proxy (settings, then discovery); older systems: the settings.
    pool->session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
    if (pool->session == nullptr) {
      pool->session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    }
  }
  if (pool->session == nullptr) {
    pool->error = wrap("initialisation de WinHTTP : %w", lastWinhttpFailure());
  } else {
    // TLS 1.2 and later only.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    DWORD withTls13 = protocols | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!::WinHttpSetOption(pool->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &withTls13,
                            sizeof withTls13))
#endif
      ::WinHttpSetOption(pool->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof protocols);
  }
  pool_ = std::move(pool);
  if (!options_.extraCaFile.empty()) {
    // WinHTTP trusts the system's store only; an extra authority would need the
    // chain checked by hand. Refused rather than weakened.
    setupError_ = wrap("autorité de certification : %w",
                       Error("un fichier d'autorité en plus n'est pas pris en charge sous Windows"));
  }
}

Result<ClientResponse> Client::send(const Context& ctx, ClientRequest req) const {
  auto t = std::make_unique<detail::WinHttpTransfer>();
  t->method = req.method;
  t->url = detail::displayUrl(req.url);
  if (setupError_) return fail(t->requestError(*setupError_));
  if (auto r = detail::checkRequest(req); !r) return fail(t->requestError(r.error()));
  if (ctx.done()) return fail(t->requestError(ctx.err()));

  t->ctx = ctx;
  t->overallTimeout = options_.timeout;
  if (options_.timeout) t->overallDeadline = Clock::now() + *options_.timeout;
  t->headerTimeout = options_.responseHeaderTimeout;
  t->s->bufCap = std::max<std::size_t>(options_.bufferSize, 1);

  detail::Job job;
  job.pool = pool_;
  job.method = req.method;
  job.url = req.url;
  job.headers = std::move(req.headers);
  job.userAgent = options_.userAgent;
  job.connectTimeout = options_.connectTimeout;
  job.reuseConnections = options_.reuseConnections;
  const bool isGet = req.method == "GET";
  const bool isHead = req.method == "HEAD";
  if (isHead) {
    // A HEAD request carries no body.
    req.body.clear();
    req.bodyReader = nullptr;
  }
  if (req.bodyReader) {
    job.hasBody = true;
    job.reader = std::move(req.bodyReader);
    job.bodyLength = req.bodyLength < 0 ? -1 : req.bodyLength;
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    job.hasBody = true;
    job.body = std::move(req.body);
    job.bodyLength = static_cast<std::int64_t>(job.body.size());
  }
  // A redirect would have to send the body again, which a reader cannot.
  job.followRedirects = isGet && !job.hasBody && options_.followRedirects;

  try {
    std::thread([s = t->s, job = std::move(job)]() mutable {
      detail::Worker(std::move(s), std::move(job)).run();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(t->requestError(Error(fmt::format("échange impossible : {}", e.what()))));
  }

  auto watching = t->watch(nullptr);
  std::unique_lock lock(t->s->mu);
  auto r = t->wait(nullptr, lock, [&] { return t->s->headDone || t->s->failure.has_value(); });
  if (!r) {
    lock.unlock();
    t->shutdown();
    return fail(t->requestError(r.error()));
  }
  if (!t->s->headDone) {
    Error e = *t->s->failure;
    lock.unlock();
    return fail(t->requestError(e));
  }
  t->status = t->s->status;
  t->statusText = t->s->statusText;
  t->headers = t->s->headers;
  t->effectiveUrl = t->s->effectiveUrl;
  lock.unlock();
  return ClientResponse(std::move(t));
}

}  // namespace varlo::http
