// The desktop program's update commands against a release server on the
// loopback (HTTPS with a test authority): the check, the phases, the
// AppImage's replacement and restart with the same process id, the Debian
// package's install through dpkg, and every refusal leaving the program as
// it was.

#include "shell/self_update.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "shell/bridge.hpp"
#include "support/feed_server.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sends one command without arguments and turns its asynchronous reply into a return value. No
// answer in time gives nullopt, so callers test the optional before they look at ok.
std::optional<CommandAnswer> call(UpdateCommands& commands, const std::string& name,
                                  std::chrono::seconds wait = 60s) {
  // Shared with the reply, so an answer that comes after the timeout still finds a live promise.
  auto done = std::make_shared<std::promise<CommandAnswer>>();
  CommandReply reply = [done](CommandAnswer a) { done->set_value(std::move(a)); };
  // EXPECT and not ASSERT, because a fatal assertion returns void and can't be used in a function
  // with a result.
  EXPECT_TRUE(commands.invoke(name, Json::object(), reply));
  auto f = done->get_future();
  if (f.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// The temporary file is hidden, sits in the target's own folder and carries the process id. A path
// without a file name, or with one that isn't valid UTF-8, falls back to the plain name
// "appimage".
TEST(AppImageTempPath, NameAndProcessId) {
  EXPECT_EQ(appimage_temp_path("/opt/apps/Tool.AppImage", 4242), fs::path("/opt/apps/.Tool.AppImage.tmp-4242"));
  EXPECT_EQ(appimage_temp_path("Tool.AppImage", 7), fs::path(".Tool.AppImage.tmp-7"));
  EXPECT_EQ(appimage_temp_path("/opt/apps/", 7), fs::path("/opt/apps/.appimage.tmp-7"));
  EXPECT_EQ(appimage_temp_path("/opt/\xff\xfe.AppImage", 7), fs::path("/opt/.appimage.tmp-7"));
}

// A release with an AppImage, a Debian package and their checksums, and an
// installation of either kind to update, with the calls recorded.
class ShellUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the downloads into tmp, where downloads_left can find whatever an update leaves
    // behind.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    test::write_text(dir / "Tool.AppImage", "old appimage");
    fs::permissions(dir / "Tool.AppImage", fs::perms(0755));
    // Stands in for dpkg: it writes its arguments to dpkg-args and exits with DPKG_EXIT, or 0 when
    // that is unset, so a test can choose the outcome without installing anything.
    test::write_text(dir / "bin/dpkg", "#!/bin/sh\necho \"$@\" > '" + (dir / "dpkg-args").string() + "'\nexit ${DPKG_EXIT:-0}\n");
    fs::permissions(dir / "bin/dpkg", fs::perms(0755));
    old_path = std::getenv("PATH");
    // The folder goes in front of the old PATH, so this dpkg is found before a real one while the
    // shell's other tools stay reachable.
    setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    publish();
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left set would reach the tests that
    // run next.
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("TMPDIR");
    unsetenv("APPIMAGE");
    unsetenv("DPKG_EXIT");
  }
  // assets: name → served body; a body starting with "@" is the URL instead.
  void publish(const std::string& tag = "v1.5.0", const std::string& appimage_sum = "",
               const std::string& appimage_url = "", bool with_sums = true) {
    // The file names keep 1.5.0 whatever the tag; a different tag changes only tag_name in the
    // feed.
    std::vector<std::pair<std::string, std::string>> assets = {
        {"zelto_1.5.0_amd64.AppImage", appimage_url.empty() ? server.url("/app") : appimage_url},
        {"zelto_1.5.0_amd64.deb", server.url("/deb")}};
    if (with_sums) {
      assets.push_back({"zelto_1.5.0_amd64.AppImage.sha256", server.url("/app.sha256")});
      assets.push_back({"zelto_1.5.0_amd64.deb.sha256", server.url("/deb.sha256")});
    }
    server.put("app", new_appimage);
    server.put("deb", "debian package");
    // An empty appimage_sum means the right digest, computed from the current new_appimage. A test
    // that changes new_appimage therefore has to publish again, or the old body and digest stay on
    // the server.
    server.put("app.sha256", appimage_sum.empty() ? test::sha256_hex(new_appimage) + "  zelto_1.5.0_amd64.AppImage\n"
                                                  : appimage_sum);
    // A bare digest with no file name or newline after it, the other form a checksum file takes in
    // these tests.
    server.put("deb.sha256", test::sha256_hex("debian package"));
    Json list = Json::array();
    for (const auto& [name, url] : assets) list.push_back({{"name", name}, {"browser_download_url", url}});
    server.put("feed.json", Json{{"tag_name", tag}, {"assets", list}}.dump());
  }

  // Builds commands whose steps record what they are asked to do. The steps capture the fixture,
  // so the commands must not outlive it.
  UpdateCommands make_commands() {
    UpdateSteps steps;
    steps.emit = [this](const std::string& phase) {
      // The steps can run on the commands' worker thread, so the lists are filled under the lock;
      // the tests read them once the reply has arrived.
      std::lock_guard lk(mutex);
      phases.push_back(phase);
    };
    steps.exec = [this](const fs::path& p) {
      std::lock_guard lk(mutex);
      execs.push_back(p);
      // A real exec would replace the test process. Returning an error keeps it alive, and so even
      // a complete installation ends in a "failed to relaunch" answer in these tests.
      return ENOEXEC;
    };
    // Expected as the program to start after a Debian install; an AppImage update starts the
    // replaced AppImage instead.
    steps.relaunch_target = [this] { return std::optional<fs::path>(dir / "zelto-gui"); };
    return UpdateCommands(std::move(steps));
  }

  std::vector<fs::path> downloads_left() {
    std::vector<fs::path> out;
    // Recursive because a download lies in a folder of its own under tmp. Only regular files
    // count, so an empty folder left behind isn't reported.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  test::TempDir dir, tmp;
  std::string old_path;
  std::string new_appimage = "#!/bin/sh\necho new\n";
  test::FeedServer server;
  std::mutex mutex;
  std::vector<std::string> phases;
  std::vector<fs::path> execs;
};

// A feed that cannot be read is a failure naming it, never "no update": the
// page would tell the examiner they run the latest version.
TEST_F(ShellUpdate, CheckAnswersTheFeedOrTheFailureToReachItOrTheJsonError) {
  UpdateCommands commands = make_commands();
  auto a = call(commands, "update_check");
  ASSERT_TRUE(a && a->ok);
  // The tag v1.5.0 is reported without its leading v.
  EXPECT_EQ(a->value, (Json{{"current_version", "1.4.0"}, {"latest_version", "1.5.0"}, {"update_available", true}}));
  server.use_feed(server.url("/absent"));
  a = call(commands, "update_check");
  ASSERT_TRUE(a && !a->ok) << (a ? a->value.dump() : "");
  // rfind with position 0 is a prefix test: the command and address are fixed, while the rest of
  // the message is left open.
  EXPECT_EQ(a->value.get<std::string>().rfind("curl " + server.url("/absent") + ": ", 0), 0u) << a->value;
  // This page is served without error, so the failure comes from parsing and has a different
  // prefix from the one above.
  server.put("page.html", "<!doctype html><html><body>Gitea</body></html>");
  server.use_feed(server.url("/page.html"));
  a = call(commands, "update_check");
  ASSERT_TRUE(a && !a->ok);
  EXPECT_EQ(a->value.get<std::string>().rfind("JSON inválido: ", 0), 0u) << a->value;
}

TEST_F(ShellUpdate, AppImageIsReplacedWithTheVerifiedDownloadAndStarted) {
  // APPIMAGE selects the AppImage route; the Debian test leaves it unset and ends up at dpkg.
  setenv("APPIMAGE", (dir / "Tool.AppImage").c_str(), 1);
  // The shell accepts the checksum in upper case, followed by a file name.
  std::string upper = test::sha256_hex(new_appimage);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish("v1.4.0", upper + "  zelto_1.5.0_amd64.AppImage\n");  // the running version is installed all the same
  UpdateCommands commands = make_commands();
  auto a = call(commands, "update_apply");
  ASSERT_TRUE(a);
  // The error comes from the recorded exec, the last step, so the file checked below has already
  // been replaced.
  EXPECT_EQ(a->value, Json("failed to relaunch AppImage: " + IoError::from_os(ENOEXEC).text()));
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "installing", "restarting"}));
  EXPECT_EQ(execs, (std::vector<fs::path>{dir / "Tool.AppImage"}));
  EXPECT_EQ(test::read_text(dir / "Tool.AppImage"), new_appimage);
  EXPECT_EQ(fs::status(dir / "Tool.AppImage").permissions() & fs::perms::all, fs::perms(0755));
  // The two entries are Tool.AppImage and bin. A call to dpkg would have added dpkg-args as a
  // third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temporary left
  EXPECT_TRUE(downloads_left().empty());
}

