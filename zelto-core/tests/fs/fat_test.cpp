#include "fs/fat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "support/fat_builder.hpp"
#include "recover/read_found.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "text/human_size.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

using test::FatBuilder;
using test::FaultySource;
using Short = FatBuilder::Short;

constexpr const char* kBootWarning = "FAT: setor de boot ilegível; usando apenas assinatura.";
constexpr const char* kReused = "cluster inicial já reutilizado por outro arquivo";
constexpr const char* kFragmented = "arquivo possivelmente fragmentado: ordem dos clusters presumida";

FsKind kind_of(int kind) { return kind == 1 ? FsKind::Fat12 : kind == 2 ? FsKind::Fat16 : FsKind::Fat32; }

struct Scan {
  FsReport report;
  std::vector<Found> found;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

Scan scan(SourcePtr src, uint64_t part_start, FsKind kind, std::function<bool()> stop = {}) {
  Scan s;
  std::atomic<uint64_t> ids{0};
  FsCtx ctx{std::move(src), ids, std::move(stop), [&](uint64_t d, uint64_t t) { s.progress.emplace_back(d, t); },
            [&](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_fat(ctx, part_start, kind);
  return s;
}

Scan scan(FatBuilder& b) { return scan(std::make_shared<MemorySource>(b.bytes()), 0, kind_of(b.kind())); }

// JPEG-looking content, so that the content check keeps the reader's confidence.
Bytes jpeg(size_t n, uint8_t seed = 1) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 31);
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0};
  std::copy_n(head, std::min<size_t>(4, n), d.begin());
  return d;
}

// A deleted JPEG of `size` bytes named name11 whose content starts at `start`.
Bytes deleted_jpeg(FatBuilder& b, const std::string& name11, uint32_t start, uint32_t size) {
  if (start >= 2 && b.cluster_offset(start) + 512 <= b.bytes().size()) b.write_data(start, jpeg(512));
  return FatBuilder::short_entry({.name11 = name11, .start = start, .size = size, .first_byte = 0xE5});
}

std::string path_of(const Found& f) { return f.dir ? *f.dir + "/" + f.name : f.name; }

std::vector<Extent> extents_of(const Found& f) {
  const auto* x = std::get_if<DataLoc::Extents>(&f.data.v);
  return x ? x->extents : std::vector<Extent>{};
}

// What a found file is expected to be: its path, size, confidence, note and
// runs given as (first cluster, bytes).
struct Expect {
  std::string path;
  uint64_t size;
  Confidence confidence;
  std::optional<std::string> note;
  std::vector<std::pair<uint32_t, uint64_t>> runs;
};

void check_found(const FatBuilder& b, const std::vector<Found>& got, const std::vector<Expect>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(path_of(got[i]), want[i].path);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].origin, Origin::Fat);
    EXPECT_EQ(got[i].confidence, want[i].confidence);
    EXPECT_EQ(got[i].note, want[i].note);
    std::vector<Extent> ex;
    for (auto [c, len] : want[i].runs) ex.push_back({b.cluster_offset(c), len, false});
    EXPECT_EQ(extents_of(got[i]), ex);
  }
}

struct Case {
  std::string name;
  int kind;
  std::function<void(FatBuilder&)> build;
  std::vector<Expect> want;
};

