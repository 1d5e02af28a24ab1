#include "shell.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "commands.hpp"
#include "olmex_core/base/data_folder.hpp"
#include "supervisor.hpp"

namespace olmex::desktop {

namespace {

constexpr std::string_view kAppOrigin = "olmex://app";

// The page side of the command bridge, in every window of the application's own pages.
constexpr const char* kBridgeScript = R"JS((function () {
  if (location.protocol !== "olmex:" || location.host !== "app") return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = handlers && handlers.olmex;
  if (!bridge) return;
  Object.defineProperty(window, "__OLMEX_INVOKE__", {
    value: function (command, args) {
      return bridge.postMessage({ command: String(command), args: args === undefined ? {} : args })
        .catch(function (e) { throw (e && typeof e.message === "string") ? e.message : String(e); });
    },
    writable: false,
    configurable: false,
  });
})();)JS";


// Set by run_shell before the Shell exists, hence before the engine boot starts. Only the check
// below reads it.
std::thread::id main_thread;

// Windows, views, the tray and the menu belong to the main thread; other threads post work to it.
// The test builds stop at once when a path breaks that rule.
void on_main_thread_only([[maybe_unused]] const char* where) {
#ifdef OLMEX_TEST_HOOKS
  // Without OLMEX_TEST_HOOKS the body is empty and a call from the wrong thread goes unnoticed.
  if (std::this_thread::get_id() != main_thread) {
    std::cerr << "fenêtres touchées hors du fil principal : " << where << std::endl;
    std::abort();
  }
#endif
}

#ifdef OLMEX_TEST_HOOKS
// Test builds only: with OLMEX_TEST_PAGE_STATE set to a file, the dashboard page's state is
// written there every 200 ms, as the text that the script in OLMEX_TEST_PAGE_PROBE evaluates to.
// The tests read what the page has rendered without reaching into the web process.
void watch_page_state(WebKitWebView* view) {
  // Both variables must be set and not empty; otherwise no timer is started.
  const char* file = std::getenv("OLMEX_TEST_PAGE_STATE");
  const char* probe = std::getenv("OLMEX_TEST_PAGE_PROBE");
  if (!file || !*file || !probe || !*probe) return;
  struct Watch {
    WebKitWebView* view;
    std::string file, probe;
  };
  // The timer keeps returning G_SOURCE_CONTINUE, so the watch must stay allocated. It also has to
  // outlast each tick, because the script's result arrives in a later callback that reads the file
  // name from it.
  auto* watch = new Watch{view, file, probe};
  g_timeout_add(200, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Watch*>(data);
    webkit_web_view_evaluate_javascript(
        w->view, w->probe.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          const auto* w = static_cast<const Watch*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // A script that throws gives no value; the file then keeps the text of the last good
          // probe.
          if (!value) return;
          if (char* text = jsc_value_to_string(value)) {
            // GLib writes a temporary file and renames it over the target, so a reader polling the
            // file does not meet half a text.
            g_file_set_contents(w->file.c_str(), text, -1, nullptr);
            g_free(text);
          }
          g_object_unref(value);
        },
        w);
    return G_SOURCE_CONTINUE;
  }, watch);
}
#else
// Lets open_main_window_now call the function without an #ifdef of its own.
void watch_page_state(WebKitWebView*) {}
#endif

// `error` is written only when nothing is returned. The result serves both to find the engine's
// folder and as a callback for the page commands.
std::optional<fs::path> own_executable(std::string* error) {
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    *error = ec.message();
    return std::nullopt;
  }
  return path;
}

// The browser, started without a shell; GLib's intermediate child means no zombie is left.
std::optional<std::string> open_in_browser(const std::string& url) {
  // The address is one argument of its own, so "&" or ";" in it has no shell meaning.
  // g_spawn_async takes non-const strings but does not change them, hence the casts.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string message = error ? error->message : "erreur inconnue";
    g_clear_error(&error);
    return message;
  }
  // Success means that xdg-open was started, not that a browser opened: its exit status is not
  // looked at.
  return std::nullopt;
}

