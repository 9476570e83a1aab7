// image_start and hash_start through dispatch on a FAT32 image: the jobs end
// with the report the map file holds and the digests of md5sum, sha1sum and
// sha256sum; the audit trail records their start and end; refusals come
// before any entry or job; stops end the jobs as stopped.

#include "service/image_jobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "service/dispatch.hpp"
#include "support/ewf_builder.hpp"
#include "support/gated_source.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::MiB;

std::string sum_of(const std::string& tool, const fs::path& p) {
  const std::string out = test::run(tool + " '" + p.string() + "'");
  return out.substr(0, out.find(' '));
}

// A source that claims more bytes than it has: reads past its data answer 0.
class ShortSource final : public ByteSource {
 public:
  ShortSource(Bytes data, uint64_t claimed) : data_(std::move(data)), claimed_(claimed) {}
  uint64_t size() const override { return claimed_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= data_.size()) return 0;
    const size_t n = std::min<uint64_t>(out.size(), data_.size() - offset);
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }

 private:
  Bytes data_;
  uint64_t claimed_;
};

class ImageJobs : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", trail().c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }
  fs::path trail() const { return dir / "auditoria.jsonl"; }
  // The entries of the trail, checked intact.
  std::vector<Json> audit_entries() {
    std::vector<Json> out;
    if (!fs::exists(trail())) return out;
    EXPECT_TRUE(audit_verify(trail()).intact);
    std::istringstream in(test::read_text(trail()));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  Json wait_ended(const std::string& id) {
    for (int i = 0; i < 12000; ++i) {
      Json st = dispatch(service, "status", Json{{"job", id}});
      if (st["status"] != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }
  // A FAT32 volume of 34 MiB made by mkfs.fat, with a file on it.
  fs::path fat32() {
    test::require_tool("mkfs.fat");
    const fs::path img = dir / "cartao.img";
    test::run("truncate -s 34M '" + img.string() + "' && mkfs.fat -F 32 -n CARTAO '" + img.string() + "' >/dev/null");
    Bytes b = test::read_file(img);
    const Bytes noise = test::random_bytes(2 * MiB, 77);
    std::copy(noise.begin(), noise.end(), b.begin() + 20 * MiB);
    test::write_file(img, b);
    return img;
  }

  test::TempDir dir;
  Service service;
};

TEST_F(ImageJobs, EachFormatEndsDoneWithTheMapAsReport) {
  const fs::path src = fat32();
  const std::string sha = sum_of("sha256sum", src);
  struct Case {
    Json format;
    const char* dest;
    const char* image;  // the file whose digest is the source's (raw only)
    const char* map;
    const char* word;
  };
  const Case cases[] = {
      {Json(nullptr), "copia.img", "copia.img", "copia.map.json", "Raw"},
      {Json{{"kind", "raw"}}, "bruta", "bruta", "bruta.map.json", "Raw"},
      {Json{{"kind", "e01"}, {"case_number", "c1"}, {"examiner", "Ana"}}, "prova.e01", nullptr, "prova.map.json",
       "E01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Json params{{"path", src.string()}, {"dest", (dir / "out" / c.dest).string()}};
    if (!c.format.is_null()) params["format"] = c.format;
    const std::string id = dispatch(service, "image_start", params)["job"];
    const Json st = wait_ended(id);
    ASSERT_EQ(st["status"], "done") << st.dump();
    EXPECT_EQ(st["report"], Json::parse(test::read_text(dir / "out" / c.map)));
    EXPECT_EQ(st["report"]["sha256"], sha);
    EXPECT_EQ(st["report"]["bad_ranges"], Json::array());
    if (c.image) EXPECT_EQ(sum_of("sha256sum", dir / "out" / c.image), sha);
  }
  EXPECT_TRUE(fs::exists(dir / "out" / "prova.E01"));
  const std::vector<Json> entries = audit_entries();
  ASSERT_EQ(entries.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[2 * i]["action"], "image.start");
    EXPECT_EQ(entries[2 * i]["detail"]["format"], cases[i].word);
    EXPECT_EQ(entries[2 * i]["detail"]["destination"], (dir / "out" / cases[i].dest).string());
    EXPECT_EQ(entries[2 * i]["detail"]["source"], src.string());
    EXPECT_EQ(entries[2 * i + 1]["action"], "image.finish");
    EXPECT_EQ(entries[2 * i + 1]["detail"]["sha256"], sha);
    EXPECT_EQ(entries[2 * i + 1]["detail"]["unreadable_ranges"], 0);
    EXPECT_EQ(entries[2 * i + 1]["detail"]["cancelled"], false);
  }
}

// An AFF4 image: the volume gets the extension, the map lies beside it, and
// the volume opened again as a source hashes to the original's sum.
TEST_F(ImageJobs, Aff4VolumeReadsBackAsTheSource) {
  const fs::path src = fat32();
  const std::string sha = sum_of("sha256sum", src);
  const std::string id = dispatch(service, "image_start", Json{{"path", src.string()},
                                                               {"dest", (dir / "c.img").string()},
                                                               {"format", {{"kind", "aff4"}, {"examiner", "Ana"}}}})["job"];
  const Json st = wait_ended(id);
  ASSERT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(st["report"]["sha256"], sha);
  EXPECT_EQ(st["report"], Json::parse(test::read_text(dir / "c.map.json")));
  ASSERT_TRUE(fs::exists(dir / "c.aff4"));
  const std::string back = dispatch(service, "hash_start", Json{{"path", (dir / "c.aff4").string()}})["job"];
  const Json hashed = wait_ended(back);
  ASSERT_EQ(hashed["status"], "done") << hashed.dump();
  EXPECT_EQ(hashed["report"]["sha256"], sha);
  const std::vector<Json> entries = audit_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["detail"]["format"], "Aff4");
  EXPECT_EQ(entries[1]["action"], "image.finish");
  EXPECT_EQ(entries[1]["detail"]["sha256"], sha);
}

TEST_F(ImageJobs, RequestErrorsCreateNoJobAndNoEntry) {
  const fs::path src = fat32();
  test::write_text(dir / "exists.img", "x");
  const std::string missing = (dir / "nada.img").string();
  EXPECT_EQ(test::error_of([&] { dispatch(service, "image_start", Json{{"dest", "/tmp/x"}}); }),
            "parâmetro 'path' ausente");
  EXPECT_EQ(test::error_of([&] { dispatch(service, "image_start", Json{{"path", src.string()}}); }),
            "parâmetro 'dest' ausente");
  EXPECT_NE(test::error_of([&] {
              dispatch(service, "image_start",
                       Json{{"path", src.string()}, {"dest", "/tmp/x"}, {"format", {{"kind", "zip"}}}});
            }).rfind("JSON inválido: ", 0),
            std::string::npos);
  EXPECT_EQ(test::error_of([&] { dispatch(service, "hash_start", Json{{"path", missing}}); }),
            open_error_text(missing, CoreError::os(ENOENT)));
  EXPECT_TRUE(audit_entries().empty());
  EXPECT_TRUE(service.jobs().empty());
}

// An image attached as a loop device and its volume mounted, straight or
// through a loop device stacked on the image's: an image of the image (or of
// its loop device) into that mount is refused before any entry, job or
// folder exists.
TEST_F(ImageJobs, DestinationOnTheSourcesDiskIsRefusedFirst) {
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount"}) test::require_tool(tool);
  if (::geteuid() != 0) GTEST_SKIP() << "attaching and mounting a loop device needs root";
  const fs::path src = dir / "disco.img";
  test::run("truncate -s 34M '" + src.string() + "'");
  const std::string loop = test::run("losetup -f --show '" + src.string() + "' || true");
  if (loop.empty() || loop[0] != '/') GTEST_SKIP() << "the machine offers no loop device";
  const std::string dev = loop.substr(0, loop.find('\n'));
  const fs::path mnt = dir / "montado";
  fs::create_directories(mnt);
  struct Detach {
    std::string dev;
    fs::path mnt;
    bool mounted = false;
    ~Detach() {
      if (mounted) std::system(("umount '" + mnt.string() + "'").c_str());
      std::system(("losetup -d " + dev).c_str());
    }
  } detach{dev, mnt};
  test::run("mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 " + dev);
  if (test::run("mount " + dev + " '" + mnt.string() + "' && echo ok || true").find("ok") != 0)
    GTEST_SKIP() << "loop devices cannot be mounted here";
  detach.mounted = true;
  const std::string err = test::error_of([&] {
    dispatch(service, "image_start", Json{{"path", src.string()}, {"dest", (mnt / "img.E01").string()},
                                          {"format", {{"kind", "e01"}}}});
  });
  EXPECT_NE(err.find("Escolha outro disco"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(mnt / "img.E01"));

  test::run("umount '" + mnt.string() + "'");
  detach.mounted = false;
  const std::string stacked = test::run("losetup -f --show " + dev);
  const std::string top = stacked.substr(0, stacked.find('\n'));
  struct DetachTop {
    std::string dev;
    fs::path mnt;
    bool mounted = false;
    ~DetachTop() {
      if (mounted) std::system(("umount '" + mnt.string() + "'").c_str());
      std::system(("losetup -d " + dev).c_str());
    }
  } detach_top{top, mnt};
  test::run("mount " + top + " '" + mnt.string() + "'");
  detach_top.mounted = true;
  for (const std::string& source : {src.string(), dev}) {
    const std::string stacked_err = test::error_of([&] {
      dispatch(service, "image_start", Json{{"path", source}, {"dest", (mnt / "pasta/img.raw").string()}});
    });
    EXPECT_NE(stacked_err.find("Escolha outro disco"), std::string::npos) << stacked_err;
    EXPECT_FALSE(fs::exists(mnt / "pasta")) << source;
  }
  EXPECT_TRUE(audit_entries().empty());
  EXPECT_TRUE(service.jobs().empty());
}

TEST_F(ImageJobs, StoppedImageEndsStoppedAndStillRecordsItsEnd) {
  const Bytes disk = test::random_bytes(6 * MiB, 3);
  auto gate = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(disk), 2 * MiB, 3 * MiB);
  JobPtr job = service.new_job(JobKind::Image, (dir / "g.img").string(), nullptr);
  image_thread(job, gate, (dir / "g.img").string(), ImageFormat{});
  gate->wait_reached();
  dispatch(service, "job_stop", Json{{"job", job->id}});
  gate->open();
  const Json st = wait_ended(job->id);
  EXPECT_EQ(st["status"], "stopped");
  EXPECT_EQ(st["report"]["cancelled"], true);
  // The stop lands at a block boundary no later than the gated block; the
  // reading thread runs up to two blocks ahead of the writing, so it may have
  // reached the gate while the first or second block was being written.
  const uint64_t bytes = st["report"]["bytes"];
  EXPECT_TRUE(bytes % MiB == 0 && bytes >= MiB && bytes <= 3 * MiB) << bytes;
  const Bytes image = test::read_file(dir / "g.img");
  EXPECT_EQ(image.size(), bytes);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), disk.begin()));
  EXPECT_EQ(st["report"], Json::parse(test::read_text(dir / "g.map.json")));
  const std::vector<Json> entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "image.finish");
  EXPECT_EQ(entries[0]["detail"]["cancelled"], true);
  EXPECT_EQ(entries[0]["detail"]["bytes"], bytes);
}

