/*
 * Tests how scan sessions are saved, listed, deleted and loaded, through a real Service working in
 * a temporary folder. Jobs are built by hand in the state a test needs, so no scan runs. A save
 * writes two files, the session and a small summary beside it, and the listing works from the
 * summaries. A load turns a session file back into a job and binds the job to that path. The tests
 * reach this code either through dispatch, as a request would, or by calling save_session and
 * session_load directly, and they also check the audit log, the job count and what is left on
 * disk.
 */
#include "service/sessions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "audit/trail.hpp"
#include "service/dispatch.hpp"
#include "service/scan_jobs.hpp"
#include "support/fake_sysfs.hpp"
#include "support/found_maker.hpp"
#include "support/tools.hpp"
#include "types/session.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Middle part of the refusal message. It goes between "O arquivo " plus the path and the decoder's
// own detail, so the leading space and the closing colon and space are part of the text that is
// compared.
constexpr std::string_view kNotASession = " não é uma sessão do Zeltó válida (ou foi criado por uma versão incompatível): ";

// The mask drops the file type bits but keeps set-id and sticky bits along with the permissions,
// so a comparison with 0600 also shows that none of those extra bits is set.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Fixture with a folder, audit log, configuration folder and Service of its own for each test.
// GoogleTest builds a new object per test, which is why job ids start again at j1 and an audit
// count covers one test alone.
class Sessions : public ::testing::Test {
 protected:
  // The Service member is already built when this runs. The variables still take effect because
  // the audit log and the configuration folder are looked up when a request needs them.
  void SetUp() override {
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    setenv("ZELTO_CONFIG_DIR", (dir / "cfg").c_str(), 1);
    service.system_paths = sys.paths();  // no disk of this machine is searched
  }
  // Environment variables belong to the whole process, so they are cleared here. Otherwise a later
  // test in the same run would inherit paths into this test's folder.
  void TearDown() override {
    unsetenv("ZELTO_AUDIT_LOG");
    unsetenv("ZELTO_CONFIG_DIR");
  }

  // Reads the log as one JSON document per line and keeps the order of writing. A log that was
  // never created yields no lines and so an empty list, which is how a test shows that nothing was
  // audited; a line that is not JSON throws and fails the test.
  std::vector<std::pair<std::string, Json>> audit() {
    std::vector<std::pair<std::string, Json>> out;
    std::ifstream in(dir / "auditoria.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      out.emplace_back(e["action"].get<std::string>(), e["detail"]);
    }
    return out;
  }

  // A done or paused scan job over `target` (no source open) with `n` files.
  JobPtr scan_job(const std::string& target, size_t n, JobState state, ScanOptions options = {}) {
    JobPtr job = service.new_job(JobKind::Scan, target, nullptr, std::move(options));
    // The fields under inner are guarded by the job's mutex. The lock ends with this function, so
    // callers are free to lock the returned job again and change it further.
    std::lock_guard lk(job->mutex);
    // Ids start at 1 while names start at f0, so the file with id 1 is f0.jpg.
    for (size_t i = 0; i < n; ++i) job->inner.found.add(test::file(i + 1).named("f" + std::to_string(i) + ".jpg"));
    job->inner.warnings = {"um aviso"};
    job->inner.layout = DiskLayout{4096, "mbr", {}, {}, {}};
    // The next id to hand out is one past the last one used: with n = 5 the files hold ids 1 to 5
    // and the checkpoint says 6. Other states get no checkpoint, and a test that wants one sets it
    // itself.
    if (state == JobState::Paused) job->inner.checkpoint = Checkpoint{true, {{0, 4096, 512}}, n + 1, {}, false, {}};
    job->state = state;
    return job;
  }

  // Compared before and after a load to show whether it registered a job.
  size_t job_count() { return service.jobs().size(); }

  // Members are destroyed in reverse order, so the Service goes away before the folder it writes
  // into. Keep dir declared first.
  test::TempDir dir;
  test::FakeSysfs sys;
  Service service;
};

