#include "window_system_gtk.h"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/commands.h"
#include "core/url.h"
#include "gtk/body_feeder.h"
#include "gtk/gobject_ptr.h"
#include "gtk/navigation_questions.h"
#include "gtk/page_call_ipc.h"
#include "linux/process_linux.h"
#include "linux/sealed_file.h"

namespace kq::gtk {

namespace {

// The web-process extension defines the bridge's function under this name.
constexpr bool names_the_bridge(std::string_view function) {
  return function == "window." + std::string(page_call_ipc::bridge_object) + ".invoke";
}
static_assert(names_the_bridge(page_invoke_function));
static_assert(page_call_ipc::max_arguments_length <= max_page_call_arguments);

class GtkNativeWindow;

// The web views by page id, for the web process's questions. Main thread only.
std::map<std::uint64_t, GtkNativeWindow*>& windows_by_page() {
  static std::map<std::uint64_t, GtkNativeWindow*> windows;
  return windows;
}

class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(GtkWidget* window, WebKitWebView* view, std::string label, std::set<std::string> app_protocols,
                  NativeWindowEvents events)
      : window_(window),
        view_(view),
        page_id_(webkit_web_view_get_page_id(view)),
        label_(std::move(label)),
        app_protocols_(std::move(app_protocols)),
        events_(std::move(events)) {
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
    g_signal_connect(view_, "user-message-received", G_CALLBACK(&GtkNativeWindow::on_user_message), this);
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
    if (uri && !self->frames_can_show(uri) && !self->judge(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;  // WebKit's default: go on
  }

  // The fetch schemes and the app protocols: what a frame can show.
  bool frames_can_show(const char* uri) const {
    GCharPtr scheme(g_uri_parse_scheme(uri));
    if (!scheme) return false;
    for (char* c = scheme.get(); *c; ++c) *c = g_ascii_tolower(*c);
    static const std::set<std::string, std::less<>> fetch_schemes{"about", "blob", "data", "file", "http", "https"};
    return fetch_schemes.count(scheme.get()) || app_protocols_.count(scheme.get());
  }

  // A page call that the web-process extension sends: who calls is what the web process knows of the
  // frame and what this view is; the call itself is the bridge's message.
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self_ptr) {
    namespace ipc = page_call_ipc;
    auto* self = static_cast<GtkNativeWindow*>(self_ptr);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (std::strcmp(webkit_user_message_get_name(message), ipc::call_message) != 0 || !parameters ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(ipc::call_parameters))) {
      return FALSE;  // WebKit answers the web process that nobody took it
    }
    const char* url = nullptr;
    gboolean main_frame = FALSE;
    const char* main_frame_url = nullptr;
    guint64 id = 0;
    const char* command = nullptr;
    const char* args_json = nullptr;
    gint32 carried = -1;
    g_variant_get(parameters, "(&sb&st&s&sh)", &url, &main_frame, &main_frame_url, &id, &command, &args_json, &carried);
    if (!valid_page_call_id(id) || !self->events_.page_call) return FALSE;
    // The arguments stay text here, or a file of the message: the framework reads them only for a call
    // it allows.
    PageCall call{command, args_json, PageCaller{url, main_frame != FALSE, self->label_, self->label_, main_frame_url},
                  {}};
    if (carried != -1) {
      GUnixFDList* files = webkit_user_message_get_fd_list(message);
      if (carried < 0 || *args_json || !files || carried >= g_unix_fd_list_get_length(files)) return FALSE;
      call.read_args = carried_arguments(files, carried);
    }
    self->events_.page_call(std::move(call), reply_to(view, message, id));
    return TRUE;
  }

  // Arguments the web process handed over as a sealed file: read, on a worker, only once asked for.
  static std::function<Result<std::string>(std::size_t)> carried_arguments(GUnixFDList* files, int index) {
    std::shared_ptr<GUnixFDList> held(G_UNIX_FD_LIST(g_object_ref(files)), g_object_unref);
    return [held, index](std::size_t limit) -> Result<std::string> {
      auto text = linux_os::read_sealed_file(g_unix_fd_list_peek_fds(held.get(), nullptr)[index], limit);
      if (text) return text;
      return make_error("the command's arguments cannot be read: " + text.error().message, ErrorKind::invalid_input);
    };
  }

