// The close guard in the desktop window: the window manager's close message
// (WM_DELETE_WINDOW, sent with python3-xlib) reaches the interface page,
// which asks while a scan runs, pauses that scan when told to, and lets the
// window go at once when nothing runs. The test shell records the core
// requests and its exit status with their times.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/tools.hpp"
#include "window/window_support.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOrigin = "zelto-app://localhost";

// Sends WM_DELETE_WINDOW to the window as a window manager's close button does.
void send_delete_window(const fs::path& dir, const std::string& display, const std::string& window) {
  const std::string script =
      "import sys\n"
      "from Xlib import display, X, protocol\n"
      "d = display.Display(sys.argv[1])\n"
      "w = d.create_resource_object('window', int(sys.argv[2], 16))\n"
      "ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom('WM_PROTOCOLS'),\n"
      "    data=(32, [d.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0]))\n"
      "w.send_event(ev, event_mask=X.NoEventMask)\n"
      "d.flush()\n";
  write_text(dir / "close.py", script);
  run("/usr/bin/python3 '" + (dir / "close.py").string() + "' " + display + " " + window);
}

// A disk whose deep scan outlasts the close messages on a busy two-core
// machine: one partition covering 4 GiB, zeros after its table, as an E01
// set. Carving reads the set's every chunk (a sparse raw image would have
// its holes passed over, and end at once), yet the set is some 20 MB. The
// partition covers the disk, so that the scan reaches its carving (where it
// pauses) at once instead of first searching the disk for lost volumes.
fs::path long_scan_image() {
  require_tool("ewfacquire");
  return cached_fixture("close-guard-long-scan.E01", {"zelto-gui/tests/window/close_guard_test.cpp"},
                        [](const fs::path& dir, const fs::path& out) {
                          const fs::path raw = dir / "disk.img";
                          const uint64_t size = uint64_t{4} << 30;
                          Bytes mbr(512, 0);
                          mbr[446 + 4] = 0x83;
                          const uint32_t first = 2048, count = static_cast<uint32_t>(size / 512 - first);
                          for (int i = 0; i < 4; ++i) {
                            mbr[446 + 8 + i] = static_cast<uint8_t>(first >> (8 * i));
                            mbr[446 + 12 + i] = static_cast<uint8_t>(count >> (8 * i));
                          }
                          mbr[510] = 0x55, mbr[511] = 0xAA;
                          write_file(raw, mbr);
                          fs::resize_file(raw, size);
                          const fs::path target = out.parent_path() / out.stem();
                          run("ewfacquire -u -q -c deflate:fast -S 8GiB -t " + shell_quoted(target) + " " +
                              shell_quoted(raw));
                          fs::remove(raw);
                        });
}

struct Call {
  long long ms;
  std::string what;
};

class CloseGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    require_tool("Xvfb");
    require_tool("xwininfo");
    ASSERT_EQ(run("/usr/bin/python3 -c 'import Xlib; print(1)'"), "1\n") << "install python3-xlib";
    x = std::make_unique<Xvfb>();
    auto env = desktop_env(x->display(), dir.path());
    env["ZELTO_TEST_CALL_LOG"] = (dir / "calls.log").string();
    env["ZELTO_CONFIG_DIR"] = (dir / "config").string();
    // The page in Portuguese, without the start-up update check.
    write_text(dir / "config/settings.json", R"({"lang": "pt", "ui_lang": "pt", "updates": false})");
    driver = std::make_unique<WebDriver>(env, dir / "driver.log");
    image = long_scan_image();
  }
  void TearDown() override {
    driver.reset();
    x.reset();
    if (HasFailure() && fs::exists(dir / "driver.log")) std::cerr << read_text(dir / "driver.log").substr(0, 20000);
  }
  // The interface page in a fresh test shell, once its start-up has run.
  void start() {
    driver->start_session((build_dir() / "zelto-gui/tests/zelto-gui-test-shell").string(), {"--automation"});
    driver->navigate(kOrigin + "/index.html");
    driver->script("window.__ZELTO__.window.onCloseRequested(() => { window.__closeCount = (window.__closeCount || 0) + 1; }); return 1;");
    ASSERT_TRUE(driver->wait_for("document.getElementById('versionTag') && "
                                 "document.getElementById('versionTag').textContent === 'v1.4.0'"));
    auto id = wait_for_window(x->display(), "Zeltó");
    ASSERT_TRUE(id.has_value());
    window = *id;
  }
  // Starts a deep scan and stores its status as the scan page does, once it
  // carves; keep false then leaves the scan page (S.job cleared).
  std::string running_scan(bool keep) {
    Json job = driver->async_script(R"(
      const done = arguments[arguments.length - 1];
      const [file, keep] = arguments;
      import('/app.js').then(async (m) => {
        const { job } = await m.rpc('scan_start', { path: file, options: { mode: 'deep' } });
        m.S.job = job;
        for (let i = 0; i < 600; i++) {
          const st = await m.rpc('status', { job });
          m.S.status = st;
          if (st.status !== 'running' || st.progress.phase === 'Varredura profunda por assinatura') break;
          await new Promise((r) => setTimeout(r, 50));
        }
        if (!keep) m.S.job = null;
        done(job);
      }, (e) => done(String(e)));
    )", Json::array({image.string(), keep}));
    return job.get<std::string>();
  }
  std::vector<Call> calls() {
    std::vector<Call> out;
    if (!fs::exists(dir / "calls.log")) return out;
    std::istringstream in(read_text(dir / "calls.log"));
    for (std::string line; std::getline(in, line);) {
      size_t sp = line.find(' ');
      out.push_back({std::stoll(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
  }
  bool process_ended(pid_t pid, std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      if (kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return kill(pid, 0) != 0;
  }
  // Sends the close message and waits for the page's question. On a busy
  // two-core machine a message has been seen to go unanswered (no close
  // handler of the page ran, not even the test's counting one, and the
  // window stayed), sometimes two in a row; the examiner clicks again, and
  // so does this, every 10 s.
  bool close_asks() {
    for (int i = 0; i < 4; ++i) {
      send_delete_window(dir.path(), x->display(), window);
      if (driver->wait_for("document.getElementById('dlg').open && "
                           "document.querySelector('#dlg h2').textContent === 'Há uma varredura em andamento'",
                           10s))
        return true;
    }
    return false;
  }
  // What the page knew when a check failed: the job's status, the job the
  // close guard watches, the dialog's state and the core requests so far.
  std::string state_of(const std::string& job) {
    std::string out = driver->async_script(R"(
      const done = arguments[arguments.length - 1];
      Promise.all([import('/app.js'), import('/settings.js')]).then(async ([m, s]) => {
        const st = await m.rpc('status', { job: arguments[0] }).catch((e) => ({ status: String(e) }));
        const d = document.getElementById('dlg');
        done(JSON.stringify({ status: st && st.status, phase: st && st.progress && st.progress.phase,
                              guarded: s.guardedJob(), dialog: d ? d.open : null, closes: window.__closeCount || 0 }));
      }, (e) => done(String(e)));
    )", Json::array({job})).dump();
    for (const Call& c : calls()) out += "\n" + std::to_string(c.ms) + " " + c.what;
    return out;
  }
  pid_t shell_pid() {
    return driver->async_script(R"(
      const done = arguments[arguments.length - 1];
      window.__ZELTO__.core.invoke('rpc', { method: 'test_pid', params: {} }).then(done);
    )").get<pid_t>();
  }

  TempDir dir;
  fs::path image;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<WebDriver> driver;
  std::string window;
};

TEST_F(CloseGuard, AsksDuringAScanPausesItAndEndsOrClosesAtOnceWhenNothingRuns) {
  start();
  const pid_t pid = shell_pid();
  const std::string first = running_scan(true);
  ASSERT_EQ(first, "j1");

  // The close message opens the dialog; Escape (an empty value) keeps all.
  ASSERT_TRUE(close_asks()) << state_of(first);
  EXPECT_EQ(driver->script("return document.querySelector('#dlg h2').textContent;"), "Há uma varredura em andamento");
  driver->script("document.getElementById('dlg').close();");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(kill(pid, 0), 0);

  // The examiner leaves the scan page, and a status request now waits
  // behind the scan for a minute: the question still comes at once (each
  // of close_asks' tries waits 10 s at most).
  driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/app.js').then(async (m) => {
      await m.rpc('test_delay', { method: 'status', ms: 60000 });
      m.S.job = null;
      done(null);
    });
  )");
  const bool asked = close_asks();
  driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/app.js').then((m) => m.rpc('test_delay', { method: 'status', ms: 0 })).then(() => done(null));
  )");
  ASSERT_TRUE(asked) << state_of(first);
  driver->script("document.getElementById('dlg').close();");

  // A second scan, and the examiner leaves its page: closing still asks,
  // and "Pausar e sair" pauses that scan.
  driver->async_script(R"(
    const done = arguments[arguments.length - 1];
    import('/app.js').then((m) => m.rpc('scan_stop', { job: 'j1' })).then(() => done(null));
  )");
  const std::string second = running_scan(false);
  ASSERT_EQ(second, "j2");
  ASSERT_TRUE(close_asks()) << state_of(second);
  const size_t before = calls().size();
  driver->script("document.querySelector('#dlg button[value=\"pause\"]').click();");
  ASSERT_TRUE(process_ended(pid, 30s));
  driver->end_session();
  std::vector<Call> log = calls();
  ASSERT_GT(log.size(), before);
  // The page's own check of the left scan's status, asked beside the
  // question, may be logged after the question showed.
  size_t from = before;
  while (from < log.size() && log[from].what == "status") ++from;
  std::vector<Call> after(log.begin() + static_cast<long>(from), log.end());
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after.front().what, "scan_pause");
  EXPECT_EQ(after.back().what, "exit 0");
  for (size_t i = 1; i + 1 < after.size(); ++i) EXPECT_EQ(after[i].what, "status") << i;
  EXPECT_LE(after.size() - 2, 40u);
  EXPECT_GE(after.back().ms - after[after.size() - 2].ms, 600) << "the autosave's wait";

  // A fresh program with nothing running closes at once, asking nothing.
  start();
  const pid_t next = shell_pid();
  // The page's own start-up requests may still be arriving on a busy
  // machine: mark the log once it has been still for a second.
  size_t mark = calls().size();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    const size_t now = calls().size();
    if (now == mark) break;
    mark = now;
  }
  // As above, a second message when the first went unanswered.
  bool ended = false;
  for (int i = 0; i < 2 && !ended; ++i) {
    send_delete_window(dir.path(), x->display(), window);
    ended = process_ended(next, 20s);
  }
  ASSERT_TRUE(ended) << calls().size() - mark << " requests after the mark";
  driver->end_session();
  log = calls();
  std::string since;
  for (size_t i = mark; i < log.size(); ++i) since += " " + log[i].what;
  ASSERT_EQ(log.size(), mark + 1) << "requests after the mark:" << since;
  EXPECT_EQ(log.back().what, "exit 0");
}

}  // namespace
}  // namespace zelto::test
