// An owned Win32 handle, closed when destroyed (Windows layers only; fd.h is the
// POSIX counterpart). Both null and INVALID_HANDLE_VALUE mean "none", as the Win32
// calls give one or the other on failure.
#pragma once

#include <windows.h>

#include <utility>

namespace varlo::platform {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (*this) ::CloseHandle(h_);
    h_ = nullptr;
  }
  // Closes the handle now; false when closing failed (GetLastError says why).
  bool close() {
    HANDLE h = std::exchange(h_, nullptr);
    return h == nullptr || h == INVALID_HANDLE_VALUE || ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace varlo::platform
