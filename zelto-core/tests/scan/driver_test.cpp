#include "scan/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "recover/read_found.hpp"
#include "scan/known_files.hpp"
#include "support/carve_builders.hpp"
#include "support/counting_source.hpp"
#include "support/faulty_source.hpp"
#include "support/jpeg_photos.hpp"
#include "support/recording_sink.hpp"
#include "support/scan_images.hpp"
#include "support/tools.hpp"
#include "open/open.hpp"
#include "support/found_bytes.hpp"
#include "text/human_size.hpp"

namespace zelto {
namespace {

using test::RecordingSink;
using test::MiB;
const std::function<bool()> kNever = [] { return false; };
const std::function<bool()> kAlways = [] { return true; };

constexpr std::string_view kTables = "Lendo tabela de partições";
constexpr std::string_view kCarving = "Varredura profunda por assinatura";

ScanOptions deep() { return ScanOptions{}; }
ScanOptions quick() {
  ScanOptions o;
  o.mode = ScanMode::Quick;
  return o;
}

PartInfo part(uint64_t index, uint64_t start, uint64_t len, FsKind fs) {
  PartInfo p;
  p.index = index;
  p.start = start;
  p.len = len;
  p.fs = fs;
  return p;
}

DiskLayout layout_of(uint64_t size, std::vector<PartInfo> parts, std::vector<Gap> gaps = {}) {
  DiskLayout l;
  l.size = size;
  l.table = "mbr";
  l.partitions = std::move(parts);
  l.gaps = std::move(gaps);
  return l;
}

// A source of `size` zero bytes with a PNG at each offset.
std::shared_ptr<test::SparseSource> pngs_at(uint64_t size, std::vector<uint64_t> offsets) {
  auto src = std::make_shared<test::SparseSource>(size);
  for (uint64_t at : offsets) src->put(at, test::png_file(400));
  return src;
}

std::vector<uint64_t> driver_starts_of(const std::vector<Found>& files) {
  std::vector<uint64_t> out;
  for (const Found& f : files) out.push_back(first_offset(f).value_or(UINT64_MAX));
  return out;
}

Bytes bytes_of(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

TEST(ScanDriver, NewIdsFollowEarlierFilesAndTheCheckpoint) {
  auto src = pngs_at(MiB, {64 * 1024});
  Found earlier;
  earlier.id = 41;
  earlier.data = DataLoc{DataLoc::Resident{{1, 2, 3}}};
  Checkpoint cp;
  cp.fs_done = true;
  cp.next_id = 30;
  cp.layout = layout_of(MiB, {});
  cp.ranges = {{0, MiB, 0}};
  RecordingSink sink;
  EXPECT_EQ(run_scan(src, deep(), cp, {earlier}, kNever, sink), std::nullopt);
  ASSERT_EQ(sink.found.size(), 1u);
  EXPECT_EQ(sink.found[0].id, 42u);
  EXPECT_EQ(sink.found[0].name, "arquivo_42.png");
}

TEST(ScanDriver, AResumeAfterTheFileSystemsReadsNoTableAndReportsNoLayout) {
  auto src = pngs_at(4 * MiB, {MiB, 3 * MiB});
  Checkpoint cp;
  cp.fs_done = true;
  cp.layout = layout_of(4 * MiB, {part(0, 0, 4 * MiB, FsKind::Ntfs)});
  cp.ranges = {{0, 2 * MiB, 2 * MiB}, {2 * MiB, 4 * MiB, 2 * MiB}};
  cp.next_id = 5;
  RecordingSink sink;
  EXPECT_EQ(run_scan(src, deep(), cp, {}, kNever, sink), std::nullopt);
  EXPECT_EQ(sink.phases, (std::vector<std::string>{std::string(kTables), std::string(kCarving)}));
  EXPECT_TRUE(sink.layouts.empty());
  EXPECT_EQ(driver_starts_of(sink.found), (std::vector<uint64_t>{3 * MiB}));  // the first range was finished
  EXPECT_EQ(sink.done, 4 * MiB);
  EXPECT_EQ(sink.total, 4 * MiB);
}

TEST(ScanDriver, AStopDuringTheFileSystemStepKeepsNoRanges) {
  for (ScanOptions options : {deep(), quick()}) {
    SCOPED_TRACE(std::string(enum_name(options.mode)));
    auto src = pngs_at(8 * MiB, {5 * MiB});
    Checkpoint cp;
    cp.layout = layout_of(8 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown), part(1, 4 * MiB, 2 * MiB, FsKind::Refs)});
    cp.next_id = 9;
    RecordingSink sink;
    auto out = run_scan(src, options, cp, {}, kAlways, sink);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->fs_done);
    EXPECT_TRUE(out->ranges.empty());
    EXPECT_EQ(out->next_id, 9u);
    EXPECT_FALSE(out->io_lost);
    EXPECT_EQ(out->layout, cp.layout);
    // Asked after the first partition.
    EXPECT_EQ(sink.phases.back(), "Lendo metadados desconhecido (partição 1)");
    EXPECT_TRUE(sink.found.empty());
  }
}

