/*
 * Matches the page's command names one after another and tells the caller by the returned bool
 * whether the reply was taken over. A core request has its arguments checked on the calling
 * thread, then runs as a pool job that calls the dispatcher. Names not matched here go to the
 * update commands, if set.
 */
#include "shell/bridge.hpp"

#include <unistd.h>

#include "error/core_error.hpp"

namespace zelto {

using Json = nlohmann::json;

CommandAnswer rpc_blocking_call(const Dispatcher& dispatch, const std::shared_ptr<Service>& service,
                                const std::string& method, const Json& params) {
  try {
    return CommandAnswer::success(dispatch(*service, method, params));
  } catch (const CoreError& e) {
    return CommandAnswer::failure(e.display());
  }
}

CommandBridge::CommandBridge(std::shared_ptr<const State> state, std::shared_ptr<BlockingPool> pool,
                             Dispatcher dispatch, Relauncher relaunch)
    : state_(std::move(state)), pool_(std::move(pool)), dispatch_(std::move(dispatch)), relaunch_(std::move(relaunch)) {}

bool CommandBridge::invoke_handler(const std::string& command, const Json& args, CommandReply& reply) const {
  // Names are compared exactly: "Rpc" is not "rpc".
  if (command == "rpc") {
    rpc(args, std::move(reply));
    return true;
  }
  if (command == "is_elevated") {
    reply(CommandAnswer::success(geteuid() == 0));
    return true;
  }
  // Without a relauncher the name falls through to the update commands and, if they decline it,
  // ends as unknown.
  if (command == "relaunch_elevated" && relaunch_) {
    std::optional<std::string> error;
    try {
      error = relaunch_();
    } catch (const std::exception& e) {
      error = e.what();
    }
    reply(error ? CommandAnswer::failure(*error) : CommandAnswer::success(nullptr));
    return true;
  }
  if (updates_ && updates_->invoke(command, args, reply)) return true;
  return false;
}

void CommandBridge::rpc(const Json& args, CommandReply reply) const {
  // The arguments are taken in the order state, method, params; a bad one
  // fails the call before the core hears of it.
  std::shared_ptr<Service> service = state_->service;
  // Stays null when args is not an object, so the lookups of params further down run only on an
  // object.
  const Json* method = args.is_object() && args.contains("method") ? &args["method"] : nullptr;
  if (!method || !method->is_string()) {
    reply(CommandAnswer::failure("argumento inválido 'method' do comando rpc: texto esperado"));
    return;
  }
  // Only presence counts: {"method": "x", "params": null} passes and hands null to the dispatcher.
  if (!args.contains("params")) {
    reply(CommandAnswer::failure("argumento 'params' ausente no comando rpc"));
    return;
  }
  std::string name = method->get<std::string>();
  Json params = args["params"];
  // The job and the fault handler both need the one reply, so they share it. This function's own
  // pointer keeps it usable in the catch below, when spawn throws after the job's captures have
  // been moved away.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  try {
    pool_->spawn(
        [dispatch = dispatch_, service = std::move(service), name = std::move(name), params = std::move(params),
         shared_reply] { (*shared_reply)(rpc_blocking_call(dispatch, service, name, params)); },
        [shared_reply](const std::string& fault) { (*shared_reply)(CommandAnswer::failure(fault)); });
  } catch (const std::exception& e) {
    (*shared_reply)(CommandAnswer::failure(std::string("não foi possível iniciar a tarefa: ") + e.what()));
  }
}

}  // namespace zelto
