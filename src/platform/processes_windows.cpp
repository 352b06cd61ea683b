// Processes on Windows: CreateProcessW with the argument list quoted as the C
// runtime splits it, standard streams through pipes read by a thread each, the end
// awaited on the process handle together with an event that the context's end sets.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/win32.h"
#include "platform/handle.h"
#include "platform/processes.h"

namespace varlo::platform {

namespace {

using namespace std::chrono_literals;

// How long the readers may go on after the program's end: a program that left a
// child of its own holding the streams does not hold the wait forever.
constexpr auto kDrainLimit = 5s;

// What the reader threads collect; shared with them, so a dropped process leaves
// them reading (and discarding) safely until the streams end.
struct Streams {
  std::mutex mu;
  std::condition_variable cv;
  std::string text[2];
  bool truncated = false;
  int running = 0;
  std::size_t cap = kDefaultOutputCap;
};

void readStream(std::shared_ptr<Streams> s, int index, HANDLE pipe) {
  Handle owned(pipe);
  char buf[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(owned.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
    std::lock_guard lock(s->mu);
    auto& t = s->text[index];
    std::size_t room = t.size() < s->cap ? s->cap - t.size() : 0;
    t.append(buf, std::min<std::size_t>(room, n));
    if (n > room) s->truncated = true;
  }
  std::lock_guard lock(s->mu);
  --s->running;
  s->cv.notify_all();
}

class WinProcess : public Process {
 public:
  WinProcess(Handle process, int pid, bool detached, std::shared_ptr<Streams> streams)
      : process_(std::move(process)), pid_(pid), detached_(detached), streams_(std::move(streams)) {}

  int pid() const override { return pid_; }

  Result<ExitStatus> wait(const Context& ctx, WaitOptions opts) override {
    if (detached_) return fail(ErrDetached);
    {
      std::lock_guard lock(mu_);
      if (status_) return *status_;
    }
    Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake) return fail(wrap("attente du processus : %w", win32::lastError()));
    auto reg = ctx.onCancel([h = wake.get()] { ::SetEvent(h); });
    std::optional<TimePoint> deadline;
    if (opts.limit) deadline = Clock::now() + *opts.limit;
    std::optional<Error> early;  // why the wait ended before the program

    for (;;) {
      DWORD timeout = INFINITE;
      if (!early && deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
      }
      HANDLE handles[2] = {process_.get(), wake.get()};
      DWORD r = ::WaitForMultipleObjects(early ? 1 : 2, handles, FALSE, timeout);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_FAILED) return fail(wrap("attente du processus : %w", win32::lastError()));
      early = r == WAIT_OBJECT_0 + 1 ? ctx.err() : ErrTimeout;
      if (!opts.killOnTimeout) {
        collect(false);
        return fail(*early);
      }
      if (!::TerminateProcess(process_.get(), 1) &&
          ::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
        return fail(wrap("arrêt du processus : %w", win32::lastError()));
      }
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      return fail(wrap("attente du processus : %w", win32::lastError()));
    }
    collect(true);
    std::lock_guard lock(mu_);
    status_ = ExitStatus{.code = static_cast<int>(code)};
    if (early) return fail(*early);
    return *status_;
  }

  Result<void> kill() override {
    if (detached_) return fail(ErrDetached);
    std::lock_guard lock(mu_);
    if (status_) return {};
    if (!::TerminateProcess(process_.get(), 1) &&
        ::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      return fail(wrap("arrêt du processus : %w", win32::lastError()));
    }
    return {};
  }

  std::optional<ExitStatus> exitStatus() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  const std::string& output() const override { return out_; }
  const std::string& errorOutput() const override { return err_; }
  bool truncated() const override { return truncated_; }

 private:
  // Copies what the readers have so far; after the program's end, first lets them
  // reach the end of the streams (within kDrainLimit).
  void collect(bool ended) {
    if (!streams_) return;
    std::unique_lock lock(streams_->mu);
    if (ended) {
      streams_->cv.wait_for(lock, kDrainLimit, [&] { return streams_->running == 0; });
    }
    out_ = streams_->text[0];
    err_ = streams_->text[1];
    truncated_ = streams_->truncated;
  }

  Handle process_;
  int pid_;
  bool detached_;
  std::shared_ptr<Streams> streams_;
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;
  std::string out_, err_;
  bool truncated_ = false;
};

// An inheritable handle on the NUL device.
Result<Handle> openNul(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(win32::lastError());
  return h;
}

// A pipe whose write end the program inherits; the read end stays ours.
Result<std::pair<Handle, Handle>> makePipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return fail(win32::lastError());
  Handle read(r), write(w);
  if (!::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0)) return fail(win32::lastError());
  return std::pair{std::move(read), std::move(write)};
}