TEST(SessionNames, AutomaticNamesAndSummaryPaths) {
  // The name comes from the last part of the path, with each character outside the accepted set
  // turned into one underscore. In "cartão 2.img" the ã, the space and the dot each become one,
  // giving cart_o_2_img, while the hyphen in a-b stays. A trailing slash is ignored, and a path
  // with no usable last part, such as "/" or "..", falls back to "disco".
  const std::pair<std::string, std::string> names[] = {
      {"/dev/sdb", "sdb-77.json"},
      {"/home/u/cartão 2.img", "cart_o_2_img-77.json"},
      {"/", "disco-77.json"},
      {"", "disco-77.json"},
      {"/casos/..", "disco-77.json"},
      {"/imagens/disk.E01", "disk_E01-77.json"},
      {"/dev/sdb/", "sdb-77.json"},
      {"rel/a-b\xff.img", "a-b__img-77.json"},  // a byte that is not UTF-8 is one character
  };
  for (const auto& [path, name] : names) EXPECT_EQ(auto_session_name(path, 77), name) << path;

  // One final .json is removed before .meta.json is added, so inner dots survive: a.b.json becomes
  // a.b.meta.json. A path without that ending just gets the suffix.
  const std::pair<std::string, std::string> summaries[] = {
      {"/home/u/caso.json", "/home/u/caso.meta.json"},
      {"/home/u/caso", "/home/u/caso.meta.json"},
      {"/home/u/a.b.json", "/home/u/a.b.meta.json"},
  };
  for (const auto& [path, summary] : summaries) EXPECT_EQ(session_summary_path(path).string(), summary);
}

TEST_F(Sessions, SaveWritesNoSecretAndKeysOnlyWhenAskedPrivately) {
  // The same job is saved with remember_keys off and then on. The password must be missing from
  // both files, while the key may appear only in the second.
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    ScanOptions options;
    options.assembly.secrets = {SecretInput{SecretInput::Password{"senha-secreta-123"}}};
    options.assembly.keys = {SavedKey{1048576, "luks", "00112233445566778899aabbccddeeff"}};
    options.assembly.remember_keys = remember;
    JobPtr job = scan_job("/imagens/disco.img", 3, JobState::Done, options);
    // The bool becomes 0 or 1, giving caso0 and caso1. Neither name ends in .json, so this also
    // covers a session path chosen by the user without an extension.
    const fs::path path = dir / ("caso" + std::to_string(remember));
    EXPECT_EQ(dispatch(service, "session_save", Json{{"job", job->id}, {"path", path.string()}}), Json::object());

    const std::string text = test::read_text(path);
    EXPECT_EQ(text.find("senha-secreta-123"), std::string::npos);
    // One check for both runs: the key must be absent when remember is false and present when it
    // is true. Searching the raw text finds it wherever it was written, not just in the field
    // meant for it.
    EXPECT_EQ(text.find("00112233445566778899aabbccddeeff") != std::string::npos, remember);
    SessionFile back = session_file_from_json(text);
    EXPECT_TRUE(back.options.assembly.secrets.empty());
    EXPECT_EQ(back.options.assembly.keys.size(), remember ? 1u : 0u);
    EXPECT_EQ(back.found.size(), 3u);
    EXPECT_TRUE(back.done);
    EXPECT_EQ(back.warnings, std::vector<std::string>{"um aviso"});
    EXPECT_EQ(back.source_path, "/imagens/disco.img");

    const fs::path summary = dir / ("caso" + std::to_string(remember) + ".meta.json");
    const std::string meta = test::read_text(summary);
    EXPECT_EQ(meta.find("senha"), std::string::npos);
    Json m = Json::parse(meta);
    // The size recorded is that of the session file, not of the summary that carries it.
    EXPECT_EQ(m["bytes"], fs::file_size(path));
    EXPECT_EQ(m["found"], 3);
    EXPECT_EQ(m["mode"], "deep");
    EXPECT_EQ(m["status"], "concluída");
    EXPECT_EQ(m["target"], "/imagens/disco.img");
    // The save and this check read the clock at different moments, so a few seconds of difference
    // are allowed.
    EXPECT_NEAR(m["saved_at"].get<double>(), static_cast<double>(::time(nullptr)), 5);
    // Parsing and dumping again gives the library's compact form with ordered keys, so equality
    // fixes the summary's exact bytes and not just its values.
    EXPECT_EQ(meta, m.dump());  // compact, keys sorted
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(summary), 0600u);
  }
  // No temporary file is left beside the sessions.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  // One entry per save, and the loop made two. The first belongs to the run with remember_keys
  // off.
  auto trail = audit();
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0].first, "session.save");
  // Comparing the whole object means that any extra field in the entry would fail the test, not
  // only a wrong value.
  EXPECT_EQ(trail[0].second, (Json{{"job", "j1"}, {"source", "/imagens/disco.img"}, {"path", (dir / "caso0").string()}}));
  EXPECT_EQ(trail[0].second.dump().find("senha"), std::string::npos);
}

