// search_start, the search job and search_results through dispatch: request
// checks before any job exists, partition numbers on a real GPT disk, pages
// of hits, stop and pause, unreadable disks, and polls racing the hits.

#include "service/search_jobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <thread>

#include "audit/trail.hpp"
#include "service/dispatch.hpp"
#include "service/scan_jobs.hpp"
#include "support/faulty_source.hpp"
#include "support/found_maker.hpp"
#include "support/gated_source.hpp"
#include "support/scan_images.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

class SearchJob : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", trail().c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }
  std::filesystem::path trail() const { return dir / "auditoria.jsonl"; }
  // The actions of the trail, in order.
  std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(trail())) return out;
    EXPECT_TRUE(audit_verify(trail()).intact);
    std::istringstream in(test::read_text(trail()));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line)["action"]);
    return out;
  }
  Json wait_ended(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      Json st = dispatch(service, "status", Json{{"job", id}});
      if (st["status"] != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }
  std::string image(const Bytes& bytes, const std::string& name = "disk.img") {
    test::write_file(dir / name, bytes);
    return (dir / name).string();
  }
  // A search job over `source` started the way search_start starts one.
  JobPtr job_over(SourcePtr source, std::vector<std::string> terms) {
    JobPtr job = service.new_job(JobKind::Search, "/dev/sdz", source);
    search_thread(job, source, SearchOpts{std::move(terms), 20000, true, true});
    return job;
  }

  test::TempDir dir;
  Service service;
};

void plant(Bytes& img, uint64_t at, std::string_view what) {
  std::copy(what.begin(), what.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST_F(SearchJob, BadRequestsCreateNoJobAndWriteNoEntry) {
  const std::string img = image(Bytes(4096, 0));
  struct Case {
    const char* name;
    Json params;
    std::string error;  // exact, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"no terms", Json{{"path", img}, {"terms", Json::array()}}, "informe pelo menos um termo"},
      {"blank terms only", Json{{"path", img}, {"terms", {"", "   ", "\t\u3000\u00a0"}}},
       "informe pelo menos um termo"},
      {"terms absent", Json{{"path", img}}, "JSON inválido: "},
      {"terms not a list", Json{{"path", img}, {"terms", "Fatura"}}, "JSON inválido: "},
      {"max_hits not a number", Json{{"path", img}, {"terms", {"a"}}, {"max_hits", "x"}}, "JSON inválido: "},
      {"path absent", Json{{"terms", {"a"}}}, "parâmetro 'path' ausente"},
      {"source missing", Json{{"path", (dir / "nada.img").string()}, {"terms", {"a"}}},
       "Não foi possível abrir " + (dir / "nada.img").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = test::error_of([&] { dispatch(service, "search_start", c.params); });
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
      EXPECT_GT(err.size(), c.error.size()) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  EXPECT_TRUE(audit_actions().empty());
  EXPECT_TRUE(service.jobs().empty());
  // A term with blank space around it is kept as it is: this one is sought
  // with its spaces and finds nothing.
  EXPECT_EQ(dispatch(service, "search_start", Json{{"path", img}, {"terms", {" a "}}}), (Json{{"job", "j1"}}));
}

// A GPT disk made by sfdisk; hits before, inside, between and after its two
// partitions.
TEST_F(SearchJob, RunsToDoneAndNumbersHitsByPartition) {
  test::require_tool("sfdisk");
  const std::string img = image(Bytes(8u << 20, 0));
  test::run("printf 'label: gpt\\nstart=2048, size=2048\\nstart=6144, size=2048\\n' | sfdisk -q '" + img + "'");
  Bytes bytes = test::read_file(img);
  const std::vector<std::pair<uint64_t, Json>> planted = {
      {600u << 10, nullptr},       // before the first partition
      {(1u << 20) + 10, 1},        // inside the first
      {(2u << 20) + 4096, nullptr},  // between them
      {(3u << 20), 2},             // the second partition's first byte
      {(4u << 20) - 6, 2},         // its last bytes
      {(5u << 20) + 1, nullptr},   // after both
  };
  for (const auto& [at, part] : planted) plant(bytes, at, "Fatura");
  test::write_file(img, bytes);

  const Json start = dispatch(service, "search_start",
                              Json{{"path", img}, {"terms", {"FATURA"}}, {"utf16", false}, {"other", 1}});
  ASSERT_EQ(start, (Json{{"job", "j1"}}));
  const Json st = wait_ended("j1");
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["kind"], "search");
  EXPECT_EQ(st["hits"], planted.size());
  EXPECT_EQ(st["progress"], (Json{{"phase", "Procurando texto no disco"}, {"done", 8u << 20}, {"total", 8u << 20}}));
  EXPECT_EQ(st["layout"], nullptr);
  EXPECT_EQ(st["warnings"], Json::array());
  EXPECT_TRUE(st["elapsed"].is_number_float());

  const Json page = dispatch(service, "search_results", Json{{"job", "j1"}});
  EXPECT_EQ(page["total"], planted.size());
  ASSERT_EQ(page["items"].size(), planted.size());
  for (size_t i = 0; i < planted.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& item = page["items"][i];
    EXPECT_EQ(item["offset"], planted[i].first);
    EXPECT_EQ(item["partition"], planted[i].second);
    EXPECT_EQ(item["term"], "FATURA");
    EXPECT_EQ(item["encoding"], "UTF-8");
    EXPECT_NE(item["context"].get<std::string>().find("Fatura"), std::string::npos);
    std::vector<std::string> keys;
    for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"context", "encoding", "file", "offset", "partition", "term"}));
    EXPECT_EQ(item["file"], nullptr);  // no scan of this source
  }
  // One start entry with the source and the terms as received, none at the end.
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"search.start"}));
  const Json entry = Json::parse(test::read_text(trail()));
  EXPECT_EQ(entry["detail"], (Json{{"source", img}, {"terms", {"FATURA"}}}));
}

