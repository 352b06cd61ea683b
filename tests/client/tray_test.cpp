// The window's decisions against a desktop stand-in that records what it is asked:
// the single-instance hand-over, the window's creation, closing that hides with the
// one-time balloon and marker, the icon's events and menu, resizing before and after
// the window exists, quitting while hidden, and the fatal message.
#include "client/tray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace varlo::client {
namespace {

namespace fs = std::filesystem;

// Thrown by the stand-in's exit, so the test sees where the program would have ended.
struct Exited {
  int code;
};

// A desktop of one window; `run` plays the events queued by the test on the window's
// thread, as a loop would, and returns once the window is destroyed.
class DesktopStandIn : public WindowHost {
 public:
  bool holdsLock = true;       // claimInstance answers
  bool otherHasWindow = true;  // askToShow answers
  bool engineWorks = true;
  int menuChoice = 0;

  std::vector<std::string> calls;
  std::optional<WindowOptions> created;
  WindowSize size;
  bool visible = false;
  bool isMinimised = false;
  bool destroyedWindow = false;
  int icons = 0;
  std::vector<std::vector<MenuItem>> menus;
  std::vector<std::string> balloons;
  std::string box;
  std::string address;
  Window* window = nullptr;
  // Events the loop delivers, in order, with a hook run before each.
  std::deque<std::function<void()>> script;

