#include "platform/desktop_app.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "error/core_error.hpp"
#include "files/stored_files.hpp"
#include "shell/page_storage.hpp"

namespace zelto {

namespace {

// The failure of an ordinary start's relaunch arrives while the window is
// still hidden, and a hidden web view runs its page only once it is shown:
// that one event waits for the page's first listener instead of being lost.
bool kept_until_heard(const std::string& event) { return event == "elevate-failed"; }

using Json = nlohmann::json;

// The message channel between the page-side bridge and this layer.
constexpr const char* kChannel = "zelto";
// The layer's own commands, as the page-side bridge names them.
constexpr std::string_view kLayerPrefix = "shell:";

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `fn` on the event loop's thread: at once when called there, else from
// the loop's next turn.
void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_own_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kOwnOrigin) + "/";
  return u.size() >= prefix.size() && u.compare(0, prefix.size(), prefix) == 0;
}

// A glob that matches the extension in any letter case ("e01" → "*.[eE]01"):
// GTK 3's patterns are case-sensitive.
std::string extension_pattern(const std::string& ext) {
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(c));
      p += static_cast<char>(g_ascii_toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A pattern character in an extension would widen the filter.
      continue;
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

}  // namespace

struct AppBuilder::Parts {
  bool dialog = false;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::function<void(const std::shared_ptr<const AppHandle>&)> setup;
  CommandHandler handler;
  WebHooks hooks;
};

namespace {

// Everything the window layer holds. Members marked "loop" are touched on the
// event loop's thread only.
class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  Desktop(AppContext context, AppBuilder::Parts parts)
      : context_(std::move(context)), parts_(std::move(parts)), files_(*context_.files) {}

  void create();
  void create_view();
  std::shared_ptr<const AppHandle> handle() const { return handle_; }
  void run();

  // Native listeners, any thread.
  uint64_t listen(const std::string& event, std::function<void(const Json&)> fn);
  void unlisten(uint64_t id);
  void emit(const std::string& event, const Json& payload);
  bool has_window(std::string_view label) const { return label == context_.window.label; }
  void show_window(std::string_view label);

  std::shared_ptr<const AppHandle> handle_;

 private:
  struct NativeListener {
    std::string event;
    std::function<void(const Json&)> fn;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_view_time(gpointer self);
  static void on_own_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer handler);

  CommandReply make_reply(WebKitScriptMessageReply* reply, JSCValue* value);
  void handle_message(const std::string& text, CommandReply reply);
  void layer_command(const std::string& name, const Json& args, CommandReply& reply);
  void open_dialog(const Json& options, CommandReply reply);
  void deliver_to_page(const std::string& script);
  void deliver_kept_event(const std::string& event, const std::string& text);
  void forget_page();
  void make_view_soon();

  AppContext context_;
  AppBuilder::Parts parts_;
  StoredFiles files_;

  GtkWidget* window_ = nullptr;                 // loop
  WebKitWebView* view_ = nullptr;               // loop
  WebKitWebContext* web_context_ = nullptr;     // loop
  WebKitUserContentManager* content_ = nullptr;  // loop
  bool window_gone_ = false;                    // loop
  gulong first_draw_ = 0;                       // loop: waiting for the window's first paint
  guint view_soon_ = 0;                         // loop: the source that makes the view
  bool close_guard_ = false;                    // loop: the page handles close requests
  std::map<double, std::string> page_listeners_;  // loop: listener id → event
  // loop: event → payload of a kept event sent while the page had no listener
  // for it, handed to the first one that registers.
  std::map<std::string, std::string> unheard_;

  mutable std::mutex listeners_mutex_;
  std::map<uint64_t, NativeListener> native_;
  uint64_t next_listener_ = 1;
};

class DesktopHandle : public AppHandle {
 public:
  explicit DesktopHandle(std::weak_ptr<Desktop> d) : d_(std::move(d)) {}
  bool has_window(std::string_view label) const override {
    auto d = d_.lock();
    return d && d->has_window(label);
  }
  void show_window(std::string_view label) const override {
    if (auto d = d_.lock()) d->show_window(label);
  }
  uint64_t listen(const std::string& event, std::function<void(const Json&)> fn) const override {
    auto d = d_.lock();
    return d ? d->listen(event, std::move(fn)) : 0;
  }
  void unlisten(uint64_t id) const override {
    if (auto d = d_.lock()) d->unlisten(id);
  }
  void emit(const std::string& event, const Json& payload) const override {
    if (auto d = d_.lock()) d->emit(event, payload);
  }

