// A scan of an exFAT card through the request dispatcher, as the page starts
// it: some 3,000 small files with accented, non-Latin and emoji names
// written through exfat-fuse, 1,200 of them deleted, most by `rm -rf` of
// whole folders whose directories lay in clusters apart. Every deleted file
// is listed once, under its own path or, where nothing proves its folder,
// in a lost folder under its own name, with its bytes; sleuthkit names no
// path otherwise and recovers no bytes the scan does not.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "recover/read_found.hpp"
#include "service/dispatch.hpp"
#include "service/scan_jobs.hpp"
#include "support/exfat_cards.hpp"
#include "support/found_bytes.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path card_3000() {
  return test::exfat_fuse_card(
      "exfat-3000", {"zelto-core/tests/support/exfat_card_3000.py", "zelto-core/tests/support/exfat_cards.cpp"}, "64M",
      "4K", [](const fs::path& mnt, const fs::path& folder) {
        test::run("python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/support/exfat_card_3000.py") +
                  " " + test::shell_quoted(mnt) + " " + test::shell_quoted(folder / "written.jsonl"));
        if (!fs::exists(folder / "written.jsonl")) throw std::runtime_error("exfat_card_3000.py wrote nothing");
      });
}

struct Written {
  std::string path;
  std::string sha256;
  bool deleted = false;
};

class ExfatScanJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::exfat_fuse_missing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"fls", "tsk_recover", "python3"}) test::require_tool(tool);
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    card = card_3000();
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  JobPtr scan() {
    const Json answer = dispatch(service, "scan_start",
                                 Json{{"path", (card / "card.img").string()}, {"options", {{"mode", "quick"}}}});
    JobPtr job = service.get_job(answer["job"].get<std::string>());
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(job->mutex);
        if (job->state != JobState::Running) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lk(job->mutex);
    EXPECT_EQ(job->state, JobState::Done);
    return job;
  }

  test::TempDir dir;
  Service service;
  fs::path card;
};

TEST_F(ExfatScanJob, EveryDeletedFileUnderItsOwnPathOrALostFolder) {
  std::map<std::string, Written> deleted;             // by path
  std::map<std::string, const Written*> by_name;      // the names are all different
  {
    std::istringstream in(test::read_text(card / "written.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line);
      if (!j["deleted"].get<bool>()) continue;
      const std::string path = j["path"];
      deleted[path] = {path, j["sha256"], true};
    }
    for (const auto& [path, w] : deleted) by_name[path.substr(path.rfind('/') + 1)] = &w;
  }
  ASSERT_GT(deleted.size(), 1000u);

  const JobPtr job = scan();
  const Json items = dispatch(service, "results", Json{{"job", job->id}, {"query", {{"limit", 5000}}}})["items"];
  std::map<uint64_t, Bytes> bytes;  // by id
  {
    const SourcePtr src = job_source(*job);
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files()) bytes[f.id] = test::found_bytes(*src, f);
  }

  std::map<std::string, std::string> listed;  // path → sha256
  std::set<std::string> seen;                 // the written paths found
  size_t in_lost = 0;
  for (const Json& item : items) {
    if (item["origin"] != "exfat") continue;
    const std::string name = item["name"];
    const std::string folder = item["dir"].is_null() ? "" : item["dir"].get<std::string>();
    const std::string path = folder.empty() ? name : folder + "/" + name;
    SCOPED_TRACE(path);
    const std::string sha = test::sha256_hex(bytes.at(item["id"].get<uint64_t>()));
    EXPECT_TRUE(listed.emplace(path, sha).second) << "listed twice";
    const Written* w = nullptr;
    if (const auto it = deleted.find(path); it != deleted.end()) {
      w = &it->second;
    } else if (folder.starts_with("[pasta perdida ") && by_name.contains(name)) {
      // A lost folder, or a folder inside one: its own name, its bytes.
      w = by_name.at(name);
      ++in_lost;
    }
    ASSERT_NE(w, nullptr) << "no deleted file is listed so";
    EXPECT_TRUE(seen.insert(w->path).second) << "listed twice as " << w->path;
    EXPECT_EQ(sha, w->sha256);
  }
  EXPECT_EQ(seen.size(), deleted.size());
  EXPECT_LT(in_lost, deleted.size() / 2);

  // What sleuthkit recovers: under a path, the same path and bytes (but
  // where it cuts a name it cannot finish); as an orphan, bytes the scan
  // lists too.
  std::set<std::string> shas;
  for (const auto& [path, sha] : listed) shas.insert(sha);
  test::TempDir recovered;
  test::run("tsk_recover " + test::shell_quoted(card / "card.img") + " " + test::shell_quoted(recovered.path()));
  size_t theirs = 0;
  for (const auto& e : fs::recursive_directory_iterator(recovered.path())) {
    if (!e.is_regular_file() || e.file_size() == 0) continue;
    ++theirs;
    const std::string rel = e.path().string().substr(recovered.path().string().size() + 1);
    SCOPED_TRACE(rel);
    // Small files: read whole at once (read_file sizes its buffer for large ones).
    std::ifstream in(e.path(), std::ios::binary);
    const std::string sha = test::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(shas.contains(sha));
    if (rel.starts_with("$OrphanFiles/")) continue;
    if (const auto it = listed.find(rel); it != listed.end()) {
      EXPECT_EQ(it->second, sha);
    } else {
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return l.first.starts_with(rel); }))
          << "sleuthkit names a path the scan does not";
    }
  }
  EXPECT_GT(theirs, 1000u);
}

}  // namespace
}  // namespace zelto
