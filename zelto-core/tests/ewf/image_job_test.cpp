// The raw writer, the imaging map file and the choice of writer and names:
// images compared with sha256sum of the source, unreadable sectors from a
// fault-injecting source, ownership handed to the invoking user, and a link
// planted at the map's name.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "error/core_error.hpp"
#include "ewf/image_job.hpp"
#include "source/block_pass.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// Returns the digest a command-line tool prints for a file. These tools print the digest, a space
// and then the name, so the output is cut at its first space; with no space at all the whole
// output comes back. The single quotes keep a path with spaces in one piece, so the path itself
// must hold no single quote.
std::string sum_of(const std::string& tool, const fs::path& p) {
  const std::string out = test::run(tool + " '" + p.string() + "'");
  return out.substr(0, out.find(' '));
}

TEST(RawImage, CopyEqualsTheSourceAndItsDigests) {
  test::TempDir dir;
  // One byte past a full block, so the copy needs a second, one-byte block and the end of a partly
  // filled buffer is covered too.
  const Bytes src = test::random_bytes(MiB + 1, 8);
  test::write_file(dir / "src.bin", src);
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  const ImageResult r = write_raw_image(std::make_shared<MemorySource>(src), (dir / "disk.img").string(), nullptr,
                                        [&](uint64_t d, uint64_t t) { reports.emplace_back(d, t); });
  // Progress is told after each block as (bytes done, total): 1048576 of 1048577, then 1048577 of
  // 1048577. The last report must reach the total.
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{MiB, MiB + 1}, {MiB + 1, MiB + 1}}));
  EXPECT_EQ(r.sha256, sum_of("sha256sum", dir / "src.bin"));
  EXPECT_EQ(r.md5, sum_of("md5sum", dir / "src.bin"));
  EXPECT_EQ(r.sha1, sum_of("sha1sum", dir / "src.bin"));
  // The digests above come from the source; this one is taken from the written file, so equality
  // ties the bytes on disk to the result as well as to the source.
  EXPECT_EQ(sum_of("sha256sum", dir / "disk.img"), r.sha256);
  EXPECT_EQ(test::read_text(dir / "disk.map.json"), image_result_to_json(r));
}

// A stop after the third block keeps three blocks, and digests of exactly
// those bytes, whether the helper threads run or never get a core.
TEST(RawImage, AStopKeepsTheDigestsOfTheBytesCopied) {
  const Bytes src = test::random_bytes(10 * MiB + 7, 9);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "helpers held" : "helpers free");
    test::TempDir dir;
    // Counts how often the writer asks whether to stop. Calls 1, 2 and 3 answer no and the fourth
    // answers yes, and as the question comes before each 1 MiB block, exactly 3 MiB are copied.
    int asked = 0;
    hold_helper_threads(held);
    const ImageResult r = write_raw_image(std::make_shared<MemorySource>(src), (dir / "part.img").string(),
                                          [&] { return ++asked > 3; }, nullptr);
    // The hold is set apart from the call and must be lifted again, or the work that follows would
    // still run with the helpers held.
    hold_helper_threads(false);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.bytes, 3 * MiB);
    EXPECT_EQ(fs::file_size(dir / "part.img"), 3 * MiB);
    EXPECT_TRUE(test::read_file(dir / "part.img") == Bytes(src.begin(), src.begin() + 3 * MiB));
    EXPECT_EQ(r.md5, sum_of("md5sum", dir / "part.img"));
    EXPECT_EQ(r.sha1, sum_of("sha1sum", dir / "part.img"));
    EXPECT_EQ(r.sha256, sum_of("sha256sum", dir / "part.img"));
  }
}