// A finished job is "concluída" with or without a checkpoint. Among the others tested, the paused
// job with a checkpoint is "pausada" and those without one are "incompleta", whether they were
// stopped, running or failed.
TEST_F(Sessions, StatusFollowsStateAndCheckpoint) {
  struct Case {
    JobState state;
    bool checkpoint;
    const char* status;
  };
  const Case cases[] = {
      {JobState::Done, false, "concluída"},   {JobState::Done, true, "concluída"},
      {JobState::Paused, true, "pausada"},    {JobState::Stopped, false, "incompleta"},
      {JobState::Running, false, "incompleta"}, {JobState::Error, false, "incompleta"},
  };
  int i = 0;
  for (const Case& c : cases) {
    JobPtr job = scan_job("/x/d.img", 1, c.state);
    {
      std::lock_guard lk(job->mutex);
      // scan_job already gave the paused job a checkpoint, so the field is set or cleared here for
      // every row. The result then depends on the table alone.
      if (c.checkpoint) job->inner.checkpoint = Checkpoint{};
      else job->inner.checkpoint.reset();
    }
    const fs::path path = dir / ("s" + std::to_string(i++) + ".json");
    save_session(*job, path);
    EXPECT_EQ(Json::parse(test::read_text(session_summary_path(path)))["status"], c.status);
    const SessionFile back = session_file_from_json(test::read_text(path));
    EXPECT_EQ(back.done, c.state == JobState::Done);
    // Checked in both directions: a missing checkpoint must not come back as an empty one, and a
    // default-valued one must not be dropped.
    EXPECT_EQ(back.checkpoint.has_value(), c.checkpoint);
  }
}

TEST_F(Sessions, ASaveNeverReplacesTheSourceOrADevice) {
  const fs::path image = dir / "disco.img";
  test::write_text(image, std::string(4096, 'x'));
  // A hard link is a second name for the same file, so comparing path strings would not notice
  // that writing to it hits the source. The refusal has to rest on the identity of the file.
  ASSERT_EQ(::link(image.c_str(), (dir / "outro-nome.img").c_str()), 0);
  JobPtr job = scan_job(image.string(), 1, JobState::Done);
  for (const fs::path& p : {image, dir / "outro-nome.img"}) {
    EXPECT_EQ(test::error_of([&] { save_session(*job, p); }),
              "A sessão não pode ser gravada sobre a origem examinada: " + p.string() + ".");
  }
  EXPECT_EQ(test::read_text(image), std::string(4096, 'x'));
  // /dev/null exists and is normally writable by anyone, so this refusal comes from the kind of
  // file and not from its permissions.
  EXPECT_EQ(test::error_of([&] { save_session(*job, "/dev/null"); }),
            "A sessão não pode ser gravada sobre um dispositivo: /dev/null.");
  // A refused save must stop before the summary as well, and the empty log below shows that it is
  // not audited.
  EXPECT_FALSE(fs::exists(dir / "disco.meta.json"));
  EXPECT_FALSE(fs::exists(dir / "outro-nome.meta.json"));
  EXPECT_TRUE(audit().empty());
}

