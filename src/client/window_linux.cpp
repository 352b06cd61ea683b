// The Linux desktop's side of the window: a GTK 3 window holding a WebKitGTK view, an
// Ayatana indicator beside the clock, the one-time balloon as a desktop notification,
// the single instance through GtkApplication's name on the session bus (without a
// session bus: a lock file and a local socket in the user's runtime folder), and the
// fatal message as a GTK message dialog. Without a display: the address line.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "base/log.h"
#include "client/system.h"
#include "client/tray.h"
#include "client/window.h"
#include "platform/paths.h"

namespace varlo::client {

namespace {

// The application's name on the session bus: one instance per user session.
constexpr const char* kApplicationId = "fr.varlo.Varlo";
constexpr const char* kIconName = "varlo-tray";
constexpr const char* kShowRequest = "show\n";

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool displayNamed() {
  auto x = platform::getEnv("DISPLAY");
  auto w = platform::getEnv("WAYLAND_DISPLAY");
  return (x && !x->empty()) || (w && !w->empty());
}

// The application icon, drawn: a blue rounded square with a white "V".
GdkPixbuf* drawIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size, r = s * 0.2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, s - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.12, 0.36, 0.75);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, s * 0.12);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, s * 0.27, s * 0.27);
  cairo_line_to(cr, s * 0.5, s * 0.75);
  cairo_line_to(cr, s * 0.73, s * 0.27);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// The folder of the user's runtime files (lock, socket, icon), owner-only.