TEST(RawImage, UnreadableSectorsAreZerosListedInTheMap) {
  test::TempDir dir;
  Bytes data = test::random_bytes(8192, 1);
  auto src = std::make_shared<test::FaultySource>(data);
  // The first two ranges touch (1024 + 512 = 1536) and must come back as one entry of 1024 bytes;
  // the one at 4096 stands apart and keeps its own entry.
  src->fail_range(1024, 512).fail_range(1536, 512).fail_range(4096, 512);
  const ImageResult r = write_raw_image(src, (dir / "bad.img").string(), nullptr, nullptr);
  EXPECT_EQ(r.bad_ranges, (ByteRanges{{1024, 1024}, {4096, 512}}));
  // Turns the source bytes into the expected image: the copy is done by now, so zeroing the bad
  // ranges here changes only what the file is compared with.
  for (auto [at, len] : r.bad_ranges) std::fill(data.begin() + at, data.begin() + at + len, 0);
  EXPECT_TRUE(test::read_file(dir / "bad.img") == data);
  const fs::path img = dir / "bad.img";
  // The map's text is spelled out in full, so key order, indentation and the lack of a final
  // newline are all fixed. The digests are those of the image, with zeros in the bad ranges, not
  // those of the source.
  const std::string golden = "{\n  \"bytes\": 8192,\n  \"sha256\": \"" + sum_of("sha256sum", img) + "\",\n  \"md5\": \"" +
                             sum_of("md5sum", img) + "\",\n  \"sha1\": \"" + sum_of("sha1sum", img) +
                             "\",\n  \"bad_ranges\": [\n    [\n      1024,\n      1024\n    ],\n    [\n      4096,\n"
                             "      512\n    ]\n  ],\n  \"cancelled\": false\n}";
  EXPECT_EQ(test::read_text(dir / "bad.map.json"), golden);
}

TEST(RawImage, EdgeCases) {
  test::TempDir dir;
  // Empty source: empty image, bytes 0, the digests of nothing, no ranges.
  const ImageResult empty = write_raw_image(std::make_shared<MemorySource>(Bytes{}), (dir / "e.img").string(),
                                            nullptr, nullptr);
  EXPECT_EQ(fs::file_size(dir / "e.img"), 0u);
  // The well-known SHA-256 of zero bytes.
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(test::read_text(dir / "e.map.json").find("\"bad_ranges\": []"), std::string::npos);
  // A stop before the first block: empty image, cancelled.
  const ImageResult stopped = write_raw_image(std::make_shared<MemorySource>(Bytes(5000, 3)),
                                              (dir / "s.img").string(), [] { return true; }, nullptr);
  // The stop is asked for before anything is copied, so none of the 5000 bytes arrive, yet the
  // image and its map are both still created.
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.bytes, 0u);
  EXPECT_EQ(fs::file_size(dir / "s.img"), 0u);
  EXPECT_NE(test::read_text(dir / "s.map.json").find("\"cancelled\": true"), std::string::npos);
  // An existing destination is never opened.
  test::write_text(dir / "old.img", "keep me");
  const std::string err = test::error_of(
      [&] { write_raw_image(std::make_shared<MemorySource>(Bytes(10)), (dir / "old.img").string(), nullptr, nullptr); });
  // rfind with position 0 matches only at the start of the text. The system's own reason sits
  // between this prefix and the closing hint.
  EXPECT_EQ(err.rfind("não foi possível criar " + (dir / "old.img").string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("(o arquivo não pode existir)"), std::string::npos) << err;
  EXPECT_EQ(test::read_text(dir / "old.img"), "keep me");
  // A refused image must leave no map behind, which would describe a copy that was never made.
  EXPECT_FALSE(fs::exists(dir / "old.map.json"));
}

TEST(RawImage, LinkAtTheImageNameIsNotFollowed) {
  test::TempDir dir;
  test::write_text(dir / "target", "victim");
  fs::create_symlink(dir / "target", dir / "l.img");
  // Any error will do here, since error_of gives an empty string when nothing is thrown. What
  // matters is that the link's target keeps its text.
  EXPECT_NE(test::error_of([&] {
              write_raw_image(std::make_shared<MemorySource>(Bytes(10, 1)), (dir / "l.img").string(), nullptr, nullptr);
            }),
            "");
  EXPECT_EQ(test::read_text(dir / "target"), "victim");
}

