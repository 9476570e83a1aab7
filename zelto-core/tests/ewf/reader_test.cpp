#include "ewf/reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "ewf/segment.hpp"
#include "limits.hpp"
#include "support/counting_source.hpp"
#include "support/ewf_builder.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::E01File;
using test::Ex01Entry;
using test::Ex01File;

std::vector<SourcePtr> in_memory(const std::vector<Bytes>& files) {
  std::vector<SourcePtr> out;
  for (const Bytes& f : files) out.push_back(std::make_shared<MemorySource>(f));
  return out;
}

std::shared_ptr<EwfSource> open_memory(const std::vector<Bytes>& files) {
  return std::make_shared<EwfSource>(read_ewf_layout(in_memory(files)));
}

std::string open_error(const std::vector<Bytes>& files) {
  return test::error_of([&] {
    auto src = open_memory(files);
    Bytes all(std::min<uint64_t>(src->size(), 64u << 20));
    read_full(*src, 0, all);
  });
}

// Mixed content: random, text-like and zero runs, so some chunks compress
// and some do not.
Bytes mixed_media(size_t n, uint64_t seed) {
  Bytes b = test::random_bytes(n, seed);
  for (size_t i = 0; i < n; i += 8192)
    if ((i / 8192) % 3 == 1) std::memset(b.data() + i, 0, std::min<size_t>(4096, n - i));
  return b;
}

void write_set(const test::TempDir& dir, const std::string& base, const std::vector<Bytes>& files) {
  std::string ext = "E01";
  for (const Bytes& f : files) {
    test::write_file(dir / (base + "." + ext), f);
    ext = *ewf::ewf_segment_extension(ext);
  }
}

TEST(EwfReader, BuiltSetReadsBackAcrossChunkAndFileEnds) {
  const Bytes media = mixed_media(40 * 4096 + 1024, 7);  // 81 chunks of 2 KiB... last one partly filled
  struct Case {
    const char* name;
    unsigned compress_every;
  } cases[] = {{"all zlib", 1}, {"all raw", 0}, {"alternating", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = test::e01_set(media, 4, 7, c.compress_every);
    ASSERT_GT(files.size(), 10u);
    // Held in memory, and as files (whose stored chunks are read in runs).
    test::TempDir dir;
    write_set(dir, "img", files);
    for (const auto& src : {open_memory(files), open_ewf((dir / "img.E01").string())}) {
    EXPECT_EQ(src->size(), media.size());
    EXPECT_EQ(src->chunk_size(), 2048u);
    Bytes all(media.size());
    ASSERT_EQ(read_full(*src, 0, all), media.size());
    EXPECT_EQ(all, media);
    // Reads of odd sizes at odd places: every chunk and file boundary is crossed.
    for (uint64_t off : {0ull, 1ull, 2047ull, 2048ull, 7ull * 2048 - 3, 14ull * 2048 + 5, 40ull * 4096 + 1000}) {
      for (size_t len : {1u, 3u, 2049u, 9000u}) {
        Bytes got(len);
        size_t n = read_full(*src, off, got);
        size_t want = std::min<uint64_t>(len, media.size() - off);
        ASSERT_EQ(n, want) << off << "+" << len;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, media.begin() + off)) << off << "+" << len;
      }
    }
    Bytes big(1 << 20);
    EXPECT_EQ(src->read_at(media.size() - 1, big), 1u);
    EXPECT_EQ(big[0], media.back());
    EXPECT_EQ(src->read_at(media.size(), big), 0u);
    EXPECT_EQ(src->read_at(0, std::span<uint8_t>()), 0u);
    }
  }
}