// What the working layout becomes, and what is read and carved in it.
TEST(ScanDriver, LayoutRulesAndWhatIsCarved) {
  struct Case {
    std::string name;
    ScanOptions options;
    DiskLayout layout;
    std::vector<uint64_t> pngs;
    std::vector<uint64_t> found;
    std::vector<std::string> read;  // phases of the file-system step
    DiskLayout want_layout;
  };
  PartInfo luks = part(1, 4 * MiB, 4 * MiB, FsKind::Ntfs);
  luks.encrypted = "LUKS2";
  ScanOptions skip = deep();
  skip.skip_primary = true;
  ScanOptions extra = deep();
  extra.extra_parts = {part(7, MiB, MiB, FsKind::Fat32), part(8, 9 * MiB, 2 * MiB, FsKind::Unknown)};
  ScanOptions covered = deep();
  covered.covered = {MiB};
  DiskLayout raid_member = layout_of(16 * MiB, {});
  raid_member.table = "membro de RAID";
  const Case cases[] = {
      {"an encrypted partition is neither read nor carved", deep(),
       layout_of(16 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown), luks}), {2 * MiB, 5 * MiB}, {2 * MiB},
       {"Lendo metadados desconhecido (partição 1)"}, layout_of(16 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown), luks})},
      {"skip_primary without extra partitions: the whole source", skip,
       layout_of(16 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown)}), {2 * MiB, 12 * MiB}, {2 * MiB, 12 * MiB}, {},
       raid_member},
      {"extra partitions join unless one starts at the same place", extra,
       layout_of(16 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown)}), {10 * MiB, 14 * MiB}, {10 * MiB},
       {"Lendo metadados desconhecido (partição 1)", "Lendo metadados desconhecido (partição 9)"},
       layout_of(16 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown), part(8, 9 * MiB, 2 * MiB, FsKind::Unknown)})},
      {"a covered partition (an array member) is neither read nor carved", covered,
       layout_of(16 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown)}, {{8 * MiB, 8 * MiB}}), {2 * MiB, 9 * MiB},
       {9 * MiB}, {},
       layout_of(16 * MiB, {part(0, MiB, 2 * MiB, FsKind::Unknown)}, {{8 * MiB, 8 * MiB}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = pngs_at(16 * MiB, c.pngs);
    Checkpoint cp;
    cp.layout = c.layout;
    // Stopped at the first stop check, to see the working layout in the resume point.
    RecordingSink first;
    auto out = run_scan(src, c.options, cp, {}, kAlways, first);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out->layout, c.want_layout);
    // Then to the end.
    RecordingSink sink;
    EXPECT_EQ(run_scan(src, c.options, out, first.found, kNever, sink), std::nullopt);
    EXPECT_EQ(driver_starts_of(sink.found), c.found);
    std::vector<std::string> read;
    for (const auto& p : sink.phases)
      if (p.starts_with("Lendo metadados")) read.push_back(p);
    EXPECT_EQ(read, c.read);
  }
}

TEST(ScanDriver, AFreshScanReportsTheLayoutItReadWithItsWarnings) {
  auto src = pngs_at(4 * MiB, {2 * MiB});
  RecordingSink sink;
  EXPECT_EQ(run_scan(src, deep(), std::nullopt, {}, kNever, sink), std::nullopt);
  ASSERT_EQ(sink.layouts.size(), 1u);
  EXPECT_EQ(sink.layouts[0].size, 4 * MiB);
  EXPECT_EQ(sink.warnings, sink.layouts[0].warnings);
  EXPECT_EQ(driver_starts_of(sink.found), (std::vector<uint64_t>{2 * MiB}));
  EXPECT_EQ(sink.phases.front(), kTables);
  EXPECT_EQ(sink.phases.back(), kCarving);
}

