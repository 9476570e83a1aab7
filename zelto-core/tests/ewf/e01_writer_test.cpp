// The E01 writer checked by ewf-tools (ewfverify, ewfinfo, ewfexport) and by
// our own reader, plus the edges of its layout, its handling of unreadable
// sectors and stops, and that the compressing threads do not change a byte.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "error/core_error.hpp"
#include "ewf/e01_writer.hpp"
#include "ewf/reader.hpp"
#include "ewf/segment.hpp"
#include "open/open.hpp"
#include "source/block_pass.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// Random stretches (incompressible chunks) between runs of text and zeros.
Bytes mixed_bytes(size_t n, uint64_t seed) {
  // Text covers the first half MiB of each 1.5 MiB step, leaving 1 MiB of random bytes after it.
  // The pattern is 15 characters long, hence i % 15.
  Bytes b = test::random_bytes(n, seed);
  for (size_t at = 0; at < n; at += 3 * MiB / 2)
    for (size_t i = at; i < std::min(n, at + MiB / 2); ++i) b[i] = static_cast<uint8_t>("zelto evidence "[i % 15]);
  // Runs last, so the zeros replace whatever text or random bytes lay there. With n = 12 MiB they
  // cover 6 to 7 MiB.
  for (size_t i = n / 2; i < std::min(n, n / 2 + MiB); ++i) b[i] = 0;
  return b;
}

E01Params params(uint32_t compression) {
  E01Params p;
  // The tab here, and the newline and carriage return in the values below, are the characters that
  // would break a header made of tab-separated lines. The writer must turn each into one space, so
  // the tests look for "caso 42" and "disco do suspeito".
  p.case_number = "caso\t42";
  p.description = "disco do\nsuspeito";
  p.evidence_number = "ev-7";
  p.examiner = "Ana\r";
  p.notes = "nota";
  p.compression = compression;
  // A fixed time keeps the date fields equal between runs whose files are compared byte for byte.
  p.acquired = 1700000000;
  return p;
}

std::vector<fs::path> set_files(const fs::path& dir) {
  std::vector<fs::path> out;
  // Leaves out the .json map written beside the segments, but returns any other file in the
  // folder, including a source copy a test has put there.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() != ".json") out.push_back(e.path());
  // Directory order is unspecified. Sorting puts E01, E02 and so on in sequence, so two sets can
  // be compared index by index.
  std::sort(out.begin(), out.end());
  return out;
}

SourcePtr reread(const fs::path& e01) {
  return std::make_shared<EwfSource>(read_ewf_layout(find_ewf_segments(e01.string())));
}

// One set per compression level, each checked by all three tools.
class E01Tools : public ::testing::TestWithParam<uint32_t> {};

TEST_P(E01Tools, SetPassesEwfToolsAndReadsBack) {
  test::require_tool("ewfverify");
  test::require_tool("ewfinfo");
  test::require_tool("ewfexport");
  const Bytes src = mixed_bytes(12 * MiB, 11);
  test::TempDir dir;
  test::write_file(dir / "src.raw", src);
  E01Params p = params(GetParam());
  // About 7.5 MiB of the source is random and does not shrink, so 1 MiB segments force a second
  // file even at level 9.
  p.segment_size = MiB;
  const ImageResult r =
      write_e01_image(std::make_shared<MemorySource>(src), (dir / "img").string(), p, nullptr, nullptr);
  const std::string sum = test::run("sha256sum '" + (dir / "src.raw").string() + "'").substr(0, 64);
  EXPECT_EQ(r.sha256, sum);
  EXPECT_EQ(r.bytes, src.size());
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(fs::exists(dir / "img.E02"));
  // The source copy lies in the same folder and is 12 MiB long, so it has to be skipped in the
  // size check.
  for (const fs::path& f : set_files(dir.path()))
    if (f.filename() != "src.raw") EXPECT_LE(fs::file_size(f), MiB) << f;

  const std::string e01 = (dir / "img.E01").string();
  const std::string verify = test::run("ewfverify -q '" + e01 + "' 2>&1");
  EXPECT_NE(verify.find("SUCCESS"), std::string::npos) << verify;
  const std::string info = test::run("ewfinfo '" + e01 + "' 2>&1");
  for (const char* text : {"caso 42", "disco do suspeito", "ev-7", "Ana ", "nota"})
    EXPECT_NE(info.find(text), std::string::npos) << text << "\n" << info;
  const std::string md5 = test::run("md5sum '" + (dir / "src.raw").string() + "'").substr(0, 32);
  EXPECT_EQ(r.md5, md5);
  EXPECT_NE(info.find(md5), std::string::npos) << info;

  // ewfexport's standard output is the media, then its status line.
  const std::string exported = test::run("ewfexport -u -q -t - -f raw '" + e01 + "' 2>/dev/null | cat");
  // Stops the test on a short export, since the memcmp below reads src.size() bytes from it.
  ASSERT_GE(exported.size(), src.size());
  EXPECT_EQ(std::memcmp(src.data(), exported.data(), src.size()), 0);
  EXPECT_EQ(exported.substr(src.size()), "ewfexport: SUCCESS\n");

  SourcePtr back = reread(e01);
  // The sizes match exactly because 12 MiB is a whole number of 512-byte sectors; a source ending
  // inside a sector reads back longer.
  ASSERT_EQ(back->size(), src.size());
  EXPECT_EQ(read_exact_range(*back, 0, src.size()), src);
}
INSTANTIATE_TEST_SUITE_P(Levels, E01Tools, ::testing::Values(0u, 1u, 9u));