TEST_F(ImageJobs, HashEqualsTheToolsAndRecordsItsEnd) {
  const fs::path src = fat32();
  const std::string id = dispatch(service, "hash_start", Json{{"path", src.string()}})["job"];
  const Json st = wait_ended(id);
  ASSERT_EQ(st["status"], "done") << st.dump();
  const Json want{{"md5", sum_of("md5sum", src)}, {"sha1", sum_of("sha1sum", src)},
                  {"sha256", sum_of("sha256sum", src)}};
  EXPECT_EQ(st["report"], want);
  const std::vector<Json> entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "hash.finish");
  Json detail = want;
  detail["source"] = src.string();
  detail["bytes"] = fs::file_size(src);
  EXPECT_EQ(entries[0]["detail"], detail);
}

TEST_F(ImageJobs, HashOfASourceEndingInsideItsThirdBlock) {
  JobPtr job = service.new_job(JobKind::Hash, "/dev/sdz", nullptr);
  hash_thread(job, std::make_shared<ShortSource>(Bytes(9 * MiB, 1), 16 * MiB), "/dev/sdz");
  const Json st = wait_ended(job->id);
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], "falha de leitura em 8388608: fim da origem. Para discos com defeito use a imagem forense.");
  EXPECT_TRUE(st["report"].is_null());
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(ImageJobs, StoppedHashHasNoReportAndNoEntry) {
  auto gate = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(Bytes(12 * MiB, 5)), 4 * MiB,
                                                  5 * MiB);
  JobPtr job = service.new_job(JobKind::Hash, "/dev/sdz", nullptr);
  hash_thread(job, gate, "/dev/sdz");
  gate->wait_reached();
  dispatch(service, "job_stop", Json{{"job", job->id}});
  gate->open();
  const Json st = wait_ended(job->id);
  EXPECT_EQ(st["status"], "stopped");
  EXPECT_TRUE(st["report"].is_null());
  // The stop is seen between blocks: after the first if the hashing was
  // still behind the read-ahead when it came, else after the gated second.
  const uint64_t done = st["progress"]["done"];
  EXPECT_TRUE(done == 4 * MiB || done == 8 * MiB) << done;
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(ImageJobs, EmptySourceHashesAtOnce) {
  JobPtr job = service.new_job(JobKind::Hash, "/dev/sdz", nullptr);
  hash_thread(job, std::make_shared<MemorySource>(Bytes{}), "/dev/sdz");
  const Json st = wait_ended(job->id);
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["report"]["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::vector<Json> entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["detail"]["bytes"], 0);
}

// An E01 set with its third file missing: every request that opens a source
// refuses it naming that file; asked to open it anyway, each job carries the
// warning, and the hashing job reports no digest as the image's.
TEST_F(ImageJobs, AnIncompleteImageOpensOnlyOnRequestAndEveryJobSaysSo) {
  const Bytes media = test::random_bytes(30 * 2048, 68);
  const std::vector<Bytes> files = test::e01_set(media, 4, 6, 2);
  ASSERT_EQ(files.size(), 5u);
  const char* names[] = {"set.E01", "set.E02", nullptr, "set.E04", "set.E05"};
  for (size_t i = 0; i < files.size(); ++i)
    if (names[i]) test::write_file(dir / names[i], files[i]);
  const std::string e01 = (dir / "set.E01").string();
  const std::string missing = "falta o segmento " + (dir / "set.E03").string();
  const fs::path out = dir / "out";
  fs::create_directories(out);
  struct Request {
    const char* method;
    Json params;
  } requests[] = {
      {"scan_start", Json{{"path", e01}, {"options", Json{{"mode", "quick"}}}}},
      {"hash_start", Json{{"path", e01}}},
      {"image_start", Json{{"path", e01}, {"dest", (out / "copia.img").string()}}},
      {"search_start", Json{{"path", e01}, {"terms", Json::array({"zelto"})}}},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.method);
    const std::string refused = test::error_of([&] { dispatch(service, r.method, r.params); });
    EXPECT_NE(refused.find("imagem EWF incompleta: " + missing), std::string::npos) << refused;
    Json asked = r.params;
    asked["allow_incomplete"] = true;
    const std::string id = dispatch(service, r.method, asked)["job"];
    const Json st = wait_ended(id);
    const Json warnings = st.value("warnings", Json::array());
    const bool warned = std::any_of(warnings.begin(), warnings.end(), [&](const Json& w) {
      return w.get<std::string>().find(missing) != std::string::npos;
    });
    EXPECT_TRUE(warned) << st.dump();
    if (std::string(r.method) == "hash_start") {
      EXPECT_EQ(st["status"], "error");
      EXPECT_NE(st["error"].get<std::string>().find(missing), std::string::npos);
      EXPECT_TRUE(st["report"].is_null()) << st.dump();
    } else {
      EXPECT_EQ(st["status"], "done") << st.dump();
    }
  }
  // No finished hashing carries a digest of the partial image.
  for (const Json& e : audit_entries()) EXPECT_NE(e.value("action", ""), "hash.finish") << e.dump();
}

