// The exFAT reader over small volumes laid out byte by byte in the test:
// which entry sets become found files, with which clusters, names, folders,
// times and confidence, what the used areas hold, and what damage and read
// errors do to the report.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/exfat/lost.hpp"
#include "fs/exfat/reader.hpp"
#include "limits.hpp"
#include "recover/read_found.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "text/utf8.hpp"

namespace zelto {
namespace {

constexpr uint64_t kCs = 512;
constexpr uint64_t kHeap = 2048;  // 4 sectors: boot, table, two spare
constexpr uint32_t kRoot = 2;
constexpr uint32_t kBitmapCluster = 3;

void exfat_put16(Bytes& b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void exfat_put32(Bytes& b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void exfat_put64(Bytes& b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// UTF-16 units of UTF-8 text.
std::vector<uint16_t> units_of(const std::string& s) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    if (c.cp >= 0x10000) {
      out.push_back(static_cast<uint16_t>(0xD800 + ((c.cp - 0x10000) >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + ((c.cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(c.cp));
    }
    i += c.len;
  }
  return out;
}

// The name hash with an up-case table that maps a-z to A-Z alone (what
// Vol::with_upcase writes).
uint16_t ascii_name_hash(const std::vector<uint16_t>& units) {
  uint16_t h = 0;
  const auto add = [&](uint8_t b) { h = static_cast<uint16_t>(((h & 1) ? 0x8000 : 0) + (h >> 1) + b); };
  for (uint16_t u : units) {
    if (u >= 'a' && u <= 'z') u = static_cast<uint16_t>(u - 32);
    add(static_cast<uint8_t>(u));
    add(static_cast<uint8_t>(u >> 8));
  }
  return h;
}

// The set checksum over whole entries, each type with its in-use bit set.
uint16_t set_checksum_of(const Bytes& set) {
  uint16_t h = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    const uint8_t b = i % 32 == 0 ? static_cast<uint8_t>(set[i] | 0x80) : set[i];
    h = static_cast<uint16_t>(((h & 1) ? 0x8000 : 0) + (h >> 1) + b);
  }
  return h;
}

struct Set {
  std::string name;
  uint32_t first = 0;
  uint64_t length = 0;
  bool deleted = true;
  bool dir = false;
  bool no_chain = false;
  std::optional<uint8_t> name_len;     // the stream's NameLength; the name's length when absent
  std::optional<uint8_t> secondaries;  // SecondaryCount; the set's own when absent
  bool with_names = true;
  uint32_t modified = 0x00210000;      // 1980-01-01 00:00:00
  bool good_checksum = true;
};

// 512-byte sectors and clusters, the table in sector 1, the heap from
// sector 4; the root at cluster 2 (one cluster, unless linked further), the
// bitmap at cluster 3 with the root's and its own bits set.
struct Vol {
  Bytes img;
  uint32_t count;
  explicit Vol(uint32_t clusters = 64) : img(kHeap + clusters * kCs, 0), count(clusters) {
    exfat_put32(img, 80, 1);
    exfat_put32(img, 84, 1);
    exfat_put32(img, 88, kHeap / 512);
    exfat_put32(img, 92, clusters);
    exfat_put32(img, 96, kRoot);
    img[108] = 9;
    img[109] = 0;
    end(kRoot);
    end(kBitmapCluster);
    Bytes e(32, 0);
    e[0] = 0x81;
    exfat_put32(e, 20, kBitmapCluster);
    exfat_put64(e, 24, (clusters + 7) / 8);
    put_entry(kRoot, 0, e);
    mark(kRoot);
    mark(kBitmapCluster);
  }
  uint64_t at(uint32_t c) const { return kHeap + (c - 2) * kCs; }
  void link(uint32_t c, uint32_t next) { exfat_put32(img, 512 + 4 * uint64_t{c}, next); }
  void end(uint32_t c) { link(c, 0xFFFFFFFF); }
  void mark(uint32_t c) { img[at(kBitmapCluster) + (c - 2) / 8] |= static_cast<uint8_t>(1u << ((c - 2) % 8)); }
  // Entry `index` of the directory starting at `dir`: its clusters follow
  // the table as far as it links them, and lie one after another past that.
  void put_entry(uint32_t dir, size_t index, const Bytes& e) {
    uint32_t c = dir;
    for (size_t n = 0; n < index / 16; ++n) {
      const uint32_t next = le32(img, 512 + 4 * uint64_t{c});
      c = next >= 2 && next < count + 2 ? next : c + 1;
    }
    std::copy(e.begin(), e.end(), img.begin() + static_cast<std::ptrdiff_t>(at(c) + index % 16 * 32));
  }
  void fill(uint32_t c, uint64_t n, uint64_t seed) {
    const Bytes b = test::random_bytes(n * kCs, seed);
    std::copy(b.begin(), b.end(), img.begin() + static_cast<std::ptrdiff_t>(at(c)));
  }
  // Lines of text, as a text file holds.
  void fill_text(uint32_t c, uint64_t n) {
    const std::string line = "linha de texto da ação\n";
    for (uint64_t k = 0; k < n * kCs; ++k) img[at(c) + k] = static_cast<uint8_t>(line[k % line.size()]);
  }
  // The entries of a set: file, stream, names, with its checksum and name
  // hash as a writer makes them.
  static Bytes set_bytes(const Set& s) {
    const std::vector<uint16_t> units = units_of(s.name);
    const size_t name_entries = s.with_names ? (units.size() + 14) / 15 : 0;
    const uint8_t live = s.deleted ? 0 : 0x80;
    Bytes out(32 * (2 + name_entries), 0);
    out[0] = 0x05 | live;
    out[1] = s.secondaries.value_or(static_cast<uint8_t>(1 + name_entries));
    out[4] = s.dir ? 0x10 : 0x20;
    exfat_put32(out, 8, s.modified);
    exfat_put32(out, 12, s.modified);
    exfat_put32(out, 16, s.modified);
    out[32] = 0x40 | live;
    out[33] = static_cast<uint8_t>(0x01 | (s.no_chain ? 0x02 : 0));
    out[35] = s.name_len.value_or(static_cast<uint8_t>(units.size()));
    exfat_put16(out, 36, ascii_name_hash(std::vector<uint16_t>(
                             units.begin(), units.begin() + std::min<size_t>(units.size(), out[35]))));
    exfat_put32(out, 52, s.first);
    exfat_put64(out, 56, s.length);
    for (size_t n = 0; n < name_entries; ++n) {
      out[64 + 32 * n] = 0x41 | live;
      for (size_t k = 0; k < 15 && n * 15 + k < units.size(); ++k)
        exfat_put16(out, 64 + 32 * n + 2 + 2 * k, units[n * 15 + k]);
    }
    exfat_put16(out, 2, set_checksum_of(out) ^ (s.good_checksum ? 0 : 0x5A5A));
    return out;
  }
  // Writes the set at `index` of the directory (which spans clusters laid
  // out one after another); answers the index after it.
  size_t put_set(uint32_t dir, size_t index, const Set& s) {
    const Bytes b = set_bytes(s);
    for (size_t k = 0; k < b.size() / 32; ++k) put_entry(dir, index + k, Bytes(b.begin() + 32 * k, b.begin() + 32 * (k + 1)));
    return index + b.size() / 32;
  }
  // Entry k of the set written at byte `at` of the image (a set may run over
  // clusters that are not in a row).
  void put_set_at(const std::vector<uint64_t>& slots, const Set& s) {
    const Bytes b = set_bytes(s);
    for (size_t k = 0; k < b.size() / 32; ++k)
      std::copy(b.begin() + 32 * k, b.begin() + 32 * (k + 1), img.begin() + static_cast<std::ptrdiff_t>(slots.at(k)));
  }
  // An up-case table mapping a-z to A-Z in cluster `c`, named by the root's
  // entry at `index`.
  void with_upcase(uint32_t c, size_t index) {
    std::vector<uint16_t> t = {0xFFFF, 'a'};
    for (uint16_t u = 'A'; u <= 'Z'; ++u) t.push_back(u);
    t.push_back(0xFFFF);
    t.push_back(static_cast<uint16_t>(0x10000 - 'z' - 1));
    Bytes table(t.size() * 2);
    for (size_t i = 0; i < t.size(); ++i) exfat_put16(table, 2 * i, t[i]);
    uint32_t sum = 0;
    for (uint8_t b : table) sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + b;
    std::copy(table.begin(), table.end(), img.begin() + static_cast<std::ptrdiff_t>(at(c)));
    Bytes e(32, 0);
    e[0] = 0x82;
    exfat_put32(e, 4, sum);
    exfat_put32(e, 20, c);
    exfat_put64(e, 24, table.size());
    put_entry(kRoot, index, e);
    end(c);
    mark(c);
  }
};

struct ExfatScan {
  FsReport report;
  std::vector<Found> found;
  std::map<std::string, const Found*> by_path;
};

ExfatScan exfat_scan(SourcePtr src, std::function<bool()> stop = {}) {
  ExfatScan s;
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{src, ids, std::move(stop), {}, [&](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_exfat(ctx, 0);
  for (const Found& f : s.found) s.by_path[f.dir ? *f.dir + "/" + f.name : f.name] = &f;
  return s;
}
ExfatScan exfat_scan(const Vol& v) { return exfat_scan(std::make_shared<MemorySource>(v.img)); }

std::vector<Extent> extents_of(const Found& f) { return std::get<DataLoc::Extents>(f.data.v).extents; }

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

std::vector<std::string> paths(const ExfatScan& s) {
  std::vector<std::string> out;
  for (const Found& f : s.found) out.push_back(f.dir ? *f.dir + "/" + f.name : f.name);
  return out;
}

// A volume with live and deleted files and folders in most of the shapes the
// walk tells apart.
TEST(Exfat, ListsOnlyDeletedFilesWithTheirClustersAndFolders) {
  Vol v;
  v.link(kRoot, 60), v.end(60), v.mark(60);
  size_t i = 1;
  i = v.put_set(kRoot, i, {.name = "keep.txt", .first = 4, .length = 700, .deleted = false});
  v.link(4, 5), v.end(5), v.mark(4), v.mark(5);
  // Deleted with its chain still in the table, out of disk order.
  i = v.put_set(kRoot, i, {.name = "chained.bin", .first = 10, .length = 1300});
  v.link(10, 14), v.link(14, 12), v.end(12), v.fill(10, 5, 1);
  // Deleted, the chain freed: contiguous from the first cluster.
  i = v.put_set(kRoot, i, {.name = "ação.txt", .first = 20, .length = 1025});
  v.fill_text(20, 3);
  // Deleted, but a live file took its second cluster.
  i = v.put_set(kRoot, i, {.name = "reused.dat", .first = 30, .length = 1024, .no_chain = true});
  v.mark(31), v.fill(30, 2, 3);
  // A live folder with a live and a deleted file, a deleted folder holding a
  // live-typed file (what a deletion of the folder leaves inside it).
  i = v.put_set(kRoot, i, {.name = "fotos", .first = 40, .length = 512, .deleted = false, .dir = true});
  v.end(40), v.mark(40);
  v.put_set(40, v.put_set(40, 0, {.name = "live.jpg", .first = 41, .length = 10, .deleted = false}),
            {.name = "férias.jpg", .first = 42, .length = 600, .no_chain = true});
  i = v.put_set(kRoot, i, {.name = "velho", .first = 50, .length = 512, .dir = true});
  v.put_set(50, 0, {.name = "dentro.bin", .first = 51, .length = 100, .deleted = false});
  v.end(51);

  const ExfatScan s = exfat_scan(v);
  EXPECT_EQ(paths(s), (std::vector<std::string>{"chained.bin", "ação.txt", "reused.dat", "fotos/férias.jpg",
                                                "velho/dentro.bin"}));
  ASSERT_EQ(s.by_path.size(), 5u);
  const Found& chained = *s.by_path.at("chained.bin");
  EXPECT_EQ(extents_of(chained), (std::vector<Extent>{{v.at(10), 512, false}, {v.at(12), 512, false},
                                                      {v.at(14), 276, false}}));
  EXPECT_EQ(chained.origin, Origin::Exfat);
  EXPECT_EQ(chained.modified, std::optional<int64_t>(315532800));
  const Found& contiguous = *s.by_path.at("ação.txt");
  EXPECT_EQ(extents_of(contiguous), (std::vector<Extent>{{v.at(20), 1025, false}}));
  EXPECT_EQ(bytes_of(v.img, contiguous), Bytes(v.img.begin() + v.at(20), v.img.begin() + v.at(20) + 1025));
  EXPECT_EQ(contiguous.confidence, Confidence::Medium);  // .txt has no signature to check
  const Found& reused = *s.by_path.at("reused.dat");
  EXPECT_EQ(reused.confidence, Confidence::Low);
  EXPECT_EQ(reused.note, std::optional<std::string>(kExfatReusedNote));
  EXPECT_EQ(s.by_path.at("velho/dentro.bin")->dir, std::optional<std::string>("velho"));
  EXPECT_TRUE(s.report.warnings.empty());
  EXPECT_FALSE(s.report.free.has_value());
}

// The system area, then one area per run of set bits.
TEST(Exfat, UsedAreasAreTheSystemAreaAndTheBitmapRuns) {
  Vol v;
  for (uint32_t c : {4u, 5u, 6u, 9u, 64u, 65u}) v.mark(c);
  const ExfatScan s = exfat_scan(v);
  EXPECT_EQ(s.report.used, (std::vector<Extent>{{0, v.at(4) + 3 * kCs, false},
                                                {v.at(9), kCs, false},
                                                {v.at(64), 2 * kCs, false}}));
}

// Which sets are emitted, table by table: the length, the first cluster and
// where the clusters lie decide it.
TEST(Exfat, SetsThatCannotBePlacedAreDropped) {
  struct Case {
    const char* what;
    Set set;
    bool emitted;
  };
  const std::vector<Case> cases = {
      {"length 0", {.name = "a", .first = 10, .length = 0}, false},
      {"first cluster 0", {.name = "a", .first = 0, .length = 100}, false},
      {"first cluster past the last", {.name = "a", .first = 66, .length = 100}, false},
      {"contiguous run past the last cluster", {.name = "a", .first = 60, .length = 7 * kCs}, false},
      {"contiguous run up to the last cluster", {.name = "a", .first = 60, .length = 6 * kCs}, true},
      // A wrapped 32-bit count would ask for one cluster and list a terabyte.
      {"length of 2^41 clusters", {.name = "a", .first = 10, .length = (uint64_t{1} << 41) * kCs}, false},
      {"live file in a live folder", {.name = "a", .first = 10, .length = 100, .deleted = false}, false},
  };
  for (const Case& c : cases) {
    Vol v;
    v.put_set(kRoot, 1, c.set);
    EXPECT_EQ(exfat_scan(v).found.size(), c.emitted ? 1u : 0u) << c.what;
  }
}

TEST(Exfat, NamesAreCutToTheirLengthAndMadeSafe) {
  struct Case {
    Set set;
    std::string path;
  };
  const std::vector<Case> cases = {
      {{.name = "abcdef.jpg", .first = 10, .length = 10, .name_len = 3}, "abc"},
      {{.name = "a name longer than fifteen units.txt", .first = 10, .length = 10}, "a name longer than fifteen units.txt"},
      {{.name = "x.bin", .first = 10, .length = 10, .with_names = false}, "arquivo"},
      {{.name = "a:b?.txt", .first = 10, .length = 10}, "a_b_.txt"},
      // NameLength counts units: the pair of an emoji is two.
      {{.name = "x\xF0\x9F\x98\x80.bin", .first = 10, .length = 10}, "x\xF0\x9F\x98\x80.bin"},
      // A unit 0 ends the name (no name holds one).
      {{.name = std::string("ab\0cd.txt", 9), .first = 10, .length = 10}, "ab"},
  };
  for (const Case& c : cases) {
    Vol v;
    v.put_set(kRoot, 1, c.set);
    EXPECT_EQ(paths(exfat_scan(v)), std::vector<std::string>{c.path}) << c.set.name;
  }
  // The folder path keeps the name as the volume holds it.
  Vol v;
  v.put_set(kRoot, 1, {.name = "a:b", .first = 20, .length = 512, .dir = true});
  v.put_set(20, 0, {.name = "f.bin", .first = 21, .length = 10});
  const ExfatScan s = exfat_scan(v);
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].dir, std::optional<std::string>("a:b"));
}

// SecondaryCount 30: only 19 entries are looked at, the walk goes on 31
// entries later; what lies between is never read as a set.
TEST(Exfat, ASetOfThirtySecondariesIsSteppedOverWhole) {
  // A root of three clusters in a row, from cluster 6 on.
  Vol v;
  constexpr uint32_t root = 6;
  exfat_put32(v.img, 96, root);
  v.link(root, root + 1), v.link(root + 1, root + 2), v.end(root + 2);
  v.put_entry(root, 0, Bytes(v.img.begin() + v.at(kRoot), v.img.begin() + v.at(kRoot) + 32));
  v.put_set(root, 1, {.name = "big.bin", .first = 10, .length = 10, .secondaries = 30});
  v.put_set(root, 1 + 20, {.name = "hidden.bin", .first = 11, .length = 10});
  v.put_set(root, 1 + 31, {.name = "next.bin", .first = 12, .length = 10});
  EXPECT_EQ(paths(exfat_scan(v)), (std::vector<std::string>{"big.bin", "next.bin"}));
}

// Folders that loop back to the root or to themselves are read once; the
// levels stop below depth 48.
TEST(Exfat, LoopsAndDepthAreBounded) {
  {
    Vol v;
    v.put_set(kRoot, 1, {.name = "root again", .first = kRoot, .length = 512, .dir = true});
    v.put_set(kRoot, 4, {.name = "gone.bin", .first = 10, .length = 10});
    // A deleted folder whose chain loops on itself, holding a folder that
    // points back at it.
    v.put_set(kRoot, 7, {.name = "loop", .first = 20, .length = 4 * kCs, .dir = true});
    v.link(20, 20);
    v.put_set(20, 0, {.name = "in.bin", .first = 21, .length = 10});
    v.put_set(20, 3, {.name = "back", .first = 20, .length = 512, .dir = true});
    EXPECT_EQ(paths(exfat_scan(v)), (std::vector<std::string>{"gone.bin", "loop/in.bin"}));
  }
  {
    // Folder k at cluster 10 + k, each holding the next and a file.
    Vol v(128);
    v.put_set(kRoot, 1, {.name = "d", .first = 10, .length = 512, .dir = true});
    for (uint32_t k = 0; k < 52; ++k) {
      const size_t next = v.put_set(10 + k, 0, {.name = "f", .first = 100, .length = 10});
      v.put_set(10 + k, next, {.name = "d", .first = 11 + k, .length = 512, .dir = true});
    }
    const ExfatScan s = exfat_scan(v);
    // Folder k lies at depth k + 1: depths 1 to 48 are walked. The deeper
    // folders' clusters are free and never read by the walk, so the search
    // for lost folders lists their files, under a lost folder.
    std::vector<const Found*> walked, lost;
    for (const Found& f : s.found) (f.dir->starts_with("[pasta perdida ") ? lost : walked).push_back(&f);
    ASSERT_EQ(walked.size(), 48u);
    EXPECT_EQ(std::count(walked.back()->dir->begin(), walked.back()->dir->end(), '/'), 47);
    ASSERT_EQ(lost.size(), 4u);
    EXPECT_EQ(*lost[0]->dir, "[pasta perdida 58]");
    EXPECT_EQ(*lost[3]->dir, "[pasta perdida 58]/d/d/d");
  }
}

// A source whose first bytes are a small volume and whose allocation bitmap
// (at cluster 3) is 300 MiB of set bits: only 256 MiB of it is read, so the
// clusters past bit 2^31 count as free.
class BigBitmapSource final : public ByteSource {
 public:
  BigBitmapSource(Bytes head, uint64_t bitmap_at, uint64_t bitmap_len, uint64_t size)
      : head_(std::move(head)), bitmap_at_(bitmap_at), bitmap_end_(bitmap_at + bitmap_len), size_(size) {}
  uint64_t size() const override { return size_; }
  // The head, then 0xFF over the bitmap and 0x5A everywhere else (file data
  // that is not all zeros).
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    size_t i = 0;
    while (i < n) {
      const uint64_t at = offset + i;
      uint64_t stop = size_;
      uint8_t fill = 0x5A;
      if (at < head_.size() && at < bitmap_at_) {
        stop = std::min<uint64_t>(head_.size(), bitmap_at_);
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n - i, stop - at));
        std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(at), k, out.begin() + static_cast<std::ptrdiff_t>(i));
        i += k;
        continue;
      }
      if (at >= bitmap_at_ && at < bitmap_end_) stop = bitmap_end_, fill = 0xFF;
      else if (at < bitmap_at_) stop = bitmap_at_;
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - i, stop - at));
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), k, fill);
      i += k;
    }
    return n;
  }

 private:
  Bytes head_;
  uint64_t bitmap_at_, bitmap_end_, size_;
};

