#pragma once
// The desktop application layer, on GTK 3 and WebKitGTK: one window holding a
// web view that shows pages of the program's own origin (served from the
// stored-file table with the content policy), the bridge through which those
// pages call named commands, events pushed to the page and to native
// listeners from any thread, custom URI schemes served asynchronously, the
// file-open dialog, and the window's close request and destruction.
//
// Only pages of the program's own origin get the bridge: it is injected there
// alone, a message is answered only while the view shows that origin, the
// view refuses to navigate anywhere else or to open windows, and its
// developer tools are off.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace zelto {

struct SchemeRequest {
  std::string uri;
  std::string path;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SchemeResponse {
  unsigned status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body's bytes, kept alive by `body_owner` until the view has sent
  // them: no copy on the way out.
  std::shared_ptr<const void> body_owner;
  std::string_view body;
};

// Answers one scheme request; call it once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Called on the event loop's thread for each request; it may answer later
// from another thread.
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

// For programs that test the window: lets a WebDriver session drive it.
struct WebHooks {
  bool controlled_by_automation = false;
  // Called once both exist, before the page loads.
  std::function<void(WebKitWebContext*, WebKitWebView*)> on_created;
};

// The window toolkit could not start (no display could be reached).
class DisplayUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(const AppBuilder&) = delete;
  AppBuilder& operator=(const AppBuilder&) = delete;

  // The file-open dialog for the page ("dialog_open").
  AppBuilder& plugin_dialog();
  AppBuilder& register_async_scheme(std::string scheme, SchemeHandler handler);
  // Called once on the event loop's thread when the loop starts, after the
  // window exists.
  AppBuilder& setup(std::function<void(const std::shared_ptr<const AppHandle>&)> hook);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& web_hooks(WebHooks hooks);

  // Starts the window toolkit and creates the window, hidden, with its web
  // view loading the context's page. Throws DisplayUnavailable when the
  // toolkit cannot start, std::runtime_error for any other failure.
  std::unique_ptr<App> build(AppContext context);

  // What has been registered (the layer's own record).
  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<const AppHandle> handle() const = 0;
  // Runs the event loop on this thread until the last window has closed.
  virtual void run() = 0;
};

}  // namespace zelto
