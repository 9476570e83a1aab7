// The desktop window in a private X server: the test shell driven by
// WebKitWebDriver for what pages see (bridge, events, policy, navigation,
// storage, close, dialog), and the program itself for what the desktop sees
// (window size, the start without a display, a screenshot).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <httplib.h>

#include "service/dispatch.hpp"
#include "support/tools.hpp"
#include "window/window_support.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program of this build, by its path in the build tree.
std::string program(const char* path) { return (build_dir() / path).string(); }

const std::string kWindowOrigin = "zelto-app://localhost";

// Calls a bridge command from the page; answers {ok, value}.
constexpr const char* kWindowInvoke = R"(
  const done = arguments[arguments.length - 1];
  window.__ZELTO__.core.invoke(arguments[0], arguments[1]).then(
    (value) => done({ ok: true, value }), (error) => done({ ok: false, value: error }));
)";

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    require_tool("Xvfb");
    require_tool("xwininfo");
    ASSERT_TRUE(fs::exists("/usr/bin/WebKitWebDriver")) << "install webkit2gtk-driver";
    x = std::make_unique<Xvfb>();
    driver = std::make_unique<WebDriver>(desktop_env(x->display(), dir.path()), dir / "driver.log");
    start();
  }
  void TearDown() override {
    driver.reset();
    x.reset();
    if (HasFailure()) {
      // The program's output, for reading a failed run.
      if (fs::exists(dir / "driver.log")) std::cerr << read_text(dir / "driver.log").substr(0, 20000);
    }
  }
  void start() {
    driver->start_session(program("zelto-gui/tests/zelto-gui-test-shell"), {"--automation"});
    open("/test/blank.html");
  }
  void open(const std::string& path) {
    driver->navigate(kWindowOrigin + path);
    ASSERT_TRUE(driver->wait_for("window.__ZELTO__ && document.readyState === 'complete'")) << path;
  }
  Json invoke(const std::string& command, const Json& args) {
    return driver->async_script(kWindowInvoke, Json::array({command, args}));
  }
  Json rpc(const std::string& method, const Json& params) {
    return invoke("rpc", Json{{"method", method}, {"params", params}});
  }

  TempDir dir;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(Window, PageShowsTheVersionFromRpc) {
  open("/test/version.html");
  ASSERT_TRUE(driver->wait_for("document.getElementById('v').textContent !== ''"));
  EXPECT_EQ(driver->script("return document.getElementById('v').textContent;"), "v1.4.0");
  EXPECT_EQ(driver->url(), kWindowOrigin + "/test/version.html");
}

// `zelto serve` answering HTTP on loopback, as the browser setting uses it.
class Serve {
 public:
  explicit Serve(const fs::path& home) {
    fs::create_directories(home);
    auto env = desktop_env(":0", home);
    env.erase("DISPLAY");
    child_ = std::make_unique<Child>(std::vector<std::string>{program("zelto-cli/zelto"), "serve"}, env, home / "serve.out",
                                     home / "serve.err");
    for (int i = 0; i < 300 && line_.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      if (fs::exists(home / "serve.out")) line_ = read_text(home / "serve.out");
    }
    // http://127.0.0.1:PORT/?token=T
    size_t colon = line_.find(':', 7), slash = line_.find("/?token=");
    if (colon == std::string::npos || slash == std::string::npos) throw std::runtime_error("zelto serve: " + line_);
    port_ = std::stoi(line_.substr(colon + 1, slash - colon - 1));
    token_ = line_.substr(slash + 8, 64);
  }
  // The answer's JSON, and whether the status was a success.
  std::pair<bool, Json> rpc(const std::string& method, const Json& params) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/rpc/" + method, {{"X-Zelto-Token", token_}}, params.dump(), "application/json");
    if (!r) throw std::runtime_error("zelto serve: no answer");
    return {r->status == 200, Json::parse(r->body)};
  }

 private:
  std::unique_ptr<Child> child_;
  std::string line_;
  int port_ = 0;
  std::string token_;
};

// A GPT disk with a FAT16 partition and a Linux one, made by sgdisk and
// mkfs.fat.
fs::path gpt_fat_image(const fs::path& dir) {
  require_tool("sgdisk");
  require_tool("mkfs.fat");
  fs::path img = dir / "gpt-fat.img";
  run("truncate -s 48M '" + img.string() + "'");
  run("sgdisk -n 1:2048:+20M -t 1:0700 -c 1:DADOS -n 2:0:+12M -t 2:8300 -c 2:linux '" + img.string() + "' >/dev/null");
  run("mkfs.fat -F 16 -n DADOS --offset 2048 '" + img.string() + "' 20480 >/dev/null");
  return img;
}

TEST_F(Window, InspectThroughTheBridgeMatchesServeAndTheCore) {
  fs::path img = gpt_fat_image(dir.path());
  Serve serve(dir.path() / "serve-home");

  Json bridge = rpc("inspect", Json{{"path", img.string()}});
  ASSERT_TRUE(bridge["ok"].get<bool>()) << bridge;
  auto [served_ok, served] = serve.rpc("inspect", Json{{"path", img.string()}});
  ASSERT_TRUE(served_ok) << served;
  EXPECT_EQ(bridge["value"], served);
  const Json& layout = bridge["value"];
  EXPECT_EQ(layout["table"], "gpt");
  ASSERT_GE(layout["partitions"].size(), 2u);
  EXPECT_EQ(layout["partitions"][0]["start"], 2048u * 512);
  EXPECT_EQ(layout["partitions"][0]["fs"], "fat16");
  EXPECT_EQ(layout["partitions"][0]["label"], "DADOS");

  // A bad path: the core's own text, unchanged, in both settings.
  const std::string bad = (dir / "nao-existe.img").string();
  Service service;
  std::string core_text;
  try {
    dispatch(service, "inspect", Json{{"path", bad}});
  } catch (const CoreError& e) {
    core_text = e.display();
  }
  ASSERT_FALSE(core_text.empty());
  Json failed = rpc("inspect", Json{{"path", bad}});
  EXPECT_FALSE(failed["ok"].get<bool>());
  EXPECT_EQ(failed["value"], core_text);
  auto [bad_ok, bad_served] = serve.rpc("inspect", Json{{"path", bad}});
  EXPECT_FALSE(bad_ok);
  EXPECT_EQ(bad_served["error"], core_text);
}

TEST_F(Window, SlowAndQuickCallsAnswerInTheOrderTheyFinish) {
  Json order = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const call = (method, params) => window.__ZELTO__.core.invoke('rpc', { method, params });
    const seen = [];
    const slow = call('test_sleep', { ms: 1500 }).then(() => seen.push('slow'));
    const quick = call('version', {}).then((v) => seen.push('quick ' + v.version));
    Promise.all([slow, quick]).then(() => done(seen), (e) => done(['failed', String(e)]));
  )");
  EXPECT_EQ(order, Json::array({"quick 1.4.0", "slow"}));
}