Outcome<fs::path> boot_data_dir() {
  const auto env = data_folder::process_environment();
  // Resolved ahead of ensure so that the failure text can name the folder, which the exception's
  // code alone would not give.
  const fs::path folder = data_folder::resolve(env);
  try {
    return data_folder::ensure(env);
  } catch (const fs::filesystem_error& e) {
    return Outcome<fs::path>::failure(folder.string() + " : " + e.code().message());
  }
}

// The engine must sit in the executable's own folder: for /opt/olmex/app the answer is
// /opt/olmex/olmex-core.
Outcome<fs::path> boot_engine_file() {
  std::string error;
  const auto exe = own_executable(&error);
  if (!exe) return Outcome<fs::path>::failure("chemin de l'application illisible : " + error);
  if (!exe->has_parent_path()) {
    return Outcome<fs::path>::failure("l'application n'a pas de dossier parent");
  }
  const fs::path folder = exe->parent_path();
  // With an error code the check answers false for a missing or unreachable file instead of
  // throwing, so both end in the same message.
  std::error_code ec;
  if (!fs::is_regular_file(folder / "olmex-core", ec)) {
    return Outcome<fs::path>::failure(
        "le moteur « olmex-core » est introuvable à côté de l'application (" + folder.string() +
        "). Réinstallez Olmex : l'installation est incomplète.");
  }
  return folder / "olmex-core";
}

// Turns a text into a quoted literal that can be pasted into a script: a"b becomes "a\"b". dump
// throws on bytes that are not UTF-8, which a path or a system message can hold; the second try
// replaces them by U+FFFD.
std::string json_string(const std::string& text) {
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(utf8_lossy(text)).dump();
  }
}

// Owns the windows' state, the engine state and the supervisor. Public WindowOps methods may come
// from other threads and must only queue work; the private methods ending in _now do that work on
// the main thread.
class Shell final : public WindowOps {
 public:
  // The supervisor receives *this while the window fields declared after it are not yet
  // initialised. The boot therefore starts at the end of setup, not here.
  explicit Shell(const AppContext& context)
      : context_(context),
        supervisor_(engine_state_, system_engine_ops(), system_clock(), *this,
                    BootPaths{boot_data_dir, boot_engine_file}) {}

  // The setup step: splash window, tray, engine boot. An error text when it fails.
  std::optional<std::string> setup();

  int exit_code() const { return exit_code_; }
  void clean_up();

  // WindowOps, called from any thread.
  void emit_engine_state(EngineStatus status, std::uint16_t port) override {
    // The values are copied into the queued work, and queued items of equal priority run in the
    // order they were added, so the last state posted is also the last one shown.
    post_to_main_thread([this, status, port] {
      on_main_thread_only("emit_engine_state");
      {
        std::lock_guard lock(tray_mutex_);
        if (tray_state_item_) gtk_menu_item_set_label(GTK_MENU_ITEM(tray_state_item_), tray_status_text(status));
      }
      // A page still loading would miss the event: the last state waits for the load's end.
      engine_event_ = engine_event_script(status, port);
      // The event stays stored after it has been sent, so a dashboard page that reloads gets the
      // current state again.
      if (main_view_ && main_loaded_) evaluate(main_view_, *engine_event_);
    });
  }
  void show_error(const std::string& title, const std::string& lead,
                  const std::string& detail) override {
    // The strings are captured by copy: the work runs later, when the caller's own may be gone.
    post_to_main_thread([this, title, lead, detail] { show_error_now(title, lead, detail); });
  }
  void open_main_window(const std::string& init_script) override {
    post_to_main_thread([this, init_script] { open_main_window_now(init_script); });
  }
  // Touches no window, so it writes at once on the calling thread.
  void report_restart_failure(const std::string& message) override {
    std::cerr << message << std::endl;
  }

