// An ext4 volume as a user leaves it: made with inline_data (tiny files and
// folders kept in their inodes), about 3,000 files with accented, emoji and
// other non-Latin names written through a loop mount, a third of the folders
// removed with rm -rf. Scanned through the request service as the page does
// it. Every deleted tiny file whose bytes sleuthkit recovers (tsk_recover,
// checked against icat for a few), we list under the same path with the same
// bytes (where sleuthkit lost the name, under the path it was written to),
// and no file under a name that is not its own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "recover/read_found.hpp"
#include "service/dispatch.hpp"
#include "service/scan_jobs.hpp"
#include "service/service.hpp"
#include "support/found_bytes.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;
using Json = nlohmann::json;

// 30 folders of 96 files, every fifth with a subfolder of 24 more: 3,024
// files. Sizes from empty to 20,000 bytes, most of them small enough to stay
// in the inode. Path below the volume's root → contents.
std::map<std::string, std::string> user_files() {
  std::map<std::string, std::string> out;
  const std::vector<std::string> names = {"relatório", "ação", "😀", "日本語", "naïve", "📷 viagem", "𝔘nicode", "Ελληνικά"};
  const std::vector<size_t> sizes = {0, 1, 5, 30, 59, 60, 61, 90, 100, 120, 150, 500, 4000, 20000};
  std::mt19937_64 rng(2024);
  uint64_t seed = 0;
  const auto fill = [&](const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
      const size_t size = sizes[rng() % sizes.size()];
      const fs::path p = folder / (names[rng() % names.size()] + " " + std::to_string(i) + ".txt");
      std::string text;
      for (uint64_t k = 0; text.size() < size; ++k) text += "nota " + std::to_string(seed) + "." + std::to_string(k) + "\n";
      text.resize(size);
      ++seed;
      out[p.string()] = text;
    }
  };
  for (int d = 0; d < 30; ++d) {
    const fs::path folder = "pasta " + std::to_string(d) + " " + names[d % names.size()];
    fill(folder, 96);
    if (d % 5 == 0) fill(folder / "sub 😀", 24);
  }
  return out;
}

void write_user_files(const fs::path& root) {
  for (const auto& [path, text] : user_files()) test::write_text(root / path, text);
}

// A small file's bytes (test::read_file sets aside a megabyte for each, which
// for hundreds of tiny files costs seconds under the sanitizers).
Bytes small_file(const fs::path& p) {
  Bytes b(fs::file_size(p));
  std::ifstream f(p, std::ios::binary);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

fs::path user_volume() {
  return test::cached_fixture("ext-inline-3000.img", {"zelto-core/tests/service/ext_inline_scan_test.cpp"},
                              [](const fs::path& dir, const fs::path& img) {
                                test::run("mke2fs -q -t ext4 -O inline_data -F " + shell_quote(img.string()) +
                                          " 64M 2>&1");
                                const fs::path mnt = dir / "mnt";
                                fs::create_directories(mnt);
                                const std::string m = shell_quote(mnt.string());
                                test::run("mount -o loop " + shell_quote(img.string()) + " " + m + " 2>&1");
                                try {
                                  write_user_files(mnt);
                                  test::run("sync");
                                  std::string rm = "rm -rf";
                                  for (const auto& e : fs::directory_iterator(mnt)) {
                                    const std::string n = e.path().filename().string();
                                    if (n.starts_with("pasta ") && std::stoi(n.substr(6)) % 3 == 0)
                                      rm += " " + shell_quote(e.path().string());
                                  }
                                  test::run(rm + " && sync");
                                } catch (...) {
                                  test::run("umount " + m + " 2>&1 || true");
                                  throw;
                                }
                                test::run("umount " + m + " 2>&1");
                              });
}

class ExtInlineScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    for (const char* tool : {"mke2fs", "debugfs", "fls", "icat", "tsk_recover"}) test::require_tool(tool);
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  test::TempDir dir;
  Service service;
};