TEST(FatScan, DeletedFilesAndDirectories) {
  const std::vector<Case> cases = {
      {"free clusters after the start: exactly those, high, cut to the size", 2,
       [](FatBuilder& b) { b.root_entry(deleted_jpeg(b, "XPHOTO  JPG", 10, 1300)); },
       {{"_PHOTO.JPG", 1300, Confidence::High, std::nullopt, {{10, 1300}}}}},
      {"a cluster in use inside the run is passed over", 2,
       [](FatBuilder& b) {
         b.set_fat(11, b.end_mark());
         b.root_entry(deleted_jpeg(b, "XPHOTO  JPG", 10, 1300));
       },
       {{"_PHOTO.JPG", 1300, Confidence::Medium, kFragmented, {{10, 512}, {12, 788}}}}},
      {"start cluster reused, nothing skipped", 2,
       [](FatBuilder& b) {
         b.set_fat(10, b.end_mark());
         b.root_entry(deleted_jpeg(b, "XPHOTO  JPG", 10, 1300));
       },
       {{"_PHOTO.JPG", 1300, Confidence::Low, kReused, {{10, 1300}}}}},
      {"start cluster reused and a later one skipped", 1,
       [](FatBuilder& b) {
         b.set_fat(10, 11);
         b.set_fat(11, b.end_mark());
         b.set_fat(13, b.end_mark());
         b.root_entry(deleted_jpeg(b, "XPHOTO  JPG", 10, 1300));
       },
       {{"_PHOTO.JPG", 1300, Confidence::Low, kReused, {{10, 512}, {12, 512}, {14, 276}}}}},
      {"never emitted: size 0, start 0 or 1, more clusters than the volume, free clusters run out", 2,
       [](FatBuilder& b) {
         b.root_entry(deleted_jpeg(b, "ZERO    JPG", 10, 0));
         b.root_entry(deleted_jpeg(b, "START0  JPG", 0, 100));
         b.root_entry(deleted_jpeg(b, "START1  JPG", 1, 100));
         b.root_entry(deleted_jpeg(b, "HUGE    JPG", 10, 2000 * 512 + 1));
         b.root_entry(deleted_jpeg(b, "PASTEND JPG", 2002, 100));
         b.set_fat(2000, b.end_mark());
         b.root_entry(deleted_jpeg(b, "RUNSOUT JPG", 1997, 5 * 512));  // 1997, 1998, 1999, 2001
       },
       {}},
      {"the volume's last clusters are enough", 2,
       [](FatBuilder& b) { b.root_entry(deleted_jpeg(b, "LAST    JPG", 1998, 4 * 512)); },
       {{"_AST.JPG", 2048, Confidence::High, std::nullopt, {{1998, 2048}}}}},
      {"deleted 8.3 name with E5: _OTO.JPG; lower-case directory flag", 2,
       [](FatBuilder& b) {
         const Bytes oto = FatBuilder::short_entry(
             {.name11 = std::string("\xE5OTO    JPG", 11), .start = 30, .size = 600});
         b.write_data(30, jpeg(600));
         b.root_entry(oto);
         b.chain({20});
         b.root_entry(FatBuilder::short_entry({.name11 = "DOCS", .attr = 0x10, .start = 20, .case_flags = 0x08}));
         b.dir_entry(20, FatBuilder::short_entry({.name11 = ".", .attr = 0x10, .start = 20}));
         b.dir_entry(20, FatBuilder::short_entry({.name11 = "..", .attr = 0x10, .start = 0}));
         b.dir_entry(20, deleted_jpeg(b, "XNSIDE  JPG", 40, 100));
       },
       {{"_OTO.JPG", 600, Confidence::High, std::nullopt, {{30, 600}}},
        {"docs/_NSIDE.JPG", 100, Confidence::High, std::nullopt, {{40, 100}}}}},
      {"long name of a deleted entry, accented", 2,
       [](FatBuilder& b) {
         const uint8_t sum = FatBuilder::checksum("RELATO~1JPG");
         for (const Bytes& p : FatBuilder::long_entries("relatório_ção.jpg", sum, true)) b.root_entry(p);
         b.root_entry(deleted_jpeg(b, "RELATO~1JPG", 50, 700));
       },
       {{"relatório_ção.jpg", 700, Confidence::High, std::nullopt, {{50, 700}}}}},
      {"long-name pieces with different checksums give the short name", 2,
       [](FatBuilder& b) {
         auto pieces = FatBuilder::long_entries("a long name over two pieces.jpg", 0x11, true);
         pieces[1][13] = 0x12;
         for (const Bytes& p : pieces) b.root_entry(p);
         b.root_entry(deleted_jpeg(b, "ALONGN~1JPG", 50, 700));
       },
       {{"_LONGN~1.JPG", 700, Confidence::High, std::nullopt, {{50, 700}}}}},
      {"long-name pieces are not carried past a short entry", 2,
       [](FatBuilder& b) {
         for (const Bytes& p : FatBuilder::long_entries("first.jpg", 0x11, true)) b.root_entry(p);
         b.root_entry(deleted_jpeg(b, "FIRST   JPG", 50, 100));
         b.root_entry(deleted_jpeg(b, "SECOND  JPG", 60, 100));
       },
       {{"first.jpg", 100, Confidence::High, std::nullopt, {{50, 100}}},
        {"_ECOND.JPG", 100, Confidence::High, std::nullopt, {{60, 100}}}}},
      {"an entry starting with 0x00 ends the directory", 2,
       [](FatBuilder& b) {
         b.root_entry(deleted_jpeg(b, "BEFORE  JPG", 50, 100));
         b.root_entry(Bytes(32, 0));
         b.root_entry(deleted_jpeg(b, "AFTER   JPG", 60, 100));
       },
       {{"_EFORE.JPG", 100, Confidence::High, std::nullopt, {{50, 100}}}}},
      {"volume label and dot entries are skipped", 2,
       [](FatBuilder& b) {
         b.root_entry(FatBuilder::short_entry({.name11 = "LABEL", .attr = 0x08, .start = 50, .size = 100,
                                               .first_byte = 0xE5}));
         b.root_entry(FatBuilder::short_entry({.name11 = ".HIDDEN", .start = 50, .size = 100}));
       },
       {}},
      {"a subdirectory pointing back at an entered one is not entered again", 2,
       [](FatBuilder& b) {
         b.chain({20});
         b.root_entry(FatBuilder::short_entry({.name11 = "SUB", .attr = 0x10, .start = 20}));
         b.dir_entry(20, FatBuilder::short_entry({.name11 = "AGAIN", .attr = 0x10, .start = 20}));
         b.dir_entry(20, deleted_jpeg(b, "ONCE    JPG", 40, 100));
       },
       {{"SUB/_NCE.JPG", 100, Confidence::High, std::nullopt, {{40, 100}}}}},
      {"FAT32: the start cluster's high word counts", 3,
       [](FatBuilder& b) {
         b.write_data(65541, jpeg(512));
         b.root_entry(FatBuilder::short_entry({.name11 = "HIGH    JPG", .start = 0x10005, .size = 100,
                                               .first_byte = 0xE5}));
       },
       {{"_IGH.JPG", 100, Confidence::High, std::nullopt, {{65541, 100}}}}},
      {"FAT16: the high word is ignored", 2,
       [](FatBuilder& b) {
         b.write_data(5, jpeg(512));
         b.root_entry(FatBuilder::short_entry({.name11 = "HIGH    JPG", .start = 0x10005, .size = 100,
                                               .first_byte = 0xE5}));
       },
       {{"_IGH.JPG", 100, Confidence::High, std::nullopt, {{5, 100}}}}},
      {"FAT12: the high word is ignored", 1,
       [](FatBuilder& b) {
         b.write_data(5, jpeg(512));
         b.root_entry(FatBuilder::short_entry({.name11 = "HIGH    JPG", .start = 0x30005, .size = 100,
                                               .first_byte = 0xE5}));
       },
       {{"_IGH.JPG", 100, Confidence::High, std::nullopt, {{5, 100}}}}},
      {"a found file's name is made safe, the folder path is kept as found", 2,
       [](FatBuilder& b) {
         b.chain({20});
         for (const Bytes& p : FatBuilder::long_entries("a:b", 0x44)) b.root_entry(p);
         b.root_entry(FatBuilder::short_entry({.name11 = "AB~1", .attr = 0x10, .start = 20}));
         for (const Bytes& p : FatBuilder::long_entries(" q*?\\x.jpg. ", 0x45, true)) b.dir_entry(20, p);
         b.dir_entry(20, deleted_jpeg(b, "QX~1    JPG", 40, 100));
       },
       {{"a:b/q___x.jpg", 100, Confidence::High, std::nullopt, {{40, 100}}}}},
      {"FAT12 works the same", 1,
       [](FatBuilder& b) {
         b.set_fat(11, 0xFF7);  // a bad cluster counts as in use
         b.root_entry(deleted_jpeg(b, "XPHOTO  JPG", 10, 1300));
       },
       {{"_PHOTO.JPG", 1300, Confidence::Medium, kFragmented, {{10, 512}, {12, 788}}}}},
      {"deleted directory: its entries are deleted files under its path", 2,
       [](FatBuilder& b) {
         b.root_entry(FatBuilder::short_entry({.name11 = "OLDDIR", .attr = 0x10, .start = 20, .first_byte = 0xE5}));
         b.dir_entry(20, FatBuilder::short_entry({.name11 = ".", .attr = 0x10, .start = 20, .first_byte = 0}));
         // Still marked live inside: the folder around it is deleted.
         b.write_data(40, jpeg(512));
         b.dir_entry(20, FatBuilder::short_entry({.name11 = "KEPT    JPG", .start = 40, .size = 100}));
         b.dir_entry(20, deleted_jpeg(b, "GONE    JPG", 41, 100));
       },
       {{"_LDDIR/KEPT.JPG", 100, Confidence::High, std::nullopt, {{40, 100}}},
        {"_LDDIR/_ONE.JPG", 100, Confidence::High, std::nullopt, {{41, 100}}}}},
      {"deleted directory: read from the free clusters after its first, no further than one in use", 2,
       [](FatBuilder& b) {
         b.root_entry(FatBuilder::short_entry({.name11 = "OLDDIR", .attr = 0x10, .start = 20, .first_byte = 0xE5}));
         // Each at a cluster of its own: entries alike in clusters and
         // times would be disputed.
         for (uint32_t i = 0; i < 16 + 16; ++i) b.dir_entry(20, deleted_jpeg(b, "FILL    JPG", 100 + i, 10));
         b.dir_entry(20, deleted_jpeg(b, "NEXT    JPG", 60, 100));  // the 33rd entry: in cluster 22
         b.set_fat(22, b.end_mark());
       },
       {}},  // filled below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FatBuilder b(c.kind, c.kind == 3 ? 70000 : 2000);
    c.build(b);
    const Scan s = scan(b);
    EXPECT_TRUE(s.report.warnings.empty());
    EXPECT_FALSE(s.report.free);
    std::vector<Expect> want = c.want;
    if (c.name.starts_with("deleted directory: read from the free")) {
      // 32 entries in clusters 20 and 21; cluster 22 is in use, so the 33rd is not read.
      for (uint32_t i = 0; i < 32; ++i)
        want.push_back({"_LDDIR/_ILL.JPG", 10, Confidence::High, std::nullopt, {{100 + i, 10}}});
    }
    check_found(b, s.found, want);
  }
}