TEST(Exfat, OnlyTheFirst256MiBOfABitmapAreRead) {
  constexpr uint64_t kBitmapLen = 300ull << 20;
  constexpr uint32_t kClusters = static_cast<uint32_t>(kBitmapLen * 8);
  Vol v(16);
  exfat_put32(v.img, 92, kClusters);
  exfat_put64(v.img, v.at(kRoot) + 24, kBitmapLen);
  const uint32_t within = 1000000, past = (1u << 31) + 100;  // bits 999998 and 2^31 + 98
  v.put_set(kRoot, 1, {.name = "within.bin", .first = within, .length = 100});
  v.put_set(kRoot, 4, {.name = "past.bin", .first = past, .length = 100});
  const uint64_t size = kHeap + uint64_t{kClusters} * kCs;
  const ExfatScan s = exfat_scan(std::make_shared<BigBitmapSource>(v.img, v.at(kBitmapCluster), kBitmapLen, size));
  // The system area and the clusters of the bits read, as one area.
  EXPECT_EQ(s.report.used, (std::vector<Extent>{{0, kHeap + (uint64_t{1} << 31) * kCs, false}}));
  ASSERT_EQ(s.found.size(), 2u);
  EXPECT_EQ(s.found[0].confidence, Confidence::Low);
  EXPECT_EQ(s.found[0].note, std::optional<std::string>(kExfatReusedNote));
  EXPECT_NE(s.found[1].note, std::optional<std::string>(kExfatReusedNote));
}

TEST(Exfat, TimestampsAsUtcSeconds) {
  struct Case {
    uint16_t date, time;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {0, 0, std::nullopt},
      {(0 << 9) | (0 << 5) | 1, 0, std::nullopt},   // month 0
      {(0 << 9) | (13 << 5) | 1, 0, std::nullopt},  // month 13
      {(0 << 9) | (1 << 5) | 0, 0, std::nullopt},   // day 0
      {(0 << 9) | (1 << 5) | 1, 0, 315532800},
      // 2024-02-30 23:59:58 runs on into March.
      {(44 << 9) | (2 << 5) | 30, (23 << 11) | (59 << 5) | 29, 1709337598},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exfat::timestamp(uint32_t{c.date} << 16 | c.time), c.want) << c.date << " " << c.time;
}

TEST(Exfat, BootSectorsThatCannotBeReadGiveOneWarning) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      {"cut short", [](Bytes& b) { b.resize(300); }},
      {"sector shift 8", [](Bytes& b) { b[108] = 8; }},
      {"sector shift 13", [](Bytes& b) { b[108] = 13; }},
      {"cluster of 64 MiB", [](Bytes& b) { b[108] = 12, b[109] = 14; }},
      {"shifts past 64 bits", [](Bytes& b) { b[108] = 9, b[109] = 200; }},
  };
  for (const Case& c : cases) {
    Vol v;
    v.put_set(kRoot, 1, {.name = "a", .first = 10, .length = 10});
    c.damage(v.img);
    const ExfatScan s = exfat_scan(v);
    EXPECT_EQ(s.report.warnings, std::vector<std::string>{kExfatBootWarning}) << c.what;
    EXPECT_TRUE(s.found.empty() && s.report.used.empty()) << c.what;
  }
  // The largest cluster there is still reads.
  Vol v;
  v.img[109] = 16;
  EXPECT_TRUE(exfat_scan(v).report.warnings.empty());
}

