#include "window_system_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "gtk/navigation_ipc.h"
#include "gtk/process_gtk.h"
#include "gtk/single_instance_linux.h"

namespace kq::gtk {

namespace {

class GtkNativeWindow;

// The web views by page id, for the web process's questions. Main thread only.
std::map<std::uint64_t, GtkNativeWindow*>& windows_by_page() {
  static std::map<std::uint64_t, GtkNativeWindow*> windows;
  return windows;
}

class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(GtkWidget* window, WebKitWebView* view, NativeWindowEvents events)
      : window_(window), view_(view), page_id_(webkit_web_view_get_page_id(view)), events_(std::move(events)) {
    windows_by_page()[page_id_] = this;
  }

  ~GtkNativeWindow() override {
    windows_by_page().erase(page_id_);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
    }
  }

  void connect() {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkNativeWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkNativeWindow::on_create), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkNativeWindow::on_destroy), this);
  }

  Result<void> navigate(const std::string& url) override {
    if (!window_) return make_error("the window is closed");
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  }

  Result<void> unminimize() override {
    if (!window_) return make_error("the window is closed");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }

  Result<void> focus() override {
    if (!window_) return make_error("the window is closed");
    if (!gtk_widget_get_visible(window_)) return {};
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED)) return {};
    if (gtk_window_is_active(GTK_WINDOW(window_))) return {};
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return {};
  }

 // A main-frame navigation, as the web process reports it before the document is requested.
  bool judge_main_frame(const std::string& url) { return !events_.navigation || events_.navigation(url); }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkNativeWindow*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      self->ask_new_window(action);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;  // WebKit's default: go on
  }

  // window.open reaches WebKit's "create" without a policy decision; links with a target get one first.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
    static_cast<GtkNativeWindow*>(self_ptr)->ask_new_window(action);
    return nullptr;
  }

  void ask_new_window(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (events_.new_window) events_.new_window(uri ? uri : "");
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkNativeWindow*>(self_ptr);
    self->window_ = nullptr;
    if (self->events_.closed) self->events_.closed();  // may delete self
  }

  GtkWidget* window_;
  WebKitWebView* view_;
  std::uint64_t page_id_;
  NativeWindowEvents events_;
};

// Answers the web processes' questions about main-frame navigations on the main thread.
class NavigationQuestions {
 public:
  ~NavigationQuestions() {
    if (listen_source_) g_source_remove(listen_source_);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  Result<void> listen(const std::string& program_name) {
    auto dir = single_instance_runtime_dir(program_name);
    if (!dir) return dir.error();
    path_ = (*dir / (program_name + "-navigation-" + std::to_string(getpid()) + ".sock")).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return make_error("the runtime folder's path is too long");
    std::strcpy(address.sun_path, path_.c_str());
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0) {
      return make_error(std::string("cannot listen for the web view: ") + std::strerror(errno));
    }
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &NavigationQuestions::on_connection, this);
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  static gboolean on_connection(gint fd, GIOCondition, gpointer) {
    int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return G_SOURCE_CONTINUE;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
      close(connection);
      return G_SOURCE_CONTINUE;
    }
    g_unix_fd_add(connection, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &NavigationQuestions::on_question,
                  nullptr);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_question(gint fd, GIOCondition, gpointer) {
    std::uint64_t page_id = 0;
    std::string url;
    if (!navigation_ipc::read_question(fd, page_id, url)) {
      close(fd);
      return G_SOURCE_REMOVE;
    }
    auto it = windows_by_page().find(page_id);
    unsigned char answer = it != windows_by_page().end() && it->second->judge_main_frame(url) ? 1 : 0;
    if (!navigation_ipc::write_all(fd, &answer, 1)) {
      close(fd);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  std::string path_;
  int listen_fd_ = -1;
  guint listen_source_ = 0;
};

class GtkWindowSystem final : public WindowSystem {
 public:
  explicit GtkWindowSystem(std::string program_name) : program_name_(std::move(program_name)) {}

  Result<void> init() override {
    g_set_prgname(program_name_.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return make_error("failed to initialize GTK: cannot open the display");
    // Without the web-process extension no navigation would be filtered: refuse to start instead.
    auto program = running_program_path();
    if (!program) return program.error();
    auto extensions = std::filesystem::path(*program).parent_path() / "webext";
    if (!std::filesystem::exists(extensions / "libkq-webext.so")) {
      return make_error("the web view's navigation filter is missing from " + extensions.string());
    }
    if (auto r = questions_.listen(program_name_); !r) return r;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(questions_.path().c_str()));
    return {};
  }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, NativeWindowEvents events) override {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& script : spec.init_scripts) {
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }
    // Media may start without a user gesture.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                                     "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    if (!view_widget) return make_error("failed to create the web view");
    // Every window.open reaches the new-window hook, which opens nothing in the program.
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_widget));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    if (spec.inner_size) {
      gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.inner_size->width),
                                  static_cast<int>(spec.inner_size->height));
    }
    if (spec.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(spec.min_inner_size->width);
      hints.min_height = static_cast<int>(spec.min_inner_size->height);
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    auto native = std::make_unique<GtkNativeWindow>(window, WEBKIT_WEB_VIEW(view_widget), std::move(events));
    native->connect();
    gtk_widget_show_all(window);
    (void)native->navigate(spec.url);
    return std::unique_ptr<NativeWindow>(std::move(native));
  }

  void run(const std::function<void()>& on_start) override {
    on_start();
    if (!quit_requested_) gtk_main();
  }

  void post(std::function<void()> task) override {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void quit() override {
    quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  std::string program_name_;
  bool quit_requested_ = false;
  NavigationQuestions questions_;
};

}  // namespace

std::unique_ptr<WindowSystem> make_window_system(std::string program_name) {
  return std::make_unique<GtkWindowSystem>(std::move(program_name));
}

}  // namespace kq::gtk
