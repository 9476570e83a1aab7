#pragma once
// The command bridge: the commands the desktop program offers its page. `rpc`
// carries every core request to `dispatch` on the pool for blocking work, so
// requests run side by side and answer in the order they finish;
// `is_elevated` answers at once. Any other name is not handled here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/service.hpp"
#include "shell/command.hpp"
#include "shell/pool.hpp"
#include "shell/self_update.hpp"

namespace zelto {

// What the bridge reaches the core through: the one Service of the process,
// shared with the custom scheme and with every request while it runs.
struct State {
  std::shared_ptr<Service> service;
};

using Dispatcher = std::function<nlohmann::json(Service&, std::string_view method, const nlohmann::json& params)>;

// Starts the elevated relaunch: nothing once it is under way, else the error
// text.
using Relauncher = std::function<std::optional<std::string>()>;

// The job that runs on a pool thread: the core's answer, or the display
// text of its CoreError. Any other exception passes on to the pool, which
// reports it as the task's fault.
CommandAnswer rpc_blocking_call(const Dispatcher& dispatch, const std::shared_ptr<Service>& service,
                                const std::string& method, const nlohmann::json& params);

class CommandBridge {
 public:
  // Without a relauncher, relaunch_elevated is not a command of the bridge.
  CommandBridge(std::shared_ptr<const State> state, std::shared_ptr<BlockingPool> pool, Dispatcher dispatch,
                Relauncher relaunch = nullptr);

  // The command handler of the window (see CommandHandler). `rpc` checks its
  // arguments (method: text, params: present, any value), then answers from
  // the pool; `is_elevated` answers whether the effective user id is 0;
  // `relaunch_elevated` answers null once the relaunch is under way (its
  // outcome comes later as "elevate-failed"), else fails with its text.
  bool invoke_handler(const std::string& command, const nlohmann::json& args, CommandReply& reply) const;

  // The self-update's commands, update_check and update_apply; without
  // them those names are unknown.
  void set_update_commands(std::shared_ptr<UpdateCommands> updates) { updates_ = std::move(updates); }

 private:
  void rpc(const nlohmann::json& args, CommandReply reply) const;

  std::shared_ptr<const State> state_;
  std::shared_ptr<BlockingPool> pool_;
  Dispatcher dispatch_;
  Relauncher relaunch_;
  std::shared_ptr<UpdateCommands> updates_;
};

}  // namespace zelto
