// recover_start through dispatch, over scan jobs whose found files and source
// the tests set directly.

#include "service/recover_jobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "audit/trail.hpp"
#include "hash/multi_hasher.hpp"
#include "recover/destination.hpp"
#include "recover/held_destination.hpp"
#include "recover/writer.hpp"
#include "service/dispatch.hpp"
#include "support/carve_builders.hpp"
#include "support/gated_source.hpp"
#include "support/loop_device.hpp"
#include "support/mount_stack.hpp"
#include "support/recovery_checks.hpp"
#include "support/tools.hpp"
#include "text/human_size.hpp"
#include "types/codec.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A source that takes its time, so that a stop arrives while files remain.
class SlowSource final : public ByteSource {
 public:
  explicit SlowSource(Bytes b) : inner_(std::move(b)) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return inner_.read_at(offset, out);
  }

 private:
  MemorySource inner_;
};

Found found_at(uint64_t id, const std::string& name, uint64_t offset, uint64_t size, std::optional<std::string> dir = {}) {
  Found f;
  f.id = id;
  f.name = name;
  f.ext = name.substr(name.rfind('.') + 1);
  f.category = Category::Image;
  f.origin = Origin::Fat;
  f.confidence = Confidence::High;
  f.size = size;
  f.dir = std::move(dir);
  f.data.v = DataLoc::Extents{{Extent{offset, size, false}}};
  return f;
}

class RecoverJob : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  // A scan job over `disk` holding `files`.
  JobPtr scan_job(const Bytes& disk, const std::vector<Found>& files, std::string target = "/dev/sdz") {
    JobPtr job = service.new_job(JobKind::Scan, target, std::make_shared<MemorySource>(disk));
    std::lock_guard lk(job->mutex);
    for (const auto& f : files) job->inner.found.add(f);
    return job;
  }

  Json wait_done(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      Json st = dispatch(service, "status", Json{{"job", id}});
      if (st["status"] != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }

  // The actions of the audit trail, which must verify.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    if (!fs::exists(dir / "auditoria.jsonl")) return out;
    EXPECT_TRUE(audit_verify(dir / "auditoria.jsonl").intact);
    std::string text = test::read_text(dir / "auditoria.jsonl");
    for (size_t at = 0; at < text.size();) {
      size_t eol = text.find('\n', at);
      Json line = Json::parse(text.substr(at, eol - at));
      out.push_back(line["action"]);
      details.push_back(line["detail"]);
      at = eol + 1;
    }
    return out;
  }

  test::TempDir dir;
  Service service;
  std::vector<Json> details;
};

TEST_F(RecoverJob, ChosenByIdsEndsDoneWithItsReportKept) {
  const Bytes disk = test::random_bytes(1 << 20, 11);
  JobPtr scan = scan_job(disk, {found_at(3, "x.jpg", 0, 5000), found_at(4, "y.jpg", 8192, 7000, "a/b"),
                                found_at(5, "z.jpg", 20000, 100)});
  const fs::path dest = dir / "dest";
  Json answer = dispatch(service, "recover_start",
                         Json{{"job", scan->id}, {"dest", dest.string()}, {"ids", {4, 99, 3, 4}}, {"layout", "pastas"}});
  ASSERT_EQ(answer.size(), 1u);
  const std::string id = answer["job"];
  Json st = wait_done(id);
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["kind"], "recover");
  EXPECT_EQ(st["target"], dest.string());
  EXPECT_EQ(st["progress"], (Json{{"phase", "Recuperando (19000 bytes)"}, {"done", 3}, {"total", 3}}));
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_TRUE(st["elapsed"].is_number());

  const Json& report = st["report"];
  ASSERT_EQ(report["recovered"].size(), 3u);
  EXPECT_EQ(report["recovered"][0]["path"], "Recuperados/a/b/y.jpg");
  EXPECT_EQ(report["recovered"][1]["path"], "Fotos/x.jpg");
  EXPECT_EQ(report["recovered"][2]["path"], "Recuperados/a/b/y (1).jpg");
  EXPECT_EQ(report["total_bytes"], 19000u);
  EXPECT_EQ(report["destination"], dest.string());
  for (const auto& rf : report["recovered"]) {
    SCOPED_TRACE(rf["path"].get<std::string>());
    const Found* f;
    {
      std::lock_guard lk(scan->mutex);
      f = scan->inner.found.find(rf["id"]);
    }
    const uint64_t at = std::get<DataLoc::Extents>(f->data.v).extents[0].offset;
    Bytes want(disk.begin() + static_cast<std::ptrdiff_t>(at), disk.begin() + static_cast<std::ptrdiff_t>(at + f->size));
    EXPECT_EQ(test::read_file(dest / rf["path"].get<std::string>()), want);
    MultiHasher h;
    h.update(want);
    EXPECT_EQ(rf["sha256"], h.finish().sha256);
  }
  {
    std::lock_guard lk(scan->mutex);
    ASSERT_EQ(scan->inner.recoveries.size(), 1u);
    EXPECT_EQ(encode_value(scan->inner.recoveries[0]), report);
  }
  EXPECT_EQ(actions(), (std::vector<std::string>{"recover.start", "recover.finish"}));
  EXPECT_EQ(details[0], (Json{{"scan_job", scan->id},
                              {"source", "/dev/sdz"},
                              {"destination", dest.string()},
                              {"files", 3},
                              {"bytes", 19000}}));
  EXPECT_EQ(details[1], (Json{{"scan_job", scan->id},
                              {"destination", dest.string()},
                              {"recovered", 3},
                              {"failed", 0},
                              {"skipped", 0},
                              {"bytes", 19000},
                              {"cancelled", false},
                              {"manifest", "zelto-manifesto.json"}}));
  EXPECT_EQ(st["manifest"], "zelto-manifesto.json");
  // The journal names the scan's source path.
  EXPECT_NE(test::read_text(dest / "zelto-diario.jsonl").find(R"({"source":"/dev/sdz","id":4,)"), std::string::npos);

  // A second recovery of every file into the same place skips what is there.
  Json again = wait_done(dispatch(service, "recover_start",
                                  Json{{"job", scan->id}, {"dest", dest.string()}, {"ids", nullptr}})["job"]);
  EXPECT_EQ(again["report"]["skipped"], 2u);
  EXPECT_EQ(again["report"]["recovered"].size(), 3u);
  std::lock_guard lk(scan->mutex);
  EXPECT_EQ(scan->inner.recoveries.size(), 2u);
}