TEST_F(Window, BridgeErrorsAndUnknownCommands) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"rpc", {{"method", "x"}, {"params", Json::object()}}, "método desconhecido: x"},
      {"rpc", {{"method", "inspect"}, {"params", nullptr}}, "parâmetro 'path' ausente"},
      {"rpc", {{"method", "version"}}, "argumento 'params' ausente no comando rpc"},
      {"Rpc", {{"method", "version"}, {"params", Json::object()}}, "comando desconhecido: Rpc"},
      {"update_applied", Json::object(), "comando desconhecido: update_applied"},
      // The layer's own commands outside the window grant.
      {"shell:set_title", {{"title", "x"}}, "comando não permitido: shell:set_title"},
      {"shell:hide", Json::object(), "comando não permitido: shell:hide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Json a = invoke(c.command, c.args);
    EXPECT_FALSE(a["ok"].get<bool>()) << a;
    EXPECT_EQ(a["value"], c.error);
  }
  Json elevated = invoke("is_elevated", Json::object());
  EXPECT_EQ(elevated, (Json{{"ok", true}, {"value", geteuid() == 0}}));
  // The self-update's commands, with the feed on a closed loopback port: a
  // check and an update that both fail at the feed, saying why.
  Json check = invoke("update_check", Json::object());
  EXPECT_FALSE(check["ok"].get<bool>());
  EXPECT_EQ(check["value"].get<std::string>().rfind("curl https://127.0.0.1:9/feed.json: curl: (7)", 0), 0u) << check;
  Json apply = invoke("update_apply", Json::object());
  EXPECT_FALSE(apply["ok"].get<bool>());
  EXPECT_EQ(apply["value"].get<std::string>().rfind("curl https://127.0.0.1:9/feed.json: curl: (7)", 0), 0u) << apply;
}

TEST_F(Window, EventFromAWorkerReachesAListenerOnceAndNeverAfterUnlisten) {
  Json got = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const bridge = window.__ZELTO__;
    const call = (method, params) => bridge.core.invoke('rpc', { method, params });
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const seen = [];
    (async () => {
      const stop = await bridge.event.listen('teste-evento', (e) => seen.push(e.payload));
      await bridge.event.listen('outro-evento', (e) => seen.push('outro ' + e.payload.n));
      await call('test_emit', { event: 'teste-evento', payload: { n: 1, texto: 'olá "aspas" </script>' }, delay_ms: 50 });
      // A loaded machine can take seconds to pass an event on: the waits
      // end as soon as what they wait for has come.
      const until = async (ok) => { for (let i = 0; i < 500 && !ok(); ++i) await wait(20); };
      await until(() => seen.length >= 1);
      await wait(300);
      const before = seen.length;
      await stop();
      // Each emit runs on a thread of its own: the other event goes out
      // later, so that once it has come the first one had its chance.
      await call('test_emit', { event: 'teste-evento', payload: { n: 2 }, delay_ms: 0 });
      await call('test_emit', { event: 'outro-evento', payload: { n: 3 }, delay_ms: 200 });
      await until(() => seen.length >= 2);
      await wait(300);
      done({ before, seen });
    })().catch((e) => done({ failed: String(e) }));
  )");
  EXPECT_EQ(got["before"], 1) << got;
  EXPECT_EQ(got["seen"], Json::array({Json{{"n", 1}, {"texto", "olá \"aspas\" </script>"}}, "outro 3"})) << got;
}

// "elevate-failed" reaches the interface's toast; one sent while no page
// listened (a hidden window at start) waits for the first listener, once.
// A listen the page being replaced sent just before it went reaches the
// layer as the new page's: the event handed to it, unheard, is kept.
TEST_F(Window, ElevationFailureReachesTheToastEvenWhenSentBeforeThePageListens) {
  ASSERT_EQ(invoke("shell:listen", Json{{"event", "elevate-failed"}, {"id", 7}}), (Json{{"ok", true}, {"value", nullptr}}));
  rpc("test_emit", Json{{"event", "elevate-failed"}, {"payload", "Autorização cancelada."}, {"delay_ms", 0}});
  std::this_thread::sleep_for(300ms);
  open("/index.html");
  // The toast hides itself after a few seconds, which a loaded machine can
  // spend between two polls; its text stays, so the wait is on the text.
  ASSERT_TRUE(driver->wait_for("document.getElementById('toast').textContent !== ''"));
  // The text as the page shows it in its language.
  const Json shown = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/i18n.js').then((m) => done(m.tr('Autorização cancelada.')));
  )");
  EXPECT_EQ(driver->script("return document.getElementById('toast').textContent;"), shown);
  // Once heard, it is not kept: a new page gets nothing.
  driver->script("document.getElementById('toast').classList.remove('show');");
  open("/index.html");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(driver->script("return document.getElementById('toast').textContent;"), "");
  // Sent while the page listens: at once.
  rpc("test_emit", Json{{"event", "elevate-failed"},
                        {"payload", "Não foi possível reiniciar como administrador. sem tela"},
                        {"delay_ms", 0}});
  ASSERT_TRUE(driver->wait_for("document.getElementById('toast').textContent !== ''"));
  // The window's own sentence, in the page's language; the log line after it
  // is the system's and stays as sent.
  const Json shown_now = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/i18n.js').then((m) => done(m.tr('Não foi possível reiniciar como administrador. sem tela')));
  )");
  EXPECT_EQ(driver->script("return document.getElementById('toast').textContent;"), shown_now);
  const std::vector<uint8_t> png = driver->screenshot();
  const fs::path shot = fixture_dir() / "screenshots" / "elevate-toast.png";
  fs::create_directories(shot.parent_path());
  std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  std::cout << "screenshot: " << shot.string() << "\n";
}

// Found pictures through the window's own `zelto` addresses, as the results
// grid uses them: thumbnails of a scanned FAT32 volume drawn in a grid, a
// file's bytes whole and by a Range (206), with no token (the scheme belongs
// to the program), and a screenshot of the grid kept in the build tree.
// Twelve photos of distinct sizes (sizes tell the deleted files apart),
// written into `dir`, each with its pixel size.
using Photos = std::vector<std::pair<std::string, std::pair<int, int>>>;

// An MBR disk with one FAT32 partition at 1 MiB that held the photos, all
// deleted.
fs::path deleted_photos_disk(const fs::path& dir, Photos& photos) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mdel", "convert"}) require_tool(tool);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const char* colours[] = {"red-blue", "green-yellow", "white-black", "orange-purple"};
  for (int i = 0; i < 12; ++i) {
    const int w = 400 + 40 * i, h = i % 3 == 0 ? w : (i % 3 == 1 ? w * 3 / 4 : w * 4 / 3);
    const std::string name = "foto" + std::to_string(i) + ".jpg";
    run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " gradient:" + colours[i % 4] +
        " -quality " + std::to_string(60 + i) + " " + q(dir / name));
    photos.push_back({name, {w, h}});
  }
  const fs::path img = dir / "fotos.img";
  run("truncate -s 48M " + q(img) + " && echo 'start=2048, type=c' | sfdisk -q " + q(img));
  run("mkfs.fat -F 32 -s 1 -S 512 --offset 2048 " + q(img) + " 40960 >/dev/null");
  const std::string vol = q(img) + "@@1M";
  for (const auto& [name, px] : photos) run("mcopy -i " + vol + " " + q(dir / name) + " ::/" + name);
  for (const auto& [name, px] : photos) run("mdel -i " + vol + " ::/" + name);
  return img;
}

