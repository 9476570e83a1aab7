// A deep scan reads the disk once: the search for volumes no table lists any
// more looks at the windows carving reads. On disks made by sfdisk, mkfs.fat,
// mtools, mkntfs, ntfscp, mkfs.ext4, debugfs and exfat-fuse, what it finds is
// what the scan found when it searched the whole unpartitioned space first
// and carved it afterwards: the same volumes, the same files read from them,
// the same carved files. Only the ids (and so the carved files' names, which
// count them) may differ, since a volume's files are now listed when the
// pass reaches it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "open/open.hpp"
#include "partition/layout.hpp"
#include "scan/driver.hpp"
#include "scan/known_files.hpp"
#include "support/counting_source.hpp"
#include "support/exfat_cards.hpp"
#include "support/found_bytes.hpp"
#include "support/json_checks.hpp"
#include "support/recording_sink.hpp"
#include "support/scan_images.hpp"
#include "support/tools.hpp"

namespace zelto::one_pass {
namespace {

namespace fs = std::filesystem;
using test::MiB;

constexpr std::string_view kTables = "Lendo tabela de partições";
constexpr std::string_view kCarving = "Varredura profunda por assinatura";
const std::function<bool()> kNever = [] { return false; };

// $1: the exFAT card to place. Run in the folder holding the planted files.
constexpr const char* kScript = R"SH(set -e
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
# Reproducible noise, as a disk that held other data reads.
noise() { openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f \
  -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null | head -c $(($1*1024*1024)) > "$2"; }
plant() { dd if="$1" of="$2" bs=512 seek="$3" conv=notrunc status=none; }
# No table at all: sector 0 is blank, the rest noise holding three files.
noise 24 bare.img
dd if=/dev/zero of=bare.img bs=512 count=1 conv=notrunc status=none
plant a.jpg bare.img $((3*2048+5))
plant c.png bare.img $((11*2048))
plant d.pdf bare.img $((19*2048+1))

# MBR with one FAT16 partition at 1 MiB; in the gap behind it, a picture,
# then a FAT32 volume no table lists, then another picture.
truncate -s 52M mbr.img
echo 'start=2048, size=16384, type=6' | sfdisk -q mbr.img
mkfs.fat -F 16 -s 2 -S 512 --offset 2048 -n LISTADA mbr.img 8192 >/dev/null
vol="mbr.img@@1M"
mcopy -i "$vol" live.txt ::LEIAME.TXT
mcopy -i "$vol" e.jpg ::APAGADA.JPG
mdel -i "$vol" ::APAGADA.JPG
truncate -s 36M lost.fat
mkfs.fat -F 32 -s 1 -S 512 -n PERDIDA lost.fat >/dev/null
mcopy -i lost.fat live.txt ::VIVO.TXT
mcopy -i lost.fat b.jpg ::FOTO.JPG
mcopy -i lost.fat d.pdf ::DOC.PDF
mdel -i lost.fat ::FOTO.JPG ::DOC.PDF
dd if=lost.fat of=mbr.img bs=1M seek=12 conv=notrunc status=none
plant c.png mbr.img $((10*2048))
plant a.jpg mbr.img $((50*2048+7))

# GPT with an NTFS partition and an ext4 one whose entry was then deleted;
# a picture behind them.
truncate -s 24M gpt.img
printf 'label: gpt\nstart=2048, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\nstart=18432, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' | sfdisk -q gpt.img
truncate -s 8M ntfs.part
mkntfs -F -f -q -L Listada -p 2048 ntfs.part
ntfscp -q ntfs.part live.txt LEIAME.TXT
dd if=ntfs.part of=gpt.img bs=1M seek=1 conv=notrunc status=none
mkdir -p extdir
cp b.jpg extdir/foto.jpg; cp d.pdf extdir/doc.pdf; cp live.txt extdir/leia.txt
truncate -s 8M ext.part
mkfs.ext4 -q -F -d extdir ext.part
debugfs -w -R 'rm foto.jpg' ext.part >/dev/null 2>&1
debugfs -w -R 'rm doc.pdf' ext.part >/dev/null 2>&1
dd if=ext.part of=gpt.img bs=1M seek=9 conv=notrunc status=none
sfdisk -q --delete gpt.img 2
plant e.jpg gpt.img $((20*2048))

# An MBR disk whose table lists a FAT16 partition at 1 MiB, with a FAT16
# volume holding a live picture behind it, at 16 MiB: where storage assembly
# places an array or a logical volume it opened.
truncate -s 28M placed.img
echo 'start=2048, size=16384, type=6' | sfdisk -q placed.img
mkfs.fat -F 16 -s 2 -S 512 --offset 2048 -n LISTADA placed.img 8192 >/dev/null
truncate -s 8M placed.fat
mkfs.fat -F 16 -s 2 -S 512 -n MONTADO placed.fat >/dev/null
mcopy -i placed.fat b.jpg ::VIVA.JPG
dd if=placed.fat of=placed.img bs=1M seek=16 conv=notrunc status=none

# No table: carved files, then an exFAT card no table lists, then a picture.
noise 28 exfat.img
dd if=/dev/zero of=exfat.img bs=512 count=1 conv=notrunc status=none
plant a.jpg exfat.img 2048
plant c.png exfat.img $((3*2048+1))
dd if="$1" of=exfat.img bs=1M seek=8 conv=notrunc status=none
plant e.jpg exfat.img $((25*2048))
)SH";

fs::path exfat_card() {
  return test::exfat_fuse_card("one-pass-exfat", {"zelto-core/tests/scan/one_pass_test.cpp"}, "16M", "4K",
                               [](const fs::path& mnt, const fs::path& folder) {
                                 fs::create_directories(mnt / "fotos");
                                 test::write_file(mnt / "fotos" / "viva.jpg", test::cjpeg_image(folder, 200, 150, 7));
                                 test::write_file(mnt / "fotos" / "apagada.jpg", test::cjpeg_image(folder, 120, 90, 6));
                                 test::write_file(mnt / "nota.txt", test::random_bytes(5000, 3));
                                 fs::remove(mnt / "fotos" / "apagada.jpg");
                                 fs::remove(mnt / "nota.txt");
                               });
}

// The folder holding the four disks.
const fs::path& disks() {
  static const fs::path folder = test::cached_fixture(
      "one-pass-disks", {"zelto-core/tests/scan/one_pass_test.cpp", "zelto-core/tests/support/exfat_cards.cpp"},
      [](const fs::path& dir, const fs::path& out) {
        for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mdel", "mkntfs", "ntfscp", "mkfs.ext4", "debugfs",
                                 "openssl"})
          test::require_tool(tool);
        const std::string text = "Zeltó: um arquivo que continua no volume.\n";
        test::write_file(dir / "live.txt", Bytes(text.begin(), text.end()));
        test::write_file(dir / "a.jpg", test::cjpeg_image(dir, 200, 150, 3));
        test::write_file(dir / "b.jpg", test::cjpeg_image(dir, 160, 120, 4));
        test::write_file(dir / "e.jpg", test::cjpeg_image(dir, 96, 80, 5));
        test::write_file(dir / "c.png", test::ffmpeg_png(dir, 64, 48, "testsrc"));
        test::write_file(dir / "d.pdf", test::handmade_pdf("Documento de um volume perdido"));
        const std::string script(kScript);
        test::write_file(dir / "make.sh", Bytes(script.begin(), script.end()));
        test::run("cd " + test::shell_quoted(dir) + " && bash make.sh " + test::shell_quoted(exfat_card() / "card.img"));
        fs::create_directories(out);
        for (const char* f : {"bare.img", "mbr.img", "gpt.img", "exfat.img", "placed.img"})
          fs::rename(dir / f, out / f);
      });
  return folder;
}