TEST_F(RecoverJob, SelectionBeatsIdsWhichBeatTheFilter) {
  const Bytes disk = test::random_bytes(1 << 20, 5);
  Found doc = found_at(4, "d.pdf", 40000, 300, "docs");
  doc.category = Category::Document;
  Found carved = found_at(6, "c.jpg", 60000, 400);
  carved.origin = Origin::Carved;
  JobPtr scan = scan_job(disk, {found_at(1, "x.jpg", 0, 100, "fotos/2019/a"), found_at(2, "y.jpg", 10000, 200, "fotos/2019"),
                                found_at(3, "z.jpg", 20000, 150, "fotos/2020"), doc, carved});
  struct Case {
    const char* name;
    Json params;
    std::vector<std::string> paths;
  };
  const Json selection = {{"folders", {"/fotos/2019/"}}, {"ids", {4}}, {"exclude", {2}}};
  const Json filter = {{"category", "document"}, {"limit", 1}, {"offset", 3}, {"sort", "size"}};
  const std::vector<Case> cases = {
      {"a selection: below its folder's name, ids alone at the top",
       Json{{"selection", selection}, {"ids", {3}}, {"filter", filter}, {"layout", "plano"}},
       {"2019/a/x.jpg", "d.pdf"}},
      {"the results root and the carved folder", Json{{"selection", {{"folders", {"", "@carved"}}}}},
       {"fotos/2019/a/x.jpg", "fotos/2019/y.jpg", "fotos/2020/z.jpg", "docs/d.pdf", "Por assinatura/c.jpg"}},
      {"ids win over a filter", Json{{"ids", {3, 1}}, {"filter", filter}, {"layout", "plano"}}, {"z.jpg", "x.jpg"}},
      {"a filter: every passing file, its page and order ignored", Json{{"filter", filter}, {"layout", "tipo"}},
       {"Documentos/d.pdf"}},
      {"null counts as absent", Json{{"selection", nullptr}, {"ids", nullptr}, {"filter", nullptr}, {"layout", "plano"}},
       {"x.jpg", "y.jpg", "z.jpg", "d.pdf", "c.jpg"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = c.params;
    params["job"] = scan->id;
    params["dest"] = (dir / ("dest" + std::to_string(n++))).string();
    Json st = wait_done(dispatch(service, "recover_start", params)["job"]);
    ASSERT_EQ(st["status"], "done") << st.dump();
    std::vector<std::string> paths;
    for (const auto& f : st["report"]["recovered"]) paths.push_back(f["path"]);
    EXPECT_EQ(paths, c.paths);
  }
  EXPECT_EQ(test::error_of([&] {
              dispatch(service, "recover_start",
                       Json{{"job", scan->id}, {"dest", (dir / "none").string()}, {"filter", {{"category", "audio"}}}});
            }),
            "nenhum arquivo selecionado");
}

TEST_F(RecoverJob, RefusalsBeforeTheJobExists) {
  const Bytes disk(1 << 16, 1);
  JobPtr scan = scan_job(disk, {found_at(1, "a.jpg", 0, 100)});
  JobPtr gone = scan_job(disk, {found_at(1, "a.jpg", 0, 100)});
  gone->source.set(nullptr);
  JobPtr huge = scan_job(disk, {found_at(1, "a.jpg", 0, 1ull << 62)});

  // A source node standing for the disk that holds /dev/shm.
  struct stat shm;
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  ASSERT_EQ(::mknod((dir / "sdz").c_str(), S_IFBLK | 0600, shm.st_dev), 0)
      << "this test makes a device node and runs as root (as CI does): " << std::strerror(errno);
  JobPtr on_shm = scan_job(disk, {found_at(1, "a.jpg", 0, 100)}, (dir / "sdz").string());
  char tmpl[] = "/dev/shm/zelto-recover-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path shm_dest = fs::path(tmpl) / "recup";

  const std::string dest = (dir / "dest").string();
  struct Case {
    const char* name;
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {"unknown job", Json{{"job", "j99"}, {"dest", dest}}, "job j99 não existe"},
      {"no job", Json{{"dest", dest}}, "parâmetro 'job' ausente"},
      {"no destination", Json{{"job", scan->id}}, "parâmetro 'dest' ausente"},
      {"ids that do not decode come first", Json{{"ids", "1"}}, "JSON inválido: invalid type: string \"1\", expected a sequence"},
      {"selection that does not decode", Json{{"job", scan->id}, {"dest", dest}, {"selection", {{"ids", {-1}}}}},
       "JSON inválido: invalid value: integer `-1`, expected u64"},
      {"source gone", Json{{"job", gone->id}, {"dest", dest}},
       "A origem desta sessão não está disponível. Reconecte o disco ou escolha a origem para pré-visualizar e "
       "recuperar."},
      {"only unknown ids", Json{{"job", scan->id}, {"dest", dest}, {"ids", {7, 8}}}, "nenhum arquivo selecionado"},
      {"an empty list of ids", Json{{"job", scan->id}, {"dest", dest}, {"ids", Json::array()}},
       "nenhum arquivo selecionado"},
      {"not enough space", Json{{"job", huge->id}, {"dest", dest}},
       "Espaço insuficiente no destino: os arquivos somam 4194304.0 TB e há " + human_size(*free_space(dest)) +
           " livres; a recuperação precisa de 64.0 MB de margem além dos arquivos. Escolha outro disco ou recupere "
           "menos arquivos."},
      // /proc has no room to count and takes no folders: the reason is the
      // system's, never a space refusal of "0 B livres".
      {"a destination where nothing can be made", Json{{"job", scan->id}, {"dest", "/proc/zelto-recuperados"}},
       "erro de E/S: No such file or directory (os error 2)"},
      {"destination on the examined disk", Json{{"job", on_shm->id}, {"dest", shm_dest.string()}},
       "O destino " + shm_dest.string() + " fica em /dev/shm (montado a partir da origem " + (dir / "sdz").string() +
           "). Escolha outro disco para não sobrescrever dados recuperáveis."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = test::error_of([&] { dispatch(service, "recover_start", c.params); });
    if (std::string_view(c.name) == "not enough space") {
      // Other programs write to the same disk meanwhile: the free figure is
      // the one moment's, the rest of the text exact.
      const std::string head = "Espaço insuficiente no destino: os arquivos somam 4194304.0 TB e há ";
      const std::string tail =
          " livres; a recuperação precisa de 64.0 MB de margem além dos arquivos. Escolha outro disco ou recupere "
          "menos arquivos.";
      EXPECT_TRUE(got.starts_with(head) && got.ends_with(tail) && got.size() > head.size() + tail.size()) << got;
      continue;
    }
    EXPECT_EQ(got, c.error);
  }
  fs::remove_all(tmpl);
  // No recovery job was made and nothing was audited.
  EXPECT_EQ(test::error_of([&] { dispatch(service, "status", Json{{"job", "j5"}}); }), "job j5 não existe");
  EXPECT_EQ(actions(), std::vector<std::string>{});
}

// The leftovers a killed recovery left in the folders this one writes are
// removed, and the job says how many.
TEST_F(RecoverJob, RemovedLeftoversAreAmongTheJobsWarnings) {
  const Bytes disk = test::random_bytes(1 << 20, 9);
  JobPtr scan = scan_job(disk, {found_at(3, "x.jpg", 0, 5000)});
  const fs::path dest = dir / "dest";
  test::write_text(dest / "Fotos/.zelto-parcial-00000000000000ff", "cut short");
  Json st = wait_done(dispatch(service, "recover_start",
                               Json{{"job", scan->id}, {"dest", dest.string()}, {"layout", "tipo"}})["job"]);
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["warnings"], Json::array({leftovers_warning(1)}));
  EXPECT_FALSE(fs::exists(dest / "Fotos/.zelto-parcial-00000000000000ff"));
  EXPECT_EQ(st["report"]["recovered"][0]["path"], "Fotos/x.jpg");
}

// The line a command prints, or "" when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    if (::pclose(p) != 0) out.clear();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An image file attached as a loop device, formatted and mounted: after a
// scan of the image, a recovery into that mount (named straight, or through
// a link to a folder not yet made there) is refused before anything is
// written there, and the image keeps its digest.
TEST_F(RecoverJob, AnImageMountedThroughALoopDeviceIsTheExaminedDisk) {
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount", "sha256sum"}) test::require_tool(tool);
  if (::geteuid() != 0) GTEST_SKIP() << "attaching and mounting a loop device needs root";
  // Large enough that the space check (the files and 64 MiB) passes on it.
  const fs::path image = dir / "cartao.img";
  test::run("truncate -s 100M '" + image.string() + "'");
  const std::string loop = output_of("losetup -f --show '" + image.string() + "'");
  if (loop.empty()) GTEST_SKIP() << "the machine offers no loop device";
  const fs::path mnt = dir / "montado";
  fs::create_directories(mnt);
  struct Detach {
    std::string loop;
    fs::path mnt;
    bool mounted = false;
    ~Detach() {
      if (mounted) std::system(("umount '" + mnt.string() + "'").c_str());
      std::system(("losetup -d " + loop).c_str());
    }
  } detach{loop, mnt};
  // No background initialisation: the image changes only when written to.
  test::run("mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 " + loop);
  if (output_of("mount " + loop + " '" + mnt.string() + "' && echo ok") != "ok")
    GTEST_SKIP() << "loop devices cannot be mounted here";
  detach.mounted = true;
  const Bytes photo = test::jpeg_file(40000);
  test::write_file(mnt / "foto.jpg", photo);
  test::run("sync");
  const std::string digest = test::run("sha256sum '" + image.string() + "'");

  // The photo is a live file of an ext4 volume: its reader lists deleted
  // files only and hands carving the free blocks alone, so the allocated
  // space is carved too to have a file to recover.
  const std::string scan =
      dispatch(service, "scan_start",
               Json{{"path", image.string()}, {"options", {{"mode", "deep"}, {"include_allocated", true}}}})["job"];
  Json scanned = wait_done(scan);
  ASSERT_EQ(scanned["status"], "done") << scanned.dump();
  ASSERT_GT(scanned["found"].get<uint64_t>(), 0u);

  const fs::path dest = mnt / "recuperados";
  const fs::path where = fs::canonical(mnt);
  EXPECT_EQ(test::error_of([&] {
              dispatch(service, "recover_start", Json{{"job", scan}, {"dest", dest.string()}});
            }),
            "O destino " + (where / "recuperados").string() + " fica em " + where.string() +
                " (montado a partir da origem " + image.string() +
                "). Escolha outro disco para não sobrescrever dados recuperáveis.");
  EXPECT_FALSE(fs::exists(dest));
  // Nor through a link that leads to a folder not yet made there: the
  // folder is judged where the link leads, before it is made.
  fs::create_symlink(mnt / "nova", dir / "atalho");
  EXPECT_EQ(test::error_of([&] {
              dispatch(service, "recover_start", Json{{"job", scan}, {"dest", (dir / "atalho").string()}});
            }),
            "O destino " + (where / "nova").string() + " fica em " + where.string() + " (montado a partir da origem " +
                image.string() + "). Escolha outro disco para não sobrescrever dados recuperáveis.");
  EXPECT_FALSE(fs::exists(mnt / "nova"));
  test::run("sync");
  EXPECT_EQ(test::run("sha256sum '" + image.string() + "'"), digest);

  // Elsewhere the same recovery runs.
  Json elsewhere = wait_done(dispatch(service, "recover_start",
                                      Json{{"job", scan}, {"dest", (dir / "fora").string()}})["job"]);
  EXPECT_EQ(elsewhere["status"], "done");
}

// Every disk a scan read is evidence, not only the one it was started on: a
// recovery into a mount of an assembly's other disk (straight, or through a
// bind mount of one of its folders), of a virtual disk's parent, or of the
// file behind a loop device that was scanned, is refused before anything is
// written, naming that disk; the disk keeps its digest.
TEST_F(RecoverJob, EveryDiskTheScanReadIsTheExaminedDisk) {
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount", "sha256sum", "qemu-img"}) test::require_tool(tool);
  if (::geteuid() != 0) GTEST_SKIP() << "attaching and mounting a loop device needs root";
  // An ext4 disk large enough that the space check (the files and 64 MiB)
  // passes on it, mounted through a loop device, one of its folders bound
  // elsewhere as well.
  // Messages name canonical paths.
  const fs::path base = fs::canonical(dir.path());
  const fs::path disk = base / "membro.img";
  test::run("truncate -s 100M '" + disk.string() + "'");
  test::run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 '" + disk.string() + "'");
  const test::LoopDevice mounted_loop(disk);
  if (!mounted_loop.attached()) GTEST_SKIP() << mounted_loop.why();
  const fs::path mnt = base / "montado", bound = base / "ligado";
  fs::create_directories(mnt);
  fs::create_directories(bound);
  struct Unmount {
    std::vector<fs::path> points;
    ~Unmount() {
      for (auto it = points.rbegin(); it != points.rend(); ++it) std::system(("umount '" + it->string() + "'").c_str());
    }
  } unmount;
  if (output_of("mount " + mounted_loop.path() + " '" + mnt.string() + "' && echo ok") != "ok")
    GTEST_SKIP() << "loop devices cannot be mounted here";
  unmount.points.push_back(mnt);
  fs::create_directories(mnt / "casos");
  test::run("mount --bind '" + (mnt / "casos").string() + "' '" + bound.string() + "'");
  unmount.points.push_back(bound);
  test::run("sync");
  const std::string digest = test::run("sha256sum '" + disk.string() + "'");

  // The scanned disks: a bare image with the ext4 disk as another disk of
  // its assembly; a QCOW2 image whose parent is the ext4 disk; a second loop
  // device over the ext4 disk's file.
  const fs::path scanned = dir / "varrido.img";
  test::run("truncate -s 1M '" + scanned.string() + "'");
  const fs::path overlay = dir / "filho.qcow2";
  test::run("qemu-img create -q -f qcow2 -b '" + disk.string() + "' -F raw '" + overlay.string() + "'");
  const test::LoopDevice scanned_loop(disk);
  ASSERT_TRUE(scanned_loop.attached()) << scanned_loop.why();

  struct Case {
    const char* name;
    std::string path;
    Json assembly;
  };
  const Case cases[] = {
      {"another disk of the assembly", scanned.string(), Json{{"members", {disk.string()}}}},
      {"the parent of a virtual disk", overlay.string(), Json::object()},
      {"the file behind a scanned loop device", scanned_loop.path(), Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scan = dispatch(service, "scan_start",
                                      Json{{"path", c.path}, {"options", {{"mode", "quick"}, {"assembly", c.assembly}}}})["job"];
    ASSERT_EQ(wait_done(scan)["status"], "done");
    {
      // What the scan found plays no part: one file to recover.
      JobPtr job = service.get_job(scan);
      std::lock_guard lk(job->mutex);
      job->inner.found.add(found_at(1, "a.jpg", 0, 4096));
    }
    for (const fs::path& where : {mnt, bound}) {
      const fs::path dest = where / "recuperados";
      EXPECT_EQ(test::error_of([&] {
                  dispatch(service, "recover_start", Json{{"job", scan}, {"dest", dest.string()}});
                }),
                "O destino " + dest.string() + " fica em " + where.string() + " (montado a partir da origem " +
                    disk.string() + "). Escolha outro disco para não sobrescrever dados recuperáveis.")
          << where;
      EXPECT_FALSE(fs::exists(dest));
    }
    // Elsewhere the same recovery runs.
    const fs::path elsewhere = dir / (std::string("fora-") + std::to_string(&c - cases));
    EXPECT_EQ(wait_done(dispatch(service, "recover_start",
                                 Json{{"job", scan}, {"dest", elsewhere.string()}})["job"])["status"],
              "done");
  }
  test::run("sync");
  EXPECT_EQ(test::run("sha256sum '" + disk.string() + "'"), digest);

  // A key file is read for its secret, not examined: a scan that read one
  // kept on that disk may recover there.
  test::write_text(mnt / "casos" / "chave.key", "segredo");
  const std::string keyed =
      dispatch(service, "scan_start",
               Json{{"path", scanned.string()},
                    {"options",
                     {{"mode", "quick"},
                      {"assembly", {{"secrets", {{{"kind", "keyfile"}, {"path", (mnt / "casos" / "chave.key").string()}}}}}}}}})["job"];
  ASSERT_EQ(wait_done(keyed)["status"], "done");
  {
    JobPtr job = service.get_job(keyed);
    std::lock_guard lk(job->mutex);
    job->inner.found.add(found_at(1, "a.jpg", 0, 4096));
  }
  EXPECT_EQ(wait_done(dispatch(service, "recover_start",
                               Json{{"job", keyed}, {"dest", (bound / "recuperados").string()}})["job"])["status"],
            "done");
}

TEST_F(RecoverJob, StopEndsItStoppedWithTheManifestWritten) {
  const Bytes disk = test::random_bytes(1 << 20, 3);
  JobPtr scan = service.new_job(JobKind::Scan, "/dev/sdz", std::make_shared<SlowSource>(disk));
  {
    std::lock_guard lk(scan->mutex);
    for (uint64_t i = 0; i < 200; ++i) scan->inner.found.add(found_at(i, std::to_string(i) + ".jpg", i * 4096, 4096));
  }
  const fs::path dest = dir / "dest";
  const std::string id = dispatch(service, "recover_start", Json{{"job", scan->id}, {"dest", dest.string()}})["job"];
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dispatch(service, "job_stop", Json{{"job", id}});
  Json st = wait_done(id);
  EXPECT_EQ(st["status"], "stopped");
  EXPECT_EQ(st["report"]["cancelled"], true);
  EXPECT_LT(st["report"]["recovered"].size(), 200u);
  EXPECT_EQ(st["progress"]["done"], 200u);
  Json manifest = Json::parse(test::read_text(dest / "zelto-manifesto.json"));
  EXPECT_EQ(manifest["relatorio"], st["report"]);
  EXPECT_EQ(actions(), (std::vector<std::string>{"recover.start", "recover.finish"}));
  EXPECT_EQ(details[1]["cancelled"], true);
  // Stopping an ended job changes nothing.
  dispatch(service, "job_stop", Json{{"job", id}});
  EXPECT_EQ(dispatch(service, "status", Json{{"job", id}})["status"], "stopped");
}

// A manifest that cannot be written does not lose the run: the files written
// are in the job's report, in the scan's recoveries and in the closing audit
// entry, and a warning says why the manifest is missing.
TEST_F(RecoverJob, AManifestThatCannotBeWrittenKeepsTheReport) {
  JobPtr scan = scan_job(Bytes(4096, 2), {found_at(1, "a.jpg", 0, 100)});
  const fs::path dest = dir / "dest";
  // The top of the destination takes no new file; its folder Fotos does.
  ASSERT_EQ(::geteuid(), 0u) << "bind mounts need root (as CI has)";
  test::MountStack mounts;
  mounts.read_only_top(dest, "Fotos");
  Json st = wait_done(dispatch(service, "recover_start", Json{{"job", scan->id}, {"dest", dest.string()}})["job"]);
  EXPECT_EQ(st["status"], "done");
  ASSERT_EQ(st["report"]["recovered"].size(), 1u);
  EXPECT_EQ(st["report"]["recovered"][0]["path"], "Fotos/a.jpg");
  EXPECT_TRUE(st["manifest"].is_null());
  ASSERT_EQ(st["warnings"].size(), 1u);
  EXPECT_NE(st["warnings"][0].get<std::string>().find("não pôde ser gravado (erro de E/S: Read-only file system (os "
                                                      "error 30))"),
            std::string::npos)
      << st["warnings"];
  EXPECT_EQ(actions(), (std::vector<std::string>{"recover.start", "recover.finish"}));
  EXPECT_EQ(details[1]["recovered"], 1);
  std::lock_guard lk(scan->mutex);
  EXPECT_EQ(scan->inner.recoveries.size(), 1u);
}

// The desktop notice goes out for a recovery that ran at least 8 whole
// seconds and was not cancelled, with its recovered count and destination;
// a quick one and a cancelled one send nothing.
TEST_F(RecoverJob, NoticeOnlyForALongRecoveryThatWasNotCancelled) {
  std::mutex m;
  std::vector<std::tuple<std::string, uint64_t, std::string>> notices;
  service.notify_recovery_finished = [&](const JobPtr& job, uint64_t n, const std::string& dest) {
    std::lock_guard lk(m);
    notices.emplace_back(job->id, n, dest);
  };
  const Bytes disk = test::random_bytes(64 << 10, 9);
  auto gated_scan = [&](std::shared_ptr<test::GatedSource> gate) {
    JobPtr scan = service.new_job(JobKind::Scan, "/dev/sdz", gate);
    std::lock_guard lk(scan->mutex);
    for (uint64_t i = 0; i < 3; ++i) scan->inner.found.add(found_at(i, std::to_string(i) + ".jpg", i * 8192, 5000));
    return scan;
  };
  auto long_gate = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(disk), 8192, 8193);
  auto cancel_gate = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(disk), 8192, 8193);
  JobPtr long_scan = gated_scan(long_gate);
  JobPtr cancel_scan = gated_scan(cancel_gate);
  JobPtr quick_scan = scan_job(disk, {found_at(1, "q.jpg", 0, 100)});

  const std::string long_id =
      dispatch(service, "recover_start", Json{{"job", long_scan->id}, {"dest", (dir / "longa").string()}})["job"];
  // The long recovery's time counts from its job's creation, which is done
  // once recover_start has answered.
  const auto begun = std::chrono::steady_clock::now();
  const std::string cancel_id =
      dispatch(service, "recover_start", Json{{"job", cancel_scan->id}, {"dest", (dir / "parada").string()}})["job"];
  EXPECT_EQ(wait_done(dispatch(service, "recover_start",
                               Json{{"job", quick_scan->id}, {"dest", (dir / "rapida").string()}})["job"])["status"],
            "done");
  long_gate->wait_reached();
  cancel_gate->wait_reached();
  std::this_thread::sleep_until(begun + std::chrono::milliseconds(8100));
  dispatch(service, "job_stop", Json{{"job", cancel_id}});
  long_gate->open();
  cancel_gate->open();
  EXPECT_EQ(wait_done(long_id)["status"], "done");
  EXPECT_EQ(wait_done(cancel_id)["status"], "stopped");
  std::lock_guard lk(m);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::make_tuple(long_id, uint64_t{3}, (dir / "longa").string()));
}

// Two recoveries into one folder: at once, the second is refused while the
// first writes there (by the same path or another naming the folder); in
// turn, the second writes a manifest of its own beside the first's. Every
// file on disk is then listed with its hash in a manifest whose signature
// verifies.
TEST_F(RecoverJob, TwoRecoveriesIntoOneFolderKeepEveryFileInASignedManifest) {
  test::require_tool("sha256sum");
  test::write_text(dir / "key", "zelto-ed25519-seed-v1\n" + std::string(63, '1') + "2\n");
  setenv("ZELTO_SIGNING_KEY", (dir / "key").c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("ZELTO_SIGNING_KEY"); }
  } unset;
  const Bytes disk = test::random_bytes(1 << 20, 21);
  auto gate = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(disk), 2 * 8192, 2 * 8192 + 1);
  JobPtr slow = service.new_job(JobKind::Scan, "/dev/sdz", gate);
  {
    std::lock_guard lk(slow->mutex);
    for (uint64_t i = 0; i < 5; ++i) slow->inner.found.add(found_at(i, std::to_string(i) + ".jpg", i * 8192, 5000));
  }
  JobPtr other = scan_job(disk, {found_at(1, "0.jpg", 100000, 3000), found_at(2, "b.jpg", 200000, 4000),
                                 found_at(3, "c.jpg", 300000, 6000)});
  const fs::path dest = dir / "dest";
  const std::string first =
      dispatch(service, "recover_start", Json{{"job", slow->id}, {"dest", dest.string()}})["job"];
  gate->wait_reached();
  fs::create_directory_symlink(dest, dir / "atalho");
  for (const fs::path& p : {dest, dir / "atalho"}) {
    EXPECT_EQ(test::error_of([&] {
                dispatch(service, "recover_start", Json{{"job", other->id}, {"dest", p.string()}});
              }),
              destination_busy_text(p));
  }
  gate->open();
  const Json one = wait_done(first);
  EXPECT_EQ(one["status"], "done");
  EXPECT_EQ(one["manifest"], "zelto-manifesto.json");
  const Json two =
      wait_done(dispatch(service, "recover_start", Json{{"job", other->id}, {"dest", dest.string()}})["job"]);
  EXPECT_EQ(two["status"], "done");
  EXPECT_EQ(two["manifest"], "zelto-manifesto-2.json");
  EXPECT_EQ(two["report"]["recovered"][0]["path"], "Fotos/0 (1).jpg");

  size_t manifests = 0;
  const auto listed = test::listed_in_manifests(dest, manifests);
  EXPECT_EQ(manifests, 2u);
  const auto on_disk = test::recovered_on_disk(dest);
  EXPECT_EQ(on_disk.size(), 8u);
  EXPECT_EQ(listed, on_disk);
  // Only the two that ran were recorded.
  EXPECT_EQ(actions(), (std::vector<std::string>{"recover.start", "sign", "recover.finish", "recover.start", "sign",
                                                 "recover.finish"}));
}

// A recovery in which every write failed ends in error with the system's
// reason, its report kept; one in which some failed ends done with each
// failure and its reason in the report, and names the manifest it wrote.
TEST_F(RecoverJob, WriteFailuresSayHowManyAndWhy) {
  const Bytes disk = test::random_bytes(1 << 16, 4);
  Found doc = found_at(2, "d.pdf", 8192, 3000);
  doc.category = Category::Document;
  Found past_end = found_at(3, "grande.pdf", 60000, 100000);
  past_end.category = Category::Document;
  JobPtr scan = scan_job(disk, {found_at(1, "a.jpg", 0, 5000), doc, past_end});

  // /proc takes no new file or folder.
  const Json none = wait_done(dispatch(service, "recover_start", Json{{"job", scan->id}, {"dest", "/proc"}})["job"]);
  EXPECT_EQ(none["status"], "error");
  EXPECT_EQ(none["error"], "Nenhum dos 3 arquivos pôde ser gravado em /proc: No such file or directory (os error 2).");
  EXPECT_EQ(none["report"]["failed"].size(), 3u);
  EXPECT_EQ(none["report"]["recovered"], Json::array());
  EXPECT_TRUE(none["manifest"].is_null());
  ASSERT_EQ(none["warnings"].size(), 1u);
  EXPECT_TRUE(none["warnings"][0].get<std::string>().starts_with("O manifesto /proc/zelto-manifesto.json não pôde ser "
                                                                 "gravado"))
      << none["warnings"];

  // A file where the photos' folder should be, and a file past the end of
  // the source: the document alone is written.
  const fs::path dest = dir / "dest";
  test::write_text(dest / "Fotos", "não é uma pasta");
  const Json some = wait_done(dispatch(service, "recover_start", Json{{"job", scan->id}, {"dest", dest.string()}})["job"]);
  EXPECT_EQ(some["status"], "done");
  EXPECT_TRUE(some["error"].is_null());
  EXPECT_EQ(some["report"]["failed"],
            Json::parse(R"j([[1,"Not a directory (os error 20)"],[3,"leitura além do fim da origem"]])j"));
  ASSERT_EQ(some["report"]["recovered"].size(), 1u);
  EXPECT_EQ(some["report"]["recovered"][0]["path"], "Documentos/d.pdf");
  EXPECT_EQ(some["manifest"], "zelto-manifesto.json");
  EXPECT_EQ(Json::parse(test::read_text(dest / "zelto-manifesto.json"))["relatorio"], some["report"]);
  EXPECT_EQ(some["warnings"], Json::array());

  // Both ends are in the trail and among the scan's recoveries.
  EXPECT_EQ(actions(), (std::vector<std::string>{"recover.start", "recover.finish", "recover.start", "recover.finish"}));
  EXPECT_EQ(details[1]["error"], none["error"]);
  EXPECT_EQ(details[1]["failed"], 3);
  EXPECT_FALSE(details[3].contains("error"));
  EXPECT_EQ(details[3]["manifest"], "zelto-manifesto.json");
  std::lock_guard lk(scan->mutex);
  EXPECT_EQ(scan->inner.recoveries.size(), 2u);
}