// One unreadable sector in the window of a JPEG that does not cover it: the
// JPEG is found whole and exact, wherever the sector lies (before it, within
// the first bytes the probe reads after it, within its scan reads), and the
// warning counts exactly that sector.
TEST(ScanDriver, OneUnreadableSectorCostsOnlyThatSector) {
  // A picture a decoder follows to its end: the carving trusts no other.
  test::TempDir dir;
  const Bytes jpeg = test::cjpeg_photo(dir.path(), 256, 192, 2, "-quality 90");
  const Bytes png = test::png_file(400);
  const uint64_t at = 16 * MiB + 64 * 1024;
  const uint64_t jpeg_end_sector = (at + jpeg.size() + 511) / 512 * 512;
  Bytes data(64 * MiB, 0);
  std::copy(jpeg.begin(), jpeg.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(png.begin(), png.end(), data.begin() + 60 * MiB);
  Checkpoint cp;
  cp.layout = layout_of(64 * MiB, {});
  for (const uint64_t bad : {at - 8 * 512, jpeg_end_sector, jpeg_end_sector + 40 * 1024, at + 512 * 1024}) {
    SCOPED_TRACE(bad);
    auto src = std::make_shared<test::FaultySource>(data);
    src->fail_range(bad, 512);
    RecordingSink sink;
    EXPECT_EQ(run_scan(src, deep(), cp, {}, kNever, sink), std::nullopt);
    EXPECT_EQ(sink.warnings, (std::vector<std::string>{"Um trecho do disco não pôde ser lido (512 bytes a partir da "
                                                       "posição " + std::to_string(bad) + ") e ficou fora da busca "
                                                       "por assinatura; arquivos gravados nele podem não aparecer."}));
    ASSERT_EQ(driver_starts_of(sink.found), (std::vector<uint64_t>{at, 60 * MiB}));
    EXPECT_EQ(sink.found[0].ext, "jpg");
    EXPECT_EQ(sink.found[0].size, jpeg.size());
    EXPECT_EQ(sink.found[0].confidence, Confidence::High);
    EXPECT_EQ(bytes_of(*src, sink.found[0]), jpeg);
  }
}

// A disk that is gone (not merely failing) gives a resume point at the window
// where it went; when it answers again, the scan ends as an unbroken one would.
TEST(ScanDriver, AGoneDiskIsAResumePoint) {
  Bytes data(64 * MiB, 0);
  const Bytes png = test::png_file(400);
  std::copy(png.begin(), png.end(), data.begin() + 60 * MiB);
  Checkpoint cp;
  cp.layout = layout_of(64 * MiB, {});
  auto src = std::make_shared<test::FaultySource>(data);
  src->fail_range(24 * MiB, 40 * MiB, ENODEV);
  RecordingSink sink;
  auto out = run_scan(src, deep(), cp, {}, kNever, sink);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->io_lost);
  EXPECT_TRUE(out->fs_done);
  EXPECT_EQ(out->ranges, (std::vector<RangeState>{{0, 64 * MiB, 24 * MiB}}));
  EXPECT_EQ(out->next_id, 1u);
  EXPECT_TRUE(sink.warnings.empty());
  src->heal();
  out->io_lost = false;
  EXPECT_EQ(run_scan(src, deep(), out, sink.found, kNever, sink), std::nullopt);
  EXPECT_EQ(driver_starts_of(sink.found), (std::vector<uint64_t>{60 * MiB}));
  EXPECT_TRUE(sink.warnings.empty());
}

// A 4 PiB QCOW2 image holding three PNGs: near its start, in its middle and
// near its end; nothing else is allocated. Made with qemu-img and qemu-io.
constexpr uint64_t kPiB = 1ull << 50;
const std::vector<uint64_t> kSparsePngs = {MiB, 2 * kPiB + 3 * MiB, 4 * kPiB - 5 * MiB};

