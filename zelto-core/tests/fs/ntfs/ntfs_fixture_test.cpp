// The NTFS reader against volumes that mkntfs formats and ntfs-3g fills and
// deletes from (through FUSE), checked against independent tools: sleuthkit's
// fls and icat for 4 KiB clusters, ntfs-3g's own ntfsundelete and ntfsinfo for
// 128 KiB clusters (sleuthkit refuses clusters that large).

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/ntfs/reader.hpp"
#include "recover/read_found.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "support/found_bytes.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

// The files that hold the fixtures' recipes: changing them makes the images again.
const std::vector<std::string> kRecipe = {"zelto-core/tests/fs/ntfs/ntfs_fixture_test.cpp",
                                          "zelto-core/tests/support/ntfs_mount.cpp"};
// Compared with the reader's whole warning list, so it must match the reader's message character
// for character.
constexpr const char* kTryingMirror = "NTFS: $MFT principal corrompida, tentando o espelho (só cobre registros iniciais).";

// Writing past the end of a new file leaves a gap that was never written, which is how the recipes
// get their sparse files.
void write_at(const fs::path& p, uint64_t offset, const Bytes& bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  // Opening for both reading and writing keeps what a file holds but fails when the file does not
  // exist. The second open, for writing alone, creates it.
  if (!f) f.open(p, std::ios::binary | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Repeats the line past n bytes and cuts the excess: 300 bytes of a 14-byte line take 22 copies,
// 308 bytes, less 8. The line must not be empty, or the loop would not end.
Bytes text_bytes(size_t n, const std::string& line) {
  Bytes b;
  while (b.size() < n) b.insert(b.end(), line.begin(), line.end());
  b.resize(n);
  return b;
}

// Overwrites the start and does not insert, so the size stays as asked for. The head must not be
// longer than the bytes.
Bytes with_head(Bytes b, const Bytes& head) {
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

// Marks a folder compressed, so that ntfs-3g compresses the files made in it.
void set_compressed(const fs::path& dir) {
  // The attribute value is big-endian here, so 0x800 is bit 0x08 of the third byte. Reading it
  // first and setting one bit keeps the folder's other flags.
  uint8_t attr[4];
  if (getxattr(dir.c_str(), "system.ntfs_attrib_be", attr, sizeof attr) != 4) throw std::runtime_error("getxattr");
  attr[2] |= 0x08;  // FILE_ATTRIBUTE_COMPRESSED, 0x800
  if (setxattr(dir.c_str(), "system.ntfs_attrib_be", attr, sizeof attr, 0) != 0) throw std::runtime_error("setxattr");
}

// 4 KiB clusters: live and deleted files of every kind the reader meets.
fs::path volume_4k() {
  return test::cached_fixture("ntfs-files-4k.img", kRecipe, [](const fs::path&, const fs::path& img) {
    // 32 << 20 is 32 MiB, which makes 8192 clusters of 4096 bytes.
    test::make_ntfs(img, 32 << 20, 4096);
    test::TempDir tmp;
    test::NtfsMount m(img, tmp / "mnt");
    fs::create_directories(m / "Docs/Sub");
    fs::create_directories(m / "Comp");
    fs::create_directories(m / "Gone");
    // Must come before the first write into Comp: files take the flag from the folder when they
    // are made.
    set_compressed(m / "Comp");
    // Live files.
    test::write_file(m / "keep.bin", test::random_bytes(30000, 1));
    test::write_file(m / "Docs/keep.txt", text_bytes(40, "live\n"));
    test::write_file(m / "Comp/live.txt", text_bytes(50000, "still here, compressed\n"));
    write_at(m / "live-sparse.bin", 200000, test::random_bytes(5000, 4));
    // Files to delete.
    test::write_file(m / "big.bin", test::random_bytes(20000, 2));
    // 300 bytes fit inside the file's MFT record, so this file has resident data and no clusters
    // of its own.
    test::write_file(m / "small.txt", text_bytes(300, "resident data\n"));
    // The real JPEG start under a .jpg name, like %PDF in inner.pdf below, is what the confidence
    // checks rely on; big.bin has no such start.
    test::write_file(m / "Docs/Sub/deep.jpg", with_head(test::random_bytes(9000, 5), {0xFF, 0xD8, 0xFF, 0xE0}));
    write_at(m / "sparse.bin", 100000, test::random_bytes(3000, 3));
    test::write_file(m / "Comp/c.txt", text_bytes(75000, "hello compress "));
    test::write_file(m / "Gone/inner.pdf", with_head(test::random_bytes(5000, 6), {'%', 'P', 'D', 'F'}));
    // Deletion waits until the last file is written. A file made after it could take over the
    // freed clusters or records and destroy the bytes the tests expect back.
    for (const char* p : {"big.bin", "small.txt", "Docs/Sub/deep.jpg", "sparse.bin", "Comp/c.txt", "Gone/inner.pdf"})
      fs::remove(m / p);
    // The folder goes after its file, since remove refuses a folder that is not empty. The reader
    // then has to find the path Gone/inner.pdf through a deleted folder record.
    fs::remove(m / "Gone");
    // Unmounted before the recipe returns, so that the image is complete when the tools and the
    // reader open it.
    m.unmount();
  });
}

// 128 KiB clusters (sectors-per-cluster byte 0xF8).
fs::path volume_128k() {
  return test::cached_fixture("ntfs-files-128k.img", kRecipe, [](const fs::path&, const fs::path& img) {
    // 64 MiB in clusters of 131072 bytes gives 512 clusters, so even small files with data outside
    // their record take a noticeable share of the volume.
    test::make_ntfs(img, 64 << 20, 131072);
    test::TempDir tmp;
    test::NtfsMount m(img, tmp / "mnt");
    fs::create_directories(m / "D");
    test::write_file(m / "live.bin", test::random_bytes(200000, 11));
    test::write_file(m / "D/x.bin", test::random_bytes(300000, 12));
    test::write_file(m / "r.txt", text_bytes(300, "q"));
    // The first 600000 bytes are never written. That gap spans four whole clusters (524288 bytes)
    // and part of a fifth.
    write_at(m / "D/sp.bin", 600000, test::random_bytes(5000, 13));
    for (const char* p : {"D/x.bin", "r.txt", "D/sp.bin"}) fs::remove(m / p);
    m.unmount();
  });
}

struct Scan {
  FsReport report;
  std::vector<Found> found;
};

Scan scan(SourcePtr src) {
  std::atomic<uint64_t> ids{0};
  Scan out;
  // The callback stores into out by reference and runs while scan_ntfs is working, so out and ids
  // must both outlive that call.
  FsCtx ctx{std::move(src), ids, {}, {}, [&](Found f) { out.found.push_back(std::move(f)); }};
  // The volume starts at byte 0, because the images are bare volumes without a partition table.
  out.report = scan_ntfs(ctx, 0);
  return out;
}

// A file without a folder gets its bare name and no leading slash, which matches how fls spells
// paths in the root, such as big.bin.
std::string path_of(const Found& f) { return f.dir ? *f.dir + "/" + f.name : f.name; }

Bytes read_whole(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

// One line of fls -p: "-/r * 67-128-2:\tComp/c.txt" (deleted) or
// "r/r 4-128-1:\t$AttrDef" (live).
struct FlsLine {
  char meta_type;
  bool deleted;
  std::string addr;   // inode-type-id
  std::string inode;
  std::string path;
};

std::optional<FlsLine> parse_fls(const std::string& line) {
  // The length test comes first, because the line is then indexed up to its fourth character
  // without further checks.
  if (line.size() < 5 || line[1] != '/' || line[3] != ' ') return std::nullopt;
  FlsLine out{line[2], false, {}, {}, {}};
  // For "-/r * 67-128-2:\tComp/c.txt" the rest starts at the star. With "* " removed, the address
  // is 67-128-2, the inode 67 and the path Comp/c.txt.
  std::string rest = line.substr(4);
  if (rest.rfind("* ", 0) == 0) {
    out.deleted = true;
    rest = rest.substr(2);
  }
  // Searches for the colon together with the tab, since a path that names a stream has a colon of
  // its own.
  const size_t tab = rest.find(":\t");
  if (tab == std::string::npos) return std::nullopt;
  out.addr = rest.substr(0, tab);
  out.inode = out.addr.substr(0, out.addr.find('-'));
  out.path = rest.substr(tab + 2);
  return out;
}

std::vector<FlsLine> fls(const fs::path& img, const std::string& flags) {
  test::require_tool("fls");
  const std::string out = test::run("fls " + flags + " " + shell_quote(img.string()));
  std::vector<FlsLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto l = parse_fls(line);
    if (!l) {
      // A line that cannot be read fails the test but does not stop the listing. Dropped silently,
      // it would shorten the expected list and blame the reader for the difference.
      ADD_FAILURE() << "unexpected fls line: " << line;
      continue;
    }
    lines.push_back(*l);
  }
  return lines;
}

// fls -r -d -p: deleted regular files by path, with their metadata address.
// Records without any name show up as $OrphanFiles/OrphanFile-N; the reader
// skips nameless records, so they are left out here too.
std::map<std::string, std::string> fls_deleted(const fs::path& img) {
  std::map<std::string, std::string> files;
  for (const FlsLine& l : fls(img, "-r -d -p")) {
    EXPECT_TRUE(l.deleted) << l.path;
    // Folders are left out by the type letter. The rfind call with position 0 is a prefix test, so
    // a file that merely has this text later in its path is kept.
    if (l.meta_type != 'r' || l.path.rfind("$OrphanFiles/OrphanFile-", 0) == 0) continue;
    files[l.path] = l.addr;
  }
  return files;
}

// istat: the clusters of the unnamed $DATA of a live record.
std::vector<uint64_t> istat_clusters(const fs::path& img, const std::string& addr) {
  const std::string out = test::run("istat " + shell_quote(img.string()) + " " + addr);
  std::vector<uint64_t> clusters;
  std::istringstream in(out);
  std::string line;
  bool in_data = false;
  while (std::getline(in, line)) {
    // Each "Type:" line closes the section before it and decides whether the next one counts. A
    // resident or named $DATA leaves in_data false, so its lines add no clusters.
    if (line.rfind("Type: ", 0) == 0) {
      in_data = line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos &&
                line.find("Non-Resident") != std::string::npos;
      continue;
    }
    if (!in_data) continue;
    std::istringstream nums(line);
    uint64_t c;
    while (nums >> c) clusters.push_back(c);
  }
  return clusters;
}

// The range must lie inside a single extent; one that crosses from an extent into its neighbour is
// not covered. That is sound because the used list is expected to have its touching extents
// merged, which the test below checks.
bool covered(const std::vector<Extent>& used, uint64_t offset, uint64_t len) {
  for (const Extent& e : used)
    if (e.offset <= offset && offset + len <= e.offset + e.len) return true;
  return false;
}

TEST(NtfsFixture, DeletedFilesMatchSleuthkit) {
  test::require_tool("icat");
  const fs::path img = volume_4k();
  const auto src = open_file_source(img.string());
  const Scan s = scan(src);
  EXPECT_TRUE(s.report.warnings.empty()) << ::testing::PrintToString(s.report.warnings);

  std::map<std::string, std::string> want = fls_deleted(img);
  // The compressed file is in sleuthkit's list; the reader does not emit
  // compressed or encrypted files.
  ASSERT_TRUE(want.count("Comp/c.txt"));
  want.erase("Comp/c.txt");
  std::set<std::string> got;
  for (const Found& f : s.found) got.insert(path_of(f));
  std::set<std::string> want_paths;
  for (const auto& [p, addr] : want) want_paths.insert(p);
  EXPECT_EQ(got, want_paths);
  // Pins the list itself, so that two tools which both find nothing, or miss the same file, do not
  // count as agreement.
  EXPECT_EQ(want_paths, (std::set<std::string>{"Docs/Sub/deep.jpg", "Gone/inner.pdf", "big.bin", "small.txt",
                                               "sparse.bin"}));

  for (const Found& f : s.found) {
    SCOPED_TRACE(path_of(f));
    const auto it = want.find(path_of(f));
    // A path unknown to fls has already failed the set comparison above; skipping it avoids
    // reading through the end iterator.
    if (it == want.end()) continue;
    // The full inode-type-id address makes icat read the same stream that fls listed.
    const std::string icat = test::run("icat " + shell_quote(img.string()) + " " + it->second);
    const Bytes expected(icat.begin(), icat.end());
    EXPECT_EQ(f.size, expected.size());
    EXPECT_TRUE(read_whole(*src, f) == expected);
    EXPECT_EQ(f.origin, Origin::Ntfs);
  }

  // The kinds of data location, and the confidence new_found leaves.
  std::map<std::string, const Found*> by_path;
  for (const Found& f : s.found) by_path[path_of(f)] = &f;
  // The lookups below use operator[], which would insert a null pointer for a missing path and
  // then be read through. A wrong count therefore has to stop the test here.
  ASSERT_EQ(by_path.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<DataLoc::Resident>(by_path["small.txt"]->data.v));
  const auto* sparse = std::get_if<DataLoc::Extents>(&by_path["sparse.bin"]->data.v);
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(std::any_of(sparse->extents.begin(), sparse->extents.end(), [](const Extent& e) { return e.sparse; }));
  EXPECT_EQ(by_path["Docs/Sub/deep.jpg"]->confidence, Confidence::High);
  EXPECT_EQ(by_path["Gone/inner.pdf"]->confidence, Confidence::High);
  EXPECT_EQ(by_path["big.bin"]->confidence, Confidence::Medium);
}

TEST(NtfsFixture, UsedAreasCoverTheSystemAreaAndLiveFiles) {
  test::require_tool("fls");
  test::require_tool("istat");
  const fs::path img = volume_4k();
  const Scan s = scan(open_file_source(img.string()));
  const auto& used = s.report.used;
  // The strict comparison demands order and a gap between neighbours, so overlapping extents fail
  // and so do touching ones that were not merged.
  for (size_t i = 1; i < used.size(); ++i) EXPECT_LT(used[i - 1].offset + used[i - 1].len, used[i].offset);
  EXPECT_TRUE(covered(used, 0, 512));  // the boot sector ($Boot)

  // Every live regular file of the volume, system files included: the
  // unnamed $DATA (type 128) of each.
  size_t checked = 0;
  std::set<std::string> seen;
  for (const FlsLine& l : fls(img, "-r -p")) {
    if (l.deleted || l.meta_type != 'r' || l.path.find(':') != std::string::npos) continue;
    // The order of the two tests matters: an inode is marked as seen when its $DATA line is met,
    // so an earlier line for another attribute cannot hide it. A second name for the same inode is
    // skipped.
    if (l.addr.find("-128-") == std::string::npos || !seen.insert(l.inode).second) continue;
    SCOPED_TRACE(l.path);
    // A cluster number becomes a byte range by multiplying with 4096: cluster 10 covers bytes
    // 40960 to 45055.
    for (uint64_t c : istat_clusters(img, l.inode)) {
      EXPECT_TRUE(covered(used, c * 4096, 4096)) << "cluster " << c;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);  // $MFT, $LogFile, $Bitmap and the live files
  // Inodes 0 and 2 are $MFT and $LogFile. Finding them shows that the listing included system
  // files and the loop did not just pass over user files.
  EXPECT_TRUE(seen.count("0") && seen.count("2"));
}

TEST(NtfsFixture, DamagedRecordZeroFallsBackToTheMirror) {
  const fs::path img = volume_4k();
  Bytes image = test::read_file(img);
  const Scan intact = scan(std::make_shared<MemorySource>(image));
  // Record 0 lies at the $MFT's cluster from the boot sector.
  const uint64_t mft = le64(image, 48) * 4096;
  // Spoils the first letter of the FILE signature, which is enough to have record 0 refused while
  // the rest of the table stays intact.
  image[mft] = 'X';
  const Scan damaged = scan(std::make_shared<MemorySource>(image));
  EXPECT_EQ(damaged.report.warnings, (std::vector<std::string>{kTryingMirror}));
  ASSERT_EQ(damaged.found.size(), intact.found.size());
  // Compares position by position: the fallback must yield the same files in the same order, with
  // the same data locations, and not just as many of them.
  for (size_t i = 0; i < intact.found.size(); ++i) {
    EXPECT_EQ(path_of(damaged.found[i]), path_of(intact.found[i]));
    EXPECT_EQ(damaged.found[i].data, intact.found[i].data);
  }
  EXPECT_EQ(damaged.report.used, intact.report.used);
}

// ntfsundelete -s: deleted files with a name, as (name → (inode, size)).
std::map<std::string, std::pair<std::string, uint64_t>> undelete_list(const fs::path& img) {
  test::require_tool("ntfsundelete");
  const std::string out = test::run("ntfsundelete -s " + shell_quote(img.string()));
  std::map<std::string, std::pair<std::string, uint64_t>> files;
  std::istringstream in(out);
  std::string line;
  // Inode, flags, recoverable %, date, time, size, name.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string inode, flags, pct, date, time, size, name;
    if (!(fields >> inode >> flags >> pct >> date >> time >> size)) continue;
    // Reads the rest of the line, because a file name may have spaces in it.
    std::getline(fields >> std::ws, name);
    // A heading can have enough words to get past the extraction above, so the inode must consist
    // of digits. Flags that start with F mark a file and leave folders out.
    if (inode.find_first_not_of("0123456789") != std::string::npos || flags.empty() || flags[0] != 'F') continue;
    if (name == "<none>") continue;
    // The bare name is the key, so two deleted files with the same name in different folders would
    // fall together; the names in the 128 KiB volume must stay distinct.
    files[name] = {inode, std::stoull(size)};
  }
  return files;
}

TEST(NtfsFixture, BigClustersMatchNtfsUndelete) {
  const fs::path img = volume_128k();
  const Bytes image = test::read_file(img);
  // Makes sure the image really uses the encoded form: as a signed byte 0xF8 is -8, meaning 2^8 =
  // 256 sectors, and 256 * 512 = 131072 bytes.
  ASSERT_EQ(image[13], 0xF8);
  const auto src = open_file_source(img.string());
  const Scan s = scan(src);
  EXPECT_TRUE(s.report.warnings.empty());

  const auto want = undelete_list(img);
  std::set<std::string> want_names, got_names;
  for (const auto& [name, v] : want) want_names.insert(name);
  for (const Found& f : s.found) got_names.insert(f.name);
  // Names alone are compared with ntfsundelete, whose list has no folders here. The folders are
  // checked against the fixed paths below.
  EXPECT_EQ(got_names, want_names);
  std::set<std::string> paths;
  for (const Found& f : s.found) paths.insert(path_of(f));
  EXPECT_EQ(paths, (std::set<std::string>{"D/sp.bin", "D/x.bin", "r.txt"}));

  test::TempDir out;
  for (const Found& f : s.found) {
    SCOPED_TRACE(f.name);
    const auto it = want.find(f.name);
    if (it == want.end()) continue;
    EXPECT_EQ(f.size, it->second.second);
    // ntfsundelete writes whole clusters; the file is the first size bytes.
    test::run("ntfsundelete -q -u -i " + it->second.first + " -o out.bin -d " + shell_quote(out.path().string()) +
              " " + shell_quote(img.string()));
    Bytes expected = test::read_file(out / "out.bin");
    // Removed at once, so that a failed recovery of the next file cannot leave this one's bytes to
    // be compared again.
    fs::remove(out / "out.bin");
    // Must hold before the resize, which would fill a file that is too short with zeros. For
    // D/x.bin three clusters, 393216 bytes, are cut to 300000.
    ASSERT_GE(expected.size(), f.size);
    expected.resize(f.size);
    EXPECT_TRUE(read_whole(*src, f) == expected);
  }

  // The live file's clusters, from ntfsinfo's run list, are used.
  test::require_tool("ntfsinfo");
  const std::string info = test::run("ntfsinfo -F /live.bin -v " + shell_quote(img.string()));
  // Run-list lines: VCN, LCN and length in hexadecimal.
  std::istringstream in(info);
  std::string line;
  size_t runs = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string vcn, lcn, len, extra;
    // Keeps lines of exactly three words; a fourth one rejects the line. The 0x test that follows
    // drops three-word lines of ordinary text.
    if (!(fields >> vcn >> lcn >> len) || (fields >> extra)) continue;
    if (vcn.rfind("0x", 0) != 0 || lcn.rfind("0x", 0) != 0 || len.rfind("0x", 0) != 0) continue;
    const uint64_t first = std::stoull(lcn, nullptr, 16);
    const uint64_t count = std::stoull(len, nullptr, 16);
    EXPECT_TRUE(covered(s.report.used, first * 131072, count * 131072)) << line;
    ++runs;
  }
  // Without this, output in a form the loop does not recognise would check no run at all and still
  // pass.
  EXPECT_GT(runs, 0u);
}

}  // namespace
}  // namespace zelto