TEST_F(SearchJob, ResultsArePagedWithinLimits) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "ab ";
  const std::string img = image(Bytes(text.begin(), text.end()));
  dispatch(service, "search_start", Json{{"path", img}, {"terms", {"ab"}}, {"utf16", false}});
  EXPECT_EQ(wait_ended("j1")["hits"], 20000);  // the default max_hits
  struct Case {
    Json params;
    uint64_t first_offset;
    size_t items;
  };
  const Case cases[] = {
      {Json::object(), 0, 200},
      {Json{{"limit", 0u}}, 0, 1},
      {Json{{"limit", 5000u}}, 0, 2000},
      {Json{{"offset", 19999u}, {"limit", 10u}}, 19999 * 3, 1},
      {Json{{"offset", 20000u}}, 0, 0},
      {Json{{"offset", uint64_t{1} << 40}}, 0, 0},
      {Json{{"offset", -5}, {"limit", "x"}}, 0, 200},
      {Json{{"offset", 7u}, {"limit", 2.5}}, 7 * 3, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json p = c.params;
    p["job"] = "j1";
    const Json page = dispatch(service, "search_results", p);
    EXPECT_EQ(page["total"], 20000);
    ASSERT_EQ(page["items"].size(), c.items);
    if (c.items) EXPECT_EQ(page["items"][0]["offset"], c.first_offset);
  }
  EXPECT_EQ(test::error_of([&] { dispatch(service, "search_results", Json{{"job", "j9"}}); }), "job j9 não existe");
  EXPECT_EQ(test::error_of([&] { dispatch(service, "search_results", Json::object()); }), "parâmetro 'job' ausente");
  service.new_job(JobKind::Hash, "/dev/sdz", nullptr);
  EXPECT_EQ(dispatch(service, "search_results", Json{{"job", "j2"}}), (Json{{"total", 0}, {"items", Json::array()}}));
  EXPECT_EQ(dispatch(service, "status", Json{{"job", "j2"}})["hits"], 0);
}

