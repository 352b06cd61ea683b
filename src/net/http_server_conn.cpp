// The connection loop: parses requests with Beast, hands them to the handler with a
// body reader and a response writer, and decides whether the connection lives on.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "base/text.h"
#include "net/http_server_internal.h"

namespace varlo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

const Error ErrBodyTooLarge("corps de la requête trop grand");
const Error ErrClientGone("connexion fermée par le client");
const Error ErrBadBody("corps de la requête invalide");
const Error ErrServerClosed("serveur arrêté");
const Error ErrBodyNotAllowed("réponse sans corps");
const Error ErrContentLength("réponse plus longue que sa Content-Length");

namespace {

// Header names and values must not break the header block: CR, LF and NUL become
// blanks (a value could come from a request or a file name).
std::string cleanHeaderText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::optional<std::uint64_t> parseUint(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace detail {

namespace {

// Beast reads through this: a synchronous stream over our transport, with the
// deadline of the current phase (header, body).
class BeastStream {
 public:
  explicit BeastStream(Transport& t) : t_(t) {}

  void setDeadline(Deadline d) { deadline_ = d; }
  // The transport's error behind the last failed read.
  const std::optional<Error>& lastError() const { return lastError_; }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = t_.readSome(std::span(static_cast<char*>(b.data()), b.size()), deadline_);
      if (!n) {
        lastError_ = n.error();
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      if (*n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);  // never used: Beast's calls here take an ec
    return n;
  }

 private:
  Transport& t_;
  Deadline deadline_;
  std::optional<Error> lastError_;
};

std::optional<TimePoint> minDeadline(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

constexpr std::size_t kWriteBufferSize = 4096;
// A body the handler left unread is read and dropped up to this size so the
// connection can serve its next request; a longer one closes the connection.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool bodyAllowedFor(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// The answer being written on a connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Transport& t, const ServerOptions& opt, ConnControl& ctl, bool head, int version,
             bool requestClose, CancelFunc cancel)
      : t_(t),
        opt_(opt),
        ctl_(ctl),
        head_(head),
        version_(version),
        close_(requestClose),
        keepAliveRequested_(!requestClose),
        cancel_(std::move(cancel)) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (statusSet_) return;
    if (status < 100 || status > 999) status = 500;
    statusSet_ = true;
    status_ = status;
  }

  int status() const override { return status_; }
  bool wroteHeader() const override { return statusSet_; }

  Result<void> write(std::string_view data) override {
    if (failed_) return fail(*failed_);
    writeHeader(200);
    if (!bodyAllowedFor(status_)) return fail(ErrBodyNotAllowed);
    if (auto limit = declaredLength(); limit && written_ + data.size() > *limit) {
      return fail(ErrContentLength);
    }
    written_ += data.size();
    if (head_) return {};
    if (buf_.size() + data.size() <= kWriteBufferSize) {
      buf_.append(data);
      return {};
    }
    if (!headerSent_) {
      if (auto r = commit(false); !r) return r;
    }
    std::array<std::string_view, 2> parts{buf_, data};
    auto r = sendBody(parts);
    buf_.clear();
    return r;
  }

  Result<void> writeFile(net::NativeFile file, std::uint64_t offset,
                         std::uint64_t length) override {
    if (failed_) return fail(*failed_);
    writeHeader(200);
    if (!bodyAllowedFor(status_)) return fail(ErrBodyNotAllowed);
    if (head_) {
      if (auto limit = declaredLength(); limit && written_ + length > *limit) {
        return fail(ErrContentLength);
      }
      written_ += length;
      return {};
    }
    if (!headerSent_) {
      if (auto r = commit(false); !r) return r;
    }
    if (chunked_ || length == 0) return ResponseWriter::writeFile(file, offset, length);
    if (declared_ && written_ + length > *declared_) return fail(ErrContentLength);
    if (auto r = flushBuffer(); !r) return r;
    auto sent = t_.sendFile(file, offset, length, opt_.writeTimeout);
    if (!sent) return failWith(sent.error());
    if (!*sent) return ResponseWriter::writeFile(file, offset, length);
    written_ += length;
    return {};
  }

  Result<void> flush() override {
    if (failed_) return fail(*failed_);
    writeHeader(200);
    if (!headerSent_) {
      if (auto r = commit(false); !r) return r;
    }
    return flushBuffer();
  }

  // Called once the handler returned: sends what is left and ends the body.
  void finish() {
    if (failed_) return;
    writeHeader(200);
    if (!headerSent_ && !commit(true)) return;
    if (!flushBuffer()) return;
    if (chunked_) {
      std::array<std::string_view, 1> end{"0\r\n\r\n"};
      if (auto r = writeAll(t_, end, opt_.writeTimeout); !r) {
        (void)failWith(r.error());  // the connection closes below
        return;
      }
    }
    if (!head_ && bodyAllowedFor(status_) && declared_ && written_ < *declared_) {
      // The peer waits for bytes that will never come: only closing tells it.
      close_ = true;
    }
  }

  // Answers "Expect: 100-continue" unless the answer has started.
  Result<void> sendContinue() {
    if (headerSent_ || failed_) return {};
    std::array<std::string_view, 1> msg{kContinue};
    if (auto r = writeAll(t_, msg, opt_.writeTimeout); !r) return failWith(r.error());
    return {};
  }

  bool mustClose() const { return close_ || failed_.has_value(); }
  void setClose() { close_ = true; }
  bool headerSent() const { return headerSent_; }
  bool failedWrite() const { return failed_.has_value(); }

 private:
  std::optional<std::uint64_t> declaredLength() const {
    if (headerSent_) return declared_;
    if (!bodyAllowedFor(status_)) return std::nullopt;
    if (auto cl = headers_.find("Content-Length")) return parseUint(*cl);
    return std::nullopt;
  }

  Result<void> failWith(const Error& e) {
    failed_ = e;
    close_ = true;
    cancel_();
    return fail(e);
  }

  Result<void> commit(bool final) {
    headerSent_ = true;
    bool bodyAllowed = bodyAllowedFor(status_);
    headers_.remove("Transfer-Encoding");
    std::optional<std::uint64_t> cl;
    if (auto v = headers_.find("Content-Length")) {
      cl = parseUint(*v);
      if (!cl) headers_.remove("Content-Length");
    }
    if (!bodyAllowed) {
      if (status_ != 304) headers_.remove("Content-Length");
    } else if (cl) {
      declared_ = cl;
    } else if (final) {
      if (!head_ || written_ > 0) {
        headers_.set("Content-Length", std::to_string(written_));
        declared_ = written_;
      }
    } else if (head_) {
      // No body follows; nothing to announce.
    } else if (version_ >= 11) {
      chunked_ = true;
      headers_.set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
    }
    if (ctl_.closing()) close_ = true;
    for (const auto& v : headers_.values("Connection")) {
      if (v.find("close") != std::string::npos) close_ = true;
    }
    headers_.remove("Connection");
    if (close_) {
      headers_.set("Connection", "close");
    } else if (version_ < 11 && keepAliveRequested_) {
      headers_.set("Connection", "keep-alive");
    }
    if (!headers_.has("Date"))
      headers_.set("Date", formatHttpDate(std::chrono::system_clock::now()));

    std::string block = fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    for (const auto& [name, value] : headers_) {
      if (name.empty()) continue;
      block += cleanHeaderText(name);
      block += ": ";
      block += cleanHeaderText(value);
      block += "\r\n";
    }
    block += "\r\n";
    headBlock_ = std::move(block);
    return {};
  }

  // Sends the header block (once) with the buffered body bytes.
  Result<void> flushBuffer() {
    std::array<std::string_view, 1> parts{buf_};
    auto r = sendBody(parts);
    buf_.clear();
    return r;
  }

  Result<void> sendBody(std::span<const std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    std::vector<std::string_view> out;
    out.reserve(parts.size() + 3);
    if (!headBlock_.empty()) out.push_back(headBlock_);
    std::string chunkHead;
    if (chunked_ && total > 0) {
      chunkHead = fmt::format("{:x}\r\n", total);
      out.push_back(chunkHead);
    }
    for (auto p : parts) out.push_back(p);
    if (chunked_ && total > 0) out.push_back("\r\n");
    auto r = writeAll(t_, out, opt_.writeTimeout);
    headBlock_.clear();
    if (!r) return failWith(r.error());
    return {};
  }

  Transport& t_;
  const ServerOptions& opt_;
  ConnControl& ctl_;
  bool head_;
  int version_;
  bool close_;
  bool keepAliveRequested_;
  CancelFunc cancel_;

  Headers headers_;
  int status_ = 200;
  bool statusSet_ = false;
  bool headerSent_ = false;
  bool chunked_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string buf_;
  std::string headBlock_;
  std::optional<Error> failed_;
};

// The request body as it comes off the connection.
class ConnBody : public BodySource {
 public:
  ConnBody(Parser& parser, beast::flat_buffer& buffer, BeastStream& stream, ConnWriter& writer,
           bool expectContinue, Deadline deadline, Duration idleTimeout, CancelFunc cancel)
      : parser_(parser),
        buffer_(buffer),
        stream_(stream),
        writer_(writer),
        expectContinue_(expectContinue),
        deadline_(deadline),
        idleTimeout_(idleTimeout),
        cancel_(std::move(cancel)) {}

  // Bounds every read from now on by `d` too (the drain after the answer).
  void limitTo(Deadline d) { deadline_ = minDeadline(deadline_, d); }

  Result<std::size_t> read(std::span<char> buf) override {
    if (failed_) return fail(*failed_);
    if (parser_.is_done() || buf.empty()) return 0;
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (auto r = writer_.sendContinue(); !r) return failWith(r.error());
    }
    // The whole body within its deadline, and no long silence in between.
    stream_.setDeadline(minDeadline(deadline_, deadlineAfter(idleTimeout_)));
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      beast::error_code ec;
      try {
        bhttp::read_some(stream_, buffer_, parser_, ec);
      } catch (const std::exception&) {
        // Beast throws for a trailer field it cannot store (over 64 KiB).
        return failWith(ErrBadBody);
      }
      std::size_t n = buf.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (stream_.lastError()) return failWith(*stream_.lastError());
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == boost::asio::error::eof) {
          return failWith(ErrClientGone);
        }
        return failWith(ErrBadBody);
      }
      if (n > 0) return n;
      if (parser_.is_done()) return 0;
    }
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_.has_value(); }
  // True when the client may hold the body back until told to send it.
  bool waitingForContinue() const { return expectContinue_ && !continueSent_; }

 private:
  Result<std::size_t> failWith(const Error& e) {
    failed_ = e;
    if (isError(e, ErrClientGone) || isError(e, ErrServerClosed)) cancel_();
    return fail(e);
  }

  Parser& parser_;
  beast::flat_buffer& buffer_;
  BeastStream& stream_;
  ConnWriter& writer_;
  bool expectContinue_;
  bool continueSent_ = false;
  Deadline deadline_;
  Duration idleTimeout_;
  CancelFunc cancel_;
  std::optional<Error> failed_;
};

