// The volume writer, checked with independent readers: unzip -t and zipinfo
// for the ZIP container, rdflib for the metadata, python3-snappy for every
// chunk by its index, sha256sum/md5sum/sha1sum for the digests, and our own
// reader for the round trip.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include <regex>

#include "aff4/reader.hpp"
#include "aff4/writer.hpp"
#include "open/open.hpp"
#include "source/block_pass.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

constexpr const char* kWriterPython = "/usr/bin/python3";  // Debian's, with rdflib and snappy


// The script prints one JSON object, and the tests read its members, turtle, data and chunks
// entries. In a chunk row, index 2 is the stored length and index 3 the length once decoded.
Json check_volume(const std::filesystem::path& volume) {
  test::require_tool(kWriterPython);
  auto script = test::source_dir() / "zelto-core/tests/aff4/check_volume.py";
  return Json::parse(test::run(std::string(kWriterPython) + " " + test::shell_quoted(script) + " " + test::shell_quoted(volume)));
}

// These tools print the digest, then spaces, then the file name, so the text before the first
// space is the digest.
std::string digest_of(const char* tool, const std::filesystem::path& file) {
  std::string out = test::run(std::string(tool) + " " + test::shell_quoted(file));
  return out.substr(0, out.find(' '));
}

Bytes writer_read_all(const ByteSource& src) {
  Bytes out(src.size());
  EXPECT_EQ(read_full(src, 0, out), out.size());
  return out;
}

// 40 MiB and 1000 bytes: random runs (stored raw), text and zeros (stored
// compressed), and a short last chunk.
Bytes mixed_source() {
  const size_t mib = 1 << 20;
  Bytes data;
  data.reserve(40 * mib + 1000);
  const std::string line = "O exame da evidência segue a cadeia de custódia, linha após linha.\n";
  // Each round adds 4 MiB: 2 of random bytes, 1 of text and 1 of zeros. All are whole multiples of
  // the 32 KiB chunk, so no chunk mixes two kinds, and the random ones number 10 * 2 MiB / 32 KiB
  // = 640.
  for (int part = 0; part < 10; ++part) {
    Bytes r = test::random_bytes(2 * mib, 100 + part);
    data.insert(data.end(), r.begin(), r.end());
    const size_t text_end = data.size() + mib;
    // The last copy of the line is cut so that the text fills its MiB exactly; otherwise the
    // following parts would drift off the chunk boundaries and the count of raw chunks would
    // change.
    while (data.size() < text_end)
      data.insert(data.end(), line.begin(), line.begin() + static_cast<long>(std::min(line.size(), text_end - data.size())));
    data.resize(data.size() + mib, 0);
  }
  data.resize(40 * mib + 1000, 0x5a);
  return data;
}

// Shorthand for an in-memory source with a progress callback that does nothing; an empty stop
// function means the run is not interrupted.
ImageResult write(const Bytes& data, const std::filesystem::path& dest, const Aff4Options& options = {},
                  std::function<bool()> stop = {}) {
  return write_aff4_image(std::make_shared<MemorySource>(data), dest, options, stop, [](uint64_t, uint64_t) {});
}