TEST_F(ShellUpdate, RefusalsInstallNothing) {
  setenv("APPIMAGE", (dir / "Tool.AppImage").c_str(), 1);
  struct Case {
    std::string what, sum, url, error;
    // A sum of "\n" isn't empty, so publish serves it as it stands, whereas "" would give the
    // right digest. Leaving the checksum files out of the release takes with_sums set to false.
    bool with_sums = true;
  } cases[] = {
      {"wrong checksum", std::string(64, '0'), "", "checksum SHA-256 não confere — atualização descartada"},
      {"empty checksum", "\n", "", "checksum SHA-256 não confere — atualização descartada"},
      {"no checksum", "", "", "checksum SHA-256 ausente — atualização descartada", false},
      {"http asset", "", "http://127.0.0.1:1/app", "endereço recusado (só https://): http://127.0.0.1:1/app"},
      {"redirect to http", "", "!plain", "download falhou"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that a missing "installing" speaks for this case alone; execs isn't
    // cleared and has to stay empty through all of them.
    phases.clear();
    // The server's address is known only at run time, so the table holds a marker that is turned
    // into the redirecting address here.
    std::string url = c.url == "!plain" ? server.url("/plain/http://127.0.0.1:1/app") : c.url;
    publish("v1.5.0", c.sum, url, c.with_sums);
    UpdateCommands commands = make_commands();
    auto a = call(commands, "update_apply");
    ASSERT_TRUE(a && !a->ok);
    EXPECT_NE(a->value.get<std::string>().find(c.error), std::string::npos) << a->value;
    EXPECT_EQ(test::read_text(dir / "Tool.AppImage"), "old appimage");
    EXPECT_TRUE(execs.empty());
    EXPECT_EQ(std::find(phases.begin(), phases.end(), "installing"), phases.end());
  }
  // A name that is a path is refused before anything is fetched.
  Json list = {{{"name", "../../x_amd64.AppImage"}, {"browser_download_url", server.url("/app")}},
               {{"name", "../../x_amd64.AppImage.sha256"}, {"browser_download_url", server.url("/app.sha256")}}};
  // Written straight to the server, since publish has fixed asset names.
  server.put("feed.json", Json{{"tag_name", "v2"}, {"assets", list}}.dump());
  UpdateCommands commands = make_commands();
  auto a = call(commands, "update_apply");
  ASSERT_TRUE(a && !a->ok);
  EXPECT_EQ(a->value, Json("nome de arquivo recusado na release: ../../x_amd64.AppImage"));
  // The feed being the last request shows that neither the asset nor its checksum was fetched.
  EXPECT_EQ(server.requests().back(), "/feed.json");
  // Two levels up from a download folder inside tmp is the folder that holds tmp, which is where
  // this name would have put the file.
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "x_amd64.AppImage"));
}

