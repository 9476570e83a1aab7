// The FAT reader against real volumes: made by mkfs.fat, filled and emptied
// by mtools, and checked against what sleuthkit (fls, istat, icat) lists and
// recovers from the same image.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fs/fat.hpp"
#include "fs/fat/claims.hpp"
#include "fs/fat/volume.hpp"
#include "recover/read_found.hpp"
#include "support/tools.hpp"
#include "types/found_files.hpp"
#include "support/found_bytes.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::run;

// Run in a folder holding one file per content name; $1 image, $2 FAT width,
// $3 size. Every step is one that a user's own machine would make.
constexpr const char* kScript = R"SH(set -e
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
img=$1; kind=$2; size=$3
rm -f "$img"; truncate -s "$size" "$img"
mkfs.fat -F "$kind" -s 1 -S 512 -i 5A17F00D -n ZELTO "$img" >/dev/null
# FAT32 keeps a next-free hint in its FSInfo sector; forgetting it makes the
# allocator fill the lowest hole first, as FAT12/16 do.
nohint() { if [ "$kind" = 32 ]; then printf '\377\377\377\377' | dd of="$img" bs=1 seek=1004 conv=notrunc status=none; fi; }
mmd -i "$img" ::pasta ::apagada ::frag ::viva
mcopy -i "$img" live1 ::LIVE1.BIN
mcopy -i "$img" rel "::relatório_ção.txt"
mcopy -i "$img" note ::NOTE.TXT
mcopy -i "$img" foto "::foto_férias.jpg"
# X is deleted and its first cluster goes to Y.
mcopy -i "$img" x ::X.BIN
mdel -i "$img" ::X.BIN; nohint
mcopy -i "$img" y ::pasta/Y.BIN
# D fills the hole B left and continues after C: fragmented, then deleted.
mcopy -i "$img" a ::frag/A.BIN; mcopy -i "$img" b ::frag/B.BIN; mcopy -i "$img" c ::frag/C.BIN
mdel -i "$img" ::frag/B.BIN; nohint; mcopy -i "$img" d ::frag/D.BIN
# H does the same and stays: a live fragmented file.
mcopy -i "$img" e ::viva/E.BIN; mcopy -i "$img" f ::viva/F.BIN; mcopy -i "$img" g ::viva/G.BIN
mdel -i "$img" ::viva/F.BIN; nohint; mcopy -i "$img" h ::viva/H.BIN
mcopy -i "$img" dentro "::pasta/dentro do diretório.bin"
mcopy -i "$img" filho "::apagada/filho.jpg"
mdel -i "$img" ::frag/D.BIN "::pasta/dentro do diretório.bin" "::relatório_ção.txt" ::NOTE.TXT "::foto_férias.jpg"
mdeltree -i "$img" ::apagada
)SH";

struct Content {
  const char* name;   // file in the script's folder
  const char* path;   // where it ends up in the volume (as listed)
  size_t size;
  bool jpeg;
};
const Content kContents[] = {
    {"live1", "LIVE1.BIN", 1200, false},
    {"rel", "relatório_ção.txt", 5000, false},
    {"note", "_OTE.TXT", 300, false},
    {"foto", "foto_férias.jpg", 7000, true},
    {"x", "_.BIN", 1400, false},
    {"y", "pasta/Y.BIN", 300, false},
    {"a", "frag/A.BIN", 1400, false},
    {"b", "", 1900, false},
    {"c", "frag/C.BIN", 900, false},
    {"d", "frag/_.BIN", 4000, false},
    {"e", "viva/E.BIN", 1000, false},
    {"f", "", 1500, false},
    {"g", "viva/G.BIN", 700, false},
    {"h", "viva/H.BIN", 3000, false},
    {"dentro", "pasta/dentro do diretório.bin", 3000, false},
    {"filho", "_pagada/_ilho.jpg", 2000, true},
};

Bytes content_of(const Content& c, uint64_t seed) {
  Bytes b = test::random_bytes(c.size, seed);
  if (c.jpeg) b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF, b[3] = 0xE0;
  return b;
}

struct Kind {
  int bits;
  const char* size;
  FsKind kind;
  const char* tsk;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << "FAT" << k.bits; }

