#include "window_system_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "gtk/navigation_questions.h"
#include "linux/process_linux.h"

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

  // A navigation that the web process reports for the main frame, or one to a scheme no frame can show.
  bool judge(const std::string& url) { return !events_.navigation || events_.navigation(url); }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkNativeWindow*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      self->ask_new_window(action);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // WebKit stops the page's own loads once a navigation passes this point, and this point cannot
    // tell the main frame from a frame. Schemes no frame can show (mailto:, tel:, ours) are decided
    // here, so that a cancelled one leaves the page alone; the page's own navigations on fetch schemes
    // are asked from its navigate event, the rest from the web process before the request.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && !is_fetch_scheme(uri) && !self->judge(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;  // WebKit's default: go on
  }

  static bool is_fetch_scheme(const char* uri) {
    char* scheme = g_uri_parse_scheme(uri);
    bool fetch = scheme && (g_ascii_strcasecmp(scheme, "about") == 0 || g_ascii_strcasecmp(scheme, "blob") == 0 ||
                            g_ascii_strcasecmp(scheme, "data") == 0 || g_ascii_strcasecmp(scheme, "file") == 0 ||
                            g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    g_free(scheme);
    return fetch;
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

void enable_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

class GtkWindowSystem final : public WindowSystem {
 public:
  explicit GtkWindowSystem(std::string program_name) : program_name_(std::move(program_name)) {}

  Result<void> init() override {
    g_set_prgname(program_name_.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return make_error("failed to initialize GTK: cannot open the display");
    // Without the web-process extension no navigation would be filtered: refuse to start instead.
    auto program = linux_os::running_program_path();
    if (!program) return program.error();
    auto extensions = std::filesystem::path(*program).parent_path() / "webext";
    if (!std::filesystem::exists(extensions / "libkq-webext.so")) {
      return make_error("the web view's navigation filter is missing from " + extensions.string());
    }
    auto questions = NavigationQuestions::listen(program_name_, [](std::uint64_t page_id, const std::string& url) {
      auto it = windows_by_page().find(page_id);
      return it != windows_by_page().end() && it->second->judge(url);
    });
    if (!questions) return questions.error();
    questions_ = std::move(questions).value();
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(questions_->name().c_str()));
    return {};
  }

  AppProtocolForm app_protocol_form() const override { return AppProtocolForm::custom_scheme; }

  Result<void> register_app_protocol(const std::string& name, AppProtocolHandler handler) override {
    WebKitWebContext* context = webkit_web_context_get_default();
    auto* boxed = new AppProtocolHandler(std::move(handler));
    webkit_web_context_register_uri_scheme(context, name.c_str(), &GtkWindowSystem::serve_app_protocol, boxed,
                                           [](gpointer data) { delete static_cast<AppProtocolHandler*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          name.c_str());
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
    // The web process cancels the main frame's navigations from their navigate event, which comes
    // before WebKit stops the page's loads.
    enable_feature(settings, "NavigationAPI");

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
    ignore_failure(native->navigate(spec.url), "a window that cannot load its first page still opens");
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
  static void serve_app_protocol(WebKitURISchemeRequest* request, gpointer handler) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    AppProtocolRequest asked{method ? method : "GET", webkit_uri_scheme_request_get_uri(request),
                             webkit_uri_scheme_request_get_path(request)};
    AppProtocolResponse answer = (*static_cast<AppProtocolHandler*>(handler))(asked);
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.media_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  std::string program_name_;
  bool quit_requested_ = false;
  std::unique_ptr<NavigationQuestions> questions_;
};

}  // namespace

std::unique_ptr<WindowSystem> make_window_system(std::string program_name) {
  return std::make_unique<GtkWindowSystem>(std::move(program_name));
}

}  // namespace kq::gtk