TEST_F(Window, FoundPicturesThroughTheZeltoScheme) {
  Photos photos;
  const fs::path img = deleted_photos_disk(dir.path(), photos);

  Json started = rpc("scan_start", Json{{"path", img.string()}, {"options", Json{{"mode", "quick"}}}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started;
  const std::string job = started["value"]["job"].get<std::string>();
  Json status;
  for (int poll = 0; poll < 600; ++poll) {
    status = rpc("status", Json{{"job", job}});
    ASSERT_TRUE(status["ok"].get<bool>()) << status;
    if (status["value"]["status"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status["value"]["status"], "done") << status;
  Json results = rpc("results", Json{{"job", job}, {"query", Json{{"limit", 100}}}});
  ASSERT_TRUE(results["ok"].get<bool>()) << results;
  std::map<uint64_t, uint64_t> by_size;
  for (const auto& row : results["value"]["items"]) by_size[row["size"].get<uint64_t>()] = row["id"].get<uint64_t>();
  Json cells = Json::array();
  for (const auto& [name, px] : photos) {
    auto it = by_size.find(fs::file_size(dir / name));
    ASSERT_NE(it, by_size.end()) << name << " " << results;
    cells.push_back(Json{{"id", it->second}, {"name", name}});
  }

  // The grid: 128-pixel thumbnails, each fitted within its square.
  Json drawn = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const [job, cells] = arguments;
    document.body.innerHTML = '';
    document.body.style.cssText = 'margin:0;background:#1f2430;display:grid;' +
      'grid-template-columns:repeat(6,140px);gap:8px;padding:8px';
    const loads = cells.map((c) => new Promise((resolve) => {
      const img = document.createElement('img');
      img.style.cssText = 'width:128px;height:128px;object-fit:contain;background:#2b3240';
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve([0, 0]);
      img.src = 'zelto://localhost/thumb/' + job + '/' + c.id + '?s=128';
      document.body.appendChild(img);
    }));
    Promise.all(loads).then(done);
  )", Json::array({job, cells}));
  ASSERT_EQ(drawn.size(), photos.size()) << drawn;
  for (size_t i = 0; i < photos.size(); ++i) {
    SCOPED_TRACE(photos[i].first);
    const auto [w, h] = photos[i].second;
    const int tw = drawn[i][0].get<int>(), th = drawn[i][1].get<int>();
    EXPECT_EQ(std::max(tw, th), 128) << drawn[i];
    // The shape kept, within a pixel of rounding.
    EXPECT_NEAR(static_cast<double>(tw) / th, static_cast<double>(w) / h, 0.02) << drawn[i];
  }

  // A file's bytes: a Range answers 206 with what it names; the whole file
  // answers 200 with every byte.
  const Bytes original = read_file(dir / photos[5].first);
  Json fetched = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const url = 'zelto://localhost/file/' + arguments[0] + '/' + arguments[1];
    const bytes = async (r) => Array.from(new Uint8Array(await r.arrayBuffer()));
    (async () => {
      const part = await fetch(url, { headers: { Range: 'bytes=100-299' } });
      const whole = await fetch(url);
      done({
        partStatus: part.status, range: part.headers.get('Content-Range'), type: part.headers.get('Content-Type'),
        part: await bytes(part), wholeStatus: whole.status, whole: await bytes(whole),
      });
    })().catch((e) => done({ failed: String(e) }));
  )", Json::array({job, cells[5]["id"]}));
  ASSERT_FALSE(fetched.contains("failed")) << fetched;
  EXPECT_EQ(fetched["partStatus"], 206);
  EXPECT_EQ(fetched["range"], "bytes 100-299/" + std::to_string(original.size()));
  EXPECT_EQ(fetched["type"], "image/jpeg");
  EXPECT_EQ(fetched["part"].get<Bytes>(), Bytes(original.begin() + 100, original.begin() + 300));
  EXPECT_EQ(fetched["wholeStatus"], 200);
  EXPECT_EQ(fetched["whole"].get<Bytes>(), original);

  const fs::path shot = fixture_dir() / "screenshots" / "window-thumbnails.png";
  fs::create_directories(shot.parent_path());
  const std::vector<uint8_t> png = driver->screenshot();
  ASSERT_GT(png.size(), 8u);
  std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  std::cout << "screenshot: " << shot.string() << "\n";
}

// Previews in the desktop window: PDF.js starts its worker from the stored
// file under the window's policy and draws a found PDF read through the
// zelto scheme; the scan page's explorer shows a video as the card that
// hands it to the desktop's player.
TEST_F(Window, PdfWorkerUnderThePolicyAndVideoGoesToTheSystemPlayer) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mdel", "gs", "ffmpeg"}) require_tool(tool);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  {
    std::ofstream ps(dir / "doc.ps");
    ps << "%!PS\n/Helvetica findfont 48 scalefont setfont\n";
    for (int page = 1; page <= 2; ++page) ps << "100 500 moveto (Pagina " << page << ") show showpage\n";
  }
  run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + q(dir / "doc.pdf") + " " + q(dir / "doc.ps"));
  run("ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -pix_fmt yuv420p " + q(dir / "clip.mp4"));
  const fs::path img = dir / "docs.img";
  run("truncate -s 48M " + q(img) + " && echo 'start=2048, type=c' | sfdisk -q " + q(img));
  run("mkfs.fat -F 32 -s 1 -S 512 --offset 2048 " + q(img) + " 40960 >/dev/null");
  const std::string vol = q(img) + "@@1M";
  for (const char* name : {"doc.pdf", "clip.mp4"}) run("mcopy -i " + vol + " " + q(dir / name) + " ::/" + name);
  for (const char* name : {"doc.pdf", "clip.mp4"}) run("mdel -i " + vol + " ::/" + name);

  // The page's own texts: Portuguese, chosen before the page starts.
  Json chosen = rpc("settings_set", Json{{"lang", "pt"}});
  ASSERT_TRUE(chosen["ok"].get<bool>()) << chosen;
  open("/index.html");
  ASSERT_TRUE(driver->wait_for("document.documentElement.lang === 'pt-BR' || document.documentElement.lang === 'pt'"));
  Json started = rpc("scan_start", Json{{"path", img.string()}, {"options", Json{{"mode", "quick"}}}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started;
  const std::string job = started["value"]["job"].get<std::string>();
  Json status;
  for (int poll = 0; poll < 600; ++poll) {
    status = rpc("status", Json{{"job", job}});
    if (status["value"]["status"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status["value"]["status"], "done") << status;
  Json results = rpc("results", Json{{"job", job}, {"query", Json{{"limit", 10}}}});
  Json pdf, video;
  for (const auto& row : results["value"]["items"]) {
    if (row["ext"] == "pdf") pdf = row;
    if (row["ext"] == "mp4") video = row;
  }
  ASSERT_FALSE(pdf.is_null()) << results;
  ASSERT_FALSE(video.is_null()) << results;

  Json drawn = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const [job, item] = arguments;
    // Workers made, and anything the policy refused.
    window.__workers = 0;
    window.__refused = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__refused.push(e.violatedDirective + ' ' + e.blockedURI));
    const W = window.Worker;
    window.Worker = class extends W {
      constructor(...a) {
        super(...a);
        window.__workers++;
      }
    };
    (async () => {
      const app = await import('/app.js');
      const { previews } = await import('/pages/explorer.js');
      await import('/preview.js');
      const host = document.createElement('div');
      host.style.cssText = 'width:600px;height:700px';
      document.body.appendChild(host);
      previews.render(host, item, { url: app.fileUrl(job, item.id), large: true });
      // Drawn (or refused), however long a loaded machine takes.
      const until = Date.now() + 180000;
      while (Date.now() < until && !host.getAttribute('data-page') && !host.querySelector('.pv-note.bad')) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const label = host.querySelector('.pv-pdflabel');
      done({ label: label ? label.textContent : host.textContent, workers: window.__workers, refused: window.__refused });
    })().catch((e) => done({ failed: String(e) }));
  )", Json::array({job, pdf}));
  ASSERT_FALSE(drawn.contains("failed")) << drawn;
  EXPECT_EQ(drawn["label"], "Página 1 de 2") << drawn;
  EXPECT_GE(drawn["workers"].get<int>(), 1) << drawn;
  EXPECT_EQ(drawn["refused"], Json::array()) << drawn;

  // The scan page as the examiner opens it: the video's lightbox.
  Json card = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const [job, name] = arguments;
    (async () => {
      const scan = await import('/pages/scan.js');
      scan.openJob({ job });
      const wait = async (f) => {
        for (const until = Date.now() + 120000; Date.now() < until && !f();) await new Promise((r) => setTimeout(r, 100));
        return f();
      };
      const tile = await wait(() =>
        Array.from(document.querySelectorAll('.xp-tile[data-i]')).find((t) => t.textContent.includes(name.slice(1))));
      if (!tile) return done({ failed: 'no tile: ' + document.getElementById('main').textContent.slice(0, 400) });
      tile.querySelector('.xp-thumb, .xp-icon, div').click();
      await wait(() => document.querySelector('#xpInsp [data-act="lightbox"]'));
      document.querySelector('#xpInsp [data-act="lightbox"]').click();
      const btn = await wait(() => document.querySelector('#lbHost [data-pv]'));
      const why = document.querySelector('#lbHost .pv-why');
      done({ button: btn ? btn.textContent : null, why: why ? why.textContent : null, ua: navigator.userAgent });
    })().catch((e) => done({ failed: String(e) }));
  )", Json::array({job, video["name"]}));
  ASSERT_FALSE(card.contains("failed")) << card;
  EXPECT_EQ(card["button"], "Abrir no player do sistema") << card;
  EXPECT_EQ(card["why"],
            "Neste app o vídeo abre no seu player: o navegador embutido do Linux não traz os codecs e travaria a janela.")
      << card;
}

