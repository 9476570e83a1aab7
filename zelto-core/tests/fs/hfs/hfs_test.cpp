// The HFS+ reader over volumes laid out byte by byte in the test: the record
// layer's tables (forks, node offsets, names, catalog records, the free-space
// scan), and whole volumes with deleted records in leaf free space and in a
// journal node copy, overflow extents, a wrapper, loops and damage.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/hfs/reader.hpp"
#include "fs/hfs/records.hpp"
#include "recover/read_found.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using hfs::ForkExtent;

void put16(Bytes& b, size_t at, uint64_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
  put32(b, at, v >> 32);
  put32(b, at + 4, v);
}

Bytes utf16be(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
  }
  return b;
}

Bytes fork_bytes(uint64_t logical, uint32_t total, const std::vector<ForkExtent>& ex) {
  Bytes f(80, 0);
  put64(f, 0, logical);
  put32(f, 12, total);
  for (size_t i = 0; i < ex.size() && i < 8; ++i) {
    put32(f, 16 + 8 * i, ex[i].start);
    put32(f, 20 + 8 * i, ex[i].count);
  }
  return f;
}

Bytes key(uint32_t parent, const std::u16string& name) {
  Bytes k(8, 0);
  put16(k, 0, 6 + 2 * name.size());
  put32(k, 2, parent);
  put16(k, 6, name.size());
  const Bytes n = utf16be(name);
  k.insert(k.end(), n.begin(), n.end());
  return k;
}

