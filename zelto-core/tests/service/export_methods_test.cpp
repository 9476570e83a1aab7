// export_csv and export_report through dispatch, over scan jobs whose found
// files the tests set directly.

#include "service/export_methods.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audit/trail.hpp"
#include "service/dispatch.hpp"
#include "support/found_maker.hpp"
#include "support/signature_check.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    const std::string key = "zelto-ed25519-seed-v1\n" + std::string(62, '5') + "c3\n";
    test::write_text(dir / "assinatura.key", key);
    setenv("ZELTO_SIGNING_KEY", (dir / "assinatura.key").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELTO_AUDIT_LOG");
    unsetenv("ZELTO_SIGNING_KEY");
  }

  JobPtr scan_job(const std::vector<Found>& files, const std::string& target = "/dev/sdz") {
    JobPtr job = service.new_job(JobKind::Scan, target, std::make_shared<MemorySource>(Bytes(4096)));
    job->source_path.set(target);
    std::lock_guard lk(job->mutex);
    for (const auto& f : files) job->inner.found.add(f);
    return job;
  }

  // The trail's actions (it must verify) and their details.
  std::vector<std::pair<std::string, Json>> trail() {
    std::vector<std::pair<std::string, Json>> out;
    if (!fs::exists(dir / "auditoria.jsonl")) return out;
    EXPECT_TRUE(audit_verify(dir / "auditoria.jsonl").intact);
    const std::string text = test::read_text(dir / "auditoria.jsonl");
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      Json line = Json::parse(text.substr(at, text.find('\n', at) - at));
      out.emplace_back(line["action"], line["detail"]);
    }
    return out;
  }

  test::TempDir dir;
  Service service;
};

std::vector<Found> some_files() {
  using test::file;
  return {file(1).named("b.jpg").sized(300).sig(7), file(2).named("a.jpg").sized(300).sig(7),
          file(3).named("c.doc").sized(200).cat(Category::Document), file(4).named("d.jpg").sized(50)};
}

// The ids of a CSV's rows, in order.
std::vector<std::string> csv_ids(const fs::path& p) {
  const std::string text = test::read_text(p);
  std::vector<std::string> ids;
  for (size_t at = text.find("\r\n") + 2; at < text.size(); at = text.find("\r\n", at) + 2)
    ids.push_back(text.substr(at, text.find(';', at) - at));
  return ids;
}

TEST_F(Export, CsvOfEveryFileOrOfTheViewInFoundOrder) {
  JobPtr job = scan_job(some_files());
  const auto all = dir / "novas/pastas/todos.csv";
  EXPECT_EQ(dispatch(service, "export_csv", Json{{"job", job->id}, {"path", all.string()}}), (Json{{"rows", 4}}));
  EXPECT_EQ(csv_ids(all), (std::vector<std::string>{"1", "2", "3", "4"}));
  // The view sorts and pages; the export keeps every file it filters, in found order.
  const Json query = {{"category", "image"}, {"sort", "name"}, {"limit", 1}, {"offset", 1}};
  const Json view = dispatch(service, "results", Json{{"job", job->id}, {"query", query}});
  const auto images = dir / "imagens.csv";
  EXPECT_EQ(dispatch(service, "export_csv", Json{{"job", job->id}, {"path", images.string()}, {"query", query}}),
            (Json{{"rows", view["total"]}}));
  EXPECT_EQ(csv_ids(images), (std::vector<std::string>{"1", "2", "4"}));
  Json dedupe = query;
  dedupe["dedupe"] = true;
  const auto unique = dir / "unicos.csv";
  EXPECT_EQ(dispatch(service, "export_csv", Json{{"job", job->id}, {"path", unique.string()}, {"query", dedupe}}),
            (Json{{"rows", dispatch(service, "results", Json{{"job", job->id}, {"query", dedupe}})["total"]}}));
  EXPECT_EQ(csv_ids(unique), (std::vector<std::string>{"1", "4"}));
  const auto entries = trail();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "export.csv");
  EXPECT_EQ(entries[0].second,
            (Json{{"job", job->id}, {"path", all.string()}, {"rows", 4}, {"source", "/dev/sdz"}}));
}

