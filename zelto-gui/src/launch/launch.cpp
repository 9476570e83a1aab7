#include "launch/launch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "service/scheme.hpp"
#include "service/sessions.hpp"
#include "shell/app_context.hpp"
#include "shell/startup.hpp"

namespace zelto {

namespace {

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_own_thread(const StoredTable& files) {
  struct Work {
    const StoredTable* files;
    std::optional<AppContext> context;
    std::exception_ptr error;
  } work{&files, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{8} << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* w = static_cast<Work*>(p);
        try {
          w->context = build_app_context(*w->files);
        } catch (...) {
          w->error = std::current_exception();
        }
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("não foi possível iniciar a linha de execução: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (work.error) std::rethrow_exception(work.error);
  return std::move(*work.context);
}

// The address of a scheme request as sent ("/thumb/j1/7?s=96"): what
// follows the scheme and host, without a fragment. Nothing is decoded.
std::string_view scheme_target(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const size_t slash = uri.find('/');
    const size_t query = uri.find('?');
    uri.remove_prefix(std::min({slash, query, uri.size()}));
  }
  return uri.substr(0, uri.find('#'));
}

SchemeResponse to_response(const SchemeAnswer& a) {
  SchemeResponse r;
  r.status = a.status;
  for (const auto& [name, value] : a.headers) {
    if (name == "Content-Type") r.content_type = value;
    else r.headers.emplace_back(name, value);
  }
  if (!a.body.empty()) {
    r.body_owner = a.body.owner;
    r.body = std::string_view(reinterpret_cast<const char*>(a.body.data()), a.body.size());
  }
  return r;
}

SchemeResponse bare_status(unsigned status) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return r;
}

// One thread per request, so that the event loop never waits for a disk or
// a render. A thread that cannot start, or a fault inside it, still answers.
void spawn_scheme_worker(std::shared_ptr<Service> service, const SchemeRequest& req, SchemeResponder responder) {
  auto [path, query] = split_target(scheme_target(req.uri));
  auto work = [service = std::move(service), path = std::string(path),
               query = query ? std::optional<std::string>(*query) : std::nullopt,
               range = [&]() -> std::optional<std::string> {
                 if (auto r = find_range_header(req.headers)) return std::string(*r);
                 return std::nullopt;
               }(),
               responder]() {
    SchemeResponse r;
    try {
      std::optional<std::string_view> q, rg;
      if (query) q = *query;
      if (range) rg = *range;
      r = to_response(handle_scheme_request(*service, path.empty() ? "/" : path, q, rg));
    } catch (...) {
      r = bare_status(500);
    }
    responder(std::move(r));
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    responder(bare_status(500));
  }
}

}  // namespace

int run_desktop(LaunchParts parts) {
  // One Service for the process, shared by the bridge (through State), by
  // every request while it runs, and by the custom scheme when it comes.
  auto service = std::make_shared<Service>();
  install_session_hooks(*service);
  auto state = std::make_shared<const State>(State{service});
  auto pool = std::make_shared<BlockingPool>();
  auto bridge = std::make_shared<CommandBridge>(state, pool, parts.dispatch);

  AppBuilder builder;
  builder.plugin_dialog();
  // Thumbnails and found files' bytes, with the scheme's own reference to
  // the service.
  builder.register_async_scheme("zelto", [service](const SchemeRequest& req, SchemeResponder responder) {
    spawn_scheme_worker(service, req, std::move(responder));
  });
  HookPlan plan = plan_hook(geteuid(), parts.replace_pid);
  builder.setup([plan, after = parts.after_setup](const std::shared_ptr<const AppHandle>& app) {
    // The relaunch and the hand-over join with the elevation; until then the
    // hook's ordinary-user branch shows the window as after a failed relaunch.
    setup_hook(app, plan, ElevationSteps{});
    if (after) after(app);
  });
  builder.invoke_handler([bridge](const std::string& command, const nlohmann::json& args, CommandReply& reply) {
    return bridge->invoke_handler(command, args, reply);
  });
  builder.web_hooks(std::move(parts.hooks));

  std::unique_ptr<App> app;
  try {
    if (!parts.files) throw std::runtime_error("tabela de arquivos da interface ausente");
    AppContext context = build_context_on_own_thread(*parts.files);
    app = builder.build(std::move(context));
  } catch (const DisplayUnavailable& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erro ao iniciar o Zeltó: %s\n", e.what());
    return 101;
  }
  app->run();
  return 0;
}

}  // namespace zelto