TEST(RawImage, LinkPlantedAtTheMapNameIsReplacedNotWrittenThrough) {
  test::TempDir dir;
  test::write_text(dir / "target", "victim");
  fs::create_symlink(dir / "target", dir / "p.map.json");
  write_raw_image(std::make_shared<MemorySource>(Bytes(10, 1)), (dir / "p.img").string(), nullptr, nullptr);
  EXPECT_EQ(test::read_text(dir / "target"), "victim");
  // is_symlink looks at the name itself and not at what it points to, so this shows that a regular
  // file took the link's place. Unlike the image name, a taken map name is no error.
  EXPECT_FALSE(fs::is_symlink(dir / "p.map.json"));
  EXPECT_NE(test::read_text(dir / "p.map.json").find("\"bytes\": 10"), std::string::npos);
}

// Sets SUDO_UID for the test's length, as a run through sudo would.
struct SudoUid {
  explicit SudoUid(const char* uid) { setenv("SUDO_UID", uid, 1); }
  // Runs on every way out of the test, including the early return of a failed ASSERT, so the
  // variable does not leak into later tests.
  ~SudoUid() { unsetenv("SUDO_UID"); }
};

TEST(ImageJob, EverythingCreatedBelongsToTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  test::TempDir dir;
  SudoUid sudo("65534");
  const Bytes src = test::random_bytes(300000, 2);
  for (const char* format : {"raw", "e01"}) {
    // Neither of the two parent directories exists yet, so the job has to create both, and both
    // must be handed over along with the files.
    const fs::path dest = dir / format / "new" / "disk.img";
    ImageFormat f;
    if (std::string(format) == "e01") f.v = ImageFormat::E01{};
    run_image_job(std::make_shared<MemorySource>(src), dest.string(), f, nullptr, nullptr);
    for (const fs::path& p : {dir / format, dir / format / "new"}) {
      struct stat st {};
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, 65534u) << p;
    }
    // Walks the directory instead of naming files, so the image, its segments and the map are
    // covered whatever the format calls them.
    for (const auto& e : fs::directory_iterator(dir / format / "new")) {
      struct stat st {};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << e.path();
    }
  }
}

struct NameCase {
  const char* dest;
  const char* kind;
  const char* base;  // where the writer puts its files
  const char* map;
};

TEST(ImageJob, DestinationNames) {
  // Raw keeps the name as given. E01 drops only its own extension, in either case, so disk.img
  // stays whole. AFF4 keeps its own extension or replaces another. A name such as .aff4 is all
  // stem, so it gains an extension instead of losing one.
  const NameCase cases[] = {
      {"/x/disk.img", "raw", "/x/disk.img", "/x/disk.map.json"},
      {"/x/disk", "raw", "/x/disk", "/x/disk.map.json"},
      {"/x/disk.e01", "e01", "/x/disk", "/x/disk.map.json"},
      {"/x/disk.E01", "e01", "/x/disk", "/x/disk.map.json"},
      {"/x/disk.img", "e01", "/x/disk.img", "/x/disk.map.json"},
      {"/x/disk.img", "aff4", "/x/disk.aff4", "/x/disk.map.json"},
      {"/x/disk.AFF4", "aff4", "/x/disk.AFF4", "/x/disk.map.json"},
      {"/x/disk", "aff4", "/x/disk.aff4", "/x/disk.map.json"},
      {"/x/.aff4", "aff4", "/x/.aff4.aff4", "/x/.aff4.map.json"},
      {"/x/..", "raw", "/x/..", "/x/...map.json"},
  };
  for (const NameCase& c : cases) {
    ImageFormat f;
    if (std::string(c.kind) == "e01") f.v = ImageFormat::E01{};
    if (std::string(c.kind) == "aff4") f.v = ImageFormat::Aff4{};
    const std::string base = image_base_path(c.dest, f);
    EXPECT_EQ(base, c.base) << c.dest << " " << c.kind;
    // The map's name comes from the base, not from the destination: /x/.aff4 first becomes
    // /x/.aff4.aff4, and dropping the last extension then gives /x/.aff4.map.json.
    EXPECT_EQ(image_map_path(base), c.map) << c.dest << " " << c.kind;
  }
}