TEST_F(ExtInlineScan, EveryTinyFileSleuthkitRecoversWeRecoverToo) {
  const fs::path img = user_volume();
  const std::string i = shell_quote(img.string());

  // fls: inode → path of every deleted regular file (an orphan when the
  // kernel wiped the name); debugfs: which of them keep their data inline.
  std::map<uint64_t, std::string> deleted;
  {
    // "-/r * 123:\t$OrphanFiles/OrphanFile-123" or "r/r * 45(realloc):\tpasta/a.txt"
    std::istringstream in(test::run("fls -r -d -p " + i));
    std::string l;
    while (std::getline(in, l)) {
      const size_t tab = l.find('\t');
      if (tab == std::string::npos || l.size() < 7 || l.compare(1, 5, "/r * ") != 0) continue;
      const uint64_t n = std::strtoull(l.c_str() + 6, nullptr, 10);
      if (n != 0) deleted[n] = l.substr(tab + 1);
    }
  }
  ASSERT_GT(deleted.size(), 900u);
  std::string cmds;
  for (const auto& [n, p] : deleted) cmds += "stat <" + std::to_string(n) + ">\n";
  test::write_text(dir / "cmds", cmds);
  std::set<uint64_t> inline_inodes;
  {
    // "Inode: 12   Type: regular    Mode:  0644   Flags: 0x10000000" (read
    // without std::regex: a thousand inodes' worth of text is slow to match
    // under the sanitizers).
    std::istringstream in(test::run("debugfs -f " + shell_quote((dir / "cmds").string()) + " " + i + " 2>/dev/null"));
    std::string l;
    while (std::getline(in, l)) {
      unsigned long long n = 0;
      unsigned long flags = 0;
      char type[16] = {};
      if (std::sscanf(l.c_str(), "Inode: %llu Type: %15s Mode: %*o Flags: 0x%lx", &n, type, &flags) == 3 &&
          std::string(type) == "regular" && (flags & 0x10000000))
        inline_inodes.insert(n);
    }
  }
  ASSERT_GT(inline_inodes.size(), 300u);

  // tsk_recover writes every deleted file it can read, under fls's path.
  const fs::path rec = dir / "tsk";
  fs::create_directories(rec);
  test::run("tsk_recover " + i + " " + shell_quote(rec.string()));
  std::map<std::string, Bytes> theirs;
  for (const uint64_t n : inline_inodes) {
    const fs::path p = rec / deleted.at(n);
    if (fs::exists(p)) theirs[deleted.at(n)] = small_file(p);
  }
  ASSERT_GT(theirs.size(), 200u);
  // tsk_recover reads as icat does.
  int checked = 0;
  for (auto it = inline_inodes.begin(); it != inline_inodes.end() && checked < 3; ++it) {
    if (!theirs.contains(deleted.at(*it))) continue;
    const fs::path out = dir / ("icat-" + std::to_string(*it));
    test::run("icat " + i + " " + std::to_string(*it) + " > " + shell_quote(out.string()));
    EXPECT_TRUE(test::read_file(out) == theirs[deleted.at(*it)]) << *it;
    ++checked;
  }

  const Json answer = dispatch(service, "scan_start", Json{{"path", img.string()}, {"options", {{"mode", "quick"}}}});
  const JobPtr job = service.get_job(answer["job"].get<std::string>());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(job->mutex);
      if (job->state != JobState::Running) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Json st = dispatch(service, "status", Json{{"job", job->id}});
  ASSERT_EQ(st["status"], "done") << st.dump();

  SourcePtr src = job_source(*job);
  std::map<std::string, Bytes> ours;
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files()) {
      if (f.origin != Origin::Ext) continue;
      const std::string path = !f.dir && f.name.starts_with("inode_")
                                   ? "$OrphanFiles/OrphanFile-" + f.name.substr(6)
                                   : (f.dir.value_or("").empty() ? "" : f.dir->substr(1) + "/") + f.name;
      ours[path] = test::found_bytes(*src, f);
    }
  }
  // What sleuthkit lists as an orphan the journal may still name: then it is
  // listed under a path it was written to with those very bytes (contents
  // repeat among the tiniest files, so any such path not claimed yet).
  std::map<Bytes, std::vector<std::string>> written_as;
  for (const auto& [path, text] : user_files()) written_as[Bytes(text.begin(), text.end())].push_back(path);
  std::set<std::string> claimed;
  for (const auto& [path, bytes] : theirs)
    if (!path.starts_with("$OrphanFiles/")) claimed.insert(path);
  const auto listed_as = [&](const std::string& path, const Bytes& bytes) {
    if (ours.contains(path) || !path.starts_with("$OrphanFiles/") || !written_as.contains(bytes)) return path;
    for (const std::string& p : written_as.at(bytes))
      if (ours.contains(p) && !claimed.contains(p)) {
        claimed.insert(p);
        return p;
      }
    return path;
  };
  size_t missing = 0, differ = 0;
  for (const auto& [their_path, bytes] : theirs) {
    const std::string path = listed_as(their_path, bytes);
    const auto it = ours.find(path);
    if (it == ours.end()) {
      if (++missing <= 5) ADD_FAILURE() << "not listed: " << path;
    } else if (it->second != bytes) {
      if (++differ <= 5) ADD_FAILURE() << "other bytes: " << path;
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << theirs.size();
  EXPECT_EQ(differ, 0u) << "of " << theirs.size();
  // No file is listed under a name that is not its own: every path we give
  // is one the test wrote, holding what was written there.
  const std::map<std::string, std::string> files = user_files();
  size_t misnamed = 0;
  for (const auto& [path, bytes] : ours) {
    if (path.starts_with("$OrphanFiles/")) continue;
    const auto w = files.find(path);
    if (w == files.end() || Bytes(w->second.begin(), w->second.end()) != bytes)
      if (++misnamed <= 5) ADD_FAILURE() << "listed under another file's name: " << path;
  }
  EXPECT_EQ(misnamed, 0u) << "of " << ours.size();
}

}  // namespace
}  // namespace zelto