TEST_F(ShellUpdate, DebianPackageGoesToDpkgAndAFailureKeepsTheDownload) {
  UpdateCommands commands = make_commands();
  setenv("DPKG_EXIT", "3", 1);
  auto a = call(commands, "update_apply");
  ASSERT_TRUE(a && !a->ok);
  EXPECT_EQ(a->value, Json("dpkg -i failed with exit code 3"));
  std::vector<fs::path> left = downloads_left();
  // The package stays on disk after dpkg fails, and its path is the one dpkg was given.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), "zelto_1.5.0_amd64.deb");
  EXPECT_EQ(left[0].parent_path().filename().string().rfind("zelto-desktop-update-", 0), 0u);
  EXPECT_EQ(test::read_text(dir / "dpkg-args"), "-i " + left[0].string() + "\n");
  EXPECT_TRUE(execs.empty());

  setenv("DPKG_EXIT", "0", 1);
  // Removes the package kept by the first run, so that the final check on leftovers concerns the
  // second run only.
  fs::remove_all(left[0].parent_path());
  phases.clear();
  a = call(commands, "update_apply");
  ASSERT_TRUE(a && !a->ok);
  EXPECT_EQ(a->value, Json("failed to relaunch updated app: " + IoError::from_os(ENOEXEC).text()));
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "installing", "restarting"}));
  // A single entry for both runs: the failed install never got as far as a relaunch.
  EXPECT_EQ(execs, (std::vector<fs::path>{dir / "zelto-gui"}));
  EXPECT_TRUE(downloads_left().empty());
}