TEST(Exfat, WithoutABitmapTheReuseTestIsNotMade) {
  {
    // No bitmap entry: one warning, the system area alone is used.
    Vol v;
    v.img[v.at(kRoot)] = 0x83;
    v.put_set(kRoot, 1, {.name = "a.bin", .first = 10, .length = 10});
    v.fill(10, 1, 4);
    const ExfatScan s = exfat_scan(v);
    EXPECT_EQ(s.report.warnings, std::vector<std::string>{kExfatNoBitmapWarning});
    EXPECT_EQ(s.report.used, (std::vector<Extent>{{0, kHeap, false}}));
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(s.found[0].confidence, Confidence::Medium);
  }
  {
    // A bitmap entry found past an end mark counts; one with a bad cluster
    // gives an empty bitmap and no warning.
    Vol v;
    Bytes e(v.img.begin() + v.at(kRoot), v.img.begin() + v.at(kRoot) + 32);
    v.img[v.at(kRoot)] = 0x00;
    v.put_entry(kRoot, 9, e);
    v.mark(10);
    v.put_set(kRoot, 1, {.name = "a.bin", .first = 10, .length = 10});
    EXPECT_TRUE(exfat_scan(v).report.warnings.empty());
    EXPECT_TRUE(exfat_scan(v).found.empty());  // the walk ends at the end mark
    exfat_put32(v.img, v.at(kRoot) + 9 * 32 + 20, 1);
    const ExfatScan s = exfat_scan(v);
    EXPECT_TRUE(s.report.warnings.empty());
    EXPECT_EQ(s.report.used, (std::vector<Extent>{{0, kHeap, false}}));
  }
}