const std::filesystem::path& sparse_qcow2() {
  static const std::filesystem::path image = test::cached_fixture(
      "sparse-4pib.qcow2", {"zelto-core/tests/scan/driver_test.cpp", "zelto-core/tests/support/carve_builders.cpp"},
      [](const std::filesystem::path& dir, const std::filesystem::path& out) {
        for (const char* tool : {"qemu-img", "qemu-io"}) test::require_tool(tool);
        Bytes png = test::png_file(400);
        png.resize((png.size() + 511) / 512 * 512, 0);
        test::write_file(dir / "a.png", png);
        // Clusters of 2 MiB keep the table of a 4 PiB disk small.
        std::string cmd = "cd " + test::shell_quoted(dir) + " && qemu-img create -q -f qcow2 -o cluster_size=2M " +
                          test::shell_quoted(out) + " 4P && qemu-io -f qcow2";
        for (const uint64_t at : kSparsePngs)
          cmd += " -c 'write -q -s a.png " + std::to_string(at) + " " + std::to_string(png.size()) + "'";
        test::run(cmd + " " + test::shell_quoted(out));
      });
  return image;
}

// The bytes the image does not hold, as qemu-img maps it.
uint64_t unallocated_bytes(const std::filesystem::path& image) {
  uint64_t held = 0;
  for (const auto& e : nlohmann::json::parse(test::run("qemu-img map -U --output=json " + test::shell_quoted(image))))
    if (e["data"].get<bool>()) held += e["length"].get<uint64_t>();
  return 4 * kPiB - held;
}

// The bytes a scan's warnings say it passed over as holes, and how many
// warnings say so.
std::pair<uint64_t, size_t> skipped_in(const std::vector<std::string>& warnings) {
  const std::string mark = " em que a imagem não tem dados gravados (";
  std::pair<uint64_t, size_t> out{0, 0};
  for (const std::string& w : warnings)
    if (const size_t at = w.find(mark); at != std::string::npos) {
      out.first += std::stoull(w.substr(at + mark.size()));
      ++out.second;
    }
  return out;
}

// A deep scan of a 4 PiB image that holds a few megabytes passes over what
// the image does not hold instead of reading it (a budget on the bytes read,
// no clock), finds what it holds on either side of each hole, and says how
// much it passed over; stopped after the first hole and resumed, it passes
// over the same.
TEST(ScanDriver, ADeepScanPassesOverWhatASparseImageDoesNotHold) {
  const SourcePtr image = open_source(sparse_qcow2().string());
  ASSERT_EQ(image->size(), 4 * kPiB);
  const auto counted = std::make_shared<test::CountingView>(image);
  RecordingSink sink;
  EXPECT_EQ(run_scan(counted, deep(), std::nullopt, {}, kNever, sink), std::nullopt);
  EXPECT_EQ(driver_starts_of(sink.found), kSparsePngs);
  EXPECT_LT(counted->bytes_read(), 256 * MiB);
  EXPECT_EQ(sink.done, sink.total);
  EXPECT_EQ(sink.total, 4 * kPiB);

  const auto [skipped, said] = skipped_in(sink.warnings);
  const uint64_t holes = unallocated_bytes(sparse_qcow2());
  // Only holes are passed over, and of each stretch of data no more than a
  // window around it is read.
  EXPECT_LE(skipped, holes);
  EXPECT_GE(skipped, holes - kSparsePngs.size() * (8 * MiB + 4096));
  ASSERT_EQ(said, 1u);
  // The two holes between the three stretches of data, the first after the
  // window that holds the first PNG.
  EXPECT_NE(std::find(sink.warnings.begin(), sink.warnings.end(),
                      "2 trechos em que a imagem não tem dados gravados (" + std::to_string(skipped) + " bytes ao todo, " +
                          human_size(skipped) + ", o primeiro na posição " + std::to_string(8 * MiB) +
                          ") foram pulados pela busca por assinatura: eles se leem como zeros e não contêm "
                          "arquivos."),
            sink.warnings.end())
      << testing::PrintToString(sink.warnings);

  // Stopped once carving has passed the first hole, then resumed: each run
  // says what it passed over, together what one run does.
  RecordingSink first;
  const std::function<bool()> after_first_hole = [&first] { return first.done > kPiB; };
  std::optional<Checkpoint> cp = run_scan(image, deep(), std::nullopt, {}, after_first_hole, first);
  ASSERT_TRUE(cp);
  RecordingSink second;
  EXPECT_EQ(run_scan(image, deep(), cp, first.found, kNever, second), std::nullopt);
  const auto [before, said_before] = skipped_in(first.warnings);
  const auto [after, said_after] = skipped_in(second.warnings);
  EXPECT_EQ(said_before, 1u);
  EXPECT_EQ(said_after, 1u);
  EXPECT_GT(before, 0u);
  EXPECT_EQ(before + after, skipped);
  std::vector<Found> all = first.found;
  all.insert(all.end(), second.found.begin(), second.found.end());
  EXPECT_EQ(driver_starts_of(all), kSparsePngs);
}