// Held at its second chunk: a stop ends the search stopped, a pause alone
// ends it done; the hits of the first chunk stay and progress reaches total.
TEST_F(SearchJob, StopAndPauseEndTheSearchBeforeItsNextChunk) {
  for (const char* method : {"job_stop", "scan_pause"}) {
    SCOPED_TRACE(method);
    Bytes bytes(3 * kSearchChunk, 0);
    plant(bytes, 100, "Fatura");
    plant(bytes, kSearchChunk + 100, "Fatura");
    auto gate = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(bytes), kSearchChunk,
                                                    kSearchChunk + 1);
    JobPtr job = job_over(gate, {"fatura"});
    gate->wait_reached();
    dispatch(service, method, Json{{"job", job->id}});
    EXPECT_EQ(dispatch(service, "status", Json{{"job", job->id}})["status"], "running");
    gate->open();
    const Json st = wait_ended(job->id);
    EXPECT_EQ(st["status"], std::string(method) == "job_stop" ? "stopped" : "done");
    // The held chunk was read; the one after it was not.
    EXPECT_EQ(st["hits"], 2);
    EXPECT_EQ(st["progress"]["done"], 3 * kSearchChunk);
    EXPECT_EQ(st["progress"]["total"], 3 * kSearchChunk);
    EXPECT_EQ(dispatch(service, "search_results", Json{{"job", job->id}})["total"], 2);
  }
}

TEST_F(SearchJob, AnUnreadableDiskEndsDoneWithAWarning) {
  Bytes bytes(1u << 20, 0);
  plant(bytes, 100, "Fatura");
  auto src = std::make_shared<test::FaultySource>(bytes);
  src->fail_range(0, bytes.size());
  JobPtr job = job_over(src, {"Fatura"});
  const Json st = wait_ended(job->id);
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["hits"], 0);
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["warnings"], (Json{"Um trecho do disco não pôde ser lido (1048576 bytes a partir da posição 0) e foi "
                                  "pesquisado como zeros; textos gravados nele podem não aparecer."}));
}

