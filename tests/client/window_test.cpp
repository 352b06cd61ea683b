// ctest-timeout: 240
// Varlo's window on a desktop of the test's own: a virtual X display (Xvfb), a window
// manager (openbox), a session bus (dbus-daemon with a configuration of its own) and,
// on that bus, a notification server stand-in that records the balloons. The window is
// read back with xdotool and xwininfo, closed through the window manager (wmctrl), and
// photographed into the build folder (client-window.png); the icon and its menu are
// reached on the bus (gdbus), as the desktop's icon area reaches them.
//
// Skipped, with the reason, only when the virtual display cannot start.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/processes.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::runCommand;
using testsupport::readText;
using testsupport::writeText;

// The desktop's notification server, as far as a balloon goes: it owns
// org.freedesktop.Notifications on the test's bus and records every Notify.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& busAddress) {
    thread_ = std::thread([this, busAddress] { serve(busAddress); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return ready_; });
  }
  ~NotificationServer() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::vector<std::string> balloons() {
    std::lock_guard lock(mu_);
    return balloons_;
  }

 private:
  static constexpr const char* kXml = R"(<node>
    <interface name="org.freedesktop.Notifications">
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/>
      </method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/>
      </method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
    </interface></node>)";

  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<NotificationServer*>(self);
    std::string m = method;
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "stand-in", "varlo", "1", "1.2"));
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "Notify") {
      const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 id = 0;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &id, &icon, &summary, &body, nullptr,
                    nullptr, nullptr);
      {
        std::lock_guard lock(s->mu_);
        s->balloons_.push_back(std::string(summary) + "|" + body);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  void serve(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* c = nullptr;
    // The bus's socket file exists from its bind, before the bus listens: a connection
    // refused that early is tried again (for 5 s at most).
    for (int i = 0; i < 250 && c == nullptr; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      g_clear_error(&err);
      c = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    }
    if (c != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 answer = 0;
      if (r != nullptr) {
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
      }
      loop_ = g_main_loop_new(ctx, FALSE);
      {
        std::lock_guard lock(mu_);
        owned_ = answer == 1;
        ready_ = true;
      }
      cv_.notify_all();
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      g_dbus_node_info_unref(info);
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    } else {
      g_clear_error(&err);
      std::lock_guard lock(mu_);
      ready_ = true;
      cv_.notify_all();
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> balloons_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

struct ClientWindow : ::testing::Test {
  testsupport::TempDir tmp{"client-window"};
  fs::path root = tmp.path();
  fs::path data = root / "home" / "cfg" / "Varlo";
  fs::path exe;
  std::string display;
  std::string bus;
  std::unique_ptr<platform::Process> xvfb, dbus, wm, first;
  std::unique_ptr<NotificationServer> notifications;
  std::string base, startUrl;

  void SetUp() override {
    // Line by line, so that a run ended by the test's time limit still shows how far
    // it came.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto here = platform::executableDir();
    ASSERT_TRUE(here);
    exe = fs::path(*here) / ".." / "bin" / "Varlo";
    fs::create_directories(root / "home" / "cfg");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);

    // The display: Xvfb tells the number it took on descriptor 3. It never resets: a
    // reset when the last client leaves (a probe) would drop a window manager that is
    // connecting at that moment.
    platform::ProcessOptions o;
    o.env = {{"VARLO_TEST_OUT", (root / "display").string()},
             {"VARLO_TEST_ERR", (root / "xvfb.err").string()}};
    auto x = platform::startProcess(
        "/bin/sh",
        {"-c",
         "exec Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>\"$VARLO_TEST_OUT\" "
         "2>\"$VARLO_TEST_ERR\""},
        o);
    if (!x) GTEST_SKIP() << "Xvfb cannot start: " << x.error().message();
    xvfb = std::move(*x);
    for (int i = 0; i < 1000 && readText(root / "display").find('\n') == std::string::npos &&
                    !xvfb->exitStatus();
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    auto number = readText(root / "display");
    if (number.find('\n') == std::string::npos) {
      GTEST_SKIP() << "Xvfb cannot start (is the xvfb package installed?)";
    }
    display = ":" + number.substr(0, number.find('\n'));

    // The session bus, with a configuration of its own.
    bus = "unix:path=" + (root / "bus").string();
    writeText(root / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>" +
                  bus +
                  "</listen>\n"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    auto d = platform::startProcess(
        "dbus-daemon", {"--config-file=" + (root / "bus.conf").string(), "--nofork", "--nopidfile"},
        {});
    ASSERT_TRUE(d) << d.error().message();
    dbus = std::move(*d);
    for (int i = 0; i < 1000 && !fs::exists(root / "bus"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(root / "bus"));
    notifications = std::make_unique<NotificationServer>(bus);
    ASSERT_TRUE(notifications->owned());

    // The window manager: it centres, decorates and passes close requests on. A start
    // that does not show within its time (or ends) is tried again, and what the display
    // and the manager said is printed when none succeeds.
    std::string why;
    for (int attempt = 0; attempt < 3 && !wmUp(why); ++attempt) {
    }
    ASSERT_TRUE(why.empty()) << "the window manager did not start: " << why;
  }

  bool wmUp(std::string& why) {
    if (wm && !wm->exitStatus()) {
      (void)wm->kill();
      (void)wm->wait(10s);
    }
    if (xvfb->exitStatus()) {
      why = "the display ended (" + xvfb->exitStatus()->text() + ")";
      return true;  // nothing more to try
    }
    platform::ProcessOptions wo;
    wo.env = {{"DISPLAY", display},
              {"HOME", (root / "home").string()},
              {"VARLO_TEST_ERR", (root / "wm.err").string()}};
    auto w = platform::startProcess(
        "/bin/sh", {"-c", "exec openbox --sm-disable --replace 2>>\"$VARLO_TEST_ERR\""}, wo);
    if (!w) {
      why = w.error().message();
      return false;
    }
    wm = std::move(*w);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && !wm->exitStatus()) {
      if (sh("wmctrl -m >/dev/null 2>&1 && echo up") == "up\n") {
        why.clear();
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    why = std::string(wm->exitStatus() ? "openbox ended (" + wm->exitStatus()->text() + ")"
                                       : "no manager after 20 s") +
          "; openbox said: " + readText(root / "wm.err") +
          "; wmctrl -m said: " + sh("wmctrl -m 2>&1") + "; display " + display +
          (xvfb->exitStatus() ? " ended" : " running") + ", Xvfb said: " + readText(root / "xvfb.err");
    std::cerr << "window manager start failed: " << why << "\n";
    return false;
  }

  void TearDown() override {
    // What the program said of itself, when something went wrong.
    if (HasFailure()) {
      auto err = readText(root / "stderr");
      if (err.size() > 6000) err = err.substr(err.size() - 6000);
      if (!err.empty()) std::cerr << "Varlo's error output:\n" << err << "\n";
      auto log = readText(data / "varlo.log");
      if (log.size() > 6000) log = log.substr(log.size() - 6000);
      if (!log.empty()) std::cerr << "Varlo's log:\n" << log << "\n";
    }
    for (auto* p : {&first, &wm, &dbus, &xvfb}) {
      if (*p && !(*p)->exitStatus()) {
        (void)(*p)->kill();
        (void)(*p)->wait(10s);
      }
    }
    notifications.reset();
  }

  std::vector<std::pair<std::string, std::string>> environment(
      const std::string& busAddress) const {
    return {{"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "home" / "cfg").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress},
            {"NO_AT_BRIDGE", "1"},
            {"VARLO_PRINT_ADDRESS", "1"}};
  }

  // A shell command on the test's display, ended after 30 s.
  std::string sh(const std::string& command) {
    return runCommand("DISPLAY='" + display + "' timeout 30 sh -c " + quoted(command)).output;
  }

  static std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  // Starts the first instance and reads its address line.
  void launch(const std::string& busAddress) {
    platform::ProcessOptions o;
    o.env = environment(busAddress);
    o.env.emplace_back("VARLO_TEST_OUT", (root / "stdout").string());
    o.env.emplace_back("VARLO_TEST_ERR", (root / "stderr").string());
    auto p = platform::startProcess(
        "/bin/sh", {"-c", "exec \"$0\" > \"$VARLO_TEST_OUT\" 2> \"$VARLO_TEST_ERR\"", exe.string()},
        o);
    ASSERT_TRUE(p) << p.error().message();
    first = std::move(*p);
    std::string out;
    for (int i = 0; i < 3000 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      out = readText(root / "stdout");
    }
    ASSERT_TRUE(out.starts_with("Varlo : http://127.0.0.1:")) << out;
    startUrl = out.substr(8, out.size() - 9);
    base = startUrl.substr(0, startUrl.find("/start?k="));
    ASSERT_EQ(curl("-o /dev/null -w '%{http_code}' '" + startUrl + "'"), "303");
  }

  std::string curl(const std::string& args) {
    auto jar = (root / "jar").string();
    return runCommand("curl -s --max-time 30 --noproxy '*' -b '" + jar + "' -c '" + jar + "' " + args).output;
  }

  // The program's visible window titled exactly "Varlo", or "" after 30 s.
  std::string visibleWindow() {
    for (int i = 0; i < 300; ++i) {
      auto ids = sh("xdotool search --onlyvisible --name '^Varlo$' 2>/dev/null");
      if (!ids.empty()) return ids.substr(0, ids.find('\n'));
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  Geometry geometry(const std::string& id) {
    auto text = sh("xwininfo -id " + id);
    Geometry g;
    std::smatch m;
    auto number = [&](const char* label) {
      std::regex re(std::string(label) + R"(:\s+(-?\d+))");
      return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
    };
    g.x = number("Absolute upper-left X");
    g.y = number("Absolute upper-left Y");
    g.width = number("Width");
    g.height = number("Height");
    g.viewable = text.find("Map State: IsViewable") != std::string::npos;
    return g;
  }

  // Waits (bounded) until `check` holds for the window's geometry.
  Geometry waitGeometry(const std::string& id, const std::function<bool(const Geometry&)>& check) {
    Geometry g;
    for (int i = 0; i < 300; ++i) {
      g = geometry(id);
      if (check(g)) break;
      std::this_thread::sleep_for(100ms);
    }
    return g;
  }

  // A call to the running program on the test's bus.
  std::string call(const std::string& path, const std::string& method) {
    return runCommand("DBUS_SESSION_BUS_ADDRESS='" + bus +
                      "' gdbus call --session --timeout 20 --dest fr.varlo.Varlo --object-path " + path +
                      " --method " + method + " 2>&1")
        .output;
  }

  // Chooses the item labelled `label` of the icon's menu, as the desktop's icon area
  // does when the technician clicks it.
  void chooseMenuItem(const std::string& label) {
    const std::string menu = "/org/ayatana/NotificationItem/varlo/Menu";
    auto layout = call(menu, "com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(layout, m, std::regex(R"(\((\d+), \{'label': <')" + label + "'>")))
        << layout;
    auto answer = call(menu, "com.canonical.dbusmenu.Event -- " + m[1].str() + " clicked '<0>' 0");
    // Quitting may end the program before its answer leaves.
    if (label != "Quitter Varlo") {
      EXPECT_EQ(answer, "()\n");
    }
  }

  // Runs a second start to its end; its exit status.
  platform::ExitStatus secondStart(const std::string& busAddress) {
    platform::ProcessOptions o;
    o.env = environment(busAddress);
    auto p = platform::startProcess(exe.string(), {}, o);
    EXPECT_TRUE(p);
    if (!p) return {-1, 0};
    auto st = (*p)->wait(60s);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) {
      (void)(*p)->kill();
      (void)(*p)->wait(10s);
      return {-1, 0};
    }
    return *st;
  }

  platform::ExitStatus firstEnd() {
    auto st = first->wait(30s);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return st.value_or(platform::ExitStatus{-1, 0});
  }
};

TEST_F(ClientWindow, OpensResizesHidesHandsOverAndQuits) {
  launch(bus);
  auto id = visibleWindow();
  ASSERT_FALSE(id.empty()) << "no window titled Varlo";
  EXPECT_EQ(sh("xdotool getwindowname " + id), "Varlo\n");

  // 400 x 680, centred on the 1600 x 1000 screen (the frame's title bar aside).
  auto g = waitGeometry(id, [](const Geometry& g) { return g.width == 400 && g.height == 680; });
  EXPECT_EQ(g.width, 400);
  EXPECT_EQ(g.height, 680);
  EXPECT_NEAR(g.x + g.width / 2, 800, 20);
  EXPECT_NEAR(g.y + g.height / 2, 500, 40);

  // The page: once drawn the window holds more than the blank page's one colour.
  auto shot = fs::current_path() / "client-window.png";
  std::string colours;
  for (int i = 0; i < 100; ++i) {
    colours = sh("import -window " + id + " '" + shot.string() + "' && /usr/bin/convert '" +
                 shot.string() + "' -format %k info:");
    if (!colours.empty() && std::stoi(colours) > 8) break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_FALSE(colours.empty()) << "no screenshot";
  EXPECT_GT(std::stoi(colours), 8) << "the page was not drawn: " << shot;

  // Wide on request of the page, on the window's thread; not moved.
  EXPECT_EQ(curl("-H 'X-Varlo: 1' -d '{\"wide\": true}' '" + base + "/api/window'"),
            "{\"ok\":true}\n");
  auto wide =
      waitGeometry(id, [](const Geometry& g) { return g.width == 1120 && g.height == 740; });
  EXPECT_EQ(wide.width, 1120);
  EXPECT_EQ(wide.height, 740);
  EXPECT_EQ(curl("-H 'X-Varlo: 1' -d '{\"Wide\": false}' '" + base + "/api/window'"),
            "{\"ok\":true}\n");
  auto narrow =
      waitGeometry(id, [](const Geometry& g) { return g.width == 400 && g.height == 680; });
  // Where the window manager kept the wide window (on the screen): not re-centred.
  EXPECT_EQ(narrow.width, 400);
  EXPECT_EQ(narrow.x, wide.x);
  EXPECT_EQ(narrow.y, wide.y);

  // Closing hides: the program stays, the marker is written, the balloon comes once.
  sh("wmctrl -i -c " + id);
  auto hidden = waitGeometry(id, [](const Geometry& g) { return !g.viewable; });
  EXPECT_FALSE(hidden.viewable);
  EXPECT_FALSE(first->exitStatus());
  struct stat st {};
  for (int i = 0; i < 100 && ::stat((data / "tray-hint").c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::stat((data / "tray-hint").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  for (int i = 0; i < 100 && notifications->balloons().empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notifications->balloons(),
            (std::vector<std::string>{
                "Varlo reste ouvert ici|Le VPN et Varlo continuent de fonctionner. Clique sur "
                "cette icône pour rouvrir la fenêtre ; clic droit pour quitter."}));
  EXPECT_TRUE(fs::is_directory(data / "webview"));

  // A second start shows the hidden window and ends with 0.
  auto second = secondStart(bus);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.signal, 0);
  EXPECT_TRUE(waitGeometry(id, [](const Geometry& g) { return g.viewable; }).viewable);

  // Hidden again: no second balloon; the icon's "Ouvrir Varlo" shows it.
  sh("wmctrl -i -c " + id);
  EXPECT_FALSE(waitGeometry(id, [](const Geometry& g) { return !g.viewable; }).viewable);
  EXPECT_EQ(notifications->balloons().size(), 1u);
  chooseMenuItem("Ouvrir Varlo");
  EXPECT_TRUE(waitGeometry(id, [](const Geometry& g) { return g.viewable; }).viewable);
  sh("wmctrl -i -c " + id);
  EXPECT_FALSE(waitGeometry(id, [](const Geometry& g) { return !g.viewable; }).viewable);

  // The page's quit, while hidden: the answer first, then the end with 0.
  EXPECT_EQ(curl("-H 'X-Varlo: 1' -X POST '" + base + "/api/quit'"), "{\"ok\":true}\n");
  auto end = firstEnd();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.signal, 0);
}

TEST_F(ClientWindow, TheIconCarriesItsTipAndItsMenuQuits) {
  launch(bus);
  ASSERT_FALSE(visibleWindow().empty()) << "no window titled Varlo";
  EXPECT_EQ(call("/org/ayatana/NotificationItem/varlo",
                 "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title"),
            "(<'Varlo : clic pour ouvrir'>,)\n");
  auto layout = call("/org/ayatana/NotificationItem/varlo/Menu",
                     "com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
  auto open = layout.find("'Ouvrir Varlo'");
  auto separator = layout.find("'separator'");
  auto quit = layout.find("'Quitter Varlo'");
  EXPECT_TRUE(open < separator && separator < quit && quit != std::string::npos) << layout;

  chooseMenuItem("Quitter Varlo");
  auto end = firstEnd();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.signal, 0);
}

TEST_F(ClientWindow, AFatalErrorShowsItsMessageBoxThenEndsWith1) {
  // A configuration folder that is a file: the data folder cannot be made.
  writeText(root / "not-a-folder", "");
  platform::ProcessOptions o;
  o.env = environment(bus);
  for (auto& [name, value] : o.env) {
    if (name == "XDG_CONFIG_HOME") value = (root / "not-a-folder").string();
  }
  o.capture = platform::Capture::kSeparate;
  auto p = platform::startProcess(exe.string(), {}, o);
  ASSERT_TRUE(p) << p.error().message();
  first = std::move(*p);
  auto id = visibleWindow();
  ASSERT_FALSE(id.empty()) << "no message box titled Varlo";
  EXPECT_FALSE(first->exitStatus());
  auto shot = fs::current_path() / "client-window-fatal.png";
  sh("import -window " + id + " '" + shot.string() + "'");
  // OK closes it.
  sh("timeout 20 xdotool windowactivate --sync " + id + " key --clearmodifiers Return");
  auto end = firstEnd();
  EXPECT_EQ(end.code, 1);
  EXPECT_TRUE(first->errorOutput().starts_with("Dossier de données : ")) << first->errorOutput();
}

TEST_F(ClientWindow, WithoutASessionBusALockHandsOver) {
  launch("unix:path=" + (root / "no-bus").string());
  auto id = visibleWindow();
  ASSERT_FALSE(id.empty()) << "no window titled Varlo";
  sh("wmctrl -i -c " + id);
  EXPECT_FALSE(waitGeometry(id, [](const Geometry& g) { return !g.viewable; }).viewable);

  auto second = secondStart("unix:path=" + (root / "no-bus").string());
  EXPECT_EQ(second.code, 0);
  EXPECT_TRUE(waitGeometry(id, [](const Geometry& g) { return g.viewable; }).viewable);
  // Only one window titled Varlo.
  auto all = sh("xdotool search --onlyvisible --name '^Varlo$'");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;

  // SIGTERM ends it like the icon's menu: with 0.
  ASSERT_GT(first->pid(), 0);
  ::kill(first->pid(), SIGTERM);
  auto end = firstEnd();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.signal, 0);
}

}  // namespace
}  // namespace varlo::client