TEST_F(Export, ReportFormatByTheNamesExtension) {
  struct Case {
    const char* name;
    bool pdf;
  } cases[] = {{"caso.PDF", true},   {"relatorio.Pdf", true},   {"relatorio.html", false}, {"relatorio", false},
               {"relatorio.txt", false}, {"caso.pdfx", false}, {".pdf", false},          {"a.b.pdf", true}};
  JobPtr job = scan_job(some_files());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_is_pdf(c.name), c.pdf);
    const auto path = dir / "r" / c.name;
    EXPECT_EQ(dispatch(service, "export_report", Json{{"job", job->id}, {"path", path.string()}}), Json::object());
    const std::string head = test::read_text(path).substr(0, 15);
    EXPECT_EQ(head.rfind(c.pdf ? "%PDF-1.4" : "<!doctype html>", 0), 0u) << head;
    EXPECT_EQ(test::openssl_check(path), "");
  }
}

TEST_F(Export, ReportIsSignedAndAuditedEvenWithoutATrail) {
  JobPtr job = scan_job(some_files());
  ASSERT_FALSE(fs::exists(dir / "auditoria.jsonl"));
  const auto path = dir / "x.Pdf";
  dispatch(service, "export_report", Json{{"job", job->id}, {"path", path.string()}, {"case", nullptr}});
  EXPECT_EQ(test::openssl_check(path), "");
  const auto entries = trail();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "sign");
  EXPECT_EQ(entries[1].first, "export.report");
  EXPECT_EQ(entries[1].second,
            (Json{{"case", ""}, {"examiner", ""}, {"job", job->id}, {"path", path.string()}, {"source", "/dev/sdz"}}));
  // The next report describes the trail as it stood: two entries, intact.
  const auto html = dir / "x.html";
  dispatch(service, "export_report",
           Json{{"job", job->id},
                {"path", html.string()},
                {"case", {{"case_id", "C-7"}, {"examiner", "Ana"}}},
                {"hashes", {{"md5", "m"}, {"sha1", "s1"}, {"sha256", "s2"}}}});
  const std::string page = test::read_text(html);
  EXPECT_NE(page.find("<tr><td>Entradas</td><td>2</td></tr><tr><td>Encadeamento</td><td>íntegro</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("MD5 m<br>SHA-1 s1<br>SHA-256 s2"), std::string::npos);
  EXPECT_EQ(trail().back().second["case"], "C-7");
}

// The interface asks before a report replaces another: with overwrite
// false an existing name (a file or a link) is refused and left as it was,
// nothing signed or audited and no temporary file left behind; with
// overwrite true, or without the key, it is replaced.
TEST_F(Export, ReportReplacesAnExistingFileOnlyWhenTold) {
  JobPtr job = scan_job(some_files());
  const auto old = dir / "out" / "caso.html";
  fs::create_directories(old.parent_path());
  test::write_text(old, "o relatório anterior");
  test::write_text(dir / "alvo.txt", "outro arquivo");
  fs::create_symlink(dir / "alvo.txt", dir / "out" / "atalho.html");
  auto report = [&](const fs::path& p, Json overwrite) {
    Json params{{"job", job->id}, {"path", p.string()}};
    if (!overwrite.is_discarded()) params["overwrite"] = overwrite;
    return test::error_of([&] { dispatch(service, "export_report", params); });
  };
  const Json absent = Json(Json::value_t::discarded);
  for (const auto& p : {old, dir / "out" / "atalho.html"})
    EXPECT_EQ(report(p, false), "O arquivo " + p.string() + " já existe.");
  EXPECT_EQ(test::read_text(old), "o relatório anterior");
  EXPECT_EQ(test::read_text(dir / "alvo.txt"), "outro arquivo");
  EXPECT_TRUE(fs::is_symlink(dir / "out" / "atalho.html"));
  EXPECT_TRUE(trail().empty());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"atalho.html", "caso.html"}));
  // A free name is written with overwrite false; asked, or by default, an
  // existing one is replaced.
  EXPECT_EQ(report(dir / "out" / "novo.html", false), "");
  EXPECT_EQ(report(old, true), "");
  EXPECT_EQ(test::read_text(old).rfind("<!doctype html>", 0), 0u);
  EXPECT_EQ(test::openssl_check(old), "");
  test::write_text(old, "de novo");
  EXPECT_EQ(report(old, absent), "");
  EXPECT_EQ(test::read_text(old).rfind("<!doctype html>", 0), 0u);
  EXPECT_EQ(trail().back().first, "export.report");
}