TEST(Aff4Writer, VolumeOfAMixedSourceReadsBackAndPassesIndependentReaders) {
  test::TempDir dir;
  Bytes data = mixed_source();
  auto raw = dir / "disk.raw";
  test::write_file(raw, data);
  auto volume = dir / "disk.aff4";
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ImageResult r = write_aff4_image(std::make_shared<MemorySource>(data), volume, {}, {},
                                   [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });

  const std::string sha256 = digest_of("sha256sum", raw), md5 = digest_of("md5sum", raw),
                    sha1 = digest_of("sha1sum", raw);
  EXPECT_EQ(r.bytes, data.size());
  EXPECT_EQ(r.sha256, sha256);
  EXPECT_EQ(r.md5, md5);
  EXPECT_EQ(r.sha1, sha1);
  EXPECT_TRUE(r.bad_ranges.empty());
  EXPECT_FALSE(r.cancelled);
  ASSERT_FALSE(seen.empty());
  // One report per chunk: 41944040 / 32768 is 1280 in whole numbers, plus one for the last 1000
  // bytes.
  EXPECT_EQ(seen.size(), data.size() / 32768 + 1);
  EXPECT_EQ(seen.back(), std::make_pair(uint64_t{data.size()}, uint64_t{data.size()}));
  EXPECT_EQ(test::read_text(dir / "disk.map.json"), image_result_to_json(r));

  // The ZIP container, as unzip and zipinfo see it.
  EXPECT_NE(test::run("unzip -t " + test::shell_quoted(volume)).find("No errors detected"), std::string::npos);
  Bytes head = test::read_file(volume);
  // A ZIP local file header has 30 fixed bytes before the name, and the name is 21 characters
  // long. Reading it at the very start of the file shows that this member comes first physically,
  // not just in the central directory.
  EXPECT_EQ(std::string(head.begin() + 30, head.begin() + 51), "container.description");
  std::string listing = test::run("zipinfo " + test::shell_quoted(volume));
  size_t members = 0;
  // Starting at the first newline skips zipinfo's heading, which holds the volume's path. The
  // filter then drops the other rows that name no member, such as the totals.
  for (size_t at = listing.find('\n'); at != std::string::npos; at = listing.find('\n', at + 1)) {
    std::string row = listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
    if (row.find("aff4%3A") == std::string::npos && row.find(".txt") == std::string::npos &&
        row.find(".turtle") == std::string::npos && row.find(".description") == std::string::npos)
      continue;
    ++members;
    // Members are stored without ZIP compression and carry the earliest date ZIP can express, so
    // the time of the run does not show in the listing.
    EXPECT_NE(row.find(" stor 80-Jan-01 00:00 "), std::string::npos) << row;
  }
  // The description, the version, the metadata, and one bevy with its index: 1281 chunks fit in a
  // bevy of 2048.
  EXPECT_EQ(members, 5u);

  // The metadata as rdflib reads it, and the chunks as python3-snappy decodes them.
  Json v = check_volume(volume);
  const Json& t = v["turtle"];
  EXPECT_EQ(t["stream_types"], Json::array({"http://aff4.org/Schema#ImageStream"}));
  EXPECT_EQ(t["image_types"], Json::array({"http://aff4.org/Schema#ContiguousImage",
                                           "http://aff4.org/Schema#DiskImage", "http://aff4.org/Schema#Image"}));
  EXPECT_EQ(t["chunk_size"], 32768);
  EXPECT_EQ(t["chunks_in_segment"], 2048);
  EXPECT_EQ(t["compression"], "http://code.google.com/p/snappy/");
  EXPECT_EQ(t["stream_size"], data.size());
  EXPECT_EQ(t["image_size"], data.size());
  // Rounded up, since 1000 trailing bytes need two sectors: 81920 + 2 = 81922.
  EXPECT_EQ(t["sector_count"], (data.size() + 511) / 512);
  EXPECT_EQ(t["block_size"], 512);
  EXPECT_EQ(t["data_stream_is_stream"], true);
  EXPECT_EQ(t["sha1"], sha1);
  EXPECT_EQ(t["md5"], md5);
  EXPECT_EQ(t["volume_stored"], "disk.aff4");
  EXPECT_EQ(t["volume_is_container"], true);
  EXPECT_EQ(v["data"]["length"], data.size());
  EXPECT_EQ(v["data"]["sha256"], sha256);
  // Random chunks are stored raw, text and zeros compressed, the short last
  // chunk compressed.
  size_t raw_chunks = 0, packed = 0;
  // A stored length equal to the chunk size marks a chunk kept raw; anything else counts as
  // compressed.
  for (const Json& c : v["chunks"]) (c[2] == 32768 ? raw_chunks : packed)++;
  EXPECT_EQ(raw_chunks, 640u);
  EXPECT_EQ(packed, v["chunks"].size() - 640u);
  EXPECT_LT(v["chunks"].back()[2].get<int>(), 1000);

  // Our reader, through the same door as every other image.
  SourcePtr back = open_source(volume.string());
  ASSERT_EQ(back->size(), data.size());
  EXPECT_TRUE(writer_read_all(*back) == data);
}