// A catalog file record of 248 bytes of data. Dates: 1904-based seconds.
Bytes file_record(uint32_t parent, const std::u16string& name, uint32_t id, uint64_t logical,
                  const std::vector<ForkExtent>& ex, uint32_t total = 0, uint32_t modified = 0) {
  Bytes r = key(parent, name);
  Bytes d(248, 0);
  put16(d, 0, 2);
  put32(d, 8, id);
  put32(d, 12, modified);
  put32(d, 16, modified);
  uint32_t blocks = 0;
  for (const ForkExtent& e : ex) blocks += e.count;
  const Bytes f = fork_bytes(logical, total ? total : blocks, ex);
  std::copy(f.begin(), f.end(), d.begin() + 88);
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

Bytes thread_record(uint32_t id, uint32_t parent, const std::u16string& name, uint16_t type = 3) {
  Bytes r = key(id, u"");
  Bytes d(10, 0);
  put16(d, 0, type);
  put32(d, 4, parent);
  put16(d, 8, name.size());
  const Bytes n = utf16be(name);
  d.insert(d.end(), n.begin(), n.end());
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

// A leaf node of `size` bytes holding the records, and after its free-space
// offset (plus `gap` bytes) the slack records one after another.
Bytes leaf(size_t size, const std::vector<Bytes>& records, const std::vector<Bytes>& slack = {}, uint32_t next = 0,
           size_t gap = 0) {
  Bytes n(size, 0);
  put32(n, 0, next);
  n[8] = 0xFF;
  n[9] = 1;
  put16(n, 10, records.size());
  size_t at = 14;
  for (size_t i = 0; i < records.size(); ++i) {
    put16(n, size - 2 - 2 * i, at);
    std::copy(records[i].begin(), records[i].end(), n.begin() + at);
    at += records[i].size();
  }
  put16(n, size - 2 - 2 * records.size(), at);
  at += gap;
  for (const Bytes& s : slack) {
    std::copy(s.begin(), s.end(), n.begin() + at);
    at += s.size();
  }
  return n;
}

// ---- the record layer

TEST(HfsRecords, ForksKeepTheirNonEmptyDescriptorsInOrder) {
  const Bytes f = fork_bytes(100, 9, {{10, 2}, {0, 0}, {30, 7}});
  const hfs::Fork fork = hfs::fork_extents(f);
  EXPECT_EQ(fork.logical_size, 100u);
  EXPECT_EQ(fork.total_blocks, 9u);
  EXPECT_EQ(fork.extents, (std::vector<ForkExtent>{{10, 2}, {30, 7}}));
}

TEST(HfsRecords, NodeRecordsFollowTheirOffsets) {
  struct Case {
    std::vector<uint16_t> offsets;  // offset 0, 1, ... (the last is the free-space offset)
    std::vector<hfs::RecordSpan> want;
  };
  const std::vector<Case> cases = {
      {{14, 60, 60}, {{14, 60}}},
      {{10, 60, 90}, {{60, 90}}},
      {{14, 600}, {}},  // past the node
  };
  for (const Case& c : cases) {
    Bytes n(512, 0);
    put16(n, 10, c.offsets.size() - 1);
    for (size_t i = 0; i < c.offsets.size(); ++i) put16(n, 510 - 2 * i, c.offsets[i]);
    EXPECT_EQ(hfs::node_records(n), c.want) << c.offsets[0] << " " << c.offsets[1];
  }
}

TEST(HfsRecords, NamesTurnColonsIntoSlashesAndSlashesIntoUnderscores) {
  EXPECT_EQ(hfs::name_of(utf16be(u"a:b")), "a/b");
  EXPECT_EQ(hfs::name_of(utf16be(u"a/b")), "a_b");
  EXPECT_EQ(hfs::name_of(utf16be(u"fé\xD800x")), "fé\xEF\xBF\xBDx");
  Bytes odd = utf16be(u"ab");
  odd.push_back('c');
  EXPECT_EQ(hfs::name_of(odd), "ab");
}

TEST(HfsRecords, CatalogRecordsWithinTheIdBound) {
  struct Case {
    const char* what;
    Bytes record;
    uint32_t bound;
    size_t files;
  };
  Bytes short_key = file_record(2, u"abc", 20, 10, {{5, 1}});
  // Key length 6 with a name length of 3: passes, the data starts at 8.
  Bytes six(8, 0);
  put16(six, 0, 6), put32(six, 2, 2), put16(six, 6, 3);
  six.insert(six.end(), short_key.begin() + 14, short_key.end());
  const std::vector<Case> cases = {
      {"id 20", file_record(2, u"a", 20, 10, {{5, 1}}), 100, 1},
      {"id 15", file_record(2, u"a", 15, 10, {{5, 1}}), 100, 0},
      {"id at the bound", file_record(2, u"a", 100, 10, {{5, 1}}), 100, 0},
      {"bound 16", file_record(2, u"a", 16, 10, {{5, 1}}), 16, 0},
      {"key length 6", six, 100, 1},
      {"data cut short", Bytes(short_key.begin(), short_key.end() - 1), 100, 0},
  };
  for (const Case& c : cases) {
    // A deleted record is kept whole, a live one only by its id.
    hfs::Catalog gone, live;
    hfs::catalog_record(c.record, c.bound, true, gone);
    hfs::catalog_record(c.record, c.bound, false, live);
    EXPECT_EQ(gone.files.size(), c.files) << c.what;
    EXPECT_EQ(live.live.size(), c.files) << c.what;
    EXPECT_TRUE(live.files.empty()) << c.what;
  }
  hfs::Catalog gone;
  hfs::catalog_record(file_record(2, u"a:b", 20, 10, {{5, 1}, {0, 0}, {9, 2}}, 3, 77), 100, true, gone);
  ASSERT_EQ(gone.files.size(), 1u);
  const hfs::FileRecord& f = gone.files[0];
  EXPECT_EQ(gone.name(f.name), "a/b");
  EXPECT_EQ(f.parent, 2u);
  EXPECT_EQ(f.file_id, 20u);
  EXPECT_EQ(f.logical_size, 10u);
  EXPECT_EQ(f.total_blocks, 3u);
  EXPECT_EQ(f.modified, 77u);
  EXPECT_EQ(std::vector<ForkExtent>(gone.extents(f).begin(), gone.extents(f).end()),
            (std::vector<ForkExtent>{{5, 1}, {9, 2}}));
  // The first thread met for an id stays, wherever others come in the list.
  hfs::Catalog threads;
  hfs::catalog_record(thread_record(40, 3, u"later id"), 100, false, threads);
  hfs::catalog_record(thread_record(30, 2, u"first"), 100, false, threads);
  hfs::catalog_record(thread_record(30, 7, u"second", 4), 100, false, threads);
  hfs::catalog_record(thread_record(35, 2, u"x"), 100, false, threads);
  ASSERT_NE(threads.thread(30), nullptr);
  EXPECT_EQ(threads.thread(30)->parent, 2u);
  EXPECT_EQ(threads.name(threads.thread(30)->name), "first");
  EXPECT_EQ(threads.name(threads.thread(40)->name), "later id");
  EXPECT_EQ(threads.thread(31), nullptr);
}

TEST(HfsRecords, TheFreeSpaceScanFindsRecordsAtEvenPlaces) {
  const Bytes live = file_record(2, u"viva", 20, 10, {{5, 1}});
  const Bytes gone = file_record(2, u"gone", 21, 10, {{6, 1}});
  const Bytes also = file_record(2, u"also", 22, 10, {{7, 1}});
  Bytes bad_parent = file_record(0, u"zero", 23, 10, {{8, 1}});
  Bytes bad_type = file_record(2, u"five", 24, 10, {{8, 1}});
  put16(bad_type, 16, 5);  // the type, after the 16 bytes of key
  for (size_t gap : {0u, 2u, 6u}) {
    const Bytes node = leaf(4096, {live}, {bad_parent, bad_type, gone, also}, 0, gap);
    hfs::Catalog catalog;
    hfs::scan_slack(node, 100, catalog);
    std::vector<uint32_t> ids;
    for (const auto& f : catalog.files) ids.push_back(f.file_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{21, 22})) << gap;
    EXPECT_TRUE(catalog.live.empty()) << gap;  // slack records are deleted ones
  }
  // Zeros with stray bytes (at an odd and an even place) between records in
  // free space: the record after them is still found.
  for (const size_t zeros : {8u, 40u, 300u}) {
    Bytes node = leaf(4096, {live}, {gone});
    const size_t end = 14 + live.size() + gone.size();
    node[end + zeros / 4 + 1] = 0x01;
    node[end + zeros / 2] = 0x7F;
    std::copy(also.begin(), also.end(), node.begin() + static_cast<ptrdiff_t>(end + zeros));
    hfs::Catalog catalog;
    hfs::scan_slack(node, 100, catalog);
    std::vector<uint32_t> ids;
    for (const auto& f : catalog.files) ids.push_back(f.file_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{21, 22})) << zeros;
  }
}