TEST_F(Export, FailuresWriteNothingAndAuditNothing) {
  const auto image = dir / "disco.img";
  test::write_text(image, std::string(4096, '\0'));
  JobPtr job = scan_job(some_files(), image.string());
  fs::create_directories(dir / "fechada");
  ::chmod((dir / "fechada").c_str(), 0500);
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string method, path, error;
  };
  std::vector<Case> cases = {
      {"export_csv", image.string(), "recusado: " + image.string() + " é a própria origem examinada"},
      {"export_report", image.string(), "recusado: " + image.string() + " é a própria origem examinada"},
      {"export_csv", "/dev/null", "recusado: /dev/null é um dispositivo, não um arquivo"},
      {"export_report", "/dev/null", "recusado: /dev/null é um dispositivo, não um arquivo"},
  };
  if (!root) {
    cases.push_back({"export_csv", (dir / "fechada/x.csv").string(), "erro de E/S: Permission denied (os error 13)"});
    cases.push_back({"export_report", (dir / "fechada/x.pdf").string(), "erro de E/S: Permission denied (os error 13)"});
  }
  // A link to the source is the source too.
  fs::create_symlink(image, dir / "atalho.csv");
  cases.push_back({"export_csv", (dir / "atalho.csv").string(),
                   "recusado: " + (dir / "atalho.csv").string() + " é a própria origem examinada"});
  // A folder that cannot be made (a file has its name), root or not.
  test::write_text(dir / "arquivo", "x");
  cases.push_back({"export_csv", (dir / "arquivo/x.csv").string(), "erro de E/S: Not a directory (os error 20)"});
  cases.push_back({"export_report", (dir / "arquivo/x.html").string(), "erro de E/S: Not a directory (os error 20)"});
  // A folder where a file is needed: the write's own error.
  fs::create_directories(dir / "pasta.csv");
  cases.push_back({"export_csv", (dir / "pasta.csv").string(), "erro de E/S: Is a directory (os error 21)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(test::error_of([&] { dispatch(service, c.method, Json{{"job", job->id}, {"path", c.path}}); }), c.error);
  }
  // After a relink the job reads another path: that one is refused too.
  const auto moved = dir / "movido.img";
  test::write_text(moved, "y");
  job->source_path.set(moved.string());
  EXPECT_EQ(test::error_of([&] { dispatch(service, "export_csv", Json{{"job", job->id}, {"path", moved.string()}}); }),
            "recusado: " + moved.string() + " é a própria origem examinada");
  EXPECT_EQ(test::read_text(moved), "y");
  EXPECT_EQ(test::read_text(image), std::string(4096, '\0'));
  EXPECT_TRUE(trail().empty());
  EXPECT_EQ(test::error_of([&] { dispatch(service, "export_csv", Json{{"job", "j99"}, {"path", "x.csv"}}); }),
            "job j99 não existe");
  EXPECT_EQ(test::error_of([&] { dispatch(service, "export_report", Json{{"job", job->id}}); }),
            "parâmetro 'path' ausente");
  ::chmod((dir / "fechada").c_str(), 0700);
}

}  // namespace
}  // namespace zelto
