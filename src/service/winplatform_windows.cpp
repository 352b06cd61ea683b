// winPlatform's Windows parts: the process list from a toolhelp snapshot, the client
// started in the console session's user session (WTS token, the user's environment
// block, CreateProcessAsUserW on winsta0\default), and Authenticode through
// WinVerifyTrustEx with the signer's name from the embedded signature. The system
// DLLs are loaded from the system folder only.
#include <windows.h>

#include <softpub.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <wtsapi32.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/text.h"
#include "base/win32.h"
#include "platform/handle.h"
#include "platform/system_dll.h"
#include "service/winplatform.h"

namespace varlo::service::os {

namespace {

// A system function that could not be loaded, as the error of the call.
Error missing(const char* name) {
  // The text reads as name, then cause, so a caller that wraps it, as launchApp does, still shows
  // which function was absent.
  return errorf("{} : {}", name, win32::lastError(ERROR_PROC_NOT_FOUND));
}

}  // namespace

// Compares bare file names, without folder, ignoring case, so the name passed in must carry its
// extension. False means either that no process matched or that the snapshot could not be taken; a
// caller cannot tell the two apart.
bool processRunning(std::string_view name) {
  platform::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W e{};
  // Process32FirstW refuses the structure unless its size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (equalFold(win32::narrow(e.szExeFile), name)) return true;
  }
  return false;
}

std::string appFileName() {
  return "Varlo.exe";
}