TEST(E01Writer, EightThreadsWriteWhatOneWrites) {
  const Bytes src = mixed_bytes(20 * MiB + 777, 3);
  auto write = [&](unsigned threads, const fs::path& dir) {
    E01Params p = params(6);
    p.threads = threads;
    p.segment_size = 3 * MiB;
    write_e01_image(std::make_shared<MemorySource>(src), (dir / "img").string(), p, nullptr, nullptr);
  };
  test::TempDir one, eight;
  write(1, one.path());
  write(8, eight.path());
  const auto a = set_files(one.path()), b = set_files(eight.path());
  ASSERT_EQ(a.size(), b.size());
  // Guards against a comparison of too little: with some 12.5 MiB of random data and 3 MiB
  // segments, the set has to span several files.
  ASSERT_GE(a.size(), 4u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].filename(), b[i].filename());
    EXPECT_TRUE(test::read_file(a[i]) == test::read_file(b[i])) << a[i];
  }
  // The map must match too, so nothing that differs between the runs, such as the thread count or
  // the output folder, may be written into it.
  EXPECT_EQ(test::read_text(one / "img.map.json"), test::read_text(eight / "img.map.json"));
}

// Helper threads that never get a core (a machine with none to spare): the
// calling thread reads, hashes and compresses everything itself, and the set
// is the one free helpers write.
TEST(E01Writer, HelpersThatNeverRunLeaveTheSameSet) {
  const Bytes src = mixed_bytes(6 * MiB + 777, 5);
  auto write = [&](bool held, const fs::path& dir) {
    E01Params p = params(1);
    p.threads = 4;
    p.segment_size = 2 * MiB;
    hold_helper_threads(held);
    const ImageResult r =
        write_e01_image(std::make_shared<MemorySource>(src), (dir / "img").string(), p, nullptr, nullptr);
    // The hold outlasts the write call, so it is lifted here; otherwise the second write and later
    // tests would run without helpers as well.
    hold_helper_threads(false);
    return r;
  };
  test::TempDir held, free;
  const ImageResult r = write(true, held.path());
  write(false, free.path());
  const auto a = set_files(held.path()), b = set_files(free.path());
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(test::read_file(a[i]) == test::read_file(b[i])) << a[i];
  EXPECT_EQ(test::read_text(held / "img.map.json"), test::read_text(free / "img.map.json"));
  // Written only after set_files has listed the folder, because that function would count src.bin
  // as part of the set.
  test::write_file(held / "src.bin", src);
  EXPECT_EQ(r.sha256, test::run("sha256sum '" + (held / "src.bin").string() + "'").substr(0, 64));
}

// Looks up a case field by its header key, such as "e" for the examiner. A missing key gives a
// visible marker, so a failed comparison tells it apart from an empty value.
std::string case_value(const EwfSource& src, const std::string& key) {
  for (const auto& [k, v] : src.case_info())
    if (k == key) return v;
  return "(ausente)";
}