// Closing a socket with unread input sends a reset, which can destroy the answer
// before the client reads it. So the sending side is closed first and the input read
// and dropped for a moment, as Go's server does.
constexpr Duration kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

void lingeringClose(Transport& t) {
  t.closeWrite();
  auto deadline = Clock::now() + kLingerTime;
  std::array<char, 16 * 1024> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto n = t.readSome(scratch, deadline);
    if (!n || *n == 0) break;
    dropped += *n;
  }
}

// Answers a request the connection loop refuses on its own; the connection closes.
void writeRefusal(Transport& t, const ServerOptions& opt, int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reasonPhrase(status), text.size(), text);
  std::array<std::string_view, 1> parts{msg};
  if (writeAll(t, parts, opt.writeTimeout)) lingeringClose(t);
}

// A request turned away before its handler: the status and text answered, or a
// connection closed without an answer (status 0).
struct Refusal {
  int status = 0;
  std::string_view text;
};

// awaitRequest waits until `buffer` holds the start of the next request; false when
// the peer closed or nothing came before `idle`.
bool awaitRequest(Transport& t, beast::flat_buffer& buffer, Deadline idle) {
  if (buffer.size() != 0) return true;
  auto n = t.readSome(std::span(static_cast<char*>(buffer.prepare(4096).data()), 4096), idle);
  if (!n || *n == 0) return false;
  buffer.commit(*n);
  return true;
}