TEST_F(Sessions, AutomaticSessionsAreListedNewestFirstAndBrokenOnesSkipped) {
  // A missing folder counts as an empty list, not as an error.
  EXPECT_EQ(dispatch(service, "sessions_list", Json::object()), Json::array());  // no folder yet
  const fs::path folder = dir / "cfg/sessoes";
  // One more session than the list returns. The times run from 1000 to 1030, so s0, the oldest, is
  // the one that drops out.
  for (int i = 0; i < 31; ++i) {
    test::write_text(folder / ("s" + std::to_string(i) + ".json"), "{}");
    // The stored path is deliberately stale. The answer must carry the path where the session file
    // was found, so a folder that was moved still lists usable paths.
    test::write_text(folder / ("s" + std::to_string(i) + ".meta.json"),
                     Json{{"saved_at", 1000 + i}, {"status", "pausada"}, {"path", "antigo"}}.dump());
  }
  // Broken entries, all skipped.
  test::write_text(folder / "sem-sessao.meta.json", Json{{"saved_at", 5000}}.dump());
  test::write_text(folder / "sem-resumo.json", "{}");
  // The first text is not JSON at all; the others are valid JSON but not objects. The hash merely
  // turns each text into a usable file name.
  for (const char* bad : {"lixo", "[1,2]", "null", "3"}) {
    const std::string name = std::string("ruim") + std::to_string(std::hash<std::string>{}(bad) % 1000);
    test::write_text(folder / (name + ".json"), "{}");
    test::write_text(folder / (name + ".meta.json"), bad);
  }
  Json list = dispatch(service, "sessions_list", Json::object());
  ASSERT_EQ(list.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    // Entry 0 is s30 with time 1030 and entry 29 is s1 with time 1001.
    EXPECT_EQ(list[i]["saved_at"], 1030 - static_cast<int>(i));
    EXPECT_EQ(list[i]["path"], (folder / ("s" + std::to_string(30 - i) + ".json")).string());
  }

  // Equal, missing or out-of-range times keep the folder's order.
  fs::remove_all(folder);
  // The two sevens tie. The text "7", the huge double and the largest unsigned 64-bit number
  // cannot be used as times, and all three rank as zero, behind the sevens.
  const Json times[] = {Json(7), Json(7), Json("7"), Json(1e30), Json(18446744073709551615ull)};
  for (size_t i = 0; i < std::size(times); ++i) {
    test::write_text(folder / ("t" + std::to_string(i) + ".json"), "{}");
    test::write_text(folder / ("t" + std::to_string(i) + ".meta.json"), Json{{"saved_at", times[i]}}.dump());
  }
  std::vector<std::string> order;
  // The order in which a directory is iterated is not specified, so the test reads the actual
  // order instead of assuming one. Nothing may be added to or removed from the folder between this
  // loop and the request below.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    // Ten is the length of ".meta.json", so t0.meta.json is turned into t0.json, the path that the
    // list reports.
    if (n.ends_with(".meta.json")) order.push_back((folder / (n.substr(0, n.size() - 10) + ".json")).string());
  }
  std::vector<std::string> sevens, zeros;
  for (const std::string& p : order) {
    const bool seven = p.ends_with("t0.json") || p.ends_with("t1.json");
    (seven ? sevens : zeros).push_back(p);
  }
  // What a stable sort by descending time must give: the sevens first, then those ranked as zero,
  // each group still in the folder's order.
  std::vector<std::string> want = sevens;
  want.insert(want.end(), zeros.begin(), zeros.end());
  std::vector<std::string> got;
  for (const Json& e : dispatch(service, "sessions_list", Json::object())) got.push_back(e["path"]);
  EXPECT_EQ(got, want);
}