// The commands run on their own worker: while the feed stalls, the bridge
// still answers the page's requests, and a second command waits its turn.
TEST(ShellUpdateWorker, AStalledFeedHoldsUpNothingElse) {
  // The steps can stay empty because this test only runs checks, which install and restart
  // nothing.
  auto commands = std::make_shared<UpdateCommands>(UpdateSteps{});
  auto service = std::make_shared<Service>();
  // Echoes the method name, so the answer to the rpc request shows that it went through the bridge
  // to the dispatcher.
  Dispatcher fake = [](Service&, std::string_view method, const Json&) { return Json{{"method", method}}; };
  CommandBridge bridge(std::make_shared<State>(State{service}), std::make_shared<BlockingPool>(), fake);
  bridge.set_update_commands(commands);
  std::future<CommandAnswer> check1, check2;
  {
    // Held in an inner scope so that the closing brace ends the server while the futures outside
    // live on.
    auto server = std::make_unique<test::FeedServer>();
    server->use_feed(server->url("/stall/feed.json"));
    // Returns the future at once, unlike call, so several requests can be pending together.
    auto ask = [&](const std::string& command, const Json& args) {
      auto done = std::make_shared<std::promise<CommandAnswer>>();
      CommandReply reply = [done](CommandAnswer a) { done->set_value(std::move(a)); };
      EXPECT_TRUE(bridge.invoke_handler(command, args, reply));
      return done->get_future();
    };
    check1 = ask("update_check", Json::object());
    check2 = ask("update_check", Json::object());
    auto status = ask("rpc", {{"method", "status"}, {"params", {{"job", "j1"}}}});
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(status.get().value, (Json{{"method", "status"}}));
    // A wait of zero only polls: both checks are still open after the status request has been
    // answered.
    EXPECT_EQ(check1.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(check2.wait_for(0s), std::future_status::timeout);
    // Ending the server breaks the stalled request: the check ends as a
    // failure (never as "no update"), and the second one runs after it.
  }
  ASSERT_EQ(check1.wait_for(40s), std::future_status::ready);
  ASSERT_EQ(check2.wait_for(40s), std::future_status::ready);
  EXPECT_FALSE(check1.get().ok);
}

// The real thing: the AppImage is replaced and started in place of the
// updating process, which keeps its process id and its arguments.
TEST_F(ShellUpdate, NewAppImageRunsWithTheSameProcessId) {
  const fs::path marker = dir / "marker";
  // The script records its process id, its own path and its arguments, which is what the test
  // compares at the end.
  new_appimage = "#!/bin/sh\necho \"$$ $0 $*\" > '" + marker.string() + "'\n";
  publish();
  // The update runs in a separate program because its exec is real and would otherwise replace the
  // test itself.
  const std::string probe = (test::build_dir() / "zelto-gui/tests/zelto-update-probe").string();
  // The probe inherits TMPDIR from SetUp. The closing "true" gives the command line exit status 0
  // whatever the probe returns.
  const std::string out = test::run("cd '" + dir.path().string() + "' && APPIMAGE='" + (dir / "Tool.AppImage").string() +
                                    "' '" + probe + "' 2>&1; true");
  std::istringstream lines(out);
  std::string pid;
  // The probe's first line is its process id; everything after it has to be exactly the four
  // phases.
  std::getline(lines, pid);
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "phase downloading\nphase verifying\nphase installing\nphase restarting\n");
  // The same id before and after shows that exec replaced the process and no child was started.
  // The space before the newline is what the script's echo leaves when there are no arguments.
  EXPECT_EQ(test::read_text(marker), pid + " " + (dir / "Tool.AppImage").string() + " \n");
  EXPECT_EQ(test::read_text(dir / "Tool.AppImage"), new_appimage);
}

}  // namespace
}  // namespace zelto