// readHeader reads the header block into `parser` before `deadline`; the refusal
// when it cannot.
std::optional<Refusal> readHeader(BeastStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                  const ServerOptions& opt, Deadline deadline) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opt.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(boost::none);  // the cap is the request's, counted by Request::read
  stream.setDeadline(deadline);
  beast::error_code ec;
  try {
    bhttp::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // Beast stores one field in at most 64 KiB and throws for a longer one.
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
  if (!ec) return std::nullopt;
  if (ec == bhttp::error::header_limit) return Refusal{431, "431 Request Header Fields Too Large"};
  if (ec == bhttp::error::bad_version) return Refusal{505, "505 HTTP Version Not Supported"};
  if (!stream.lastError() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return Refusal{400, "400 Bad Request"};
  }
  return Refusal{};
}

// A request read up to its body, ready for the handler.
struct StartedRequest {
  std::optional<Request> req;
  int version = 11;
  bool expectContinue = false;
  Refusal refusal;  // when there is no request
};

// startRequest checks the version, Host and Expect of the header block and builds
// the request with its fields and addresses.
StartedRequest startRequest(Parser& parser, const Transport& t) {
  StartedRequest out;
  auto& msg = parser.get();
  out.version = static_cast<int>(msg.version());
  if (out.version / 10 != 1) {
    out.refusal = {505, "505 HTTP Version Not Supported"};
    return out;
  }
  auto req = RequestBuilder::start(std::string(msg.method_string()), std::string(msg.target()),
                                   out.version);
  if (!req) {
    out.refusal = {400, "400 Bad Request"};
    return out;
  }
  Headers headers;
  for (const auto& f : msg) {
    headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                std::string_view(f.value().data(), f.value().size()));
  }
  if (out.version >= 11 && !headers.has("Host")) {
    out.refusal = {400, "400 Bad Request: missing required Host header"};
    return out;
  }
  if (auto e = headers.find("Expect")) {
    if (!equalFold(*e, "100-continue")) {
      out.refusal = {417, "417 Expectation Failed"};
      return out;
    }
    out.expectContinue = out.version >= 11;
  }
  RequestBuilder::setHeaders(*req, std::move(headers));
  RequestBuilder::setAddresses(*req, t.remote(), t.local());
  out.req.emplace(std::move(*req));
  return out;
}

