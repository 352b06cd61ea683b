// Windows only: functions of the system's own DLLs, loaded from the system folder
// and nowhere else, so that no DLL placed beside the program or in the current
// folder can stand in for them.
#pragma once

#include <windows.h>

namespace varlo::platform {

// The function `name` of `dll` (L"iphlpapi.dll") as a pointer of type F, or nullptr
// when the DLL or the function is missing. The DLL stays loaded.
template <typename F>
F* systemProc(const wchar_t* dll, const char* name) {
  HMODULE m = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  FARPROC p = ::GetProcAddress(m, name);
  return reinterpret_cast<F*>(reinterpret_cast<void (*)()>(p));
}

}  // namespace varlo::platform
