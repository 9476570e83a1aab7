// `zelto serve` run as its own process and spoken to with curl, exactly as the
// interface's browser setting speaks to it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/trail.hpp"
#include "files/stored_files.hpp"
#include "support/found_maker.hpp"
#include "support/scan_images.hpp"
#include "support/signature_check.hpp"
#include "support/tools.hpp"
#include "types/found.hpp"

namespace zelto {
namespace {

struct Reply {
  int status = 0;
  std::string body;
};

class Server {
 public:
  // Runs `zelto serve`, or another program that prints the same address line.
  explicit Server(std::vector<std::string> args = {ZELTO_CLI, "serve"}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512] = {};
    if (!fgets(line, sizeof line, out_)) throw std::runtime_error("no address line");
    first_line_ = line;
    // http://127.0.0.1:PORT/?token=<64 hex digits>
    const std::string prefix = "http://127.0.0.1:";
    size_t slash = first_line_.find("/?token=", prefix.size());
    if (first_line_.rfind(prefix, 0) != 0 || slash == std::string::npos)
      throw std::runtime_error("bad address line: " + first_line_);
    port_ = std::stoi(first_line_.substr(prefix.size(), slash - prefix.size()));
    token_ = first_line_.substr(slash + 8);
    if (token_.size() != 65 || token_.back() != '\n' ||
        token_.find_first_not_of("0123456789abcdef") != 64)
      throw std::runtime_error("bad token in: " + first_line_);
    token_.pop_back();
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  // Sends a signal and answers the exit status.
  int stop(int sig) {
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  Reply request(const std::string& method_path, const std::string& body, const std::string& extra_args) {
    test::TempDir dir;
    test::write_file(dir / "body", Bytes(body.begin(), body.end()));
    std::string cmd = "curl -s -o '" + (dir / "out").string() + "' -w '%{http_code}' " + extra_args +
                      " --data-binary @'" + (dir / "body").string() + "' 'http://127.0.0.1:" +
                      std::to_string(port_) + method_path + "'";
    Reply r;
    r.status = std::stoi(test::run(cmd));
    Bytes out = test::read_file(dir / "out");
    r.body.assign(out.begin(), out.end());
    return r;
  }
  Reply rpc(const std::string& method, const std::string& body) {
    return request("/rpc/" + method, body, "-H 'X-Zelto-Token: " + token_ + "'");
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
  int port_ = 0;
  std::string token_;
};

TEST(Serve, AnswersRequestsAndRefusesWhatIsNotAllowed) {
  test::require_tool("curl");
  Server s;
  std::string tok = "-H 'X-Zelto-Token: " + s.token() + "'";
  std::string host = "localhost:" + std::to_string(s.port());
  std::string big(17u << 20, ' ');
  struct Case {
    const char* name;
    std::string path, body, args;
    int status;
    std::string answer;  // exact body, or empty to skip
  };
  Case cases[] = {
      {"version", "/rpc/version", "{}", tok, 200, R"({"os":"linux","version":"1.4.0"})"},
      {"unknown method", "/rpc/Status", "{}", tok, 400, R"({"error":"método desconhecido: Status"})"},
      {"handler error", "/rpc/job_stop", R"({"job":"j9"})", tok, 400, R"({"error":"job j9 não existe"})"},
      {"parameter error", "/rpc/job_stop", R"({"job":1})", tok, 400, R"({"error":"parâmetro 'job' ausente"})"},
      {"missing token", "/rpc/version", "{}", "", 403, ""},
      {"wrong token", "/rpc/version", "{}", "-H 'X-Zelto-Token: " + std::string(64, '0') + "'", 403, ""},
      {"token prefix", "/rpc/version", "{}", "-H 'X-Zelto-Token: " + s.token().substr(0, 10) + "'", 403, ""},
      {"GET", "/rpc/version", "{}", tok + " -X GET", 405, ""},
      {"PUT", "/rpc/version", "{}", tok + " -X PUT", 405, ""},
      {"localhost host is fine", "/rpc/version", "{}", tok + " -H 'Host: " + host + "'", 200, ""},
      {"foreign host", "/rpc/version", "{}", tok + " -H 'Host: evil.example:" + std::to_string(s.port()) + "'", 403, ""},
      {"host with another port", "/rpc/version", "{}", tok + " -H 'Host: 127.0.0.1:1'", 403, ""},
      {"body over 16 MiB", "/rpc/version", big, tok, 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.request(c.path, c.body, c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  Reply bad = s.rpc("version", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("JSON inválido: "), std::string::npos) << bad.body;
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST(Serve, RequestsRunSideBySideAndSigintEndsCleanly) {
  test::require_tool("curl");
  Server s;
  // Several clients at once; each gets its own answer.
  test::TempDir dir;
  std::string cmd;
  for (int i = 0; i < 8; ++i)
    cmd += "curl -s -H 'X-Zelto-Token: " + s.token() + "' --data-binary '{}' http://127.0.0.1:" +
           std::to_string(s.port()) + "/rpc/version -o '" + (dir / std::to_string(i)).string() + "' & ";
  test::run(cmd + "wait");
  for (int i = 0; i < 8; ++i) {
    Bytes b = test::read_file(dir / std::to_string(i));
    EXPECT_EQ(std::string(b.begin(), b.end()), R"({"os":"linux","version":"1.4.0"})");
  }
  EXPECT_EQ(s.stop(SIGINT), 0);
}

TEST(Serve, InspectAnswersTheLayoutAndAuditsIt) {
  test::require_tool("curl");
  test::require_tool("sgdisk");
  test::TempDir dir;
  auto img = dir / "gpt.img";
  test::run("truncate -s 64M '" + img.string() + "'");
  test::run("sgdisk -n 1:2048:+8M -t 1:ef00 '" + img.string() + "'");
  auto trail = dir / "auditoria.jsonl";
  setenv("ZELTO_AUDIT_LOG", trail.c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  Reply r = s.rpc("inspect", R"({"path":")" + img.string() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Keys in byte order; the one partition at 1 MiB.
  EXPECT_EQ(r.body.rfind(R"({"gaps":)", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(R"({"encrypted":null,"fs":"unknown","index":0,"label":null,"len":8388608,"lost":false,"start":1048576,"table_type":"EFI System"})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("table":"gpt")"), std::string::npos);
  Bytes lines = test::read_file(trail);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// results, facets, browse and selection_count of one job, over HTTP, agree
// with each other. The job's files are given to a test server directly.
TEST(Serve, ResultMethodsOfAJobAgreeOverHttp) {
  test::require_tool("curl");
  using Json = nlohmann::json;
  const char* dirs[] = {"DCIM/100CANON", "DCIM/101CANON", "Documentos/Relatórios", "Documentos", "fotos (2)", ""};
  std::vector<Found> files;
  for (uint64_t i = 1; i <= 500; ++i) {
    auto m = test::file(i).named("Arquivo " + std::to_string(i * 7919 % 500) + ".jpg").sized(i * 1000);
    m.cat(static_cast<Category>(i % 7)).modified(1600000000 + static_cast<int64_t>(i) * 86400 * 13);
    if (i % 7 == 0) m.carved();
    else m.in(dirs[i % 6]);
    files.push_back(m);
  }
  test::TempDir dir;
  std::string text;
  encode_compact(files, text);
  test::write_file(dir / "found.json", Bytes(text.begin(), text.end()));
  Server s({ZELTO_SERVE_FILLED, (dir / "found.json").string()});
  const auto call = [&](const std::string& method, const Json& params) {
    Reply r = s.rpc(method, params.dump());
    EXPECT_EQ(r.status, 200) << method << " " << r.body;
    return Json::parse(r.body);
  };

  const Json facets = call("facets", {{"job", "j1"}});
  const Json all = call("results", {{"job", "j1"}, {"query", {{"sort", "name"}, {"limit", 5000}}}});
  uint64_t by_category = 0;
  for (const auto& [name, n] : facets.at("categories").items()) by_category += n.get<uint64_t>();
  EXPECT_EQ(all.at("total"), 500);
  EXPECT_EQ(facets.at("total"), 500);
  EXPECT_EQ(by_category, 500u);

  // Pages of 64 put together are the one long page.
  Json paged = Json::array();
  for (uint64_t offset = 0; offset < 500; offset += 64) {
    const Json p = call("results", {{"job", "j1"}, {"query", {{"sort", "name"}, {"offset", offset}, {"limit", 64}}}});
    EXPECT_EQ(p.at("total"), 500);
    for (const Json& row : p.at("items")) paged.push_back(row);
  }
  EXPECT_EQ(paged, all.at("items"));

  const Json root = call("browse", {{"job", "j1"}});
  uint64_t listed = root.at("total_files").get<uint64_t>();
  ASSERT_FALSE(root.at("folders").empty());
  EXPECT_EQ(root.at("folders").back().at("path"), "@carved");
  EXPECT_EQ(root.at("folders").back().at("files"), facets.at("carved"));
  for (const Json& sub : root.at("folders")) {
    SCOPED_TRACE(sub.dump());
    listed += sub.at("files").get<uint64_t>();
    const Json count = call("selection_count", {{"job", "j1"}, {"selection", {{"folders", {sub.at("path")}}}}});
    EXPECT_EQ(count, (Json{{"files", sub.at("files")}, {"bytes", sub.at("bytes")}}));
    if (sub.at("path") != "@carved") {
      const Json filtered = call("results", {{"job", "j1"}, {"query", {{"folder", sub.at("path")}}}});
      EXPECT_EQ(filtered.at("total"), sub.at("files"));
      for (const Json& f : facets.at("folders")) {
        if (f.at("path") == sub.at("path")) {
          EXPECT_EQ(f.at("count"), sub.at("files"));
        }
      }
    }
  }
  EXPECT_EQ(listed, 500u);
  EXPECT_EQ(root.at("total_files"), facets.at("root"));
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A whole scan through the server: start it, poll status as the interface
// does until it ends, and look at what it found.
TEST(Serve, ScanStartRunsToDoneWhileStatusIsPolled) {
  test::require_tool("curl");
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  Reply start = s.rpc("scan_start", R"({"path":")" + image.path.string() + R"(","options":{"mode":"deep"}})");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body, R"({"job":"j1"})");
  nlohmann::json status;
  for (int poll = 0; poll < 600; ++poll) {
    Reply r = s.rpc("status", R"({"job":"j1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    status = nlohmann::json::parse(r.body);
    if (status["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status["status"], "done") << status.dump();
  EXPECT_EQ(status["found"], image.deleted.size() + image.carved.size());
  EXPECT_EQ(status["categories"], (nlohmann::json{{"document", 2}, {"image", 4}, {"other", 1}}));
  EXPECT_EQ(status["layout"]["partitions"][0]["fs"], "fat32");
  Reply again = s.rpc("scan_resume", R"({"job":"j1"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"a varredura não está pausada"})");
  Bytes lines = test::read_file(dir / "auditoria.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);  // scan.start, scan.finish
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

nlohmann::json wait_for(Server& s, const std::string& job) {
  nlohmann::json status;
  for (int poll = 0; poll < 600; ++poll) {
    Reply r = s.rpc("status", R"({"job":")" + job + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    status = nlohmann::json::parse(r.body);
    if (status["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status;
}

// What the standard tools say of a file: md5sum, sha1sum, sha256sum.
std::array<std::string, 3> tool_digests(const std::filesystem::path& p) {
  std::array<std::string, 3> out;
  const char* tools[] = {"md5sum", "sha1sum", "sha256sum"};
  for (int i = 0; i < 3; ++i) {
    std::string line = test::run(std::string(tools[i]) + " '" + p.string() + "'");
    out[static_cast<size_t>(i)] = line.substr(0, line.find(' '));
  }
  return out;
}

// A FAT32 disk scanned through the server, then recovered: the files written
// carry the originals' digests, the manifest's signature verifies with
// openssl, and the audit trail holds the whole road.
TEST(Serve, RecoveryAfterAScanWritesTheOriginalsAndSignsTheManifest) {
  test::require_tool("curl");
  for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) test::require_tool(tool);
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  const std::string key = "zelto-ed25519-seed-v1\n" + std::string(62, '7') + "a1\n";
  test::write_file(dir / "assinatura.key", Bytes(key.begin(), key.end()));
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  setenv("ZELTO_SIGNING_KEY", (dir / "assinatura.key").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  unsetenv("ZELTO_SIGNING_KEY");
  ASSERT_EQ(s.rpc("scan_start", R"({"path":")" + image.path.string() + R"(","options":{"mode":"deep"}})").body,
            R"({"job":"j1"})");
  nlohmann::json scan = wait_for(s, "j1");
  ASSERT_EQ(scan["status"], "done") << scan.dump();
  const uint64_t found = scan["found"];

  // The originals, as files the tools can read.
  std::map<std::string, std::array<std::string, 3>> originals;  // by SHA-256
  int n = 0;
  for (const auto* list : {&image.deleted, &image.carved})
    for (const test::PlantedFile& p : *list) {
      const auto path = dir / ("original-" + std::to_string(n++) + "." + p.ext);
      test::write_file(path, p.bytes);
      auto d = tool_digests(path);
      originals[d[2]] = d;
    }

  // Every id the scan can have given, and some it did not.
  nlohmann::json ids = nlohmann::json::array();
  for (uint64_t id = 0; id <= found + 5; ++id) ids.push_back(id);
  const auto dest = dir / "recuperados";
  Reply start = s.rpc("recover_start", nlohmann::json{{"job", "j1"}, {"dest", dest.string()}, {"ids", ids},
                                                      {"layout", "tipo"}}.dump());
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string job = nlohmann::json::parse(start.body)["job"];
  nlohmann::json rec = wait_for(s, job);
  ASSERT_EQ(rec["status"], "done") << rec.dump();
  const nlohmann::json& report = rec["report"];
  EXPECT_EQ(report["recovered"].size(), found);
  EXPECT_EQ(report["failed"], nlohmann::json::array());
  std::set<std::string> matched;
  for (const auto& f : report["recovered"]) {
    SCOPED_TRACE(f.dump());
    const auto written = tool_digests(dest / f["path"].get<std::string>());
    EXPECT_EQ(written, (std::array<std::string, 3>{f["md5"], f["sha1"], f["sha256"]}));
    auto it = originals.find(written[2]);
    if (it != originals.end()) {
      EXPECT_EQ(it->second, written);
      matched.insert(it->first);
    }
  }
  EXPECT_EQ(matched.size(), originals.size()) << "every original file was recovered whole";

  // The same scan recovered by a selection of everything and by a filter of
  // the images: each ends done with files that match the originals.
  struct Choice {
    const char* name;
    nlohmann::json params;
    size_t files;
  };
  const Choice choices[] = {
      {"selection", {{"selection", {{"folders", {""}}}}}, found},
      {"filter", {{"filter", {{"category", "image"}, {"limit", 1}}}}, 4},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    nlohmann::json params = c.params;
    params["job"] = "j1";
    params["dest"] = (dir / c.name).string();
    Reply r = s.rpc("recover_start", params.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json st = wait_for(s, nlohmann::json::parse(r.body)["job"]);
    ASSERT_EQ(st["status"], "done") << st.dump();
    ASSERT_EQ(st["report"]["recovered"].size(), c.files);
    for (const auto& f : st["report"]["recovered"]) {
      const auto written = tool_digests(dir / c.name / f["path"].get<std::string>());
      EXPECT_EQ(written, (std::array<std::string, 3>{f["md5"], f["sha1"], f["sha256"]}));
      EXPECT_EQ(originals.count(written[2]), 1u) << f.dump();
    }
    EXPECT_EQ(test::openssl_check(dir / c.name / "zelto-manifesto.json"), "");
  }

  EXPECT_EQ(test::openssl_check(dest / "zelto-manifesto.json"), "");
  nlohmann::json manifest = nlohmann::json::parse(std::string([&] {
    Bytes b = test::read_file(dest / "zelto-manifesto.json");
    return std::string(b.begin(), b.end());
  }()));
  EXPECT_EQ(manifest["relatorio"], report);

  AuditCheck trail = audit_verify(dir / "auditoria.jsonl");
  EXPECT_TRUE(trail.intact);
  std::vector<std::string> actions;
  Bytes lines = test::read_file(dir / "auditoria.jsonl");
  std::string text(lines.begin(), lines.end());
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    actions.push_back(nlohmann::json::parse(text.substr(at, text.find('\n', at) - at))["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"scan.start", "scan.finish", "recover.start", "sign", "recover.finish",
                                               "recover.start", "sign", "recover.finish", "recover.start", "sign",
                                               "recover.finish"}));
  EXPECT_EQ(trail.entries, actions.size());
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// The result methods after a scan of a disk image, asked as the interface
// asks them: results while the scan runs (never fewer files than before),
// then results, facets, browse and selection_count agreeing with status and
// with each other.
TEST(Serve, ResultMethodsAfterAScanAgreeWithEachOther) {
  test::require_tool("curl");
  using Json = nlohmann::json;
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  const auto call = [&](const std::string& method, const Json& params) {
    Reply r = s.rpc(method, params.dump());
    EXPECT_EQ(r.status, 200) << method << " " << r.body;
    return Json::parse(r.body);
  };
  EXPECT_EQ(call("scan_start", {{"path", image.path.string()}, {"options", {{"mode", "deep"}}}}), (Json{{"job", "j1"}}));
  Json status;
  uint64_t seen = 0;
  for (int poll = 0; poll < 600; ++poll) {
    const Json page = call("results", {{"job", "j1"}, {"query", {{"sort", "name"}}}});
    EXPECT_GE(page.at("total").get<uint64_t>(), seen);
    seen = page.at("total").get<uint64_t>();
    status = call("status", {{"job", "j1"}});
    if (status.at("status") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status.at("status"), "done") << status.dump();
  const uint64_t found = status.at("found").get<uint64_t>();
  ASSERT_EQ(found, image.deleted.size() + image.carved.size());

  const Json results = call("results", {{"job", "j1"}, {"query", {{"sort", "size"}}}});
  const Json facets = call("facets", {{"job", "j1"}});
  EXPECT_EQ(results.at("total"), found);
  EXPECT_EQ(results.at("items").size(), found);
  EXPECT_EQ(facets.at("total"), found);
  EXPECT_EQ(facets.at("categories"), status.at("categories"));
  EXPECT_EQ(facets.at("confidence"), status.at("confidence"));
  uint64_t by_category = 0;
  for (const auto& [name, n] : facets.at("categories").items()) by_category += n.get<uint64_t>();
  EXPECT_EQ(by_category, found);
  EXPECT_EQ(facets.at("carved"), image.carved.size());
  for (size_t i = 1; i < results.at("items").size(); ++i)
    EXPECT_GE(results.at("items")[i - 1].at("size"), results.at("items")[i].at("size"));

  // Every file is once in the tree: in the root's own files or in one of its
  // sub-folders, and each folder counts what selection_count counts for it.
  const Json root = call("browse", {{"job", "j1"}});
  uint64_t listed = root.at("total_files").get<uint64_t>();
  EXPECT_EQ(listed, facets.at("root"));
  for (const Json& sub : root.at("folders")) {
    SCOPED_TRACE(sub.dump());
    listed += sub.at("files").get<uint64_t>();
    EXPECT_EQ(call("selection_count", {{"job", "j1"}, {"selection", {{"folders", {sub.at("path")}}}}}),
              (Json{{"files", sub.at("files")}, {"bytes", sub.at("bytes")}}));
    const Json inside = call("browse", {{"job", "j1"}, {"path", sub.at("path")}});
    uint64_t below = inside.at("total_files").get<uint64_t>();
    for (const Json& deeper : inside.at("folders")) below += deeper.at("files").get<uint64_t>();
    EXPECT_EQ(below, sub.at("files").get<uint64_t>());
  }
  EXPECT_EQ(listed, found);
  EXPECT_EQ(root.at("folders").back().at("path"), "@carved");
  EXPECT_EQ(root.at("folders").back().at("files"), image.carved.size());
  EXPECT_EQ(call("results", {{"job", "j1"}, {"query", {{"folder", "@carved"}}}}).at("total"), image.carved.size());
  EXPECT_EQ(call("selection_count", {{"job", "j1"}, {"selection", {{"folders", {""}}}}}).at("files"), found);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// `zelto serve` and `zelto ui` serve the interface's files as the window
// does: "/" is the page, with the window's own content policy.
TEST(Serve, InterfaceFilesWithThePolicyUnderBothNames) {
  test::require_tool("curl");
  const std::string page = test::read_text(std::filesystem::path(ZELTO_SOURCE_DIR) / "zelto-gui/web/index.html");
  const std::string policy = *StoredFiles(interface_files()).serve("/index.html")->policy;
  for (const char* name : {"serve", "ui"}) {
    SCOPED_TRACE(name);
    Server s({ZELTO_CLI, name});
    test::TempDir dir;
    std::string base = "http://127.0.0.1:" + std::to_string(s.port());
    // Status, headers and body of a GET, as curl reads them.
    auto get = [&](const std::string& path, const std::string& args = "") {
      std::string status = test::run("curl -s -D '" + (dir / "h").string() + "' -o '" + (dir / "b").string() +
                                     "' -w '%{http_code}' " + args + " '" + base + path + "'");
      return std::make_tuple(std::stoi(status), test::read_text(dir / "h"), test::read_text(dir / "b"));
    };
    auto header = [](const std::string& headers, const std::string& name) {
      std::string low = headers;
      std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string key = "\n" + name + ": ";
      size_t at = low.find(key);
      if (at == std::string::npos) return std::string();
      size_t start = at + key.size();
      return headers.substr(start, headers.find("\r\n", start) - start);
    };
    for (const char* path : {"/", "/index.html", "/?token=abc"}) {
      SCOPED_TRACE(path);
      auto [status, headers, body] = get(path);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, page);
      EXPECT_EQ(header(headers, "content-type"), "text/html");
      EXPECT_EQ(header(headers, "content-security-policy"), policy);
    }
    auto [mjs_status, mjs_headers, mjs] = get("/vendor/pdf.min.mjs");
    EXPECT_EQ(mjs_status, 200);
    EXPECT_EQ(mjs.size(), 398237u);
    EXPECT_EQ(header(mjs_headers, "content-type"), "text/javascript");
    EXPECT_EQ(header(mjs_headers, "content-security-policy"), "");
    EXPECT_EQ(std::get<0>(get("/nao-existe.js")), 404);
    EXPECT_EQ(std::get<0>(get("/", "-H 'Host: evil.example:" + std::to_string(s.port()) + "'")), 403);
    EXPECT_EQ(std::get<0>(get("/vendor/pdf.min.mjs", "-H 'Host: 127.0.0.1'")), 403);
    EXPECT_EQ(s.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace zelto
