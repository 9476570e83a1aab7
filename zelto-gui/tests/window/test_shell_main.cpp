// zelto-gui-test-shell: the desktop program as the window tests drive it. It
// runs the same start-up as zelto-gui over the test pages' table, lets a
// WebKitWebDriver session drive its window (with --automation), and answers
// a few request methods of its own that only tests need:
//   test_sleep {ms}                 answers after that long
//   test_delay {method, ms}         later calls of that method wait that long
//                                   before the core hears of them; a change
//                                   (0 ends it) ends the waits under way
//   test_emit {event, payload, delay_ms}
//                                   emits the event from a thread of its own
//   test_pid {}                     this process's id
//   test_note {text}                appends "test_note {text}" to the call log
//   test_request_close {}           asks the window to close, as the window
//                                   manager's close button does
//   test_answer_dialog {path|paths|cancel}
//                                   answers the open file dialog and tells
//                                   what it showed
// Everything else goes to the core's dispatch.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "error/core_error.hpp"
#include "launch/launch.hpp"
#include "service/dispatch.hpp"
#include "shell/startup.hpp"

namespace zelto {

const StoredTable& test_page_files();

namespace {

using Json = nlohmann::json;

std::mutex app_mutex;
std::shared_ptr<const AppHandle> running_app;

// Runs `fn` on the event loop's thread and waits for its answer.
Json on_loop(std::function<Json()> fn) {
  struct Call {
    std::function<Json()> fn;
    std::promise<Json> done;
  };
  auto* call = new Call{std::move(fn), {}};
  auto answer = call->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        try {
          c->done.set_value(c->fn());
        } catch (...) {
          c->done.set_exception(std::current_exception());
        }
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  return answer.get();
}

GtkWindow* toplevel(const std::function<bool(GtkWindow*)>& pick) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (pick(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

// The dialog's own answer buttons act only once its file list shows the
// selection (the list loads in the background), so the selection is made
// first and the answer given once the chooser reports it.
Json answer_dialog(const Json& params) {
  Json wanted = params.contains("paths") ? params["paths"] : Json::array({params.value("path", "")});
  std::sort(wanted.begin(), wanted.end());
  bool cancel = params.contains("cancel");
  Json info = nullptr;
  for (int i = 0; i < 200 && info.is_null(); ++i) {
    info = on_loop([&]() -> Json {
      GtkWindow* w = toplevel([](GtkWindow* t) { return GTK_IS_FILE_CHOOSER_DIALOG(t) && gtk_widget_get_visible(GTK_WIDGET(t)); });
      if (!w) return nullptr;
      GtkFileChooser* c = GTK_FILE_CHOOSER(w);
      Json seen{{"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
                {"folder", gtk_file_chooser_get_action(c) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
                {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(c))},
                {"modal", static_cast<bool>(gtk_window_get_modal(w))},
                {"filters", Json::array()}};
      GSList* filters = gtk_file_chooser_list_filters(c);
      for (GSList* f = filters; f; f = f->next) {
        GtkFileFilter* filter = GTK_FILE_FILTER(f->data);
        const char* name = gtk_file_filter_get_name(filter);
        Json entry{{"name", name ? name : ""}, {"passes", Json::array()}};
        // Which names the filter lets through, asked of the filter itself.
        for (const char* probe : {"disco.E01", "disco.e01", "disco.img", "disco.IMG", "foto.jpg", "sessao.json"}) {
          GtkFileFilterInfo fi{};
          fi.contains = GTK_FILE_FILTER_DISPLAY_NAME;
          fi.display_name = probe;
          if (gtk_file_filter_filter(filter, &fi)) entry["passes"].push_back(probe);
        }
        seen["filters"].push_back(entry);
      }
      g_slist_free(filters);
      // The two buttons' texts, as the dialog shows them (mnemonic marks included).
      for (auto [key, response] : {std::pair{"cancel_label", GTK_RESPONSE_CANCEL}, std::pair{"accept_label", GTK_RESPONSE_ACCEPT}}) {
        GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), response);
        const char* label = b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
        seen[key] = label ? label : "";
      }
      if (cancel) {
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      } else {
        gtk_file_chooser_unselect_all(c);
        for (const Json& p : wanted) {
          GFile* file = g_file_new_for_path(p.get<std::string>().c_str());
          gtk_file_chooser_select_file(c, file, nullptr);
          g_object_unref(file);
        }
      }
      return seen;
    });
    if (info.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (info.is_null()) throw CoreError::message("nenhum diálogo aberto");
  if (cancel) return info;
  Json last;
  for (int i = 0; i < 200; ++i) {
    bool answered = on_loop([&]() -> Json {
      GtkWindow* w = toplevel([](GtkWindow* t) { return GTK_IS_FILE_CHOOSER_DIALOG(t) && gtk_widget_get_visible(GTK_WIDGET(t)); });
      if (!w) return true;
      GtkFileChooser* c = GTK_FILE_CHOOSER(w);
      Json have = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(c);
      for (GSList* n = names; n; n = n->next) {
        have.push_back(static_cast<const char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
      last = have;
      std::sort(have.begin(), have.end());
      if (have != wanted) {
        // Selected again until the list has loaded the folder; several
        // files are the whole folder (the tests pick all of one folder).
        if (wanted.size() > 1) {
          gtk_file_chooser_select_all(c);
        } else {
          GFile* file = g_file_new_for_path(wanted[0].get<std::string>().c_str());
          gtk_file_chooser_select_file(c, file, nullptr);
          g_object_unref(file);
        }
        return false;
      }
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      return false;
    }).get<bool>();
    if (answered) return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw CoreError::message("o diálogo não respondeu: " + last.dump());
}

// With ZELTO_TEST_CALL_LOG set, every core request and the exit status are
// appended there as "{milliseconds since the epoch} {what}" lines, for tests
// that watch the program end.
void record_call(const std::string& what) {
  const char* path = std::getenv("ZELTO_TEST_CALL_LOG");
  if (!path) return;
  static std::mutex mutex;
  std::lock_guard lk(mutex);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%lld %s\n", static_cast<long long>(ms), what.c_str());
    std::fclose(f);
  }
}

// Set by test_delay: method → milliseconds its calls wait first. A call
// that waits ends its wait as soon as a later test_delay changes its delay.
std::mutex delays_mutex;
std::condition_variable delays_changed;
std::map<std::string, int, std::less<>> delays;

Json test_dispatch(Service& service, std::string_view method, const Json& params) {
  if (method != "test_note") record_call(std::string(method));
  if (method == "test_delay") {
    std::lock_guard lk(delays_mutex);
    delays[params.value("method", std::string())] = params.value("ms", 0);
    delays_changed.notify_all();
    return Json::object();
  }
  {
    std::unique_lock lk(delays_mutex);
    if (auto it = delays.find(method); it != delays.end() && it->second > 0) {
      const int ms = it->second;
      delays_changed.wait_for(lk, std::chrono::milliseconds(ms), [&] { return it->second != ms; });
    }
  }
  if (method == "test_sleep") {
    int ms = params.value("ms", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Json{{"slept", ms}};
  }
  if (method == "test_emit") {
    std::shared_ptr<const AppHandle> app;
    {
      std::lock_guard lk(app_mutex);
      app = running_app;
    }
    if (!app) throw CoreError::message("aplicação ainda não iniciada");
    std::string event = params.value("event", "");
    Json payload = params.contains("payload") ? params["payload"] : Json(nullptr);
    int delay = params.value("delay_ms", 0);
    std::thread([app, event, payload, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      app->emit(event, payload);
    }).detach();
    return Json::object();
  }
  if (method == "test_pid") return Json(static_cast<int64_t>(getpid()));
  if (method == "test_note") {
    record_call("test_note " + params.value("text", std::string()));
    return Json::object();
  }
  if (method == "test_request_close") {
    return on_loop([]() -> Json {
      GtkWindow* w = toplevel([](GtkWindow* t) { return g_strcmp0(gtk_window_get_title(t), "Zeltó") == 0; });
      if (!w) throw CoreError::message("janela ausente");
      gtk_window_close(w);
      return Json::object();
    });
  }
  if (method == "test_answer_dialog") return answer_dialog(params);
  return dispatch(service, method, params);
}

WebKitWebView* automation_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return automation_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zelto-gui-test-shell");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace
}  // namespace zelto

int main(int argc, char** argv) {
  using namespace zelto;
  auto replace_pid = take_replace_pid();
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;

  LaunchParts parts;
  parts.files = &test_page_files();
  parts.dispatch = test_dispatch;
  parts.replace_pid = std::move(replace_pid);
  parts.hooks.controlled_by_automation = automation;
  parts.hooks.on_created = [automation](WebKitWebContext* context, WebKitWebView* view) {
    // The pages' console goes to standard output, for reading failed runs.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    if (!automation) return;
    automation_view = view;
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  };
  parts.after_setup = [](const std::shared_ptr<const AppHandle>& app) {
    std::lock_guard lk(app_mutex);
    running_app = app;
  };
  int rc = run_desktop(std::move(parts));
  record_call("exit " + std::to_string(rc));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