TEST(Aff4Writer, SizesAtTheEdges) {
  test::TempDir dir;
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> member_suffixes;  // after the stream's base
    uint64_t sectors;
    // Only the first entry is read: -1 asks for fewer than 1000 stored bytes, any other number for
    // exactly that length, and an empty list skips the check.
    std::vector<int> chunk_lengths;  // of the last bevy's chunks, when few
  };
  // 64 MiB, the most one bevy holds with the default options. The rows sit at this edge because
  // one byte more must open a second bevy with its own index.
  const size_t bevy = 32768u * 2048u;
  Case cases[] = {
      {"empty", 0, {}, 0, {}},
      {"one chunk of 1000 bytes, stored compressed", 1000, {"/00000000", "/00000000.index"}, 2, {-1}},
      {"one full bevy", bevy, {"/00000000", "/00000000.index"}, bevy / 512, {}},
      {"one byte more", bevy + 1, {"/00000000", "/00000000.index", "/00000001", "/00000001.index"}, bevy / 512 + 1,
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.size, 0);
    // Each 4 KiB page begins with the low byte of its number, so the pattern repeats only after
    // 256 pages, or 1 MiB. Chunks swapped within that distance would show up in the final
    // comparison, while the rest stays zero and compresses well.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<uint8_t>(i >> 12);
    auto volume = dir / (std::string("v") + std::to_string(c.size) + ".aff4");
    ImageResult r = write(data, volume);
    EXPECT_EQ(r.bytes, c.size);
    Json v = check_volume(volume);
    std::vector<std::string> names;
    for (const Json& m : v["members"]) names.push_back(m["name"]);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "container.description");
    EXPECT_EQ(names[1], "version.txt");
    EXPECT_EQ(names.back(), "information.turtle");
    // An empty source gets no bevy at all, only the three fixed members. This is also what makes
    // the indexing by 2 + i below valid.
    ASSERT_EQ(names.size(), 3 + c.member_suffixes.size());
    for (size_t i = 0; i < c.member_suffixes.size(); ++i) {
      EXPECT_TRUE(names[2 + i].ends_with(c.member_suffixes[i])) << names[2 + i];
      EXPECT_TRUE(names[2 + i].starts_with("aff4%3A%2F%2F")) << names[2 + i];
    }
    EXPECT_EQ(v["turtle"]["stream_size"], c.size);
    EXPECT_EQ(v["turtle"]["sector_count"], c.sectors);
    EXPECT_EQ(v["data"]["length"], c.size);
    if (c.size == bevy) EXPECT_EQ(v["chunks"].size(), 2048u);
    if (!c.chunk_lengths.empty()) {
      // For the one-byte bevy the stored length is 3: snappy writes the decoded length, a literal
      // tag and the byte itself. It is kept that way although it is longer than the raw byte; the
      // decoded length is 67108865 % 32768 = 1.
      const Json& last = v["chunks"].back();
      if (c.chunk_lengths[0] == -1)
        EXPECT_LT(last[2].get<int>(), 1000);  // compressed
      else
        EXPECT_EQ(last[2], c.chunk_lengths[0]);
      EXPECT_EQ(last[3], c.size % 32768 == 0 ? 32768 : c.size % 32768);
    }
    EXPECT_TRUE(writer_read_all(*open_aff4(volume.string())) == data);
  }
}

