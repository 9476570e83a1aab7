#pragma once
// A page's call of a named command and its answer, as the window's bridge
// carries them between the page and native code.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelto {

// On success the command's JSON value; on failure a JSON string holding the
// whole error text, which is what the page's failed promise carries.
struct CommandAnswer {
  bool ok = true;
  nlohmann::json value;

  static CommandAnswer success(nlohmann::json v) { return {true, std::move(v)}; }
  static CommandAnswer failure(std::string text) { return {false, nlohmann::json(std::move(text))}; }
};

// Answers one call; called at most once, from any thread.
using CommandReply = std::function<void(CommandAnswer)>;

// Receives each call of a command the application registers (name, argument
// object). It answers false, leaving `reply` untouched, for a name it does not
// know; otherwise it takes `reply` over and answers now or later.
using CommandHandler = std::function<bool(const std::string& command, const nlohmann::json& args, CommandReply& reply)>;

}  // namespace zelto