// What an examiner does in the window: the image's device page, a quick
// scan, and the results explorer of the scan page showing the deleted photos
// as thumbnails drawn from the zelto scheme; a filter narrows the view to
// the core's own count.
TEST_F(Window, AScanFromTheDevicePageEndsInTheExplorersGrid) {
  Photos photos;
  const fs::path img = deleted_photos_disk(dir.path(), photos);
  driver->set_window_size(1280, 800);
  open("/index.html");
  ASSERT_TRUE(driver->wait_for("document.getElementById('versionTag').textContent !== ''"));
  Json opened = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      // After the page's own start, which draws the device list.
      await (await import('/app.js')).startup;
      const home = await import('/pages/home.js');
      const device = await import('/pages/device.js');
      await device.openDevice(home.imageRecord(arguments[0]));
      done({ ok: true });
    })().catch((e) => done({ failed: String(e) }));
  )", Json::array({img.string()}));
  ASSERT_FALSE(opened.contains("failed")) << opened;
  ASSERT_TRUE(driver->wait_for("document.getElementById('goQuick')"));
  driver->script("document.getElementById('goQuick').click();");
  ASSERT_TRUE(driver->wait_for("document.querySelector('.done-bar')", 120s))
      << driver->script("return document.getElementById('main').textContent;").dump();
  // The tiles the grid draws (those near the visible band), each with its
  // picture decoded.
  const std::string tiles_ready =
      "(() => { const t = [...document.querySelectorAll('.xp-tile img[data-th]')];"
      " return t.length >= 6 && t.every((i) => i.complete && i.naturalWidth > 0); })()";
  ASSERT_TRUE(driver->wait_for(tiles_ready, 60s))
      << driver->script("return document.getElementById('main').textContent;").dump();
  const Json job = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/app.js').then((m) => done(m.S.job));
  )");
  ASSERT_TRUE(job.is_string()) << job;
  const Json sources = driver->script(
      "return [...document.querySelectorAll('.xp-tile img[data-th]')].map((i) => i.currentSrc || i.src);");
  for (const auto& src : sources) EXPECT_TRUE(src.get<std::string>().starts_with("zelto://localhost/thumb/")) << src;
  // The core's own count of pictures is what the view says once "Fotos" is on.
  const Json pictures = rpc("results", Json{{"job", job}, {"query", Json{{"category", "image"}, {"limit", 1}}}});
  ASSERT_TRUE(pictures["ok"].get<bool>()) << pictures;
  const std::string want = std::to_string(pictures["value"]["total"].get<uint64_t>());
  EXPECT_GE(pictures["value"]["total"].get<uint64_t>(), photos.size());
  const std::string fotos = R"(document.querySelector('#xpNav .xp-node[data-act="category"][data-v="\\"image\\""]'))";
  ASSERT_TRUE(driver->wait_for(fotos));
  driver->script(fotos + ".click();");
  EXPECT_TRUE(driver->wait_for("document.querySelector('#xpCrumb .xp-ccount') && "
                               "document.querySelector('#xpCrumb .xp-ccount').textContent === '" + want + "'"))
      << driver->script("return document.querySelector('#xpCrumb').textContent;").dump();
  EXPECT_TRUE(driver->wait_for(tiles_ready));
  // Decoded and painted before the picture is taken.
  const Json painted = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    Promise.all([...document.querySelectorAll('.xp-tile img[data-th]')].map((i) => i.decode().then(() => true, () => false)))
      .then((all) => requestAnimationFrame(() => requestAnimationFrame(() => done(all))));
  )");
  for (const auto& ok : painted) EXPECT_TRUE(ok.get<bool>()) << painted;
  const fs::path shot = fixture_dir() / "screenshots" / "window-explorer-grid.png";
  fs::create_directories(shot.parent_path());
  const std::vector<uint8_t> png = driver->screenshot();
  ASSERT_GT(png.size(), 8u);
  std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  std::cout << "screenshot: " << shot.string() << "\n";
}