TEST(Aff4Writer, AStopBeforeTheFirstChunkLeavesAnEmptyBevyAndStatesNoBytes) {
  test::TempDir dir;
  Bytes data = test::random_bytes(100000, 7);
  auto volume = dir / "stopped.aff4";
  ImageResult r = write(data, volume, {}, [] { return true; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.bytes, 0u);
  // The MD5 of zero bytes.
  EXPECT_EQ(r.md5, "d41d8cd98f00b204e9800998ecf8427e");
  Json v = check_volume(volume);
  // Unlike an empty source, a stopped run has already opened its first bevy, so the bevy and its
  // index are present at positions 2 and 3 with size 0.
  ASSERT_EQ(v["members"].size(), 5u);
  EXPECT_EQ(v["members"][2]["size"], 0);
  EXPECT_EQ(v["members"][3]["size"], 0);
  // The metadata states the bytes imaged, so its digests are true of them.
  EXPECT_EQ(v["turtle"]["stream_size"], 0);
  EXPECT_EQ(v["turtle"]["image_size"], 0);
  EXPECT_EQ(v["turtle"]["sector_count"], 0);
  EXPECT_EQ(v["turtle"]["md5"], r.md5);
  EXPECT_EQ(open_aff4(volume.string())->size(), 0u);
  EXPECT_NE(test::read_text(dir / "stopped.map.json").find("\"cancelled\": true"), std::string::npos);
}

TEST(Aff4Writer, AStopMidwayStatesTheBytesImagedAndTheirDigests) {
  test::TempDir dir;
  Bytes data = test::random_bytes(3 * 32768 + 100, 8);
  auto volume = dir / "half.aff4";
  int asked = 0;
  // The question is asked before each chunk: the first two answers let a chunk through and the
  // third stops the run, leaving 65536 bytes, or 128 sectors.
  ImageResult r = write(data, volume, {}, [&] { return ++asked > 2; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.bytes, 2u * 32768);
  Bytes imaged(data.begin(), data.begin() + 2 * 32768);
  test::write_file(dir / "imaged", imaged);
  EXPECT_EQ(r.sha256, digest_of("sha256sum", dir / "imaged"));
  Json v = check_volume(volume);
  EXPECT_EQ(v["turtle"]["stream_size"], 2 * 32768);
  EXPECT_EQ(v["turtle"]["sector_count"], 128);
  EXPECT_EQ(v["turtle"]["sha1"], digest_of("sha1sum", dir / "imaged"));
  auto back = open_aff4(volume.string());
  EXPECT_TRUE(writer_read_all(*back) == imaged);
}

TEST(Aff4Writer, UnreadableSectorsAreZeroedMergedAndListed) {
  test::TempDir dir;
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::pair<uint64_t, uint64_t>> fail;
    ByteRanges expected;
  };
  // Failures are given in bytes and reported in whole 512-byte sectors. Byte 40000 lies in the
  // sector at 39936 and byte 40512 in the next, so they merge into 1024 bytes. In a source of 1000
  // bytes the last piece is only 488 long. The sectors at 32256 and 32768 merge even though a
  // chunk boundary lies between them.
  Case cases[] = {
      {"one sector", 100000, {{3 * 512, 512}}, {{1536, 512}}},
      {"two adjacent sectors make one range", 100000, {{40000, 1}, {40000 + 512, 10}}, {{39936, 1024}}},
      {"a short failing last piece", 1000, {{600, 1}}, {{512, 488}}},
      {"sectors in two chunks", 70000, {{32768 - 512, 1}, {32768, 1}, {65536, 1}}, {{32256, 1024}, {65536, 512}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = test::random_bytes(c.size, 9);
    auto faulty = std::make_shared<test::FaultySource>(data);
    for (auto [start, len] : c.fail) faulty->fail_range(start, len);
    // The name joins size and number of failures so that rows sharing the directory differ: the
    // writer refuses a destination that exists.
    auto volume = dir / (std::string("bad") + std::to_string(c.size) + std::to_string(c.fail.size()) + ".aff4");
    ImageResult r = write_aff4_image(faulty, volume, {}, {}, {});
    EXPECT_EQ(r.bad_ranges, c.expected);
    Bytes expected = data;
    // The image must hold zeros for the whole reported range, including the bytes of that sector
    // that could have been read, and the digests must cover those zeros.
    for (auto [start, len] : c.expected) std::fill_n(expected.begin() + static_cast<long>(start), len, 0);
    test::write_file(dir / "expected", expected);
    EXPECT_EQ(r.sha256, digest_of("sha256sum", dir / "expected"));
    EXPECT_EQ(r.md5, digest_of("md5sum", dir / "expected"));
    EXPECT_TRUE(writer_read_all(*open_aff4(volume.string())) == expected);
    EXPECT_EQ(test::read_text(volume.parent_path() / (volume.stem().string() + ".map.json")),
              image_result_to_json(r));
  }
}

// A stop in the middle of a block, with a bad sector in a block read ahead
// of it, and helper threads free or never given a core: the volume, its
// digests and its list of unreadable sectors hold exactly the chunks imaged.
TEST(Aff4Writer, AStopInsideABlockKeepsOnlyWhatWasImaged) {
  const Bytes data = test::random_bytes(3 * (1 << 20) + 5000, 21);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "helpers held" : "helpers free");
    test::TempDir dir;
    auto faulty = std::make_shared<test::FaultySource>(data);
    // Sector 100 is at byte 51200, within the 45 chunks kept (1474560 bytes). Sector 5000 is at
    // byte 2560000, past the stop, so it must stay out of the list even if it was read ahead.
    faulty->fail_range(100 * 512, 1).fail_range(5000 * 512, 1);
    int asked = 0;
    hold_helper_threads(held);
    const ImageResult r = write_aff4_image(faulty, dir / "part.aff4", {}, [&] { return ++asked > 45; }, {});
    // Released before any check, because the hold is a switch outside this test's own objects and
    // would otherwise carry over to the next round and to later tests.
    hold_helper_threads(false);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.bytes, 45u * 32768);
    EXPECT_EQ(r.bad_ranges, (ByteRanges{{100 * 512, 512}}));
    Bytes imaged(data.begin(), data.begin() + 45 * 32768);
    std::fill_n(imaged.begin() + 100 * 512, 512, 0);
    test::write_file(dir / "imaged", imaged);
    EXPECT_EQ(r.md5, digest_of("md5sum", dir / "imaged"));
    EXPECT_EQ(r.sha1, digest_of("sha1sum", dir / "imaged"));
    EXPECT_EQ(r.sha256, digest_of("sha256sum", dir / "imaged"));
    EXPECT_TRUE(writer_read_all(*open_aff4((dir / "part.aff4").string())) == imaged);
  }
}

