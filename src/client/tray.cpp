/*
 * Decides what the window and its notification icon do, leaving the desktop calls to the
 * `WindowHost`. `open` goes through the instance check, creation, icon, navigation and loop in
 * that order, and the host hands events back through `trayProc`. Three atomic flags link the two
 * paths: `created_` lets resizes through, `trayUp_` lets events through, and `quitting_` turns a
 * close from hiding into ending.
 */
#include "client/tray.h"

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace varlo::client {

namespace {

#ifdef _WIN32
constexpr const char* kNoWebView =
    "Impossible d'ouvrir la fenêtre. Le composant Microsoft Edge WebView2 est-il installé ?";
#else
constexpr const char* kNoWebView =
    "Impossible d'ouvrir la fenêtre. Le composant WebKitGTK est-il installé ?";
#endif

}  // namespace

bool leavesInterface(const std::string& address, const std::string& startAddress) {
  if (address.starts_with("about:")) return false;
  // The origin: scheme, "://", and the authority up to the first "/", "?" or "#".
  auto scheme = startAddress.find("://");
  if (scheme == std::string::npos) return true;
  // The search starts past the three characters of "://", whose slashes would otherwise cut the
  // origin down to "http:".
  auto end = startAddress.find_first_of("/?#", scheme + 3);
  std::string origin = startAddress.substr(0, end);
  if (!address.starts_with(origin)) return true;
  // A matching prefix is not enough: with a start port of 80, the same host on port 8080 also
  // begins with the origin, but the next character is "8" and no delimiter, so it leaves. An
  // address equal to the origin stays.
  return address.size() > origin.size() &&
         std::string_view("/?#").find(address[origin.size()]) == std::string_view::npos;
}

std::vector<MenuItem> trayMenu() {
  return {{kMenuOpen, kOpenItem, true}, {0, "", false}, {kMenuQuit, kQuitItem, false}};
}

Window::Window(WindowHost& host, std::string dataDir) : host_(host), dir_(std::move(dataDir)) {}

void Window::open(const std::string& startAddress) {
  if (!singleInstance()) {
    log::printf("window: Varlo already runs here, its window was asked to show itself");
    return host_.exit(0);
  }

  WindowOptions o;
  o.title = kWindowTitle;
  o.size = kNarrow;
  o.centred = true;
  o.dataFolder = platform::joinPath(dir_, {kWebViewFolder});
  o.devTools = false;
  o.contextMenu = false;
  if (!host_.create(o)) return fatal(kNoWebView);
  // Set only once the host has its window, so an earlier resize is dropped instead of dispatched.
  created_ = true;
  host_.setSize(kNarrow);

  // setupTray: the icon from now until the window is destroyed.
  host_.addIcon(kIconTip, trayMenu());
  trayUp_ = true;

  host_.navigate(startAddress);
  host_.showWindow();
  host_.run();
  host_.destroy();
}

void Window::resize(WindowSize size) {
  if (!created_) return;
  host_.dispatch([this, size] { host_.setSize(size); });
}

bool Window::singleInstance() {
  if (host_.claimInstance()) return true;
  // Another instance holds the lock: when its window exists it is asked to show
  // itself and this one ends; otherwise this one goes on beside it.
  return !host_.askToShow();
}

bool Window::trayProc(TrayEvent event, int command) {
  if (!trayUp_) return false;
  switch (event) {
    case TrayEvent::close:
      if (quitting_) return false;
      hide();
      return true;
    case TrayEvent::iconClick:
    case TrayEvent::showRequest:
      show();
      return true;
    case TrayEvent::iconMenu:
      menu();
      return true;
    case TrayEvent::menuCommand:
      choose(command);
      return true;
    case TrayEvent::iconHostAgain:
      host_.addIcon(kIconTip, trayMenu());
      return false;
    case TrayEvent::destroyed:
      host_.removeIcon();
      // Later events are ignored from here on, and `quitApp` exits directly instead of asking for
      // a close.
      trayUp_ = false;
      return false;
  }
  return false;
}

void Window::show() {
  if (host_.minimised()) {
    host_.restore();
  } else {
    host_.showWindow();
  }
  host_.bringToFront();
}

void Window::hide() {
  host_.hideWindow();
  auto marker = platform::joinPath(dir_, {kTrayHint});
  std::error_code ec;
  // An error during the check counts as a missing marker, so the balloon is shown.
  if (std::filesystem::exists(marker, ec)) return;
  // Written before the balloon; when it cannot be written the balloon comes again at
  // the next hide.
  if (auto r = platform::replaceFile(marker, "", {.mode = 0600, .sync = false}); !r) {
    log::printf("window: {}", r.error());
  }
  host_.balloon(kBalloonTitle, kBalloonText);
}

void Window::menu() {
  // A menu dismissed without a choice gives 0, which matches neither id in `choose`.
  choose(host_.trackMenu(trayMenu()));
}

void Window::choose(int id) {
  if (id == kMenuOpen) show();
  if (id == kMenuQuit) quit();
}

void Window::quit() {
  // Must come before the close request: `trayProc` reads it when the close event arrives and would
  // otherwise just hide the window.
  quitting_ = true;
  host_.requestClose();
}

void Window::quitApp() {
  if (trayUp_) return quit();
  host_.exit(0);
}

void Window::fatal(const std::string& message) {
  host_.messageBox(message);
  host_.exit(1);
}

}  // namespace varlo::client