// A small HTTP server on loopback that counts what reaches it: an outside
// origin for the page.
class Outside {
 public:
  Outside() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      paths_mutex_.lock();
      paths_.push_back(req.path);
      paths_mutex_.unlock();
      res.set_content("<p>fora</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Outside() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int hits() const { return hits_; }
  std::string paths() {
    std::lock_guard lk(paths_mutex_);
    std::string out;
    for (auto& p : paths_) out += p + " ";
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
  std::mutex paths_mutex_;
  std::vector<std::string> paths_;
};

TEST_F(Window, PolicyStopsInjectedScriptsAndOutsideLoads) {
  Outside outside;
  open("/test/inline.html?outside=" + outside.origin());
  ASSERT_TRUE(driver->wait_for("window.__fetch !== undefined"));
  Json result = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    window.__fetch.then((f) => setTimeout(() => done({
      stored: document.documentElement.dataset.stored || '',
      runtime: document.documentElement.dataset.runtime || '',
      handler: document.documentElement.dataset.handler || '',
      far: document.getElementById('far').naturalWidth,
      fetch: f,
      violations: window.__violations,
    }), 500));
  )");
  // The page's own stored inline script is admitted by its hash.
  EXPECT_EQ(result["stored"], "ran");
  EXPECT_EQ(result["runtime"], "") << "an inline script made at run time ran";
  EXPECT_EQ(result["handler"], "") << "an event-handler attribute ran";
  EXPECT_EQ(result["far"], 0);
  EXPECT_EQ(result["fetch"], "blocked");
  EXPECT_EQ(outside.hits(), 0) << outside.paths();
  std::string v = result["violations"].dump();
  EXPECT_NE(v.find("script-src"), std::string::npos) << v;
  EXPECT_NE(v.find("img-src"), std::string::npos) << v;
  EXPECT_NE(v.find("connect-src"), std::string::npos) << v;
}

TEST_F(Window, NavigationElsewhereAndNewWindowsAreRefused) {
  Outside outside;
  Json opened = driver->script("window.__marker = 'ainda aqui'; return window.open(arguments[0]) === null;",
                               Json::array({outside.origin()}));
  EXPECT_EQ(opened, true);
  driver->script("window.location.href = arguments[0];", Json::array({outside.origin() + "longe"}));
  driver->script("const a = document.createElement('a'); a.href = arguments[0]; document.body.appendChild(a); a.click();",
                 Json::array({outside.origin() + "link"}));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(driver->url(), kWindowOrigin + "/test/blank.html");
  EXPECT_EQ(driver->script("return window.__marker;"), "ainda aqui") << "the page was replaced";
  EXPECT_EQ(outside.hits(), 0) << outside.paths();
  // The bridge still answers the page that stayed.
  EXPECT_EQ(rpc("version", Json::object())["value"]["version"], "1.4.0");
}

// Whether the program with this pid has ended. Its end (the web processes,
// the job threads) takes a while on a busy machine: the deadline is
// generous, only a program that stays fails it.
bool program_ended(pid_t pid) {
  for (const auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return kill(pid, 0) != 0;
}

TEST_F(Window, LocalStorageSurvivesARestart) {
  // A key of the test's own: the page's start-up writes its theme key from
  // the stored settings, so reading that one raced with the start-up.
  driver->script("localStorage.setItem('zelto-test-restart', 'kept');");
  // Ends the program the way the interface does, by destroying its window.
  Json pid = rpc("test_pid", Json::object());
  ASSERT_TRUE(pid["ok"].get<bool>());
  // Later, so that the script's answer leaves before the window goes.
  driver->script("setTimeout(() => window.__ZELTO__.window.destroy(), 200);");
  EXPECT_TRUE(program_ended(pid["value"].get<int>())) << "the program did not end with its window";
  start();
  EXPECT_NE(rpc("test_pid", Json::object())["value"], pid["value"]);
  EXPECT_EQ(driver->script("return localStorage.getItem('zelto-test-restart');"), "kept");
}

TEST_F(Window, CloseRequestGoesToThePageWhichDecides) {
  Json pid = rpc("test_pid", Json::object());
  driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    window.__closes = 0;
    window.__ZELTO__.window.onCloseRequested((event) => {
      window.__closes += 1;
      if (window.__closes === 1) event.preventDefault();
    }).then(() => done(null));
  )");
  EXPECT_TRUE(rpc("test_request_close", Json::object())["ok"].get<bool>());
  ASSERT_TRUE(driver->wait_for("window.__closes === 1"));
  std::this_thread::sleep_for(500ms);
  // Kept: the page cancelled it.
  EXPECT_EQ(rpc("version", Json::object())["value"]["version"], "1.4.0");
  EXPECT_EQ(kill(pid["value"].get<int>(), 0), 0);
  // The second request is not cancelled: the window goes, and the program.
  driver->script(
      "setTimeout(() => window.__ZELTO__.core.invoke('rpc', {method: 'test_request_close', params: {}}), 200);");
  EXPECT_TRUE(program_ended(pid["value"].get<int>()));
}

TEST_F(Window, FileDialogAnswersThePickedPaths) {
  write_text(dir / "escolhas" / "disco.E01", "x");
  write_text(dir / "escolhas" / "outro.img", "y");
  const std::string a = (dir / "escolhas" / "disco.E01").string(), b = (dir / "escolhas" / "outro.img").string();
  constexpr const char* kOpen = R"(
    window.__picked = undefined;
    window.__ZELTO__.dialog.open(arguments[0]).then(
      (v) => { window.__picked = { ok: true, v }; }, (e) => { window.__picked = { ok: false, v: e }; });
  )";
  struct Case {
    const char* name;
    Json options;
    Json answer;  // what the test shell does with the dialog
    Json picked;
    bool folder, multiple;
  };
  const Case cases[] = {
      {"one file", {{"title", "Escolher imagem"}, {"filters", {{{"name", "Imagens"}, {"extensions", {"e01", "img"}}}}}},
       {{"path", a}}, a, false, false},
      {"several files", {{"multiple", true}}, {{"paths", {a, b}}}, Json::array({a, b}), false, true},
      {"folder", {{"directory", true}}, {{"path", (dir / "escolhas").string()}}, (dir / "escolhas").string(), true, false},
      {"cancelled", Json::object(), {{"cancel", true}}, nullptr, false, false},
      {"English", {{"directory", true}, {"title", "Choose folder"}, {"cancelLabel", "Cancel"}, {"acceptLabel", "Choose"}},
       {{"cancel", true}}, nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver->script(kOpen, Json::array({c.options}));
    Json shown = rpc("test_answer_dialog", c.answer);
    ASSERT_TRUE(shown["ok"].get<bool>()) << shown;
    EXPECT_EQ(shown["value"]["folder"], c.folder);
    EXPECT_EQ(shown["value"]["multiple"], c.multiple);
    EXPECT_EQ(shown["value"]["modal"], true);
    ASSERT_TRUE(driver->wait_for("window.__picked !== undefined"));
    Json picked = driver->script("return window.__picked;");
    EXPECT_EQ(picked, (Json{{"ok", true}, {"v", c.picked}}));
    // The buttons speak the page's language when it gives them, else Portuguese.
    if (std::string(c.name) == "English") {
      EXPECT_EQ(shown["value"]["title"], "Choose folder");
      EXPECT_EQ(shown["value"]["cancel_label"], "_Cancel");
      EXPECT_EQ(shown["value"]["accept_label"], "_Choose");
    } else {
      EXPECT_EQ(shown["value"]["cancel_label"], "_Cancelar");
      EXPECT_EQ(shown["value"]["accept_label"], c.folder ? "_Escolher" : "_Abrir");
    }
    if (std::string(c.name) == "one file") {
      EXPECT_EQ(shown["value"]["title"], "Escolher imagem");
      // The extensions match in any letter case, and nothing else passes.
      EXPECT_EQ(shown["value"]["filters"],
                Json::array({Json{{"name", "Imagens"}, {"passes", {"disco.E01", "disco.e01", "disco.img", "disco.IMG"}}}}));
    }
  }
}

// The interface page in the window: start-up through the bridge, the
// desktop's file addresses (the program's scheme, no token), a failing
// request's text exactly as the core words it (the browser setting shows
// the same text), and screenshots of the frame at each layout step in both
// themes and in English, kept in the build tree for people to look at.
TEST_F(Window, InterfacePageRunsOverTheBridge) {
  open("/index.html");
  ASSERT_TRUE(driver->wait_for("document.getElementById('versionTag').textContent === 'v1.4.0'"))
      << driver->script("return document.getElementById('main').textContent;").dump();

  const Json calls = Json::array({Json::array({"no_such_method", Json::object()}),
                                  Json::array({"settings_set", Json{{"notify", "sim"}}})});
  Json got = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    const calls = arguments[0];
    import('/app.js').then(async (m) => {
      const out = { thumb: m.thumbUrl('j1', 7), small: m.thumbUrl('j1', 7, 96), file: m.fileUrl('j1', 7), errors: [] };
      for (const [method, params] of calls) {
        try {
          await m.rpc(method, params);
          out.errors.push(null);
        } catch (e) {
          out.errors.push(e.message);
        }
      }
      done(out);
    }, (e) => done({ failed: String(e) }));
  )", Json::array({calls}));
  EXPECT_EQ(got["thumb"], "zelto://localhost/thumb/j1/7?s=256");
  EXPECT_EQ(got["small"], "zelto://localhost/thumb/j1/7?s=96");
  EXPECT_EQ(got["file"], "zelto://localhost/file/j1/7");
  Service service;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string method = calls[i][0].get<std::string>();
    const std::string want = error_of([&] { dispatch(service, method, calls[i][1]); });
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got["errors"][i], want) << method;
  }

  const fs::path shots = fixture_dir() / "screenshots";
  fs::create_directories(shots);
  auto shoot = [&](const std::string& name) {
    std::this_thread::sleep_for(600ms);  // the drawer's slide and the page's entry
    const std::vector<uint8_t> png = driver->screenshot();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG") << name;
    std::ofstream(shots / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                        static_cast<std::streamsize>(png.size()));
    std::cout << "screenshot: " << (shots / name).string() << "\n";
  };
  for (const std::string theme : {"light", "dark"}) {
    driver->script("document.querySelector('[data-theme-pick=\"' + arguments[0] + '\"]').click();", Json::array({theme}));
    EXPECT_EQ(driver->script("return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();"),
              theme == "dark" ? "#2dd4bf" : "#0f766e");
    for (int width : {1280, 1100, 860, 520}) {
      driver->set_window_size(width, 760);
      ASSERT_TRUE(driver->wait_for("Math.abs(window.innerWidth - " + std::to_string(width) + ") < 60"))
          << driver->script("return window.innerWidth;").dump();
      const bool drawer = width == 860;
      if (drawer) driver->script("document.getElementById('menuBtn').click();");
      shoot("window-" + theme + "-" + std::to_string(width) + ".png");
      if (drawer) {
        EXPECT_EQ(driver->script("return document.getElementById('sidebar').getBoundingClientRect().left;"), 0);
        driver->script("document.getElementById('scrim').click();");
      }
    }
  }
  // In English.
  driver->set_window_size(1280, 760);
  driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/i18n.js').then((m) => done(m.setLang('en')));
  )");
  EXPECT_EQ(driver->script("return document.querySelector('.side-title span').textContent;"), "Devices");
  shoot("window-dark-1280-en.png");
}

