#pragma once
// What the shell's own code asks of the running desktop application: its
// windows by label and its events. Every operation may be called from any
// thread; window operations are carried over to the event loop.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelto {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual bool has_window(std::string_view label) const = 0;
  // Shows the window; showing a visible window changes nothing, and a failure
  // is not reported.
  virtual void show_window(std::string_view label) const = 0;

  // A native listener of an event: it runs on the thread that emits, for
  // every emit after it was registered, until it is removed.
  virtual uint64_t listen(const std::string& event, std::function<void(const nlohmann::json&)> listener) const = 0;
  virtual void unlisten(uint64_t id) const = 0;
  // Sends the event to every native listener and to every listener of the
  // page; an event is not kept for listeners that register later.
  virtual void emit(const std::string& event, const nlohmann::json& payload) const = 0;
};

}  // namespace zelto
