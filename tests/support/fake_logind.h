// FakeLogind: a private message bus (a dbus-daemon of the test's own, listening on a
// socket in the test's folder) on which the test holds the login manager's name. It
// answers Inhibit with the write end of a pipe, so the test sees when a lock is let
// go, and sends the PrepareForSleep / PrepareForShutdown announcements the test asks
// for. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace varlo::testsupport {

using namespace std::chrono_literals;

class FakeLogind {
 public:
  // Starts the bus with its socket in `dir` (which must exist) and takes the name.
  static Result<std::unique_ptr<FakeLogind>> start(const std::string& dir);
  // Stops the bus; its clients see it gone.
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // "unix:path=<dir>/bus", for DBUS_SYSTEM_BUS_ADDRESS.
  std::string address() const;

  // Sends PrepareForSleep(starting) / PrepareForShutdown(starting).
  void announceSleep(bool starting);
  void announceShutdown(bool starting);

  struct Locks {
    int given = 0;         // Inhibit calls answered
    int held = 0;          // of those, the locks not yet let go
    std::string lastWhat;  // the arguments of the last call
    std::string lastMode;
  };
  Locks locks() const;
  // Waits until `given` locks were handed out and `held` of them are still held, at
  // most `limit`; true when that came.
  bool waitLocks(int given, int held, Duration limit = 5s) const;

 private:
  struct State;
  explicit FakeLogind(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace varlo::testsupport