// Names that are not ASCII: the field's readers take "header2" as UTF-16LE
// and "header" in an 8-bit code page. ewfinfo (which reads header2) must show
// them exactly, and our reader must read them from either section, and from
// a set ewfacquire wrote.
TEST(E01Writer, CaseTextsThatAreNotAsciiReadBackExactly) {
  test::require_tool("ewfinfo");
  test::require_tool("ewfacquire");
  const Bytes src = test::random_bytes(140 * 512, 21);
  test::TempDir dir;
  test::write_file(dir / "src.raw", src);
  E01Params p = params(1);
  p.examiner = "Zé Ñandú";
  p.case_number = "caso € 7";
  p.notes = "日本";  // not in Windows-1252: "??" in header, exact in header2
  write_e01_image(std::make_shared<MemorySource>(src), (dir / "ours").string(), p, nullptr, nullptr);
  const std::string info = test::run("ewfinfo '" + (dir / "ours.E01").string() + "' 2>&1");
  // The surrounding tab and newline make the match cover the whole printed value, so extra or
  // replaced characters at either end fail.
  for (const char* text : {"\tZé Ñandú\n", "\tcaso € 7\n", "\t日本\n"})
    EXPECT_NE(info.find(text), std::string::npos) << text << "\n" << info;

  // The same set with its header2 section renamed: only header is left.
  Bytes only_header = test::read_file(dir / "ours.E01");
  // Changes one byte of the first match, the type name in the section's descriptor. The file keeps
  // its length, so the stored offsets still point to the right places.
  for (size_t at = 0; at + 7 < only_header.size(); ++at)
    if (std::memcmp(&only_header[at], "header2", 7) == 0) {
      only_header[at] = 'x';
      break;
    }
  test::write_file(dir / "header.E01", only_header);
  test::run("ewfacquire -u -q -e 'Zé Ñandú' -C 'caso € 7' -N '日本' -t '" + (dir / "tool").string() + "' '" +
            (dir / "src.raw").string() + "' >/dev/null 2>&1");
  struct Case {
    const char* file;
    const char* notes;
  } cases[] = {{"ours.E01", "日本"}, {"header.E01", "??"}, {"tool.E01", "日本"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The cast proves that the file was recognised as an EWF set and not opened as raw bytes.
    auto back = std::dynamic_pointer_cast<const EwfSource>(open_source((dir / c.file).string()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(case_value(*back, "e"), "Zé Ñandú");
    EXPECT_EQ(case_value(*back, "c"), "caso € 7");
    EXPECT_EQ(case_value(*back, "t"), c.notes);
    EXPECT_EQ(read_range(*back, 0, src.size()), src);
  }
}

TEST(E01Writer, EmptySourceGivesAClosedSetWithoutTable) {
  test::TempDir dir;
  const ImageResult r = write_e01_image(std::make_shared<MemorySource>(Bytes{}), (dir / "e").string(), params(1),
                                        nullptr, nullptr);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.sha256, test::sha256_hex(ByteSpan{}));
  const Bytes f = test::read_file(dir / "e.E01");
  // Walk the descriptors: header, header2, volume, hash, digest, done.
  std::vector<std::string> types;
  uint64_t off = ewf::kE01FileHeader;
  // A descriptor takes 76 bytes: a type name of up to 16, then the offset of the next section. The
  // limit of ten steps ends the walk even if the offsets form a loop.
  for (int i = 0; i < 10 && off + 76 <= f.size(); ++i) {
    types.emplace_back(reinterpret_cast<const char*>(&f[off]), strnlen(reinterpret_cast<const char*>(&f[off]), 16));
    uint64_t next = 0;
    // Reads the offset as little-endian by folding in the highest byte first: bytes 0d 01 followed
    // by zeros give 0x010d, which is 269.
    for (int k = 7; k >= 0; --k) next = next << 8 | f[off + 16 + k];
    // The last section points to itself. Leaving off unchanged here lets the check below show that
    // its descriptor ends the file.
    if (next == off) break;
    off = next;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"header", "header2", "volume", "hash", "digest", "done"}));
  EXPECT_EQ(off + 76, f.size());
  // The set is closed properly, yet our reader refuses it, because without chunks there is no
  // table to read.
  EXPECT_EQ(test::error_of([&] { reread(dir / "e.E01"); }), "imagem EWF sem tabela de chunks");
}