// Read errors shorten the report; nothing fails.
TEST(Exfat, ReadErrorsLeaveOutWhatCannotBeRead) {
  Vol v;
  v.put_set(kRoot, 1, {.name = "root.bin", .first = 10, .length = 10});
  v.put_set(kRoot, 4, {.name = "pasta", .first = 20, .length = 512, .deleted = false, .dir = true});
  v.end(20);
  v.put_set(20, 0, {.name = "in.bin", .first = 21, .length = 1000});
  v.link(21, 22), v.end(22);
  v.mark(10), v.fill(10, 1, 5), v.fill(21, 2, 6);
  struct Case {
    const char* what;
    uint64_t start, len;
    std::vector<std::string> paths;
    Confidence root_conf;
  };
  const std::vector<Case> cases = {
      {"folder cluster", v.at(20), kCs, {"root.bin"}, Confidence::Low},
      {"bitmap", v.at(kBitmapCluster), 8, {"root.bin", "pasta/in.bin"}, Confidence::Medium},
      // The table's window fails: the entries are read one by one, and the
      // one that fails ends the deleted chain, which the contiguous guess
      // then stands in for.
      {"table entry of cluster 21", 512 + 4 * 21, 4, {"root.bin", "pasta/in.bin"}, Confidence::Low},
      {"root", v.at(kRoot), kCs, {}, Confidence::Low},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<test::FaultySource>(v.img);
    src->fail_range(c.start, c.len);
    src->cap_per_read(100);
    const ExfatScan s = exfat_scan(src);
    EXPECT_EQ(paths(s), c.paths) << c.what;
    if (!s.found.empty()) EXPECT_EQ(s.found[0].confidence, c.root_conf) << c.what;
  }
}