// The device list's two sidebar actions in the window: the GTK chooser of
// the desktop setting (a single file, no filter, for an image; the session
// filter for a session), the device page of the chosen image, and the
// administrator notes of the desktop setting, which offer the relaunch
// button where a browser shows the command to type.
TEST_F(Window, SidebarChoosersAndTheDesktopAdministratorNotes) {
  fs::path img = gpt_fat_image(dir.path());
  // The window's own language may be English; the texts below are the
  // page's own. Chosen in the settings the page reads as it starts, so that
  // its start-up cannot set the language back after the test.
  Json chosen = rpc("settings_set", Json{{"lang", "pt"}});
  ASSERT_TRUE(chosen["ok"].get<bool>()) << chosen;
  open("/index.html");
  ASSERT_TRUE(driver->wait_for("document.getElementById('versionTag').textContent === 'v1.4.0'"));
  ASSERT_TRUE(driver->wait_for("document.documentElement.lang === 'pt-BR' || document.documentElement.lang === 'pt'"))
      << driver->script("return document.documentElement.lang;").dump();

  driver->script("document.getElementById('loadSessionBtn').click();");
  Json shown = rpc("test_answer_dialog", Json{{"cancel", true}});
  ASSERT_TRUE(shown["ok"].get<bool>()) << shown;
  EXPECT_EQ(shown["value"]["multiple"], false);
  EXPECT_EQ(shown["value"]["filters"], Json::array({Json{{"name", "Sessão do Zeltó"}, {"passes", {"sessao.json"}}}}));

  driver->script("document.getElementById('openImageBtn').click();");
  shown = rpc("test_answer_dialog", Json{{"path", img.string()}});
  ASSERT_TRUE(shown["ok"].get<bool>()) << shown;
  EXPECT_EQ(shown["value"]["folder"], false);
  EXPECT_EQ(shown["value"]["multiple"], false);
  EXPECT_EQ(shown["value"]["filters"], Json::array());
  ASSERT_TRUE(driver->wait_for("!!document.querySelector('.diskmap')"))
      << driver->script("return document.getElementById('main').textContent;").dump();
  EXPECT_EQ(driver->script("return document.querySelector('.dev-head h1').textContent;"), "gpt-fat.img");
  EXPECT_EQ(driver->script("return document.querySelector('.dev-head .sub').textContent;"),
            "Imagem · 48.0 MB · " + img.string());
  EXPECT_EQ(driver->script("return document.querySelector('.diskmap .seg').className;"), "seg fs-fat");
  ASSERT_TRUE(driver->wait_for("document.getElementById('healthArea').textContent !== ''"));
  EXPECT_EQ(driver->script("return document.getElementById('healthArea').textContent;"),
            "Saúde do discoImagem de disco: não há SMART para avaliar.");

  const fs::path shots = fixture_dir() / "screenshots";
  fs::create_directories(shots);
  auto shoot = [&](const std::string& name) {
    std::this_thread::sleep_for(600ms);
    const std::vector<uint8_t> png = driver->screenshot();
    ASSERT_GT(png.size(), 8u);
    std::ofstream(shots / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                        static_cast<std::streamsize>(png.size()));
    std::cout << "screenshot: " << (shots / name).string() << "\n";
  };
  shoot("window-device.png");

  Json notes = driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      const app = await import('/app.js');
      const home = await import('/pages/home.js');
      const device = await import('/pages/device.js');
      app.S.elevated = false;
      home.renderHome();
      const homeNote = document.querySelector('.home-notice').textContent;
      const homeButton = !!document.querySelector('.home-notice button');
      await device.openDevice({ path: '/dev/zz-nao-existe', name: 'Disco', kind: 'HD', size: 0, readable: false, mounted_at: [] });
      const devNote = document.querySelector('.notes .notice').textContent;
      const devButton = !!document.querySelector('.notes .notice button[data-elevate]');
      done({ homeNote, homeButton, devNote, devButton });
    })().catch((e) => done({ failed: String(e) }));
  )");
  EXPECT_EQ(notes["homeNote"], "Este disco exige permissão de administrador. Reiniciar como administrador") << notes;
  EXPECT_EQ(notes["homeButton"], true);
  EXPECT_EQ(notes["devNote"], "Este disco exige permissão de administrador. Reiniciar como administrador") << notes;
  EXPECT_EQ(notes["devButton"], true);
  // Drawn inside the script above, the page is painted only once the
  // window repaints: a scroll asks for that.
  driver->script("const m = document.getElementById('main'); m.scrollTop = 1; m.scrollTop = 0;");
  shoot("window-device-admin.png");
  driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/pages/home.js').then((home) => { home.renderHome(); done(true); });
  )");
  ASSERT_TRUE(driver->wait_for("!!document.querySelector('.home-notice')"));
  driver->script("document.querySelector('.home-notice').scrollIntoView({ block: 'end' });");
  shoot("window-home-elevate.png");
}