TEST(E01Writer, ShortLastChunkAndProgress) {
  const Bytes src = test::random_bytes(100000, 9);
  test::TempDir dir;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  write_e01_image(std::make_shared<MemorySource>(src), (dir / "s").string(), params(1), nullptr,
                  [&](uint64_t d, uint64_t t) { reports.emplace_back(d, t); });
  // 100000 bytes make three chunks of 32768 and a last one of 1696, with one report for each. The
  // totals count source bytes, not the padding.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.back(), std::make_pair(uint64_t{100000}, uint64_t{100000}));
  const Bytes f = test::read_file(dir / "s.E01");
  // The volume record follows the file header and the two header sections.
  EwfLayout layout = read_ewf_layout(find_ewf_segments((dir / "s.E01").string()));
  EXPECT_EQ(layout.chunks.size(), 4u);
  // 100000 / 512 is 195.3, rounded up to 196 sectors or 100352 bytes. The reader therefore sees
  // 352 bytes more than the source had, and the comparison at the end covers only the first
  // 100000.
  EXPECT_EQ(layout.media_size, 196u * 512);
  // Random chunks do not shrink: stored raw with their checksum although compression is on.
  for (const EwfChunk& c : layout.chunks) EXPECT_EQ(c.kind, EwfChunkKind::RawChecked);
  SourcePtr back = std::make_shared<EwfSource>(std::move(layout));
  EXPECT_EQ(read_range(*back, 0, 100000), src);
}

TEST(E01Writer, CompressionZeroStoresEverythingRawAndSaysSo) {
  // Eight chunks of zeros, which compress very well. Raw storage at level 0 can then only come
  // from the setting, not from data that failed to shrink.
  const Bytes src(256 * 1024, 0);
  for (uint32_t level : {0u, 1u}) {
    test::TempDir dir;
    write_e01_image(std::make_shared<MemorySource>(src), (dir / "z").string(), params(level), nullptr, nullptr);
    EwfLayout layout = read_ewf_layout(find_ewf_segments((dir / "z.E01").string()));
    for (const EwfChunk& c : layout.chunks)
      EXPECT_EQ(c.kind, level == 0 ? EwfChunkKind::RawChecked : EwfChunkKind::Zlib) << level;
    const Bytes f = test::read_file(dir / "z.E01");
    // The volume record's compression flag.
    const std::string_view all(reinterpret_cast<const char*>(f.data()), f.size());
    // The explicit length keeps the NUL in the search text. The match is the start of the
    // section's descriptor, so the record itself begins 76 bytes later.
    const size_t vol = all.find(std::string_view("volume\0", 7));
    ASSERT_NE(vol, std::string_view::npos);
    EXPECT_EQ(f[vol + 76 + ewf::kVolCompression], level == 0 ? 0 : 1);
    // Without a segment size one file holds everything.
    EXPECT_FALSE(fs::exists(dir / "z.E02"));
  }
}

TEST(E01Writer, ExistingSegmentStopsTheRunUntouched) {
  test::TempDir dir;
  test::write_text(dir / "d.E01", "already here");
  const std::string err = test::error_of([&] {
    write_e01_image(std::make_shared<MemorySource>(Bytes(5000, 1)), (dir / "d").string(), params(1), nullptr,
                    nullptr);
  });
  // rfind with position 0 tests for a prefix. The system's own error text after the colon is left
  // open.
  EXPECT_EQ(err.rfind("não foi possível criar " + (dir / "d.E01").string() + ": ", 0), 0u) << err;
  EXPECT_EQ(test::read_text(dir / "d.E01"), "already here");
  EXPECT_FALSE(fs::exists(dir / "d.map.json"));
}

TEST(E01Writer, LaterSegmentThatExistsRemovesTheFilesOfTheRun) {
  test::TempDir dir;
  test::write_text(dir / "d.E03", "someone else's");
  E01Params p = params(0);
  // 2 MiB stored uncompressed needs more than eight such segments, so the run has created E01 and
  // E02 before it meets the existing E03. It must then delete its own two files and leave the
  // foreign one alone.
  p.segment_size = 256 * 1024;
  EXPECT_NE(test::error_of([&] {
              write_e01_image(std::make_shared<MemorySource>(test::random_bytes(2 * MiB, 1)), (dir / "d").string(), p,
                              nullptr, nullptr);
            }),
            "");
  EXPECT_FALSE(fs::exists(dir / "d.E01"));
  EXPECT_FALSE(fs::exists(dir / "d.E02"));
  EXPECT_EQ(test::read_text(dir / "d.E03"), "someone else's");
}