// Goes from the console session to its user's token, then to the environment block, then to the
// new process. WTSQueryUserToken works only for a caller running as LocalSystem, so this fails in
// an ordinary user process. It returns once the process is created and does not wait for the
// client to start up or end.
Result<void> launchApp(const WinPlatformOptions&, const std::string& exe, const std::string& dir) {
  using ConsoleFn = DWORD WINAPI();
  using TokenFn = BOOL WINAPI(ULONG, PHANDLE);
  using EnvFn = BOOL WINAPI(LPVOID*, HANDLE, BOOL);
  using FreeEnvFn = BOOL WINAPI(LPVOID);
  // The four lookups are judged apart: the first two are required and each has its own error
  // below, while a missing environment function does not stop the launch.
  auto* activeConsole =
      platform::systemProc<ConsoleFn>(L"kernel32.dll", "WTSGetActiveConsoleSessionId");
  auto* queryToken = platform::systemProc<TokenFn>(L"wtsapi32.dll", "WTSQueryUserToken");
  auto* createEnv = platform::systemProc<EnvFn>(L"userenv.dll", "CreateEnvironmentBlock");
  auto* destroyEnv = platform::systemProc<FreeEnvFn>(L"userenv.dll", "DestroyEnvironmentBlock");

  if (activeConsole == nullptr) return fail(missing("WTSGetActiveConsoleSessionId"));
  DWORD session = activeConsole();
  // WTSGetActiveConsoleSessionId gives this value when no session is attached to the console, for
  // instance while sessions are being switched.
  if (session == 0xFFFFFFFF) return fail(kMsgNoSession);
  if (queryToken == nullptr) return fail(wrap("session utilisateur : %w", missing("WTSQueryUserToken")));
  HANDLE raw = nullptr;
  // A console session may exist with nobody signed in, as at the sign-in screen; there is then no
  // user token and the call fails here.
  if (!queryToken(session, &raw)) return fail(wrap("session utilisateur : %w", win32::lastError()));
  platform::Handle token(raw);

  // The user's own environment, without the service's; without it the client gets
  // the service's environment.
  void* env = nullptr;
  // FALSE keeps the calling process's variables out of the block. After a failure env is set back
  // to null, which CreateProcessAsUserW takes as "use the caller's environment".
  if (createEnv == nullptr || !createEnv(&env, token.get(), FALSE)) env = nullptr;
  // Frees the block on each return below, and only after CreateProcessAsUserW has read it. A null
  // env makes it do nothing.
  struct EnvFree {
    FreeEnvFn* destroy;
    void* env;
    ~EnvFree() {
      if (env != nullptr && destroy != nullptr) destroy(env);
    }
  } envFree{destroyEnv, env};

  auto wexe = win32::widen(exe);
  if (!wexe) return fail(wexe.error());
  auto wdir = win32::widen(dir);
  if (!wdir) return fail(wdir.error());
  // No application name is passed, so Windows takes the program from the first word of this line.
  // The quotes keep a path such as C:\Program Files\x.exe in one piece. The string must be
  // writable, because CreateProcessAsUserW may modify its buffer.
  std::wstring cmd = L"\"" + *wexe + L"\" --updated";
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Names the interactive desktop explicitly; a null value would let the client inherit the
  // service's own window station, where the user would not see it. The string must live until the
  // call.
  si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  // The Unicode flag must match the block made by CreateEnvironmentBlock, which holds wide
  // characters. No handles are inherited.
  if (!::CreateProcessAsUserW(token.get(), nullptr, cmd.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT, env, wdir->c_str(), &si, &pi)) {
    return fail(wrapf(win32::lastError(), "démarrage de {} : %w", exe));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Result<void> verifySignature(platform::ProcessRunner&, const WinPlatformOptions&,
                             const std::string& path) {
  using VerifyFn = LONG WINAPI(HWND, GUID*, LPVOID);
  auto* verify = platform::systemProc<VerifyFn>(L"wintrust.dll", "WinVerifyTrustEx");
  if (verify == nullptr) return fail(missing("WinVerifyTrustEx"));
  auto wpath = win32::widen(path);
  if (!wpath) return fail(wpath.error());

  // data points to file, and file points to the text of wpath, so all three must stay alive until
  // the closing call has returned.
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wpath->c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // Verifying leaves a state handle inside data, so the closing call has to receive this same
  // structure.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  HWND window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  // The result is kept in its own variable because the closing call returns one too, which is
  // ignored.
  LONG status = verify(window, &action, &data);
  // The verification state is released whatever the verification gave.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)verify(window, &action, &data);
  // The returned status is itself the error code. A file without a signature gives
  // TRUST_E_NOSIGNATURE, 0x800B0100, which is negative as a LONG; the cast restores the unsigned
  // code.
  if (status != 0) return fail(win32::lastError(static_cast<std::uint32_t>(status)));
  return {};
}

// Opens the embedded PKCS #7 message, takes the signer's certificate information from it, finds
// the matching certificate in the store that came with the message, and reads its display name. It
// does not judge whether the signature is valid; that is the work of verifySignature.
Result<std::string> signerName(platform::ProcessRunner&, const WinPlatformOptions&,
                               const std::string& path) {
  using QueryFn = BOOL WINAPI(DWORD, const void*, DWORD, DWORD, DWORD, DWORD*, DWORD*, DWORD*,
                              HCERTSTORE*, HCRYPTMSG*, const void**);
  using GetParamFn = BOOL WINAPI(HCRYPTMSG, DWORD, DWORD, void*, DWORD*);
  using MsgCloseFn = BOOL WINAPI(HCRYPTMSG);
  using FindFn = PCCERT_CONTEXT WINAPI(HCERTSTORE, DWORD, DWORD, DWORD, const void*,
                                       PCCERT_CONTEXT);
  using NameFn = DWORD WINAPI(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);
  using FreeCertFn = BOOL WINAPI(PCCERT_CONTEXT);
  using StoreCloseFn = BOOL WINAPI(HCERTSTORE, DWORD);
  const wchar_t* dll = L"crypt32.dll";
  auto* query = platform::systemProc<QueryFn>(dll, "CryptQueryObject");
  auto* getParam = platform::systemProc<GetParamFn>(dll, "CryptMsgGetParam");
  auto* msgClose = platform::systemProc<MsgCloseFn>(dll, "CryptMsgClose");
  auto* find = platform::systemProc<FindFn>(dll, "CertFindCertificateInStore");
  auto* nameOf = platform::systemProc<NameFn>(dll, "CertGetNameStringW");
  auto* freeCert = platform::systemProc<FreeCertFn>(dll, "CertFreeCertificateContext");
  auto* storeClose = platform::systemProc<StoreCloseFn>(dll, "CertCloseStore");
  // All seven are checked before the first use, so the release code below can call its functions
  // without testing them.
  if (!query || !getParam || !msgClose || !find || !nameOf || !freeCert || !storeClose) {
    return fail(missing("crypt32"));
  }
  auto wpath = win32::widen(path);
  if (!wpath) return fail(wpath.error());

  DWORD encoding = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  // Only an embedded signature is accepted, so an unsigned file already fails here. On success
  // both store and msg belong to this function.
  if (!query(CERT_QUERY_OBJECT_FILE, wpath->c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
             CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, nullptr, nullptr, &store, &msg,
             nullptr)) {
    return fail(win32::lastError());
  }
  // Everything obtained is released on every way out.
  PCCERT_CONTEXT cert = nullptr;
  // The lambda captures by reference, so it sees the certificate found later on. cert must stay
  // declared before this object in order to exist still when the destructor runs.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[&] {
    if (cert) freeCert(cert);
    if (msg) msgClose(msg);
    if (store) storeClose(store, 0);
  }};

  // With a null buffer the first call only reports the size in bytes, and the second fills the
  // buffer. The size is rounded up to whole words: 100 bytes give (100 + 7) / 8 = 13 words, or 104
  // bytes.
  DWORD size = 0;
  if (!getParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
    return fail(win32::lastError());
  }
  if (size == 0) return fail(win32::lastError(ERROR_INVALID_DATA));
  // Held in 8-byte words, so the certificate information is suitably aligned.
  std::vector<std::uint64_t> info((size + 7) / 8);
  if (!getParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size)) {
    return fail(win32::lastError());
  }
  // The store may hold the issuers' certificates as well. This search matches the issuer and
  // serial number in info, which singles out the signer's own.
  cert = find(store, encoding, 0, CERT_FIND_SUBJECT_CERT, info.data(), nullptr);
  if (cert == nullptr) return fail(win32::lastError());
  // The length includes the terminating null, so 1 means an empty name. For "Abc" it is 4, and the
  // string is cut back to 3 characters at the end.
  DWORD len = nameOf(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (len <= 1) return fail("certificat sans nom");
  std::wstring name(len, L'\0');
  len = nameOf(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), len);
  if (len <= 1) return fail("certificat sans nom");
  name.resize(len - 1);
  return win32::narrow(name);
}

}  // namespace varlo::service::os