ScanOptions deep() { return ScanOptions{}; }

// What a scan found, as the files stand at its end (updates and raised
// confidences applied), each written out whole but for its id, and a carved
// file's name, which counts ids.
std::multiset<std::string> found_files(const test::RecordingSink& sink) {
  std::map<uint64_t, Found> by_id;
  for (const Found& f : sink.found) by_id[f.id] = f;
  for (const Found& f : sink.updated) by_id[f.id] = f;
  for (const std::string& r : sink.raised) {
    const uint64_t id = std::stoull(r.substr(0, r.find(' ')));
    const std::string level = r.substr(r.find(' ') + 1);
    for (Confidence c : {Confidence::Low, Confidence::Medium, Confidence::High})
      if (enum_name(c) == level && by_id.count(id)) by_id[id].confidence = std::max(by_id[id].confidence, c);
  }
  std::multiset<std::string> out;
  for (auto& [id, f] : by_id) {
    f.id = 0;
    if (f.origin == Origin::Carved) f.name.clear();
    out.insert(test::compact(f));
  }
  return out;
}

// The scan as it was made before the search went along carving: the map
// with its lost volumes read first (the search over all unpartitioned
// space), then the volumes' readers, then carving.
struct TwoPass {
  DiskLayout layout;
  test::RecordingSink sink;
};
TwoPass two_pass(const SourcePtr& src) {
  TwoPass t;
  t.layout = read_disk_layout(*src, true);
  Checkpoint cp;
  cp.layout = t.layout;
  EXPECT_EQ(run_scan(src, deep(), cp, {}, kNever, t.sink), std::nullopt);
  return t;
}