// The used areas: the system area, every live directory's chain and every
// live file's whole chain (not cut to its size), at absolute offsets.
TEST(FatScan, UsedAreas) {
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    FatBuilder b(kind, 2000);
    b.chain({5, 6, 7});  // a live file of 600 bytes with a chain of three clusters
    b.root_entry(FatBuilder::short_entry({.name11 = "LIVE    BIN", .start = 5, .size = 600}));
    b.chain({20, 21});
    b.root_entry(FatBuilder::short_entry({.name11 = "DIR", .attr = 0x10, .start = 20}));
    b.chain({30, 31, 40});
    b.dir_entry(20, FatBuilder::short_entry({.name11 = "INNER   BIN", .start = 30, .size = 1500}));
    b.chain({50});  // size 0: its chain is not followed
    b.root_entry(FatBuilder::short_entry({.name11 = "EMPTY   BIN", .start = 50, .size = 0}));
    b.chain({60});  // a deleted file whose first cluster is in use again adds nothing
    b.root_entry(deleted_jpeg(b, "DELETED JPG", 60, 100));

    const uint64_t at = 1 << 20;
    Bytes disk(at, 0x5A);
    disk.insert(disk.end(), b.bytes().begin(), b.bytes().end());
    const Scan s = scan(std::make_shared<MemorySource>(std::move(disk)), at, kind_of(kind));
    std::vector<Extent> want = {{at, b.data_start(), false},
                                {at + b.cluster_offset(5), 3 * 512, false},
                                {at + b.cluster_offset(20), 2 * 512, false},
                                {at + b.cluster_offset(30), 2 * 512, false},
                                {at + b.cluster_offset(40), 512, false}};
    if (kind == 3) want[0].len += 512;  // the root directory's cluster 2 touches the system area
    EXPECT_EQ(s.report.used, want);
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(extents_of(s.found[0]), (std::vector<Extent>{{at + b.cluster_offset(60), 100, false}}));
    EXPECT_EQ(s.found[0].confidence, Confidence::Low);  // its first cluster is in use again
  }
}

TEST(FatScan, TimesOfAFoundFile) {
  FatBuilder b(2);
  b.write_data(10, jpeg(512));
  b.root_entry(FatBuilder::short_entry({.name11 = "DATED   JPG",
                                        .start = 10,
                                        .size = 100,
                                        .wtime = FatBuilder::time(10, 30, 20),
                                        .wdate = FatBuilder::date(2024, 2, 30),
                                        .ctime = FatBuilder::time(8, 0, 0),
                                        .cdate = FatBuilder::date(2020, 1, 2),
                                        .adate = FatBuilder::date(2024, 3, 5),
                                        .first_byte = 0xE5}));
  b.root_entry(FatBuilder::short_entry({.name11 = "UNDATED JPG", .start = 10, .size = 100,
                                        .wtime = FatBuilder::time(10, 30, 20), .first_byte = 0xE5}));
  const Scan s = scan(b);
  ASSERT_EQ(s.found.size(), 2u);
  EXPECT_EQ(s.found[0].modified, 1709251200 + 10 * 3600 + 30 * 60 + 20);  // 2024-03-01 10:30:20
  EXPECT_EQ(s.found[0].created, 1577923200 + 8 * 3600);                   // 2020-01-02 08:00:00
  EXPECT_EQ(s.found[0].accessed, 1709596800);                             // 2024-03-05 00:00:00
  EXPECT_EQ(s.found[1].modified, std::nullopt);
  EXPECT_EQ(s.found[1].created, std::nullopt);
  EXPECT_EQ(s.found[1].accessed, std::nullopt);
  EXPECT_EQ(s.found[0].id, 0u);
  EXPECT_EQ(s.found[1].id, 1u);
  EXPECT_EQ(s.found[0].ext, "jpg");
  EXPECT_EQ(s.found[0].category, Category::Image);
}