// The program itself, without test hooks. Its folder lies outside the
// clone: some tests run the program as another user.
class Program : public ::testing::Test {
 protected:
  ReachableDir dir;
};

TEST_F(Program, WindowOpensAtItsSizeWithItsMinimumAndIsScreenshot) {
  require_tool("import");
  Xvfb x;
  Child gui({program("zelto-gui/zelto-gui")}, desktop_env(x.display(), dir.path()), dir / "gui.out", dir / "gui.err");
  auto id = wait_for_window(x.display(), "Zeltó");
  ASSERT_TRUE(id.has_value()) << read_text(dir / "gui.err");
  std::string size = run("xwininfo -display " + x.display() + " -id " + *id + " -size -stats");
  EXPECT_NE(size.find("Width: 1180\n"), std::string::npos) << size;
  EXPECT_NE(size.find("Height: 780\n"), std::string::npos) << size;
  EXPECT_NE(size.find("Program supplied minimum size: 420 by 560"), std::string::npos) << size;
  EXPECT_EQ(size.find("maximum size"), std::string::npos) << "no upper limit: " << size;

  // The page drawn in the window: a screenshot kept in the build tree for
  // people to look at, and not a blank one.
  fs::path shot = fixture_dir() / "screenshots" / "window.png";
  fs::create_directories(shot.parent_path());
  const bool drawn = window_drawn(x.display(), *id, shot, 180s);
  EXPECT_TRUE(drawn) << "the window stayed blank: " << shot;
  std::cout << "screenshot: " << shot.string() << "\n";
  EXPECT_FALSE(gui.wait(0ms).has_value()) << "the program ended";
}

// An ordinary user's start (uid 65534) with a stand-in pkexec first on PATH:
// the window stays hidden while the authorisation is pending and shows when
// the relaunch fails; the elevation log is gone each time.
TEST_F(Program, AnOrdinaryStartShowsTheWindowOnlyWhenTheRelaunchFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  require_tool("setpriv");
  const uid_t nobody = 65534;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  for (const char* d : {"bin", "nada", "run", "home", "out"}) {
    fs::create_directories(dir / d);
    ASSERT_EQ(::chown((dir / d).c_str(), nobody, nobody), 0);
  }
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  // The elevated program of the third case: a last line on its error output
  // and status 101, as a program that cannot reach its display ends.
  write_text(dir / "bin" / "alvo", "#!/bin/sh\necho 'Gtk: aviso' >&2\necho '  sem tela  ' >&2\nexit 101\n");
  fs::permissions(dir / "bin" / "alvo", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* name;
    std::string pkexec;  // empty: no pkexec at all
  };
  const Case cases[] = {
      {"dismissed after a while", "sleep 3; : > '" + (dir / "out" / "answered").string() + "'; exit 126"},
      {"refused", "exit 127"},
      {"the elevated program fails", "exec \"$@\""},
      {"no pkexec", ""},
  };
  const std::string gui_program = dir.place_program(program("zelto-gui/zelto-gui"));
  Xvfb x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "bin" / "pkexec");
    if (!c.pkexec.empty()) {
      write_text(dir / "bin" / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "out" / "argv").string() +
                                             "'\n" + c.pkexec + "\n");
      fs::permissions(dir / "bin" / "pkexec", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    auto env = desktop_env(x.display(), dir / "home");
    env["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    env["APPIMAGE"] = (dir / "bin" / "alvo").string();
    Child gui({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", gui_program}, env,
              dir / "out" / "gui.out", dir / "out" / "gui.err");
    auto id = wait_for_window(x.display(), "Zeltó", 180s);
    ASSERT_TRUE(id.has_value()) << read_text(dir / "out" / "gui.err");
    if (c.pkexec.find("answered") != std::string::npos)
      EXPECT_TRUE(fs::exists(dir / "out" / "answered")) << "the window showed before the answer";
    // The elevation log goes once the relaunch's end is read; a loaded
    // machine may get there after the window shows.
    const auto logs_left = [&] {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(dir / "run"))
        if (e.path().filename().string().starts_with("zelto-elevate-")) left.push_back(e.path().string());
      return left;
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !logs_left().empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logs_left(), std::vector<std::string>{});
    EXPECT_FALSE(gui.wait(0ms).has_value()) << "the ordinary instance goes on";
    if (!c.pkexec.empty()) {
      const std::string argv = read_text(dir / "out" / "argv");
      EXPECT_TRUE(argv.starts_with("/usr/bin/env\nDISPLAY=" + x.display() + "\n")) << argv;
      EXPECT_NE(argv.find("\nZELTO_REPLACE_PID=" + std::to_string(gui.pid()) + "\n"), std::string::npos) << argv;
      EXPECT_TRUE(argv.ends_with("\n" + (dir / "bin" / "alvo").string() + "\n")) << argv;
    }
  }
}

