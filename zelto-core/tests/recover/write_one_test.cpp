/*
 * Tests write_recovered_file, which copies the bytes named by a Found's data location from a
 * source into a new file and returns the MD5, SHA-1 and SHA-256 of what it wrote. The helpers
 * build a Found from extents, parts or resident bytes and cut the expected bytes out of the same
 * random disk, so a written file is compared with slices of its source. Later tests put faults
 * into the source, run writers in parallel, and check existing names, file times and owners. The
 * ownership test needs root.
 */
#include "recover/write_one.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/user_files.hpp"
#include "support/faulty_source.hpp"
#include "support/packers.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The half-open range [off, off + n) of b. Nothing checks it, so off + n must not pass b.size().
Bytes write_one_slice(const Bytes& b, uint64_t off, uint64_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off), b.begin() + static_cast<std::ptrdiff_t>(off + n));
}
Bytes write_one_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The size is taken as given and not compared with the data, which lets a case state a size larger
// or smaller than what its location holds.
Found write_one_file_of(DataLoc data, uint64_t size) {
  Found f;
  f.name = "f.bin";
  f.ext = "bin";
  f.size = size;
  f.data = std::move(data);
  return f;
}
// Each extent reads as {offset, length, sparse}. A true third field stands for zeros, and its
// offset is then not used, as the sparse test below relies on.
Found write_one_with_extents(std::vector<Extent> e, uint64_t size) { return write_one_file_of(DataLoc{DataLoc::Extents{std::move(e)}}, size); }
Found write_one_with_parts(std::vector<Part> p, uint64_t size) { return write_one_file_of(DataLoc{DataLoc::Parts{std::move(p)}}, size); }
Found write_one_with_resident(Bytes b, uint64_t size) { return write_one_file_of(DataLoc{DataLoc::Resident{std::move(b)}}, size); }

// The digests of a file as the standard tools compute them.
HashDigests tool_digests(const fs::path& p) {
  auto first_word = [](const std::string& line) { return line.substr(0, line.find(' ')); };
  const std::string q = "'" + p.string() + "'";
  return {first_word(test::run("md5sum " + q)), first_word(test::run("sha1sum " + q)),
          first_word(test::run("sha256sum " + q))};
}

// Directory iteration has no fixed order, hence the sort. Dot names are listed too, so a leftover
// temporary file would show up in a comparison.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr uint64_t MiB = 1u << 20;