// Every 512th short entry of the whole walk reports progress with total 0;
// long-name pieces, dot entries and labels do not count.
TEST(FatScan, ProgressEvery512ShortEntries) {
  FatBuilder b(2);
  b.root_entry(FatBuilder::short_entry({.name11 = "LABEL", .attr = 0x08}));
  for (const Bytes& p : FatBuilder::long_entries("long name.txt", 0)) b.root_entry(p);
  for (int i = 0; i < 9; ++i) b.root_entry(FatBuilder::short_entry({.name11 = "F" + std::to_string(i)}));
  std::vector<uint32_t> dir;
  for (uint32_t c = 100; c < 100 + 70; ++c) dir.push_back(c);
  b.chain(dir);
  b.root_entry(FatBuilder::short_entry({.name11 = "BIG", .attr = 0x10, .start = 100}));  // the 10th
  b.dir_entry(100, FatBuilder::short_entry({.name11 = ".", .attr = 0x10, .start = 100}));
  for (int i = 0; i < 1100; ++i) b.dir_entry(100, FatBuilder::short_entry({.name11 = "G" + std::to_string(i)}));
  const Scan s = scan(b);
  EXPECT_EQ(s.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{512, 0}, {1024, 0}}));
}

// Directories down to 48 levels below the root are read; the 49th is not.
TEST(FatScan, DepthLimit) {
  FatBuilder b(2);
  std::string path;
  for (uint32_t level = 1; level <= 50; ++level) {
    const uint32_t c = 100 + level;
    b.chain({c});
    const Bytes dir = FatBuilder::short_entry({.name11 = "D" + std::to_string(level), .attr = 0x10, .start = c});
    if (level == 1) b.root_entry(dir);
    else b.dir_entry(c - 1, dir);
    b.dir_entry(c, deleted_jpeg(b, "XFILE   JPG", 500, 10));
  }
  const Scan s = scan(b);
  ASSERT_EQ(s.found.size(), 48u);
  EXPECT_EQ(std::count(s.found.back().dir->begin(), s.found.back().dir->end(), '/'), 47);
  EXPECT_TRUE(s.found.back().dir->ends_with("D47/D48"));
}