  // Answers the message once; holds the web view weakly, and a view that has gone gets nothing.
  static PageReply reply_to(WebKitWebView* view, WebKitUserMessage* message, std::uint64_t id) {
    struct Pending {
      GObjectPtr<WebKitUserMessage> message;
      GWeakRef view;
      ~Pending() { g_weak_ref_clear(&view); }
    };
    auto pending = std::make_shared<Pending>();
    pending->message = share(message);
    g_weak_ref_init(&pending->view, view);
    return [pending, id](Result<Json> outcome) {
      GObjectPtr<GObject> alive(static_cast<GObject*>(g_weak_ref_get(&pending->view)));
      if (!pending->message || !alive) return;
      std::string text = page_reply_message(id, outcome);
      if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        text = page_reply_message(id, make_error("the command's answer is not valid text"));
      }
      auto* reply = webkit_user_message_new(page_call_ipc::reply_message,
                                            g_variant_new(page_call_ipc::reply_parameters, text.c_str()));
      webkit_user_message_send_reply(pending->message.get(), reply);
      pending->message.reset();
    };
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
  std::string label_;  // the window's, and its only web view's
  std::set<std::string> app_protocols_;
  NativeWindowEvents events_;
};

void enable_feature(WebKitSettings* settings, const char* identifier) {
  GOwned<WebKitFeatureList, webkit_feature_list_unref> features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (std::strcmp(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
}

// The icon's rows of RGBA pixels, top to bottom, as GDK takes them.
Result<GObjectPtr<GdkPixbuf>> icon_pixbuf(const RgbaIcon& icon) {
  constexpr std::uint32_t max_side = 4096;
  if (icon.width == 0 || icon.height == 0 || icon.width > max_side || icon.height > max_side ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return make_error("the window icon's pixels do not match its size");
  }
  GOwned<GBytes, g_bytes_unref> pixels(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                         static_cast<int>(icon.width * 4)));
}

class GtkWindowSystem final : public WindowSystem {
 public:
  explicit GtkWindowSystem(std::string program_name) : program_name_(std::move(program_name)) {}

  Result<void> init() override {
    g_set_prgname(program_name_.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return make_error("failed to initialize GTK: cannot open the display");
    // Without the web-process extension no navigation would be filtered: refuse to start instead.
    KQ_TRY_ASSIGN(program, linux_os::running_program_path());
    auto extensions = std::filesystem::path(program).parent_path() / "webext";
    if (!std::filesystem::exists(extensions / "libkq-webext.so")) {
      return make_error("the web view's navigation filter is missing from " + extensions.string());
    }
    KQ_TRY_ASSIGN(questions, NavigationQuestions::listen(program_name_, [](std::uint64_t page_id, const std::string& url) {
      auto it = windows_by_page().find(page_id);
      return it != windows_by_page().end() && it->second->judge(url);
    }));
    questions_ = std::move(questions);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(questions_->name().c_str()));
    return {};
  }

  AppProtocolForm app_protocol_form() const override { return AppProtocolForm::custom_scheme; }

  // A URI scheme of the web context, secure and open to CORS so that module scripts load from it.
  Result<void> register_app_protocol(const std::string& name, AppProtocolService service) override {
    if (app_protocols_.count(name)) return make_error("the app protocol \"" + name + "\" is registered already");
    WebKitWebContext* context = webkit_web_context_get_default();
    if (!feeder_) feeder_ = BodyFeeder::create(nullptr, {});
    webkit_web_context_register_uri_scheme(context, name.c_str(), &GtkWindowSystem::on_app_protocol_request,
                                           new AppProtocol{std::move(service), feeder_},
                                           [](gpointer p) { delete static_cast<AppProtocol*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    app_protocols_.insert(name);
    return {};
  }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, NativeWindowEvents events) override {
    GObjectPtr<GdkPixbuf> icon;
    if (spec.icon) {
      KQ_TRY_ASSIGN(pixbuf, icon_pixbuf(*spec.icon));
      icon = std::move(pixbuf);
    }
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    auto add_scripts = [&](const std::vector<std::string>& scripts, WebKitUserContentInjectedFrames frames) {
      for (const auto& script : scripts) {
        GOwned<WebKitUserScript, webkit_user_script_unref> user_script(webkit_user_script_new(
            script.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), user_script.get());
      }
    };
    add_scripts(spec.init_scripts, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    add_scripts(spec.page_scripts, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    // Media may start without a user gesture.
    GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                                                     "website-policies", policies.get(), nullptr));
    if (!view_widget) return make_error("failed to create the web view");
    // Every window.open reaches the new-window hook, which opens nothing in the program.
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_widget));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The web process cancels the main frame's navigations from their navigate event, which comes
    // before WebKit stops the page's loads.
    enable_feature(settings, "NavigationAPI");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon.get());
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

    auto native = std::make_unique<GtkNativeWindow>(window, WEBKIT_WEB_VIEW(view_widget), spec.label, app_protocols_,
                                                    std::move(events));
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
  struct AppProtocol {
    AppProtocolService service;
    std::shared_ptr<BodyFeeder> feeder;  // carries every answer's body to the loader
  };

  // Handed to the framework, which answers later from any thread; WebKit takes the answer on the main thread.
  static void on_app_protocol_request(WebKitURISchemeRequest* request, gpointer protocol_ptr) {
    const auto& protocol = *static_cast<AppProtocol*>(protocol_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = Url::parse(uri ? uri : "");
    if (!url) {
      finish(request, AppProtocolResponse{400, "", ""}, *protocol.feeder);
      return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // The request's reference goes with the answer to the main thread, and is dropped there.
    auto* held = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    protocol.service(AppProtocolRequest{method ? method : "GET", url->href(), std::string(url->path())},
                     [held, feeder = protocol.feeder](AppProtocolResponse response) {
                       struct Finish {
                         WebKitURISchemeRequest* request;
                         AppProtocolResponse response;
                         std::shared_ptr<BodyFeeder> feeder;
                       };
                       g_idle_add_full(
                           G_PRIORITY_DEFAULT,
                           [](gpointer data) -> gboolean {
                             auto* job = static_cast<Finish*>(data);
                             finish(job->request, std::move(job->response), *job->feeder);
                             return G_SOURCE_REMOVE;
                           },
                           new Finish{held, std::move(response), feeder},
                           [](gpointer data) {
                             auto* job = static_cast<Finish*>(data);
                             g_object_unref(job->request);
                             delete job;
                           });
                     });
  }

  static void finish(WebKitURISchemeRequest* request, AppProtocolResponse answer, BodyFeeder& feeder) {
    // The bytes stay where they are: the stream reads them in place.
    auto body = answer.shared_body ? std::move(answer.shared_body)
                                   : std::make_shared<const std::string>(std::move(answer.body));
    auto size = static_cast<gint64>(body->size());
    GObjectPtr<GInputStream> stream = feeder.stream(std::move(body));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    if (!answer.media_type.empty()) {
      // The page reads the media type from the headers; WebKit's loader from the content type.
      webkit_uri_scheme_response_set_content_type(response.get(), answer.media_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_replace(headers, "Content-Type", answer.media_type.c_str());
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  std::string program_name_;
  bool quit_requested_ = false;
  std::unique_ptr<NavigationQuestions> questions_;
  std::set<std::string> app_protocols_;
  std::shared_ptr<BodyFeeder> feeder_;
};

}  // namespace

std::unique_ptr<WindowSystem> make_window_system(std::string program_name) {
  return std::make_unique<GtkWindowSystem>(std::move(program_name));
}

}  // namespace kq::gtk