TEST(Exfat, AStopRequestOpensNoFurtherFolder) {
  Vol v;
  v.put_set(kRoot, 1, {.name = "root.bin", .first = 10, .length = 10});
  v.put_set(kRoot, 4, {.name = "pasta", .first = 20, .length = 512, .dir = true});
  v.put_set(20, 0, {.name = "in.bin", .first = 21, .length = 10});
  int asked = 0;
  const ExfatScan s = exfat_scan(std::make_shared<MemorySource>(v.img), [&] { return ++asked > 1; });
  EXPECT_EQ(paths(s), std::vector<std::string>{"root.bin"});
}


// Slots of a directory entry: entry `slot` of cluster `c`.
uint64_t slot_at(const Vol& v, uint32_t c, size_t slot) { return v.at(c) + slot * 32; }

// A deleted folder "d" whose chain is gone: the walk reads its first
// cluster (10), whose last set runs into cluster 20. Cluster 30 holds sets
// no known folder leads to, among them a folder set whose first cluster is
// 31. A copy of cluster 20 in cluster 21 makes two clusters finish the set.
struct LostCase {
  const char* what;
  bool upcase;
  bool copy_of_20;  // in cluster 21
  std::vector<std::string> paths;
  bool file_entry_alone = false;  // bb.bin's stream lies past the boundary too
  bool reused_20 = false;         // cluster 20 in use again
};

Vol lost_volume(const LostCase& c) {
  Vol v;
  if (c.upcase) v.with_upcase(63, 15);
  v.put_set(kRoot, 1, {.name = "d", .first = 10, .length = 3 * kCs, .dir = true});
  // A deleted folder whose first cluster holds another's entries now.
  v.put_set(kRoot, 4, {.name = "old", .first = 45, .length = kCs, .dir = true});
  v.mark(45);
  v.put_set(45, 0, {.name = "live.bin", .first = 46, .length = 10, .deleted = false});
  // Slots 0 to 13 of its 16 hold four sets; bb.bin's file and stream
  // entries are slots 14 and 15, its name entry slot 0 of cluster 20. Or
  // slots 0 to 14 hold four, and bb.bin's file entry alone is slot 15.
  size_t i = v.put_set(10, 0, {.name = "a1.bin", .first = 50, .length = 10});
  i = v.put_set(10, i, {.name = c.file_entry_alone ? "a long name 0002.bin" : "a2.bin", .first = 50, .length = 10});
  i = v.put_set(10, i, {.name = "a long name 0003.bin", .first = 50, .length = 10});
  i = v.put_set(10, i, {.name = "a long name 0004.bin", .first = 50, .length = 10});
  if (c.file_entry_alone) {
    v.put_set_at({slot_at(v, 10, 15), slot_at(v, 20, 0), slot_at(v, 20, 1)}, {.name = "bb.bin", .first = 51, .length = 10});
    v.put_set(20, 2, {.name = "c1.bin", .first = 52, .length = 10});
  } else {
    v.put_set_at({slot_at(v, 10, 14), slot_at(v, 10, 15), slot_at(v, 20, 0)}, {.name = "bb.bin", .first = 51, .length = 10});
    v.put_set(20, 1, {.name = "c1.bin", .first = 52, .length = 10});
  }
  if (c.reused_20) v.mark(20);
  if (c.copy_of_20) std::copy_n(v.img.begin() + static_cast<std::ptrdiff_t>(v.at(20)), kCs, v.img.begin() + static_cast<std::ptrdiff_t>(v.at(21)));
  v.put_set(30, v.put_set(30, 0, {.name = "x.bin", .first = 53, .length = 10}),
            {.name = "sub", .first = 31, .length = kCs, .dir = true});
  v.put_set(31, 0, {.name = "y.bin", .first = 54, .length = 10});
  // Whole sets where they cannot count: in a cluster in use, and one whose
  // checksum is wrong.
  v.put_set(40, 0, {.name = "used.bin", .first = 55, .length = 10});
  v.mark(40);
  v.put_set(41, 0, {.name = "bad.bin", .first = 56, .length = 10, .good_checksum = false});
  v.fill(50, 7, 9);
  return v;
}