TEST(FatScan, UnreadableBootSector) {
  FatBuilder b(2);
  struct Case {
    std::string name;
    std::function<SourcePtr()> source;
  };
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    Bytes img = b.bytes();
    for (auto [at, v] : bytes) img[at] = v;
    return std::make_shared<MemorySource>(std::move(img));
  };
  const std::vector<Case> cases = {
      {"both sectors-per-FAT fields 0", [&] { return with({{22, 0}, {23, 0}}); }},
      {"bytes per sector 0", [&] { return with({{11, 0}, {12, 0}}); }},
      {"sectors per cluster 0", [&] { return with({{13, 0}}); }},
      {"source shorter than a sector", [&] { return std::make_shared<MemorySource>(Bytes(b.bytes().begin(), b.bytes().begin() + 511)); }},
      {"empty source", [&] { return std::make_shared<MemorySource>(Bytes{}); }},
      {"read error", [&] {
         auto f = std::make_shared<FaultySource>(b.bytes());
         f->fail_range(100, 1);
         return f;
       }},
      {"no source", [&] { return SourcePtr{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan s = scan(c.source(), 0, FsKind::Fat16);
    EXPECT_EQ(s.report.warnings, std::vector<std::string>{kBootWarning});
    EXPECT_TRUE(s.report.used.empty());
    EXPECT_FALSE(s.report.free);
    EXPECT_TRUE(s.found.empty());
  }
  // A boot sector read in short pieces is fine.
  auto slow = std::make_shared<FaultySource>(b.bytes());
  slow->cap_per_read(7);
  EXPECT_TRUE(scan(slow, 0, FsKind::Fat16).report.warnings.empty());
}

// The stop check is asked once per directory; on true the rest of the tree is
// not read and what was emitted stays.
TEST(FatScan, StopCheck) {
  FatBuilder b(2);
  b.root_entry(deleted_jpeg(b, "ROOT    JPG", 50, 10));
  b.chain({20});
  b.root_entry(FatBuilder::short_entry({.name11 = "SUB", .attr = 0x10, .start = 20}));
  b.dir_entry(20, deleted_jpeg(b, "INNER   JPG", 51, 10));
  b.root_entry(deleted_jpeg(b, "LATER   JPG", 52, 10));
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    int calls = 0;
    const Scan s = scan(std::make_shared<MemorySource>(b.bytes()), 0, FsKind::Fat16, [&] { return calls++ >= allowed; });
    std::vector<std::string> names;
    for (const Found& f : s.found) names.push_back(path_of(f));
    const std::vector<std::vector<std::string>> want = {
        {}, {"_OOT.JPG", "_ATER.JPG"}, {"_OOT.JPG", "SUB/_NNER.JPG", "_ATER.JPG"}};
    EXPECT_EQ(names, want[static_cast<size_t>(allowed)]);
    EXPECT_EQ(calls, std::min(allowed + 1, 2));  // one call per directory
  }
}

// Where a deleted directory's clusters end. OLDDIR starts at cluster 20:
// ".", "..", a deleted FIRST.JPG and deleted empty files up to the cluster's
// end (plausible, never listed, and no end-of-directory entry, so the walk
// would go on into cluster 21). Cluster 21 holds the case's bytes; the free
// cluster 22 holds a deleted LATER.JPG, listed only when the directory was
// read that far.
TEST(FatScan, WhereADeletedDirectoryEnds) {
  // A whole cluster of entries: the given ones, then deleted empty files.
  const auto cluster = [](std::vector<Bytes> list) {
    for (int i = 0; list.size() < 16; ++i)
      list.push_back(FatBuilder::short_entry({.name11 = "EMPTY" + std::to_string(i), .first_byte = 0xE5}));
    Bytes c;
    for (const Bytes& e : list) c.insert(c.end(), e.begin(), e.end());
    return c;
  };
  const auto dots = [](uint32_t self) {
    return std::vector<Bytes>{FatBuilder::short_entry({.name11 = ".", .attr = 0x10, .start = self}),
                              FatBuilder::short_entry({.name11 = "..", .attr = 0x10, .start = 0})};
  };
  const auto with = [](std::vector<Bytes> list, const Bytes& e) {
    list.push_back(e);
    return list;
  };
  const auto text = [] {
    std::string s;
    while (s.size() < 512) s += "Relatorio 2024 de vendas, 12 lojas, 3 regioes; total 1234 unidades.\n";
    return Bytes(s.begin(), s.begin() + 512);
  };
  const std::string long_name = std::string(200, 'x') + ".jpg";  // 16 pieces: one whole cluster
  struct DirCase {
    std::string name;
    std::function<void(FatBuilder&)> build;  // fills cluster 21 (and may change 20 and 22)
    std::vector<std::string> want;
  };
  const std::vector<DirCase> cases = {
      {"the first cluster of another directory (its first entry is \".\")",
       [&](FatBuilder& b) { b.write_data(21, cluster(with(dots(21), deleted_jpeg(b, "INNER   JPG", 101, 100)))); },
       {"_LDDIR/_IRST.JPG"}},
      {"a deleted subdirectory right after: its files are listed under it, once",
       [&](FatBuilder& b) {
         std::vector<Bytes> first = with(dots(20), deleted_jpeg(b, "FIRST   JPG", 100, 100));
         first.push_back(FatBuilder::short_entry({.name11 = "SUB", .attr = 0x10, .start = 21, .first_byte = 0xE5}));
         b.write_data(20, cluster(first));
         b.write_data(21, cluster(with(dots(21), deleted_jpeg(b, "INNER   JPG", 101, 100))));
       },
       {"_LDDIR/_IRST.JPG", "_LDDIR/_UB/_NNER.JPG", "_LDDIR/_UB/_ATER.JPG"}},
      {"a deleted file's data", [&](FatBuilder& b) { b.write_data(21, test::random_bytes(512, 5)); },
       {"_LDDIR/_IRST.JPG"}},
      {"text", [&](FatBuilder& b) { b.write_data(21, text()); }, {"_LDDIR/_IRST.JPG"}},
      {"entry-shaped bytes that point past the volume",
       [&](FatBuilder& b) {
         Bytes c = test::random_bytes(512, 6);
         const Bytes e = FatBuilder::short_entry({.name11 = "FAR     JPG", .start = 2500, .size = 100, .first_byte = 0xE5});
         std::copy(e.begin(), e.end(), c.begin());
         b.write_data(21, c);
       },
       {"_LDDIR/_IRST.JPG"}},
      {"entry-shaped bytes larger than the volume",
       [&](FatBuilder& b) {
         Bytes c = test::random_bytes(512, 7);
         const Bytes e = FatBuilder::short_entry(
             {.name11 = "BIG     JPG", .start = 102, .size = static_cast<uint32_t>(b.data_start() + 2000 * 512 + 1),
              .first_byte = 0xE5});
         std::copy(e.begin(), e.end(), c.begin());
         b.write_data(21, c);
       },
       {"_LDDIR/_IRST.JPG"}},
      {"a cluster of plausible entries: the directory goes on",
       [&](FatBuilder& b) { b.write_data(21, cluster({deleted_jpeg(b, "MORE    JPG", 101, 100)})); },
       {"_LDDIR/_IRST.JPG", "_LDDIR/_ORE.JPG", "_LDDIR/_ATER.JPG"}},
      {"one plausible entry among data is enough; the data around it is skipped",
       [&](FatBuilder& b) {
         Bytes c = test::random_bytes(512, 8);
         for (size_t at = 0; at < 512; at += 32) c[at] |= 1;  // no end-of-directory entry
         const Bytes e = deleted_jpeg(b, "ODD     JPG", 101, 100);
         std::copy(e.begin(), e.end(), c.begin() + 256);
         b.write_data(21, c);
       },
       {"_LDDIR/_IRST.JPG", "_LDDIR/_DD.JPG", "_LDDIR/_ATER.JPG"}},
      {"a garbage long-name piece before a plausible entry does not name it",
       [&](FatBuilder& b) {
         Bytes piece = FatBuilder::long_entries("lixo.bin", 0x33, true).at(0);
         piece[11] = 0x4F;  // a piece by the mask, with a bit no writer sets
         b.write_data(21, cluster({piece, deleted_jpeg(b, "MORE    JPG", 101, 100)}));
       },
       {"_LDDIR/_IRST.JPG", "_LDDIR/_ORE.JPG", "_LDDIR/_ATER.JPG"}},
      {"long-name pieces only: the name goes on into the next cluster",
       [&](FatBuilder& b) {
         const std::vector<Bytes> pieces =
             FatBuilder::long_entries(long_name, FatBuilder::checksum("XXXXXX~1JPG"), true);
         b.write_data(21, cluster(pieces));
         b.write_data(22, cluster({deleted_jpeg(b, "XXXXXX~1JPG", 103, 100), deleted_jpeg(b, "LATER   JPG", 102, 100)}));
       },
       {"_LDDIR/_IRST.JPG", "_LDDIR/" + long_name, "_LDDIR/_ATER.JPG"}},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.name);
    FatBuilder b(2);
    b.root_entry(FatBuilder::short_entry({.name11 = "OLDDIR", .attr = 0x10, .start = 20, .first_byte = 0xE5}));
    b.write_data(20, cluster(with(dots(20), deleted_jpeg(b, "FIRST   JPG", 100, 100))));
    b.write_data(22, cluster({deleted_jpeg(b, "LATER   JPG", 102, 100)}));
    c.build(b);
    const Scan s = scan(b);
    std::vector<std::string> got;
    for (const Found& f : s.found) got.push_back(path_of(f));
    EXPECT_EQ(got, c.want);
  }
}