 private:
  std::weak_ptr<Desktop> d_;
};

void respond(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes;
  if (!r.body.empty()) {
    auto* keep = new std::shared_ptr<const void>(r.body_owner);
    bytes = g_bytes_new_with_free_func(r.body.data(), r.body.size(),
                                       [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); },
                                       keep);
  } else {
    bytes = g_bytes_new(nullptr, 0);
  }
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Also as a header: the type set above alone does not reach a page's
  // fetch, which then sees no Content-Type.
  if (!r.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

void Desktop::on_own_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  SchemeResponse r;
  try {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = d->files_.serve(path ? path : "/");
    if (!served) {
      r.status = 404;
    } else {
      r.content_type = served->content_type;
      r.body_owner = served->body;
      if (served->body) r.body = *served->body;
      if (served->policy) r.headers.emplace_back("Content-Security-Policy", *served->policy);
    }
  } catch (const std::exception&) {
    r = SchemeResponse{};
    r.status = 500;
  }
  respond(request, r);
}

void Desktop::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  SchemeRequest req;
  if (const char* s = webkit_uri_scheme_request_get_uri(request)) req.uri = s;
  if (const char* s = webkit_uri_scheme_request_get_path(request)) req.path = s;
  if (const char* s = webkit_uri_scheme_request_get_http_method(request)) req.method = s;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  g_object_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  SchemeResponder responder = [request, answered](SchemeResponse r) {
    if (answered->exchange(true)) return;
    run_on_main([request, r = std::move(r)] {
      respond(request, r);
      g_object_unref(request);
    });
  };
  try {
    (*handler)(req, responder);
  } catch (const std::exception&) {
    SchemeResponse r;
    r.status = 500;
    responder(std::move(r));
  }
}

// The window alone, shown when the start-up asks for it. The web view comes
// later (create_view), once the loop has drawn the window: making WebKit's
// context and view starts OpenGL in this process (in software, compiling
// shaders, where there is no graphics driver) and its helper processes,
// which took seconds on a busy machine before the window appeared at all.
void Desktop::create() {
  auto storage = page_storage_dir();
  if (g_mkdir_with_parents(storage.c_str(), 0700) != 0)
    throw std::runtime_error("não foi possível criar a pasta " + storage.string() + ": " + std::strerror(errno));

  const WindowConfig& w = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (w.visible) gtk_widget_show(window_);
}

