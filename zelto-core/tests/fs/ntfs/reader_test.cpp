// The NTFS reader over volumes built byte by byte: boot parameters, the $MFT
// and its mirror, the walk, folder paths, reuse, notes, stopping, damage and
// failing reads. Volumes made by the real tools are in ntfs_fixture_test.cpp.

#include "fs/ntfs/reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/faulty_source.hpp"
#include "support/ntfs_builder.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::encode_runs;
using test::filetime;
using test::kDirectory;
using test::kInUse;
using test::MftRecordBuilder;
using test::NtfsVolume;
using test::NtfsVolumeSpec;

// The tests compare warnings and notes by whole-string equality, so any change to the reader's
// wording, even an accent or a full stop, has to be repeated here. The first four are report
// warnings; the last three are notes on a single found file.
constexpr const char* kBootUnreadable = "NTFS: setor de boot ilegível.";
constexpr const char* kBadParameters = "NTFS: parâmetros de boot inválidos.";
constexpr const char* kReaderTryingMirror = "NTFS: $MFT principal corrompida, tentando o espelho (só cobre registros iniciais).";
constexpr const char* kNoMft = "NTFS: não foi possível ler a MFT; só varredura por assinatura.";
constexpr const char* kReused = "clusters já reutilizados por outros arquivos";
constexpr const char* kAttrList = "registro com lista de atributos: pode estar incompleto";
constexpr const char* kMismatch = "conteúdo não confere com a extensão: provavelmente sobrescrito";

// Cluster size of the default volume shape. Tests that ask for another shape work out their own
// size instead of using this.
constexpr uint64_t kCluster = 4096;

// What one scan delivered: the returned report, then the found files and the (done, total)
// progress pairs in the order the callbacks received them.
struct ReaderScan {
  FsReport report;
  std::vector<Found> found;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Runs scan_ntfs over a source and records its callbacks. Ids start at 1 for each scan, which is
// what lets a test expect the first file to have id 1. An empty stop function stands for a scan
// nobody interrupts.
ReaderScan reader_scan(SourcePtr src, uint64_t part_start = 0, std::function<bool()> stop = {}) {
  std::atomic<uint64_t> ids{1};
  ReaderScan out;
  // The lambdas hold out by reference, so it is declared before the context and outlives the scan.
  // The stop check and the source are moved in and must not be used here afterwards.
  FsCtx ctx{std::move(src), ids, std::move(stop),
            [&](uint64_t done, uint64_t total) { out.progress.emplace_back(done, total); },
            [&](Found f) { out.found.push_back(std::move(f)); }};
  out.report = scan_ntfs(ctx, part_start);
  return out;
}

ReaderScan scan_bytes(Bytes image, uint64_t part_start = 0) {
  return reader_scan(std::make_shared<MemorySource>(std::move(image)), part_start);
}

// Seeded by its own length, so two calls with the same n give equal bytes and a test can rebuild
// the expected content. The eight-byte PDF magic goes over the start, so n must be at least 8.
Bytes pdf_bytes(size_t n) {
  Bytes b = test::random_bytes(n, n);
  const char* magic = "%PDF-1.4";
  std::copy(magic, magic + 8, b.begin());
  return b;
}

// A deleted folder keeps the directory flag and loses just the in-use flag, so it can still give
// its name to a path.
MftRecordBuilder folder(uint64_t parent, const std::u16string& name, bool live = true) {
  MftRecordBuilder b(static_cast<uint16_t>((live ? kInUse : 0) | kDirectory));
  b.file_name(parent, name);
  return b;
}

// Flags of 0 mean neither in use nor a directory. The four times all differ, so a reader that
// mixed two of them up would fail the time checks; the third, 1650000000, is the one no test
// expects to see in a result.
MftRecordBuilder deleted(uint64_t parent, const std::u16string& name) {
  MftRecordBuilder b(0);
  b.standard_info(filetime(1500000000), filetime(1600000000), filetime(1650000000), filetime(1700000000))
      .file_name(parent, name);
  return b;
}

DataLoc extents(std::vector<Extent> e) { return DataLoc{DataLoc::Extents{std::move(e)}}; }

// Flattens each file to "dir/name" in the order found, or the bare name when it has no folder, so
// one comparison covers the set, the paths and the order.
std::vector<std::string> names(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.dir ? *f.dir + "/" + f.name : f.name);
  return out;
}

// ---- boot parameters