TEST(Aff4Writer, CaseTextsAreEscapedAndReadBackEqual) {
  test::TempDir dir;
  Aff4Options o;
  o.case_number = "caso \"7\" \\ barra";
  o.evidence_number = "linha 1\nlinha 2";
  o.examiner = "tab\there\rcr";
  // The length 15 covers the text with its three control characters, and has to be changed along
  // with the literal.
  o.notes = std::string("bell\x07 del\x7f fim\x01", 15) + " ç";
  auto volume = dir / "caso \"x\".aff4";
  write(test::random_bytes(5000, 1), volume, o);
  Json t = check_volume(volume)["turtle"];
  EXPECT_EQ(t["case_number"], o.case_number);
  EXPECT_EQ(t["evidence_number"], o.evidence_number);
  EXPECT_EQ(t["examiner"], o.examiner);
  EXPECT_EQ(t["notes"], o.notes);
  EXPECT_EQ(t["volume_stored"], "caso \"x\".aff4");
}

TEST(Aff4Writer, AnExistingDestinationIsLeftUntouched) {
  test::TempDir dir;
  auto volume = dir / "there.aff4";
  test::write_text(volume, "evidência anterior");
  EXPECT_EQ(test::error_of([&] { write(Bytes(1000, 1), volume); }),
            "não foi possível criar " + volume.string() +
                ": File exists (os error 17) (o arquivo não pode existir)");
  EXPECT_EQ(test::read_text(volume), "evidência anterior");
  EXPECT_FALSE(std::filesystem::exists(dir / "there.map.json"));
}