// ---- whole volumes

constexpr uint64_t kBs = 4096;
constexpr uint64_t kBlocks = 128;
constexpr uint64_t kNode = 4096;
constexpr uint32_t kAlloc = 1, kExtents = 2, kCatalog = 4, kJib = 8, kJournal = 9;
constexpr uint32_t kFolder = 21;
constexpr int64_t k2020 = 1577836800;  // 2020-01-01 in Unix seconds

struct Hfs {
  Bytes img = Bytes(kBlocks * kBs, 0);
  uint64_t at(uint64_t block) const { return block * kBs; }
  void put(uint64_t off, const Bytes& b) { std::copy(b.begin(), b.end(), img.begin() + static_cast<std::ptrdiff_t>(off)); }
  void use(uint64_t block) { img[at(kAlloc) + block / 8] |= static_cast<uint8_t>(0x80 >> (block % 8)); }
  void fill(uint64_t block, uint64_t n, uint64_t seed) { put(at(block), test::random_bytes(n * kBs, seed)); }

  Hfs(uint32_t next_id = 100) {
    Bytes h(512, 0);
    h[0] = 'H', h[1] = '+';
    put32(h, 12, kJib);
    put32(h, 40, kBs);
    put32(h, 44, kBlocks);
    put32(h, 64, next_id);
    std::copy_n(fork_bytes(kBs, 1, {{kAlloc, 1}}).begin(), 80, h.begin() + 112);
    std::copy_n(fork_bytes(2 * 512, 1, {{kExtents, 1}}).begin(), 80, h.begin() + 192);
    std::copy_n(fork_bytes(4 * kNode, 4, {{kCatalog, 4}}).begin(), 80, h.begin() + 272);
    put(1024, h);
    for (uint64_t b = 0; b < 12; ++b) use(b);
    // Catalog header node: node size, first leaf 1.
    Bytes head(kNode, 0);
    head[8] = 1;
    put32(head, 14 + 10, 1);
    put16(head, 14 + 18, kNode);
    put(at(kCatalog), head);
    // Overflow header node (512-byte nodes).
    Bytes oh(512, 0);
    oh[8] = 1;
    put16(oh, 14 + 18, 512);
    put(at(kExtents), oh);
  }
  void catalog_leaf(uint32_t n, const Bytes& node) { put(at(kCatalog) + n * kNode, node); }
  // A journal of two blocks holding `node` at its byte 512.
  void journal_copy(const Bytes& node) {
    Bytes info(52, 0);
    put64(info, 36, at(kJournal));
    put64(info, 44, 2 * kBs);
    put(at(kJib), info);
    put(at(kJournal) + 512, node);
  }
};