TEST(EwfReader, LengthNotAMultipleOfTheSectorReadsBackRoundedUpWithZeros) {
  const Bytes media = test::random_bytes(5000, 3);
  auto src = open_memory(test::e01_set(media, 4, 100, 2));
  ASSERT_EQ(src->size(), 5120u);
  Bytes all = read_range(*src, 0, 6000);
  ASSERT_EQ(all.size(), 5120u);
  EXPECT_TRUE(std::equal(media.begin(), media.end(), all.begin()));
  EXPECT_TRUE(std::all_of(all.begin() + 5000, all.end(), [](uint8_t b) { return b == 0; }));
}

// One chunk per case, stored as given, in a set of one file.
std::vector<Bytes> one_chunk_set(const Bytes& stored, bool compressed, uint32_t sectors_per_chunk = 64,
                                 uint64_t sectors = 64) {
  E01File f;
  f.add("volume", test::e01_volume(1, sectors_per_chunk, 512, sectors));
  f.add_chunks({stored}, {compressed});
  f.add("done", {});
  return {f.bytes()};
}

TEST(EwfReader, StoredChunkLengths) {
  const Bytes full = test::random_bytes(32768, 11);
  auto with_checksum = [](Bytes b) {
    uint32_t a = ewf::adler32(b.data(), b.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(a >> (8 * i)));
    return b;
  };
  const Bytes half(full.begin(), full.begin() + 10000);
  Bytes longer = test::random_bytes(40000, 12);
  struct Case {
    const char* name;
    Bytes stored;
    bool compressed;
    Bytes want;  // the chunk's 32768 bytes
  };
  Bytes half_padded = half;
  half_padded.resize(32768, 0);
  Case cases[] = {
      {"raw 32772 bytes gives 32768", with_checksum(full), false, full},
      {"raw short chunk reads zeros after it", with_checksum(half), false, half_padded},
      {"zlib shorter than the chunk reads zeros after it", test::zlib_compress(half), true, half_padded},
      {"zlib longer than the chunk is cut", test::zlib_compress(longer), true,
       Bytes(longer.begin(), longer.begin() + 32768)},
      {"zlib exact", test::zlib_compress(full, 9), true, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = open_memory(one_chunk_set(c.stored, c.compressed));
    ASSERT_EQ(src->size(), 32768u);
    EXPECT_EQ(read_range(*src, 0, 40000), c.want);
    // A read inside the chunk, from the cache.
    EXPECT_EQ(read_range(*src, 30000, 100), Bytes(c.want.begin() + 30000, c.want.begin() + 30100));
  }
}

TEST(EwfReader, DamagedChunksFailWithTheirNumber) {
  const Bytes data = test::random_bytes(32768, 5);
  Bytes cut = test::zlib_compress(data);
  cut.resize(cut.size() / 2);
  Bytes garbage = test::zlib_compress(data);
  for (size_t i = 2; i < 40; ++i) garbage[i] ^= 0x5A;
  struct Case {
    const char* name;
    Bytes stored;
    std::string want_prefix;
  } cases[] = {
      {"stream ends before its end and before the chunk is full", cut, "erro de E/S: chunk EWF 1 corrompido: "},
      {"corrupt deflate data", garbage, "erro de E/S: chunk EWF 1 corrompido: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk 0 is good; chunk 1 is the damaged one.
    E01File f;
    f.add("volume", test::e01_volume(2, 64, 512, 128));
    f.add_chunks({test::zlib_compress(data), c.stored}, {true, true});
    f.add("done", {});
    auto src = open_memory({f.bytes()});
    EXPECT_EQ(read_range(*src, 0, 32768), data);
    std::string err = test::error_of([&] { read_range(*src, 32768, 10); });
    EXPECT_EQ(err.rfind(c.want_prefix, 0), 0u) << err;
    // The good chunk still reads after the failure.
    EXPECT_EQ(read_range(*src, 100, 10), Bytes(data.begin() + 100, data.begin() + 110));
  }
}

TEST(EwfReader, SetsFoundByName) {
  test::TempDir dir;
  const Bytes media = mixed_media(30 * 2048, 9);
  auto files = test::e01_set(media, 4, 6, 2);
  ASSERT_EQ(files.size(), 5u);
  write_set(dir, "disk", files);
  {
    auto src = open_ewf((dir / "disk.E01").string());
    EXPECT_EQ(read_range(*src, 0, media.size() + 10), media);
  }
  // The second file has no volume record.
  EXPECT_EQ(test::error_of([&] { open_ewf((dir / "disk.E02").string()); }), "cabeçalho de volume EWF ausente");
  // A hole ends the set: the image is refused naming the missing file, or,
  // when asked for, holds only the chunks of E01 and E02 and says so.
  std::filesystem::remove(dir / "disk.E03");
  EXPECT_EQ(test::error_of([&] { open_ewf((dir / "disk.E01").string()); }),
            "imagem EWF incompleta: falta o segmento " + (dir / "disk.E03").string() +
                " (o volume descreve 61440 bytes; os segmentos presentes guardam 24576)");
  {
    auto src = open_ewf((dir / "disk.E01").string(), true);
    EXPECT_EQ(src->chunk_count(), 12u);
    EXPECT_EQ(src->size(), 12u * 2048);
    EXPECT_EQ(read_range(*src, 0, 1 << 20), Bytes(media.begin(), media.begin() + 12 * 2048));
    ASSERT_TRUE(src->incomplete());
  }
  // Lower-case names follow in lower case.
  test::TempDir lower;
  std::string ext = "e01";
  for (const Bytes& f : files) {
    test::write_file(lower / ("x." + ext), f);
    ext = *ewf::ewf_segment_extension(ext);
  }
  EXPECT_EQ(read_range(*open_ewf((lower / "x.e01").string()), 0, 1 << 20), media);
}

TEST(EwfReader, ASmallFileKeepsItsPlaceInTheSet) {
  const Bytes media = test::random_bytes(4 * 2048, 4);
  auto files = test::e01_set(media, 4, 2, 0);
  ASSERT_EQ(files.size(), 2u);
  // A file under 89 bytes between the two: it adds nothing, and the chunks of
  // the file after it still name their own file.
  files.insert(files.begin() + 1, Bytes(files[1].begin(), files[1].begin() + 88));
  auto src = open_memory(files);
  EXPECT_EQ(read_range(*src, 0, 1 << 20), media);
}

// The first file of a small set, with the offsets of its sections.
struct Sample {
  Bytes file;
  std::vector<uint64_t> sections;
};
Sample sample_file() {
  E01File f;
  Sample s;
  s.sections.push_back(f.add("header", test::zlib_compress(Bytes(10, 'h'))));
  s.sections.push_back(f.add("volume", test::e01_volume(3, 4, 512, 12)));
  const Bytes chunk = test::random_bytes(2048, 1);
  f.add_chunks({test::zlib_compress(chunk), test::zlib_compress(chunk), test::zlib_compress(chunk)}, {true, true, true});
  s.file = f.bytes();
  s.sections.push_back(f.add("done", {}));
  s.file = f.bytes();
  return s;
}

TEST(EwfReader, DamagedSetsGiveTheirTexts) {
  Sample s = sample_file();
  ASSERT_EQ(open_error({s.file}), "");
  auto find = [&](const char* type) {
    auto it = std::search(s.file.begin(), s.file.end(), type, type + std::strlen(type) + 1);
    return static_cast<uint64_t>(it - s.file.begin());
  };
  const uint64_t volume = find("volume"), sectors = find("sectors"), table = find("table");
  ASSERT_LT(table, s.file.size());
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string want;
  };
  auto set_le = [](Bytes& b, size_t at, uint64_t v, int w) {
    for (int i = 0; i < w; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::vector<Case> cases = {
      {"cut inside the header", [](Bytes& b) { b.resize(7); }, "erro de E/S: segmento EWF truncado"},
      {"not an EWF file", [](Bytes& b) { b[3] = 'X'; }, "não é uma imagem EWF (E01/Ex01)"},
      {"cut inside the volume record", [&](Bytes& b) { b.resize(volume + 76 + 10); },
       "cabeçalho de volume EWF ausente"},
      {"cut inside the table entries", [&](Bytes& b) { b.resize(table + 76 + 24 + 6); },
       "erro de E/S: segmento EWF truncado"},
      {"no volume record", [&](Bytes& b) { std::memcpy(b.data() + volume, "volumx", 6); },
       "cabeçalho de volume EWF ausente"},
      {"chunk size of zero", [&](Bytes& b) { set_le(b, volume + 76 + 8, 0, 4); },
       "cabeçalho de volume EWF ausente"},
      {"chunk size past 64 MiB", [&](Bytes& b) { set_le(b, volume + 76 + 8, 1u << 18, 4); },
       "cabeçalho de volume EWF ausente"},
      {"entries not increasing", [&](Bytes& b) { set_le(b, table + 76 + 24 + 4, 0, 4); },
       "tabela EWF inconsistente"},
      {"last entry past its sectors", [&](Bytes& b) { set_le(b, table + 76 + 24 + 8, 0x7FFFFFF0, 4); },
       "tabela EWF inconsistente"},
      {"huge entry count", [&](Bytes& b) { set_le(b, table + 76, 0xFFFFFFFF, 4); },
       "erro de E/S: segmento EWF truncado"},
      {"no table at all", [&](Bytes& b) { std::memcpy(b.data() + table, "tablx", 5); },
       "imagem EWF sem tabela de chunks"},
      {"cut after the chunks", [&](Bytes& b) { b.resize(table); }, "imagem EWF sem tabela de chunks"},
      // The last chunk ends where its sectors section says: a huge size must
      // not size a read, and the stream inside still decodes.
      {"sectors section of 1 GiB", [&](Bytes& b) { set_le(b, sectors + 24, 1ull << 30, 8); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = s.file;
    c.damage(b);
    EXPECT_EQ(open_error({b}), c.want);
  }
  // Cut at every section start and just after it: an error or a smaller
  // image, never a crash.
  for (uint64_t at : s.sections)
    for (uint64_t cut : {at, at + 1, at + 75, at + 76, at + 77}) {
      Bytes b(s.file.begin(), s.file.begin() + std::min<uint64_t>(cut, s.file.size()));
      (void)open_error({b});
    }
}

TEST(EwfReader, LoopingNextOffsetsEndTheWalk) {
  Sample s = sample_file();
  for (uint64_t target : {uint64_t{13}, s.sections[1], uint64_t{0}}) {
    SCOPED_TRACE(target);
    Bytes b = s.file;
    // The last section (done) points back.
    for (int i = 0; i < 8; ++i) b[s.sections.back() + 16 + i] = static_cast<uint8_t>(target >> (8 * i));
    EXPECT_EQ(open_error({b}), "");
    // The volume section points back: the walk ends before any table.
    Bytes c = s.file;
    for (int i = 0; i < 8; ++i) c[s.sections[1] + 16 + i] = static_cast<uint8_t>(target >> (8 * i));
    EXPECT_EQ(open_error({c}), "imagem EWF sem tabela de chunks");
  }
}

// --- Ex01 ---

struct Ex01Set {
  std::vector<Bytes> files;
  Bytes media;
};

// Chunks of 2048 bytes (sb 4): zlib, raw with checksum, raw without, pattern.
Ex01Set ex01_sample(uint16_t codec, bool text_compressed, bool bom) {
  Ex01Set s;
  Ex01File f(codec);
  f.add(1, test::ex01_text("ts\tbp", "20\t512", text_compressed, bom));
  f.add(2, test::ex01_text("cn\tsb", "case 1\t4", text_compressed, bom, true));
  Bytes a = test::random_bytes(2048, 21), b = test::random_bytes(2048, 22), c = test::random_bytes(2048, 23);
  Bytes a_stored = codec == 2 ? test::bzip2_compress(a) : test::zlib_compress(a);
  uint64_t at = f.add(3, a_stored);
  Bytes b_stored = b;
  uint32_t sum = ewf::adler32(b.data(), b.size());
  for (int i = 0; i < 4; ++i) b_stored.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  uint64_t bt = f.add(3, b_stored);
  uint64_t ct = f.add(3, c);
  const uint64_t pattern = 0x0807060504030201ull;
  std::vector<Ex01Entry> entries = {
      {at, static_cast<uint32_t>(a_stored.size()), 1},
      {bt, static_cast<uint32_t>(b_stored.size()), 2},
      {ct, 2048, 0},
      {pattern, 0, 4},
  };
  f.add(4, test::ex01_table(0, entries));
  f.add(5, Bytes(16, 0));  // some section the reader skips
  s.files.push_back(f.bytes());
  // Chunk 4 in a second file.
  Ex01File g(codec);
  Bytes d = test::random_bytes(2048, 24);
  uint64_t dt = g.add(3, d);
  g.add(4, test::ex01_table(4, {{dt, 2048, 0}}));
  s.files.push_back(g.bytes());
  s.media = a;
  s.media.insert(s.media.end(), b.begin(), b.end());
  s.media.insert(s.media.end(), c.begin(), c.end());
  for (int i = 0; i < 2048; ++i) s.media.push_back(static_cast<uint8_t>(1 + i % 8));
  s.media.insert(s.media.end(), d.begin(), d.end());
  return s;
}

TEST(Ex01Reader, ChunkKindsCodecsAndTexts) {
  struct Case {
    const char* name;
    uint16_t codec;
    bool text_compressed;
    bool bom;
  } cases[] = {
      {"zlib chunks, compressed text", 1, true, false},
      {"bzip2 chunks, plain text", 2, false, false},
      {"zlib chunks, plain text with a byte-order mark", 1, false, true},
      {"bzip2 chunks, compressed text with a byte-order mark", 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ex01Set s = ex01_sample(c.codec, c.text_compressed, c.bom);
    auto src = open_memory(s.files);
    EXPECT_EQ(src->chunk_size(), 2048u);
    EXPECT_EQ(src->size(), 10240u);  // ts 20 × bp 512
    EXPECT_EQ(read_range(*src, 0, 1 << 20), s.media);
    EXPECT_EQ(read_range(*src, 6143, 3), Bytes(s.media.begin() + 6143, s.media.begin() + 6146));
  }
}

TEST(Ex01Reader, SetsFoundByNameAndTheSecondFileAlone) {
  test::TempDir dir;
  Ex01Set s = ex01_sample(1, true, false);
  test::write_file(dir / "img.Ex01", s.files[0]);
  test::write_file(dir / "img.Ex02", s.files[1]);
  EXPECT_EQ(read_range(*open_ewf((dir / "img.Ex01").string()), 0, 1 << 20), s.media);
  EXPECT_EQ(test::error_of([&] { open_ewf((dir / "img.Ex02").string()); }),
            "segmento Ex01 ausente: sequência de chunks com lacuna");
}

TEST(Ex01Reader, TheTableReadLastWins) {
  Ex01File f(1);
  f.add(2, test::ex01_text("sb", "4", false));
  Bytes stored = test::zlib_compress(Bytes(2048, 0xAA));
  uint64_t at = f.add(3, stored);
  std::vector<Ex01Entry> first;
  for (uint64_t i = 0; i < 8; ++i) first.push_back({0x1111111111111111ull * (i + 1), 0, 4});
  f.add(4, test::ex01_table(0, first));
  // A second table for chunk 7 nearer the end: read first (backwards), so the
  // table above wins within this file.
  f.add(4, test::ex01_table(7, {{at, static_cast<uint32_t>(stored.size()), 1}}));
  auto one = open_memory({f.bytes()});
  EXPECT_EQ(read_range(*one, 7 * 2048, 2), (Bytes{0x88, 0x88}));
  // A later file's table replaces an earlier file's.
  Ex01File g(1);
  Bytes other = test::zlib_compress(Bytes(2048, 0xBB));
  uint64_t gt = g.add(3, other);
  g.add(4, test::ex01_table(7, {{gt, static_cast<uint32_t>(other.size()), 1}}));
  auto two = open_memory({f.bytes(), g.bytes()});
  EXPECT_EQ(read_range(*two, 7 * 2048, 2), (Bytes{0xBB, 0xBB}));
  EXPECT_EQ(read_range(*two, 6 * 2048, 2), (Bytes{0x77, 0x77}));
}

TEST(Ex01Reader, DamagedSets) {
  auto table_set = [](uint64_t first, uint32_t count_override) {
    Ex01File f(1);
    f.add(4, test::ex01_table(first, {{0x1, 0, 4}, {0x2, 0, 4}}, count_override));
    return std::vector<Bytes>{f.bytes()};
  };
  Ex01Set good = ex01_sample(1, true, false);
  Bytes cut_descriptor = good.files[0];
  cut_descriptor.resize(cut_descriptor.size() - 10);  // the chain now starts inside data
  Bytes bad_chunk_files = good.files[0];
  // Entry 0's stored zlib bytes damaged.
  struct Case {
    std::string name;
    std::vector<Bytes> files;
    std::string want;
  } cases[] = {
      {"a gap", {good.files[1]}, "segmento Ex01 ausente: sequência de chunks com lacuna"},
      {"a hostile first chunk number", table_set(0xFFFFFFFFFFFFFF00ull, UINT32_MAX),
       "segmento Ex01 ausente: sequência de chunks com lacuna"},
      {"a first number that would wrap", table_set(UINT64_MAX, UINT32_MAX),
       "segmento Ex01 ausente: sequência de chunks com lacuna"},
      {"an entry count past the data", table_set(0, 0xFFFFFFFF), ""},
      {"no table", {[] {
         Ex01File f(1);
         f.add(2, test::ex01_text("sb", "4", false));
         return f.bytes();
       }()},
       "imagem EWF sem tabela de chunks"},
      // A first file too small to walk keeps its place; the chunks of the
      // others still open (its missing texts leave the default geometry).
      {"a first file of 32 bytes", {Ex01File(1).bytes(), good.files[0], good.files[1]}, ""},
      {"chunk past the file's end", {[] {
         Ex01File f(1);
         f.add(4, test::ex01_table(0, {{1000, 100, 0}}));
         return f.bytes();
       }()},
       "erro de E/S: segmento EWF truncado"},
      {"compressed chunk past the file's end", {[] {
         Ex01File f(1);
         f.add(4, test::ex01_table(0, {{1000, 100, 1}}));
         return f.bytes();
       }()},
       "erro de E/S: segmento EWF truncado"},
      {"header cut", {Bytes(good.files[0].begin(), good.files[0].begin() + 20)}, "erro de E/S: segmento EWF truncado"},
      {"chunk size past 64 MiB", {[] {
         Ex01File f(1);
         f.add(2, test::ex01_text("sb", "262144", false));
         f.add(4, test::ex01_table(0, {{1, 0, 4}}));
         return f.bytes();
       }()},
       "cabeçalho de volume EWF ausente"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(c.files), c.want);
  }
  // A data size pointing before the file start, a previous offset pointing
  // forwards: the walk ends, no crash.
  Bytes b = good.files[0];
  for (int i = 0; i < 8; ++i) b[b.size() - 64 + 16 + i] = 0xFF;
  (void)open_error({b, good.files[1]});
  (void)open_error({cut_descriptor, good.files[1]});
}

// Descriptors chained over the same table bytes would list its entries
// again and again, far more chunks than the file could describe: refused
// before they fill memory.
TEST(Ex01Reader, TablesReadOverAndOverAreRefused) {
  Ex01File f(1);
  std::vector<Ex01Entry> entries(100, Ex01Entry{1, 0, 4});
  const uint64_t table_at = f.add(4, test::ex01_table(0, entries));
  Bytes b = f.bytes();
  for (int k = 0; k < 50; ++k) {
    const uint64_t at = b.size();
    Bytes d(64, 0);
    d[0] = 4;
    const uint64_t previous = at - 64, data = at - table_at;
    for (int i = 0; i < 8; ++i) {
      d[8 + i] = static_cast<uint8_t>(previous >> (8 * i));
      d[16 + i] = static_cast<uint8_t>(data >> (8 * i));
    }
    b.insert(b.end(), d.begin(), d.end());
  }
  EXPECT_EQ(open_error({b}), "tabela EWF inconsistente");
  // One table read once is fine.
  EXPECT_EQ(open_error({f.bytes()}), "");
}

// Stored chunks whose offsets lie past the file, or near the end of the
// offset range, read from files: the error says the segment is cut.
TEST(Ex01Reader, StoredChunksOutsideTheirFile) {
  for (uint64_t offset : {uint64_t{5000}, (uint64_t{1} << 63) + 5, UINT64_MAX - 10}) {
    SCOPED_TRACE(offset);
    test::TempDir dir;
    Ex01File f(1);
    f.add(2, test::ex01_text("sb", "4", false));
    f.add(4, test::ex01_table(0, {{offset, 2048, 0}, {offset + 2048, 2052, 2}}));
    test::write_file(dir / "x.Ex01", f.bytes());
    auto src = open_ewf((dir / "x.Ex01").string());
    EXPECT_EQ(test::error_of([&] { read_range(*src, 0, 4096); }), "erro de E/S: segmento EWF truncado");
    EXPECT_EQ(test::error_of([&] { read_range(*src, 2048, 100); }), "erro de E/S: segmento EWF truncado");
  }
}

// Readers working in different chunks at once (the scan's window and its
// probes, a preview, a recovery) each find their chunk again: a chunk is
// decoded once however the reads interleave, as long as no more chunks are
// in use than the cache keeps; past that the oldest goes first.
TEST(EwfSource, InterleavedReadersDecodeEachChunkOnce) {
  const Bytes media = mixed_media(64 * 2048, 41);
  const std::vector<Bytes> files = test::e01_set(media, 4, 100, 1);  // 2 KiB zlib chunks, one file
  ASSERT_EQ(files.size(), 1u);
  auto counted = std::make_shared<test::CountingSource>(files[0]);
  const EwfSource src(read_ewf_layout({counted}));
  const uint64_t opened = counted->bytes_read();
  auto read_round = [&](size_t chunks) {
    for (size_t k = 0; k < chunks; ++k) {
      const uint64_t off = k * 4 * 2048 + 100 + k;  // every fourth chunk, inside it
      ASSERT_EQ(read_range(src, off, 64), Bytes(media.begin() + off, media.begin() + off + 64));
    }
  };
  read_round(limits::kMaxEwfCachedChunks);
  const uint64_t first_round = counted->bytes_read() - opened;
  ASSERT_GT(first_round, 0u);
  for (int round = 0; round < 5; ++round) read_round(limits::kMaxEwfCachedChunks);
  EXPECT_EQ(counted->bytes_read() - opened, first_round);
}

TEST(EwfSource, ConcurrentReadersGetWhatOneGets) {
  const Bytes media = mixed_media(300 * 2048, 31);
  auto src = open_memory(test::e01_set(media, 4, 40, 2));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 300; ++i) {
        uint64_t off = rng() % media.size();
        size_t len = 1 + rng() % 9000;
        Bytes got(len);
        size_t n = read_full(*src, off, got);
        if (n != std::min<uint64_t>(len, media.size() - off) ||
            !std::equal(got.begin(), got.begin() + n, media.begin() + off))
          ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zelto