 private:
  WebKitWebView* new_view(const char* page, const std::string* init_script);
  void show_error_now(const std::string& title, const std::string& lead, const std::string& detail);
  void open_main_window_now(const std::string& init_script);
  void show_main_window();
  void request_exit(int code);
  // Fire and forget: no callback is given, so neither the script's result nor an error in it comes
  // back. The length -1 means that the text ends at its null byte.
  void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  CommandReply run_command(const std::string& name, const Json& args);

  // Static because WebKit and GLib call plain C functions; the Shell comes back through the last
  // pointer.
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);

  // Not a copy: the context must outlive the Shell. olmex_main keeps it in its own frame until the
  // process ends.
  const AppContext& context_;
  // Must stay declared before supervisor_, which is constructed with it; members are initialised
  // in the order of declaration.
  EngineState engine_state_;
  EngineSupervisor supervisor_;

  std::mutex tray_mutex_;  // guards tray_state_item_
  GtkWidget* tray_state_item_ = nullptr;

  // Shared by both views, so registering the olmex scheme once serves the two pages.
  WebKitWebContext* web_context_ = nullptr;
  // GTK owns the top-level windows. The splash's pointers are cleared by its "destroy" handler,
  // and a null pointer here means that the window does not exist.
  GtkWidget* splash_ = nullptr;
  WebKitWebView* splash_view_ = nullptr;
  GtkWidget* main_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  bool main_loaded_ = false;                 // the main view's page has finished loading
  std::optional<std::string> engine_event_;  // the last engine state's event, for each new page
  GtkWidget* open_item_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string tray_icon_dir_;
  // A start failure that came before the splash page had loaded, shown once it has.
  bool splash_loaded_ = false;
  std::optional<std::string> pending_notice_;
  // Goes from false to true once and is never reset.
  bool exit_started_ = false;
  int exit_code_ = 0;
};

