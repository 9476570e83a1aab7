/*
 * Tests recover_files, which writes the files of a plan into a destination folder, adds a journal
 * line for each file it writes and ends with a manifest of the run. The helpers describe a file
 * briefly, place its bytes in one fixed random disk by its id, run the plan and compare the folder
 * with the report. Several tests run more than one recovery into the same folder, because a later
 * run reads the journal, skips copies whose digests still match and gives its manifest a new
 * number. The last two tests check the name and journal parsing that those runs depend on. Some
 * tests need root, to mount file systems or to check owners.
 */
#include "recover/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/trail.hpp"
#include "hash/multi_hasher.hpp"
#include "support/mount_stack.hpp"
#include "support/recovery_checks.hpp"
#include "support/signature_check.hpp"
#include "support/tools.hpp"
#include "types/codec.hpp"
#include "types/journal.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The scanned disk: found file n lies at n × 64 KiB with its own length.
const Bytes& disk() {
  // Built once from a fixed seed and shared by the tests here, so an id names the same bytes in
  // each run. At 8 MiB it has room for ids 0 to 127: id 127 starts at 8323072 and its 64 KiB slot
  // ends exactly at the end of the disk. A higher id lies past the end, which the failure test
  // uses.
  static const Bytes d = test::random_bytes(8u << 20, 42);
  return d;
}

// A short description of a found file: a test names the fields that matter to it and leaves the
// rest at these defaults. C++20 wants designated initialisers in declaration order, so moving a
// field here breaks the lists that name it.
struct F {
  uint64_t id;
  std::string name;
  std::string ext = "jpg";
  std::optional<std::string> dir = std::nullopt;
  Category category = Category::Image;
  Origin origin = Origin::Fat;
  uint64_t size = 1000;
  Confidence confidence = Confidence::High;
  std::optional<int64_t> taken = std::nullopt, modified = std::nullopt, created = std::nullopt;

  Found found() const {
    Found f;
    f.id = id;
    f.name = name;
    f.ext = ext;
    f.dir = dir;
    f.category = category;
    f.origin = origin;
    f.size = size;
    f.confidence = confidence;
    f.taken = taken;
    f.modified = modified;
    f.created = created;
    // One extent, starting at the id's 64 KiB slot. A size above 65536 runs on into the next slot,
    // which does no harm: file 9 with 70000 bytes merely shares some bytes with the place a file
    // 10 would have.
    f.data.v = DataLoc::Extents{{Extent{id * 65536, size, false}}};
    return f;
  }
};

// Needs a file whose single extent lies within the disk. std::get throws for another kind of
// location, and an offset past the end, as for id 200, would form iterators outside the vector.
Bytes content(const Found& f) {
  const auto& e = std::get<DataLoc::Extents>(f.data.v).extents[0];
  return Bytes(disk().begin() + static_cast<std::ptrdiff_t>(e.offset),
               disk().begin() + static_cast<std::ptrdiff_t>(e.offset + f.size));
}

HashDigests digests_of(const Bytes& b) {
  MultiHasher h;
  h.update(b);
  return h.finish();
}

struct Outcome {
  RecoverReport report;
  std::optional<std::string> manifest;  // its name in the destination
  // One triple for each progress call: files done, files in the plan, bytes so far.
  std::vector<std::array<uint64_t, 3>> progress;
};

// Runs the plan against the shared disk without a warnings callback; tests that read warnings call
// recover_files themselves. The stop function is also the way in for tests that act between two
// files, since the run asks it before each one.
Outcome recover(const RecoverPlan& plan, std::function<bool()> stop = [] { return false; },
            const Environment& env = Environment::process()) {
  MemorySource source(disk());
  Outcome r;
  RecoverOutcome o = recover_files(
      source, plan, stop, [&](uint64_t d, uint64_t t, uint64_t b) { r.progress.push_back({d, t, b}); }, env);
  r.report = std::move(o.report);
  r.manifest = std::move(o.manifest);
  return r;
}

// The source text is only a label here, as the bytes come from memory, but journal lines are
// matched on it: a later plan must carry the same text to have its files skipped.
RecoverPlan plan_of(const fs::path& dest, const std::vector<F>& files, RecoverLayout layout = RecoverLayout::Flat) {
  RecoverPlan p;
  for (const auto& f : files) p.files.push_back(f.found());
  p.destination = dest.string();
  p.layout = layout;
  p.source_text = "/dev/sdz";
  return p;
}

std::vector<std::string> paths_of(const RecoverReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.recovered) out.push_back(f.path);
  return out;
}

// Every listed file is on disk with the bytes of its found file and the
// digests the report gives.
void expect_written(const fs::path& dest, const RecoverPlan& plan, const RecoverReport& report) {
  // Skipped files are in the recovered list too, so this also checks copies that an earlier run
  // wrote. Files are looked up by id, so a plan's ids must differ; with a repeated id, the last
  // file that has it would be compared.
  for (const auto& rf : report.recovered) {
    SCOPED_TRACE(rf.path);
    const Found* f = nullptr;
    for (const auto& x : plan.files)
      if (x.id == rf.id) f = &x;
    ASSERT_NE(f, nullptr);
    const Bytes want = content(*f);
    EXPECT_EQ(test::read_file(dest / rf.path), want);
    const HashDigests d = digests_of(want);
    EXPECT_EQ(rf.md5, d.md5);
    EXPECT_EQ(rf.sha1, d.sha1);
    EXPECT_EQ(rf.sha256, d.sha256);
    EXPECT_EQ(rf.size, f->size);
    EXPECT_EQ(rf.confidence, f->confidence);
    EXPECT_EQ(rf.origin, f->origin);
    // Partial follows from the confidence alone: the copy was just compared in full, yet a Low
    // file is reported as partial.
    EXPECT_EQ(rf.partial, f->confidence == Confidence::Low);
  }
}

// n three-byte characters.
std::string cjk(size_t n) {
  // Serves the limits that are counted in bytes: cjk(85) is exactly 255 bytes, and cjk(84) with
  // .txt is 256.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "文";
  return s;
}