// Entries of a deleted directory that no FAT driver writes are skipped; the
// same entries in a live directory are read as before.
TEST(FatScan, ImplausibleEntriesOfADeletedDirectory) {
  struct EntryCase {
    std::string name;
    Bytes entry;
    bool in_deleted_dir;  // listed inside a deleted directory
    bool in_live_dir;     // listed inside a live one (only entries marked deleted are)
  };
  const auto entry = [](std::string name11, uint8_t attr = 0x20, uint8_t first = 0xE5) {
    name11.resize(11, ' ');
    return FatBuilder::short_entry({.name11 = name11, .attr = attr, .start = 100, .size = 100, .first_byte = first});
  };
  const std::vector<EntryCase> cases = {
      {"a plain 8.3 name", entry("PHOTO   JPG"), true, true},
      {"marks and code-page letters", entry(std::string("A$%'-@~\xC7") + "JPG"), true, true},
      {"first byte 0x05 (a name starting with 0xE5)", entry("PHOTO   JPG", 0x20, 0x05), true, false},
      {"read-only, hidden, system and archive bits", entry("PHOTO   JPG", 0x27), true, true},
      {"lower-case letters", entry("photo   jpg"), false, true},
      {"a control byte", entry(std::string("PH\x01TO   JPG", 11)), false, true},
      {"a character short names cannot hold", entry("PH*TO   JPG"), false, true},
      {"an attribute bit above 0x3F", entry("PHOTO   JPG", 0x60), false, true},
      {"a leading space", entry(" PHOTO  JPG", 0x20, ' '), false, false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool deleted_dir : {true, false}) {
      SCOPED_TRACE(deleted_dir ? "deleted directory" : "live directory");
      FatBuilder b(2);
      if (!deleted_dir) b.chain({20});
      b.root_entry(FatBuilder::short_entry(
          {.name11 = "DIR", .attr = 0x10, .start = 20, .first_byte = static_cast<uint8_t>(deleted_dir ? 0xE5 : 0)}));
      b.dir_entry(20, deleted_jpeg(b, "GOOD    JPG", 101, 100));
      b.write_data(100, jpeg(512));
      b.dir_entry(20, c.entry);
      const Scan s = scan(b);
      const bool listed = deleted_dir ? c.in_deleted_dir : c.in_live_dir;
      EXPECT_EQ(s.found.size(), listed ? 2u : 1u);
    }
  }
}

// A deleted directory whose first cluster is in use again holds something
// else now: it is not read, and a live directory with that cluster is still
// entered when met later.
TEST(FatScan, DeletedDirectoryWhoseClusterWasReused) {
  FatBuilder b(2);
  b.root_entry(FatBuilder::short_entry({.name11 = "OLD", .attr = 0x10, .start = 20, .first_byte = 0xE5}));
  b.chain({20});
  b.root_entry(FatBuilder::short_entry({.name11 = "NEW", .attr = 0x10, .start = 20}));
  b.chain({30, 31});
  b.dir_entry(20, FatBuilder::short_entry({.name11 = "LIVE    BIN", .start = 30, .size = 1000}));
  b.dir_entry(20, deleted_jpeg(b, "GONE    JPG", 40, 10));
  const Scan s = scan(b);
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(path_of(s.found[0]), "NEW/_ONE.JPG");
  EXPECT_EQ(s.report.used, (std::vector<Extent>{{0, b.data_start(), false},
                                                 {b.cluster_offset(20), 512, false},
                                                 {b.cluster_offset(30), 1024, false}}));
}

// Directory chains that loop or run into another directory's clusters are
// read once: no entry is listed twice.
TEST(FatScan, CrossLinkedAndLoopingDirectories) {
  FatBuilder b(2);
  b.chain({20, 21});
  b.set_fat(21, 20);  // loops back
  b.root_entry(FatBuilder::short_entry({.name11 = "A", .attr = 0x10, .start = 20}));
  for (int i = 0; i < 16; ++i) b.dir_entry(20, FatBuilder::short_entry({.name11 = "LIVE" + std::to_string(i)}));
  b.dir_entry(20, deleted_jpeg(b, "INA     JPG", 40, 10));  // the 17th entry: in cluster 21
  // B starts in the middle of A's chain.
  b.root_entry(FatBuilder::short_entry({.name11 = "B", .attr = 0x10, .start = 21}));
  // C's own chain runs into A's.
  b.set_fat(30, 21);
  b.root_entry(FatBuilder::short_entry({.name11 = "C", .attr = 0x10, .start = 30}));
  b.dir_entry(30, deleted_jpeg(b, "INC     JPG", 41, 10));
  const Scan s = scan(b);
  std::vector<std::string> names;
  for (const Found& f : s.found) names.push_back(path_of(f));
  EXPECT_EQ(names, (std::vector<std::string>{"A/_NA.JPG", "C/_NC.JPG"}));
  EXPECT_EQ(s.report.used, (std::vector<Extent>{{0, b.data_start(), false},
                                                 {b.cluster_offset(20), 1024, false},
                                                 {b.cluster_offset(30), 512, false}}));
}