TEST(Aff4Writer, ChunkSizesOutsideTheRangeAreRefusedBeforeAnythingIsWritten) {
  test::TempDir dir;
  // The two nearest refused values: zero, and one byte over 64 MiB.
  for (uint32_t cs : {0u, (64u << 20) + 1}) {
    Aff4Options o;
    o.chunk_size = cs;
    EXPECT_EQ(test::error_of([&] { write(Bytes(10, 1), dir / "x.aff4", o); }),
              "AFF4: tamanho de bloco inválido (" + std::to_string(cs) + ")");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.aff4"));
  }
}

TEST(Aff4Writer, UrnsAreVersionFourWithOrWithoutARandomDevice) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of RFC 4122.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = random_urn(), b = random_urn();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  // Two ways for the random device to fail: a path that cannot be opened, and one that opens but
  // yields no bytes. Both must still give well-formed and differing names.
  std::string c = random_urn("/nonexistent/urandom"), d = random_urn("/dev/null");
  EXPECT_TRUE(std::regex_match(c, form)) << c;
  EXPECT_TRUE(std::regex_match(d, form)) << d;
  EXPECT_NE(c, d);  // the clock moved on
}

TEST(Aff4Writer, TimeTextsAgreeWithDate) {
  // The epoch, a time with one-digit month, day and hour that need padding, the leap day
  // 2000-02-29, and the last second of 2099.
  for (int64_t s : {int64_t{0}, int64_t{1772874301}, int64_t{951782400}, int64_t{4102444799}}) {
    std::string expected = test::run("date -u -d @" + std::to_string(s) + " +%Y-%m-%dT%H:%M:%S.000Z");
    expected.pop_back();
    EXPECT_EQ(aff4_time_text(s), expected);
  }
  // Times before 1970 are held at the epoch.
  EXPECT_EQ(aff4_time_text(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(aff4_time_text(1772874301), "2026-03-07T09:05:01.000Z");
}

TEST(Aff4Writer, ARunEndedByAnErrorLeavesNoVolume) {
  test::TempDir dir;
  Bytes data = test::random_bytes(1 << 20, 5);
  // A volume file that may not grow past 64 KiB: the writes fail with EFBIG.
  auto volume = dir / "full.aff4";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignored before the limit is lowered, since the default action of SIGXFSZ ends the process;
  // ignored, the write fails with EFBIG instead. Only the soft limit changes, so it can be raised
  // again without privileges. Both settings belong to the whole process and are put back before
  // the checks.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = test::error_of([&] { write(data, volume); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "erro de E/S: File too large (os error 27)");
  EXPECT_FALSE(std::filesystem::exists(volume));
  EXPECT_FALSE(std::filesystem::exists(dir / "full.map.json"));

  // A callback's own failure ends the run the same way.
  auto stopped = dir / "callback.aff4";
  EXPECT_EQ(test::error_of([&] {
              write_aff4_image(std::make_shared<MemorySource>(data), stopped, {}, {},
                               [](uint64_t done, uint64_t) {
                                 // With reports every 32768 bytes, the fourth one, at 131072, is
                                 // the first past 100000. The exception thus comes when chunks
                                 // have already been imaged, and the started volume must be
                                 // removed.
                                 if (done > 100000) throw CoreError::message("interrompido");
                               });
            }),
            "interrompido");
  EXPECT_FALSE(std::filesystem::exists(stopped));
}

}  // namespace
}  // namespace zelto