// The destination renamed while the recovery runs and a link put in its
// place, pointing into a kernel mount of the disk being examined: nothing
// reaches the examined disk (its image keeps its digest), the job ends in
// error saying the destination changed and where the files are, and the
// manifest there lists exactly what was written.
TEST_F(RecoverJob, ADestinationSwappedIntoTheEvidenceMidRunWritesNothingThere) {
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount", "sha256sum"}) test::require_tool(tool);
  ASSERT_EQ(::geteuid(), 0u) << "attaching and mounting a loop device needs root (as CI has)";
  const fs::path base = fs::canonical(dir.path());
  const fs::path image = base / "cartao.img";
  test::run("truncate -s 16M " + test::shell_quoted(image));
  test::run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + test::shell_quoted(image));
  const test::LoopDevice loop(image);
  ASSERT_TRUE(loop.attached()) << loop.why();
  const fs::path mnt = base / "evidencia";
  fs::create_directories(mnt);
  test::MountStack mounts;
  mounts.mount(loop.path(), mnt);
  test::run("sync");
  const std::string digest = test::run("sha256sum " + test::shell_quoted(image));

  // The scan of that image, its found files read from memory behind a gate
  // at the third file.
  const Bytes disk = test::random_bytes(1 << 20, 8);
  auto gate = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(disk), 2 * 8192, 2 * 8192 + 1);
  JobPtr scan = service.new_job(JobKind::Scan, image.string(), gate);
  {
    std::lock_guard lk(scan->mutex);
    for (uint64_t i = 0; i < 6; ++i) scan->inner.found.add(found_at(i, std::to_string(i) + ".jpg", i * 8192, 5000));
  }
  const fs::path dest = base / "dest", moved = base / "movido";
  const std::string id = dispatch(service, "recover_start", Json{{"job", scan->id}, {"dest", dest.string()}})["job"];
  gate->wait_reached();
  fs::rename(dest, moved);
  fs::create_directory_symlink(mnt, dest);
  gate->open();
  const Json st = wait_done(id);
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], destination_changed_text(dest, moved));
  EXPECT_EQ(st["report"]["cancelled"], true);
  EXPECT_EQ(st["report"]["recovered"].size(), 3u);
  EXPECT_EQ(st["manifest"], "zelto-manifesto.json");

  // Nothing reached the examined disk (its digest is taken before the mount
  // is listed, which updates a folder's access time).
  test::run("sync");
  EXPECT_EQ(test::run("sha256sum " + test::shell_quoted(image)), digest);
  std::vector<std::string> on_evidence;
  for (const auto& e : fs::directory_iterator(mnt)) on_evidence.push_back(e.path().filename().string());
  EXPECT_EQ(on_evidence, std::vector<std::string>{"lost+found"});
  size_t manifests = 0;
  const auto listed = test::listed_in_manifests(moved, manifests, false);
  EXPECT_EQ(manifests, 1u);
  EXPECT_EQ(listed, test::recovered_on_disk(moved));
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(actions(), (std::vector<std::string>{"recover.start", "recover.finish"}));
  EXPECT_EQ(details[1]["error"], st["error"]);
}