const Kind kKinds[] = {
    {12, "1M", FsKind::Fat12, "fat12"},
    {16, "8M", FsKind::Fat16, "fat16"},
    {32, "34M", FsKind::Fat32, "fat32"},
};

fs::path fixture_image(const Kind& k) {
  // The script and the contents live in this file: editing it makes the images again.
  const std::string name = "fat" + std::to_string(k.bits) + ".img";
  return test::cached_fixture(name, {"zelto-core/tests/fs/fat_tools_test.cpp"}, [&](const fs::path& dir, const fs::path& img) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd", "mdeltree"}) test::require_tool(tool);
    uint64_t seed = 1;
    for (const Content& c : kContents) test::write_file(dir / c.name, content_of(c, seed++));
    test::write_file(dir / "make.sh", ByteSpan(reinterpret_cast<const uint8_t*>(kScript), std::char_traits<char>::length(kScript)));
    run("cd '" + dir.string() + "' && bash make.sh '" + img.string() + "' " + std::to_string(k.bits) + " " + k.size);
  });
}

// One line of `fls -r -p`: allocation, type, metadata address, path.
struct Listed {
  bool deleted;
  char type;  // 'r' regular, 'd' directory
  uint64_t inode;
  std::string path;
};

std::vector<Listed> fls(const Kind& k, const fs::path& img) {
  for (const char* tool : {"fls", "istat", "icat"}) test::require_tool(tool);
  std::istringstream in(run("fls -r -p -f " + std::string(k.tsk) + " '" + img.string() + "'"));
  std::vector<Listed> out;
  std::string line;
  while (std::getline(in, line)) {
    // "r/r * 520:\tpasta/dentro do diretório.bin"
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 4 || (line[0] != 'r' && line[0] != 'd')) continue;
    std::istringstream head(line.substr(4, tab - 4));
    std::string tok;
    head >> tok;
    Listed l{false, line[0], 0, line.substr(tab + 1)};
    if (tok == "*") l.deleted = true, head >> tok;
    if (tok.find("(realloc)") != std::string::npos) continue;
    l.inode = std::stoull(tok);
    if (l.path.find("(Volume Label Entry)") != std::string::npos || l.path.starts_with("$")) continue;
    out.push_back(l);
  }
  return out;
}

// The sectors istat gives for a file, relative to the volume's start.
std::vector<uint64_t> istat_sectors(const Kind& k, const fs::path& img, uint64_t inode) {
  std::istringstream in(run("istat -f " + std::string(k.tsk) + " '" + img.string() + "' " + std::to_string(inode)));
  std::vector<uint64_t> out;
  std::string line;
  bool in_list = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Sectors:")) {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    std::istringstream nums(line);
    uint64_t s;
    while (nums >> s) out.push_back(s);
  }
  return out;
}

Bytes icat(const Kind& k, const fs::path& img, uint64_t inode) {
  test::TempDir dir;
  run("icat -f " + std::string(k.tsk) + " '" + img.string() + "' " + std::to_string(inode) + " > '" +
      (dir / "out").string() + "'");
  return test::read_file(dir / "out");
}