void Desktop::create_view() {
  if (view_ || window_gone_) return;
  // What the window has drawn reaches the screen before the long start.
  gdk_display_flush(gtk_widget_get_display(window_));
  const auto storage = page_storage_dir();
  std::string data_dir = (storage / "dados").string();
  std::string cache_dir = (storage / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string own_scheme(kOwnScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_web_context_register_uri_scheme(web_context_, own_scheme.c_str(), on_own_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, own_scheme.c_str());
  for (auto& [name, handler] : parts_.schemes) {
    webkit_web_context_register_uri_scheme(web_context_, name.c_str(), on_app_scheme, &handler, nullptr);
    // Pages of the own origin read these addresses with fetch and media
    // elements: cross-origin reads that need the scheme to take part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kChannel, nullptr);
  std::string allow = std::string(kOwnOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  size_t script_count = parts_.dialog ? context_.page_scripts.size() : std::min<size_t>(1, context_.page_scripts.size());
  for (size_t i = 0; i < script_count; ++i) {
    std::string source(context_.page_scripts[i]);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       parts_.hooks.controlled_by_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  if (parts_.hooks.on_created) parts_.hooks.on_created(web_context_, view_);
  std::string page = std::string(kOwnOrigin) + "/" + context_.window.page;
  webkit_web_view_load_uri(view_, page.c_str());
}

// A shown window is painted first (its first draw, or a second at most when
// none comes, as for a window off screen); a hidden one waits for nothing.
// The page's drawing is left as WebKit chooses: drawn without compositing,
// the view sends no update while its page is still, and a client that waits
// for the next one (the test driver's screenshot) may wait for ever.
void Desktop::make_view_soon() {
  if (window_gone_ || !gtk_widget_get_visible(window_)) {
    view_soon_ = g_idle_add(on_view_time, this);
    return;
  }
  first_draw_ = g_signal_connect_after(window_, "draw", G_CALLBACK(on_first_draw), this);
  view_soon_ = g_timeout_add(1000, on_view_time, this);
}

gboolean Desktop::on_first_draw(GtkWidget*, cairo_t*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  if (d->view_soon_) g_source_remove(d->view_soon_);
  // Once this paint is done.
  d->view_soon_ = g_idle_add(on_view_time, d);
  return FALSE;
}

gboolean Desktop::on_view_time(gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  d->view_soon_ = 0;  // this source
  if (d->first_draw_) {
    g_signal_handler_disconnect(d->window_, d->first_draw_);
    d->first_draw_ = 0;
  }
  d->create_view();
  return G_SOURCE_REMOVE;
}

void Desktop::run() {
  // The hook runs once the loop turns, with the window in place; the web
  // view follows it.
  auto* start = new std::function<void()>([self = shared_from_this()] {
    if (self->parts_.setup) self->parts_.setup(self->handle_);
    self->make_view_soon();
  });
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  gtk_main();
}

void Desktop::show_window(std::string_view label) {
  if (!has_window(label)) return;
  std::weak_ptr<Desktop> weak = shared_from_this();
  run_on_main([weak] {
    auto d = weak.lock();
    if (!d || d->window_gone_) return;
    gtk_widget_show(d->window_);
    gtk_window_present(GTK_WINDOW(d->window_));
  });
}

uint64_t Desktop::listen(const std::string& event, std::function<void(const Json&)> fn) {
  std::lock_guard lk(listeners_mutex_);
  uint64_t id = next_listener_++;
  native_.emplace(id, NativeListener{event, std::move(fn)});
  return id;
}

void Desktop::unlisten(uint64_t id) {
  std::lock_guard lk(listeners_mutex_);
  native_.erase(id);
}

void Desktop::emit(const std::string& event, const Json& payload) {
  std::vector<std::function<void(const Json&)>> targets;
  {
    std::lock_guard lk(listeners_mutex_);
    for (const auto& [id, l] : native_)
      if (l.event == event) targets.push_back(l.fn);
  }
  for (auto& fn : targets) fn(payload);
  std::weak_ptr<Desktop> weak = shared_from_this();
  run_on_main([weak, event, text = json_text(payload)] {
    auto d = weak.lock();
    if (!d) return;
    bool wanted = false;
    for (const auto& [id, e] : d->page_listeners_) wanted = wanted || e == event;
    if (kept_until_heard(event)) {
      if (wanted)
        d->deliver_kept_event(event, text);
      else
        d->unheard_[event] = text;
    } else if (wanted) {
      d->deliver_to_page("window.__zeltoDeliver && window.__zeltoDeliver(\"event\", " + json_text(event) + ", " +
                         text + ")");
    }
  });
}

namespace {

struct KeptDelivery {
  std::weak_ptr<Desktop> desktop;
  std::string event;
  std::string text;
};

}  // namespace

// A listen that the page being replaced sent just before it went can reach
// this layer after the new page has begun, and counts as the new page's: a
// kept event handed to it would be lost. The page answers how many of its
// handlers heard the event, and an event nobody heard is kept again for the
// next listener.
void Desktop::deliver_kept_event(const std::string& event, const std::string& text) {
  if (window_gone_ || !view_ || !is_own_origin(webkit_web_view_get_uri(view_))) {
    unheard_.emplace(event, text);
    return;
  }
  const std::string script =
      "window.__zeltoDeliver ? window.__zeltoDeliver(\"event\", " + json_text(event) + ", " + text + ") : 0";
  auto* pending = new KeptDelivery{weak_from_this(), event, text};
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<KeptDelivery> p(static_cast<KeptDelivery*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool heard = false;
        if (value) {
          heard = jsc_value_is_number(value) && jsc_value_to_double(value) > 0;
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        auto d = p->desktop.lock();
        // A newer event of the same name, kept meanwhile, wins.
        if (d && !heard) d->unheard_.emplace(p->event, p->text);
      },
      pending);
}

void Desktop::deliver_to_page(const std::string& script) {
  if (window_gone_ || !view_ || !is_own_origin(webkit_web_view_get_uri(view_))) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Desktop::forget_page() {
  page_listeners_.clear();
  close_guard_ = false;
}

CommandReply Desktop::make_reply(WebKitScriptMessageReply* reply, JSCValue* value) {
  // Both are answered and released on the loop's thread; a reply dropped
  // unanswered leaves the page's call open, as a call open at exit stays.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [reply, js, answered](CommandAnswer answer) {
    if (answered->exchange(true)) return;
    std::string text = json_text(Json{{"ok", answer.ok}, {"value", std::move(answer.value)}});
    run_on_main([reply, js, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    });
  };
}

gboolean Desktop::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  CommandReply answer = d->make_reply(reply, value);
  if (d->window_gone_ || !is_own_origin(webkit_web_view_get_uri(d->view_))) {
    answer(CommandAnswer::failure("comando recusado: a página não é do programa"));
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  d->handle_message(text, std::move(answer));
  return TRUE;
}

void Desktop::handle_message(const std::string& text, CommandReply reply) {
  Json call = Json::parse(text, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    reply(CommandAnswer::failure("chamada inválida"));
    return;
  }
  std::string name = call["cmd"].get<std::string>();
  Json args = call.contains("args") ? call["args"] : Json::object();
  if (!args.is_object()) {
    reply(CommandAnswer::failure("argumentos inválidos para o comando " + name + ": objeto esperado"));
    return;
  }
  if (name.compare(0, kLayerPrefix.size(), kLayerPrefix) == 0) {
    layer_command(name.substr(kLayerPrefix.size()), args, reply);
    return;
  }
  bool handled = false;
  try {
    if (parts_.handler) handled = parts_.handler(name, args, reply);
  } catch (const std::exception& e) {
    if (reply) reply(CommandAnswer::failure(e.what()));
    return;
  }
  if (!handled) reply(CommandAnswer::failure("comando desconhecido: " + name));
}

void Desktop::layer_command(const std::string& name, const Json& args, CommandReply& reply) {
  const auto& grant = context_.window_grant;
  bool granted = std::find(grant.begin(), grant.end(), name) != grant.end();
  if (name == "dialog_open" && !parts_.dialog) granted = false;
  if (!granted) {
    reply(CommandAnswer::failure("comando não permitido: " + std::string(kLayerPrefix) + name));
    return;
  }
  if (name == "listen") {
    if (!args.contains("event") || !args["event"].is_string() || !args.contains("id") || !args["id"].is_number()) {
      reply(CommandAnswer::failure("argumentos inválidos para o comando shell:listen"));
      return;
    }
    const std::string event = args["event"].get<std::string>();
    page_listeners_[args["id"].get<double>()] = event;
    reply(CommandAnswer::success(nullptr));
    if (auto it = unheard_.find(event); it != unheard_.end()) {
      const std::string text = std::move(it->second);
      unheard_.erase(it);
      deliver_kept_event(event, text);
    }
  } else if (name == "unlisten") {
    if (args.contains("id") && args["id"].is_number()) page_listeners_.erase(args["id"].get<double>());
    reply(CommandAnswer::success(nullptr));
  } else if (name == "close_guard") {
    close_guard_ = args.contains("on") && args["on"].is_boolean() && args["on"].get<bool>();
    reply(CommandAnswer::success(nullptr));
  } else if (name == "destroy") {
    reply(CommandAnswer::success(nullptr));
    if (!window_gone_) gtk_widget_destroy(window_);
  } else if (name == "dialog_open") {
    open_dialog(args.contains("options") ? args["options"] : Json::object(), std::move(reply));
  }
}

void Desktop::open_dialog(const Json& options, CommandReply reply) {
  if (window_gone_) {
    reply(CommandAnswer::success(nullptr));
    return;
  }
  auto flag = [&](const char* key) { return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
  auto text = [&](const char* key) -> std::string {
    return options.is_object() && options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : "";
  };
  bool folder = flag("directory");
  bool multiple = flag("multiple");
  std::string title = text("title");
  if (title.empty()) title = folder ? "Escolher pasta" : "Abrir";
  // The page gives the buttons' texts in its own language; without them the
  // chooser speaks Portuguese, as the page does by default.
  std::string cancel = text("cancelLabel"), accept = text("acceptLabel");
  cancel = "_" + (cancel.empty() ? std::string("Cancelar") : cancel);
  accept = "_" + (accept.empty() ? std::string(folder ? "Escolher" : "Abrir") : accept);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), GTK_WINDOW(window_), folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      cancel.c_str(), GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (std::string start = text("defaultPath"); !start.empty()) {
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    else
      gtk_file_chooser_set_filename(chooser, start.c_str());
  }
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const Json& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const Json& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* held = new CommandReply(std::move(reply));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* r = static_cast<CommandReply*>(data);
        Json answer = nullptr;
        GtkFileChooser* c = GTK_FILE_CHOOSER(dlg);
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* names = gtk_file_chooser_get_filenames(c);
          Json list = Json::array();
          for (GSList* n = names; n; n = n->next) {
            list.push_back(static_cast<const char*>(n->data));
            g_free(n->data);
          }
          g_slist_free(names);
          if (gtk_file_chooser_get_select_multiple(c))
            answer = list;
          else if (!list.empty())
            answer = list[0];
        }
        (*r)(CommandAnswer::success(std::move(answer)));
        gtk_widget_destroy(GTK_WIDGET(dlg));
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<CommandReply*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

gboolean Desktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_origin(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The program has one window; links that would open another go nowhere.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A response the view cannot show would become a download.
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(r))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void Desktop::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document starts without the old one's listeners and close guard.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Desktop*>(self)->forget_page();
}

void Desktop::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  // A page that is gone can no longer answer a close request.
  static_cast<Desktop*>(self)->forget_page();
}

gboolean Desktop::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  if (!d->close_guard_ || !d->view_ || !is_own_origin(webkit_web_view_get_uri(d->view_))) return FALSE;
  // The page decides: it destroys the window itself unless its handler
  // cancels the close.
  d->deliver_to_page("window.__zeltoDeliver && window.__zeltoDeliver(\"close\")");
  return TRUE;
}

void Desktop::on_destroy(GtkWidget*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  d->window_gone_ = true;
  // No web view for a window that is gone; its draw handler went with it.
  if (d->view_soon_) g_source_remove(d->view_soon_);
  d->view_soon_ = 0;
  d->first_draw_ = 0;
  // The program's only window: the event loop ends with it.
  gtk_main_quit();
}

}  // namespace

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin_dialog() {
  parts_->dialog = true;
  return *this;
}

AppBuilder& AppBuilder::register_async_scheme(std::string scheme, SchemeHandler handler) {
  parts_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::setup(std::function<void(const std::shared_ptr<const AppHandle>&)> hook) {
  parts_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::web_hooks(WebHooks hooks) {
  parts_->hooks = std::move(hooks);
  return *this;
}

std::unique_ptr<App> AppBuilder::build(AppContext context) {
  if (!context.files) throw std::runtime_error("tabela de arquivos da interface ausente");
  if (!gtk_init_check(nullptr, nullptr))
    throw DisplayUnavailable("não foi possível iniciar a interface gráfica: nenhuma tela acessível (DISPLAY ou WAYLAND_DISPLAY)");
  auto desktop = std::make_shared<Desktop>(std::move(context), std::move(*parts_));
  desktop->handle_ = std::make_shared<DesktopHandle>(desktop);
  desktop->create();

  // The App the caller holds owns the Desktop; handles only see it weakly.
  class Owner : public App {
   public:
    explicit Owner(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}
    std::shared_ptr<const AppHandle> handle() const override { return d_->handle(); }
    void run() override { d_->run(); }

   private:
    std::shared_ptr<Desktop> d_;
  };
  return std::make_unique<Owner>(desktop);
}

}  // namespace zelto