TEST_F(Sessions, DeleteOnlyInTheAutomaticFolder) {
  const fs::path folder = dir / "cfg/sessoes";
  test::write_text(folder / "a.json", "{}");
  test::write_text(folder / "a.meta.json", "{}");
  test::write_text(folder / "sub/b.json", "{}");
  test::write_text(dir / "c.json", "{}");
  // The same refusal covers a subfolder, a path outside the folder and a relative path. The bare
  // a.json is refused although a file of that name exists in the automatic folder.
  const std::string refused = "só sessões automáticas podem ser apagadas por aqui";
  for (const fs::path& p : {folder / "sub/b.json", dir / "c.json", fs::path("a.json")})
    EXPECT_EQ(test::error_of([&] { dispatch(service, "session_delete", Json{{"path", p.string()}}); }), refused) << p;
  EXPECT_TRUE(fs::exists(folder / "sub/b.json"));
  EXPECT_TRUE(fs::exists(dir / "c.json"));

  EXPECT_EQ(dispatch(service, "session_delete", Json{{"path", (folder / "a.json").string()}}), Json::object());
  EXPECT_FALSE(fs::exists(folder / "a.json"));
  // The request names just the session, but the summary goes with it, so no orphan is left for the
  // listing to skip.
  EXPECT_FALSE(fs::exists(folder / "a.meta.json"));
  // The path passes the rule about the folder and then fails in the file system because the file
  // is already gone. Deleting twice is therefore an error, not a silent success.
  EXPECT_EQ(test::error_of([&] { dispatch(service, "session_delete", Json{{"path", (folder / "a.json").string()}}); }),
            "erro de E/S: No such file or directory (os error 2)");

  // Running as root, a link that the user planted in place of the folder is
  // not followed: nothing elsewhere is removed.
  if (::geteuid() == 0) {
    test::write_text(dir / "fora/x.json", "{}");
    test::write_text(dir / "fora/x.meta.json", "{}");
    fs::create_directories(dir / "cfg2");
    fs::create_directory_symlink(dir / "fora", dir / "cfg2/sessoes");
    // lchown changes the owner of the link itself and leaves its target alone. Giving it to
    // another user takes root, hence the condition around this block.
    ASSERT_EQ(::lchown((dir / "cfg2/sessoes").c_str(), 1000, 1000), 0);
    setenv("ZELTO_CONFIG_DIR", (dir / "cfg2").c_str(), 1);
    EXPECT_EQ(test::error_of([&] {
                dispatch(service, "session_delete", Json{{"path", (dir / "cfg2/sessoes/x.json").string()}});
              }),
              "erro de E/S: Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::exists(dir / "fora/x.json"));
    EXPECT_TRUE(fs::exists(dir / "fora/x.meta.json"));
    // The listing goes through the same link and does not follow it either.
    EXPECT_EQ(dispatch(service, "sessions_list", Json::object()), Json::array());
  }
}

TEST_F(Sessions, LoadRulesAsATable) {
  // The source path does not exist, so each successful load below also has to produce the warning
  // about an unavailable source.
  JobPtr source_job = scan_job("/nao/existe/disco.img", 2, JobState::Done);
  std::string full;
  {
    save_session(*source_job, dir / "base.json");
    full = test::read_text(dir / "base.json");
  }
  Json base = Json::parse(full);
  // These two helpers change a copy of a good session, so a row differs from a loadable file in
  // just the keys that it names.
  auto without = [&](std::initializer_list<const char*> keys) {
    Json j = base;
    for (const char* k : keys) j.erase(k);
    return j.dump();
  };
  auto with = [&](const char* key, Json v) {
    Json j = base;
    j[key] = std::move(v);
    return j.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // part of the decoder's text: empty when it loads, "*" for any
    const char* state = "done";
  };
  // Texts built from full keep everything else valid. The duplicate-key row drops the opening
  // brace of full and puts a new one with its own version in front, so version appears twice; a
  // plain Json::parse would accept that and keep one value. The too-large version is 2 to the 32nd
  // power, one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"as saved", full, ""},
      {"optional keys absent", without({"recoveries", "checkpoint", "layout", "started_unix", "fingerprint", "source_path", "elapsed"}), ""},
      {"a negative running time is not shown", with("elapsed", -3), ""},
      {"version 7, which this program never wrote", with("version", 7),
       "versão 7 desconhecida (esta versão do Zeltó lê a versão 1)"},
      {"version 0", with("version", 0), "versão 0 desconhecida"},
      {"two found files with one id", [&] {
         // Built by a lambda called on the spot, because the row needs a text and not a function.
         // Both files end up with id 1, which the expected message quotes.
         Json j = base;
         j["found"][1]["id"] = j["found"][0]["id"];
         return j.dump();
       }(), "o arquivo encontrado de id " + base["found"][0]["id"].dump() + " aparece mais de uma vez"},
      {"not done, no checkpoint: paused", with("done", false), "", "paused"},
      {"done with a checkpoint stays done", with("checkpoint", Json{{"fs_done", true}, {"ranges", Json::array()}, {"next_id", 3}, {"layout", nullptr}}), ""},
      {"no warnings", without({"warnings"}), "missing field `warnings`"},
      {"no done", without({"done"}), "missing field `done`"},
      {"version too large", with("version", 4294967296ull), "*"},
      {"empty", "", "*"},
      {"white space only", " \n\t ", "*"},
      {"trailing characters", full + "x", "*"},
      {"duplicate key", "{\"version\":1," + full.substr(1), "*"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / ("l" + std::to_string(i++) + ".json");
    test::write_text(path, c.text);
    const size_t before = job_count();
    std::string id;
    const std::string err = test::error_of([&] { id = dispatch(service, "session_load", Json{{"path", path.string()}})["job"]; });
    if (c.error.empty()) {
      // Stops the test here if the load failed, since id would then be empty and the status
      // request below would have no job to ask about.
      ASSERT_EQ(err, "");
      Json st = job_status(service, id);
      EXPECT_EQ(st["status"], c.state);
      EXPECT_EQ(st["kind"], "scan");
      EXPECT_EQ(st["found"], 2);
      EXPECT_EQ(st["target"], "/nao/existe/disco.img");
      // Matters for the row whose saved time is -3: the session loads, but the negative value must
      // not reach the status.
      EXPECT_GE(st["elapsed"].get<double>(), 0);
      EXPECT_EQ(st["session_file"], path.string());
      EXPECT_FALSE(st["source"].get<bool>());
      // The source is gone: the load's warning follows the saved ones.
      ASSERT_EQ(st["warnings"].size(), 2u);
      EXPECT_EQ(st["warnings"][0], "um aviso");
      EXPECT_EQ(st["warnings"][1],
                "A origem /nao/existe/disco.img não está disponível agora (Não foi possível abrir /nao/existe/disco.img: "
                "No such file or directory (os error 2)). Você pode navegar, exportar e gerar relatório; para "
                "pré-visualizar e recuperar, reconecte o disco ou escolha a origem.");
    } else {
      const std::string prefix = "O arquivo " + path.string() + std::string(kNotASession);
      EXPECT_EQ(err.substr(0, prefix.size()), prefix);
      // The search starts after the prefix, so a match has to come from the decoder's detail and
      // not from the path. Rows marked "*" check the prefix alone.
      if (c.error != "*") EXPECT_NE(err.find(c.error, prefix.size()), std::string::npos) << err;
      EXPECT_EQ(job_count(), before);
    }
  }
  // A file that cannot be read gets a different message from one that was read and refused, so the
  // user can tell a wrong path from a damaged session.
  EXPECT_EQ(test::error_of([&] { dispatch(service, "session_load", Json{{"path", (dir / "nada.json").string()}}); }),
            "Não foi possível ler a sessão " + (dir / "nada.json").string() +
                ": No such file or directory (os error 2)");
  // Only a regular file is opened: a folder or a device is refused by what it
  // is, before anything opens it.
  for (const std::string& not_a_file : {dir.path().string(), std::string("/dev/null")})
    EXPECT_EQ(test::error_of([&] { dispatch(service, "session_load", Json{{"path", not_a_file}}); }),
              "Não foi possível ler a sessão " + not_a_file + ": não é um arquivo comum");
  // Root can read the file whatever its mode bits say, so the permission message can be tested
  // only as another user.
  if (::geteuid() != 0) {
    test::write_text(dir / "fechada.json", full);
    ::chmod((dir / "fechada.json").c_str(), 0);
    EXPECT_EQ(test::error_of([&] { dispatch(service, "session_load", Json{{"path", (dir / "fechada.json").string()}}); }),
              "Sem permissão para ler a sessão " + (dir / "fechada.json").string() +
                  ". Se ela foi criada como administrador (por exemplo em /root), abra o Zeltó como administrador ou "
                  "copie o arquivo para a sua pasta.");
  }
  EXPECT_EQ(test::error_of([&] { dispatch(service, "session_load", Json::object()); }), "parâmetro 'path' ausente");
}

TEST_F(Sessions, ALoadedSessionKeepsEverythingItSaved) {
  JobPtr job = scan_job("/nao/existe/disco.img", 5, JobState::Paused);
  {
    std::lock_guard lk(job->mutex);
    job->inner.recoveries.push_back(RecoverReport{});
    job->inner.recoveries.back().destination = "/destino";
    job->inner.start_unix = 12345;
    // A half is exact in binary, so the value can be compared for equality after its trip through
    // JSON.
    job->inner.final_elapsed = 125.5;
    job->inner.found.add(test::file(9).named("de novo"));  // ids need not follow each other
  }
  job->fingerprint.set("ab");
  // Different from the target, so the load has two paths to try before it gives up.
  job->source_path.set("/dev/sdz");
  save_session(*job, dir / "caso.json");
  const std::string id = session_load(service, (dir / "caso.json").string());
  JobPtr loaded = service.get_job(id);
  EXPECT_EQ(loaded->fingerprint.get(), "ab");
  EXPECT_EQ(loaded->target, job->target);
  // The loaded job is a separate object with its own mutex. Both are held because the comparisons
  // read both jobs, and elapsed_locked expects its caller to hold the lock.
  std::lock_guard a(job->mutex), b(loaded->mutex);
  EXPECT_EQ(loaded->inner.found.files(), job->inner.found.files());
  EXPECT_EQ(loaded->inner.found.find(9)->name, "de novo");
  EXPECT_EQ(loaded->inner.checkpoint, job->inner.checkpoint);
  EXPECT_EQ(loaded->inner.layout, job->inner.layout);
  EXPECT_EQ(loaded->inner.recoveries, job->inner.recoveries);
  EXPECT_EQ(loaded->inner.start_unix, 12345);
  // The scan's own running time, not the time since the load.
  EXPECT_EQ(loaded->elapsed_locked(), 125.5);
  EXPECT_EQ(loaded->state.load(), JobState::Paused);
  // Both stored paths failed; the warning names the target and the last one tried.
  EXPECT_NE(loaded->inner.warnings.back().find("(Não foi possível abrir /nao/existe/disco.img:"), std::string::npos);
}

TEST_F(Sessions, LoadingOnePathTwiceAnswersOneJob) {
  JobPtr job = scan_job("/nao/existe/disco.img", 1, JobState::Done);
  const fs::path path = dir / "caso.json";
  save_session(*job, path);
  fs::create_symlink(path, dir / "elo.json");

  // Two loads at once register one job and audit it once.
  std::string ids[2];
  // Each thread writes its own element of ids, and both are read only after the joins, so the test
  // itself has no data race.
  std::thread t1([&] { ids[0] = session_load(service, path.string()); });
  std::thread t2([&] { ids[1] = session_load(service, path.string()); });
  t1.join();
  t2.join();
  EXPECT_EQ(ids[0], ids[1]);
  // The job that was saved plus the one registered by the two loads.
  EXPECT_EQ(job_count(), 2u);
  // Another way of writing the path finds it; a link does not.
  EXPECT_EQ(session_load(service, dir.path().string() + "//caso.json"), ids[0]);
  EXPECT_NE(session_load(service, (dir / "elo.json").string()), ids[0]);
  // The file turned invalid: the load fails although a job is bound to it.
  test::write_text(path, "{");
  // Shows that a repeated load reads the file again instead of simply answering with the job
  // already bound to the path.
  EXPECT_NE(test::error_of([&] { session_load(service, path.string()); }).find(kNotASession), std::string::npos);
  int loads = 0;
  for (const auto& [action, detail] : audit())
    if (action == "session.load") ++loads;
  // Five loads were requested: two at once, one by another spelling, one by the link and one of
  // the invalid file. Only those that registered a job are audited.
  EXPECT_EQ(loads, 2);  // the file and the link
}

TEST_F(Sessions, ASessionSavedAfterAFailedLoadCarriesBothWarnings) {
  JobPtr job = scan_job("/nao/existe/disco.img", 1, JobState::Done);
  save_session(*job, dir / "a.json");
  JobPtr loaded = service.get_job(session_load(service, (dir / "a.json").string()));
  save_session(*loaded, dir / "b.json");
  JobPtr again = service.get_job(session_load(service, (dir / "b.json").string()));
  std::lock_guard lk(again->mutex);
  // The saved warning, the one added by the first load and the one added by the second. The last
  // two are equal because the target is the same, and no duplicate is removed.
  ASSERT_EQ(again->inner.warnings.size(), 3u);
  EXPECT_EQ(again->inner.warnings[1], again->inner.warnings[2]);
}

TEST_F(Sessions, ACutOrChangedSessionIsRefusedAndRegistersNothing) {
  JobPtr job = scan_job("/nao/existe/disco.img", 300, JobState::Paused);
  save_session(*job, dir / "inteira.json");
  const std::string full = test::read_text(dir / "inteira.json");
  // Makes sure that the loop below has at least four cuts to try, at 0, 4096, 8192 and 12288. With
  // a smaller session the test would pass while checking little.
  ASSERT_GT(full.size(), 3 * 4096u);
  const size_t before = job_count();
  int n = 0;
  // Each text gets a file name of its own, because loading a path that is already bound would
  // answer the existing job and spoil the count.
  auto expect_refused_or_loaded = [&](const std::string& text, bool must_fail) {
    const fs::path p = dir / ("c" + std::to_string(n++) + ".json");
    test::write_text(p, text);
    const std::string err = test::error_of([&] { session_load(service, p.string()); });
    if (err.empty()) {
      EXPECT_FALSE(must_fail) << p;
      return;
    }
    EXPECT_EQ(err.rfind("O arquivo " + p.string() + std::string(kNotASession), 0), 0u) << err;
  };
  for (size_t cut = 0; cut < full.size(); cut += 4096) expect_refused_or_loaded(full.substr(0, cut), true);
  // Bytes changed at random: refused with the same message, or loaded when
  // the change happens to keep a valid session.
  std::mt19937 rng(7);
  size_t loaded = 0;
  for (int i = 0; i < 40; ++i) {
    std::string t = full;
    for (int k = 0; k < 3; ++k) t[rng() % t.size()] = static_cast<char>(rng());
    const size_t jobs_before = job_count();
    expect_refused_or_loaded(t, false);
    loaded += job_count() - jobs_before;
  }
  // Only the random changes add to loaded, so equality also shows that none of the cut files
  // registered a job.
  EXPECT_EQ(job_count(), before + loaded);
}

TEST_F(Sessions, AutomaticPathsOfSameNamedSourcesDiffer) {
  install_session_hooks(service);
  JobPtr a = service.new_job(JobKind::Scan, "/um/disco.img", nullptr);
  JobPtr b = service.new_job(JobKind::Scan, "/outro/disco.img", nullptr);
  auto pa = service.scan_hooks.auto_session_path(*a);
  // Neither session is written to disk here, so the path stored on the first job is what marks it
  // as taken. Without this line the second request would have nothing to avoid.
  a->session_path.set(pa);
  auto pb = service.scan_hooks.auto_session_path(*b);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ(fs::path(*pa).parent_path(), dir / "cfg/sessoes");
  // Only the start is compared, because the number after the hyphen is not fixed by the test.
  EXPECT_TRUE(fs::path(*pa).filename().string().starts_with("disco_img-"));
  EXPECT_TRUE(fs::path(*pb).filename().string().starts_with("disco_img-"));
}

}  // namespace
}  // namespace zelto