struct HfsScan {
  FsReport report;
  std::vector<Found> found;
  std::map<std::string, const Found*> by_path;
};

HfsScan scan(SourcePtr src, uint64_t start = 0) {
  HfsScan s;
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{src, ids, {}, {}, [&](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_hfsplus(ctx, start);
  for (const Found& f : s.found) s.by_path[*f.dir + (f.dir == "/" ? "" : "/") + f.name] = &f;
  return s;
}
HfsScan scan(const Hfs& v) { return scan(std::make_shared<MemorySource>(v.img)); }

std::vector<Extent> hfs_extents_of(const Found& f) { return std::get<DataLoc::Extents>(f.data.v).extents; }

Bytes bytes_of(const Bytes& img, const Found& f) {
  const MemorySource src(img);
  Bytes out(f.size);
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = read_found_bytes(src, f, done, std::span<uint8_t>(out).subspan(done));
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

// Live records, deleted records in the leaf's free space (one still free,
// one reused, one fragmented past its eight extents), a journal copy of a
// leaf with a duplicate, a record still live and a new one.
Hfs sample() {
  Hfs v;
  const uint32_t t2020 = static_cast<uint32_t>(k2020 + 2082844800);
  const Bytes folder_thread = thread_record(kFolder, 2, u"fotos:2020");
  const Bytes live = file_record(2, u"viva.txt", 20, 100, {{12, 1}});
  v.use(12);
  const Bytes gone = file_record(kFolder, u"praia.dat", 22, 6000, {{20, 2}}, 0, t2020);
  v.fill(20, 2, 1);
  const Bytes reused = file_record(2, u"reusada.bin", 23, 5000, {{24, 2}});
  v.fill(24, 2, 2), v.use(25);
  // Eight one-block extents of ten blocks, the last two in the overflow file.
  std::vector<ForkExtent> eight;
  for (uint32_t k = 0; k < 8; ++k) eight.push_back({30 + 2 * k, 1});
  const Bytes frag = file_record(2, u"frag.bin", 24, 10 * kBs - 100, eight, 10);
  for (uint32_t k = 0; k < 8; ++k) v.fill(30 + 2 * k, 1, 10 + k);
  v.fill(50, 2, 20);
  v.catalog_leaf(1, leaf(kNode, {folder_thread, live}, {gone, reused, frag}));
  // Overflow node 1: a record that skips ahead (start 9), then the right one.
  Bytes skip(76, 0), right(76, 0);
  for (Bytes* r : {&skip, &right}) {
    put16(*r, 0, 10);
    put32(*r, 4, 24);
  }
  put32(skip, 8, 9), put32(skip, 12, 60), put32(skip, 16, 1);
  put32(right, 8, 8), put32(right, 12, 50), put32(right, 16, 2);
  v.put(v.at(kExtents) + 512, leaf(512, {skip, right}));
  // The journal: a leaf copy with praia.jpg again, viva.txt (live) and a
  // file only the journal knows.
  v.put(v.at(60), Bytes(kBs, 'd'));  // a text file's text
  v.journal_copy(leaf(kNode, {gone, live, file_record(kFolder, u"diario.txt", 26, 300, {{60, 1}})}));
  return v;
}

TEST(Hfs, DeletedRecordsComeBackWithFoldersExtentsAndVerdicts) {
  const Hfs v = sample();
  const HfsScan s = scan(v);
  std::vector<std::string> paths;
  for (const Found& f : s.found) paths.push_back(*f.dir + "|" + f.name);
  EXPECT_EQ(paths, (std::vector<std::string>{"/fotos/2020|praia.dat", "/|reusada.bin", "/|frag.bin",
                                             "/fotos/2020|diario.txt"}));
  ASSERT_EQ(s.found.size(), 4u);
  const Found& praia = s.found[0];
  EXPECT_EQ(praia.origin, Origin::Hfs);
  EXPECT_EQ(praia.note, std::optional<std::string>(kHfsFreeNote));
  EXPECT_EQ(hfs_extents_of(praia), (std::vector<Extent>{{20 * kBs, 6000, false}}));
  EXPECT_EQ(praia.modified, std::optional<int64_t>(k2020));
  EXPECT_EQ(bytes_of(v.img, praia), Bytes(v.img.begin() + 20 * kBs, v.img.begin() + 20 * kBs + 6000));
  EXPECT_EQ(s.found[1].confidence, Confidence::Low);
  EXPECT_EQ(s.found[1].note, std::optional<std::string>(kHfsReusedNote));
  // Ten blocks: the eight of the record and two from the overflow record
  // that continues at block 8; the one that skips ahead is not used.
  std::vector<Extent> want;
  for (uint32_t k = 0; k < 8; ++k) want.push_back({(30 + 2 * k) * kBs, kBs, false});
  want.push_back({50 * kBs, 2 * kBs - 100, false});
  EXPECT_EQ(hfs_extents_of(s.found[2]), want);
  EXPECT_EQ(s.found[2].note, std::optional<std::string>(kHfsFreeNote));
  EXPECT_TRUE(s.report.used.empty());
  EXPECT_TRUE(s.report.warnings.empty());
}

// The free areas are the runs of clear bits of the allocation file.
TEST(Hfs, FreeAreasAreTheClearRunsOfTheAllocationFile) {
  const HfsScan s = scan(sample());
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_EQ(*s.report.free, (std::vector<Extent>{{13 * kBs, 12 * kBs, false}, {26 * kBs, (kBlocks - 26) * kBs, false}}));
}

TEST(Hfs, WrapperOffsets) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> header;  // the 512 bytes at start + 1024
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"wrapper", [](Bytes& h) {
         h[0] = 'B', h[1] = 'D', h[124] = 'H', h[125] = '+';
         put32(h, 20, 4096), put16(h, 126, 2), put16(h, 28, 16);
       }, 4096 + 8192 + 8192},
      {"wrapper without H+", [](Bytes& h) { h[0] = 'B', h[1] = 'D', put32(h, 20, 4096); }, std::nullopt},
      {"HX", [](Bytes& h) { h[0] = 'H', h[1] = 'X'; }, 4096},
      {"nothing", [](Bytes&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes disk(4096 + 2048, 0);
    Bytes h(512, 0);
    c.header(h);
    std::copy(h.begin(), h.end(), disk.begin() + 4096 + 1024);
    EXPECT_EQ(hfs_wrapper_offset(MemorySource(disk), 4096), c.want) << c.what;
  }
  // A volume inside a wrapper is read there.
  const Hfs v = sample();
  Bytes disk(16384, 0);
  Bytes h(512, 0);
  h[0] = 'B', h[1] = 'D', h[124] = 'H', h[125] = '+';
  put32(h, 20, 4096), put16(h, 126, 2), put16(h, 28, 16);
  std::copy(h.begin(), h.end(), disk.begin() + 1024);
  disk.insert(disk.end(), v.img.begin(), v.img.end());
  const HfsScan s = scan(std::make_shared<MemorySource>(disk));
  ASSERT_EQ(s.found.size(), 4u);
  EXPECT_EQ(hfs_extents_of(s.found[0]), (std::vector<Extent>{{16384 + 20 * kBs, 6000, false}}));
}

TEST(Hfs, VolumesThatCannotBeReadGiveAnEmptyReportOrOneWarning) {
  struct Case {
    const char* what;
    std::function<void(Hfs&)> damage;
    std::vector<std::string> warnings;
    bool free;
  };
  const std::vector<Case> cases = {
      {"block size 256", [](Hfs& v) { put32(v.img, 1024 + 40, 256); }, {}, false},
      {"block size 3072", [](Hfs& v) { put32(v.img, 1024 + 40, 3072); }, {}, false},
      {"catalog node size 256", [](Hfs& v) { put16(v.img, v.at(kCatalog) + 32, 256); }, {kHfsCatalogWarning}, true},
      {"catalog past the source", [](Hfs& v) { put32(v.img, 1024 + 272 + 16, 1u << 30); }, {kHfsCatalogWarning}, true},
      {"next catalog id 10", [](Hfs& v) { put32(v.img, 1024 + 64, 10); }, {}, true},
  };
  for (const Case& c : cases) {
    Hfs v = sample();
    c.damage(v);
    const HfsScan s = scan(v);
    EXPECT_EQ(s.report.warnings, c.warnings) << c.what;
    EXPECT_TRUE(s.found.empty()) << c.what;
    EXPECT_EQ(s.report.free.has_value(), c.free) << c.what;
  }
}

// A leaf that links to itself is read once; a duplicate record in the
// journal is emitted once.
TEST(Hfs, ALeafLinkingToItselfIsReadOnce) {
  Hfs v;
  v.fill(20, 1, 1);
  v.catalog_leaf(1, leaf(kNode, {}, {file_record(2, u"gone.bin", 30, 100, {{20, 1}})}, /*next=*/1));
  const auto src = std::make_shared<test::FaultySource>(v.img);
  const HfsScan s = scan(src);
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].name, "gone.bin");
  EXPECT_LT(src->reads(), 100u);  // not five million laps
}