TEST(RecoverFiles, LayoutsRootsAndClashNames) {
  using L = RecoverLayout;
  const Category cats[] = {Category::Image,   Category::Document, Category::Video,   Category::Audio,
                           Category::Archive, Category::Database, Category::Other};
  std::vector<F> by_category;
  // These names have no extension although the ext field says jpg, and the expected paths keep
  // them so: the field adds nothing to a name that lacks it.
  for (uint64_t i = 0; i < 7; ++i) by_category.push_back(F{.id = i + 1, .name = "f" + std::to_string(i), .category = cats[i]});
  struct Case {
    const char* name;
    L layout;
    // Empty braces give no roots at all, which is not the same as a list holding the root {"",
    // ""}. Without roots, the folders layout puts files below Recuperados or a type folder; with
    // the empty root, whole folder paths start at the top of the destination.
    std::optional<std::vector<SelectionRoot>> roots;
    std::vector<F> files;
    std::vector<std::string> on_disk;  // made before the run
    std::vector<std::string> want;     // recovered paths in order
  };
  // Long names, in bytes with a limit of 255: .txt leaves 251 for the stem, and 83 characters of
  // three bytes make 249, as an 84th would need 252. With " (1)" added 247 are left, so 82
  // characters fit. In the date cases a modified time of zero still counts as a date, and 0 and -1
  // fall in 1970 and 1969, which holds only when the month is taken in UTC. A chosen root replaces
  // the front of the folder: fotos/2019/a under the root fotos/2019, named 2019, becomes 2019/a.
  std::vector<Case> cases = {
      {"folders: the file's folder below Recuperados, empty parts dropped", L::Folders, {},
       {{.id = 1, .name = "x.jpg", .dir = "/home//ana/"}}, {}, {"Recuperados/home/ana/x.jpg"}},
      {"folders: unsafe folder parts", L::Folders, {},
       {{.id = 1, .name = "x.jpg", .dir = "a/../b:c/."}}, {}, {"Recuperados/a/arquivo/b_c/arquivo/x.jpg"}},
      {"folders: without a folder, by type", L::Folders, {},
       {{.id = 1, .name = "x.jpg"}, {.id = 2, .name = "d.pdf", .ext = "pdf", .dir = "", .category = Category::Document}},
       {}, {"Fotos/x.jpg", "Documentos/d.pdf"}},
      {"type: every category", L::Type, {}, by_category, {},
       {"Fotos/f0", "Documentos/f1", "Vídeos/f2", "Áudio/f3", "Compactados/f4", "Bancos de dados/f5", "Outros/f6"}},
      {"date: taken, else modified, else created; none", L::Date, {},
       {{.id = 1, .name = "a.jpg", .taken = 1563000000, .modified = 0},
        {.id = 2, .name = "b.jpg", .modified = 1000000000, .created = 1},
        {.id = 3, .name = "c.jpg", .created = 1700000000},
        {.id = 4, .name = "d.jpg", .modified = 0},
        {.id = 5, .name = "e.jpg", .modified = -1},
        {.id = 6, .name = "f.jpg"}},
       {},
       {"2019/2019-07/a.jpg", "2001/2001-09/b.jpg", "2023/2023-11/c.jpg", "1970/1970-01/d.jpg",
        "1969/1969-12/e.jpg", "Sem data/f.jpg"}},
      {"flat", L::Flat, {}, {{.id = 1, .name = "x.jpg", .dir = "a/b"}}, {}, {"x.jpg"}},
      {"the same name three times", L::Flat, {},
       {{.id = 1, .name = "foto.jpg"}, {.id = 2, .name = "foto.jpg"}, {.id = 3, .name = "foto.jpg"}}, {},
       {"foto.jpg", "foto (1).jpg", "foto (2).jpg"}},
      {"a clash name already on disk is passed over", L::Flat, {},
       {{.id = 1, .name = "foto.jpg"}, {.id = 2, .name = "foto.jpg"}}, {"foto (1).jpg"},
       {"foto.jpg", "foto (2).jpg"}},
      {"a name taken on disk", L::Flat, {}, {{.id = 1, .name = "foto.jpg"}}, {"foto.jpg"}, {"foto (1).jpg"}},
      {"no extension: no dot after the counter", L::Flat, {},
       {{.id = 1, .name = "LEIAME", .ext = ""}, {.id = 2, .name = "LEIAME", .ext = ""}}, {}, {"LEIAME", "LEIAME (1)"}},
      {"the extension field, not the name's last dot", L::Flat, {},
       {{.id = 1, .name = "arquivo_12.tar.gz", .ext = "gz"}, {.id = 2, .name = "arquivo_12.tar.gz", .ext = "gz"}}, {},
       {"arquivo_12.tar.gz", "arquivo_12.tar (1).gz"}},
      {"a leading dot is part of the stem", L::Flat, {},
       {{.id = 1, .name = ".bashrc", .ext = ""}, {.id = 2, .name = ".bashrc", .ext = ""}}, {},
       {"bashrc", "bashrc (1)"}},
      {"a name of dots", L::Flat, {}, {{.id = 1, .name = "...", .ext = ""}}, {}, {"arquivo"}},
      {"a 256-byte name is cut between characters, keeping its extension; a clash stays within 255 bytes",
       L::Flat, {},
       {{.id = 1, .name = cjk(84) + ".txt", .ext = "txt", .category = Category::Document},
        {.id = 2, .name = cjk(84) + ".txt", .ext = "txt", .category = Category::Document}},
       {}, {cjk(83) + ".txt", cjk(82) + " (1).txt"}},
      {"a name of exactly 255 bytes is kept", L::Flat, {}, {{.id = 1, .name = cjk(85), .ext = ""}}, {}, {cjk(85)}},
      {"a long name without an extension", L::Flat, {},
       {{.id = 1, .name = std::string(300, 'n') + ".desconhecida", .ext = ""}}, {}, {std::string(255, 'n')}},
      {"the extension field differs from the name's end: plain cut", L::Flat, {},
       {{.id = 1, .name = std::string(300, 'n'), .ext = "jpg"}}, {}, {std::string(255, 'n')}},
      {"a cut that ends in blanks and dots leaves them out", L::Flat, {},
       {{.id = 1, .name = std::string(250, 'n') + " . . . . . . . . .jpg", .ext = "jpg"}}, {},
       {std::string(250, 'n') + ".jpg"}},
      {"long folder names are cut too", L::Folders, {},
       {{.id = 1, .name = "x.jpg", .dir = std::string(300, 'p') + "/" + cjk(100)}}, {},
       {"Recuperados/" + std::string(255, 'p') + "/" + cjk(85) + "/x.jpg"}},
      {"a long name of a chosen folder", L::Folders, std::vector<SelectionRoot>{{"a", std::string(256, 'r')}},
       {{.id = 1, .name = "x.jpg", .dir = "a"}}, {}, {std::string(255, 'r') + "/x.jpg"}},
      {"unsafe characters in the name", L::Flat, {}, {{.id = 1, .name = " a/b*c?.jpg "}}, {}, {"a_b_c_.jpg"}},
      {"a chosen folder: the rest of the file's folder below its name; ids alone at the top", L::Folders,
       std::vector<SelectionRoot>{{"fotos/2019", "2019"}},
       {{.id = 1, .name = "x.jpg", .dir = "/fotos/2019/a"}, {.id = 2, .name = "y.jpg", .dir = "fotos/2019"},
        {.id = 3, .name = "z.jpg", .dir = "outra"}, {.id = 4, .name = "c.jpg", .origin = Origin::Carved}},
       {}, {"2019/a/x.jpg", "2019/y.jpg", "z.jpg", "c.jpg"}},
      {"the results root: whole folder paths, carved files by signature", L::Folders,
       std::vector<SelectionRoot>{{"", ""}},
       {{.id = 1, .name = "f.txt", .ext = "txt", .dir = "a/b"}, {.id = 2, .name = "c.jpg", .origin = Origin::Carved},
        {.id = 3, .name = "r.jpg"}},
       {}, {"a/b/f.txt", "Por assinatura/c.jpg", "r.jpg"}},
      {"the carved folder and another folder", L::Folders,
       std::vector<SelectionRoot>{{"@carved", "Por assinatura"}, {"x/fotos", "fotos"}},
       {{.id = 1, .name = "c.jpg", .dir = "x/fotos", .origin = Origin::Carved},
        {.id = 2, .name = "p.jpg", .dir = "x/fotos/sub"}},
       {}, {"Por assinatura/c.jpg", "fotos/sub/p.jpg"}},
      {"the first root holding the file decides", L::Folders,
       std::vector<SelectionRoot>{{"a", "a"}, {"b/a", "a (2)"}},
       {{.id = 1, .name = "x.jpg", .dir = "b/a/c"}, {.id = 2, .name = "y.jpg", .dir = "a"}}, {},
       {"a (2)/c/x.jpg", "a/y.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path dest = dir / "dest";
    // Placed before the run, so the search for a clash name has to look at the disk as well as at
    // the names this run has already given out. The loop at the end checks that these files kept
    // their text.
    for (const auto& p : c.on_disk) test::write_text(dest / p, "already here");
    RecoverPlan plan = plan_of(dest, c.files, c.layout);
    plan.roots = c.roots;
    Outcome r = recover(plan);
    EXPECT_EQ(paths_of(r.report), c.want);
    EXPECT_EQ(r.report.failed, std::vector<RecoverFailure>{});
    expect_written(dest, plan, r.report);
    for (const auto& p : c.on_disk) EXPECT_EQ(test::read_text(dest / p), "already here");
  }
}

TEST(RecoverFiles, JournalLinesAndManifest) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  RecoverPlan plan = plan_of(dest,
                             {{.id = 7, .name = "a:b.jpg", .confidence = Confidence::Low},
                              {.id = 9, .name = "doc.pdf", .ext = "pdf", .origin = Origin::Ntfs, .size = 70000}},
                             RecoverLayout::Type);
  // With a slash at the end, the report must give the destination back just as the plan wrote it
  // and not in a tidied form.
  plan.destination = (dir / "dest").string() + "/";
  Outcome r = recover(plan);
  ASSERT_EQ(r.report.recovered.size(), 2u);
  const RecoveredFile& a = r.report.recovered[0];
  const RecoveredFile& b = r.report.recovered[1];
  // Compared as text, so the order of the keys and the spacing count. The line keeps the found
  // name a:b.jpg, while the path holds the cleaned a_b.jpg. The digests are taken from the report,
  // since expect_written checks their values in other tests.
  const std::string line_a = R"({"source":"/dev/sdz","id":7,"name":"a:b.jpg","file":{"id":7,"path":"Fotos/a_b.jpg","size":1000,"sha256":")" +
                             a.sha256 + R"(","md5":")" + a.md5 + R"(","sha1":")" + a.sha1 +
                             R"(","confidence":"low","origin":"fat","partial":true}})";
  const std::string line_b = R"({"source":"/dev/sdz","id":9,"name":"doc.pdf","file":{"id":9,"path":"Fotos/doc.pdf","size":70000,"sha256":")" +
                             b.sha256 + R"(","md5":")" + b.md5 + R"(","sha1":")" + b.sha1 +
                             R"(","confidence":"high","origin":"ntfs","partial":false}})";
  EXPECT_EQ(test::read_text(dest / kJournalName), line_a + "\n" + line_b + "\n");

  EXPECT_EQ(r.report.destination, plan.destination);
  EXPECT_EQ(r.report.total_bytes, 71000u);
  EXPECT_FALSE(r.report.cancelled);
  // The first call comes before any file, with the total already known. The bytes then add up:
  // 1000, and 1000 + 70000.
  EXPECT_EQ(r.progress, (std::vector<std::array<uint64_t, 3>>{{0, 2, 0}, {1, 2, 1000}, {2, 2, 71000}}));

  const std::string text = test::read_text(dest / kManifestName);
  EXPECT_NE(text.back(), '\n');
  Json m = Json::parse(text);
  // The JSON library keeps object keys in a sorted map, so parsing and dumping again gives the
  // same text only if the file was already sorted and indented this way.
  EXPECT_EQ(text, m.dump(2));  // pretty, two spaces, keys in byte order at every depth
  EXPECT_EQ(m["algoritmos_hash"], Json({"MD5", "SHA-1", "SHA-256"}));
  EXPECT_EQ(m["ferramenta"], "Zeltó");
  EXPECT_EQ(m["versao"], "1.4.0");
  EXPECT_NEAR(m["gerado_em"].get<double>(), static_cast<double>(::time(nullptr)), 5);
  EXPECT_EQ(m["relatorio"], encode_value(r.report));
  EXPECT_TRUE(m.contains("trilha_auditoria"));
  // Exactly the six keys checked above, so a key added to the manifest has to be added to this
  // test as well.
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m["relatorio"]["recovered"][0]["path"], "Fotos/a_b.jpg");
}

