// Windows side of the server: files by HANDLE (opened with every sharing flag, read
// at an offset with ReadFile), keep-alive probes. There is no sendfile here: file
// slices go out in 64 KiB reads.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <climits>

#include "base/win32.h"
#include "net/http_server_internal.h"
#include "net/socket.h"

// Older MinGW-w64 headers lack it (Windows 10 1703 and later know it).
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace varlo::http::detail {

namespace {

SysTime fromFileTime(const FILETIME& ft) {
  // 100 ns steps since 1601-01-01.
  constexpr std::uint64_t kEpochDiff = 116444736000000000ULL;
  std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  auto since1970 = static_cast<std::int64_t>(t) - static_cast<std::int64_t>(kEpochDiff);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(since1970)));
}

}  // namespace

Result<net::NativeFile> openFileForRead(const std::string& path) {
  auto wide = win32::widen(path);
  if (!wide) return fail(wide.error());
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError());
  return h;
}

void closeFile(net::NativeFile file) {
  ::CloseHandle(file);
}

Result<FileStat> statFile(net::NativeFile file) {
  HANDLE h = file;
  BY_HANDLE_FILE_INFORMATION info;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) {
    return fail(win32::lastError(ERROR_INVALID_HANDLE));
  }
  FileStat out;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                ::GetFileType(h) == FILE_TYPE_DISK;
  out.modified = fromFileTime(info.ftLastWriteTime);
  return out;
}

Result<std::size_t> readFileAt(net::NativeFile file, std::span<char> buf, std::uint64_t offset) {
  HANDLE h = file;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return fail(win32::lastError(ERROR_INVALID_HANDLE));
  }
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  auto want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(h, buf.data(), want, &got, &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(win32::lastError(err));
  }
  return static_cast<std::size_t>(got);
}

Result<bool> sendFileToSocket(std::intptr_t, net::NativeFile, std::uint64_t, std::uint64_t,
                              const std::function<Result<void>()>&) {
  return false;
}

Result<void> waitSocket(std::intptr_t sock, bool write, Deadline deadline, const Context& abort) {
  auto r = net::detail::waitReady(abort, static_cast<net::NativeSocket>(sock), write, deadline);
  if (!r && isError(r.error(), ErrTimeout)) return fail(ErrTimeout);
  return r;
}

void enableKeepAlive(std::intptr_t sock) {
  auto s = static_cast<SOCKET>(sock);
  BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // Idle time and interval; the number of probes is the system's (10 by default).
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = kKeepAliveIdleSeconds * 1000;
  ka.keepaliveinterval = kKeepAliveIntervalSeconds * 1000;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  // Newer systems also take the count of probes.
  DWORD count = kKeepAliveProbes;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count),
                     sizeof count);
}

std::uint64_t descriptorLimit() {
  return 0;  // no such limit: the server takes the highest cap
}

void ignoreBrokenPipe() {}  // no such signal

}  // namespace varlo::http::detail