TEST(NtfsGeometry, BootParameters) {
  struct Case {
    std::string label;
    // The record byte is signed: a positive value counts clusters, a negative value -n means 2^n
    // bytes. So -10 gives 1024 bytes, and 1 with 4 KiB clusters gives 4096.
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    int8_t clusters_per_record;
    std::optional<uint64_t> cluster_size;  // none: parameters refused
    uint64_t record_size;
  };
  // The cases sit on both sides of each limit. Sectors per cluster up to 0x80 is a count (128 *
  // 512 = 65536); above it the byte is read as a negative exponent, so 0xF8 is -8, 2^8 sectors,
  // 131072 bytes. Records of 256 bytes and 64 KiB pass, while 128 bytes and 32 * 4096 = 128 KiB
  // are refused.
  const std::vector<Case> cases = {
      {"4 KiB clusters, 1 KiB records", 512, 8, -10, 4096, 1024},
      {"byte 1 with 4 KiB clusters", 512, 8, 1, 4096, 4096},
      {"256-byte records", 512, 1, -8, 512, 256},
      {"64 KiB records", 4096, 16, -16, 65536, 65536},
      {"0x80 is a plain count", 512, 0x80, -10, 65536, 1024},
      {"0xF8 is 2^8 sectors", 512, 0xF8, -10, 131072, 1024},
      {"0xF7 is 2^9 sectors", 512, 0xF7, -10, 262144, 1024},
      {"0x81 overflows", 512, 0x81, -10, std::nullopt, 0},
      {"0xC0 is 2^64 sectors", 512, 0xC0, -10, std::nullopt, 0},
      {"zero bytes per sector", 0, 8, -10, std::nullopt, 0},
      {"zero sectors per cluster", 512, 0, -10, std::nullopt, 0},
      {"records of one byte", 512, 8, 0, std::nullopt, 0},
      {"records of 128 bytes", 512, 8, -7, std::nullopt, 0},
      {"records of 128 KiB", 512, 8, 32, std::nullopt, 0},
      {"records of 2^17 bytes", 512, 8, -17, std::nullopt, 0},
      {"records of 2^-(-128)", 512, 8, -128, std::nullopt, 0},
      {"huge positive record byte", 512, 0xF8, 127, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Everything else stays zero, so the accepted cases also show that the geometry comes from
    // these fields alone and needs no signature bytes.
    std::array<uint8_t, 512> boot{};
    // Multi-byte boot fields are little-endian: 4096 is stored as 0x00 then 0x10.
    boot[11] = static_cast<uint8_t>(c.bytes_per_sector);
    boot[12] = static_cast<uint8_t>(c.bytes_per_sector >> 8);
    boot[13] = c.sectors_per_cluster;
    // Low bytes of the two 64-bit cluster numbers, first the $MFT and then its mirror. Different
    // values make a swap of the two visible.
    boot[48] = 16;
    boot[56] = 8;
    // The cast keeps the bit pattern, so -10 is stored as 0xF6.
    boot[64] = static_cast<uint8_t>(c.clusters_per_record);
    const auto g = ntfs_geometry(boot);
    // Both must agree on being empty. Past this point a missing geometry means the refusal was
    // expected, and the sizes below can be read.
    ASSERT_EQ(g.has_value(), c.cluster_size.has_value());
    if (!g) continue;
    EXPECT_EQ(g->cluster_size, *c.cluster_size);
    EXPECT_EQ(g->record_size, c.record_size);
    EXPECT_EQ(g->bytes_per_sector, c.bytes_per_sector);
    EXPECT_EQ(g->mft_cluster, 16u);
    EXPECT_EQ(g->mirror_cluster, 8u);
  }
}

// A volume with one deleted PDF, built with the given boot bytes.
Bytes one_file_volume(NtfsVolumeSpec shape) {
  NtfsVolume v(shape);
  const uint64_t cs = v.cluster_size();
  // First cluster behind the $MFT, its length rounded up to whole clusters, plus a gap of two.
  // With 64 records of 1 KiB at cluster 16 and 4 KiB clusters this is 16 + 16 + 2 = 34; with 128
  // KiB clusters and the $MFT at 4 it is 4 + 1 + 2 = 7.
  const uint64_t data_cluster = shape.mft_cluster + (shape.mft_records * v.record_size() + cs - 1) / cs + 2;
  v.write(v.cluster_offset(data_cluster), pdf_bytes(3000));
  // The record is built with the volume's own record and sector sizes, since the fixups sit at the
  // end of every sector and would not match a record built with the default sizes. The 3000 bytes
  // fit in one cluster of every shape that gets here.
  v.put(20, deleted(5, u"f.pdf")
                .data_runs(encode_runs({{static_cast<int64_t>(data_cluster), 1}}), 3000)
                .build(v.record_size(), shape.bytes_per_sector));
  return v.finish();
}

// Takes the same kinds of boot bytes through a full scan: accepted shapes must lead to the file,
// refused ones to one warning and nothing else.
TEST(NtfsReader, BootParametersDecideTheWalk) {
  struct Case {
    std::string label;
    NtfsVolumeSpec shape;
    std::vector<std::string> warnings;
    size_t files;
  };
  auto shape = [](uint16_t bps, uint8_t spc, int8_t cpr, uint64_t size = 4 << 20) {
    NtfsVolumeSpec s;
    s.bytes_per_sector = bps;
    s.sectors_per_cluster = spc;
    s.clusters_per_record = cpr;
    s.size = size;
    return s;
  };
  // A record byte of 17 with 4 KiB clusters is 69632 bytes, the first whole number of clusters
  // above the 64 KiB limit.
  const std::vector<Case> cases = {
      {"1 KiB records", shape(512, 8, -10), {}, 1},
      {"4 KiB records from byte 1", shape(512, 8, 1), {}, 1},
      {"4096-byte sectors", shape(4096, 1, -12), {}, 1},
      {"128 KiB clusters written as 0xF8", shape(512, 0xF8, -10, 8 << 20), {}, 1},
      {"zero sectors per cluster", shape(512, 0, -10), {kBadParameters}, 0},
      {"clusters-per-record byte 0", shape(512, 8, 0), {kBadParameters}, 0},
      {"records above 64 KiB", shape(512, 8, 17), {kBadParameters}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes image;
    // An expected warning marks a refused shape. Such sizes, a zero cluster for example, cannot be
    // used to lay out a volume, so they are written over the boot sector of a finished default
    // one.
    if (c.warnings.empty()) {
      image = one_file_volume(c.shape);
    } else {
      // The boot sector alone decides; nothing else needs to exist.
      NtfsVolume v(NtfsVolumeSpec{.size = 1 << 20});
      image = v.finish();
      image[11] = static_cast<uint8_t>(c.shape.bytes_per_sector);
      image[12] = static_cast<uint8_t>(c.shape.bytes_per_sector >> 8);
      image[13] = c.shape.sectors_per_cluster;
      image[64] = static_cast<uint8_t>(c.shape.clusters_per_record);
    }
    const ReaderScan s = scan_bytes(image);
    EXPECT_EQ(s.report.warnings, c.warnings);
    EXPECT_EQ(s.found.size(), c.files);
    if (c.files == 1 && s.found.size() == 1) {
      EXPECT_EQ(s.found[0].size, 3000u);
    }
    // The clusters of the $MFT itself count as used, so the list is empty exactly when the scan
    // was refused before reaching it.
    EXPECT_EQ(s.report.used.empty(), !c.warnings.empty());
    // This reader leaves the free list unset, which is different from reporting an empty one.
    EXPECT_FALSE(s.report.free.has_value());
  }
}

TEST(NtfsReader, BigClustersPlaceFilesAtTheRightOffsets) {
  // 0xF8 sectors per cluster: 2^8 sectors of 512 bytes. Read as the plain
  // count 248 the file would be looked for at the wrong place.
  NtfsVolumeSpec shape{.size = 8 << 20, .sectors_per_cluster = 0xF8, .mft_cluster = 4, .mirror_cluster = 2};
  const Bytes image = one_file_volume(shape);
  const ReaderScan s = scan_bytes(image);
  ASSERT_EQ(s.found.size(), 1u);
  const uint64_t cs = 131072;
  // The file sits in cluster 7, at 7 * 131072 = 917504; with 248 sectors per cluster it would be
  // sought at 888832. The extent ends at the file's 3000 bytes, not at the end of the cluster.
  EXPECT_EQ(s.found[0].data, extents({{7 * cs, 3000}}));
  EXPECT_EQ(s.found[0].confidence, Confidence::High);
  // The 64 KiB of records fill half of the cluster, yet the whole allocated cluster is reported as
  // used.
  EXPECT_EQ(s.report.used, (std::vector<Extent>{{4 * cs, cs}}));
}

// ---- the walk and emission

struct Standard {
  Bytes image;
  std::vector<Extent> used;
};

// Folders: Docs (5 → 20, live), Old (20 → 21, deleted). Files of every kind.
Standard standard_volume(uint64_t part_start = 0) {
  NtfsVolume v;
  // The root folder, record 5, is its own parent. A path ends there without adding its name.
  v.put(5, folder(5, u".").build());
  v.put(20, folder(5, u"Docs").build());
  // Deleted, but its record is still readable, so c.pdf is expected under Docs/Old.
  v.put(21, folder(20, u"Old", false).build());
  auto runs = [](int64_t cluster, uint64_t n) { return encode_runs({{cluster, n}}); };

  // 5000 bytes need two clusters, 8192 bytes; the expected extent is cut to 5000.
  v.write(100 * kCluster, pdf_bytes(5000));
  v.put(30, deleted(5, u"a.pdf").data_runs(runs(100, 2), 5000).build());
  v.write(110 * kCluster, pdf_bytes(100));
  v.put(31, deleted(20, u"b.pdf").data_runs(runs(110, 1), 100).build());
  v.write(120 * kCluster, pdf_bytes(100));
  v.put(32, deleted(21, u"c.pdf").data_runs(runs(120, 1), 100).build());
  v.write(130 * kCluster, pdf_bytes(100));
  // Record 1234 lies past the 64 records of this $MFT, so the parent cannot be found and its
  // number appears in the placeholder folder name.
  v.put(33, deleted(1234, u"d.pdf").data_runs(runs(130, 1), 100).build());
  // Live: never listed; its whole allocation is used, also past its size.
  v.put(34, MftRecordBuilder(kInUse).file_name(5, u"live.pdf").data_runs(runs(200, 3), 100).build());
  v.put(35, deleted(5, u"r.pdf").data_resident(pdf_bytes(300)).build());
  // Attribute flag 0x0001 marks the data as compressed. The raw clusters would not be the file's
  // content, so it is not expected in the results, like the encrypted one below.
  v.put(36, deleted(5, u"z.pdf").data_runs(runs(140, 1), 100, 0x0001).build());
  v.write(300 * kCluster, pdf_bytes(4096));
  // Starts with a hole of two clusters, followed by one stored cluster. The PDF header is in the
  // stored part, behind 8192 bytes of zeros, and the file is still expected with high confidence.
  v.put(37, deleted(5, u"s.pdf").data_runs(encode_runs({{std::nullopt, 2}, {300, 1}}), 3 * kCluster).build());
  v.put(38, MftRecordBuilder(0).data_runs(runs(150, 1), 100).build());     // no name
  v.put(39, deleted(5, u"nodata.pdf").build());                            // no data stream
  v.put(40, deleted(5, u"empty.pdf").data_runs(runs(160, 1), 0).build());  // size 0
  v.put(41, deleted(5, u"empty2.pdf").data_resident({}).build());
  v.put(42, folder(5, u"deleted-dir.pdf", false).data_resident(pdf_bytes(50)).build());
  v.put(43, deleted(5, u"dos.pdf").data_runs(runs(170, 1), 100, 0x4000).build());  // encrypted
  v.write(180 * kCluster, pdf_bytes(10));
  // Characters that are not allowed in file names come out as underscores, here "a_b_.pdf".
  v.put(44, deleted(5, u"a:b?.pdf").data_runs(runs(180, 1), 10).build());
  Standard s{v.finish(), {}};
  if (part_start != 0) {
    // Puts the partition further into the source. The filler is not zero, so a read that forgets
    // to add the partition start meets bytes unlike those of the volume.
    Bytes shifted(part_start, 0xEE);
    shifted.insert(shifted.end(), s.image.begin(), s.image.end());
    s.image = std::move(shifted);
  }
  // The $MFT's 64 records of 1 KiB fill 16 clusters, then comes the live file's three. Neither the
  // mirror nor the clusters of deleted files are expected here.
  s.used = {{part_start + 16 * kCluster, 16 * kCluster}, {part_start + 200 * kCluster, 3 * kCluster}};
  return s;
}

TEST(NtfsReader, ListsDeletedFilesOfEveryKind) {
  // The second pass, 1 MiB into the source, has to give the same files with each stored extent
  // moved by that amount.
  for (const uint64_t part_start : {uint64_t{0}, uint64_t{1} << 20}) {
    SCOPED_TRACE(part_start);
    const Standard v = standard_volume(part_start);
    const ReaderScan s = scan_bytes(v.image, part_start);
    EXPECT_TRUE(s.report.warnings.empty());
    EXPECT_EQ(s.report.used, v.used);
    EXPECT_FALSE(s.report.free);

    struct Want {
      std::string name;
      std::optional<std::string> dir;
      uint64_t size;
      DataLoc data;
    };
    const uint64_t p = part_start;
    // In record order, which is also the order of emission. The other records must be missing: the
    // live one, the compressed and encrypted ones, and those with no name, no data stream, size 0
    // or the directory flag.
    const std::vector<Want> want = {
        {"a.pdf", std::nullopt, 5000, extents({{p + 100 * kCluster, 5000}})},
        {"b.pdf", "Docs", 100, extents({{p + 110 * kCluster, 100}})},
        {"c.pdf", "Docs/Old", 100, extents({{p + 120 * kCluster, 100}})},
        {"d.pdf", "[pasta perdida 1234]", 100, extents({{p + 130 * kCluster, 100}})},
        {"r.pdf", std::nullopt, 300, DataLoc{DataLoc::Resident{pdf_bytes(300)}}},
        {"s.pdf", std::nullopt, 3 * kCluster, extents({{0, 2 * kCluster, true}, {p + 300 * kCluster, kCluster}})},
        {"a_b_.pdf", std::nullopt, 10, extents({{p + 180 * kCluster, 10}})},
    };
    ASSERT_EQ(s.found.size(), want.size()) << ::testing::PrintToString(names(s.found));
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      const Found& f = s.found[i];
      EXPECT_EQ(f.name, want[i].name);
      EXPECT_EQ(f.dir, want[i].dir);
      EXPECT_EQ(f.size, want[i].size);
      EXPECT_EQ(f.data, want[i].data);
      EXPECT_EQ(f.ext, "pdf");
      EXPECT_EQ(f.origin, Origin::Ntfs);
      EXPECT_EQ(f.confidence, Confidence::High);
      EXPECT_EQ(f.note, std::nullopt);
      EXPECT_EQ(f.created, 1500000000);
      EXPECT_EQ(f.modified, 1600000000);
      EXPECT_EQ(f.accessed, 1700000000);
      // Ids run without gaps, so a record that is dropped must not take one.
      EXPECT_EQ(f.id, i + 1);
    }
  }
}

// The path is built by following parent numbers up from the file's record. These cases cover where
// that climb ends: at the root, at a folder that is missing or unusable, at a folder that is its
// own parent, or at the limit of 64 names.
TEST(NtfsReader, FolderPaths) {
  struct Case {
    std::string label;
    std::function<void(NtfsVolume&)> folders;  // records 10 to 29 are free for folders
    uint64_t parent;
    std::optional<std::string> dir;
  };
  // Returns a function that writes count nested folders in consecutive records. The first hangs
  // under top_parent and each later one under the record before it; names run from "fa" to "fz"
  // and then repeat.
  auto chain = [](uint64_t from, uint64_t count, uint64_t top_parent) {
    return [=](NtfsVolume& v) {
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t parent = i == 0 ? top_parent : from + i - 1;
        const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        v.put(from + i, folder(parent, name).build());
      }
    };
  };
  // The path that chain's folders first to first + count - 1 should give, outermost first. It has
  // to use the same naming rule as chain.
  auto joined = [](uint64_t first, uint64_t count) {
    std::string s;
    for (uint64_t i = first; i < first + count; ++i) {
      if (!s.empty()) s += '/';
      s += "f" + std::string(1, static_cast<char>('a' + i % 26));
    }
    return s;
  };
  std::string loop;  // 64 names alternating, nearest the file last
  // Each step puts a name in front. The file's own folder is A, so A is last and the 64th name, at
  // the very front, is B.
  for (int i = 0; i < 64; ++i) loop = std::string(i % 2 == 0 ? "A" : "B") + (loop.empty() ? "" : "/") + loop;
  // When an ancestor is missing, the names already collected stay behind the placeholder, as in
  // "[pasta perdida 777]/Docs". A record that is its own parent gives its name once, while the
  // loop of two folders runs to the limit.
  const std::vector<Case> cases = {
      {"root", [](NtfsVolume&) {}, 5, std::nullopt},
      {"one folder", [](NtfsVolume& v) { v.put(10, folder(5, u"Docs").build()); }, 10, "Docs"},
      {"missing parent", [](NtfsVolume&) {}, 1234, "[pasta perdida 1234]"},
      {"missing grandparent",
       [](NtfsVolume& v) { v.put(10, folder(777, u"Docs").build()); }, 10, "[pasta perdida 777]/Docs"},
      {"own parent", [](NtfsVolume& v) { v.put(10, folder(10, u"Self").build()); }, 10, "Self"},
      {"a file record is no folder",
       [](NtfsVolume& v) { v.put(10, MftRecordBuilder(kInUse).file_name(5, u"notdir").build()); }, 10,
       "[pasta perdida 10]"},
      {"unnamed folder", [](NtfsVolume& v) { v.put(10, MftRecordBuilder(kInUse | kDirectory).build()); }, 10,
       "[pasta perdida 10]"},
      {"names are not sanitised",
       [](NtfsVolume& v) { v.put(10, folder(5, u"a:b").build()); }, 10, "a:b"},
      {"a two-folder loop stops at 64 names",
       [](NtfsVolume& v) {
         v.put(10, folder(11, u"A").build());
         v.put(11, folder(10, u"B").build());
       },
       10, loop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 200 records take 50 clusters from cluster 16, well before the file data at cluster 500.
    NtfsVolume v(NtfsVolumeSpec{.mft_records = 200});
    c.folders(v);
    v.write(500 * kCluster, pdf_bytes(100));
    v.put(150, deleted(c.parent, u"x.pdf").data_runs(encode_runs({{500, 1}}), 100).build());
    const ReaderScan s = scan_bytes(v.finish());
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(s.found[0].dir, c.dir);
  }

  // Deep chains: 64 names keep everything, 65 lose the outermost, 100 keep
  // the 64 nearest the file. Files at several depths share the folders.
  struct Deep {
    uint64_t depth;
    std::string dir;
  };
  // The names nearest the file are kept: of 100 folders the first 36 are dropped, so the expected
  // path starts at index 36.
  for (const Deep& d : {Deep{64, joined(0, 64)}, Deep{65, joined(1, 64)}, Deep{100, joined(36, 64)}}) {
    SCOPED_TRACE(d.depth);
    NtfsVolume v(NtfsVolumeSpec{.mft_records = 200});
    chain(10, d.depth, 5)(v);
    v.write(500 * kCluster, pdf_bytes(100));
    const uint64_t deepest = 10 + d.depth - 1;
    // Record 12 is the third folder of the chain, so its path is "fa/fb/fc" however deep the chain
    // goes on below it.
    v.put(150, deleted(10 + 2, u"shallow.pdf").data_runs(encode_runs({{500, 1}}), 100).build());
    v.put(151, deleted(deepest, u"deep.pdf").data_runs(encode_runs({{500, 1}}), 100).build());
    // Same folder as the file before, so a second lookup of a path must give the same text as the
    // first, cut at the same place.
    v.put(152, deleted(deepest, u"deep2.pdf").data_runs(encode_runs({{500, 1}}), 100).build());
    const ReaderScan s = scan_bytes(v.finish());
    ASSERT_EQ(s.found.size(), 3u);
    EXPECT_EQ(s.found[0].dir, joined(0, 3));
    EXPECT_EQ(s.found[1].dir, d.dir);
    EXPECT_EQ(s.found[2].dir, d.dir);
  }
}

TEST(NtfsReader, ReuseAndAttributeListNotes) {
  // A live file holds clusters 100 and 101: bytes [409600, 417792).
  struct Case {
    std::string label;
    std::vector<test::RunSpec> runs;
    uint64_t size;
    bool attribute_list;
    Confidence confidence;
    std::optional<std::string> note;
  };
  // Only the stored bytes up to the file's size are compared with the live extents. Clusters 99
  // and 100 with size 4097 cover [405504, 409601), one byte too far; with size 4096 they end at
  // 409600, where the live file begins, and do not overlap. When both problems apply, the
  // confidence falls to low but the attribute list note stays.
  const std::vector<Case> cases = {
      {"one byte into the live file", {{99, 2}}, kCluster + 1, false, Confidence::Low, kReused},
      {"bordering the live file", {{98, 2}}, 2 * kCluster, false, Confidence::High, std::nullopt},
      {"starting right after it", {{102, 1}}, 10, false, Confidence::High, std::nullopt},
      {"overlap past the size does not count", {{99, 2}}, kCluster, false, Confidence::High, std::nullopt},
      {"second run overlaps", {{90, 1}, {101, 1}}, 2 * kCluster, false, Confidence::Low, kReused},
      {"sparse run over it does not count", {{90, 1}, {std::nullopt, 200}}, 200 * kCluster, false, Confidence::High,
       std::nullopt},
      {"attribute list", {{98, 1}}, 10, true, Confidence::Medium, kAttrList},
      {"attribute list and reuse", {{100, 1}}, 10, true, Confidence::Low, kAttrList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NtfsVolume v;
    // Every cluster a case can start in begins with the PDF magic, so a lowered confidence comes
    // from reuse or the attribute list and not from the content check.
    for (uint64_t cl = 90; cl < 103; ++cl) v.write(cl * kCluster, pdf_bytes(kCluster));
    // The live file's size is 10 bytes, but both of its clusters count as taken. The case that
    // overlaps cluster 101 depends on that.
    v.put(20, MftRecordBuilder(kInUse).file_name(5, u"live").data_runs(encode_runs({{100, 2}}), 10).build());
    auto rec = deleted(5, u"x.pdf");
    if (c.attribute_list) rec.attribute_list();
    v.put(30, rec.data_runs(encode_runs(c.runs), c.size).build());
    const ReaderScan s = scan_bytes(v.finish());
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(s.found[0].confidence, c.confidence);
    EXPECT_EQ(s.found[0].note, c.note);
  }
}

TEST(NtfsReader, ContentCheckOfTheFoundFile) {
  // new_found looks at the first bytes: a .pdf that is not one is low.
  NtfsVolume v;
  // Plain random bytes under a .pdf name, so the header does not match the extension.
  v.write(100 * kCluster, test::random_bytes(100, 1));
  v.put(30, deleted(5, u"x.pdf").data_runs(encode_runs({{100, 1}}), 100).build());
  v.put(31, deleted(5, u"y.bin").data_resident({1, 2, 3}).build());
  // Has an attribute list and wrong content at once. The mismatch note is expected to replace the
  // attribute list note, unlike the reuse note in the test above.
  v.put(32, deleted(5, u"z.pdf").attribute_list().data_resident({1, 2, 3}).build());
  const ReaderScan s = scan_bytes(v.finish());
  ASSERT_EQ(s.found.size(), 3u);
  EXPECT_EQ(s.found[0].confidence, Confidence::Low);
  EXPECT_EQ(s.found[0].note, kMismatch);
  EXPECT_EQ(s.found[1].confidence, Confidence::Medium);  // no signature known for .bin
  EXPECT_EQ(s.found[1].note, std::nullopt);
  EXPECT_EQ(s.found[2].confidence, Confidence::Low);
  EXPECT_EQ(s.found[2].note, kMismatch);
}

// ---- the $MFT and its mirror

TEST(NtfsReader, DamagedRecordZero) {
  // Says which copies of record 0 to spoil. The mirror is needed just to learn where the $MFT
  // lies; the other records are still read from the $MFT, which is why all seven files survive the
  // loss of the main copy.
  struct Case {
    std::string label;
    bool break_main, break_mirror;
    std::vector<std::string> warnings;
    size_t files;
  };
  const std::vector<Case> cases = {
      {"intact", false, false, {}, 7},
      {"main damaged, mirror serves", true, false, {kReaderTryingMirror}, 7},
      {"both damaged", true, true, {kReaderTryingMirror, kNoMft}, 0},
      {"mirror damaged only", false, true, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built again for each case, because the lines below damage the image in place.
    Standard v = standard_volume();
    // Overwrites the first byte of the record's FILE signature.
    if (c.break_main) v.image[16 * kCluster] = 'X';
    // Bytes 1022 and 1023 end the record's second 512-byte sector, where the fixup value must
    // stand. Changing one makes the fixup check fail while the signature stays intact.
    if (c.break_mirror) v.image[8 * kCluster + 1022] ^= 0xFF;  // torn sector
    const ReaderScan s = scan_bytes(v.image);
    EXPECT_EQ(s.report.warnings, c.warnings);
    EXPECT_EQ(s.found.size(), c.files);
    EXPECT_EQ(s.report.used, c.files ? v.used : std::vector<Extent>{});
  }
}

TEST(NtfsReader, RecordZeroWithoutRunsIsUnusable) {
  NtfsVolume v;
  // A well-formed record 0 whose data is resident has no runs, so it cannot tell where the $MFT
  // lies. The reader must treat it like a damaged one and go on to the mirror, which is expected
  // to be no better.
  v.put(0, MftRecordBuilder(kInUse).file_name(5, u"$MFT").data_resident({1, 2, 3}).build());
  const ReaderScan s = scan_bytes(v.finish());
  EXPECT_EQ(s.report.warnings, (std::vector<std::string>{kReaderTryingMirror, kNoMft}));
}

TEST(NtfsReader, RunsShorterThanTheRealSize) {
  // The $MFT claims 64 records but its runs cover 8 clusters (32 records):
  // record 40 is never read, and nothing is said about it.
  NtfsVolume v;
  // 8 clusters of 4 KiB hold 32 records of 1 KiB, against a declared size of 64.
  Bytes rec0 = MftRecordBuilder(kInUse).file_name(5, u"$MFT").data_runs(encode_runs({{16, 8}}), 64 * 1024).build();
  v.put(0, rec0);
  v.write(100 * kCluster, pdf_bytes(100));
  v.put(20, deleted(5, u"in.pdf").data_runs(encode_runs({{100, 1}}), 100).build());
  v.put(40, deleted(5, u"out.pdf").data_runs(encode_runs({{100, 1}}), 100).build());
  const ReaderScan s = scan_bytes(v.finish());
  EXPECT_TRUE(s.report.warnings.empty());
  EXPECT_EQ(names(s.found), (std::vector<std::string>{"in.pdf"}));
  // The walk ends with the runs; the last progress still reports every record.
  ASSERT_FALSE(s.progress.empty());
  // Record 40 was out of reach, yet the total stays at the declared 64, so a progress display
  // still arrives at its end.
  EXPECT_EQ(s.progress.back(), (std::pair<uint64_t, uint64_t>{64, 64}));
}

TEST(NtfsReader, DamagedRecordCountEndsWithTheRuns) {
  // A record count of 2^52 (real size 2^62) over a $MFT of 16 clusters, and
  // one with a hole of 2^40 clusters before its last run: the walk covers
  // what the runs store and ends, instead of walking empty batches.
  struct Case {
    std::string label;
    std::vector<test::RunSpec> runs;
  };
  // Every case begins with the 16 real clusters, which hold record 20. The extra run of one
  // cluster goes back to cluster 16 and shows records 0 to 3 again, so in.pdf is not listed twice.
  // The last run is 2^60 clusters of 2^12 bytes, 2^72 bytes in all, which does not fit in 64 bits
  // and must add nothing.
  const std::vector<Case> cases = {
      {"count past the runs", {{16, 16}}},
      {"huge hole, then a run", {{16, 16}, {std::nullopt, uint64_t{1} << 40}, {16, 1}}},
      {"run far past the end of the source", {{16, 16}, {int64_t{1} << 40, uint64_t{1} << 30}}},
      {"run whose bytes overflow", {{16, 16}, {16, uint64_t{1} << 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NtfsVolume v;
    // A real size of 2^62 bytes divided by 1 KiB records gives the 2^52 expected in the last
    // progress pair.
    v.put(0, MftRecordBuilder(kInUse).file_name(5, u"$MFT").data_runs(encode_runs(c.runs), uint64_t{1} << 62).build());
    v.write(100 * kCluster, pdf_bytes(100));
    v.put(20, deleted(5, u"in.pdf").data_runs(encode_runs({{100, 1}}), 100).build());
    const auto start = std::chrono::steady_clock::now();
    const ReaderScan s = scan_bytes(v.finish());
    // A generous limit. In batches of 1024 records, 2^52 records would be 2^42 batches, so a walk
    // that trusts the count would not finish at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(s.report.warnings.empty());
    EXPECT_EQ(names(s.found), (std::vector<std::string>{"in.pdf"}));
    ASSERT_FALSE(s.progress.empty());
    // Progress is reported per batch, so a small number of calls shows that the hole was skipped
    // and not stepped through.
    EXPECT_LE(s.progress.size(), 3u);
    EXPECT_EQ(s.progress.back(), (std::pair<uint64_t, uint64_t>{uint64_t{1} << 52, uint64_t{1} << 52}));
  }
}

TEST(NtfsReader, FragmentedMftIsReadThroughItsRuns) {
  // The $MFT in three pieces with a hole between: records keep their numbers
  // and the folder of a file in the last piece resolves.
  NtfsVolume v(NtfsVolumeSpec{.size = 8 << 20, .mft_records = 16});
  // Records 0-3 at cluster 16, 4-7 a hole, 8-15 at cluster 600, then 16-23 at 400.
  const auto runs = encode_runs({{16, 1}, {std::nullopt, 1}, {600, 2}, {400, 2}});
  v.put(0, MftRecordBuilder(kInUse).file_name(5, u"$MFT").data_runs(runs, 24 * 1024).build());
  // Writes a record where the runs place it, since the volume's own put works with the unbroken
  // layout. Numbers 4 to 7 fall in the hole and have no place; the test uses 9 and 20.
  auto place = [&](uint64_t n, const Bytes& rec) {
    const uint64_t at = n < 8 ? 16 * kCluster + n * 1024 : n < 16 ? 600 * kCluster + (n - 8) * 1024 : 400 * kCluster + (n - 16) * 1024;
    v.write(at, rec);
  };
  place(9, folder(5, u"Far").build());
  v.write(100 * kCluster, pdf_bytes(100));
  place(20, deleted(9, u"x.pdf").data_runs(encode_runs({{100, 1}}), 100).build());
  const ReaderScan s = scan_bytes(v.finish());
  EXPECT_TRUE(s.report.warnings.empty());
  EXPECT_EQ(names(s.found), (std::vector<std::string>{"Far/x.pdf"}));
  // Sorted by offset and not in run order, so cluster 400 comes before 600. The hole takes up no
  // space and adds no extent.
  EXPECT_EQ(s.report.used, (std::vector<Extent>{{16 * kCluster, kCluster}, {400 * kCluster, 2 * kCluster},
                                                {600 * kCluster, 2 * kCluster}}));
}

// Unreadable pieces of a fragmented $MFT: what the other pieces hold is still
// listed, and one warning says how much was lost and where the loss began.
TEST(NtfsReader, UnreadableMftPiecesAreCountedInOneWarning) {
  NtfsVolume v(NtfsVolumeSpec{.size = 8 << 20, .mft_records = 16});
  const auto runs = encode_runs({{16, 1}, {std::nullopt, 1}, {600, 2}, {400, 2}});
  v.put(0, MftRecordBuilder(kInUse).file_name(5, u"$MFT").data_runs(runs, 24 * 1024).build());
  // Record 9 is the second record of the piece that starts with record 8, hence the 1024.
  v.write(600 * kCluster + 1024, folder(5, u"Far").build());  // record 9
  v.write(100 * kCluster, pdf_bytes(100));
  v.write(400 * kCluster + 4 * 1024, deleted(9, u"x.pdf").data_runs(encode_runs({{100, 1}}), 100).build());  // 20
  const Bytes image = v.finish();
  struct Case {
    const char* name;
    std::vector<uint64_t> bad;  // unreadable bytes
    std::vector<std::string> warnings;
    std::vector<std::string> files;
  };
  // One bad byte loses its whole piece: two clusters, 8192 bytes, 8 records, from 600 * 4096 =
  // 2457600. With both pieces bad the sums are 16384 bytes and 16 records, and the first position
  // is still 2457600, because record 8 comes before record 16 although cluster 400 is lower on
  // disk.
  const Case cases[] = {
      {"all readable", {}, {}, {"Far/x.pdf"}},
      {"the folder's piece", {600 * kCluster + 5000},
       {"NTFS: um trecho da MFT não pôde ser lido (8192 bytes a partir da posição 2457600, 8 registros) e foi "
        "ignorado; arquivos apagados registrados nele podem não aparecer."},
       {"[pasta perdida 9]/x.pdf"}},
      {"both pieces, told in $MFT order", {400 * kCluster, 600 * kCluster},
       {"NTFS: 2 trechos da MFT não puderam ser lidos (16384 bytes ao todo, o primeiro na posição 2457600, 16 "
        "registros) e foram ignorados; arquivos apagados registrados neles podem não aparecer."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<test::FaultySource>(image);
    // A single unreadable byte is enough to make every read that covers it fail.
    for (uint64_t at : c.bad) src->fail_range(at, 1);
    const ReaderScan s = reader_scan(src);
    EXPECT_EQ(s.report.warnings, c.warnings);
    EXPECT_EQ(names(s.found), c.files);
  }
}

// ---- batches, progress and stopping

// 2048 records of 1 KiB: two batches. A live file in each batch, deleted
// files in both.
Bytes two_batch_volume() {
  NtfsVolume v(NtfsVolumeSpec{.size = 8 << 20, .mft_records = 2048});
  // The $MFT takes clusters 16 to 527.
  v.put(10, MftRecordBuilder(kInUse).file_name(5, u"l1").data_runs(encode_runs({{1000, 1}}), 10).build());
  // A batch is 1024 records, so 1500 and 2000 belong to the second, while 10 and 20 belong to the
  // first.
  v.put(1500, MftRecordBuilder(kInUse).file_name(5, u"l2").data_runs(encode_runs({{1100, 1}}), 10).build());
  v.write(1200 * kCluster, pdf_bytes(100));
  v.put(20, deleted(5, u"first.pdf").data_runs(encode_runs({{1200, 1}}), 100).build());
  v.put(2000, deleted(5, u"last.pdf").data_runs(encode_runs({{1200, 1}}), 100).build());
  return v.finish();
}

TEST(NtfsReader, ProgressAfterEachBatch) {
  const ReaderScan s = scan_bytes(two_batch_volume());
  EXPECT_EQ(s.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1024, 2048}, {2048, 2048}}));
  EXPECT_EQ(names(s.found), (std::vector<std::string>{"first.pdf", "last.pdf"}));
  EXPECT_EQ(s.report.used, (std::vector<Extent>{{16 * kCluster, 512 * kCluster}, {1000 * kCluster, kCluster},
                                                {1100 * kCluster, kCluster}}));
}

// The stop check is asked once before each batch and once before each file. Files are emitted
// after the whole walk, when all live extents are known, so a stop during the walk yields no files
// but keeps the used extents gathered so far.
TEST(NtfsReader, StopRequests) {
  struct Case {
    std::string label;
    int stop_at;  // the call of the stop check that answers true
    std::vector<std::string> files;
    std::vector<Extent> used;
    size_t progress_calls;
  };
  const std::vector<Extent> first_batch = {{16 * kCluster, 512 * kCluster}, {1000 * kCluster, kCluster}};
  const std::vector<Extent> all = {{16 * kCluster, 512 * kCluster}, {1000 * kCluster, kCluster},
                                   {1100 * kCluster, kCluster}};
  // For two batches and two files, calls 1 and 2 come before the batches and calls 3 and 4 before
  // the files. Even a stop at call 1 reports the $MFT's own extent, which is known from record 0.
  const std::vector<Case> cases = {
      {"before the first batch", 1, {}, {{16 * kCluster, 512 * kCluster}}, 0},
      {"between batches", 2, {}, first_batch, 1},
      {"before the first file", 3, {}, all, 2},
      {"before the second file", 4, {"first.pdf"}, all, 2},
      {"never", 0, {"first.pdf", "last.pdf"}, all, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    // Answers true on one call and false again afterwards, so the reader has to remember a stop
    // and not ask again. Calls are counted from 1, so a stop_at of 0 does not match.
    const ReaderScan s = reader_scan(std::make_shared<MemorySource>(two_batch_volume()), 0, [&] { return ++calls == c.stop_at; });
    EXPECT_EQ(names(s.found), c.files);
    EXPECT_EQ(s.report.used, c.used);
    EXPECT_EQ(s.progress.size(), c.progress_calls);
    // Stopping on request is not a fault and must leave no warning.
    EXPECT_TRUE(s.report.warnings.empty());
  }
}

// ---- damage and failing reads

TEST(NtfsReader, TruncatedAndGarbageVolumes) {
  const Bytes good = standard_volume().image;
  // The first n bytes of the standard volume, like an image whose copy ended early.
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)); };
  struct Case {
    std::string label;
    Bytes image;
    std::vector<std::string> warnings;
  };
  Bytes zeros_boot = good;
  std::fill(zeros_boot.begin(), zeros_boot.begin() + 512, uint8_t{0});
  // Data missing past the end of the source differs from a failed read. Cut before the $MFT, the
  // mirror still supplies the runs and the walk finds nothing; cut after 20 of the 64 records, the
  // rest are absent. Neither case brings the warning about lost pieces.
  const std::vector<Case> cases = {
      {"empty", {}, {kBootUnreadable}},
      {"511 bytes", cut(511), {kBootUnreadable}},
      {"boot sector only", cut(512), {kReaderTryingMirror, kNoMft}},
      {"cut inside the mirror", cut(8 * kCluster + 1000), {kReaderTryingMirror, kNoMft}},
      {"cut before the $MFT", cut(16 * kCluster), {kReaderTryingMirror}},
      {"cut inside the $MFT", cut(16 * kCluster + 20 * 1024), {}},
      {"boot sector of zeros", zeros_boot, {kBadParameters}},
      {"garbage", test::random_bytes(1 << 20, 7), {kBadParameters}},
      {"garbage with a valid boot sector",
       [&] {
         // The boot sector comes from a good volume, so the parameters are accepted and both
         // places for record 0 then hold noise.
         Bytes g = test::random_bytes(1 << 20, 8);
         std::copy(good.begin(), good.begin() + 512, g.begin());
         return g;
       }(),
       {kReaderTryingMirror, kNoMft}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ReaderScan s = scan_bytes(c.image);
    EXPECT_EQ(s.report.warnings, c.warnings);
  }
}

TEST(NtfsReader, HostileRecordsDoNotBreakTheWalk) {
  // Garbage in every record slot after the system ones, with valid FILE
  // headers and fixups: whatever they claim, the walk ends and nothing
  // escapes the volume.
  NtfsVolume v(NtfsVolumeSpec{.mft_records = 256});
  for (uint64_t n = 16; n < 256; ++n) {
    // The flags go through all four combinations of the two low bits, so the same noise is met as
    // files and folders, live and deleted.
    MftRecordBuilder b(static_cast<uint16_t>(n % 4));
    // Parents range from 0 to 39, and from 16 on they are themselves records made here, so folder
    // paths can lead through them and form loops.
    b.file_name(n % 40, u"h.pdf");
    // Random bytes stand in for an encoded run list, with a random size that need not agree with
    // it. The seeds depend on n, so a failure can be repeated.
    b.data_runs(test::random_bytes(40, n * 3), test::random_bytes(8, n)[0] * 1000003ull);
    b.raw(test::random_bytes(600, n));
    Bytes rec;
    try {
      rec = b.build();
    } catch (const std::runtime_error&) {
      // When the builder refuses the combination, a smaller record of plain noise takes its place,
      // so no slot is left out.
      rec = MftRecordBuilder(0).raw(test::random_bytes(200, n)).build();
    }
    v.put(n, rec);
  }
  const ReaderScan s = scan_bytes(v.finish());
  EXPECT_TRUE(s.report.warnings.empty());
  for (const Found& f : s.found) {
    if (const auto* x = std::get_if<DataLoc::Extents>(&f.data.v)) {
      // An offset plus length that wraps past 2^64 would come out smaller than the offset.
      for (const Extent& e : x->extents) EXPECT_GE(e.offset + e.len, e.offset);
    }
  }
}

TEST(NtfsReader, FailingReads) {
  // The standard volume's $MFT: 64 records of 1 KiB at cluster 16, one batch.
  const std::string kWholeMftLost =
      "NTFS: um trecho da MFT não pôde ser lido (65536 bytes a partir da posição 65536, 64 registros) e foi "
      "ignorado; arquivos apagados registrados nele podem não aparecer.";
  const Standard v = standard_volume();
  struct Case {
    std::string label;
    std::function<void(test::FaultySource&)> fault;
    std::vector<std::string> warnings;
    std::vector<std::string> files;
  };
  const std::vector<std::string> all = {"a.pdf", "Docs/b.pdf", "Docs/Old/c.pdf", "[pasta perdida 1234]/d.pdf",
                                        "r.pdf", "s.pdf", "a_b_.pdf"};
  // Each case sets one kind of fault on the source. Reads of at most 7 bytes are not a failure:
  // the reader must get the full data from them and list everything, whereas a read that fails
  // costs the whole piece being read.
  const std::vector<Case> cases = {
      {"boot sector unreadable", [](auto& f) { f.fail_range(0, 512); }, {kBootUnreadable}, {}},
      // The mirror serves, but the batch that holds record 0 reads as zeros
      // too, and the report says how much of the $MFT was lost.
      {"record 0 unreadable", [](auto& f) { f.fail_range(16 * kCluster, 1); }, {kReaderTryingMirror, kWholeMftLost}, {}},
      {"both copies unreadable",
       [](auto& f) { f.fail_range(16 * kCluster, 1).fail_range(8 * kCluster, 1); }, {kReaderTryingMirror, kNoMft}, {}},
      {"short reads", [](auto& f) { f.cap_per_read(7); }, {}, all},
      // The whole $MFT piece of the batch reads as zeros: nothing is listed.
      {"a bad sector inside the $MFT", [](auto& f) { f.fail_range(16 * kCluster + 31 * 1024, 1); }, {kWholeMftLost},
       {}},
      // Only the first two reads succeed: boot sector, record 0, then the batch fails.
      {"disk gone after record 0", [](auto& f) { f.fail_after_reads(2); }, {kWholeMftLost}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new source for each case, so faults and read counts do not carry over.
    auto src = std::make_shared<test::FaultySource>(v.image);
    c.fault(*src);
    const ReaderScan s = reader_scan(src);
    EXPECT_EQ(s.report.warnings, c.warnings);
    EXPECT_EQ(names(s.found), c.files);
  }
}

// A null source gives the same warning as an unreadable boot sector. The callbacks are left empty
// too, as there is nothing to report through them.
TEST(NtfsReader, NoSource) {
  std::atomic<uint64_t> ids{0};
  FsCtx ctx{nullptr, ids, {}, {}, {}};
  EXPECT_EQ(scan_ntfs(ctx, 0).warnings, (std::vector<std::string>{kBootUnreadable}));
}

}  // namespace
}  // namespace zelto