// Read errors shorten the report; nothing fails.
TEST(Hfs, ReadErrorsLeaveOutWhatCannotBeRead) {
  const Hfs v = sample();
  struct Case {
    const char* what;
    uint64_t start, len;
    size_t found;
    bool free;
  };
  const std::vector<Case> cases = {
      {"allocation file", v.at(kAlloc), 16, 4, false},
      // Only the journal's copy is left, and nothing says viva.txt is live.
      {"catalog leaf", v.at(kCatalog) + kNode, 512, 3, true},
      // Nodes are read many at a time: a bad node beside the leaf costs the
      // leaf nothing.
      {"unused catalog node", v.at(kCatalog) + 3 * kNode, 512, 4, true},
      {"journal", v.at(kJournal), 512, 3, true},
      {"overflow file", v.at(kExtents) + 512, 512, 3, true},    // frag.bin no longer covered
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<test::FaultySource>(v.img);
    src->fail_range(c.start, c.len);
    src->cap_per_read(1000);
    const HfsScan s = scan(src);
    EXPECT_EQ(s.found.size(), c.found) << c.what;
    EXPECT_EQ(s.report.free.has_value(), c.free) << c.what;
    if (!c.free)
      for (const Found& f : s.found) EXPECT_EQ(f.note, std::optional<std::string>(kHfsReusedNote)) << c.what;
  }
}

}  // namespace
}  // namespace zelto