TEST(RecoverFiles, TheManifestIsSigned) {
  test::TempDir dir;
  test::write_text(dir / "key", "zelto-ed25519-seed-v1\n" + std::string(63, '1') + "2\n");
  Environment env({{"ZELTO_SIGNING_KEY", (dir / "key").string()}, {"ZELTO_AUDIT_LOG", (dir / "audit").string()}},
                  ::geteuid());
  // Where the trail stands as the manifest is written: after the entry the
  // recovery's start made.
  audit_append(dir / "audit", "recover.start", Json::object(), env);
  // Read before the run, while the trail holds exactly one entry. The manifest must give that
  // count and that hash; a further entry made by recover_files before it writes the manifest would
  // change both.
  const std::string first = test::read_text(dir / "audit");
  RecoverPlan plan = plan_of(dir / "dest", {{.id = 1, .name = "x.jpg"}});
  recover(plan, [] { return false; }, env);
  EXPECT_EQ(test::openssl_check(dir / "dest" / kManifestName), "");
  const Json m = Json::parse(test::read_text(dir / "dest" / kManifestName));
  EXPECT_EQ(m["trilha_auditoria"], (Json{{"caminho", (dir / "audit").string()},
                                         {"entradas", 1},
                                         {"ultimo_hash", Json::parse(first)["hash"]}}));
}

// Every name the program writes or proposes at the top of a destination is
// kept for it: a recovered file of that name (or of one a case-insensitive
// file system takes for it) gets the clash name in every layout, a top folder
// of that name gets " (1)", and the manifest lists exactly the files on disk,
// as sha256sum reads them. A second run skips them all.
TEST(RecoverFiles, TheProgramsOwnNamesAreKeptForIt) {
  test::require_tool("sha256sum");
  // The third field is the name expected when the file lands at the top. The counter goes before
  // the extension field, so a name ending in .assinatura.json keeps .assinatura in its stem.
  struct Name {
    std::string name, ext, clash;
  };
  // Several entries differ only in letter case or in a letter that folds to a plain one, and so do
  // their clash names. The test therefore needs a temporary folder that tells case apart;
  // elsewhere the second of such copies would find its expected name taken.
  const Name names[] = {
      {"zelto-diario.jsonl", "jsonl", "zelto-diario (1).jsonl"},
      {"zelto-manifesto.json", "json", "zelto-manifesto (1).json"},
      {"zelto-manifesto.json.assinatura.json", "json", "zelto-manifesto.json.assinatura (1).json"},
      {"zelto-relatorio.html", "html", "zelto-relatorio (1).html"},
      {"zelto-relatorio.pdf.assinatura.json", "json", "zelto-relatorio.pdf.assinatura (1).json"},
      {"zelto-achados.csv", "csv", "zelto-achados (1).csv"},
      {"zelto-sessao.meta.json", "json", "zelto-sessao.meta (1).json"},
      {"ZELTO-MANIFESTO.JSON", "JSON", "ZELTO-MANIFESTO (1).JSON"},
      {"zelto-manife\u017Fto.json", "json", "zelto-manife\u017Fto (1).json"},  // the long s
      {"zelto-d\u0131ario.jsonl", "jsonl", "zelto-d\u0131ario (1).jsonl"},     // the dotless i
      // The manifests of later runs, and their signatures.
      {"zelto-manifesto-2.json", "json", "zelto-manifesto-2 (1).json"},
      {"Zelto-Manifesto-17.JSON.assinatura.json", "json", "Zelto-Manifesto-17.JSON.assinatura (1).json"},
  };
  // Outlives the loop: the key and the trail are shared by the three layouts, while each layout
  // gets a new destination. The files in that destination are counted, so these two must stay
  // outside it.
  test::TempDir keys;
  test::write_text(keys / "key", "zelto-ed25519-seed-v1\n" + std::string(63, '1') + "2\n");
  const Environment env({{"ZELTO_SIGNING_KEY", (keys / "key").string()}, {"ZELTO_AUDIT_LOG", (keys / "audit").string()}},
                        ::geteuid());
  struct Layout {
    const char* name;
    RecoverLayout layout;
    std::optional<std::vector<SelectionRoot>> roots;
    bool top;  // the file goes to the top of the destination
  };
  const Layout layouts[] = {
      {"flat", RecoverLayout::Flat, {}, true},
      {"folders", RecoverLayout::Folders, {}, false},
      {"the results root", RecoverLayout::Folders, std::vector<SelectionRoot>{{"", ""}}, true},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    test::TempDir dir;
    const fs::path dest = dir / "dest";
    std::vector<F> files;
    std::vector<std::string> want;
    uint64_t id = 1;
    for (const Name& n : names) {
      files.push_back({.id = id++, .name = n.name, .ext = n.ext, .category = Category::Other});
      // Files without a folder go to Outros in the folders layout. The program keeps its names
      // only at the top of the destination, so below Outros they stay as they are.
      want.push_back(l.top ? n.clash : "Outros/" + n.name);
    }
    // Folders of those names: at the top only under the results root.
    files.push_back({.id = id++, .name = "x.jpg", .dir = "zelto-manifesto.json"});
    // Three outcomes for the folder: under the results root it would stand at the top, so it gets
    // " (1)"; the flat layout ignores it; the folders layout puts it below Recuperados, where the
    // name is free.
    want.push_back(l.roots ? "zelto-manifesto.json (1)/x.jpg"
                           : l.top ? "x.jpg" : "Recuperados/zelto-manifesto.json/x.jpg");
    // A temporary file's name loses its leading dot, so no later run takes
    // the copy for a leftover.
    files.push_back({.id = id++, .name = ".zelto-parcial-00000000000000ff", .ext = "", .category = Category::Other});
    want.push_back(l.top ? "zelto-parcial-00000000000000ff" : "Outros/zelto-parcial-00000000000000ff");
    RecoverPlan plan = plan_of(dest, files, l.layout);
    plan.roots = l.roots;
    const Outcome r = recover(plan, [] { return false; }, env);
    EXPECT_EQ(paths_of(r.report), want);
    EXPECT_EQ(r.report.failed, std::vector<RecoverFailure>{});
    expect_written(dest, plan, r.report);

    // The program's own files are its own: the journal holds its lines, the
    // manifest its report, the signature verifies.
    const Json manifest = Json::parse(test::read_text(dest / kManifestName));
    EXPECT_EQ(manifest["relatorio"], encode_value(r.report));
    EXPECT_EQ(test::openssl_check(dest / kManifestName), "");
    EXPECT_EQ(parse_journal(test::read_text(dest / kJournalName), plan.source_text).size(), files.size());
    // Each manifest entry is the file on disk, as sha256sum reads it; and
    // nothing else is there but the program's three files.
    std::string command = "cd '" + dest.string() + "' && sha256sum --";
    // sha256sum prints the digest, two blanks and the path, one line for each argument in the
    // order given, so the lines built here have to match its output as a whole.
    std::vector<std::string> listed_hashes;
    for (const Json& e : manifest["relatorio"]["recovered"]) {
      command += " '" + e["path"].get<std::string>() + "'";
      listed_hashes.push_back(e["sha256"].get<std::string>() + "  " + e["path"].get<std::string>());
    }
    const size_t listed = listed_hashes.size();
    std::string expected;
    for (const auto& line : listed_hashes) expected += line + "\n";
    EXPECT_EQ(test::run(command), expected);
    size_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
      if (e.is_regular_file()) ++on_disk;
    // Twelve reserved names, the file in a folder and the one named like a temporary file make 14
    // copies; the journal, the manifest and its signature bring the count to 17.
    EXPECT_EQ(on_disk, listed + 3);

    // Run again: everything is found in place, nothing written twice; the
    // run's own manifest and signature go beside the first ones.
    const Outcome again = recover(plan, [] { return false; }, env);
    EXPECT_EQ(again.report.skipped, files.size());
    EXPECT_EQ(paths_of(again.report), want);
    EXPECT_EQ(again.manifest, "zelto-manifesto-2.json");
    EXPECT_EQ(test::openssl_check(dest / "zelto-manifesto-2.json"), "");
    EXPECT_EQ(test::openssl_check(dest / kManifestName), "");
    size_t after = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
      if (e.is_regular_file()) ++after;
    // From 17 to 19: the second manifest and its signature, and no more. A copy written twice
    // would raise the count further.
    EXPECT_EQ(after, on_disk + 2);
  }
}