// Read errors: an unreadable root is walked as empty, an unreadable cluster
// is left out of its directory, an unreadable table window counts as in use.
TEST(FatScan, ReadErrors) {
  FatBuilder b(2);
  b.root_entry(deleted_jpeg(b, "ROOT    JPG", 50, 1000));
  b.chain({20, 21});
  b.root_entry(FatBuilder::short_entry({.name11 = "SUB", .attr = 0x10, .start = 20}));
  b.dir_entry(20, deleted_jpeg(b, "FIRST   JPG", 60, 10));
  for (int i = 0; i < 15; ++i) b.dir_entry(20, FatBuilder::short_entry({.name11 = "LIVE" + std::to_string(i)}));
  b.dir_entry(20, deleted_jpeg(b, "SECOND  JPG", 61, 10));  // in cluster 21

  struct Case {
    std::string name;
    uint64_t bad_at, bad_len;
    std::vector<std::string> names;
    std::vector<Confidence> confidence;
  };
  const std::vector<Case> cases = {
      {"root directory unreadable", b.root_start() + 40, 1, {}, {}},
      {"second directory cluster unreadable", b.cluster_offset(21) + 8, 1,
       {"_OOT.JPG", "SUB/_IRST.JPG"}, {Confidence::High, Confidence::High}},
      // The whole table sits in one window: every cluster counts as in use,
      // so a file of one cluster is listed (its start "reused"), a longer
      // one finds no free clusters and is not; SUB's chain ends at once.
      {"table unreadable", b.fat_start() + 300, 1, {"SUB/_IRST.JPG"}, {Confidence::Low}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<FaultySource>(b.bytes());
    src->fail_range(c.bad_at, c.bad_len);
    const Scan s = scan(src, 0, FsKind::Fat16);
    EXPECT_TRUE(s.report.warnings.empty());
    std::vector<std::string> names;
    std::vector<Confidence> conf;
    for (const Found& f : s.found) names.push_back(path_of(f)), conf.push_back(f.confidence);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(conf, c.confidence);
  }
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// A volume with something of everything: long names, live and deleted files
// and directories, a fragmented chain.
FatBuilder rich_volume(int kind) {
  FatBuilder b(kind, 600);
  b.chain({5, 6, 9});
  b.root_entry(FatBuilder::short_entry({.name11 = "LIVE    BIN", .start = 5, .size = 1400}));
  for (const Bytes& p : FatBuilder::long_entries("apagada com nome longo.jpg", 0x33, true)) b.root_entry(p);
  b.root_entry(deleted_jpeg(b, "APAGAD~1JPG", 7, 900));
  b.chain({20, 21});
  b.root_entry(FatBuilder::short_entry({.name11 = "DIR", .attr = 0x10, .start = 20}));
  b.dir_entry(20, FatBuilder::short_entry({.name11 = ".", .attr = 0x10, .start = 20}));
  b.dir_entry(20, deleted_jpeg(b, "INNER   JPG", 30, 2000));
  b.root_entry(FatBuilder::short_entry({.name11 = "GONE", .attr = 0x10, .start = 40, .first_byte = 0xE5}));
  b.dir_entry(40, deleted_jpeg(b, "CHILD   JPG", 50, 300));
  return b;
}

bool says_truncated(const std::string& warning) {
  return warning.starts_with("FAT: o volume vai além do fim da origem; faltam ");
}

// What every scan must answer, however damaged the volume: at most one
// warning (the boot sector's, or that the volume runs past the source),
// normalised used areas, and found files whose runs stay within their size
// and read without failing (from `src`, a healthy copy).
void check_sane(const SourcePtr& src, const Scan& s) {
  for (const std::string& w : s.report.warnings) EXPECT_TRUE(w == kBootWarning || says_truncated(w)) << w;
  EXPECT_LE(s.report.warnings.size(), 1u);
  EXPECT_FALSE(s.report.free);
  EXPECT_EQ(s.report.used, normalize_extents(s.report.used));
  for (const Found& f : s.found) {
    EXPECT_EQ(f.origin, Origin::Fat);
    EXPECT_NE(f.size, 0u);
    uint64_t total = 0;
    for (const Extent& e : extents_of(f)) total += e.len;
    EXPECT_LE(total, f.size);
    Bytes buf(4096);
    EXPECT_NO_THROW({
      for (uint64_t at = 0; at < f.size;) {
        const size_t n = read_found_bytes(*src, f, at, buf);
        if (n == 0) break;
        at += n;
      }
    });
  }
}

TEST(FatDamage, TruncatedVolumes) {
  for (int kind : {1, 2, 3}) {
    const FatBuilder whole = rich_volume(kind);
    const uint64_t size = whole.bytes().size();
    std::vector<uint64_t> cuts = {0, 1, 100, 511, 512, 513, whole.fat_start(), whole.fat_start() + 1,
                                  whole.fat_start() + 5, whole.root_start(), whole.root_start() + 40,
                                  whole.data_start(), whole.cluster_offset(7) + 10, whole.cluster_offset(20) + 33,
                                  whole.cluster_offset(40) + 64, size - 1};
    for (uint64_t cut = 0; cut < size; cut += 4099) cuts.push_back(cut);
    for (uint64_t cut : cuts) {
      SCOPED_TRACE(std::to_string(kind) + " cut at " + std::to_string(cut));
      const SourcePtr src = std::make_shared<MemorySource>(Bytes(whole.bytes().begin(), whole.bytes().begin() + static_cast<std::ptrdiff_t>(cut)));
      const Scan s = scan(src, 0, kind_of(kind));
      check_sane(src, s);
      // Below a boot sector nothing is read; above it, what is missing is said.
      EXPECT_EQ(s.report.warnings, std::vector<std::string>{cut < 512 ? kBootWarning
                                                                      : fat_truncated_warning(size - cut)});
      for (const Found& f : s.found) {
        SCOPED_TRACE(path_of(f));
        bool beyond = false;
        for (const Extent& e : extents_of(f)) beyond = beyond || e.offset + e.len > cut;
        EXPECT_EQ(f.note == std::optional<std::string>(kPastTheEndNote), beyond);
        if (beyond) {
          EXPECT_EQ(f.confidence, Confidence::Low);
        }
      }
    }
  }
}

// An image cut short inside the data area: the warning names how much is
// missing, and the deleted files lying (even partly) in the missing part are
// listed with low confidence and a note saying why.
TEST(FatDamage, ACutImageSaysWhatIsMissingAndWhichFilesLieBeyond) {
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    FatBuilder b(kind, 600);
    b.root_entry(deleted_jpeg(b, "EARLY   JPG", 7, 900));
    b.root_entry(deleted_jpeg(b, "EDGE    JPG", 100, 2000));  // clusters 100 to 103
    b.root_entry(deleted_jpeg(b, "LATE    JPG", 300, 1000));
    const uint64_t cut = b.cluster_offset(102);
    const uint64_t missing = b.bytes().size() - cut;
    const SourcePtr src = std::make_shared<MemorySource>(Bytes(b.bytes().begin(), b.bytes().begin() + static_cast<std::ptrdiff_t>(cut)));
    const Scan s = scan(src, 0, kind_of(kind));
    ASSERT_EQ(s.report.warnings.size(), 1u);
    EXPECT_EQ(s.report.warnings[0], fat_truncated_warning(missing));
    EXPECT_NE(s.report.warnings[0].find("faltam " + human_size(missing) + " (" + std::to_string(missing) + " bytes)"),
              std::string::npos);
    check_found(b, s.found,
                {{"_ARLY.JPG", 900, Confidence::High, std::nullopt, {{7, 900}}},
                 {"_DGE.JPG", 2000, Confidence::Low, kPastTheEndNote, {{100, 2000}}},
                 {"_ATE.JPG", 1000, Confidence::Low, kPastTheEndNote, {{300, 1000}}}});
  }
  // The whole image: no word, and the same files as they are.
  FatBuilder b(2, 600);
  b.root_entry(deleted_jpeg(b, "LATE    JPG", 300, 1000));
  const Scan whole = scan(b);
  EXPECT_TRUE(whole.report.warnings.empty());
  check_found(b, whole.found, {{"_ATE.JPG", 1000, Confidence::High, std::nullopt, {{300, 1000}}}});
}

// A volume whose boot sector is replaced: reads answer the bytes of `whole`
// with `boot` laid over its start. Saves a copy of the whole volume per case,
// which was most of the time of the test below.
class BootReplaced final : public ByteSource {
 public:
  BootReplaced(SourcePtr whole, Bytes boot) : whole_(std::move(whole)), boot_(std::move(boot)) {}
  uint64_t size() const override { return whole_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = whole_->read_at(offset, out);
    for (uint64_t at = offset; at < boot_.size() && at - offset < n; ++at) out[at - offset] = boot_[at];
    return n;
  }

 private:
  SourcePtr whole_;
  Bytes boot_;
};

TEST(FatDamage, RandomBootFields) {
  const FatBuilder whole = rich_volume(2);
  const SourcePtr healthy = std::make_shared<MemorySource>(whole.bytes());
  std::mt19937_64 rng(7);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    Bytes boot(whole.bytes().begin(), whole.bytes().begin() + 512);
    // Overwrite a few geometry fields with anything, small values favoured.
    const int fields = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < fields; ++k) {
      const size_t at = 11 + rng() % 37;
      const uint64_t v = rng();
      boot[at] = static_cast<uint8_t>(rng() % 3 == 0 ? v : v % 4);
    }
    const SourcePtr src = std::make_shared<BootReplaced>(healthy, std::move(boot));
    for (FsKind kind : {FsKind::Fat12, FsKind::Fat16, FsKind::Fat32}) check_sane(src, scan(src, 0, kind));
  }
}