std::string runtimeFolder(const std::string& dataDir) {
  auto runtime = platform::getEnv("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return dataDir;
  auto dir = platform::joinPath(*runtime, {"Varlo"});
  (void)::mkdir(dir.c_str(), 0700);
  return dir;
}

class GtkHost final : public WindowHost {
 public:
  GtkHost(std::string dataDir, std::string startAddress)
      : dataDir_(std::move(dataDir)),
        start_(std::move(startAddress)),
        runtime_(runtimeFolder(dataDir_)) {}

  void attach(Window& window) { window_ = &window; }

  bool claimInstance() override {
    app_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkHost*>(self)->event(TrayEvent::showRequest);
                     }),
                     this);
    // Without a session bus GApplication registers all the same, as an instance that
    // nobody can reach: the lock stands in then.
    GError* err = nullptr;
    bool registered = g_application_register(G_APPLICATION(app_), nullptr, &err);
    if (registered && g_application_get_dbus_connection(G_APPLICATION(app_)) != nullptr) {
      return !g_application_get_is_remote(G_APPLICATION(app_));
    }
    log::printf("window: no session bus for the single instance ({}), a lock instead",
                err != nullptr ? err->message : "no connection");
    g_clear_error(&err);
    g_clear_object(&app_);
    return claimLock();
  }

  bool askToShow() override {
    if (app_ != nullptr) {
      // The running instance shows its window once its loop turns, which is after the
      // window exists.
      g_application_activate(G_APPLICATION(app_));
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
      return true;
    }
    // The running instance listens once its window exists.
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(socketPath().c_str());
    GError* err = nullptr;
    GSocketConnection* c =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &err);
    // The running instance shows its window on any connection and closes it at once
    // without reading, so the request's bytes may meet a closed socket: the
    // connection itself is the request.
    bool asked = c != nullptr;
    if (c != nullptr) {
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c));
      (void)g_output_stream_write_all(out, kShowRequest, std::strlen(kShowRequest), nullptr,
                                      nullptr, nullptr);
      g_object_unref(c);
    }
    if (!asked) {
      log::printf("window: the running instance cannot be asked to show itself ({})",
                  err != nullptr ? err->message : "no answer");
    }
    g_clear_error(&err);
    g_object_unref(address);
    g_object_unref(client);
    return asked;
  }

  bool create(const WindowOptions& o) override {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", o.dataFolder.c_str(), "base-cache-directory",
        platform::joinPath(o.dataFolder, {"cache"}).c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (context_ == nullptr) return false;
    GtkWidget* view = webkit_web_view_new_with_context(context_);
    if (view == nullptr) return false;
    view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, o.devTools);
    if (!o.contextMenu) {
      g_signal_connect(view_, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                       nullptr);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);

    window_widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_widget_);
    gtk_window_set_title(w, o.title.c_str());
    gtk_window_set_default_size(w, o.size.width, o.size.height);
    gtk_window_set_resizable(w, TRUE);
    if (o.centred) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = drawIcon(64)) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(w), view);
    // The web view keeps the focus whenever the window gets it.
    g_signal_connect(w, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer v) -> gboolean {
                       gtk_widget_grab_focus(GTK_WIDGET(v));
                       return FALSE;
                     }),
                     view);
    g_signal_connect(w, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkHost*>(self)->event(TrayEvent::close);
                     }),
                     this);
    g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* h = static_cast<GtkHost*>(self);
                       h->event(TrayEvent::destroyed);
                       h->window_widget_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    g_signal_connect(w, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       static_cast<GtkHost*>(self)->iconified_ =
                           (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       return FALSE;
                     }),
                     this);
    gtk_widget_show(view);
    return true;
  }

  void setSize(WindowSize s) override {
    if (window_widget_ != nullptr) gtk_window_resize(GTK_WINDOW(window_widget_), s.width, s.height);
  }

  void navigate(const std::string& address) override {
    webkit_web_view_load_uri(view_, address.c_str());
  }

  void run() override {
    if (window_widget_ != nullptr) gtk_main();
  }

  void dispatch(std::function<void()> task) override {
    auto* t = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        t, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void destroy() override {
    g_clear_object(&context_);
    if (service_ != nullptr) {
      g_socket_service_stop(service_);
      g_clear_object(&service_);
      ::unlink(socketPath().c_str());
    }
  }

  bool minimised() override { return iconified_; }
  void restore() override {
    if (window_widget_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_widget_));
    gtk_widget_show(window_widget_);
  }
  void showWindow() override {
    if (window_widget_ != nullptr) gtk_widget_show(window_widget_);
  }
  void hideWindow() override {
    if (window_widget_ != nullptr) gtk_widget_hide(window_widget_);
  }
  void bringToFront() override {
    if (window_widget_ != nullptr) gtk_window_present(GTK_WINDOW(window_widget_));
  }
  void requestClose() override {
    dispatch([this] {
      if (window_widget_ != nullptr) gtk_window_close(GTK_WINDOW(window_widget_));
    });
  }

  void addIcon(const std::string& tip, const std::vector<MenuItem>& items) override {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (indicator_ == nullptr) {
      writeIconFile();
      // Without a desktop icon area the indicator falls back to a status icon and
      // looks for its icon folder in the icon theme's search path; when the folder is
      // missing, that search reads past the end of the path list until it meets a
      // non-null word (a crash under some allocators). The folder is put there first,
      // so the search stops at it.
      GtkIconTheme* theme = gtk_icon_theme_get_default();
      gchar** paths = nullptr;
      gint count = 0;
      gtk_icon_theme_get_search_path(theme, &paths, &count);
      bool present = false;
      for (gint i = 0; i < count; ++i) present = present || runtime_ == paths[i];
      g_strfreev(paths);
      if (!present) gtk_icon_theme_append_search_path(theme, runtime_.c_str());
      indicator_ = app_indicator_new_with_path(
          "varlo", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, runtime_.c_str());
    }
    if (indicator_ == nullptr) return;
    app_indicator_set_title(indicator_, tip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* w = item.id == 0 ? gtk_separator_menu_item_new()
                                  : gtk_menu_item_new_with_label(item.text.c_str());
      if (item.id != 0) {
        g_object_set_data(G_OBJECT(w), "varlo-id", GINT_TO_POINTER(item.id));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "varlo-id"));
                           static_cast<GtkHost*>(self)->event(TrayEvent::menuCommand, id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      // The default item is what a middle click on the indicator does.
      if (item.isDefault) app_indicator_set_secondary_activate_target(indicator_, w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
  }

  void removeIcon() override {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
#pragma GCC diagnostic pop
    g_clear_object(&indicator_);
  }

  void balloon(const std::string& title, const std::string& text) override {
    if (!notify_is_initted() && !notify_init(kWindowTitle)) return;
    NotifyNotification* n =
        notify_notification_new(title.c_str(), text.c_str(), iconFile().c_str());
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      log::printf("window: balloon: {}", err != nullptr ? err->message : "?");
      g_clear_error(&err);
    }
    g_object_unref(n);
  }

  // The indicator keeps its own menu and reports the choice as menuCommand.
  int trackMenu(const std::vector<MenuItem>&) override {
    return 0;
  }

  void messageBox(const std::string& message) override;

  void exit(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }

 private:
  gboolean event(TrayEvent e, int command = 0) {
    return window_ != nullptr && window_->trayProc(e, command) ? TRUE : FALSE;
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri != nullptr ? uri : "";
    auto* host = static_cast<GtkHost*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        !leavesInterface(address, host->start_)) {
      return FALSE;
    }
    // An outside address goes to the default browser; a page of the local interface
    // asked for in a new window opens in this one (there is only one window).
    webkit_policy_decision_ignore(decision);
    if (leavesInterface(address, host->start_)) {
      openURL(address);
    } else {
      webkit_web_view_load_uri(host->view_, address.c_str());
    }
    return TRUE;
  }

  std::string iconFile() const {
    return platform::joinPath(runtime_, {std::string(kIconName) + ".png"});
  }

  void writeIconFile() {
    if (GdkPixbuf* icon = drawIcon(64)) {
      (void)gdk_pixbuf_save(icon, iconFile().c_str(), "png", nullptr, nullptr);
      g_object_unref(icon);
    }
  }

  std::string socketPath() const {
    return platform::joinPath(runtime_, {"show.sock"});
  }

  // Without a session bus: the lock is a file held with flock for the life of the
  // process; the holder listens on a socket beside it for show requests.
  bool claimLock() {
    auto path = platform::joinPath(runtime_, {"instance.lock"});
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // nothing can tell
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lockFd_ = fd;  // kept for the life of the process
      // Listening from now on: requests wait in the socket's queue until the loop
      // turns, which is after the window exists.
      listenForShow();
      return true;
    }
    ::close(fd);
    return errno != EWOULDBLOCK;
  }

  void listenForShow() {
    if (lockFd_ < 0) return;
    ::unlink(socketPath().c_str());
    service_ = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(socketPath().c_str());
    GError* err = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err)) {
      log::printf("window: show requests: {}", err->message);
      g_clear_error(&err);
    }
    g_object_unref(address);
    ::chmod(socketPath().c_str(), 0600);
    g_signal_connect(
        service_, "incoming",
        G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer self) -> gboolean {
          static_cast<GtkHost*>(self)->event(TrayEvent::showRequest);
          return FALSE;
        }),
        this);
    g_socket_service_start(service_);
  }

  const std::string dataDir_;
  const std::string start_;
  const std::string runtime_;
  Window* window_ = nullptr;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_widget_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GSocketService* service_ = nullptr;
  int lockFd_ = -1;
  bool iconified_ = false;
};