// A journal line naming one of the program's own files or a temporary file
// vouches for nothing: the file is written again, and the one named is
// neither hashed nor deleted.
TEST(RecoverFiles, AJournalLineNamingTheProgramsOwnFileIsNotUsed) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  RecoverPlan plan = plan_of(dest, {{.id = 1, .name = "a.jpg"}, {.id = 2, .name = "b.jpg"}});
  std::string lines;
  // File 1's line points at the journal itself and file 2's at a temporary name, with a size of
  // 1000 and a digest of zeros. If such paths were accepted, the named files would count as
  // changed copies, and a run removes those.
  for (const auto& [id, path] : {std::pair{1, std::string(kJournalName)}, {2, "Outros/.zelto-parcial-00000000000000aa"}}) {
    JournalEntry e{plan.source_text, static_cast<uint64_t>(id), id == 1 ? "a.jpg" : "b.jpg",
                   RecoveredFile{static_cast<uint64_t>(id), path, 1000, std::string(64, '0'), "", "", Confidence::High,
                                 Origin::Fat, false}};
    encode_compact(e, lines);
    lines += '\n';
  }
  test::write_text(dest / kJournalName, lines);
  // In a folder this run does not write into, where no sweep for leftovers
  // goes.
  test::write_text(dest / "Outros/.zelto-parcial-00000000000000aa", std::string(1000, 'x'));
  const Outcome r = recover(plan);
  EXPECT_EQ(r.report.skipped, 0u);
  EXPECT_EQ(paths_of(r.report), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  // The run appends lines for the two files it writes, so the old text must still stand at the
  // front: the journal is extended and not replaced.
  EXPECT_TRUE(test::read_text(dest / kJournalName).starts_with(lines));
  EXPECT_EQ(test::read_text(dest / "Outros/.zelto-parcial-00000000000000aa"), std::string(1000, 'x'));
}

TEST(RecoverFiles, SecondRunSkipsWhatIsStillThere) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  std::vector<F> files = {{.id = 1, .name = "a.jpg", .size = 3000},
                          {.id = 2, .name = "b.jpg", .size = 5000},
                          {.id = 3, .name = "c.jpg", .size = 7000},
                          {.id = 4, .name = "d.jpg", .size = 9000}};
  RecoverPlan plan = plan_of(dest, files, RecoverLayout::Folders);
  Outcome first = recover(plan);
  ASSERT_EQ(first.report.recovered.size(), 4u);
  const std::string journal = test::read_text(dest / kJournalName);

  Outcome again = recover(plan);
  EXPECT_EQ(again.report.skipped, 4u);
  // Skipped files count towards the total as well: 3000 + 5000 + 7000 + 9000.
  EXPECT_EQ(again.report.total_bytes, 24000u);
  EXPECT_EQ(again.report.recovered, first.report.recovered);
  EXPECT_EQ(test::read_text(dest / kJournalName), journal);  // skipped files add no lines

  // One byte changed, one file removed, another layout asked for.
  {
    std::string b = test::read_text(dest / "Fotos/b.jpg");
    // One flipped bit leaves the size at 5000, so the change shows in the digests alone.
    b[100] ^= 1;
    test::write_text(dest / "Fotos/b.jpg", b);
  }
  fs::remove(dest / "Fotos/c.jpg");
  plan.layout = RecoverLayout::Flat;
  // Files a and d still match their journal lines and stay listed where they are, below Fotos,
  // though the plan now asks for a flat layout. Files b and c are written anew and so follow the
  // new layout, which puts them at the top.
  Outcome third = recover(plan);
  EXPECT_EQ(third.report.skipped, 2u);
  EXPECT_EQ(paths_of(third.report), (std::vector<std::string>{"Fotos/a.jpg", "b.jpg", "c.jpg", "Fotos/d.jpg"}));
  EXPECT_FALSE(fs::exists(dest / "Fotos/b.jpg"));  // the changed copy was removed
  expect_written(dest, plan, third.report);

  // Lines of another source do not count: written again beside the old copy.
  plan.source_text = "/dev/sdy";
  // The third run left b.jpg and c.jpg at the top, so these two get clash names. The copies of a
  // and d are below Fotos, and their names at the top are still free.
  Outcome other = recover(plan);
  EXPECT_EQ(other.report.skipped, 0u);
  EXPECT_EQ(paths_of(other.report),
            (std::vector<std::string>{"a.jpg", "b (1).jpg", "c (1).jpg", "d.jpg"}));
  expect_written(dest, plan, other.report);
}

TEST(RecoverFiles, DamagedAndHostileJournalLines) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  std::vector<F> files = {{.id = 1, .name = "a.jpg"}, {.id = 2, .name = "b.jpg"}, {.id = 3, .name = "c.jpg"}};
  RecoverPlan plan = plan_of(dest, files);
  Outcome first = recover(plan);
  ASSERT_EQ(first.report.recovered.size(), 3u);

  // A line cut short between the lines of files 1 and 2, garbage after 3.
  std::string journal = test::read_text(dest / kJournalName);
  const size_t second = journal.find('\n') + 1;
  // Inserts the first 40 bytes of the second line with a line feed of their own, as a write cut
  // short would leave them. The whole second line still follows, so all three files have to be
  // skipped.
  journal.insert(second, journal.substr(second, 40) + "\n");
  journal += "{\"source\":\"/dev/sdz\"}\n[1,2,3]\nnot json\r\n";
  test::write_text(dest / kJournalName, journal);
  Outcome again = recover(plan);
  EXPECT_EQ(again.report.skipped, 3u);

  // Lines naming files outside the destination, or reached through a link,
  // are ignored: nothing there is deleted or vouched for.
  test::write_text(dir / "outside/victim", std::string(1000, 'v'));
  fs::create_symlink(dir / "outside", dest / "lnk");
  fs::create_symlink(dir / "outside/victim", dest / "victim-link");
  // Starts from the real record of file 1 and changes the id and the path. The digests are not the
  // victim's, so a line that was accepted would mark the victim as a changed copy and have it
  // removed; its survival shows that the path was turned down.
  auto line = [&](uint64_t id, const std::string& name, const std::string& path) {
    JournalEntry e{"/dev/sdz", id, name, first.report.recovered[0]};
    e.file.id = id;
    e.file.path = path;
    std::string s;
    encode_compact(e, s);
    return s + "\n";
  };
  // Five ways out of the destination: an absolute path, a parent step, a folder that is a link, a
  // file that is a link, and a path that mixes links with dot parts.
  test::write_text(dest / kJournalName, line(11, "v1.jpg", (dir / "outside/victim").string()) +
                               line(12, "v2.jpg", "../outside/victim") + line(13, "v3.jpg", "lnk/victim") +
                               line(14, "v4.jpg", "victim-link") + line(15, "v5.jpg", "./lnk/../lnk/victim"));
  RecoverPlan hostile = plan_of(dest, {{.id = 11, .name = "v1.jpg"},
                                       {.id = 12, .name = "v2.jpg"},
                                       {.id = 13, .name = "v3.jpg"},
                                       {.id = 14, .name = "v4.jpg"},
                                       {.id = 15, .name = "v5.jpg"}});
  Outcome h = recover(hostile);
  EXPECT_EQ(h.report.skipped, 0u);
  EXPECT_EQ(paths_of(h.report), (std::vector<std::string>{"v1.jpg", "v2.jpg", "v3.jpg", "v4.jpg", "v5.jpg"}));
  EXPECT_EQ(test::read_text(dir / "outside/victim"), std::string(1000, 'v'));
  EXPECT_TRUE(fs::is_symlink(dest / "victim-link"));

  // A journal that is not UTF-8 is no journal at all.
  test::write_text(dest / kJournalName, test::read_text(dest / kJournalName) + "\xff\n");
  Outcome bad = recover(hostile);
  EXPECT_EQ(bad.report.skipped, 0u);
}

