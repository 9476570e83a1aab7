#include "fs/fat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support/fat_builder.hpp"
#include "support/faulty_source.hpp"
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
         for (uint32_t i = 0; i < 16 + 16; ++i) b.dir_entry(20, deleted_jpeg(b, "FILL    JPG", 100, 10));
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
      for (int i = 0; i < 32; ++i) want.push_back({"_LDDIR/_ILL.JPG", 10, Confidence::High, std::nullopt, {{100, 10}}});
    }
    check_found(b, s.found, want);
  }
}

}  // namespace
}  // namespace zelto