TEST(Exfat, SetsOfLostFoldersAreListedWhereTheirPlaceIsProven) {
  const std::vector<std::string> walked = {"d/a1.bin", "d/a long name 0003.bin", "d/a long name 0004.bin"};
  const std::vector<LostCase> cases = {
      {"cluster 20 finishes the open set",
       true,
       false,
       {"d/bb.bin", "d/c1.bin", "[pasta perdida 30]/x.bin", "[pasta perdida 30]/sub/y.bin"}},
      // Nothing tells cluster 20 from its copy: neither is joined. The set
      // is whole either way, so it is listed.
      {"two clusters finish it",
       true,
       true,
       {"d/bb.bin", "[pasta perdida 20]/c1.bin", "[pasta perdida 21]/c1.bin", "[pasta perdida 30]/x.bin",
        "[pasta perdida 30]/sub/y.bin"}},
      // Nothing finishes it: the open set, whose name is all in the next
      // cluster, is listed as far as it goes, and says so.
      {"the next cluster taken again",
       true,
       false,
       {"d/arquivo", "[pasta perdida 30]/x.bin", "[pasta perdida 30]/sub/y.bin"},
       false,
       true},
      // Without the up-case table the name hash cannot be checked, and no
      // cluster is joined to another on the checksum alone.
      {"no up-case table",
       false,
       false,
       {"d/arquivo", "[pasta perdida 20]/c1.bin", "[pasta perdida 30]/x.bin", "[pasta perdida 30]/sub/y.bin"}},
      // The set checksum alone would be all that joins them: not enough.
      // The stream and name that begin cluster 20 still give bb.bin, there.
      {"the file entry alone before the boundary",
       true,
       false,
       {"[pasta perdida 20]/bb.bin", "[pasta perdida 20]/c1.bin", "[pasta perdida 30]/x.bin",
        "[pasta perdida 30]/sub/y.bin"},
       true},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ExfatScan s = exfat_scan(lost_volume(c));
    std::vector<std::string> want = walked;
    want.push_back(c.file_entry_alone ? "d/a long name 0002.bin" : "d/a2.bin");
    want.insert(want.end(), c.paths.begin(), c.paths.end());
    std::vector<std::string> got = paths(s);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    if (const auto it = s.by_path.find("d/bb.bin"); it != s.by_path.end()) {
      EXPECT_EQ(extents_of(*it->second), (std::vector<Extent>{{kHeap + (51 - 2) * kCs, 10, false}}));
    }
    if (const auto it = s.by_path.find("d/arquivo"); it != s.by_path.end()) {
      EXPECT_EQ(it->second->note, std::optional<std::string>("nome incompleto: o resto das entradas do diretório se perdeu"));
    }
    EXPECT_TRUE(s.report.warnings.empty());
  }
}

// exfat-fuse gives back a folder's clusters past its last live entry: a
// deleted set may run from the live folder's last cluster into one given
// back, and the sets there are the folder's. A live set cut so is not
// listed (its folder's chain is damaged, not given back).
TEST(Exfat, ALiveFolderCutBackKeepsTheDeletedSetsPastItsEnd) {
  for (const bool live_last : {false, true}) {
    SCOPED_TRACE(live_last ? "live set cut" : "deleted set cut");
    Vol v;
    v.with_upcase(63, 15);
    v.put_set(kRoot, 1, {.name = "viva", .first = 12, .length = kCs, .deleted = false, .dir = true});
    v.end(12), v.mark(12);
    size_t i = v.put_set(12, 0, {.name = "kept.bin", .first = 40, .length = 10, .deleted = false});
    i = v.put_set(12, i, {.name = "gone1.bin", .first = 41, .length = 10});
    i = v.put_set(12, i, {.name = "a long name 0003.bin", .first = 41, .length = 10});
    v.put_set(12, i, {.name = "a long name 0004.bin", .first = 41, .length = 10});
    v.put_set_at({slot_at(v, 12, 14), slot_at(v, 12, 15), slot_at(v, 22, 0)},
                 {.name = "cut.bin", .first = 42, .length = 10, .deleted = !live_last});
    v.put_set(22, 1, {.name = "after.bin", .first = 43, .length = 10});
    v.mark(40);
    v.fill(41, 3, 5);
    std::vector<std::string> got = paths(exfat_scan(v));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"viva/a long name 0003.bin", "viva/a long name 0004.bin", "viva/after.bin",
                                     "viva/gone1.bin"};
    if (!live_last) want.insert(want.begin() + 2, "viva/cut.bin");
    if (live_last) want[2] = "[pasta perdida 22]/after.bin";
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Lost folders that name each other's clusters, or their own: the search
// ends, and lists each file once.
TEST(Exfat, LostFoldersInALoopEnd) {
  Vol v;
  v.with_upcase(63, 15);
  v.put_set(30, v.put_set(30, 0, {.name = "a.bin", .first = 50, .length = 10}),
            {.name = "to31", .first = 31, .length = kCs, .dir = true});
  v.put_set(31, v.put_set(31, 0, {.name = "b.bin", .first = 50, .length = 10}),
            {.name = "to30", .first = 30, .length = kCs, .dir = true});
  v.put_set(32, v.put_set(32, 0, {.name = "c.bin", .first = 50, .length = 10}),
            {.name = "self", .first = 32, .length = kCs, .dir = true});
  const ExfatScan s = exfat_scan(v);
  std::vector<std::string> got = paths(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"[pasta perdida 30]/to31/b.bin", "[pasta perdida 30]/to31/to30/a.bin",
                                           "[pasta perdida 32]/self/c.bin"}));
}