// A journal line vouches for a copy only when all three of its digests are
// the copy's: a wrong MD5 or SHA-1 makes the file count as changed, and no
// digest reaches the manifest that the file does not have.
TEST(RecoverFiles, EveryDigestOfAJournalLineIsChecked) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  std::vector<F> files;
  // One file for each of the five cases below, matched by position: case i edits the journal line
  // of file i + 1.
  for (uint64_t i = 1; i <= 5; ++i) files.push_back({.id = i, .name = std::to_string(i) + ".jpg", .size = 1000 * i});
  RecoverPlan plan = plan_of(dest, files);
  Outcome first = recover(plan);
  ASSERT_EQ(first.report.recovered.size(), 5u);

  // Another hexadecimal digit at the start.
  auto wrong = [](std::string& hex) { hex[0] = hex[0] == '0' ? '1' : '0'; };
  struct Case {
    const char* name;
    std::function<void(RecoveredFile&)> edit;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"all three right", [](RecoveredFile&) {}, true},
      {"a wrong MD5", [&](RecoveredFile& f) { wrong(f.md5); }, false},
      {"a wrong SHA-1", [&](RecoveredFile& f) { wrong(f.sha1); }, false},
      {"a wrong SHA-256", [&](RecoveredFile& f) { wrong(f.sha256); }, false},
      {"MD5 and SHA-1 missing: taken from the file", [](RecoveredFile& f) { f.md5.clear(); f.sha1.clear(); }, true},
  };
  std::string journal;
  for (size_t i = 0; i < cases.size(); ++i) {
    // A copy, so that first.report keeps the true digests for the comparisons at the end.
    RecoveredFile rf = first.report.recovered[i];
    cases[i].edit(rf);
    encode_compact(JournalEntry{plan.source_text, rf.id, plan.files[i].name, rf}, journal);
    journal += "\n";
  }
  test::write_text(dest / kJournalName, journal);

  Outcome again = recover(plan);
  ASSERT_EQ(again.report.recovered.size(), cases.size());
  uint64_t skipped = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A bool adds 0 or 1. With these cases the sum is 2: the untouched line and the one without
    // MD5 and SHA-1.
    skipped += cases[i].skipped;
    // Written again under its own name when it counted as changed.
    EXPECT_EQ(again.report.recovered[i].path, first.report.recovered[i].path);
  }
  EXPECT_EQ(again.report.skipped, skipped);
  expect_written(dest, plan, again.report);
  // Even the rewritten files end with the records of the first run: a copy that counts as changed
  // is removed, which frees its name, and the same bytes give the same digests.
  EXPECT_EQ(again.report.recovered, first.report.recovered);
  ASSERT_EQ(again.manifest, "zelto-manifesto-2.json");
  Json m = Json::parse(test::read_text(dest / *again.manifest));
  EXPECT_EQ(m["relatorio"], encode_value(again.report));
  // The rewritten files have lines of their own now, with their digests.
  const auto lines = parse_journal(test::read_text(dest / kJournalName), plan.source_text);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].skipped) {
      // The edited line is still there, earlier in the journal. The new one is returned because a
      // later line for the same id replaces the one before.
      EXPECT_EQ(lines.at(i + 1).file, first.report.recovered[i]) << cases[i].name;
    }
  }
}

// Runs a recovery in a child process that is killed while it copies its
// second file, as a crash or a power cut would end it.
void recover_and_get_killed(const RecoverPlan& plan) {
  // The second file's bytes never come.
  class Stuck final : public ByteSource {
   public:
    explicit Stuck(uint64_t at) : at_(at) {}
    uint64_t size() const override { return disk().size(); }
    size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
      // Does not return once the second file's offset is reached. pause comes back after a handled
      // signal, so it sits in a loop, and the child has to be killed from outside.
      if (offset >= at_) for (;;) ::pause();
      MemorySource m(disk());
      return m.read_at(offset, out);
    }

   private:
    uint64_t at_;
  };
  // With ids 1 and 2 the first file lies at 65536 and the second at 131072, so the first copy can
  // finish while the second hangs on its first read.
  const uint64_t at = std::get<DataLoc::Extents>(plan.files[1].data.v).extents[0].offset;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not leave this block, or it would go on as a second copy of the test program
  // and run the remaining tests again. _exit ends it without running exit handlers.
  if (child == 0) {
    Stuck source(at);
    recover_files(source, plan, [] { return false; }, [](uint64_t, uint64_t, uint64_t) {});
    ::_exit(0);
  }
  // Killed once the first file is done and the second's temporary file is
  // there.
  const fs::path folder = fs::path(plan.destination) / "Fotos";
  bool seen = false;
  // At most 2000 waits of 10 ms, about 20 seconds. The child changes the folder meanwhile, so file
  // system errors go to ec and mean another look later, not an exception.
  for (int i = 0; i < 2000 && !seen; ++i) {
    std::error_code ec;
    // Looks for the copy below Fotos under its found name, so the plan has to use the type layout,
    // image files and a first name that needs no cleaning.
    if (fs::exists(folder / plan.files[0].name, ec)) {
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        seen = seen || it->path().filename().string().rfind(".zelto-parcial-", 0) == 0;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child has been killed and waited for, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(seen) << "the child never began its second file";
}

TEST(RecoverFiles, AKilledRunsLeftoverIsRemovedByTheNextRun) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  RecoverPlan plan = plan_of(dest, {{.id = 1, .name = "a.jpg"}, {.id = 2, .name = "b.jpg"}, {.id = 3, .name = "c.jpg"}},
                             RecoverLayout::Type);
  recover_and_get_killed(plan);
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dest / "Fotos")) before.push_back(e.path().filename().string());
  std::sort(before.begin(), before.end());
  ASSERT_EQ(before.size(), 2u) << testing::PrintToString(before);
  // A dot sorts before letters, so the temporary file is before[0] and the finished copy
  // before[1].
  EXPECT_EQ(before[1], "a.jpg");

  std::vector<std::string> warnings;
  MemorySource source(disk());
  const RecoverReport r = recover_files(
      source, plan, [] { return false; }, [](uint64_t, uint64_t, uint64_t) {},
      [&](std::string w) { warnings.push_back(std::move(w)); }).report;
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "1 arquivo temporário deixado por uma recuperação interrompida foi removido do destino."});
  // File a.jpg is skipped because its journal line was already on disk when the child died: lines
  // are added as files finish, not at the end of the run.
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"Fotos/a.jpg", "Fotos/b.jpg", "Fotos/c.jpg"}));
  expect_written(dest, plan, r);
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dest / "Fotos")) after.push_back(e.path().filename().string());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