// Every format says "(o arquivo não pode existir)" only where the name is
// taken: a destination under a regular file, or where the file system takes
// no new files, fails with the system's reason alone.
TEST(ImageJob, OnlyATakenNameSaysTheFileMustNotExist) {
  test::TempDir dir;
  test::write_text(dir / "taken.img", "x");
  test::write_text(dir / "taken.E01", "x");
  test::write_text(dir / "taken.aff4", "x");
  test::write_text(dir / "file", "x");
  struct Case {
    const char* kind;
    std::string dest;
    // Differs from dest for E01, where the writer adds the segment extension: taken becomes
    // taken.E01, and the error names that file.
    std::string created;  // the file the writer tried to make
    std::string reason;
  };
  // The numbers are Linux errno values: EEXIST 17, ENOTDIR 20 and ENOENT 2.
  const std::string exists = ": File exists (os error 17) (o arquivo não pode existir)";
  const std::string not_dir = ": Not a directory (os error 20)";
  const std::string proc = ": No such file or directory (os error 2)";
  const Case cases[] = {
      {"raw", (dir / "taken.img").string(), (dir / "taken.img").string(), exists},
      {"e01", (dir / "taken").string(), (dir / "taken.E01").string(), exists},
      {"aff4", (dir / "taken.aff4").string(), (dir / "taken.aff4").string(), exists},
      {"raw", (dir / "file/a.img").string(), (dir / "file/a.img").string(), not_dir},
      {"e01", (dir / "file/a").string(), (dir / "file/a.E01").string(), not_dir},
      {"aff4", (dir / "file/a.aff4").string(), (dir / "file/a.aff4").string(), not_dir},
      // /proc takes no new files: the kernel answers ENOENT for the name.
      {"raw", "/proc/zelto-nao-existe.img", "/proc/zelto-nao-existe.img", proc},
  };
  for (const Case& c : cases) {
    ImageFormat f;
    if (std::string(c.kind) == "e01") f.v = ImageFormat::E01{};
    if (std::string(c.kind) == "aff4") f.v = ImageFormat::Aff4{};
    // Compares the whole text, so a hint added to the wrong reason fails as surely as one left
    // out.
    EXPECT_EQ(test::error_of([&] { run_image_job(std::make_shared<MemorySource>(Bytes(4096, 1)), c.dest, f, nullptr, nullptr); }),
              "não foi possível criar " + c.created + c.reason)
        << c.kind << " " << c.dest;
  }
  EXPECT_EQ(test::read_text(dir / "taken.img"), "x");
}

TEST(ImageJob, E01DestinationWritesTheSetAndItsMap) {
  test::TempDir dir;
  ImageFormat f;
  // Random bytes hardly compress, so 3 MiB cannot fit in one segment of 1 MiB and a second file
  // must appear.
  f.v = ImageFormat::E01{.segment_mib = 1, .compression = 1};
  const Bytes src = test::random_bytes(3 * MiB, 5);
  const ImageResult r =
      run_image_job(std::make_shared<MemorySource>(src), (dir / "disk.e01").string(), f, nullptr, nullptr);
  // The destination was given as .e01, but the segments are named from the base with an upper-case
  // extension.
  EXPECT_TRUE(fs::exists(dir / "disk.E01"));
  EXPECT_TRUE(fs::exists(dir / "disk.E02"));
  // The set has one map, named from the base and not from a segment.
  EXPECT_EQ(test::read_text(dir / "disk.map.json"), image_result_to_json(r));
}

}  // namespace
}  // namespace zelto