void showErrorDialog(const std::string& message) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), kWindowTitle);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

void GtkHost::messageBox(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  showErrorDialog(message);
}

// The process's window, set on the window's thread before the page loads.
std::atomic<Window*> theWindow{nullptr};
std::atomic<bool> gtkUp{false};

void headless(const std::string& startAddress) {
  std::printf("Varlo : %s\n", startAddress.c_str());
  std::fflush(stdout);
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace

void prepareSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void openWindow(const std::string& startAddress, const std::string& dataDir) {
  if (!displayNamed()) return headless(startAddress);
  if (!gtk_init_check(nullptr, nullptr)) {
    log::printf("window: the display cannot be opened, no window");
    return headless(startAddress);
  }
  gtkUp = true;
  g_set_prgname("webview");
  g_set_application_name(kWindowTitle);

  // Lives until the process ends: handlers may still reach it.
  auto* host = new GtkHost(dataDir, startAddress);
  auto* window = new Window(*host, dataDir);
  host->attach(*window);
  // SIGINT and SIGTERM quit like the icon's menu, from the window's loop (the engine's
  // threads do not all keep them blocked, so they get a handler rather than a waiter).
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        +[](gpointer w) -> gboolean {
          static_cast<Window*>(w)->quitApp();
          return G_SOURCE_CONTINUE;
        },
        window);
  }
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  theWindow = window;
  // The address line beside the window only when asked (scripts, the window's test):
  // the key stays out of wherever a desktop collects programs' output.
  if (auto print = platform::getEnv("VARLO_PRINT_ADDRESS"); print && *print == "1") {
    std::printf("Varlo : %s\n", startAddress.c_str());
    std::fflush(stdout);
  }
  window->open(startAddress);
}

void resizeWindow(int width, int height) {
  if (Window* w = theWindow.load()) w->resize({width, height});
}

void quitApp() {
  if (Window* w = theWindow.load()) return w->quitApp();
  ::kill(::getpid(), SIGTERM);
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (displayNamed() && (gtkUp || gtk_init_check(nullptr, nullptr))) showErrorDialog(message);
  std::_Exit(1);
}

}  // namespace varlo::client