// Bytes the file-system readers read on this map: a quick scan of it.
uint64_t reader_bytes(const SourcePtr& src, const DiskLayout& layout) {
  auto view = std::make_shared<test::CountingView>(src);
  Checkpoint cp;
  cp.layout = layout;
  ScanOptions quick;
  quick.mode = ScanMode::Quick;
  test::RecordingSink sink;
  EXPECT_EQ(run_scan(view, quick, cp, {}, kNever, sink), std::nullopt);
  return view->bytes_read();
}

struct Disk {
  const char* file;
  size_t lost;  // volumes the search finds
  std::vector<std::string> names;  // files read from the volumes, among others
};

const Disk kDisks[] = {
    {"bare.img", 0, {}},
    {"mbr.img", 1, {"_PAGADA.JPG", "_OTO.JPG", "_OC.PDF"}},
    {"gpt.img", 1, {"foto.jpg", "doc.pdf"}},
    {"exfat.img", 1, {"apagada.jpg", "nota.txt"}},
};

// The disks hold an exFAT card made through exfat-fuse.
#define REQUIRE_FUSE()                                                                      \
  if (const std::string missing = test::exfat_fuse_missing(); !missing.empty()) GTEST_SKIP() << missing

class OnePass : public ::testing::TestWithParam<Disk> {
 protected:
  void SetUp() override { REQUIRE_FUSE(); }
};

// Each byte is read once (plus what the readers read) and the scan finds
// what the two-pass scan found.
TEST_P(OnePass, ReadsOnceAndFindsWhatTwoPassesFound) {
  const Disk& disk = GetParam();
  const SourcePtr file = open_source((disks() / disk.file).string());
  const TwoPass want = two_pass(file);
  size_t lost = 0;
  for (const PartInfo& p : want.layout.partitions) lost += p.lost;
  ASSERT_EQ(lost, disk.lost) << test::compact(want.layout);

  auto view = std::make_shared<test::CountingView>(file);
  test::RecordingSink sink;
  ASSERT_EQ(run_scan(view, deep(), std::nullopt, {}, kNever, sink), std::nullopt);

  ASSERT_FALSE(sink.layouts.empty());
  EXPECT_EQ(sink.layouts.back(), want.layout);
  EXPECT_EQ(sink.layouts.size(), 1 + disk.lost);
  const std::multiset<std::string> got = found_files(sink);
  EXPECT_EQ(got, found_files(want.sink));
  std::set<std::string> names;
  for (const Found& f : sink.found) names.insert(f.name);
  for (const std::string& n : disk.names) EXPECT_TRUE(names.count(n)) << n << " " << ::testing::PrintToString(names);
  std::multiset<std::string> warnings(want.layout.warnings.begin(), want.layout.warnings.end());
  warnings.insert(want.sink.warnings.begin(), want.sink.warnings.end());
  EXPECT_EQ(std::multiset<std::string>(sink.warnings.begin(), sink.warnings.end()), warnings);

  // One phase for the pass, the readers' phases between: the search shows
  // no progress of its own.
  for (const std::string& phase : sink.phases)
    EXPECT_TRUE(phase == kTables || phase == kCarving || phase.starts_with("Lendo metadados")) << phase;
  EXPECT_EQ(sink.phases.back(), kCarving);
  EXPECT_EQ(sink.done, sink.total);

  // The pass covers the planned space (sink.total) once; the tables take a
  // few sectors; the readers read what they read on this map in a quick scan.
  const uint64_t readers = reader_bytes(file, want.layout);
  EXPECT_LE(view->bytes_read(), sink.total + sink.total / 20 + readers + 64 * 1024)
      << "planned " << sink.total << ", readers " << readers;
  if (disk.lost == 0) EXPECT_LE(view->bytes_read(), file->size() + file->size() / 20);
}

INSTANTIATE_TEST_SUITE_P(Disks, OnePass, ::testing::ValuesIn(kDisks), [](const auto& info) {
  std::string n = info.param.file;
  return n.substr(0, n.find('.'));
});