TEST(RecoverLayoutWords, ExactWordsOnly) {
  struct Case {
    Json value;
    RecoverLayout want;
  };
  const Case cases[] = {
      {"folders", RecoverLayout::Folders}, {"pastas", RecoverLayout::Folders}, {"type", RecoverLayout::Type},
      {"tipo", RecoverLayout::Type},       {"date", RecoverLayout::Date},      {"data", RecoverLayout::Date},
      {"flat", RecoverLayout::Flat},       {"plano", RecoverLayout::Flat},     {"Tipo", RecoverLayout::Folders},
      {"FLAT", RecoverLayout::Folders},    {3, RecoverLayout::Folders},        {nullptr, RecoverLayout::Folders},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_layout(&c.value), c.want) << c.value.dump();
  EXPECT_EQ(parse_layout(nullptr), RecoverLayout::Folders);
}

TEST(RecoverSpace, SixtyFourMebibytesToSpare) {
  constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  const auto refusal = [](const std::string& total, const std::string& free) {
    return "Espaço insuficiente no destino: os arquivos somam " + total + " e há " + free +
           " livres; a recuperação precisa de 64.0 MB de margem além dos arquivos. Escolha outro disco ou recupere "
           "menos arquivos.";
  };
  struct Case {
    uint64_t total;
    std::optional<uint64_t> free;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {10 * GiB, 10 * GiB + 63 * MiB, refusal("10.0 GB", "10.1 GB")},
      {10 * GiB, 10 * GiB + 64 * MiB, std::nullopt},
      {100, std::nullopt, std::nullopt},
      {100, 1000, refusal("100 B", "1000 B")},
      // Files that fit the free space alone: the margin refused them.
      {9011, 13212057, refusal("8.8 KB", "12.6 MB")},
      {UINT64_MAX, UINT64_MAX, std::nullopt},
      {UINT64_MAX - 10, UINT64_MAX - 1, refusal("16777216.0 TB", "16777216.0 TB")},
  };
  for (const auto& c : cases) EXPECT_EQ(space_refusal(c.total, c.free), c.refusal) << c.total;
}

}  // namespace
}  // namespace zelto
