// A small program for the process tests on Windows: what it does is its first
// argument.
//   args A B ...   prints each argument followed by "|"
//   exit N         ends with code N
//   streams        "out" on standard output, "err" on standard error
//   big N          N bytes "x" on standard output
//   env NAME       the variable's value
//   cwd            the current folder
//   sleep MS       waits, then ends with code 0
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  auto narrow = [](const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
  };
  if (argc < 2) return 100;
  std::string what = narrow(argv[1]);
  std::string arg = argc > 2 ? narrow(argv[2]) : "";
  if (what == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s|", narrow(argv[i]).c_str());
  } else if (what == "exit") {
    return std::atoi(arg.c_str());
  } else if (what == "streams") {
    std::fputs("out", stdout);
    std::fflush(stdout);
    std::fputs("err", stderr);
  } else if (what == "big") {
    std::string chunk(4096, 'x');
    for (long left = std::atol(arg.c_str()); left > 0; left -= 4096) {
      std::fwrite(chunk.data(), 1, left < 4096 ? left : 4096, stdout);
    }
  } else if (what == "env" && argc > 2) {
    const wchar_t* v = ::_wgetenv(argv[2]);
    std::fputs(v ? narrow(v).c_str() : "(none)", stdout);
  } else if (what == "cwd") {
    wchar_t buf[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, buf);
    std::fputs(narrow(buf).c_str(), stdout);
  } else if (what == "sleep") {
    ::Sleep(static_cast<DWORD>(std::atol(arg.c_str())));
  } else {
    return 101;
  }
  return 0;
}