// The environment block: this process's variables, those of `extra` replacing the
// ones of the same name (names compared without regard to letter case, as Windows
// does), each "NAME=value" ending with a zero, the block with another.
Result<std::wstring> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> vars;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : extra) {
    auto n = win32::widen(name);
    auto v = win32::widen(value);
    if (!n || !v) return fail(win32::ErrInvalidUtf8);
    names.push_back(*n);
    vars.push_back(*n + L"=" + *v);
  }
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      std::wstring_view var(p);
      auto eq = var.find(L'=', 1);  // "=C:=C:\..." entries start with "="
      std::wstring_view name = var.substr(0, eq);
      bool replaced = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
        return n.size() == name.size() &&
               ::CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(),
                                      static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      });
      if (!replaced) block.append(var).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& v : vars) block.append(v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

class SystemRunner : public ProcessRunner {
 public:
  Result<std::unique_ptr<Process>> start(const std::string& path,
                                         const std::vector<std::string>& args,
                                         const ProcessOptions& opts) override {
    auto failWith = [&](const Error& cause) { return fail(wrapf(cause, "{} : %w", path)); };
    if (opts.detached && opts.capture != Capture::kNone) {
      return fail(wrapf(ErrDetached, "{} : capture impossible, %w", path));
    }
    auto program = win32::widen(path);
    auto line = win32::widen(windowsCommandLine(path, args));
    if (!program || !line) return failWith(win32::ErrInvalidUtf8);
    std::wstring workDir;
    if (!opts.workDir.empty()) {
      auto w = win32::widen(opts.workDir);
      if (!w) return failWith(w.error());
      workDir = *w;
    }
    std::wstring env;
    if (!opts.env.empty()) {
      auto e = environmentWith(opts.env);
      if (!e) return failWith(e.error());
      env = std::move(*e);
    }

    // Standard input is empty; the outputs go to pipes or nowhere.
    auto in = openNul(false);
    if (!in) return failWith(in.error());
    Handle outRead, errRead, outWrite, errWrite;
    if (opts.capture == Capture::kNone) {
      auto nul = openNul(true);
      if (!nul) return failWith(nul.error());
      outWrite = std::move(*nul);
    } else {
      auto out = makePipe();
      if (!out) return failWith(out.error());
      outRead = std::move(out->first);
      outWrite = std::move(out->second);
      if (opts.capture == Capture::kSeparate) {
        auto err = makePipe();
        if (!err) return failWith(err.error());
        errRead = std::move(err->first);
        errWrite = std::move(err->second);
      }
    }
    HANDLE errTarget = errWrite ? errWrite.get() : outWrite.get();

    // Only these handles are inherited, so a program started meanwhile by another
    // thread never holds our pipes open.
    HANDLE inherit[3] = {in->get(), outWrite.get(), errWrite.get()};
    DWORD inheritCount = errWrite ? 3 : 2;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint8_t> attrStore(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      return failWith(win32::lastError());
    }
    struct AttrGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attrGuard{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                     inheritCount * sizeof(HANDLE), nullptr, nullptr)) {
      return failWith(win32::lastError());
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in->get();
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = errTarget;
    si.lpAttributeList = attrs;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (opts.hidden) {
      si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      si.StartupInfo.wShowWindow = SW_HIDE;
      flags |= CREATE_NO_WINDOW;
    }
    // Detached: a new process group without a console (0x208), not tied to ours.
    if (opts.detached) flags = (flags & ~CREATE_NO_WINDOW) | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;

    // A name without a folder is searched for as Windows does (the command line's
    // first word); a path is taken as it is.
    bool search = path.find_first_of("/\\") == std::string::npos;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(search ? nullptr : program->c_str(), line->data(), nullptr, nullptr, TRUE,
                          flags, env.empty() ? nullptr : env.data(),
                          workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi)) {
      return failWith(win32::lastError());
    }
    Handle process(pi.hProcess);
    ::CloseHandle(pi.hThread);
    // The program holds its own copies of the write ends; ours must go, or the
    // streams would never reach their end.
    outWrite.reset();
    errWrite.reset();

    std::shared_ptr<Streams> streams;
    if (opts.capture != Capture::kNone) {
      streams = std::make_shared<Streams>();
      streams->cap = opts.outputCap;
      streams->running = errRead ? 2 : 1;
      std::thread(readStream, streams, 0, outRead.release()).detach();
      if (errRead) std::thread(readStream, streams, 1, errRead.release()).detach();
    }
    int pid = static_cast<int>(pi.dwProcessId);
    if (opts.detached) process.reset();
    return std::unique_ptr<Process>(
        new WinProcess(std::move(process), pid, opts.detached, std::move(streams)));
  }

  Output run(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
             const ProcessOptions& opts) override {
    return runWith(*this, ctx, path, args, opts);
  }
};

}  // namespace

ProcessRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace varlo::platform