// The whole road on a real disk: MBR, FAT32 with live and deleted files, files
// in free clusters and behind the partition.
class ScanDriverFat : public ::testing::Test {
 protected:
  void SetUp() override { image = test::fat32_scan_image(); }
  test::ScanImage image;
};

TEST_F(ScanDriverFat, QuickScanListsTheDeletedFilesAndCarvesNothing) {
  SourcePtr src = open_source(image.path.string());
  RecordingSink sink;
  EXPECT_EQ(run_scan(src, quick(), std::nullopt, {}, kNever, sink), std::nullopt);
  EXPECT_EQ(sink.phases, (std::vector<std::string>{std::string(kTables), "Lendo metadados FAT32 (partição 1)"}));
  ASSERT_EQ(sink.found.size(), image.deleted.size());
  for (size_t i = 0; i < sink.found.size(); ++i) {
    SCOPED_TRACE(sink.found[i].name);
    EXPECT_EQ(sink.found[i].origin, Origin::Fat);
    EXPECT_EQ(bytes_of(*src, sink.found[i]), image.deleted[i].bytes);
  }
}

TEST_F(ScanDriverFat, DeepScanFindsEveryFileOnce) {
  SourcePtr src = open_source(image.path.string());
  RecordingSink sink;
  EXPECT_EQ(run_scan(src, deep(), std::nullopt, {}, kNever, sink), std::nullopt);
  std::map<uint64_t, const Found*> by_start;
  std::set<uint64_t> ids;
  for (const Found& f : sink.found) {
    EXPECT_TRUE(ids.insert(f.id).second) << f.id;
    auto start = first_offset(f);
    ASSERT_TRUE(start) << f.name;
    EXPECT_TRUE(by_start.emplace(*start, &f).second) << "listed twice at " << *start;
  }
  size_t fat = 0;
  for (const Found& f : sink.found) fat += f.origin == Origin::Fat;
  EXPECT_EQ(fat, image.deleted.size());
  for (const auto& want : image.deleted) {
    SCOPED_TRACE(want.ext);
    bool seen = false;
    for (const Found& f : sink.found) seen = seen || (f.origin == Origin::Fat && bytes_of(*src, f) == want.bytes);
    EXPECT_TRUE(seen);
  }
  for (const auto& want : image.carved) {
    SCOPED_TRACE(want.ext + " at " + std::to_string(want.offset));
    auto it = by_start.find(want.offset);
    ASSERT_NE(it, by_start.end());
    EXPECT_EQ(it->second->origin, Origin::Carved);
    EXPECT_EQ(it->second->ext, want.ext);
    EXPECT_EQ(bytes_of(*src, *it->second), want.bytes);
  }
  EXPECT_EQ(sink.found.size(), image.deleted.size() + image.carved.size());
}

// Paused while the FAT reader runs, then resumed: the volume is read again,
// and its files are not listed a second time.
TEST_F(ScanDriverFat, APauseInsideTheFileSystemStepListsNothingTwice) {
  SourcePtr src = open_source(image.path.string());
  RecordingSink clean;
  ASSERT_EQ(run_scan(src, deep(), std::nullopt, {}, kNever, clean), std::nullopt);

  RecordingSink sink;
  int asked = 0;
  // The reader asks once per directory: stop it after two, with one of the
  // volume's deleted files listed and two still to come (counted once the
  // map is reported).
  auto out =
      run_scan(src, deep(), std::nullopt, {}, [&] { return !sink.layouts.empty() && ++asked >= 3; }, sink);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->fs_done);
  EXPECT_EQ(sink.found.size(), 1u);
  EXPECT_EQ(run_scan(src, deep(), out, sink.found, kNever, sink), std::nullopt);
  std::set<uint64_t> ids, starts;
  for (const Found& f : sink.found) {
    EXPECT_TRUE(ids.insert(f.id).second);
    EXPECT_TRUE(starts.insert(first_offset(f).value_or(UINT64_MAX)).second);
  }
  std::set<uint64_t> clean_starts;
  for (const Found& f : clean.found) clean_starts.insert(first_offset(f).value_or(UINT64_MAX));
  EXPECT_EQ(starts, clean_starts);
}

}  // namespace
}  // namespace zelto