// A deleted file whose chain is gone takes its first cluster and then the
// free clusters after it, passing over those in use, however far (here past
// whole blocks of 4096 clusters in use); the guess is medium at best.
TEST(Exfat, AFileWhoseChainIsGoneTakesTheFreeClustersAfterItsFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> in_use;  // [first, last]
    uint64_t length;
    std::vector<std::pair<uint32_t, uint32_t>> taken;  // runs [first, count]
    Confidence confidence;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"free after its first", {}, 3 * kCs, {{100, 3}}, Confidence::Medium, "arquivo possivelmente fragmentado: ordem dos clusters presumida"},
      {"passes over a file", {{101, 102}}, 3 * kCs, {{100, 1}, {103, 2}}, Confidence::Medium,
       "arquivo possivelmente fragmentado: ordem dos clusters presumida"},
      {"passes over 9000 clusters", {{101, 9100}}, 3 * kCs, {{100, 1}, {9101, 2}}, Confidence::Medium,
       "arquivo possivelmente fragmentado: ordem dos clusters presumida"},
      {"its first cluster in use again", {{100, 100}, {102, 102}}, 3 * kCs, {{100, 2}, {103, 1}}, Confidence::Low,
       std::string(kExfatReusedNote)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vol v(10000);
    v.put_set(kRoot, 1, {.name = "f.bin", .first = 100, .length = c.length});
    v.fill(100, 5, 7);
    v.fill(9101, 2, 8);
    for (const auto& [a, b] : c.in_use)
      for (uint32_t k = a; k <= b; ++k) v.mark(k);
    const ExfatScan s = exfat_scan(v);
    ASSERT_EQ(s.found.size(), 1u);
    std::vector<Extent> want;
    for (const auto& [first, count] : c.taken) want.push_back({v.at(first), count * kCs, false});
    EXPECT_EQ(extents_of(s.found[0]), want);
    EXPECT_EQ(s.found[0].confidence, c.confidence);
    EXPECT_EQ(s.found[0].note, c.note);
  }
  // Free clusters that run out before the file does: nothing is listed.
  Vol v(200);
  v.put_set(kRoot, 1, {.name = "f.bin", .first = 150, .length = 60 * kCs});
  EXPECT_TRUE(exfat_scan(v).found.empty());
}

// A volume of more free clusters than the search examines, all zeros: it
// reads no more of them than its cap, and says it stopped.
class ZeroVolumeSource final : public ByteSource {
 public:
  ZeroVolumeSource(Bytes head, uint64_t size) : head_(std::move(head)), size_(size) {}
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    std::memset(out.data(), 0, n);
    if (offset < head_.size()) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, head_.size() - offset));
      std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(offset), k, out.begin());
    }
    read_ += n;
    return n;
  }
  uint64_t bytes_read() const { return read_; }

 private:
  Bytes head_;
  uint64_t size_;
  mutable uint64_t read_ = 0;
};

TEST(Exfat, TheSearchForLostFoldersStopsAtItsCap) {
  constexpr uint32_t kClusters = static_cast<uint32_t>(limits::kMaxExfatLostProbeClusters) + 4096;
  Vol v(16);
  exfat_put32(v.img, 92, kClusters);
  exfat_put64(v.img, v.at(kRoot) + 24, kClusters / 8);
  const auto src = std::make_shared<ZeroVolumeSource>(v.img, kHeap + uint64_t{kClusters} * kCs);
  const ExfatScan s = exfat_scan(src);
  EXPECT_EQ(s.report.warnings, std::vector<std::string>{exfat::kExfatLostSearchCutWarning});
  // The boot sector, a window of the table, the root, the bitmap and the
  // clusters examined.
  EXPECT_LE(src->bytes_read(),
            512 + 256 * 1024 + kCs + kClusters / 8 + limits::kMaxExfatLostProbeClusters * kCs);
}

}  // namespace
}  // namespace zelto