// runHandler runs the handler; one that throws gets a 500 when nothing was sent yet,
// and the connection closes after it.
void runHandler(const Handler& handler, Request& req, ConnWriter& writer, const ServerOptions& opt,
                const log::Logger& logf) {
  try {
    handler(req, writer);
  } catch (const std::exception& e) {
    if (!opt.logPrefix.empty()) logf("handler failed on {}: {}", req.path(), e.what());
    if (!writer.wroteHeader()) (void)writeText(writer, 500, "500 Internal Server Error\n");
    writer.setClose();
  } catch (...) {
    if (!opt.logPrefix.empty()) logf("handler failed on {}", req.path());
    if (!writer.wroteHeader()) (void)writeText(writer, 500, "500 Internal Server Error\n");
    writer.setClose();
  }
}

// finishRequest sends the end of the answer, then reads and drops what is left of
// the body (a little of it, for a short while) so the next request can follow. True
// when the connection lives on.
bool finishRequest(Transport& t, ConnControl& ctl, ConnWriter& writer, ConnBody& body,
                   const Parser& parser, const ServerOptions& opt, const CancelFunc& cancel) {
  bool bodyDone = body.done();
  bool drain = !bodyDone && !body.failed() && !body.waitingForContinue() && !writer.mustClose() &&
               opt.drainTimeout > Duration::zero();
  if (!bodyDone && !drain) writer.setClose();
  writer.finish();
  if (drain && !writer.failedWrite()) {
    std::array<char, 16 * 1024> scratch;
    std::uint64_t dropped = 0;
    body.limitTo(deadlineAfter(opt.drainTimeout));
    while (dropped <= kMaxDrainBytes) {
      auto n = body.read(scratch);
      if (!n || *n == 0) break;
      dropped += *n;
    }
    bodyDone = body.done();
  }
  if (!bodyDone) writer.setClose();
  bool keep = !writer.mustClose() && parser.keep_alive() && !ctl.closing();
  cancel();  // the request's context ends with its answer
  // Unread input would turn the close into a reset that can destroy the answer.
  bool drainCut = drain && !bodyDone;
  if (!keep && !bodyDone && (drainCut || !body.failed()) && !writer.failedWrite()) {
    lingeringClose(t);
  }
  return keep;
}

}  // namespace