Bytes read_all(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

bool covered(const std::vector<Extent>& used, uint64_t offset, uint64_t len) {
  for (const Extent& e : used) {
    if (offset >= e.offset && offset + len <= e.offset + e.len) return true;
  }
  return false;
}

class FatRealVolume : public testing::TestWithParam<Kind> {};

TEST_P(FatRealVolume, MatchesSleuthkit) {
  const Kind& k = GetParam();
  const fs::path img = fixture_image(k);
  // The volume sits 64 KiB into the source: every offset must be absolute.
  constexpr uint64_t kAt = 65536;
  Bytes disk(kAt, 0xC3);
  const Bytes image = test::read_file(img);
  disk.insert(disk.end(), image.begin(), image.end());
  const auto src = std::make_shared<MemorySource>(std::move(disk));

  std::atomic<uint64_t> ids{0};
  std::vector<Found> found;
  FsCtx ctx{src, ids, {}, {}, [&](Found f) { found.push_back(std::move(f)); }};
  const FsReport report = scan_fat(ctx, kAt, k.kind);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_FALSE(report.free);

  std::map<std::string, Bytes> original;
  uint64_t seed = 1;
  for (const Content& c : kContents) {
    Bytes b = content_of(c, seed++);
    if (*c.path) original[c.path] = std::move(b);
  }

  const std::vector<Listed> listed = fls(k, img);
  std::map<std::string, uint64_t> deleted;  // path -> inode
  for (const Listed& l : listed) {
    if (l.deleted && l.type == 'r') deleted[l.path] = l.inode;
  }
  std::set<std::string> ours;
  for (const Found& f : found) ours.insert(f.dir ? *f.dir + "/" + f.name : f.name);
  std::set<std::string> theirs;
  for (const auto& [p, inode] : deleted) theirs.insert(p);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), found.size());  // none listed twice
  EXPECT_EQ(theirs.size(), 7u);

  const auto boot = fat::parse_boot(ByteSpan(image).first(512));
  ASSERT_TRUE(boot);
  fat::FatVolume vol(*src, kAt, *boot, k.bits == 12 ? fat::Width::Fat12 : k.bits == 16 ? fat::Width::Fat16 : fat::Width::Fat32);
  const uint64_t first_data_sector = vol.system_len() / 512;
  const auto cluster_of_sector = [&](uint64_t s) { return static_cast<uint32_t>(s - first_data_sector + 2); };

  for (const Found& f : found) {
    const std::string path = f.dir ? *f.dir + "/" + f.name : f.name;
    SCOPED_TRACE(path);
    ASSERT_TRUE(deleted.contains(path));
    const uint64_t inode = deleted[path];
    const Bytes ours_bytes = read_all(*src, f);
    ASSERT_EQ(ours_bytes.size(), f.size);
    const auto* ex = std::get_if<DataLoc::Extents>(&f.data.v);
    ASSERT_TRUE(ex);
    ASSERT_FALSE(ex->extents.empty());
    const std::vector<uint64_t> sectors = istat_sectors(k, img, inode);
    ASSERT_FALSE(sectors.empty());
    // Both start where the entry points.
    EXPECT_EQ(ex->extents[0].offset, vol.cluster_offset(cluster_of_sector(sectors[0])));

    if (f.note == "cluster inicial já reutilizado por outro arquivo") {
      // X's first cluster holds Y now. Sleuthkit gives up on such a file
      // after that cluster; the reader still offers the cluster and the
      // free ones after it, with low confidence, and its first bytes are
      // Y's.
      EXPECT_EQ(path, "_.BIN");
      EXPECT_EQ(f.confidence, Confidence::Low);
      EXPECT_LT(icat(k, img, inode).size(), f.size);
      const Bytes& y = original["pasta/Y.BIN"];
      EXPECT_TRUE(std::equal(y.begin(), y.end(), ours_bytes.begin()));
      continue;
    }
    // Everywhere else the guess is sleuthkit's: the first cluster and the
    // free ones after it, passing over those in use. For D that is right
    // although it is fragmented, since its second piece is the next free run.
    EXPECT_EQ(ours_bytes, icat(k, img, inode));
    if (path == "_pagada/_ilho.jpg" || path == "pasta/dentro do diretório.bin" || path == "relatório_ção.txt" ||
        path == "_OTE.TXT" || path == "foto_férias.jpg" || path == "frag/_.BIN") {
      EXPECT_EQ(ours_bytes, original[path]);
    }
    if (path == "frag/_.BIN") {
      EXPECT_EQ(f.confidence, Confidence::Medium);
      EXPECT_EQ(f.note, "arquivo possivelmente fragmentado: ordem dos clusters presumida");
      EXPECT_EQ(ex->extents.size(), 2u);
    }
    if (path == "foto_férias.jpg" || path == "_pagada/_ilho.jpg") {
      EXPECT_EQ(f.confidence, Confidence::High);
      EXPECT_EQ(f.note, std::nullopt);
    }
  }

  // The used areas hold the system area (and the FAT32 root) and every live
  // file and directory; a live file's chain reads back as the original.
  ASSERT_FALSE(report.used.empty());
  EXPECT_TRUE(covered(report.used, kAt, vol.system_len()));
  std::set<std::string> live_seen;
  for (const Listed& l : listed) {
    if (l.deleted) continue;
    SCOPED_TRACE(l.path);
    const std::vector<uint64_t> sectors = istat_sectors(k, img, l.inode);
    for (uint64_t s : sectors) EXPECT_TRUE(covered(report.used, kAt + s * 512, 512)) << "sector " << s;
    if (l.type != 'r') continue;
    ASSERT_TRUE(original.contains(l.path));
    live_seen.insert(l.path);
    fat::ClusterSet seen(vol.tracked_limit());
    const fat::ClusterRuns chain = vol.chain(cluster_of_sector(sectors.at(0)), seen);
    Found live;
    live.size = original[l.path].size();
    live.data = DataLoc{DataLoc::Extents{clip_extents(vol.extents(chain), live.size)}};
    EXPECT_EQ(read_all(*src, live), original[l.path]);
    if (l.path == "viva/H.BIN") {
      EXPECT_EQ(chain.size(), 2u);  // fragmented
    }
  }
  EXPECT_EQ(live_seen, (std::set<std::string>{"LIVE1.BIN", "pasta/Y.BIN", "frag/A.BIN", "frag/C.BIN", "viva/E.BIN",
                                              "viva/G.BIN", "viva/H.BIN"}));
}

