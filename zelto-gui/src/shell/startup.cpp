#include "shell/startup.hpp"

#include <cstdlib>
#include <thread>

namespace zelto {

std::optional<int32_t> parse_replace_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

HookPlan plan_hook(uint32_t euid, const std::optional<std::string>& replace_pid) {
  HookPlan plan;
  if (replace_pid) {
    auto pid = parse_replace_pid(*replace_pid);
    if (pid && *pid > 0) plan.replace_pid = pid;
  }
  if (euid != 0 && !replace_pid) {
    plan.auto_elevate = true;
  } else {
    plan.show_now = true;
  }
  return plan;
}

std::optional<std::string> take_replace_pid(const Environment& env) {
  std::optional<std::string> value = env.var("ZELTO_REPLACE_PID");
  unsetenv("ZELTO_REPLACE_PID");
  return value;
}

void setup_hook(const std::shared_ptr<const AppHandle>& app, const HookPlan& plan, const ElevationSteps& steps) {
  static constexpr std::string_view kMain = "main";
  if (plan.replace_pid && steps.replace_old_instance)
    std::thread([run = steps.replace_old_instance, pid = *plan.replace_pid] { run(pid); }).detach();

  if (plan.auto_elevate) {
    if (app->has_window(kMain)) {
      // Registered before the relaunch starts, so that a failure reported at
      // once still shows the window. The listener holds the application
      // weakly: it is one of the application's own listeners.
      std::weak_ptr<const AppHandle> weak = app;
      app->listen("elevate-failed", [weak](const nlohmann::json&) {
        if (auto a = weak.lock()) a->show_window(kMain);
      });
    }
    if (steps.auto_elevate) {
      std::thread([run = steps.auto_elevate, app] { run(app); }).detach();
      return;
    }
    // No relaunch to wait for: the examiner goes on unprivileged at once.
  }
  if (app->has_window(kMain)) app->show_window(kMain);
}

}  // namespace zelto