// Pages and status polled from other threads while the search appends: each
// page is a prefix of the final list, and totals never go back.
TEST_F(SearchJob, PollsWhileHitsAreAppendedSeeConsistentPrefixes) {
  Bytes bytes(12u << 20, 0);
  for (uint64_t at = 0; at + 6 <= bytes.size(); at += 601) plant(bytes, at, "Fatura");
  JobPtr job = job_over(std::make_shared<MemorySource>(bytes), {"fatura"});
  std::atomic<bool> stop{false};
  std::atomic<int> problems{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 3; ++t)
    pollers.emplace_back([&, t] {
      uint64_t last = 0;
      while (!stop.load()) {
        try {
          if (t == 0) {
            const Json st = dispatch(service, "status", Json{{"job", job->id}});
            if (st["hits"].get<uint64_t>() < last) ++problems;
            last = st["hits"];
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          const Json page = dispatch(service, "search_results", Json{{"job", job->id}, {"limit", 1000u}});
          const auto total = page["total"].get<uint64_t>();
          if (total < last) ++problems;
          last = total;
          const Json& items = page["items"];
          if (items.size() != std::min<uint64_t>(total, 1000)) ++problems;
          for (size_t i = 0; i < items.size(); ++i)
            if (items[i]["offset"] != i * 601) ++problems;
        } catch (...) {
          ++problems;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  const Json st = wait_ended(job->id);
  stop = true;
  for (auto& p : pollers) p.join();
  EXPECT_EQ(problems.load(), 0);
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["hits"], 20000);
}

// After a scan of the same source, a hit in a found file's data names that
// file: a deleted file where sleuthkit's ifind and ffind place the hit's
// sector, a carved file where it was planted. A hit in a live file (the FAT
// reader lists deleted files only), in no file's data, and every hit of a
// search of another path, name none.
TEST_F(SearchJob, HitsNameTheFoundFileHoldingThem) {
  for (const char* tool : {"ifind", "ffind"}) test::require_tool(tool);
  const test::ScanImage fixture = test::fat32_scan_image();
  Bytes bytes = test::read_file(fixture.path);
  const uint64_t nowhere = 46 * test::MiB + 100;  // past the partition and every planted file
  plant(bytes, nowhere, "zeltonada");
  const std::string img = image(bytes);
  const std::string scan = scan_start(service, img, default_scan_options());
  ASSERT_EQ(wait_ended(scan)["status"], "done");

  const Json terms = {"arquivo de teste", "Relatorio apagado", "espaco livre", "zeltonada"};
  const std::string search = dispatch(service, "search_start", Json{{"path", img}, {"terms", terms}, {"utf16", false}})["job"];
  ASSERT_EQ(wait_ended(search)["status"], "done");
  const Json items = dispatch(service, "search_results", Json{{"job", search}})["items"];
  std::set<std::string> named_terms;
  const test::PlantedFile& pdf = *std::find_if(fixture.carved.begin(), fixture.carved.end(),
                                               [](const test::PlantedFile& p) { return p.ext == "pdf"; });
  for (const Json& item : items) {
    const uint64_t offset = item["offset"];
    SCOPED_TRACE(item.dump());
    const Json& file = item["file"];
    if (offset == nowhere) {
      EXPECT_EQ(file, nullptr);
      continue;
    }
    if (file.is_object()) {
      EXPECT_EQ(file["job"], scan);
      named_terms.insert(item["term"]);
    }
    if (offset >= pdf.offset && offset < pdf.offset + pdf.bytes.size()) {
      ASSERT_TRUE(file.is_object());
      EXPECT_EQ(file["folder"], "@carved");
      JobPtr job = service.get_job(scan);
      std::lock_guard lk(job->mutex);
      const Found* f = job->inner.found.find(file["id"]);
      ASSERT_TRUE(f);
      EXPECT_EQ(std::get<DataLoc::Extents>(f->data.v).extents.front().offset, pdf.offset);
      continue;
    }
    // Inside the FAT volume: the file sleuthkit finds owning that sector.
    const uint64_t sector = (offset - fixture.part_start) / 512;
    const std::string part = std::to_string(fixture.part_start / 512);
    std::string inode = test::run("ifind -f fat -o " + part + " -d " + std::to_string(sector) + " " + test::shell_quoted(img));
    inode.erase(inode.find_last_not_of(" \n") + 1);
    std::string path = test::run("ffind -f fat -o " + part + " " + test::shell_quoted(img) + " " + inode);
    path.erase(path.find_last_not_of(" \n") + 1);
    if (path.rfind("* ", 0) != 0) {  // a live file
      EXPECT_EQ(file, nullptr) << path;
      continue;
    }
    path.erase(0, 2);
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ("/" + file["path"].get<std::string>(), path);
    EXPECT_EQ(file["folder"], path.substr(1, path.rfind('/') == 0 ? 0 : path.rfind('/') - 1));
  }
  EXPECT_EQ(items.size(), 4u);
  EXPECT_EQ(named_terms, (std::set<std::string>{"Relatorio apagado", "espaco livre"}));

  // Another path to the same bytes has no scan: its hits name nothing.
  const std::string copy = image(bytes, "copia.img");
  const std::string other =
      dispatch(service, "search_start", Json{{"path", copy}, {"terms", terms}, {"utf16", false}})["job"];
  wait_ended(other);
  const Json again = dispatch(service, "search_results", Json{{"job", other}})["items"];
  EXPECT_EQ(again.size(), items.size());
  for (const Json& item : again) EXPECT_EQ(item["file"], nullptr);
}

// A scan that unlocked volumes reads plaintext where the searched source
// holds ciphertext: there a found file is named only where the bytes of the
// hit are the same in both.
TEST_F(SearchJob, AfterAnUnlockAFileIsNamedOnlyWhereTheBytesAgree) {
  Bytes raw(1u << 20, 0);
  plant(raw, 1000, "Fatura em claro");
  plant(raw, 500000, "Fatura cifrada");
  Bytes plain = raw;
  plant(plain, 500000, "outra  coisa  ");  // the scan's space differs here
  ScanOptions options = default_scan_options();
  options.assembly.secrets.push_back(SecretInput{});
  JobPtr scan = service.new_job(JobKind::Scan, "/dev/sdz", std::make_shared<MemorySource>(plain), options);
  {
    std::lock_guard lk(scan->mutex);
    Found f = test::file(7);
    f.data.v = DataLoc::Extents{{{0, 1u << 20, false}}};
    scan->inner.found.add(f);
  }
  JobPtr job = service.new_job(JobKind::Search, "/dev/sdz", nullptr);
  search_thread(job, std::make_shared<MemorySource>(raw), SearchOpts{{"fatura"}, 20000, true, false}, scan);
  wait_ended(job->id);
  const Json items = dispatch(service, "search_results", Json{{"job", job->id}})["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["file"], (Json{{"job", scan->id}, {"id", 7}, {"name", "f7"}, {"path", "f7"}, {"folder", ""}}));
  EXPECT_EQ(items[1]["file"], nullptr);
}

}  // namespace
}  // namespace zelto