// A volume the storage assembly placed in the space behind the source's own
// partitions is the assembly's: the search does not look inside it, so it is
// not found again as a lost volume in its place, and it is read and carved as
// the assembly's volumes are (its free space only, so its live picture is no
// carved file).
TEST(OnePassAssembled, APlacedVolumeIsNoLostVolume) {
  REQUIRE_FUSE();
  const SourcePtr src = open_source((disks() / "placed.img").string());
  PartInfo placed;
  placed.index = 7;
  placed.start = 16 * MiB;
  placed.len = 8 * MiB;
  placed.fs = FsKind::Fat16;
  placed.label = "MONTADO";
  placed.table_type = "LVM zvg/lin";
  ScanOptions options = deep();
  options.extra_parts = {placed};
  test::RecordingSink sink;
  ASSERT_EQ(run_scan(src, options, std::nullopt, {}, kNever, sink), std::nullopt);
  ASSERT_FALSE(sink.layouts.empty());
  const DiskLayout& layout = sink.layouts.back();
  ASSERT_EQ(layout.partitions.size(), 2u) << test::compact(layout);
  EXPECT_EQ(layout.partitions[1], placed);
  EXPECT_EQ(layout.gaps, (std::vector<Gap>{{9 * MiB, 7 * MiB}, {24 * MiB, 4 * MiB}}));
  // The live picture, where the FAT reader's table puts it.
  const std::string fls = test::run("fls -o " + std::to_string(16 * MiB / 512) + " " +
                                    test::shell_quoted(disks() / "placed.img"));
  ASSERT_NE(fls.find("VIVA.JPG"), std::string::npos) << fls;
  const std::string istat = test::run("ifind -o " + std::to_string(16 * MiB / 512) + " -n VIVA.JPG " +
                                      test::shell_quoted(disks() / "placed.img") + " | xargs istat -o " +
                                      std::to_string(16 * MiB / 512) + " " + test::shell_quoted(disks() / "placed.img") +
                                      " | sed -n '/^Sectors:/{n;p}' | awk '{print $1}'");
  const uint64_t live = 16 * MiB + std::stoull(istat) * 512;
  for (const Found& f : sink.found) EXPECT_NE(first_offset(f), std::optional<uint64_t>(live)) << f.name;
}

// Stopped anywhere in the pass (while the listed volume is read, before the
// lost volume, while its reader runs, after it) and resumed from the resume
// point as a session stores it, the scan ends with what an unbroken one
// finds, nothing listed twice.
TEST(OnePassResume, AStopAnywhereResumesToTheSameEnd) {
  REQUIRE_FUSE();
  const SourcePtr src = open_source((disks() / "mbr.img").string());
  test::RecordingSink clean;
  ASSERT_EQ(run_scan(src, deep(), std::nullopt, {}, kNever, clean), std::nullopt);
  const std::string lost_reader = "Lendo metadados FAT32 (partição 2)";

  struct Stop {
    const char* name;
    std::function<bool(const test::RecordingSink&)> when;
  };
  const Stop stops[] = {
      {"inside the listed volume's reader",
       [](const test::RecordingSink& s) { return s.phases.back() == "Lendo metadados FAT16 (partição 1)"; }},
      {"before the lost volume",
       [](const test::RecordingSink& s) {
         return s.phases.back() == kCarving && s.done > 0 && s.layouts.size() == 1;
       }},
      {"inside the lost volume's reader", [&](const test::RecordingSink& s) { return s.phases.back() == lost_reader; }},
      {"after the lost volume",
       [](const test::RecordingSink& s) { return s.phases.back() == kCarving && s.layouts.size() == 2; }},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    test::RecordingSink sink;
    std::optional<Checkpoint> out = run_scan(src, deep(), std::nullopt, {}, [&] { return stop.when(sink); }, sink);
    ASSERT_TRUE(out);
    const size_t lost_before = [&] {
      size_t n = 0;
      for (const PartInfo& p : out->layout ? out->layout->partitions : std::vector<PartInfo>{}) n += p.lost;
      return n;
    }();
    EXPECT_EQ(lost_before, std::string(stop.name) == "after the lost volume" ? 1u : 0u);
    // Kept in a session as text and read back.
    out = decode_text<std::optional<Checkpoint>>(test::compact(out));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->search.empty());
    EXPECT_EQ(run_scan(src, deep(), out, sink.found, kNever, sink), std::nullopt);
    EXPECT_EQ(found_files(sink), found_files(clean));
    std::set<uint64_t> ids;
    std::set<std::pair<int, uint64_t>> starts;
    for (const Found& f : sink.found) {
      EXPECT_TRUE(ids.insert(f.id).second) << f.name;
      EXPECT_TRUE(starts.insert({static_cast<int>(f.origin), first_offset(f).value_or(f.id)}).second) << f.name;
    }
    EXPECT_EQ(sink.layouts.back(), clean.layouts.back());
  }
}

}  // namespace
}  // namespace zelto::one_pass