// Only the leftovers of our own copies go: files of the exact temporary name
// that no running copy holds, in the folders the run writes.
TEST(RecoverFiles, WhatLooksLikeALeftoverIsLeftAlone) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  const fs::path fotos = dest / "Fotos";
  const std::string leftover = ".zelto-parcial-0123456789abcdef";
  test::write_text(fotos / leftover, "cut short");
  test::write_text(fotos / ".zelto-parcial-00112233445566aa", "cut short too");
  // Held by a copy that is still running.
  test::write_text(fotos / ".zelto-parcial-fedcba9876543210", "in progress");
  // A flock lock belongs to the open file description and not to the process. The run, in this
  // same process, opens the file anew and finds the lock taken, just as if another process held
  // it.
  const int held = ::open((fotos / ".zelto-parcial-fedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::vector<std::string> kept = {
      ".zelto-parcial-0123456789ABCDEF",   // not our digits
      ".zelto-parcial-0123456789abcde",    // too short
      ".zelto-parcial-0123456789abcdef0",  // too long
      "zelto-parcial-0123456789abcdef",    // no dot
      ".zelto-tmp-0123456789abcdef",       // another kind of temporary file
  };
  for (const auto& name : kept) test::write_text(fotos / name, "someone's file");
  test::write_text(dir / "outside", "not ours");
  // These three have the exact temporary name but are a link, a folder and a FIFO, so the name
  // alone must not be enough. A plain blocking open of the FIFO for reading would wait for a
  // writer and hang the run.
  fs::create_symlink(dir / "outside", fotos / ".zelto-parcial-aaaaaaaaaaaaaaaa");
  fs::create_directories(fotos / ".zelto-parcial-bbbbbbbbbbbbbbbb");
  ASSERT_EQ(::mkfifo((fotos / ".zelto-parcial-cccccccccccccccc").c_str(), 0600), 0);
  // A folder this run does not write into.
  test::write_text(dest / "Documentos" / leftover, "elsewhere");

  std::vector<std::string> warnings;
  MemorySource source(disk());
  const RecoverReport r =
      recover_files(source, plan_of(dest, {{.id = 1, .name = "a.jpg"}}, RecoverLayout::Type), [] { return false; },
                    [](uint64_t, uint64_t, uint64_t) {}, [&](std::string w) { warnings.push_back(std::move(w)); }).report;
  // Two are the free leftovers in Fotos. The one in Documentos has a matching name too but does
  // not count, as this run writes nothing there.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "2 arquivos temporários deixados por recuperações interrompidas foram removidos do destino."});
  EXPECT_EQ(paths_of(r), std::vector<std::string>{"Fotos/a.jpg"});
  EXPECT_FALSE(fs::exists(fotos / leftover));
  EXPECT_FALSE(fs::exists(fotos / ".zelto-parcial-00112233445566aa"));
  EXPECT_EQ(test::read_text(fotos / ".zelto-parcial-fedcba9876543210"), "in progress");
  for (const auto& name : kept) EXPECT_EQ(test::read_text(fotos / name), "someone's file") << name;
  EXPECT_TRUE(fs::is_symlink(fotos / ".zelto-parcial-aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(test::read_text(dir / "outside"), "not ours");
  EXPECT_TRUE(fs::is_directory(fotos / ".zelto-parcial-bbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(fs::exists(fotos / ".zelto-parcial-cccccccccccccccc"));
  EXPECT_EQ(test::read_text(dest / "Documentos" / leftover), "elsewhere");
  // Nothing to remove: no warning.
  warnings.clear();
  // The lookalikes and the held file are still in the folder, so an empty list shows that files
  // left alone are not reported either.
  recover_files(source, plan_of(dest, {{.id = 2, .name = "b.jpg"}}, RecoverLayout::Type), [] { return false; },
                [](uint64_t, uint64_t, uint64_t) {}, [&](std::string w) { warnings.push_back(std::move(w)); });
  EXPECT_EQ(warnings, std::vector<std::string>{});
  ::close(held);
}

TEST(RecoverFiles, StopBeforeTheThirdFile) {
  test::TempDir dir;
  std::vector<F> files;
  for (uint64_t i = 1; i <= 5; ++i) files.push_back({.id = i, .name = std::to_string(i) + ".jpg"});
  RecoverPlan plan = plan_of(dir / "dest", files);
  int asked = 0;
  // True on the third question and on no other, so a single true answer has to end the run for
  // good. The first two files are written by then.
  Outcome r = recover(plan, [&] { return ++asked == 3; });
  EXPECT_TRUE(r.report.cancelled);
  EXPECT_EQ(paths_of(r.report), (std::vector<std::string>{"1.jpg", "2.jpg"}));
  // The last call says 5 of 5 although two files were written: the count goes to the total when
  // the run ends, and the 2 × 1000 bytes show what was done.
  EXPECT_EQ(r.progress.back(), (std::array<uint64_t, 3>{5, 5, 2000}));
  Json m = Json::parse(test::read_text(dir / "dest" / kManifestName));
  EXPECT_EQ(m["relatorio"]["cancelled"], true);
  EXPECT_EQ(m["relatorio"]["recovered"].size(), 2u);
}

TEST(RecoverFiles, FailuresAreListedAndTheRunGoesOn) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  test::write_text(dest / "Fotos", "a file where a folder should be");
  // Id 200 puts the data at 200 × 65536 = 13107200, past the disk's 8388608 bytes, so reading it
  // fails.
  F past_end{.id = 200, .name = "big.pdf", .ext = "pdf", .category = Category::Document, .size = 100000};
  RecoverPlan plan = plan_of(dest, {{.id = 1, .name = "x.jpg"}, past_end, {.id = 3, .name = "n.txt", .ext = "txt",
                                                                          .category = Category::Other}},
                             RecoverLayout::Type);
  Outcome r = recover(plan);
  // The text listed for a single file has no "erro de E/S: " in front, unlike the message of the
  // same error when it ends the whole run.
  EXPECT_EQ(r.report.failed, (std::vector<RecoverFailure>{{1, "Not a directory (os error 20)"},
                                                           {200, "leitura além do fim da origem"}}));
  EXPECT_EQ(paths_of(r.report), std::vector<std::string>{"Outros/n.txt"});
  EXPECT_FALSE(fs::exists(dest / "Documentos/big.pdf"));
  Json m = Json::parse(test::read_text(dest / kManifestName));
  // A failure is encoded as a pair, [id, text], and not as an object with keys.
  EXPECT_EQ(m["relatorio"]["failed"], Json::parse(R"j([[1,"Not a directory (os error 20)"],[200,"leitura além do fim da origem"]])j"));

  // Nothing written at all.
  RecoverPlan none = plan_of(dir / "none", {past_end}, RecoverLayout::Type);
  // Although its one file fails, the run still makes the destination and leaves a manifest there,
  // whose recovered list is an empty array and not null.
  Outcome n = recover(none);
  Json mn = Json::parse(test::read_text(dir / "none" / kManifestName));
  EXPECT_EQ(mn["relatorio"]["recovered"], Json::array());
  EXPECT_EQ(mn["relatorio"]["failed"].size(), 1u);
}

TEST(RecoverFiles, WholeRunFailures) {
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  // The destination would lie inside a regular file, so its folder cannot be made. That stops
  // every file alike, and the run throws instead of listing a failure for each.
  RecoverPlan plan = plan_of(dir / "file/dest", {{.id = 1, .name = "x.jpg"}});
  EXPECT_EQ(test::error_of([&] { recover(plan); }), "erro de E/S: Not a directory (os error 20)");

  // A manifest that cannot be written (the top of the destination takes no
  // new file, its folder Fotos does): the run still answers its report, and
  // says why the manifest is missing.
  ASSERT_EQ(::geteuid(), 0u) << "bind mounts need root (as CI has)";
  test::MountStack mounts;
  mounts.read_only_top(dir / "dest", "Fotos");
  RecoverPlan blocked = plan_of(dir / "dest", {{.id = 1, .name = "x.jpg"}}, RecoverLayout::Type);
  std::vector<std::string> warnings;
  MemorySource source(disk());
  const RecoverOutcome o = recover_files(
      source, blocked, [] { return false; }, [](uint64_t, uint64_t, uint64_t) {},
      [&](std::string w) { warnings.push_back(std::move(w)); });
  EXPECT_EQ(paths_of(o.report), std::vector<std::string>{"Fotos/x.jpg"});
  expect_written(dir / "dest", blocked, o.report);
  EXPECT_EQ(o.manifest, std::nullopt);
  // One warning covers both files that the read-only top turns away, the manifest and the journal.
  // A second warning for the journal would fail this comparison.
  EXPECT_EQ(warnings, std::vector<std::string>{"O manifesto " + (dir / "dest" / kManifestName).string() +
                                               " não pôde ser gravado (erro de E/S: Read-only file system (os error "
                                               "30)); os arquivos gravados estão no relatório da recuperação (o "
                                               "diário zelto-diario.jsonl também não pôde ser gravado)."});
}

// A destination that runs out of inodes (a small memory file system): the
// last few are kept for the manifest, so the run ends with a report and a
// manifest of exactly what was written, and the other files fail saying why.
TEST(RecoverFiles, ADestinationOutOfInodesStillGetsItsManifest) {
  ASSERT_EQ(::geteuid(), 0u) << "mounting a memory file system needs root (as CI has)";
  test::TempDir dir;
  const fs::path dest = dir / "pequeno";
  fs::create_directories(dest);
  // The 80 files of 500 bytes need 80 inodes but a small part of the 16 MiB, so with 48 inodes it
  // is the inodes that give out and not the space.
  test::run("mount -t tmpfs -o size=16m,nr_inodes=48 tmpfs " + test::shell_quoted(dest));
  // Declared after dir and so destroyed before it: the file system is unmounted first, and the
  // temporary folder can then be removed. It also runs when an ASSERT returns early.
  struct Unmount {
    fs::path p;
    ~Unmount() { test::run("umount " + test::shell_quoted(p) + " 2>&1 || true"); }
  } unmount{dest};
  std::vector<F> files;
  for (uint64_t i = 1; i <= 80; ++i) files.push_back({.id = i, .name = std::to_string(i) + ".jpg", .size = 500});
  RecoverPlan plan = plan_of(dest, files);
  std::vector<std::string> warnings;
  MemorySource source(disk());
  const RecoverReport r = recover_files(
      source, plan, [] { return false; }, [](uint64_t, uint64_t, uint64_t) {},
      [&](std::string w) { warnings.push_back(std::move(w)); }).report;
  EXPECT_EQ(warnings, std::vector<std::string>{});
  // Loose bounds, because the folder itself, the journal and the inodes kept for the manifest take
  // a share of the 48 that the test does not fix. It asks for more than 20 on each side and for a
  // sum of 80.
  ASSERT_GT(r.recovered.size(), 20u);
  ASSERT_GT(r.failed.size(), 20u);
  EXPECT_EQ(r.recovered.size() + r.failed.size(), files.size());
  // Linux answers a lack of inodes with the same error as a lack of space, so the text has to tell
  // the user which of the two ran out.
  for (const auto& [id, why] : r.failed) EXPECT_EQ(why, kNoInodesText) << id;
  expect_written(dest, plan, r);
  const Json m = Json::parse(test::read_text(dest / kManifestName));
  std::vector<std::string> listed;
  for (const auto& f : m["relatorio"]["recovered"]) listed.push_back(f["path"]);
  EXPECT_EQ(listed, paths_of(r));
  EXPECT_EQ(m["relatorio"]["failed"].size(), r.failed.size());
}

// Runs into one folder one after the other: each writes a manifest of its own
// beside the earlier ones and never over them, so every file on disk stays
// listed with its hash in a manifest whose signature verifies; a name taken
// at the top is passed over. Root writing for a user: everything made in the
// destination is theirs.
TEST(RecoverFiles, EachRunKeepsASignedManifestOfItsOwn) {
  test::require_tool("sha256sum");
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root (as CI does): it checks ownership";
  test::TempDir dir;
  test::write_text(dir / "key", "zelto-ed25519-seed-v1\n" + std::string(63, '1') + "2\n");
  test::write_text(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:12345:23456:T:/home/tester:/bin/sh\n");
  const Environment env({{"SUDO_UID", "12345"},
                         {"ZELTO_SIGNING_KEY", (dir / "key").string()},
                         {"ZELTO_AUDIT_LOG", (dir / "audit").string()}},
                        0, dir / "passwd");
  const fs::path dest = dir / "dest";
  const auto never = [] { return false; };
  const Outcome first = recover(plan_of(dest, {{.id = 1, .name = "a.jpg"}, {.id = 2, .name = "b.jpg"}},
                                        RecoverLayout::Type), never, env);
  ASSERT_EQ(first.manifest, kManifestName);
  const std::string manifest1 = test::read_text(dest / kManifestName);
  const std::string signature1 = test::read_text(dest / (std::string(kManifestName) + std::string(kSignatureSuffix)));

  // The second goes on where the first was (b is verified and skipped) and
  // adds its own files, one named like the first's.
  const Outcome second = recover(plan_of(dest, {{.id = 2, .name = "b.jpg"}, {.id = 3, .name = "a.jpg"},
                                                {.id = 4, .name = "c.pdf", .ext = "pdf", .category = Category::Document}},
                                         RecoverLayout::Type), never, env);
  EXPECT_EQ(second.report.skipped, 1u);
  EXPECT_EQ(paths_of(second.report), (std::vector<std::string>{"Fotos/b.jpg", "Fotos/a (1).jpg", "Documentos/c.pdf"}));
  EXPECT_EQ(second.manifest, "zelto-manifesto-2.json");
  EXPECT_EQ(Json::parse(test::read_text(dest / *second.manifest))["relatorio"], encode_value(second.report));

  // A signature file left without its manifest holds its number.
  test::write_text(dest / "zelto-manifesto-3.json.assinatura.json", "de outra coisa");
  // Number 3 has no manifest, only the signature file the test made, and is still passed over: a
  // manifest 3 would need that very name for its own signature.
  const Outcome third = recover(plan_of(dest, {{.id = 5, .name = "d.jpg"}}, RecoverLayout::Flat), never, env);
  EXPECT_EQ(third.manifest, "zelto-manifesto-4.json");
  EXPECT_EQ(test::read_text(dest / "zelto-manifesto-3.json.assinatura.json"), "de outra coisa");

  // The first run's record is as it was written.
  EXPECT_EQ(test::read_text(dest / kManifestName), manifest1);
  EXPECT_EQ(test::read_text(dest / (std::string(kManifestName) + std::string(kSignatureSuffix))), signature1);
  size_t manifests = 0;
  // The number of manifests comes back through the second argument. The five files are a, b, a
  // (1), c and d; b is listed by two manifests but is one file on disk.
  const auto listed = test::listed_in_manifests(dest, manifests);
  EXPECT_EQ(manifests, 3u);
  const auto on_disk = test::recovered_on_disk(dest);
  EXPECT_EQ(on_disk.size(), 5u);
  EXPECT_EQ(listed, on_disk);

  std::vector<fs::path> made = {dest};
  for (const auto& e : fs::recursive_directory_iterator(dest)) made.push_back(e.path());
  EXPECT_EQ(made.size(), 1 + 2 + 5 + 1 + 3 + 3 + 1u);  // folders, files, journal, manifests, signatures, stray
  for (const fs::path& p : made) {
    if (p.filename() == "zelto-manifesto-3.json.assinatura.json") continue;  // the test's own
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 12345u) << p;
    EXPECT_EQ(st.st_gid, 23456u) << p;
  }
}

// The destination's path renamed and turned into a link to another folder
// between two files: the run stops there, writes nothing through the link,
// and leaves its manifest, of exactly what it wrote, in the folder it held.
TEST(RecoverFiles, ADestinationSwappedMidRunStopsTheRun) {
  test::TempDir dir;
  const fs::path dest = dir / "dest", moved = dir / "movido", elsewhere = dir / "outro";
  fs::create_directories(elsewhere);
  std::vector<F> files;
  for (uint64_t i = 1; i <= 5; ++i) files.push_back({.id = i, .name = std::to_string(i) + ".jpg"});
  const RecoverPlan plan = plan_of(dest, files, RecoverLayout::Type);
  int asked = 0;
  // The stop function serves as a hook between the second and the third file. It answers false
  // each time, so the cancelled report comes from the run's own look at the destination.
  const Outcome r = recover(plan, [&] {
    if (++asked == 3) {
      fs::rename(dest, moved);
      fs::create_directory_symlink(elsewhere, dest);
    }
    return false;
  });
  EXPECT_EQ(paths_of(r.report), (std::vector<std::string>{"Fotos/1.jpg", "Fotos/2.jpg"}));
  EXPECT_TRUE(r.report.cancelled);
  EXPECT_EQ(r.progress.back(), (std::array<uint64_t, 3>{5, 5, 2000}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Compared in the renamed folder: the files stayed with the folder the run held and not with its
  // path, so the manifest and the journal are looked for there too.
  expect_written(moved, plan, r.report);
  ASSERT_EQ(r.manifest, kManifestName);
  EXPECT_EQ(Json::parse(test::read_text(moved / kManifestName))["relatorio"], encode_value(r.report));
  EXPECT_EQ(parse_journal(test::read_text(moved / kJournalName), plan.source_text).size(), 2u);

  // The outcome says so, and where the files are now.
  MemorySource source(disk());
  // Removing dest takes away the link and not the folder behind it, so the second run makes its
  // destination afresh. This time the folder is renamed with nothing put in its place, before the
  // second file.
  fs::remove(dest);
  fs::remove_all(moved);
  asked = 0;
  const RecoverOutcome o = recover_files(source, plan, [&] {
    if (++asked == 2) fs::rename(dest, moved);
    return false;
  }, [](uint64_t, uint64_t, uint64_t) {});
  // The new place is given as a real path, so the expected text resolves any links in the
  // temporary folder's own path.
  EXPECT_EQ(o.changed, destination_changed_text(dest, fs::canonical(moved)));
  EXPECT_EQ(o.report.recovered.size(), 1u);
}

// Two runs into one folder at once would each leave a manifest without the
// other's files: the second is refused while the first holds the folder, by
// whatever path it names it, and a lock another process holds on the folder
// refuses it too.
TEST(RecoverFiles, AFolderHeldByARunIsRefusedToAnother) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  const RecoverPlan plan = plan_of(dest, {{.id = 1, .name = "a.jpg"}});
  MemorySource source(disk());
  std::string refused;
  // The second run starts inside the first one's stop function, that is, while the first still
  // holds the folder. The check on refused keeps this to one attempt, as the link can be made only
  // once.
  const Outcome r = recover(plan, [&] {
    if (refused.empty()) {
      fs::create_directory_symlink(dest, dir / "atalho");
      refused = test::error_of([&] {
        recover_files(source, plan_of(dir / "atalho", {{.id = 2, .name = "b.jpg"}}), [] { return false; },
                      [](uint64_t, uint64_t, uint64_t) {});
      });
    }
    return false;
  });
  // The text names the folder as the second run was given it. The link and dest lead to one
  // folder, so the hold cannot depend on how the path is spelled.
  EXPECT_EQ(refused, destination_busy_text(dir / "atalho"));
  EXPECT_EQ(paths_of(r.report), std::vector<std::string>{"a.jpg"});
  EXPECT_FALSE(fs::exists(dest / "b.jpg"));

  // The kernel's lock of another process: a descriptor of the folder of its
  // own holds it as another process's would.
  const int other = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // Locks taken through two separate opens conflict even within one process. The run has to give
  // up at once with the busy text; a blocking wait would never end, because this very thread holds
  // the lock.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(test::error_of([&] { recover(plan); }), destination_busy_text(dest));
  ::close(other);
  // Once free, the folder takes the next run.
  EXPECT_EQ(recover(plan).report.skipped, 1u);
}

TEST(RecoverFiles, EmptyList) {
  test::TempDir dir;
  Outcome r = recover(plan_of(dir / "dest", {}));
  // Even with nothing to do, progress is called once with 0 of 0, and a manifest is written with
  // empty arrays for both lists.
  EXPECT_EQ(r.progress, (std::vector<std::array<uint64_t, 3>>{{0, 0, 0}}));
  EXPECT_EQ(r.report, (RecoverReport{(dir / "dest").string(), {}, {}, 0, false, 0}));
  Json m = Json::parse(test::read_text(dir / "dest" / kManifestName));
  EXPECT_EQ(m["relatorio"]["recovered"], Json::array());
  EXPECT_EQ(m["relatorio"]["failed"], Json::array());
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

TEST(ManifestNames, EachRunsNumberAndNoOther) {
  // Run 1 has the plain name, and numbers appear from 2 on.
  EXPECT_EQ(manifest_name(1), "zelto-manifesto.json");
  EXPECT_EQ(manifest_name(2), "zelto-manifesto-2.json");
  EXPECT_EQ(manifest_name(1234), "zelto-manifesto-1234.json");
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  };
  // A leading zero does not spoil a number, so 007 gives 7. One too long for 64 bits gives
  // UINT64_MAX instead of none, which keeps such a name reserved. No digits, a letter after them,
  // a second dash or another ending give no number.
  const Case cases[] = {
      {"zelto-manifesto.json", 1},
      {"zelto-manifesto.json.assinatura.json", 1},
      {"zelto-manifesto-2.json", 2},
      {"zelto-manifesto-17.json.assinatura.json", 17},
      {"ZELTO-MANIFESTO-3.JSON", 3},               // a case-insensitive file system's same name
      {"zelto-manife\u017Fto-4.json", 4},          // the long s folds to s there
      {"zelto-manifesto-007.json", 7},
      {"zelto-manifesto-99999999999999999999999.json", UINT64_MAX},
      {"zelto-manifesto-.json", std::nullopt},
      {"zelto-manifesto-2a.json", std::nullopt},
      {"zelto-manifesto--2.json", std::nullopt},
      {"zelto-manifesto-2.json.bak", std::nullopt},
      {"zelto-manifesto-2.jsonl", std::nullopt},
      {"zelto-diario.jsonl", std::nullopt},
      {"x-zelto-manifesto-2.json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_number(c.name), c.number) << c.name;
    // Of these names, the ones with a manifest number are reserved, and so is the journal, which
    // has none.
    EXPECT_EQ(reserved_in_destination(c.name), c.number.has_value() || std::string_view(c.name) == "zelto-diario.jsonl")
        << c.name;
  }
}

TEST(ParseJournal, OnlyWholeUsableLinesCount) {
  // The digests are just aa, m and s: parsing does not check their length or form. A digest that
  // is wrong shows itself later, when a run hashes the copy.
  const std::string file = R"("file":{"id":1,"path":"Fotos/a.jpg","size":5,"sha256":"aa","md5":"m","sha1":"s","confidence":"high","origin":"fat","partial":false})";
  const std::string good = R"({"source":"S","id":1,"name":"a.jpg",)" + file + "}";
  auto with_path = [&](const std::string& path) {
    std::string l = good;
    // 11 is the length of Fotos/a.jpg, the text being replaced. The name field holds a.jpg without
    // the folder, so the search passes over it.
    l.replace(l.find("Fotos/a.jpg"), 11, path);
    return l;
  };
  struct Case {
    const char* name;
    std::string text;
    size_t count;  // entries kept
  };
  // Lines stand or fall one by one, except that invalid UTF-8 empties the whole journal. The id
  // 18446744073709551616 is 2 to the 64th, one more than uint64_t can hold. The doubled backslash
  // leaves a JSON escape in the text, so the NUL arises only on decoding. The deep line has 100000
  // opening brackets: it must be dropped without exhausting the stack, and the good line after it
  // still counts.
  const std::vector<Case> cases = {
      {"one line", good + "\n", 1},
      {"no final line feed", good, 1},
      {"carriage return and spaces after", good + " \t\r\n", 1},
      {"array form", R"(["S",1,"a.jpg",{"id":1,"path":"p","size":5,"sha256":"aa","confidence":"low","origin":"fat","partial":true}])", 1},
      {"md5 and sha1 missing", R"({"source":"S","id":1,"name":"a","file":{"id":1,"path":"p","size":5,"sha256":"aa","confidence":"high","origin":"fat","partial":false}})", 1},
      {"unknown keys ignored", R"({"x":[1,{"y":2}],"source":"S","id":1,"name":"a",)" + file + "}", 1},
      {"another source", R"({"source":"T","id":1,"name":"a.jpg",)" + file + "}", 0},
      {"cut short", good.substr(0, good.size() - 10), 0},
      {"something after", good + " x", 0},
      {"two objects on a line", good + good, 0},
      {"a key twice", R"({"source":"S","source":"S","id":1,"name":"a",)" + file + "}", 0},
      {"id missing", R"({"source":"S","name":"a",)" + file + "}", 0},
      {"three-element array", R"(["S",1,"a"])", 0},
      {"negative id", R"({"source":"S","id":-1,"name":"a",)" + file + "}", 0},
      {"id past 64 bits", R"({"source":"S","id":18446744073709551616,"name":"a",)" + file + "}", 0},
      {"absolute path", with_path("/etc/passwd"), 0},
      {"a parent step", with_path("Fotos/../../x"), 0},
      {"only dots and slashes", with_path("./"), 0},
      {"empty path", with_path(""), 0},
      {"a NUL in the path", with_path("a\\u0000b"), 0},
      {"dot-prefixed names are fine", with_path("..a/.b"), 1},
      {"the manifest", with_path("./zelto-manifesto.json"), 0},
      {"the journal, in other letter case", with_path("ZELTO-DIARIO.JSONL"), 0},
      {"a temporary file", with_path("Fotos/.zelto-parcial-0123456789abcdef"), 0},
      {"the manifest's name below the top is a recovered file", with_path("Outros/zelto-manifesto.json"), 1},
      {"blank lines and garbage around", "\n\n{\n" + good + "\nnull\n[]\n\"x\"\n", 1},
      {"invalid UTF-8 anywhere: no journal", good + "\n\xff\n", 0},
      {"deep nesting", std::string(100000, '[') + "\n" + good, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_journal(c.text, "S").size(), c.count);
  }
  // A later line for the same id replaces the earlier one.
  auto idx = parse_journal(good + "\n" + with_path("Outra/a.jpg") + "\n" + with_path("/abs") + "\n", "S");
  ASSERT_EQ(idx.size(), 1u);
  // The third line, with its absolute path, is dropped and does not displace the second: the last
  // usable line for an id wins, not simply the last one.
  EXPECT_EQ(idx.at(1).file.path, "Outra/a.jpg");
  EXPECT_EQ(idx.at(1).name, "a.jpg");
  EXPECT_EQ(idx.at(1).source, "S");
}

}  // namespace
}  // namespace zelto