  bool claimInstance() override {
    calls.push_back("claim");
    return holdsLock;
  }
  bool askToShow() override {
    calls.push_back("askToShow");
    return otherHasWindow;
  }
  bool create(const WindowOptions& o) override {
    calls.push_back("create");
    if (!engineWorks) return false;
    created = o;
    size = o.size;
    return true;
  }
  void setSize(WindowSize s) override { size = s; }
  void navigate(const std::string& a) override { address = a; }
  void run() override {
    calls.push_back("run");
    while (!destroyedWindow && !script.empty()) {
      auto step = std::move(script.front());
      script.pop_front();
      step();
      drainPosted();
    }
  }
  void dispatch(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  void destroy() override { calls.push_back("destroy"); }
  bool minimised() override { return isMinimised; }
  void restore() override {
    calls.push_back("restore");
    isMinimised = false;
    visible = true;
  }
  void showWindow() override {
    calls.push_back("show");
    visible = true;
  }
  void hideWindow() override {
    calls.push_back("hide");
    visible = false;
  }
  void bringToFront() override { calls.push_back("front"); }
  void requestClose() override {
    // Delivered on the window's thread, like a posted close message.
    dispatch([this] { close(); });
  }
  void addIcon(const std::string& tip, const std::vector<MenuItem>& menu) override {
    EXPECT_EQ(tip, "Varlo : clic pour ouvrir");
    menus.push_back(menu);
    ++icons;
  }
  void removeIcon() override { --icons; }
  void balloon(const std::string& title, const std::string& text) override {
    balloons.push_back(title + "|" + text);
  }
  int trackMenu(const std::vector<MenuItem>& menu) override {
    menus.push_back(menu);
    return menuChoice;
  }
  void messageBox(const std::string& m) override { box = m; }
  void exit(int code) override { throw Exited{code}; }

  // The close button: the host's own close runs only when the procedure passes it on.
  void close() {
    if (window->trayProc(TrayEvent::close)) return;
    window->trayProc(TrayEvent::destroyed);
    destroyedWindow = true;
    visible = false;
  }
  void drainPosted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

struct ClientTray : ::testing::Test {
  testsupport::TempDir tmp{"tray-test"};
  fs::path dir = tmp.path();
  DesktopStandIn host;
  std::unique_ptr<Window> window;

  void SetUp() override {
    window = std::make_unique<Window>(host, dir.string());
    host.window = window.get();
  }
  // A test may have closed the folder itself: open it again to be removed.
  void TearDown() override { fs::permissions(dir, fs::perms::owner_all); }
  // Runs open() with the queued events; the exit code when the program would end
  // there, -1 when open returned.
  int open() {
    try {
      window->open("http://127.0.0.1:1/start?k=abc");
    } catch (const Exited& e) {
      return e.code;
    }
    return -1;
  }
  void then(std::function<void()> step) { host.script.push_back(std::move(step)); }
};

TEST_F(ClientTray, OpensTheNarrowCentredWindowWithItsIconAndAddress) {
  then([&] {
    EXPECT_TRUE(host.visible);
    EXPECT_EQ(host.icons, 1);
  });
  then([&] { window->quitApp(); });
  EXPECT_EQ(open(), -1);

  ASSERT_TRUE(host.created);
  EXPECT_EQ(host.created->title, "Varlo");
  EXPECT_EQ(host.created->size, (WindowSize{400, 680}));
  EXPECT_TRUE(host.created->centred);
  EXPECT_EQ(host.created->dataFolder, (dir / "webview").string());
  EXPECT_FALSE(host.created->devTools);
  EXPECT_FALSE(host.created->contextMenu);
  EXPECT_EQ(host.address, "http://127.0.0.1:1/start?k=abc");
  EXPECT_EQ(host.menus.at(0),
            (std::vector<MenuItem>{
                {1, "Ouvrir Varlo", true}, {0, "", false}, {2, "Quitter Varlo", false}}));
  // Quitting destroyed the window and took the icon away; the web view is released.
  EXPECT_EQ(host.icons, 0);
  EXPECT_EQ(host.calls.back(), "destroy");
}

TEST_F(ClientTray, CloseHidesAndTheBalloonAndMarkerComeOncePerUser) {
  then([&] { host.close(); });
  then([&] {
    EXPECT_FALSE(host.visible);
    EXPECT_FALSE(host.destroyedWindow);
    EXPECT_EQ(host.icons, 1);
    ASSERT_EQ(host.balloons.size(), 1u);
    EXPECT_EQ(host.balloons[0],
              "Varlo reste ouvert ici|Le VPN et Varlo continuent de fonctionner. Clique sur "
              "cette icône pour rouvrir la fenêtre ; clic droit pour quitter.");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "tray-hint").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  });
  then([&] { EXPECT_TRUE(window->trayProc(TrayEvent::iconClick)); });
  then([&] { host.close(); });
  then([&] { EXPECT_EQ(host.balloons.size(), 1u); });
  then([&] { window->quitApp(); });
  EXPECT_EQ(open(), -1);

  // A later run of the program finds the marker: no balloon at all.
  DesktopStandIn again;
  Window second(again, dir.string());
  again.window = &second;
  again.script.push_back([&] { again.close(); });
  again.script.push_back([&] { second.quitApp(); });
  second.open("http://x/");
  EXPECT_TRUE(again.balloons.empty());
  EXPECT_TRUE(again.destroyedWindow);
}

TEST_F(ClientTray, AMarkerThatCannotBeWrittenLeavesTheBalloonForTheNextHide) {
  // A data folder that is not there (even root cannot write into it).
  window = std::make_unique<Window>(host, (dir / "missing" / "deeper").string());
  host.window = window.get();
  then([&] { host.close(); });
  then([&] { window->show(); });
  then([&] { host.close(); });
  then([&] { window->quit(); });
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(host.balloons.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(ClientTray, IconEventsShowRestoreAndTheMenuChooses) {
  struct Case {
    std::string name;
    TrayEvent event;
    int command;
    int menuChoice;
    bool minimised;
    std::vector<std::string> calls;  // the host's calls after the hide
    bool ends;
  };
  std::vector<Case> cases = {
      {"click", TrayEvent::iconClick, 0, 0, false, {"show", "front"}, false},
      {"click when minimised", TrayEvent::iconClick, 0, 0, true, {"restore", "front"}, false},
      {"second start", TrayEvent::showRequest, 0, 0, false, {"show", "front"}, false},
      {"menu, open", TrayEvent::iconMenu, 0, 1, false, {"show", "front"}, false},
      {"menu, nothing", TrayEvent::iconMenu, 0, 0, false, {}, false},
      {"menu, quit", TrayEvent::iconMenu, 0, 2, false, {"destroy"}, true},
      {"indicator's open", TrayEvent::menuCommand, 1, 0, false, {"show", "front"}, false},
      {"indicator's quit", TrayEvent::menuCommand, 2, 0, false, {"destroy"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStandIn h;
    Window w(h, dir.string());
    h.window = &w;
    h.menuChoice = c.menuChoice;
    std::size_t mark = 0;
    h.script.push_back([&] {
      h.close();
      h.isMinimised = c.minimised;
      mark = h.calls.size();
    });
    h.script.push_back([&] { EXPECT_TRUE(w.trayProc(c.event, c.command)); });
    h.script.push_back([&] {
      std::vector<std::string> after(h.calls.begin() + mark, h.calls.end());
      EXPECT_EQ(after, c.calls);
      EXPECT_FALSE(h.destroyedWindow);
      w.quit();
    });
    w.open("http://x/");
    if (c.ends) {
      std::vector<std::string> after(h.calls.begin() + mark, h.calls.end());
      EXPECT_EQ(after, c.calls);
    }
    EXPECT_TRUE(h.destroyedWindow);
    EXPECT_EQ(h.icons, 0);
  }
}

TEST_F(ClientTray, TheIconComesBackWhenTheDesktopRecreatesItsArea) {
  then([&] {
    EXPECT_FALSE(window->trayProc(TrayEvent::iconHostAgain));
    EXPECT_EQ(host.icons, 2);
    window->quit();
  });
  EXPECT_EQ(open(), -1);
  // The icon was added twice and removed once, at the window's end.
  EXPECT_EQ(host.icons, 1);
}

TEST_F(ClientTray, SecondInstanceHandsOverOrGoesOnBeside) {
  // Another holds the lock and has its window: it is asked, this one ends with 0.
  host.holdsLock = false;
  host.otherHasWindow = true;
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"claim", "askToShow"}));
  EXPECT_FALSE(host.created);

  // Another holds the lock but has no window yet: this one goes on as a second.
  DesktopStandIn h;
  Window w(h, dir.string());
  h.window = &w;
  h.holdsLock = false;
  h.otherHasWindow = false;
  h.script.push_back([&] { w.quitApp(); });
  w.open("http://x/");
  EXPECT_TRUE(h.created);
  EXPECT_TRUE(h.destroyedWindow);

  // This one holds the lock: nobody is asked.
  DesktopStandIn first;
  Window f(first, dir.string());
  EXPECT_TRUE(f.singleInstance());
  EXPECT_EQ(first.calls, (std::vector<std::string>{"claim"}));
}

TEST_F(ClientTray, ResizeIsDispatchedOnceTheWindowExistsAndIgnoredBefore) {
  window->resize(windowSizeFor(true));
  host.drainPosted();
  EXPECT_EQ(host.size, (WindowSize{0, 0}));

  then([&] {
    // From a handler's thread: reaches the window only through the dispatch.
    std::thread([&] { window->resize(windowSizeFor(true)); }).join();
    EXPECT_EQ(host.size, (WindowSize{400, 680}));
  });
  then([&] {
    EXPECT_EQ(host.size, (WindowSize{1120, 740}));
    window->resize(windowSizeFor(false));
  });
  then([&] {
    EXPECT_EQ(host.size, (WindowSize{400, 680}));
    window->quitApp();
  });
  EXPECT_EQ(open(), -1);
}

TEST_F(ClientTray, QuitWhileHiddenEndsTheLoopAndQuitBeforeTheIconExits) {
  // Before the icon exists, quitting ends the process with 0.
  try {
    window->quitApp();
    ADD_FAILURE() << "quitApp returned";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }

  DesktopStandIn h;
  Window w(h, dir.string());
  h.window = &w;
  h.script.push_back([&] { h.close(); });
  h.script.push_back([&] {
    EXPECT_FALSE(h.visible);
    std::thread([&] { w.quitApp(); }).join();
  });
  w.open("http://x/");
  EXPECT_TRUE(w.quitting());
  EXPECT_TRUE(h.destroyedWindow);
  EXPECT_EQ(h.icons, 0);
}

TEST_F(ClientTray, AWebViewThatCannotBeCreatedIsFatal) {
  host.engineWorks = false;
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(host.box, "Impossible d'ouvrir la fenêtre. Le composant WebKitGTK est-il installé ?");
  EXPECT_EQ(host.icons, 0);
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "run"), 0);
}

TEST(ClientTrayLinks, OnlyTheLocalInterfaceStaysInTheWindow) {
  const std::string start = "http://127.0.0.1:4711/start?k=abc";
  struct Case {
    std::string address;
    bool leaves;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:4711/", false},
      {"http://127.0.0.1:4711/files.html?x=1", false},
      {"http://127.0.0.1:4711", false},
      {"http://127.0.0.1:4711#top", false},
      {"about:blank", false},
      {"http://127.0.0.1:47110/", true},
      {"http://127.0.0.1:4711.evil.example/", true},
      {"http://127.0.0.1:4711@evil.example/", true},
      {"https://127.0.0.1:4711/", true},
      {"http://localhost:4711/", true},
      {"http://100.64.1.2/", true},
      {"https://portail.varlo.example/aide", true},
      {"mailto:support@varlo.example", true},
      {"file:///etc/passwd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leavesInterface(c.address, start), c.leaves) << c.address;
  }
}

}  // namespace
}  // namespace varlo::client
