// The window's decisions, apart from any desktop: the single-instance hand-over, the
// window's opening and its sizes, closing that only hides (with the one-time balloon),
// the notification icon's events and menu, quitting, and the fatal message. They are
// written against `WindowHost`, which each desktop implements with its own window,
// web view, icon and lock (window_linux.cpp on Linux); the host only translates.
//
// Threads: `open`, `trayProc` and everything they call run on the window's thread (the
// one that called `open`). `resize`, `quit` and `quitApp` may be called from any
// thread: a resize reaches the window through the host's dispatch, quitting sets an
// atomic flag and asks the host to close, which the host delivers on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace varlo::client {

inline constexpr const char* kWindowTitle = "Varlo";
inline constexpr const char* kIconTip = "Varlo : clic pour ouvrir";
inline constexpr const char* kBalloonTitle = "Varlo reste ouvert ici";
inline constexpr const char* kBalloonText =
    "Le VPN et Varlo continuent de fonctionner. Clique sur cette icône pour rouvrir la "
    "fenêtre ; clic droit pour quitter.";
inline constexpr const char* kOpenItem = "Ouvrir Varlo";
inline constexpr const char* kQuitItem = "Quitter Varlo";
// The marker of the data folder: the first-hide balloon was shown to this user.
inline constexpr const char* kTrayHint = "tray-hint";
// The web view's own data, inside the data folder.
inline constexpr const char* kWebViewFolder = "webview";
inline constexpr int kMenuOpen = 1;
inline constexpr int kMenuQuit = 2;

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};
inline constexpr WindowSize kNarrow{400, 680};
inline constexpr WindowSize kWide{1120, 740};

// The size POST /api/window asks for.
constexpr WindowSize windowSizeFor(bool wide) {
  return wide ? kWide : kNarrow;
}

// true when a navigation to `address` leaves the local interface whose start address
// is `startAddress` (another origin, another scheme): such links go to the default
// browser, never into the window. "about:" pages stay inside.
bool leavesInterface(const std::string& address, const std::string& startAddress);

// What the window is created with.
struct WindowOptions {
  std::string title;
  WindowSize size;
  bool centred = true;
  std::string dataFolder;    // the web view's own data
  bool devTools = false;     // the engine's developer tools
  bool contextMenu = false;  // the engine's own context menu
};

// One item of the icon's menu; id 0 is a separator.
struct MenuItem {
  int id = 0;
  std::string text;
  bool isDefault = false;
  bool operator==(const MenuItem&) const = default;
};

// What reaches the window's procedure.
enum class TrayEvent {
  close,          // the window's close button, or a close request
  iconClick,      // a click or double click on the icon
  iconMenu,       // a right click on the icon, or its context-menu key
  menuCommand,    // an item of the icon's menu was chosen (its id beside)
  showRequest,    // another start of the program asks this one to show itself
  iconHostAgain,  // the desktop's icon area was recreated
  destroyed,      // the window is being destroyed
};

// The desktop's side. Every call but `dispatch` and `requestClose` is made on the
// window's thread. Failures of the icon, menu, balloon and show calls are the host's
// to swallow: nothing here reports them.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Takes the single-instance lock of the user's session: true when this process
  // holds it or nothing can tell, false when another instance holds it.
  virtual bool claimInstance() = 0;
  // Asks the instance holding the lock to show its window: true when its window was
  // found and asked, false when it has none yet.
  virtual bool askToShow() = 0;

  // Creates the window with its web view, not yet shown; false when the web view
  // cannot be created.
  virtual bool create(const WindowOptions& options) = 0;
  virtual void setSize(WindowSize size) = 0;
  virtual void navigate(const std::string& address) = 0;
  // The window's loop; returns once the window has been destroyed.
  virtual void run() = 0;
  // Runs `task` on the window's thread; callable from any thread.
  virtual void dispatch(std::function<void()> task) = 0;
  // Releases the web view after the loop.
  virtual void destroy() = 0;

  virtual bool minimised() = 0;
  virtual void restore() = 0;
  virtual void showWindow() = 0;
  virtual void hideWindow() = 0;
  virtual void bringToFront() = 0;
  // Asks the window to close (a `close` event reaches `trayProc`); any thread.
  virtual void requestClose() = 0;

  // The notification icon with its tip and menu (a desktop whose icon keeps its own
  // menu takes it here and reports choices as `menuCommand`).
  virtual void addIcon(const std::string& tip, const std::vector<MenuItem>& menu) = 0;
  virtual void removeIcon() = 0;
  virtual void balloon(const std::string& title, const std::string& text) = 0;
  // Pops the menu up at the pointer; the chosen id, 0 when none.
  virtual int trackMenu(const std::vector<MenuItem>& menu) = 0;

  // A message box with `message`, captioned "Varlo", error icon, OK only.
  virtual void messageBox(const std::string& message) = 0;
  // Ends the process with `code`. (A host used by tests may return; the caller then
  // returns at once.)
  virtual void exit(int code) = 0;
};

// The icon's menu: "Ouvrir Varlo" (the default), a separator, "Quitter Varlo".
std::vector<MenuItem> trayMenu();

// The window and its icon, one for the process.
class Window {
 public:
  Window(WindowHost& host, std::string dataDir);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // openWindow: the single-instance check, the window, its icon, the start address and
  // the loop; returns when the loop ends (or the host's exit was called).
  void open(const std::string& startAddress);

  // resizeWindow: from any thread; nothing before the window exists.
  void resize(WindowSize size);

  // true: go on; false: another instance was asked to show itself.
  bool singleInstance();

  // The window's procedure: true when the event was handled, false when the host is to
  // do its own (a close while quitting then really closes).
  bool trayProc(TrayEvent event, int command = 0);

  void show();
  void hide();
  void menu();
  // From any thread.
  void quit();
  // quit when the icon is up, otherwise exit with code 0; from any thread.
  void quitApp();
  // The message box, then exit with code 1.
  void fatal(const std::string& message);

  bool quitting() const { return quitting_.load(); }

 private:
  void choose(int id);

  WindowHost& host_;
  const std::string dir_;
  std::atomic<bool> created_{false};
  std::atomic<bool> trayUp_{false};
  std::atomic<bool> quitting_{false};
};

}  // namespace varlo::client