void Shell::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  on_main_thread_only("serve_asset");
  auto* self = static_cast<Shell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  if (uri.starts_with(std::string(kAppOrigin) + "/")) {
    path = uri.substr(kAppOrigin.size());
    // Without "?" or "#" the search gives npos and the whole path is kept.
    path = path.substr(0, path.find_first_of("?#"));
    if (path == "/") path = "/index.html";
  }
  // An empty path means that the address was not under the application's origin; it ends as "not
  // found", like an unknown file.
  const auto body = path.empty() ? std::nullopt : self->context_.body(path);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable : %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the bytes, so the stream does not depend on `body`, which ends with this function while
  // WebKit may still be reading.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  const std::string type = content_type_for(path);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The headers given here replace the response's own: the type goes in them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The policy governs documents, so it goes with the HTML pages and not with scripts, styles or
  // images.
  if (path.ends_with(".html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", self->context_.policy_for(path).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Each call drops this function's own reference; the request, the response and the stream hold
  // theirs for as long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Shell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer) {
  on_main_thread_only("decide_policy");
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves other decisions, such as those on responses, to WebKit's default handling. TRUE
    // below means that the decision has been made here.
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  // Nothing outside the application's pages loads in its windows; a web link goes to the browser.
  switch (navigation_verdict(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case Navigation::kLoad:
      webkit_policy_decision_use(decision);
      return TRUE;
    case Navigation::kBrowser:
      // A failed start is not reported; the link is still refused in the window.
      open_in_browser(uri);
      break;
    case Navigation::kRefuse:
      break;
  }
  // Reached by both the browser and the refused case: in neither does the view itself follow the
  // link.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Answers one call of the page's __OLMEX_INVOKE__. The page's promise settles only through
// `reply`, so each return here must come after exactly one answer.
gboolean Shell::on_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) {
  on_main_thread_only("on_bridge_message");
  auto* self = static_cast<Shell*>(data);
  WebKitWebView* view = nullptr;
  // The signal names the manager, not the view. new_view gives each view a manager of its own, so
  // comparing managers finds the sender.
  if (self->main_view_ && webkit_web_view_get_user_content_manager(self->main_view_) == manager) {
    view = self->main_view_;
  } else if (self->splash_view_ &&
             webkit_web_view_get_user_content_manager(self->splash_view_) == manager) {
    view = self->splash_view_;
  }
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  // Checked on each message because a view's address can change after its creation. An unknown
  // manager or a view without an address is refused too.
  if (!page || !is_app_address(page)) {
    webkit_script_message_reply_return_error_message(reply, "page refusée");
    return TRUE;
  }
  Json call;
  if (char* text = jsc_value_to_json(message, 0)) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object; the prepared
    // failure below is then what the page gets.
    call = Json::parse(text, nullptr, false);
    g_free(text);
  }
  CommandReply answer = CommandReply::failure("appel de commande illisible");
  if (call.is_object() && call.contains("command") && call["command"].is_string()) {
    // Missing arguments become {}, as they do in the bridge script.
    answer = self->run_command(call["command"].get<std::string>(),
                               call.contains("args") ? call["args"] : Json::object());
  }
  if (!answer.ok) {
    webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
    return TRUE;
  }
  // The value must belong to the script context that sent the message, hence the context taken
  // from it.
  JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer.value.dump().c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// Runs inside the message handler on the main thread, so the windows do not respond until the
// command returns. The environment is read anew for each call.
CommandReply Shell::run_command(const std::string& name, const Json& args) {
  CommandHost host{data_folder::process_environment(), open_in_browser, own_executable, [this] {
                     // No engine starts once the exit has begun; start_boot checks the state.
                     supervisor_.start_boot();
                   }};
  return dispatch_command(host, name, args);
}

// Builds a view and starts loading `page`, a file name without a leading slash. The view is
// returned with a floating reference, which the caller's gtk_container_add takes over.
WebKitWebView* Shell::new_view(const char* page, const std::string* init_script) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const char* allow[] = {"olmex://app/*", nullptr};
  // Scripts run at document start, before the page's own, in the top frame and on the
  // application's addresses only. A frame inside the page therefore gets no __OLMEX_INVOKE__.
  auto add_script = [&](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(
        source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  add_script(kBridgeScript);
  if (init_script) add_script(init_script->c_str());
  // Connected before the handler is registered so that no early message is lost. The name "olmex"
  // must match in the signal's detail, the registration and the bridge script.
  g_signal_connect(manager, "script-message-with-reply-received::olmex", G_CALLBACK(on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "olmex", nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", manager, nullptr));
  // The view holds its own reference to the manager.
  g_object_unref(manager);
  if (const char* console = std::getenv("OLMEX_WEB_CONSOLE"); console && std::string_view(console) == "1") {
    // For developers and the tests: the pages' console messages on standard output.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  }
  // Connected before the load below, so the first navigation also passes through decide_policy.
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + page).c_str());
  return view;
}

// Answers nothing on success. On an error text run_shell cleans up and leaves with 101 without
// entering the main loop.
std::optional<std::string> Shell::setup() {
  on_main_thread_only("setup");
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, "olmex", serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Pages on a custom scheme do not count as a secure context by themselves; this and the next
  // call give them that standing and let cross-origin requests use the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "olmex");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "olmex");

  // The default window icon, also the tray's image.
  GdkPixbuf* icon = nullptr;
  if (!context_.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(context_.icon_png.data()),
                                context_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      icon = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the image, so a reference of our own must be taken before the loader is
      // released. From here on each way out has to drop it.
      if (icon) g_object_ref(icon);
    }
    g_object_unref(loader);
  }
  if (!icon) return "icône de l'application";
  gtk_window_set_default_icon(icon);

  splash_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(splash_), "Olmex");
  gtk_window_set_default_size(GTK_WINDOW(splash_), 560, 360);
  gtk_window_set_resizable(GTK_WINDOW(splash_), FALSE);
  gtk_window_set_position(GTK_WINDOW(splash_), GTK_WIN_POS_CENTER);
  splash_view_ = new_view("splash.html", nullptr);
  // A window that cannot be resized takes the size its content asks for, so the view has to ask
  // for the full 560 by 360.
  gtk_widget_set_size_request(GTK_WIDGET(splash_view_), 560, 360);
  gtk_container_add(GTK_CONTAINER(splash_), GTK_WIDGET(splash_view_));
  g_signal_connect(splash_view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     self->splash_loaded_ = true;
                     // Shown once, then dropped, so a second load of the page does not repeat it.
                     if (self->pending_notice_) {
                       self->evaluate(view, *self->pending_notice_);
                       self->pending_notice_.reset();
                     }
                   }),
                   this);
  g_signal_connect(splash_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     // Cleared so that later notices, messages and tray clicks no longer reach the
                     // destroyed widgets.
                     self->splash_ = nullptr;
                     self->splash_view_ = nullptr;
                     // The last open window closed: the application ends.
                     if (!self->main_) self->request_exit(0);
                   }),
                   this);
  gtk_widget_show_all(splash_);

  GtkWidget* menu = gtk_menu_new();
  open_item_ = gtk_menu_item_new_with_label("Ouvrir Olmex");
  GtkWidget* state_item = gtk_menu_item_new_with_label("Moteur : démarrage…");
  // Greyed out because it only displays the engine's state; emit_engine_state changes its label.
  gtk_widget_set_sensitive(state_item, FALSE);
  GtkWidget* quit_item = gtk_menu_item_new_with_label("Quitter");
  for (GtkWidget* item : {open_item_, state_item, quit_item}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  g_signal_connect(open_item_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     static_cast<Shell*>(data)->show_main_window();
                   }),
                   this);
  g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     static_cast<Shell*>(data)->request_exit(0);
                   }),
                   this);
  gtk_widget_show_all(menu);

  // The indicator takes its image from a file: the icon goes into a private folder of its own.
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("olmex-tray-XXXXXX", &error);
  if (!dir) {
    std::string message = error ? error->message : "icône de l'application";
    g_clear_error(&error);
    g_object_unref(icon);
    return message;
  }
  // Stored before the image is written, so clean_up removes the folder even when saving fails.
  tray_icon_dir_ = dir;
  g_free(dir);
  const std::string icon_file = tray_icon_dir_ + "/olmex-tray.png";
  if (!gdk_pixbuf_save(icon, icon_file.c_str(), "png", &error, nullptr)) {
    std::string message = error ? error->message : "icône de l'application";
    g_clear_error(&error);
    g_object_unref(icon);
    return message;
  }
  g_object_unref(icon);
  // The icon is named by its full path, without an icon theme folder: the indicator's fallback
  // tray icon reads past the end of the theme's search path when given one.
  indicator_ = app_indicator_new("olmex", icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Olmex");
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The middle click opens the dashboard, as the menu's first item does.
  app_indicator_set_secondary_activate_target(indicator_, open_item_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  {
    std::lock_guard lock(tray_mutex_);
    tray_state_item_ = state_item;
  }

  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs this from the main loop and not inside the signal handler itself, so it may use
    // GTK and take locks.
    g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
      static_cast<Shell*>(data)->request_exit(0);
      // Keeps the handler in place: a second signal during the exit meets exit_started_ instead of
      // the default action, which would kill the process at once.
      return G_SOURCE_CONTINUE;
    }, this);
  }

  // Last on purpose: every failure above returns before an engine has been started, and the
  // windows and the tray exist when the first state arrives.
  supervisor_.start_boot();
  return std::nullopt;
}

