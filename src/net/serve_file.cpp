/*
 * Turns an open file into an HTTP answer. The path overload opens the file and passes it to the
 * handle overload, which gathers the file's facts and the request's conditions, lets
 * planFileResponse decide, then sends the headers and each planned piece in order. Pieces taken
 * from the file go through ResponseWriter::writeFile, which copies them by reads at explicit
 * offsets.
 */
#include "net/serve_file.h"

#include <algorithm>
#include <random>
#include <vector>

#include "net/http_server_internal.h"

namespace varlo::http {

namespace {

// Size of the reads that copy a file when sendfile cannot.
constexpr std::uint64_t kFileChunk = 64 * 1024;
// Content sniffing looks at this many bytes at most.
constexpr std::size_t kSniffLength = 512;

std::string randomBoundary() {
  // Unpredictable enough that no file holds it by accident; not a secret.
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each digit carries 4 bits, so 30 of them give up to 120 bits.
  for (int i = 0; i < 30; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

}  // namespace

Result<void> ResponseWriter::writeFile(net::NativeFile file, std::uint64_t offset,
                                       std::uint64_t length) {
  // A zero length gives an empty buffer and skips the loop. A slice of 100000 bytes takes a read
  // of 65536, then one of 34464, if no read comes back short.
  std::vector<char> buf(static_cast<std::size_t>(std::min(length, kFileChunk)));
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    auto n = detail::readFileAt(file, std::span(buf.data(), want), offset);
    if (!n) return fail(wrap("lecture du fichier : %w", n.error()));
    // Zero bytes read would move neither offset nor length, so without this exit the loop would
    // not end.
    if (*n == 0) return fail("lecture du fichier : fichier plus court que prévu");
    if (auto r = write(std::string_view(buf.data(), *n)); !r) return r;
    offset += *n;
    length -= *n;
  }
  return {};
}

Result<void> serveFile(Request& req, ResponseWriter& w, net::NativeFile file, std::string_view name,
                       std::optional<SysTime> modified) {
  auto st = detail::statFile(file);
  if (!st) return fail(wrap("fichier : %w", st.error()));
  if (!st->regular) return fail("fichier : pas un fichier ordinaire");

  FileFacts facts;
  facts.size = st->size;
  facts.modified = modified.value_or(st->modified);
  if (auto preset = w.header().find("Content-Type")) {
    facts.contentType = *preset;
  } else {
    std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(kSniffLength, st->size)),
                      '\0');
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until the sample is full or the file ends;
    // the resize then drops the unread padding before sniffing.
    while (got < first.size()) {
      auto n = detail::readFileAt(file, std::span(first.data() + got, first.size() - got), got);
      if (!n) return fail(wrap("fichier : %w", n.error()));
      if (*n == 0) break;
      got += *n;
    }
    first.resize(got);
    facts.contentType = contentTypeFor(name, first);
  }

  FileRequest fr;
  fr.method = req.method();
  fr.range = req.header("Range");
  fr.ifModifiedSince = req.header("If-Modified-Since");
  fr.ifUnmodifiedSince = req.header("If-Unmodified-Since");
  fr.ifRange = req.header("If-Range");
  auto plan = planFileResponse(fr, facts, randomBoundary());

  if (plan.status == 304) {
    // A 304 describes the cached copy: no body headers of its own.
    w.header().remove("Content-Type");
    w.header().remove("Content-Length");
  }
  for (const auto& [k, v] : plan.headers) w.header().set(k, v);
  w.writeHeader(plan.status);
  for (const auto& piece : plan.body) {
    auto r = piece.fromFile ? w.writeFile(file, piece.offset, piece.length) : w.write(piece.text);
    if (!r) return r;
  }
  return w.flush();
}

Result<void> serveFile(Request& req, ResponseWriter& w, const std::string& path) {
  auto file = detail::openFileForRead(path);
  if (!file) return fail(wrap("ouverture du fichier : %w", file.error()));
  auto r = serveFile(req, w, *file, path);
  // The result is held in r so that the file is closed after a failed answer too.
  detail::closeFile(*file);
  return r;
}

}  // namespace varlo::http
