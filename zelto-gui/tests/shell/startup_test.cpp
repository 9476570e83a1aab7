/*
 * Checks the start-up hook from the text of ZELTO_REPLACE_PID to its effects on the window. The
 * variable is taken out of the environment, its text is parsed as a process id, and together with
 * the effective user id it yields a HookPlan. setup_hook then carries that plan out against an
 * AppHandle, using the callbacks in ElevationSteps. The tests of that last step run on FakeApp,
 * which counts window shows and keeps the registered listeners, so no desktop is needed.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>

namespace zelto {
namespace {

using namespace std::chrono_literals;

TEST(StartupHook, ReplacePidText) {
  struct Case {
    std::string text;
    std::optional<int32_t> pid;
  };
  // The whole text must be one decimal number with at most one sign, and it must fit int32_t:
  // 2147483647 parses, while 2147483648, one more, gives no value. Spaces, a trailing newline and
  // non-ASCII digits are refused, not skipped.
  const Case cases[] = {
      {"42", 42},         {"+42", 42},          {"-1", -1},           {"0", 0},
      {"007", 7},         {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {" 42", {}},        {"42 ", {}},          {"4x", {}},           {"", {}},
      {"+", {}},          {"-", {}},            {"+-4", {}},          {"2147483648", {}},
      {"-2147483649", {}}, {"99999999999999999999999", {}}, {"4\n", {}}, {"٤٢", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_replace_pid(c.text), c.pid) << "'" << c.text << "'";
}

// The decision table of the start-up hook. A set variable rules the
// relaunch out even when its value is unusable; only a positive id is
// ever handed to the replacement.
TEST(StartupHook, DecisionTable) {
  // The fields are, in order, the id to replace, whether to relaunch elevated, and whether to show
  // the window at once.
  const HookPlan show{std::nullopt, false, true};
  const HookPlan replace42{42, false, true};
  const HookPlan elevate{std::nullopt, true, false};
  struct Case {
    uint32_t euid;
    std::optional<std::string> var;
    HookPlan plan;
  };
  // For user 1000, "2147483648" does not parse, yet the variable is set, so the plan is show and
  // not elevate. "-1" does parse, but it is not positive, so it ends in the same plan with no id.
  const Case cases[] = {
      {0, std::nullopt, show},   {0, "42", replace42},        {0, "+42", replace42},   {0, " 42", show},
      {0, "4x", show},           {0, "", show},               {0, "2147483648", show}, {0, "-1", show},
      {0, "0", show},            {1000, std::nullopt, elevate}, {1000, "42", replace42}, {1000, "+42", replace42},
      {1000, " 42", show},       {1000, "4x", show},          {1000, "", show},        {1000, "2147483648", show},
      {1000, "-1", show},        {1000, "0", show},
  };
  for (const Case& c : cases) {
    // The quotes tell an empty value from an unset one in a failure message.
    SCOPED_TRACE("euid " + std::to_string(c.euid) + ", var " + (c.var ? "'" + *c.var + "'" : "unset"));
    EXPECT_EQ(plan_hook(c.euid, c.var), c.plan);
  }
}

TEST(StartupHook, ReplacePidIsTakenOutOfTheEnvironment) {
  setenv("ZELTO_REPLACE_PID", "4242", 1);
  EXPECT_EQ(take_replace_pid(), "4242");
  EXPECT_EQ(getenv("ZELTO_REPLACE_PID"), nullptr);
  // The first call removed the variable, so a second one finds nothing.
  EXPECT_EQ(take_replace_pid(), std::nullopt);
  // A value that is not UTF-8 counts as unset, and goes all the same.
  setenv("ZELTO_REPLACE_PID", "4\xff", 1);
  EXPECT_EQ(take_replace_pid(), std::nullopt);
  EXPECT_EQ(getenv("ZELTO_REPLACE_PID"), nullptr);
}

// A stand-in for the running application: one window "main", events
// delivered to native listeners on the emitting thread.
class FakeApp : public AppHandle {
 public:
  bool has_window(std::string_view label) const override { return with_window && label == "main"; }
  void show_window(std::string_view label) const override {
    std::lock_guard lk(m);
    shown.push_back(std::string(label));
  }
  // The id is the list's length after the append, so the first listener gets 1. Ids stay unique
  // because unlisten removes nothing.
  uint64_t listen(const std::string& event, std::function<void(const nlohmann::json&)> fn) const override {
    std::lock_guard lk(m);
    listeners.emplace_back(event, std::move(fn));
    return listeners.size();
  }
  void unlisten(uint64_t) const override {}
  void emit(const std::string& event, const nlohmann::json& payload) const override {
    // The matching callbacks are copied under the lock and called after it is released. A listener
    // that shows the window locks the same non-recursive mutex, so calling it with the lock held
    // would deadlock.
    std::vector<std::function<void(const nlohmann::json&)>> fns;
    {
      std::lock_guard lk(m);
      for (auto& [e, fn] : listeners)
        if (e == event) fns.push_back(fn);
    }
    for (auto& fn : fns) fn(payload);
  }
  size_t shows() const {
    std::lock_guard lk(m);
    return shown.size();
  }
  bool with_window = true;
  // Mutable, like the lists it guards, because the AppHandle methods that change them are const.
  mutable std::mutex m;
  mutable std::vector<std::string> shown;
  mutable std::vector<std::pair<std::string, std::function<void(const nlohmann::json&)>>> listeners;
};

TEST(StartupHook, OrdinaryStartWaitsForTheRelaunchAndShowsOnEachFailure) {
  auto app = std::make_shared<FakeApp>();
  std::promise<void> relaunch_ran;
  ElevationSteps steps;
  steps.auto_elevate = [&](std::shared_ptr<const AppHandle> a) {
    // The listener is in place before the relaunch starts: a failure
    // reported at once still shows the window.
    a->emit("elevate-failed", "pkexec ausente");
    // Set only after the emit has returned, so once the future is ready the first show has been
    // counted.
    relaunch_ran.set_value();
  };
  setup_hook(app, plan_hook(1000, std::nullopt), steps);
  ASSERT_EQ(relaunch_ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(app->shows(), 1u);
  app->emit("elevate-failed", "cancelado");
  EXPECT_EQ(app->shows(), 2u);
  EXPECT_EQ(app->shown, (std::vector<std::string>{"main", "main"}));
}

TEST(StartupHook, WithoutTheRelaunchTheWindowShowsAtOnce) {
  auto app = std::make_shared<FakeApp>();
  // The plan asks for a relaunch, but the empty steps hold no callback to run it. The window is
  // shown instead of staying hidden, and the failure listener is still registered.
  setup_hook(app, plan_hook(1000, std::nullopt), ElevationSteps{});
  EXPECT_EQ(app->shows(), 1u);
  EXPECT_EQ(app->listeners.size(), 1u);
  app->emit("elevate-failed", "x");
  EXPECT_EQ(app->shows(), 2u);
}

TEST(StartupHook, ReplacementGetsThePidAndTheWindowShows) {
  auto app = std::make_shared<FakeApp>();
  std::promise<int32_t> replaced;
  std::atomic<bool> elevated{false};
  ElevationSteps steps;
  steps.replace_old_instance = [&](int32_t pid) { replaced.set_value(pid); };
  steps.auto_elevate = [&](std::shared_ptr<const AppHandle>) { elevated = true; };
  setup_hook(app, plan_hook(1000, std::string("+4242")), steps);
  auto f = replaced.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 4242);
  EXPECT_EQ(app->shows(), 1u);
  // Only a plan that elevates listens for "elevate-failed"; this one carries an id instead.
  EXPECT_TRUE(app->listeners.empty());
  EXPECT_FALSE(elevated);
}

TEST(StartupHook, MissingWindowOnlySkipsShowingAndListening) {
  auto app = std::make_shared<FakeApp>();
  app->with_window = false;
  // The two plans cover both paths that need the window: user 1000 would listen for a failed
  // relaunch, user 0 would just show.
  setup_hook(app, plan_hook(1000, std::nullopt), ElevationSteps{});
  setup_hook(app, plan_hook(0, std::nullopt), ElevationSteps{});
  EXPECT_EQ(app->shows(), 0u);
  EXPECT_TRUE(app->listeners.empty());
}

}  // namespace
}  // namespace zelto