void serveConnection(Transport& t, ConnControl& ctl, const Handler& handler,
                     const ServerOptions& opt, const Context& serverCtx, TimePoint connStart) {
  log::Logger logf(opt.logPrefix);
  beast::flat_buffer buffer;  // kept across requests: it may hold the next one's start
  BeastStream stream(t);
  bool first = true;
  for (;;) {
    // Waiting for the next request is the idle time; its first byte starts the
    // header timer. The first request's header timer starts with the connection.
    Deadline idle =
        first ? Deadline(connStart + opt.readHeaderTimeout) : deadlineAfter(opt.idleTimeout);
    if (!awaitRequest(t, buffer, idle)) return;
    if (!ctl.beginRequest()) return;
    Deadline headerDeadline =
        first ? Deadline(connStart + opt.readHeaderTimeout) : deadlineAfter(opt.readHeaderTimeout);
    first = false;

    Parser parser;
    auto refused = readHeader(stream, buffer, parser, opt, headerDeadline);
    std::optional<StartedRequest> started;
    if (!refused) {
      started.emplace(startRequest(parser, t));
      if (!started->req) refused = started->refusal;
    }
    if (refused) {
      if (refused->status != 0) writeRefusal(t, opt, refused->status, refused->text);
      ctl.endRequest();
      return;
    }
    Request& req = *started->req;

    auto [reqCtx, cancel] = withCancel(serverCtx);
    RequestBuilder::setContext(req, reqCtx);
    bool head = req.method() == "HEAD";
    ConnWriter writer(t, opt, ctl, head, started->version, !parser.keep_alive(), cancel);
    Deadline bodyDeadline = deadlineAfter(opt.bodyReadTimeout);
    std::optional<std::uint64_t> length;
    if (!parser.chunked()) length = parser.content_length().value_or(0);
    // The connection keeps its own hold on the body: a guard may replace the
    // request's (resetBody) and the rest must still be drained from here.
    auto body = std::make_shared<ConnBody>(parser, buffer, stream, writer, started->expectContinue,
                                           bodyDeadline, opt.bodyIdleTimeout, cancel);
    RequestBuilder::setBody(req, body, length);
    req.setBodyLimit(opt.maxBodyBytes);

    runHandler(handler, req, writer, opt, logf);
    bool keep = finishRequest(t, ctl, writer, *body, parser, opt, cancel);
    ctl.endRequest();
    if (!keep) return;
  }
}

}  // namespace detail

namespace {

// A connection whose input is a text, for the fuzzer and parser tests.
class TextTransport : public detail::Transport {
 public:
  explicit TextTransport(std::string_view in) : in_(in) {}
  Result<std::size_t> readSome(std::span<char> buf, detail::Deadline) override {
    // Small pieces, so that every parser state sees a boundary.
    std::size_t n = std::min({buf.size(), in_.size(), std::size_t{97}});
    std::copy_n(in_.data(), n, buf.data());
    in_.remove_prefix(n);
    return n;
  }
  Result<std::size_t> writeSome(std::span<const std::string_view> bufs, detail::Deadline) override {
    std::size_t n = 0;
    for (auto b : bufs) {
      out_.append(b);
      n += b.size();
    }
    return n;
  }
  Endpoint remote() const override { return {"127.0.0.1", 40000}; }
  Endpoint local() const override { return {"127.0.0.1", 80}; }
  std::string takeOutput() { return std::move(out_); }

 private:
  std::string_view in_;
  std::string out_;
};

class NoControl : public detail::ConnControl {
 public:
  bool beginRequest() override { return true; }
  void endRequest() override {}
  bool closing() const override { return false; }
};

}  // namespace

std::string serveBytes(std::string_view input, const Handler& handler, ServerOptions options) {
  TextTransport t(input);
  NoControl ctl;
  detail::serveConnection(t, ctl, handler, options, options.baseContext, Clock::now());
  return t.takeOutput();
}

}  // namespace varlo::http
