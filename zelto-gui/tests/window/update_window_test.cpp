// The self-update inside the desktop window, against a release server on
// the loopback: the page hears the phases in order, the AppImage is written
// beside itself under its temporary name, renamed, and started in place of
// the window's process (same process id); and while the feed stalls the
// window goes on answering requests.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "support/feed_server.hpp"
#include "support/tools.hpp"
#include "window/window_support.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInvoke = R"(
  const done = arguments[arguments.length - 1];
  window.__ZELTO__.core.invoke(arguments[0], arguments[1]).then(
    (value) => done({ ok: true, value }), (error) => done({ ok: false, value: error }));
)";

class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    require_tool("Xvfb");
    x = std::make_unique<Xvfb>();
  }
  void start(const std::string& feed_url, const std::map<std::string, std::string>& extra = {}) {
    auto env = desktop_env(x->display(), dir.path());
    env["ZELTO_TEST_UPDATE_FEED"] = feed_url;
    env["ZELTO_TEST_UPDATE_CA"] = server.ca_file().string();
    env["ZELTO_TEST_CALL_LOG"] = (dir / "calls.log").string();
    env["TMPDIR"] = (dir / "tmp").string();
    fs::create_directories(dir / "tmp");
    for (const auto& [k, v] : extra) env[k] = v;
    driver = std::make_unique<WebDriver>(env, dir / "driver.log");
    driver->start_session((build_dir() / "zelto-gui/tests/zelto-gui-test-shell").string(), {"--automation"});
    driver->navigate("zelto-app://localhost/test/blank.html");
    ASSERT_TRUE(driver->wait_for("window.__ZELTO__ && document.readyState === 'complete'"));
  }
  void TearDown() override {
    driver.reset();
    x.reset();
    if (HasFailure() && fs::exists(dir / "driver.log")) std::cerr << read_text(dir / "driver.log").substr(0, 20000);
  }
  Json invoke(const std::string& command, const Json& args) {
    return driver->async_script(kInvoke, Json::array({command, args}));
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    if (!fs::exists(dir / "calls.log")) return out;
    std::istringstream in(read_text(dir / "calls.log"));
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(" test_note ");
      if (at != std::string::npos) out.push_back(line.substr(at + 11));
    }
    return out;
  }

  TempDir dir;
  FeedServer server;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(UpdateWindow, AppImageIsReplacedAndStartedInTheWindowsProcess) {
  const fs::path app = dir / "apps/Tool.AppImage";
  write_text(app, "old");
  const fs::path marker = dir / "marker";
  // The new AppImage notes its process id, and what it saw beside itself.
  const std::string script = "#!/bin/sh\nls -a '" + app.parent_path().string() + "' > '" + marker.string() +
                             ".ls'\necho $$ > '" + marker.string() + "'\nsleep 30\n";
  server.put("app", script);
  server.put("app.sha256", sha256_hex(script) + "  zelto_2_amd64.AppImage\n");
  const Json feed = {{"tag_name", "v2"},
                     {"assets",
                      {{{"name", "zelto_2_amd64.AppImage"}, {"browser_download_url", server.url("/app")}},
                       {{"name", "zelto_2_amd64.AppImage.sha256"}, {"browser_download_url", server.url("/app.sha256")}}}}};
  server.put("feed.json", feed.dump());
  start(server.url("/feed.json"), {{"APPIMAGE", app.string()}});
  const pid_t pid = invoke("rpc", {{"method", "test_pid"}, {"params", Json::object()}})["value"].get<pid_t>();

  // The page listens, notes each phase through the core, then updates.
  driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const z = window.__ZELTO__;
    z.event.listen('update-progress', (e) =>
      z.core.invoke('rpc', { method: 'test_note', params: { text: e.payload.phase } })).then(() => {
        z.core.invoke('update_apply', {}).catch((e) => z.core.invoke('rpc', { method: 'test_note', params: { text: 'error ' + e } }));
        done(null);
      });
  )");
  // The restarted program has written its id (a whole line) into the marker.
  const auto written = [&] { return fs::exists(marker) && read_text(marker).ends_with("\n"); };
  for (const auto until = std::chrono::steady_clock::now() + 120s; !written() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(written()) << testing::PrintToString(notes());
  EXPECT_EQ(read_text(marker), std::to_string(pid) + "\n");
  EXPECT_EQ(read_text(app), script);
  // Renamed into place: no temporary copy is left beside it.
  EXPECT_EQ(read_text(fs::path(marker.string() + ".ls")), ".\n..\nTool.AppImage\n");
  // The phases the page heard, in order. The page notes each through a
  // request of its own, and the restart cuts off those still under way: on a
  // loaded machine the last two.
  std::vector<std::string> heard = notes();
  const std::vector<std::string> all = {"downloading", "verifying", "installing", "restarting"};
  ASSERT_GE(heard.size(), 2u) << testing::PrintToString(heard);
  ASSERT_LE(heard.size(), 4u) << testing::PrintToString(heard);
  EXPECT_EQ(heard, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(heard.size())));
  kill(pid, SIGKILL);
}

TEST_F(UpdateWindow, WindowAnswersWhileTheFeedStalls) {
  start(server.url("/stall/feed.json"));
  driver->script(R"(
    window.__check = 'pending';
    window.__ZELTO__.core.invoke('update_check', {}).then((v) => (window.__check = v), (e) => (window.__check = e));
  )");
  // The check has reached the stalled feed: its request is there.
  const auto asked = [&] {
    const auto r = server.requests();
    return std::find(r.begin(), r.end(), "/stall/feed.json") != r.end();
  };
  for (const auto until = std::chrono::steady_clock::now() + 120s; !asked() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(asked());
  const auto t0 = std::chrono::steady_clock::now();
  Json version = invoke("rpc", {{"method", "version"}, {"params", Json::object()}});
  // The feed stalls for as long as the test runs: an answer at all shows
  // the request did not wait for it; the bound allows a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(version["value"]["version"], "1.4.0");
  EXPECT_EQ(driver->script("return window.__check;"), "pending");
}

}  // namespace
}  // namespace zelto::test