INSTANTIATE_TEST_SUITE_P(Widths, FatRealVolume, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& i) { return "fat" + std::to_string(i.param.bits); });

// A folder tree three levels deep on a 64 MiB FAT16 volume (2 KiB clusters),
// with files of several clusters, removed with mdeltree. Each folder's one
// cluster is full (64 entries, no end-of-directory entry), so a reader of the
// deleted tree must decide where each folder's clusters end. The folders are
// made first: each folder's cluster is followed by the next folder's, the
// last one by file data. Some files hold text, the rest random bytes.
constexpr const char* kTreeVersion = "fat-tree-v4";
// Run in a folder holding f0 and f106 and one folder per deleted folder (d0
// to d4) with its files under their final names.
constexpr const char* kTreeScript = R"SH(set -e
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
img=$1
rm -f "$img"; truncate -s 64M "$img"
mkfs.fat -F 16 -i 5A17F00D -n ZELTO "$img" >/dev/null
mmd -i "$img" ::guardar ::arvore ::arvore/ramo1 ::arvore/ramo2 ::arvore/ramo1/folha "::arvore/ramo1/folha/Fundo Longo"
mcopy -i "$img" f0 ::guardar/A.BIN
mcopy -i "$img" d0/* ::arvore/
mcopy -i "$img" d1/* ::arvore/ramo1/
mcopy -i "$img" d2/* ::arvore/ramo2/
mcopy -i "$img" d3/* ::arvore/ramo1/folha/
mcopy -i "$img" d4/* "::arvore/ramo1/folha/Fundo Longo/"
mcopy -i "$img" f106 ::guardar/B.BIN
mdeltree -i "$img" ::arvore
)SH";

Bytes tree_content(int i) {
  const size_t size = 3000 + static_cast<size_t>(i % 17) * 1500;  // 2 to 14 clusters of 2 KiB
  if (i % 3 != 2) return test::random_bytes(size, 1000 + i);
  std::string text;
  while (text.size() < size) text += "Linha " + std::to_string(text.size()) + " do relatório de vendas, loja 12.\n";
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

// The content number of a listed file: "arquivo número 25.dat" is 25, the
// deleted "_OTA4.TXT" is 104.
int tree_number(const std::string& name) {
  if (name.starts_with("_OTA")) return 100 + (name[4] - '0');
  return std::stoi(name.substr(name.rfind(' ') + 1));
}

fs::path tree_image() {
  const fs::path img = test::fixture_dir() / (std::string(kTreeVersion) + ".img");
  if (fs::exists(img)) return img;
  for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdeltree"}) test::require_tool(tool);
  test::TempDir dir;
  // 20 files with long names (3 entries each) per folder, and short-named
  // ones to fill each folder's 64 entries exactly.
  test::write_file(dir / "f0", tree_content(0));
  test::write_file(dir / "f106", tree_content(106));
  for (int d = 0; d < 5; ++d) fs::create_directories(dir / ("d" + std::to_string(d)));
  for (int i = 1; i <= 100; ++i)
    test::write_file(dir / ("d" + std::to_string((i - 1) / 20)) / ("arquivo número " + std::to_string(i) + ".dat"),
                     tree_content(i));
  const int nota_folder[] = {1, 2, 2, 4, 4};  // NOTA1 in ramo1, NOTA2 and 3 in ramo2, NOTA4 and 5 in Fundo Longo
  for (int k = 1; k <= 5; ++k)
    test::write_file(dir / ("d" + std::to_string(nota_folder[k - 1])) / ("NOTA" + std::to_string(k) + ".TXT"),
                     tree_content(100 + k));
  test::write_text(dir / "make.sh", kTreeScript);
  const fs::path tmp = dir / "image";
  run("cd '" + dir.path().string() + "' && bash make.sh '" + tmp.string() + "'");
  fs::rename(tmp, img);  // same file system: the cache never holds half an image
  return img;
}

TEST(FatDeletedTree, ListsWhatSleuthkitLists) {
  for (const char* tool : {"fls", "tsk_recover"}) test::require_tool(tool);
  const fs::path img = tree_image();
  const auto src = open_file_source(img.string());
  std::atomic<uint64_t> ids{0};
  std::vector<Found> found;
  FsCtx ctx{src, ids, {}, {}, [&](Found f) { found.push_back(std::move(f)); }};
  const FsReport report = scan_fat(ctx, 0, FsKind::Fat16);
  EXPECT_TRUE(report.warnings.empty());

  // fls -l: "r/r * 839:<TAB>path<TAB>4 times<TAB>size<TAB>uid<TAB>gid".
  std::map<std::string, uint64_t> theirs;  // path -> size
  std::istringstream in(run("fls -r -d -p -l -f fat16 '" + img.string() + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
    ASSERT_GE(cols.size(), 7u) << line;
    EXPECT_FALSE(cols[1].starts_with("$OrphanFiles")) << "the fixture should leave no orphans: " << line;
    if (!line.starts_with("r/r * ")) continue;
    theirs[cols[1]] = std::stoull(cols[6]);
  }
  EXPECT_EQ(theirs.size(), 105u);
  // Every deleted file's bytes as sleuthkit recovers them (what icat gives,
  // for all files in one run), under their listed paths.
  test::TempDir recovered;
  run("tsk_recover -f fat16 '" + img.string() + "' '" + recovered.path().string() + "'");

  std::map<std::string, uint64_t> ours;  // path -> size
  for (const Found& f : found) {
    const std::string path = f.dir ? *f.dir + "/" + f.name : f.name;
    EXPECT_TRUE(ours.emplace(path, f.size).second) << "listed twice: " << path;
    const auto it = theirs.find(path);
    if (it == theirs.end()) {
      ADD_FAILURE() << "not listed by fls: " << path << " (" << f.size << " bytes)";
      continue;
    }
    SCOPED_TRACE(path);
    EXPECT_EQ(f.size, it->second);
    EXPECT_TRUE(fs::exists(recovered / path));
    EXPECT_EQ(read_all(*src, f), test::read_file(recovered / path));
  }
  EXPECT_EQ(ours, theirs);
  // And the bytes are the files that were copied in.
  for (const Found& f : found) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(read_all(*src, f), tree_content(tree_number(f.name)));
  }
}


// Short names as Windows and mtools write them: in code page 850. Names
// that fit 8.3 in it get no long name (a lower-case one only case flags), so
// the short name is all a deleted file keeps; each listed path is the name
// written with its first character (lost on deletion) as "_". A name that
// needs a long one keeps it.
struct Cp850Case {
  const char* written;
  const char* listed;
};
const Cp850Case kCp850Names[] = {
    {"pão.txt", "_ão.txt"},
    {"AÇÃO.TXT", "_ÇÃO.TXT"},
    {"café.jpg", "_afé.jpg"},
    {"MÚSICA.MP3", "_ÚSICA.MP3"},
    {"pães/mãe.txt", "_ães/_ãe.txt"},
    {"relatório de ação.txt", "relatório de ação.txt"},
};

fs::path cp850_image() {
  return test::cached_fixture("fat-cp850.img", {"zelto-core/tests/fs/fat_tools_test.cpp"}, [](const fs::path& dir, const fs::path& img) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd", "mdeltree"}) test::require_tool(tool);
    test::write_text(dir / "mtoolsrc", "default_codepage=850\n");
    std::string script = "set -e\nexport MTOOLS_SKIP_CHECK=1 MTOOLSRC=\"$PWD/mtoolsrc\" LC_ALL=C.UTF-8\n"
                         "mkfs.fat -F 12 -C \"$1\" 1024 >/dev/null\nmmd -i \"$1\" ::pães\n";
    int n = 0;
    for (const Cp850Case& c : kCp850Names) {
      const std::string file = "f" + std::to_string(n++);
      test::write_file(dir / file, test::random_bytes(600, 850 + n));
      script += "mcopy -i \"$1\" " + file + " '::" + c.written + "'\n";
    }
    for (const Cp850Case& c : kCp850Names)
      if (!std::string_view(c.written).starts_with("pães/")) script += "mdel -i \"$1\" '::" + std::string(c.written) + "'\n";
    script += "mdeltree -i \"$1\" ::pães\n";
    test::write_text(dir / "make.sh", script);
    run("cd " + test::shell_quoted(dir) + " && bash make.sh " + test::shell_quoted(img));
  });
}

TEST(FatShortNames, DecodeInCodePage850) {
  const fs::path img = cp850_image();
  const auto src = open_file_source(img.string());
  std::atomic<uint64_t> ids{0};
  std::map<std::string, Found> found;
  FsCtx ctx{src, ids, {}, {}, [&](Found f) { found.emplace(f.dir ? *f.dir + "/" + f.name : f.name, f); }};
  scan_fat(ctx, 0, FsKind::Fat12);
  int n = 0;
  for (const Cp850Case& c : kCp850Names) {
    SCOPED_TRACE(c.written);
    ++n;
    const auto it = found.find(c.listed);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(read_all(*src, it->second), test::random_bytes(600, 850 + n));
  }
  EXPECT_EQ(found.size(), std::size(kCp850Names));
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// Clusters written over by a later file, and two files lying interleaved,
// all of them deleted: on a FAT32 volume filled by mtools under a clock
// frozen at each step's time (faketime), so the entries' times are the
// script's. mtools fills the lowest free clusters first once the next-free
// hint is forgotten. Run in a folder holding the contents; $1 the image.
constexpr const char* kFatReuseScript = R"SH(set -e
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
img=$1
rm -f "$img"; truncate -s 34M "$img"
mkfs.fat -F 32 -s 1 -S 512 -i 5A17F00D -n ZELTO "$img" >/dev/null
nohint() { printf '\377\377\377\377' | dd of="$img" bs=1 seek=1004 conv=notrunc status=none; }
at() { t=$1; shift; faketime -f "2024-03-10 $t" "$@"; }
at 10:00:00 mmd -i "$img" ::par ::velho ::novo ::buracos
at 10:00:00 mcopy -i "$img" KEEP1.BIN ::
# Twelve one-cluster files in a folder; P takes every other hole they
# leave, Q the folder's own cluster and the rest, as two files appended to
# in turns would lie. Q overwrites the folder's entries: the holes leave no
# deleted entry behind (whose cluster a later file took, which nothing can
# tell where that file's own chain is gone).
at 10:00:00 mcopy -i "$img" H01.BIN H02.BIN H03.BIN H04.BIN H05.BIN H06.BIN H07.BIN H08.BIN H09.BIN H10.BIN H11.BIN H12.BIN ::buracos/
at 10:00:00 mdel -i "$img" ::buracos/H01.BIN ::buracos/H03.BIN ::buracos/H05.BIN ::buracos/H07.BIN ::buracos/H09.BIN ::buracos/H11.BIN
nohint; at 10:05:00 mcopy -i "$img" primeiro.bin ::par/
at 10:05:00 mdeltree -i "$img" ::buracos
nohint; at 10:05:00 mcopy -i "$img" segundo.bin ::par/
at 10:06:00 mcopy -i "$img" KEEP2.BIN ::
# A deleted, then B written from A's first cluster on (over its first
# five clusters) ten minutes later, and deleted too.
at 10:10:00 mcopy -i "$img" antigo.bin ::velho/
at 10:10:00 mdel -i "$img" ::velho/antigo.bin
nohint; at 10:20:00 mcopy -i "$img" novo.bin ::novo/
at 10:20:00 mdel -i "$img" ::novo/novo.bin ::par/primeiro.bin ::par/segundo.bin
# A camera without a clock: every file at one time. IGUAL_A.BIN deleted,
# then IGUAL_B.BIN written from the same next-free hint (into the same
# clusters) and deleted too: same clusters, same times.
at 10:30:00 mmd -i "$img" ::cam1 ::cam2
hint=$(dd if="$img" bs=1 skip=1004 count=4 status=none | od -An -tx1)
at 10:30:00 mcopy -i "$img" IGUAL_A.BIN ::cam1/
at 10:30:00 mdel -i "$img" ::cam1/IGUAL_A.BIN
printf "$(printf '\\x%s' $hint)" | dd of="$img" bs=1 seek=1004 conv=notrunc status=none
at 10:30:00 mcopy -i "$img" IGUAL_B.BIN ::cam2/
at 10:30:00 mdel -i "$img" ::cam2/IGUAL_B.BIN
)SH";

struct FatReuseFile {
  std::string file;  // in the script's folder
  size_t size;       // tells the files apart in the listing
  bool deleted;      // listed as a deleted file
};
std::vector<FatReuseFile> fat_reuse_files() {
  std::vector<FatReuseFile> w = {{"KEEP1.BIN", 700, false}, {"KEEP2.BIN", 900, false}, {"primeiro.bin", 3000, true},
                            {"segundo.bin", 3001, true}, {"antigo.bin", 6000, true}, {"novo.bin", 2400, true},
                            // Ten clusters each: the same clusters.
                            {"IGUAL_A.BIN", 5000, true}, {"IGUAL_B.BIN", 5001, true}};
  for (int i = 1; i <= 12; ++i)
    w.push_back({(i < 10 ? "H0" : "H1") + std::to_string(i % 10) + ".BIN", 400 + static_cast<size_t>(i), false});
  return w;
}
Bytes fat_reuse_bytes(const FatReuseFile& w) { return test::random_bytes(w.size, 7000 + w.size); }

fs::path fat_reuse_image() {
  return test::cached_fixture("fat32-reuse.img", {"zelto-core/tests/fs/fat_tools_test.cpp"},
                              [](const fs::path& dir, const fs::path& img) {
                                for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd", "mdeltree", "faketime"})
                                  test::require_tool(tool);
                                for (const FatReuseFile& w : fat_reuse_files()) test::write_file(dir / w.file, fat_reuse_bytes(w));
                                test::write_text(dir / "make.sh", kFatReuseScript);
                                run("cd '" + dir.string() + "' && bash make.sh '" + img.string() + "'");
                              });
}

// Every deleted file is listed; none with wrong bytes says more than low;
// the older of the reused pair says why; the newer one keeps its bytes.
TEST(FatReusedClusters, TheOlderFileOfAReusedPairIsLowAndSaysWhy) {
  const fs::path img = fat_reuse_image();
  const auto src = open_file_source(img.string());
  std::atomic<uint64_t> ids{0};
  std::vector<Found> found;
  FsCtx ctx{src, ids, {}, {}, [&](Found f) { found.push_back(std::move(f)); }};
  const FsReport report = scan_fat(ctx, 0, FsKind::Fat32);
  EXPECT_TRUE(report.warnings.empty());

  std::map<uint64_t, FatReuseFile> by_size;
  for (const FatReuseFile& w : fat_reuse_files()) by_size[w.size] = w;
  size_t deleted = 0;
  for (const FatReuseFile& w : fat_reuse_files()) deleted += w.deleted ? 1 : 0;
  ASSERT_EQ(found.size(), deleted);
  // Sleuthkit lists the same deleted files.
  std::istringstream fls_out(run("fls -r -d -p -f fat32 '" + img.string() + "'"));
  size_t fls_files = 0;
  for (std::string line; std::getline(fls_out, line);) fls_files += line.starts_with("r/r * ") ? 1 : 0;
  EXPECT_EQ(fls_files, deleted);

  std::map<std::string, const Found*> named;
  for (const Found& f : found) {
    ASSERT_TRUE(by_size.contains(f.size)) << f.name;
    const FatReuseFile& w = by_size[f.size];
    SCOPED_TRACE(w.file);
    EXPECT_TRUE(w.deleted);
    named[w.file] = &f;
    if (read_all(*src, f) != fat_reuse_bytes(w)) {
      EXPECT_EQ(f.confidence, Confidence::Low);
      EXPECT_TRUE(f.note.has_value());
    }
  }
  // The older one holds the newer one's first five clusters.
  const Found& older = *named.at("antigo.bin");
  EXPECT_NE(read_all(*src, older), fat_reuse_bytes(by_size[6000]));
  EXPECT_EQ(older.confidence, Confidence::Low);
  EXPECT_EQ(older.note, std::optional<std::string>(fat::kClustersReusedNote));
  // .bin has no signature to check: a high one shows as medium.
  const Found& newer = *named.at("novo.bin");
  EXPECT_EQ(read_all(*src, newer), fat_reuse_bytes(by_size[2400]));
  EXPECT_EQ(newer.confidence, Confidence::Medium);
  EXPECT_EQ(newer.note, std::nullopt);
  // Two files of one time on the same clusters: either may hold the other's
  // bytes (IGUAL_A.BIN does), so both are low and say so. Sleuthkit reads
  // the same bytes for each.
  {
    const Found& a = *named.at("IGUAL_A.BIN");
    const Found& b = *named.at("IGUAL_B.BIN");
    std::istringstream fls_pair(run("fls -r -d -p -f fat32 '" + img.string() + "'"));
    // Sleuthkit names a deleted short entry with "_" for its first byte.
    const std::regex entry(R"(^r/r \* (\d+):\tcam\d/_(GUAL_[AB]\.BIN)$)");
    std::smatch m;
    size_t compared = 0;
    for (std::string line; std::getline(fls_pair, line);) {
      if (!std::regex_match(line, m, entry)) continue;
      const Bytes theirs = icat(Kind{32, "", FsKind::Fat32, "fat32"}, img, std::stoull(m[1]));
      EXPECT_EQ(test::sha256_hex(theirs), test::sha256_hex(read_all(*src, m[2] == "GUAL_A.BIN" ? a : b))) << m[2];
      ++compared;
    }
    EXPECT_EQ(compared, 2u);
    EXPECT_EQ(std::get<DataLoc::Extents>(a.data.v).extents.front().offset,
              std::get<DataLoc::Extents>(b.data.v).extents.front().offset);
    EXPECT_NE(test::sha256_hex(read_all(*src, a)), test::sha256_hex(fat_reuse_bytes(by_size[5000])));
    EXPECT_EQ(test::sha256_hex(read_all(*src, b)), test::sha256_hex(fat_reuse_bytes(by_size[5001])));
    for (const Found* g : {&a, &b}) {
      EXPECT_EQ(g->confidence, Confidence::Low) << g->name;
      EXPECT_EQ(g->note, std::optional<std::string>(fat::kClustersDisputedNote)) << g->name;
    }
  }
  // FatReuseFile at one time, in turns: either guess may be wrong (both are).
  for (const char* f : {"primeiro.bin", "segundo.bin"}) {
    const Found& g = *named.at(f);
    EXPECT_NE(read_all(*src, g), fat_reuse_bytes(by_size[g.size])) << f;
    EXPECT_EQ(g.confidence, Confidence::Low) << f;
    EXPECT_EQ(g.note, std::optional<std::string>(fat::kClustersDisputedNote)) << f;
  }
}

}  // namespace
}  // namespace zelto