TEST(E01Writer, UnreadablePiecesBecomeZerosAndOneRange) {
  Bytes data = test::random_bytes(200000, 4);
  auto src = std::make_shared<test::FaultySource>(data);
  // The first two failures touch and are reported as one range of 1024 bytes. The single bad byte
  // at 70000 costs its whole sector: 70000 / 512 is 136.7, and 136 * 512 is 69632.
  src->fail_range(1024, 512).fail_range(1536, 512).fail_range(70000, 1);
  test::TempDir dir;
  const ImageResult r = write_e01_image(src, (dir / "b").string(), params(1), nullptr, nullptr);
  EXPECT_EQ(r.bad_ranges, (ByteRanges{{1024, 1024}, {69632, 512}}));
  std::fill(data.begin() + 1024, data.begin() + 2048, 0);
  std::fill(data.begin() + 69632, data.begin() + 70144, 0);
  EXPECT_EQ(read_range(*reread(dir / "b.E01"), 0, data.size()), data);
  // The hash covers the data with zeros in place of the lost sectors, but not the padding after
  // byte 200000.
  EXPECT_EQ(r.sha256, test::sha256_hex(data));
}

TEST(E01Writer, StopBeforeTheFirstChunkKeepsTheHeadAndAZeroDescriptor) {
  test::TempDir dir;
  const ImageResult r = write_e01_image(std::make_shared<MemorySource>(Bytes(100000, 7)), (dir / "c").string(),
                                        params(1), [] { return true; }, nullptr);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.sha256, "");
  const Bytes f = test::read_file(dir / "c.E01");
  ASSERT_GE(f.size(), 76u);
  EXPECT_TRUE(std::all_of(f.end() - 76, f.end(), [](uint8_t b) { return b == 0; }));
  // Counts back from the end: the zero descriptor of 76 bytes, the volume record of 1052 and its
  // own descriptor of 76. Nothing may stand between the volume section and the closing zeros.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[f.size() - 76 - 1052 - 76]), 6), "volume");
  EXPECT_NE(test::read_text(dir / "c.map.json").find("\"cancelled\": true"), std::string::npos);
}

TEST(E01Writer, StopMidwayCountsTheChunksWritten) {
  test::TempDir dir;
  int calls = 0;
  // The callback is asked once per chunk before that chunk counts. Calls 1 to 300 let the run go
  // on and call 301 stops it, leaving 300 of the 1280 chunks, or 9830400 bytes.
  const ImageResult r = write_e01_image(std::make_shared<MemorySource>(test::random_bytes(40 * MiB, 2)),
                                        (dir / "m").string(), params(1), [&] { return ++calls > 300; }, nullptr);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.bytes, 300u * 32768);
}

TEST(E01Writer, BadChunkSizesAreRefused) {
  test::TempDir dir;
  // Zero sectors would give an empty chunk, while 131073 * 512 is 67109376 bytes, one sector above
  // 64 MiB.
  for (auto [spc, bps] : {std::pair{0u, 512u}, std::pair{131073u, 512u}}) {
    E01Params p = params(1);
    p.sectors_per_chunk = spc;
    p.bytes_per_sector = bps;
    EXPECT_EQ(test::error_of([&] {
                write_e01_image(std::make_shared<MemorySource>(Bytes(10)), (dir / "x").string(), p, nullptr, nullptr);
              }),
              "tamanho de chunk EWF inválido");
  }
  // The sizes have to be checked before any output file is created, or a refused run would leave
  // something behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(E01Writer, HeaderTextKeepsItsFields) {
  E01Params p = params(1);
  // Values must stand in the order of the key line: case, evidence number, description, examiner,
  // notes. A tab left inside a value would shift the fields after it. The one date passed in fills
  // both the m and u columns.
  EXPECT_EQ(ewf::header_text(p, "1.4.0", "linux", "2023 11 14 22 13 20"),
            "1\nmain\nc\tn\ta\te\tt\tav\tov\tm\tu\tp\ncaso 42\tev-7\tdisco do suspeito\tAna \tnota\t1.4.0\tlinux\t"
            "2023 11 14 22 13 20\t2023 11 14 22 13 20\t0\n\n");
  EXPECT_EQ(ewf::acquisition_date(1700000000), "2023 11 14 22 13 20");
  // Times before 1970 are clamped to the epoch. The numbers are in UTC and carry no leading zeros.
  EXPECT_EQ(ewf::acquisition_date(-5), "1970 1 1 0 0 0");
}

}  // namespace
}  // namespace zelto
