#include "launch/launch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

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
  // The "zelto" scheme of thumbnails and found files' bytes registers here,
  // with its own reference to `service`, once it exists.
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
