/*
 * Checks how a saved scan job gets its disk back: session_reconnect looks for it alone,
 * session_relink takes a path from the user, and session_candidates ranks the machine's disks.
 * Jobs start without an open source, holding just the paths, size and fingerprint a session may
 * have kept. Image files serve as disks, and the fake machine assigned to service.system_paths
 * decides which devices can be seen. Contents a and c have equal size but different bytes, so size
 * and fingerprint can be tested apart.
 */
#include "service/reconnect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "service/dispatch.hpp"
#include "open/open.hpp"
#include "support/fake_sysfs.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
constexpr uint64_t kSize = 3 << 20;  // first and last MiB apart: the whole disk counts

// Disks of a fake machine whose nodes are image files.
struct Machine {
  test::FakeSysfs sys;
  // The size is given in 512-byte sectors, so 3 MiB is written as 6144. An unreadable disk is
  // listed with its size but gets no node, so opening it fails.
  void disk(const std::string& name, const Bytes& content, bool readable = true) {
    sys.add_disk(name, {{"size", std::to_string(content.size() / 512) + "\n"}}, {}, readable);
    if (readable) test::write_file(sys.root() / "dev" / name, content);
  }
};

class Reconnect : public ::testing::Test {
 protected:
  // Two images hold content a, one holds c of the same size and one is just 1 MiB. The reference
  // fingerprint is read from a.img, and the default machine has no disks.
  void SetUp() override {
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    a = test::random_bytes(kSize, 1);
    c = test::random_bytes(kSize, 2);
    test::write_file(dir / "a.img", a);
    test::write_file(dir / "copia.img", a);
    test::write_file(dir / "outro.img", c);
    test::write_file(dir / "pequeno.img", test::random_bytes(1 << 20, 3));
    fp_a = *source_fingerprint(*open_source((dir / "a.img").string()));
    service.system_paths = empty.sys.paths();
    // Replaces the enrichment with a counter, so the tests see whether it was started without
    // running it.
    service.scan_hooks.start_enrichment = [this](const JobPtr&) { ++enrichments; };
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  std::string p(const char* name) { return (dir / name).string(); }

  // A loaded-looking scan job: no open source yet.
  JobPtr job(const std::string& target, const std::string& source_path, std::optional<uint64_t> map_size,
             std::optional<std::string> fingerprint, ScanOptions options = {}, JobState state = JobState::Done) {
    // The source is null, and the layout is filled in only when a size is given, so a job without
    // one knows no disk size. Layout and state are written under the job's mutex.
    JobPtr j = service.new_job(JobKind::Scan, target, nullptr, std::move(options));
    j->source_path.set(source_path);
    j->fingerprint.set(std::move(fingerprint));
    std::lock_guard lk(j->mutex);
    if (map_size) j->inner.layout = DiskLayout{*map_size, "mbr", {}, {}, {}};
    j->state = state;
    return j;
  }

  test::TempDir dir;
  Bytes a, c;
  std::string fp_a;
  Machine empty;
  Service service;
  std::atomic<int> enrichments{0};
};

TEST_F(Reconnect, FindsTheJobsDiskByItsPathsOrAmongTheDisks) {
  Machine two;  // a copy of the disk and another disk of its size
  two.disk("sdb", a);
  two.disk("sdc", c);
  // Listed with the right size but not readable, so it can never be confirmed by its content.
  two.disk("sdd", a, false);
  Machine one;  // the disk alone
  one.disk("sdb", a);

  ScanOptions assembled;
  // With an extra partition the map describes an assembled space, whose size need not be the
  // disk's. That is why 12345 against 3145728 is no mismatch in that case.
  assembled.extra_parts = {PartInfo{}};
  ScanOptions raid;
  // The member does not exist, so the volumes cannot be rebuilt. The reconnect still succeeds and
  // reports it as a warning.
  raid.assembly.members = {"/nao/existe/membro.img"};
  const std::string gone = p("sumiu.img");
  const std::string gone_error = "Não foi possível abrir " + gone + ": No such file or directory (os error 2)";
  // An empty failure means success. The renamed slot is filled when the disk was found under a
  // device name the job did not have.
  struct Case {
    std::string name;
    const Machine* machine;
    std::string target, source_path;
    std::optional<uint64_t> map_size;
    std::optional<std::string> fingerprint;
    ScanOptions options;
    std::optional<std::string> failure, renamed;
    std::string path_after;  // the source-path slot after a success
    size_t warnings = 0;
  };
  // The job's own paths come before the machine's disks, so a.img is taken although /dev/sdb has
  // the same content. A fingerprint picks sdb from disks of equal size. With the size alone the
  // match must be unique: one such disk is taken, several are not. If nothing is found, the error
  // says either that the old name now holds another disk or why the target could not be opened.
  const Case cases[] = {
      {"attached under its old name", &two, p("a.img"), p("a.img"), kSize, fp_a, {}, {}, {}, p("a.img")},
      {"the stored path is gone, the target matches", &two, p("copia.img"), gone, kSize, fp_a, {}, {}, {},
       p("copia.img")},
      {"renamed: found by fingerprint", &two, gone, p("sumiu2.img"), kSize, fp_a, {}, {}, "/dev/sdb", "/dev/sdb"},
      {"another disk under the old name, no match anywhere", &empty, p("outro.img"), p("outro.img"), kSize, fp_a, {},
       p("outro.img") + " agora é outro disco", {}, ""},
      {"another disk under the old name, then found", &two, p("outro.img"), p("outro.img"), kSize, fp_a, {}, {},
       "/dev/sdb", "/dev/sdb"},
      {"size only: the one disk of that size", &one, gone, gone, kSize, {}, {}, {}, "/dev/sdb", "/dev/sdb"},
      {"size only: two disks of that size", &two, gone, gone, kSize, {}, {}, gone_error, {}, ""},
      {"neither map nor fingerprint: no search", &one, gone, p("sumiu2.img"), {}, {}, {}, gone_error, {}, ""},
      {"another size under the old name", &empty, p("pequeno.img"), p("pequeno.img"), kSize, {}, {},
       p("pequeno.img") + " agora é outro disco", {}, ""},
      {"an assembled space: the fingerprint decides", &empty, p("a.img"), p("a.img"), 12345, fp_a, assembled, {}, {},
       p("a.img")},
      {"a stack that cannot be rebuilt leaves a warning", &empty, p("a.img"), p("a.img"), kSize, fp_a, raid, {}, {},
       p("a.img"), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Changes what the service sees for this case; the machines outlive the loop.
    service.system_paths = k.machine->sys.paths();
    JobPtr j = job(k.target, k.source_path, k.map_size, k.fingerprint, k.options);
    const ReconnectOutcome got = session_reconnect(service, j);
    EXPECT_EQ(got.failure, k.failure);
    EXPECT_EQ(got.renamed, k.renamed);
    if (!k.failure) {
      ASSERT_TRUE(job_source(*j));
      EXPECT_EQ(job_source(*j)->size(), kSize);
      EXPECT_EQ(j->source_path.get(), k.path_after);
    } else {
      EXPECT_FALSE(job_source(*j));
      // A failure leaves the stored path as it was and opens no source.
      EXPECT_EQ(j->source_path.get(), k.source_path);
    }
    std::lock_guard lk(j->mutex);
    EXPECT_EQ(j->inner.warnings.size(), k.warnings);
    if (k.warnings)
      EXPECT_EQ(j->inner.warnings[0],
                "Os volumes desta varredura não puderam ser montados de novo sobre a origem (/nao/existe/membro.img: "
                "No such file or directory (os error 2)); ela é lida sem eles.");
  }

  // Through the request: a renamed disk answers its new name; a failure is the request's error.
  service.system_paths = two.sys.paths();
  JobPtr j = job(gone, gone, kSize, fp_a);
  EXPECT_EQ(dispatch(service, "session_reconnect", Json{{"job", j->id}}), (Json{{"renamed", "/dev/sdb"}}));
  JobPtr here = job(p("a.img"), p("a.img"), kSize, fp_a);
  EXPECT_EQ(dispatch(service, "session_reconnect", Json{{"job", here->id}}), (Json{{"renamed", nullptr}}));
  // With neither size nor fingerprint nothing could identify a disk, so the request ends with the
  // error of opening the target, although sdb is there.
  JobPtr lost = job(gone, gone, {}, {});
  EXPECT_EQ(test::error_of([&] { dispatch(service, "session_reconnect", Json{{"job", lost->id}}); }), gone_error);
  EXPECT_EQ(test::error_of([&] { dispatch(service, "session_reconnect", Json{{"job", "j99"}}); }), "job j99 não existe");
}

TEST_F(Reconnect, RelinkChecksSizeAndContentUnlessForced) {
  const std::string load_warning = "A origem /x não está disponível agora (...).";
  const std::string renamed_warning = "O disco foi reconhecido de novo como /dev/sdq (o nome mudou desde a varredura).";
  // Content a is expected, but the stored path is gone.
  JobPtr j = job(p("a.img"), p("sumiu.img"), kSize, fp_a);
  {
    std::lock_guard lk(j->mutex);
    // Two warnings concern where the source is and become outdated by a successful relink; the
    // middle one does not and must survive.
    j->inner.warnings = {load_warning, "outro aviso", renamed_warning};
  }
  // Returns the error text, or an empty string once the request has answered with an empty object.
  // A null force is left out of the parameters, so a missing value can be told from a wrong one.
  auto relink = [&](const JobPtr& job, const std::string& path, Json force = nullptr) {
    Json params{{"job", job->id}, {"path", path}};
    if (!force.is_null()) params["force"] = force;
    return test::error_of([&] { EXPECT_EQ(dispatch(service, "session_relink", params), Json::object()); });
  };
  EXPECT_EQ(relink(j, p("pequeno.img")),
            "Essa origem tem 1048576 bytes, mas a sessão foi feita sobre um disco de 3145728 bytes. Escolha o mesmo "
            "disco ou uma imagem dele.");
  EXPECT_EQ(relink(j, p("pequeno.img"), 1), relink(j, p("pequeno.img")));  // only true forces
  const std::string other_content =
      "O conteúdo inicial dessa origem é diferente do disco da sessão (outra tabela de partições ou outro disco). Se "
      "tem certeza, use a opção de usar assim mesmo.";
  // The size is right here, so the content check is what refuses it.
  EXPECT_EQ(relink(j, p("outro.img")), other_content);
  EXPECT_EQ(relink(j, p("sumiu.img")), "Não foi possível abrir " + p("sumiu.img") +
                                           ": No such file or directory (os error 2)");
  EXPECT_FALSE(job_source(*j));  // nothing changed by the failures
  EXPECT_EQ(enrichments, 0);

  EXPECT_EQ(relink(j, p("copia.img")), "");
  EXPECT_EQ(j->source_path.get(), p("copia.img"));
  EXPECT_EQ(job_source(*j)->size(), kSize);
  {
    std::lock_guard lk(j->mutex);
    EXPECT_EQ(j->inner.warnings, std::vector<std::string>{"outro aviso"});
  }
  EXPECT_EQ(enrichments, 1);  // a done job is enriched again

  // Forced onto another disk, the job keeps its fingerprint: a reconnect does
  // not accept that disk afterwards.
  JobPtr changed = job(p("outro.img"), p("outro.img"), kSize, fp_a, {}, JobState::Paused);
  // With force both checks are skipped, and the other disk is taken.
  EXPECT_EQ(relink(changed, p("outro.img"), true), "");
  EXPECT_EQ(changed->fingerprint.get(), fp_a);
  // The kept fingerprint is of content a, so the file at the same path is refused, and the current
  // machine has no disk to search.
  EXPECT_EQ(session_reconnect(service, changed).failure, p("outro.img") + " agora é outro disco");
  EXPECT_EQ(enrichments, 1);  // a paused job is not

  // A job without a fingerprint takes the source's.
  JobPtr bare = job(p("a.img"), p("a.img"), {}, {});
  // Without a size or a fingerprint there is nothing to compare, so the 1 MiB image is accepted
  // without force.
  EXPECT_EQ(relink(bare, p("pequeno.img")), "");
  EXPECT_EQ(bare->fingerprint.get(), source_fingerprint(*open_source(p("pequeno.img"))));

  EXPECT_EQ(test::error_of([&] { dispatch(service, "session_relink", Json{{"job", j->id}}); }),
            "parâmetro 'path' ausente");
  EXPECT_EQ(test::error_of([&] { dispatch(service, "session_relink", Json{{"job", "j99"}, {"path", p("a.img")}}); }),
            "job j99 não existe");
}

TEST_F(Reconnect, CandidatesMatchingDisksFirst) {
  Machine m;
  m.disk("sda", test::random_bytes(1 << 20, 4));  // another size
  m.disk("sdb", c);                               // the size, other content
  m.disk("sdc", a, false);                        // the size, not readable
  m.disk("sdd", a);                               // the disk
  service.system_paths = m.sys.paths();
  // Shortens an entry to its path and two answers. dump() prints null as a word of its own, so
  // "not compared" stays distinct from false.
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list)
      out.push_back(e["device"]["path"].get<std::string>() + " " + e["same_size"].dump() + " " +
                    e["same_content"].dump());
    return out;
  };
  JobPtr j = job(p("a.img"), p("a.img"), kSize, fp_a);
  // Ranked by what is known: same size and content, same size with other content, same size but
  // unreadable, then another size. A content that was not compared is null, so a proven difference
  // still ranks before an unreadable disk.
  EXPECT_EQ(names(dispatch(service, "session_candidates", Json{{"job", j->id}})),
            (std::vector<std::string>{"/dev/sdd true true", "/dev/sdb true false", "/dev/sdc true null",
                                      "/dev/sda false null"}));
  // Without a fingerprint, a disk of the size that opens counts as the same.
  JobPtr no_fp = job(p("a.img"), p("a.img"), kSize, {});
  EXPECT_EQ(names(dispatch(service, "session_candidates", Json{{"job", no_fp->id}})),
            (std::vector<std::string>{"/dev/sdb true true", "/dev/sdd true true", "/dev/sdc true null",
                                      "/dev/sda false null"}));
  // Without a known size no disk counts as the same size and no content is compared, although the
  // job has a fingerprint. All rank equal and stay in name order.
  JobPtr no_map = job(p("a.img"), p("a.img"), {}, fp_a);
  EXPECT_EQ(names(dispatch(service, "session_candidates", Json{{"job", no_map->id}})),
            (std::vector<std::string>{"/dev/sda false null", "/dev/sdb false null", "/dev/sdc false null",
                                      "/dev/sdd false null"}));
  Json entry = dispatch(service, "session_candidates", Json{{"job", j->id}})[0];
  std::vector<Device> devs = devices(m.sys.paths());
  // The device list is in name order, so index 3 is sdd, the best match. The entry must describe
  // it just as device_to_value does.
  EXPECT_EQ(entry["device"], device_to_value(devs[3]));
}

}  // namespace
}  // namespace zelto