void Shell::show_main_window() {
  on_main_thread_only("show_main_window");
  // Presenting also shows a dashboard that its close button has hidden.
  if (main_) gtk_window_present(GTK_WINDOW(main_));
  else if (splash_) gtk_window_present(GTK_WINDOW(splash_));
}

void Shell::open_main_window_now(const std::string& init_script) {
  on_main_thread_only("open_main_window");
  // This work may have been queued before the exit began; no new window must appear after that.
  if (exit_started_) return;
  // An existing dashboard is only brought back: its page is not reloaded and `init_script` is not
  // used.
  if (main_) {
    gtk_widget_show(main_);
    gtk_window_present(GTK_WINDOW(main_));
    return;
  }
  main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_), "Olmex");
  gtk_window_set_default_size(GTK_WINDOW(main_), 1280, 840);
  GdkGeometry geometry{};
  geometry.min_width = 960;
  geometry.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(main_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  main_view_ = new_view("index.html", &init_script);
  watch_page_state(main_view_);
  g_signal_connect(main_view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     // A reload sets this to false at its first event, so states arriving
                     // meanwhile are only stored; the end of the load then sends the latest one.
                     self->main_loaded_ = event == WEBKIT_LOAD_FINISHED;
                     if (self->main_loaded_ && self->engine_event_) self->evaluate(view, *self->engine_event_);
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(main_), GTK_WIDGET(main_view_));
  // Closing the dashboard only hides it; the application lives on in the tray.
  g_signal_connect(main_, "delete-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(window);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(main_);
  gtk_window_present(GTK_WINDOW(main_));
  // Must follow the creation of main_: the splash's "destroy" handler ends the application when
  // there is no main window.
  if (splash_) gtk_widget_destroy(splash_);
}

void Shell::show_error_now(const std::string& title, const std::string& lead, const std::string& detail) {
  on_main_thread_only("show_error");
  if (!splash_view_) return;  // the splash is gone: the notice is shown nowhere
  const std::string script = "window.__olmexFailed(" + json_string(title) + ", " + json_string(lead) +
                             ", " + json_string(detail) + ")";
  // Before the load ends the page may not have defined __olmexFailed yet. Only one notice is kept,
  // so a later one replaces it.
  if (splash_loaded_) evaluate(splash_view_, script);
  else pending_notice_ = script;
}

void Shell::request_exit(int code) {
  on_main_thread_only("request_exit");
  // The tray, the signals and the splash can each ask; the first request fixes the exit code and
  // later ones do nothing.
  if (exit_started_) return;
  exit_started_ = true;
  exit_code_ = code;
  supervisor_.shut_down();
  // Makes gtk_main return in run_shell, which then cleans up and reads exit_code_.
  gtk_main_quit();
}

void Shell::clean_up() {
  // Empty when setup failed before the folder was made. A failed removal is ignored, as it must
  // not change the exit code.
  if (!tray_icon_dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(tray_icon_dir_, ignored);
  }
}

}  // namespace

void post_to_main_thread(std::function<void()> work) {
  // On the heap because the work outlives this call; GLib deletes it through the last argument
  // once the source is removed.
  auto* boxed = new std::function<void()>(std::move(work));
  // Always queued, even before the loop runs: the work never runs on the calling thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removes the source after one run. The priority is that of ordinary events, so the work
        // does not wait for the loop to be idle.
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int run_shell(const AppContext& context) {
  main_thread = std::this_thread::get_id();
  // The shell lives until the process ends: detached threads may still reach it.
  auto* shell = new Shell(context);
  if (const auto error = shell->setup()) {
    std::cerr << "erreur au démarrage de Olmex : " << *error << std::endl;
    shell->clean_up();
    return 101;
  }
  // Blocks until request_exit stops the loop; queued work, including the supervisor's window
  // calls, runs in here.
  gtk_main();
  shell->clean_up();
  return shell->exit_code();
}

}  // namespace olmex::desktop