TEST(WriteRecoveredFile, WritesExactlyWhatTheDataLocationHolds) {
  for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) test::require_tool(tool);
  const Bytes disk = test::random_bytes(16 * MiB, 7);
  const Bytes text = test::random_bytes(300000, 9);
  const Bytes packed = test::pack(Codec::Zlib, text);
  // The compressed run goes after the 16 MiB of plain disk, so packed_at is 16 MiB and the offsets
  // of the other cases mean the same bytes in disk and in disk_with_packed.
  Bytes disk_with_packed = disk;
  const uint64_t packed_at = disk_with_packed.size();
  disk_with_packed.insert(disk_with_packed.end(), packed.begin(), packed.end());

  struct Case {
    const char* name;
    Found found;
    Bytes want;
  };
  // The size limits extents only. With runs of 2, 3 and 5 MiB and a size of 3 MiB, the first run
  // gives 2 MiB, the second its first 1 MiB and the third nothing. Resident bytes and parts are
  // written whole: 5 resident bytes stay 5 with a size of 3. In the packed part, 100 and 200000
  // pick bytes 100 to 200099 of the inflated text.
  std::vector<Case> cases = {
      {"size 0 with extents: empty file", write_one_with_extents({{4096, 8192, false}}, 0), {}},
      {"one run", write_one_with_extents({{1000, 5000, false}}, 5000), write_one_slice(disk, 1000, 5000)},
      {"runs of 10 MiB for a file of 3 MiB: the first 3 MiB only",
       write_one_with_extents({{0, 2 * MiB, false}, {5 * MiB, 3 * MiB, false}, {9 * MiB, 5 * MiB, false}}, 3 * MiB),
       write_one_cat({write_one_slice(disk, 0, 2 * MiB), write_one_slice(disk, 5 * MiB, MiB)})},
      {"runs covering less than the size: shorter file", write_one_with_extents({{100, 300, false}}, 1000),
       write_one_slice(disk, 100, 300)},
      {"several steps across runs", write_one_with_extents({{3, 2 * MiB + 5, false}, {7 * MiB, MiB + 1, false}}, 3 * MiB + 6),
       write_one_cat({write_one_slice(disk, 3, 2 * MiB + 5), write_one_slice(disk, 7 * MiB, MiB + 1)})},
      {"a large file, read ahead in blocks, across runs and a hole",
       write_one_with_extents({{MiB + 7, 6 * MiB, false}, {0, 3 * MiB, true}, {9 * MiB, 5 * MiB + 3, false}},
                              14 * MiB + 3),
       write_one_cat({write_one_slice(disk, MiB + 7, 6 * MiB), Bytes(3 * MiB, 0), write_one_slice(disk, 9 * MiB, 5 * MiB + 3)})},
      {"sparse run between runs", write_one_with_extents({{0, 10, false}, {0, 5 * MiB, true}, {20, 10, false}}, 5 * MiB + 20),
       write_one_cat({write_one_slice(disk, 0, 10), Bytes(5 * MiB, 0), write_one_slice(disk, 20, 10)})},
      {"resident bytes longer than the size: all of them", write_one_with_resident({1, 2, 3, 4, 5}, 3), {1, 2, 3, 4, 5}},
      {"resident bytes shorter than the size", write_one_with_resident({1, 2}, 10), {1, 2}},
      {"pieces of every kind, whatever the size says",
       write_one_with_parts({Part{Part::Bytes{{9, 8, 7}}}, Part{Part::Run{2 * MiB, MiB + 3}}, Part{Part::Zeros{2 * MiB + 1}},
                   Part{Packed{packed_at, packed.size(), text.size(), 100, 200000, Codec::Zlib}}},
                  10),
       write_one_cat({Bytes{9, 8, 7}, write_one_slice(disk, 2 * MiB, MiB + 3), Bytes(2 * MiB + 1, 0), write_one_slice(text, 100, 200000)})},
      {"pieces adding up to less than the size", write_one_with_parts({Part{Part::Run{5, 50}}}, 1000), write_one_slice(disk, 5, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    MemorySource source(disk_with_packed);
    const fs::path out = dir / "sub/dir/out.bin";
    HashDigests d = write_recovered_file(source, c.found, out);
    EXPECT_EQ(test::read_file(out), c.want);
    // Checked against the system's own tools reading the file back, so a mistake in the project's
    // hasher cannot agree with itself. The lengths that follow are hexadecimal digits: 128, 160
    // and 256 bits at four bits each.
    EXPECT_EQ(d, tool_digests(out));
    EXPECT_EQ(d.md5.size(), 32u);
    EXPECT_EQ(d.sha1.size(), 40u);
    EXPECT_EQ(d.sha256.size(), 64u);
    // Only the final file is left in its folder.
    EXPECT_EQ(listing(dir / "sub/dir"), std::vector<std::string>{"out.bin"});
  }
}

TEST(WriteRecoveredFile, SparseRunsAndZerosReadNothing) {
  test::FaultySource source(Bytes(64, 1));
  // Each byte of the 64-byte source fails, so a single read would surface as an error. The sparse
  // run claims 5 MiB from offset 0, far past the source's end, and still succeeds because zeros
  // need no source.
  source.fail_range(0, 64);
  test::TempDir dir;
  Found f = write_one_with_parts({Part{Part::Zeros{3 * MiB}}}, 3 * MiB);
  write_recovered_file(source, f, dir / "z");
  write_recovered_file(source, write_one_with_extents({{0, 5 * MiB, true}}, 5 * MiB), dir / "s");
  EXPECT_EQ(source.reads(), 0u);
  EXPECT_EQ(fs::file_size(dir / "s"), 5 * MiB);
  EXPECT_EQ(test::read_file(dir / "z"), Bytes(3 * MiB, 0));
}

TEST(WriteRecoveredFile, ShortReadsAreContinued) {
  test::FaultySource source(test::random_bytes(3 * MiB, 3));
  // With at most 1000 bytes a call, the 2 MiB run needs at least 2098 reads. Taking a short read
  // for the end of the data would leave a 1000-byte file.
  source.cap_per_read(1000);
  test::TempDir dir;
  write_recovered_file(source, write_one_with_extents({{17, 2 * MiB, false}}, 2 * MiB), dir / "x");
  EXPECT_EQ(test::read_file(dir / "x"), write_one_slice(source.data(), 17, 2 * MiB));
}

// Failures leave nothing under the final name and no temporary file behind.
TEST(WriteRecoveredFile, FailuresLeaveNoFileBehind) {
  const Bytes disk = test::random_bytes(4 * MiB, 5);
  struct Case {
    const char* name;
    Found found;
    std::function<void(test::FaultySource&)> spoil;
    std::string error;
  };
  // The disk is 4 MiB, so a run of 2 MiB from 3 MiB crosses its end by 1 MiB, and 20 bytes from 4
  // MiB - 10 cross it by 10. In the deep read error the size comes to 3 + 5 = 8 MiB, also beyond
  // the disk, but the bad byte at 3 MiB + 5 is met first and its error is the one reported.
  std::vector<Case> cases = {
      {"run past the source's end", write_one_with_extents({{3 * MiB, 2 * MiB, false}}, 2 * MiB), nullptr,
       "leitura além do fim da origem"},
      {"a large file running past the source's end", write_one_with_extents({{0, 10 * MiB, false}}, 10 * MiB), nullptr,
       "leitura além do fim da origem"},
      {"a read error deep in a large file", write_one_with_extents({{0, 12 * MiB, false}}, 3 * MiB + 10 * MiB / 2),
       [](test::FaultySource& s) { s.fail_range(3 * MiB + 5, 1); }, "erro de E/S: Input/output error (os error 5)"},
      {"piece past the source's end", write_one_with_parts({Part{Part::Run{4 * MiB - 10, 20}}}, 20), nullptr,
       "leitura além do fim da origem"},
      {"read error in the second step", write_one_with_extents({{0, 3 * MiB, false}}, 3 * MiB),
       [](test::FaultySource& s) { s.fail_range(MiB + 5, 1); }, "erro de E/S: Input/output error (os error 5)"},
      {"packed run that does not inflate", write_one_with_parts({Part{Packed{0, 100, 1000, 0, 1000, Codec::Zlib}}}, 1000),
       nullptr, "erro de E/S: extensão comprimida ilegível (zlib)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultySource source(disk);
    if (c.spoil) c.spoil(source);
    test::TempDir dir;
    EXPECT_EQ(test::error_of([&] { write_recovered_file(source, c.found, dir / "out.jpg"); }), c.error);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
    // A failure in the middle of a file leaves nothing behind for the next
    // file this thread writes.
    MemorySource good(disk);
    HashDigests d = write_recovered_file(good, write_one_with_extents({{5, 3 * MiB, false}}, 3 * MiB), dir / "next");
    HashDigests want;
    {
      MultiHasher h;
      h.update(write_one_slice(disk, 5, 3 * MiB));
      want = h.finish();
    }
    EXPECT_EQ(d, want);
  }
}

// Each thread keeps its own buffers and hashing helpers: threads writing at
// once, with failures in between, still hash exactly their own bytes.
TEST(WriteRecoveredFileConcurrency, ThreadsWriteSideBySide) {
  const Bytes disk = test::random_bytes(8 * MiB, 21);
  test::FaultySource source(disk);
  // The bad byte lies outside the good copies: the highest of them starts at 11 × 300000 = 3300000
  // and ends at 5397159, below 6 MiB. The failing copies run from 6 MiB to 8 MiB and so meet it.
  source.fail_range(7 * MiB + 100, 1);
  test::TempDir dir;
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each thread writes to its own slot without a lock;
  // growing the outer vectors meanwhile would move the slots.
  std::vector<std::vector<HashDigests>> got(4);
  std::vector<std::string> errors(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const uint64_t at = static_cast<uint64_t>(t * 3 + i) * 300000;
        got[static_cast<size_t>(t)].push_back(write_recovered_file(
            source, write_one_with_extents({{at, 2 * MiB + 7, false}}, 2 * MiB + 7),
            dir / ("t" + std::to_string(t) + "-" + std::to_string(i))));
        errors[static_cast<size_t>(t)] = test::error_of([&] {
          write_recovered_file(source, write_one_with_extents({{6 * MiB, 2 * MiB, false}}, 2 * MiB),
                               dir / ("bad" + std::to_string(t) + "-" + std::to_string(i)));
        });
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i) {
      MultiHasher h;
      h.update(write_one_slice(disk, static_cast<uint64_t>(t * 3 + i) * 300000, 2 * MiB + 7));
      EXPECT_EQ(got[static_cast<size_t>(t)][static_cast<size_t>(i)], h.finish());
      EXPECT_EQ(errors[static_cast<size_t>(t)], "erro de E/S: Input/output error (os error 5)");
    }
}

TEST(WriteRecoveredFile, NeverWritesOverWhatIsThere) {
  MemorySource source(test::random_bytes(1000, 1));
  test::TempDir dir;
  test::write_file(dir / "taken", Bytes{1, 2, 3});
  // The link's target does not exist, so a check that follows links would call the name free. A
  // write through it would create nowhere, which is looked for below.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  Found f = write_one_with_extents({{0, 1000, false}}, 1000);
  const std::string exists = "erro de E/S: File exists (os error 17)";
  for (const char* name : {"taken", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::error_of([&] { write_recovered_file(source, f, dir / name); }), exists);
  }
  EXPECT_EQ(test::read_file(dir / "taken"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"dangling", "folder", "taken"}));
  // The length of 3 keeps the NUL inside the string. Passed on as a C string, the path would
  // shrink to a, so the expected answer is a refusal and not a file of that name.
  EXPECT_EQ(test::error_of([&] { write_recovered_file(source, f, std::string("a\0b", 3)); }),
            "erro de E/S: Invalid argument (os error 22)");
}

TEST(WriteRecoveredFile, ModificationTime) {
  MemorySource source(Bytes(10, 1));
  struct Case {
    const char* name;
    std::optional<int64_t> modified;
    bool kept;  // the file keeps the time of writing
  };
  // Zero and negative times count as no time at all, so those files keep the time of writing; of
  // these cases, the positive value alone is stamped on the file.
  const Case cases[] = {
      {"none", std::nullopt, true}, {"zero", 0, true}, {"negative", -5, true}, {"one billion", 1000000000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Found f = write_one_with_extents({{0, 10, false}}, 10);
    f.modified = c.modified;
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    write_recovered_file(source, f, dir / "f");
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    if (c.kept) {
      EXPECT_GE(st.st_mtim.tv_sec, before - 1);
    } else {
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
      EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    }
    EXPECT_GE(st.st_atim.tv_sec, before - 1);  // the access time is left alone
  }
}

// Root writing for a user: the file and the folders it made are theirs, and
// a link the user planted on the way is not followed.
TEST(WriteRecoveredFile, FilesBelongToTheInvokingUser) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root (as CI does): it checks ownership";
  test::TempDir dir;
  test::write_file(dir / "passwd", [] {
    std::string s = "root:x:0:0:root:/root:/bin/sh\ntester:x:12345:23456:T:/home/tester:/bin/sh\n";
    return Bytes(s.begin(), s.end());
  }());
  // The variables give just the user id. The group 23456 appears nowhere but in the passwd file
  // above, so finding it on the files shows that the user was looked up there.
  Environment env({{"SUDO_UID", "12345"}}, 0, dir / "passwd");
  MemorySource source(Bytes(100, 4));
  Found f = write_one_with_extents({{0, 100, false}}, 100);
  write_recovered_file(source, f, dir / "out/a/f.bin", env);
  for (const char* p : {"out", "out/a", "out/a/f.bin"}) {
    SCOPED_TRACE(p);
    struct stat st;
    ASSERT_EQ(::lstat((dir / p).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "out/planted");
  ASSERT_EQ(::lchown((dir / "out/planted").c_str(), 12345, 23456), 0);
  // Error 40 is ELOOP, which Linux gives for a symbolic link met where following links is refused.
  // The link is in the middle of the path, so guarding the last name alone would not be enough.
  EXPECT_EQ(test::error_of([&] { write_recovered_file(source, f, dir / "out/planted/f.bin", env); }),
            "erro de E/S: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(listing(dir / "elsewhere"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelto
