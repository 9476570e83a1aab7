// The APFS reader against real containers made by mkapfs, into which the
// test builder plants live, deleted and snapshot-only files and a second,
// encrypted volume. Free areas are compared with sleuthkit's pstat; planted
// files must come back with their names, folders, notes and bytes, and live
// files never.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include "fs/apfs/reader.hpp"
#include "support/apfs_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/found_bytes.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::ApfsPlantedFile;
using test::shell_quote;

struct Scan {
  FsReport report;
  std::vector<Found> found;
};
Scan scan(const SourcePtr& src, uint64_t start = 0, std::function<bool()> stop = {}) {
  Scan s;
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{src, ids, std::move(stop), {}, [&](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_apfs(ctx, start);
  return s;
}

// A private copy of a fresh mkapfs container.
fs::path fresh(const test::TempDir& dir, unsigned mib, const std::string& name) {
  test::require_tool("mkapfs");
  const fs::path out = dir / (name + ".img");
  test::run("cp --sparse=always " + shell_quote(test::apfs_mkapfs_fixture(mib, name).string()) + " " +
            shell_quote(out.string()));
  return out;
}

Bytes block_of(const fs::path& p, uint64_t n, uint32_t bs = 4096) {
  Bytes b(bs);
  std::ifstream f(p, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(n * bs));
  f.read(reinterpret_cast<char*>(b.data()), bs);
  return b;
}
void put_block(const fs::path& p, uint64_t n, Bytes b, bool seal) {
  if (seal) test::apfs_seal(b);
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(n * b.size()));
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void apfs_reader_put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void put32(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t total(const std::vector<Extent>& v) {
  uint64_t n = 0;
  for (const Extent& e : v) n += e.len;
  return n;
}

TEST(ApfsReader, FreeAreasOfAFreshContainerAreThoseSleuthkitLists) {
  test::require_tool("pstat");
  test::TempDir dir;
  const fs::path img = fresh(dir, 600, "Zelto");
  const Scan s = scan(open_file_source(img.string()));
  EXPECT_TRUE(s.found.empty());
  EXPECT_TRUE(s.report.warnings.empty());
  EXPECT_TRUE(s.report.used.empty());
  ASSERT_TRUE(s.report.free);

  const std::string pstat = test::run("pstat " + shell_quote(img.string()));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pstat, m, std::regex(R"(Number of Free Blocks:\s+(\d+))"))) << pstat;
  EXPECT_EQ(total(*s.report.free), std::stoull(m[1]) * 4096);
  // Its list of unallocated ranges, inclusive block numbers in hexadecimal.
  std::vector<Extent> expected;
  const std::regex range(R"(0x([0-9a-f]+)-0x([0-9a-f]+))");
  for (auto it = std::sregex_iterator(pstat.begin(), pstat.end(), range); it != std::sregex_iterator(); ++it) {
    const uint64_t a = std::stoull((*it)[1], nullptr, 16), b = std::stoull((*it)[2], nullptr, 16);
    expected.push_back({a * 4096, (b - a + 1) * 4096, false});
  }
  EXPECT_EQ(*s.report.free, expected);

  // The independent decode of the bitmaps in Python agrees as well.
  std::istringstream py(test::run("python3 " +
                                  shell_quote((test::source_dir() / "zelto-core/tests/fs/apfs/apfs_free_blocks.py").string()) +
                                  " " + shell_quote(img.string())));
  std::vector<Extent> decoded;
  for (uint64_t first, n; py >> first >> n;) decoded.push_back({first * 4096, n * 4096, false});
  EXPECT_EQ(*s.report.free, decoded);

  // A container 1 MiB into its source: every area moves with it.
  const fs::path shifted_img = dir / "shifted.img";
  test::run("dd if=" + shell_quote(img.string()) + " of=" + shell_quote(shifted_img.string()) +
            " bs=1M seek=1 conv=sparse status=none");
  const Scan shifted = scan(open_file_source(shifted_img.string()), 1 << 20);
  ASSERT_TRUE(shifted.report.free);
  std::vector<Extent> moved = expected;
  for (Extent& e : moved) e.offset += 1 << 20;
  EXPECT_EQ(*shifted.report.free, moved);
}

// The files every planted container holds.
test::ApfsPlan plan_of(bool encrypted) {
  test::ApfsPlan p;
  const auto file = [](uint64_t id, std::string name, uint64_t parent, size_t size) {
    ApfsPlantedFile f;
    f.id = id;
    f.name = std::move(name);
    f.parent = parent;
    f.data = test::random_bytes(size, id);
    return f;
  };
  ApfsPlantedFile docs = file(20, "docs", 2, 0);
  docs.folder = true;
  p.live = {docs, file(21, "fica.bin", 20, 5000)};
  ApfsPlantedFile old_folder = file(31, "antigo", 2, 0);
  old_folder.folder = true;
  ApfsPlantedFile inode_only = file(33, "so_inode.dat", 2, 3000);
  inode_only.directory_record = false;
  ApfsPlantedFile nameless = file(34, "", 2, 100);
  nameless.directory_record = false;
  nameless.inode_name = false;
  ApfsPlantedFile packed = file(35, "comprimido.bin", 20, 6000);
  packed.compressed = true;
  ApfsPlantedFile sealed = file(36, "cifrado.bin", 20, 6000);
  sealed.crypto_id = 5;
  p.deleted = {file(21, "fica.bin", 20, 5000),  // still live: never listed
               file(30, "apagado.bin", 20, 10000),
               old_folder,
               file(32, "velho.bin", 31, 20000),
               inode_only,
               nameless,
               packed,
               sealed};
  p.snapshot = {file(40, "instantaneo.bin", 20, 9000)};
  if (encrypted) p.encrypted_volume = "Cofre";
  return p;
}

struct Expect {
  std::string dir, name;
  uint64_t id;
  bool compressed = false;
};

TEST(ApfsReader, PlantedDeletedAndSnapshotFilesComeBackWithNamesFoldersAndBytes) {
  test::TempDir dir;
  const fs::path img = fresh(dir, 128, "Zelto");
  const test::ApfsPlan plan = plan_of(false);
  const test::ApfsPlanted planted = test::apfs_plant(img, plan);
  const auto src = open_file_source(img.string());
  const Scan s = scan(src);
  EXPECT_TRUE(s.report.warnings.empty());

  std::map<uint64_t, Bytes> data;
  for (const auto& list : {plan.deleted, plan.snapshot}) {
    for (const ApfsPlantedFile& f : list) data[f.id] = f.data;
  }
  const std::vector<Expect> expected = {
      {"/docs", "apagado.bin", 30},     {"/antigo", "velho.bin", 32},
      {"/", "so_inode.dat", 33},        {"/", "arquivo_34", 34},
      {"/docs", "comprimido.bin", 35, true}, {"/docs", "instantaneo.bin", 40},
  };
  ASSERT_EQ(s.found.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Found& f = s.found[i];
    const Expect& e = expected[i];
    EXPECT_EQ(f.name, e.name);
    EXPECT_EQ(f.dir, std::optional<std::string>(e.dir)) << e.name;
    EXPECT_EQ(f.origin, Origin::Apfs);
    EXPECT_EQ(f.size, data[e.id].size());
    EXPECT_EQ(f.modified, std::optional<int64_t>(1'600'000'000));
    EXPECT_EQ(test::found_bytes(*src, f), data[e.id]) << e.name;
    EXPECT_EQ(f.note, std::optional<std::string>(e.compressed ? kApfsCompressedNote : kApfsOlderNote)) << e.name;
    EXPECT_EQ(f.confidence, e.compressed ? Confidence::Low : Confidence::Medium) << e.name;
  }
  EXPECT_NE(planted.stale_block, 0u);
}

TEST(ApfsReader, PlantedLiveFilesAreReadBySleuthkit) {
  for (const char* tool : {"fls", "icat", "fsapfsinfo"}) test::require_tool(tool);
  test::TempDir dir;
  const fs::path img = fresh(dir, 128, "Zelto");
  const test::ApfsPlan plan = plan_of(false);
  const test::ApfsPlanted planted = test::apfs_plant(img, plan);
  const std::string o = " -B " + std::to_string(planted.volume_block) + " " + shell_quote(img.string());
  const std::string listing = test::run("fls -r -p" + o + " 2>&1");
  EXPECT_NE(listing.find("docs/fica.bin"), std::string::npos) << listing;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"(r/r (\d+):\tdocs/fica.bin)"))) << listing;
  const fs::path out = dir / "fica.bin";
  test::run("icat" + o + " " + m[1].str() + " > " + shell_quote(out.string()));
  EXPECT_EQ(test::read_file(out), plan.live[1].data);
  const std::string tree = test::run("fsapfsinfo -H " + shell_quote(img.string()) + " 2>&1 || true");
  EXPECT_NE(tree.find("/docs/fica.bin"), std::string::npos) << tree;
}

TEST(ApfsReader, EncryptedSecondVolumeIsNamedAndStopsTheStaleLeafPass) {
  test::TempDir dir;
  const fs::path img = fresh(dir, 600, "Zelto");
  test::apfs_plant(img, plan_of(true));
  const auto src = open_file_source(img.string());
  const Scan s = scan(src);
  ASSERT_EQ(s.report.warnings.size(), 1u);
  EXPECT_EQ(s.report.warnings[0], apfs_encrypted_warning("Cofre"));
  EXPECT_NE(s.report.warnings[0].find("\"Cofre\" está cifrado (FileVault)"), std::string::npos);
  // Two volumes: only the snapshot's file, nothing from stale leaves.
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].name, "instantaneo.bin");
}

TEST(ApfsReader, StopDuringTheStaleLeafPassEmitsNothing) {
  test::TempDir dir;
  const fs::path img = fresh(dir, 128, "Zelto");
  test::apfs_plant(img, plan_of(false));
  int asked = 0;
  const Scan s = scan(open_file_source(img.string()), 0, [&] { return ++asked > 2; });
  EXPECT_TRUE(s.found.empty());
  ASSERT_TRUE(s.report.free);
}

// Changes to the container superblock and its neighbours, and what a scan
// of the result must give.
TEST(ApfsReader, ContainerEdgeCases) {
  test::TempDir dir;
  const fs::path base = fresh(dir, 128, "Zelto");
  const Bytes sb = block_of(base, 0);
  const uint64_t desc_base = le64(sb, 112);
  const uint64_t sm_block = 66;  // where mkapfs puts the space manager (checked below)
  ASSERT_EQ(le32(block_of(base, sm_block), 24) & 0xFFFF, 5u);
  const Bytes sm = block_of(base, sm_block);
  const uint64_t cib = le64(sm, le32(sm, 80));
  const Bytes cib_block = block_of(base, cib);
  const uint64_t bitmap = le64(cib_block, 64);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool empty;           // no report at all
    bool free_map;        // free areas read
  };
  const auto superblock_copy = [&](uint64_t xid, uint64_t omap, const fs::path& p, uint64_t slot) {
    Bytes b = sb;
    apfs_reader_put64(b, 16, xid);
    apfs_reader_put64(b, 160, omap);
    put_block(p, desc_base + slot, b, true);
  };
  const std::vector<Case> cases = {
      {"block size 2048", [&](const fs::path& p) { Bytes b = sb; put32(b, 36, 2048); put_block(p, 0, b, false); }, true, false},
      {"block size 131072", [&](const fs::path& p) { Bytes b = sb; put32(b, 36, 131072); put_block(p, 0, b, false); }, true, false},
      {"block size 12288", [&](const fs::path& p) { Bytes b = sb; put32(b, 36, 12288); put_block(p, 0, b, false); }, true, false},
      {"newest copy (12) names a missing object map",
       [&](const fs::path& p) { superblock_copy(10, le64(sb, 160), p, 10); superblock_copy(12, 5, p, 11); }, true, false},
      {"newest copy (12) names the real map, an older (10) a missing one",
       [&](const fs::path& p) { superblock_copy(12, le64(sb, 160), p, 10); superblock_copy(10, 5, p, 11); }, false, true},
      {"a newer copy with a bad checksum is ignored",
       [&](const fs::path& p) {
         superblock_copy(12, 5, p, 10);
         Bytes b = block_of(p, desc_base + 10);
         b[500] ^= 1;
         put_block(p, desc_base + 10, b, false);
       }, false, true},
      {"equal transaction ids: the earlier copy stays",
       [&](const fs::path& p) { superblock_copy(1, 5, p, 10); }, false, true},
      {"descriptor count past the container's end",
       [&](const fs::path& p) { Bytes b = sb; put32(b, 104, 0xFFFFFFFF); put_block(p, 0, b, false); }, false, true},
      {"chunk-info address blocks", [&](const fs::path& p) { Bytes b = sm; put32(b, 68, 1); put_block(p, sm_block, b, true); }, false, false},
      {"chunk-info count past the block", [&](const fs::path& p) { Bytes b = sm; put32(b, 64, 100000); put_block(p, sm_block, b, true); }, false, false},
      {"space manager checksum", [&](const fs::path& p) { Bytes b = sm; b[100] ^= 1; put_block(p, sm_block, b, false); }, false, false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / "case.img";
    test::run("cp --sparse=always " + shell_quote(base.string()) + " " + shell_quote(p.string()));
    c.change(p);
    const Scan s = scan(open_file_source(p.string()));
    if (c.empty) {
      EXPECT_FALSE(s.report.free) << c.what;
      EXPECT_TRUE(s.report.warnings.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(s.report.free.has_value(), c.free_map) << c.what;
    if (!c.free_map) EXPECT_EQ(s.report.warnings, std::vector<std::string>{kApfsFreeMapWarning}) << c.what;
  }

  // Bitmap bits: 0 and 1 clear, 2 set, then a chunk without a bitmap.
  const fs::path p = dir / "bits.img";
  test::run("cp --sparse=always " + shell_quote(base.string()) + " " + shell_quote(p.string()));
  Bytes bits(4096, 0xFF);
  bits[0] = 0xFC;
  put_block(p, bitmap, bits, false);
  Bytes c2 = cib_block;
  put32(c2, 36, 2);  // two chunks: the real one and one of 100 blocks without a bitmap
  apfs_reader_put64(c2, 40 + 32 + 8, 32700);
  put32(c2, 40 + 32 + 16, 100);
  apfs_reader_put64(c2, 40 + 32 + 24, 0);
  put_block(p, cib, c2, true);
  const Scan s = scan(open_file_source(p.string()));
  ASSERT_TRUE(s.report.free);
  EXPECT_EQ(*s.report.free, (std::vector<Extent>{{0, 2 * 4096, false}, {32700ull * 4096, 68ull * 4096, false}}));
}

TEST(ApfsReader, RunsHolesAndSharedFirstRuns) {
  test::TempDir dir;
  const fs::path img = fresh(dir, 128, "Zelto");
  test::ApfsPlan plan;  // nothing planted but the layout: a stale leaf written here
  const test::ApfsPlanted planted = test::apfs_plant(img, plan);
  test::ApfsInode n;
  n.stream_size = 12288;
  std::vector<test::ApfsRecord> recs;
  for (uint64_t id : {50, 51, 52, 53, 54}) {
    n.id = n.private_id = id;
    n.name = "f" + std::to_string(id) + ".bin";
    recs.push_back(test::apfs_inode(n));
  }
  recs.push_back(test::apfs_extent(50, 0, 4096, 9000));
  recs.push_back(test::apfs_extent(50, 8192, 4096, 9001));
  recs.push_back(test::apfs_extent(51, 0, 12288, 0));      // only a hole
  recs.push_back(test::apfs_extent(52, 0, 12288, 9010));   // two versions of one file:
  recs.push_back(test::apfs_extent(53, 0, 12288, 9010));   // one found file
  recs.push_back(test::apfs_extent(54, 0, 12288, uint64_t{1} << 60));  // past any byte offset
  test::apfs_sort_records(recs);
  put_block(img, 9500, test::apfs_node(4096, 0x6000, 1, 3, 14, 2, 0, recs), false);
  Bytes content = test::random_bytes(4096, 9);
  put_block(img, 9000, content, false);
  const Scan s = scan(open_file_source(img.string()));
  ASSERT_EQ(s.found.size(), 2u);
  EXPECT_EQ(s.found[0].name, "f50.bin");
  const auto& ext = std::get<DataLoc::Extents>(s.found[0].data.v).extents;
  EXPECT_EQ(ext, (std::vector<Extent>{{9000ull * 4096, 4096, false}, {0, 4096, true}, {9001ull * 4096, 4096, false}}));
  EXPECT_EQ(s.found[1].name, "f52.bin");
  (void)planted;

  // A superblock claiming 2^61 blocks: block 2^60 is below the count, but its
  // byte offset does not fit in 64 bits, so that file is still left out.
  Bytes sb = block_of(img, 0);
  apfs_reader_put64(sb, 40, uint64_t{1} << 61);
  put_block(img, 0, sb, false);
  const Scan huge = scan(open_file_source(img.string()));
  ASSERT_EQ(huge.found.size(), 2u);
  EXPECT_EQ(huge.found[1].name, "f52.bin");
}

TEST(ApfsReader, FolderPathsFollowFirstLinksUpTo64Levels) {
  ApfsFileTable t;
  for (uint64_t id = 100; id < 200; ++id) t[id].parent_links[id == 100 ? 2 : id - 1] = "d" + std::to_string(id);
  const ApfsView view = [&](uint64_t id) -> const ApfsFileEntry* {
    const auto it = t.find(id);
    return it == t.end() ? nullptr : &it->second;
  };
  EXPECT_EQ(apfs_path_of(view, 2), "/");
  EXPECT_EQ(apfs_path_of(view, 102), "/d100/d101/d102");
  EXPECT_EQ(apfs_path_of(view, 500), "/");  // unknown parent
  std::string deep;
  for (uint64_t id = 199 - 63; id <= 199; ++id) deep += "/d" + std::to_string(id);
  EXPECT_EQ(apfs_path_of(view, 199), deep);  // the 64 nearest
  t[150].parent_links.begin()->second = "";
  EXPECT_EQ(apfs_path_of(view, 151), "/d100/d101/d102/d103/d104/d105/d106/d107/d108/d109/d110/d111/d112/d113/d114/"
                                     "d115/d116/d117/d118/d119/d120/d121/d122/d123/d124/d125/d126/d127/d128/d129/"
                                     "d130/d131/d132/d133/d134/d135/d136/d137/d138/d139/d140/d141/d142/d143/d144/"
                                     "d145/d146/d147/d148/d149/d151");
  // Loops end at the depth cap.
  t[100].parent_links = {{199, "laço"}};
  const std::string looped = apfs_path_of(view, 120);
  EXPECT_EQ(std::count(looped.begin(), looped.end(), '/'), 64);
}

TEST(ApfsReader, VolumeSuperblockParse) {
  Bytes b(4096, 0);
  put32(b, 32, 0x42535041);
  apfs_reader_put64(b, 128, 7);
  apfs_reader_put64(b, 136, 1027);
  apfs_reader_put64(b, 152, 9);
  b[264] = 1;
  const std::string name = "Macintosh HD\xff";
  std::copy(name.begin(), name.end(), b.begin() + 704);
  auto v = apfs_parse_volume(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "Macintosh HD\xEF\xBF\xBD");
  EXPECT_FALSE(v->encrypted);
  EXPECT_EQ(v->root_tree_id, 1027u);
  b[264] = 0xFE;
  EXPECT_TRUE(apfs_parse_volume(b)->encrypted);
  EXPECT_FALSE(apfs_parse_volume(ByteSpan(b).first(959)));
  b[32] = 'X';
  EXPECT_FALSE(apfs_parse_volume(b));
}

// A file source seen through damage: one byte flipped, a band of read
// errors, reads cut short. Nothing is copied, so a damaged 128 MiB
// container costs one read of it.
class Damaged final : public ByteSource {
 public:
  explicit Damaged(SourcePtr inner) : inner_(std::move(inner)) {}
  std::optional<uint64_t> flip;
  uint64_t bad_start = 0, bad_len = 0;
  size_t cap = 0;
  std::optional<uint64_t> gone_after;  // reads, after which the disk is unplugged
  mutable std::atomic<uint64_t> reads{0};
  uint64_t size() const override { return inner_->size(); }
  bool gone() const override { return gone_after && reads.load() > *gone_after; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (gone_after && ++reads > *gone_after) throw CoreError::os(ENODEV);
    if (cap != 0 && out.size() > cap) out = out.first(cap);
    if (bad_len != 0 && offset < bad_start + bad_len && bad_start < offset + out.size()) {
      throw CoreError::os(EIO);
    }
    const size_t n = inner_->read_at(offset, out);
    if (flip && *flip >= offset && *flip < offset + n) out[*flip - offset] ^= 0x10;
    return n;
  }

 private:
  SourcePtr inner_;
};

// Damaged containers: every result is an empty or shorter report, never a
// crash or a hang.
TEST(ApfsReader, DamageGivesShorterReports) {
  test::TempDir dir;
  const fs::path img = fresh(dir, 128, "Zelto");
  const test::ApfsPlanted planted = test::apfs_plant(img, plan_of(false));
  const auto file = open_file_source(img.string());
  const size_t good = scan(file).found.size();
  ASSERT_EQ(good, 6u);
  const uint64_t omap = le64(block_of(img, 0), 160);
  // Key blocks with a bit flipped (their checksum then fails), or read errors
  // over them. Without the current tree (its root or its object map) the
  // live file's copy in the stale leaf looks like an older file: one more.
  for (uint64_t block : {uint64_t{0}, omap, planted.volume_block, planted.root_block, planted.stale_block,
                         uint64_t{66}, uint64_t{20004}, uint64_t{20001}, uint64_t{20007}}) {
    auto flipped = std::make_shared<Damaged>(file);
    flipped->flip = block * 4096 + 77;
    EXPECT_LE(scan(flipped).found.size(), good + 1) << block;
    auto failing = std::make_shared<Damaged>(file);
    failing->bad_start = block * 4096 + 100;
    failing->bad_len = 1;
    EXPECT_LE(scan(failing).found.size(), good + 1) << block;
  }
  // A failing band over the stale leaf only loses that block: the rest of
  // its window is read block by block.
  auto band = std::make_shared<Damaged>(file);
  band->bad_start = planted.stale_block * 4096;
  band->bad_len = 4096;
  const Scan b = scan(band);
  ASSERT_EQ(b.found.size(), 1u);
  EXPECT_EQ(b.found[0].name, "instantaneo.bin");
  // Short reads everywhere change nothing.
  auto slow = std::make_shared<Damaged>(file);
  slow->cap = 1000;
  EXPECT_EQ(scan(slow).found.size(), good);
  // A disk unplugged during the stale-leaf pass: the pass ends instead of
  // trying each of the remaining blocks; what was gathered still comes out.
  auto counted = std::make_shared<Damaged>(file);
  counted->gone_after = UINT64_MAX;
  ASSERT_EQ(scan(counted).found.size(), good);
  const uint64_t all = counted->reads.load();  // the pass reads 32 windows of 4 MiB, near the end
  for (uint64_t after : {all - 20, all - 10}) {
    auto gone = std::make_shared<Damaged>(file);
    gone->gone_after = after;
    EXPECT_LE(scan(gone).found.size(), good) << after;
    EXPECT_LT(gone->reads.load(), all + 10) << after;
  }
  // A source cut short, and bytes that are no container.
  Bytes cut = read_range(*file, 0, 10 * 4096);
  EXPECT_TRUE(scan(std::make_shared<MemorySource>(cut)).found.empty());
  EXPECT_TRUE(scan(std::make_shared<MemorySource>(Bytes(100, 0))).report.warnings.empty());
}

// A stale leaf whose index entries point back at itself (read as a leaf
// only, since the pass takes level 0 alone) and a current tree whose root
// names itself as its child: both end.
TEST(ApfsReader, TreesPointingBackEnd) {
  test::TempDir dir;
  const fs::path img = fresh(dir, 128, "Zelto");
  const test::ApfsPlanted planted = test::apfs_plant(img, plan_of(false));
  const Bytes root = block_of(img, planted.root_block);
  Bytes loop(8);
  apfs_reader_put64(loop, 0, le64(root, 8));  // its own virtual id
  Bytes key(8, 0);
  put_block(img, planted.root_block,
            test::apfs_node(4096, le64(root, 8), le64(root, 16), le32(root, 24), 14, 1, 1,
                            {{key, loop}, {key, loop}}, ByteSpan(root).last(40)),
            false);
  const Scan s = scan(open_file_source(img.string()));
  EXPECT_EQ(s.found.size(), 7u);  // the current tree is lost: its live file counts as older
}

}  // namespace
}  // namespace zelto