// Tables full of links to anywhere, directories pointing at each other and at
// themselves, entries of random bytes: every chain and walk still ends.
TEST(FatDamage, LoopingTablesAndDirectoryCycles) {
  std::mt19937_64 rng(11);
  for (int kind : {1, 2, 3}) {
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(std::to_string(kind) + ":" + std::to_string(i));
      FatBuilder b(kind, 300);
      for (uint32_t c = 2; c < 302; ++c) {
        const uint64_t r = rng() % 10;
        b.set_fat(c, r < 3 ? 0 : r < 8 ? static_cast<uint32_t>(2 + rng() % 310) : b.end_mark());
      }
      // Every directory entry is a directory or a file, live or deleted,
      // starting at a random cluster.
      auto random_entry = [&] {
        Short e{.name11 = "E" + std::to_string(rng() % 1000)};
        e.attr = rng() % 2 ? 0x10 : 0x20;
        e.start = static_cast<uint32_t>(rng() % 310);
        e.size = static_cast<uint32_t>(rng() % 5000);
        e.first_byte = rng() % 2 ? 0xE5 : 0;
        return FatBuilder::short_entry(e);
      };
      for (int n = 0; n < 40; ++n) b.root_entry(random_entry());
      for (uint32_t c = 2; c < 302; ++c) {
        for (int n = 0; n < 16; ++n) b.dir_entry(c, rng() % 8 == 0 ? test::random_bytes(32, rng()) : random_entry());
      }
      const SourcePtr src = std::make_shared<MemorySource>(b.bytes());
      const Scan s = scan(src, 0, kind_of(kind));
      check_sane(src, s);
      // Each live directory is read once, so a deleted entry shows up at
      // most once per directory that holds it.
      EXPECT_LT(s.found.size(), 20000u);
    }
  }
}

// A disk that fails part-way through the scan, or answers in crumbs.
TEST(FatDamage, FailingSources) {
  const FatBuilder whole = rich_volume(2);
  const SourcePtr healthy = std::make_shared<MemorySource>(whole.bytes());
  for (uint64_t after = 0; after < 40; ++after) {
    SCOPED_TRACE(after);
    auto src = std::make_shared<FaultySource>(whole.bytes());
    src->fail_after_reads(after);
    check_sane(healthy, scan(src, 0, FsKind::Fat16));
  }
  for (uint64_t bad = 0; bad < whole.bytes().size(); bad += 1021) {
    SCOPED_TRACE(bad);
    auto src = std::make_shared<FaultySource>(whole.bytes());
    src->fail_range(bad, 700);
    src->cap_per_read(333);
    check_sane(healthy, scan(src, 0, FsKind::Fat16));
  }
}

// A boot sector claiming four billion clusters on a small source: only what
// the source can hold is tracked, and nothing is sized from the claim.
TEST(FatDamage, HugeClaimsOnASmallSource) {
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    FatBuilder b = rich_volume(kind);
    Bytes& img = b.bytes();
    img[19] = img[20] = 0;
    img[32] = img[33] = img[34] = img[35] = 0xFF;  // total sectors 2^32 - 1
    // A deleted file of 4 GiB - 1 whose start is valid.
    b.root_entry(FatBuilder::short_entry({.name11 = "HUGE    BIN", .start = 100, .size = 0xFFFFFFFF, .first_byte = 0xE5}));
    const SourcePtr src = std::make_shared<MemorySource>(img);
    const Scan s = scan(src, 0, kind_of(kind));
    check_sane(src, s);
  }
}

}  // namespace
}  // namespace zelto