// The page of an ordinary start's hidden window tells the relaunch's failure
// in its toast once the window shows (uid 65534, driven through
// WebKitWebDriver, which starts the test shell through setpriv).
TEST_F(Program, TheHiddenStartsPageShowsTheFailureInItsToast) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  require_tool("setpriv");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  for (const char* d : {"bin", "run", "home"}) {
    fs::create_directories(dir / d);
    ASSERT_EQ(::chown((dir / d).c_str(), 65534, 65534), 0);
  }
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  write_text(dir / "bin" / "pkexec", "#!/bin/sh\nsleep 4\nexit 126\n");
  write_text(dir / "bin" / "as-nobody", "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                            dir.place_program(program("zelto-gui/tests/zelto-gui-test-shell")) +
                                            "' \"$@\"\n");
  for (const char* f : {"pkexec", "as-nobody"})
    fs::permissions(dir / "bin" / f, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  Xvfb x;
  auto env = desktop_env(x.display(), dir / "home");
  env["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
  env["XDG_RUNTIME_DIR"] = (dir / "run").string();
  WebDriver driver(env, dir / "driver.log");
  driver.start_session((dir / "bin" / "as-nobody").string(), {"--automation"});
  // The toast hides itself after a few seconds, which a loaded machine can
  // spend between two polls; its text stays, so the wait is on the text.
  ASSERT_TRUE(driver.wait_for("document.getElementById('toast') && document.getElementById('toast').textContent !== ''",
                              180s))
      << read_text(dir / "driver.log").substr(0, 4000);
  const Json shown = driver.async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/i18n.js').then((m) => done(m.tr('Autorização cancelada.')));
  )");
  EXPECT_EQ(driver.script("return document.getElementById('toast').textContent;"), shown);
  EXPECT_TRUE(find_window(x.display(), "Zeltó").has_value());
  // For people to look at. A page whose window was created hidden runs no
  // animation frames in this web view even once shown, so the toast's fade
  // stays at its start and the picture can lack it.
  std::this_thread::sleep_for(600ms);
  const std::vector<uint8_t> png = driver.screenshot();
  const fs::path shot = fixture_dir() / "screenshots" / "elevate-hidden-start.png";
  fs::create_directories(shot.parent_path());
  std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  std::cout << "screenshot: " << shot.string() << "\n";
}

// The elevated instance as pkexec starts it (root, PKEXEC_UID, the old
// instance's id): the old instance, a process of the invoking user, gets
// SIGTERM no earlier than 1.2 s; the window shows at once; and nothing owned
// by root is left in the user's runtime folder.
TEST_F(Program, TheElevatedInstanceEndsTheOldOneAndLeavesTheUsersFoldersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the elevated side runs as root";
  require_tool("setpriv");
  require_tool("import");
  const uid_t nobody = 65534;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  for (const char* d : {"run", "config"}) {
    fs::create_directories(dir / d);
    ASSERT_EQ(::chown((dir / d).c_str(), nobody, nobody), 0);
  }
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  Child old({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "120"}, {});
  // The old instance is the user's once setpriv has become sleep.
  ASSERT_TRUE(runs_as(old.pid(), nobody, "sleep", 60s));
  Xvfb x;
  auto env = desktop_env(x.display(), dir / "root-home");
  env["XDG_RUNTIME_DIR"] = (dir / "run").string();
  env["ZELTO_CONFIG_DIR"] = (dir / "config").string();
  env["PKEXEC_UID"] = "65534";
  env["ZELTO_REPLACE_PID"] = std::to_string(old.pid());
  const auto begun = std::chrono::steady_clock::now();
  {
    Child gui({program("zelto-gui/zelto-gui")}, env, dir / "gui.out", dir / "gui.err");
    auto status = old.wait(90s);
    const auto ended = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_GE(ended, 1200ms);
    const auto id = wait_for_window(x.display(), "Zeltó", 180s);
    ASSERT_TRUE(id.has_value()) << read_text(dir / "gui.err");
    // The page has loaded (whatever it leaves in the runtime folder is
    // there) once the window shows more than a blank colour.
    EXPECT_TRUE(window_drawn(x.display(), *id, dir / "shot.png", 180s));
  }
  std::vector<std::string> roots;
  for (const auto& e : fs::recursive_directory_iterator(dir / "run")) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == 0) roots.push_back(e.path().string());
  }
  EXPECT_TRUE(roots.empty()) << roots.front();
}

TEST_F(Program, WithoutADisplayItEndsWith101) {
  auto env = desktop_env(":0", dir.path());
  env.erase("DISPLAY");
  env.erase("GDK_BACKEND");
  Child gui({program("zelto-gui/zelto-gui")}, env, dir / "gui.out", dir / "gui.err");
  auto status = gui.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  std::string err = read_text(dir / "gui.err");
  EXPECT_NE(err.find("nenhuma tela acessível"), std::string::npos) << err;
}

// No single-instance rule: a second program starts and runs beside the first.
TEST_F(Program, SecondInstanceRunsBesideTheFirst) {
  Xvfb x;
  Child first({program("zelto-gui/zelto-gui")}, desktop_env(x.display(), dir / "a"), dir / "a.out", dir / "a.err");
  // A loaded machine takes a while to start a web view.
  ASSERT_TRUE(wait_for_window(x.display(), "Zeltó", 90s).has_value());
  Child second({program("zelto-gui/zelto-gui")}, desktop_env(x.display(), dir / "b"), dir / "b.out", dir / "b.err");
  bool two = false;
  for (int i = 0; i < 900 && !two; ++i) {
    two = count_windows(x.display(), "Zeltó") >= 2;
    if (!two) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(two);
  EXPECT_FALSE(first.wait(0ms).has_value());
  EXPECT_FALSE(second.wait(0ms).has_value());
}

}  // namespace
}  // namespace zelto::test