// An ewfacquire set with its third file taken from another acquisition of
// the same size hashes to other digests than the MD5 and SHA-1 it stores:
// ewfverify says FAILURE, and the hashing job says the stored digests do not
// match, in its report and in its audit entry. The whole set matches.
TEST_F(ImageJobs, HashComparesTheDigestsAnImageStores) {
  test::require_tool("ewfverify");
  const fs::path folder = test::ewf_acquisitions();
  const std::string md5 = sum_of("md5sum", folder / "a.raw"), sha1 = sum_of("sha1sum", folder / "a.raw");
  struct Case {
    const char* set;
    const char* verdict;  // ewfverify's
    const char* check;
  };
  size_t entry = 0;
  for (const Case& c : {Case{"whole", "SUCCESS", "confere"}, Case{"swapped", "FAILURE", "não confere"}}) {
    SCOPED_TRACE(c.set);
    const fs::path e01 = folder / c.set / "img.E01";
    const std::string verify = test::run("ewfverify -q '" + e01.string() + "' 2>&1 || true");
    EXPECT_NE(verify.find(std::string("ewfverify: ") + c.verdict), std::string::npos) << verify;
    const std::string id = dispatch(service, "hash_start", Json{{"path", e01.string()}})["job"];
    const Json st = wait_ended(id);
    ASSERT_EQ(st["status"], "done") << st.dump();
    const Json& report = st["report"];
    EXPECT_EQ(report["stored_md5"], md5);
    EXPECT_EQ(report["stored_sha1"], sha1);
    EXPECT_EQ(report["stored_check"], c.check);
    EXPECT_EQ(report["md5"] == md5, std::string(c.check) == "confere");
    const std::vector<Json> entries = audit_entries();
    ASSERT_EQ(entries.size(), entry + 1);
    const Json& detail = entries[entry++]["detail"];
    EXPECT_EQ(detail["stored_md5"], md5);
    EXPECT_EQ(detail["stored_sha1"], sha1);
    EXPECT_EQ(detail["stored_check"], c.check);
    EXPECT_EQ(detail["md5"], report["md5"]);
  }
}

}  // namespace
}  // namespace zelto
