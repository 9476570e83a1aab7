// DMG images: those of the generator in make_dmg.py read as dmg2img and the
// generator's plaintext say, several threads at once; images built here
// field by field for every refusal and read error with its text, hostile
// tables and sizes.

#include "vdisk/dmg.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "limits.hpp"
#include "open/open.hpp"
#include "support/tools.hpp"
#include "types/base64.hpp"
#include "vdisk/mod.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;


// ---------------------------------------------------------------------------
// Images of the generator, with dmg2img's view of them

const fs::path& images() {
  static const fs::path dir = test::cached_fixture(
      "dmg-images",
      {"zelto-core/tests/vdisk/make_dmg_images.sh", "zelto-core/tests/vdisk/make_dmg.py",
       "zelto-core/tests/support/apple_codecs.py"},
      [](const fs::path& tmp, const fs::path& out) {
        test::require_tool("python3");
        test::require_tool("dmg2img");
        fs::create_directories(out);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/vdisk/make_dmg_images.sh") + " " + test::shell_quoted(out) +
                  " >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return dir;
}

std::map<std::string, std::string> dmg2img_sums() {
  std::map<std::string, std::string> sums;
  std::ifstream in(images() / "sums.txt");
  std::string name, sum;
  while (in >> name >> sum) sums[name] = sum;
  return sums;
}

Bytes read_all(const ByteSource& src, uint64_t piece = MiB) {
  Bytes all(src.size());
  for (uint64_t off = 0; off < all.size(); off += piece) {
    const uint64_t n = std::min<uint64_t>(piece, all.size() - off);
    EXPECT_EQ(read_full(src, off, std::span(all.data() + off, n)), n) << off;
  }
  return all;
}

// Reads of every size at every kind of boundary answer the plaintext.
void check_random_reads(const ByteSource& src, const Bytes& want, uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  // One buffer for every read: bytes a reader leaves unwritten show the
  // previous read's, not zeros that may pass for a zeroed run.
  Bytes got(300000);
  for (int i = 0; i < count; ++i) {
    uint64_t off = rng() % want.size();
    if (i % 3 == 0) off = (off & ~uint64_t{0x7FFF}) - std::min<uint64_t>(off & ~uint64_t{0x7FFF}, rng() % 9);
    const size_t len = 1 + rng() % (i % 2 ? 300000 : 5000);
    const size_t n = read_full(src, off, std::span(got).first(len));
    ASSERT_EQ(n, std::min<uint64_t>(len, want.size() - off));
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                           want.begin() + static_cast<std::ptrdiff_t>(off)))
        << off << "+" << len;
  }
}

TEST(DmgImages, ReadAsTheGeneratorsPlaintextAndDmg2imgSay) {
  const auto sums = dmg2img_sums();
  for (const char* name : {"mixed", "gap", "offsets", "lzfse"}) {
    SCOPED_TRACE(name);
    const fs::path path = images() / (std::string(name) + ".dmg");
    SourcePtr src = open_source(path.string());
    const auto* full = dynamic_cast<const FullReadSource*>(src.get());
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->kind(), ImageKind::Dmg);
    const Bytes plain = test::read_file(images() / (std::string(name) + ".raw"));
    ASSERT_EQ(src->size(), plain.size());
    const Bytes all = read_all(*src);
    EXPECT_TRUE(all == plain);
    const std::string image = std::string(name) + ".dmg";
    if (image == "mixed.dmg") {
      EXPECT_EQ(test::sha256_hex(all), sums.at(image));
    } else if (image == "gap.dmg") {
      // dmg2img writes the chunks back to back: the disk without the gap
      // (sectors 1000..1299) and without the 500 sectors past the last chunk.
      Bytes packed(all.begin(), all.begin() + 1000 * 512);
      packed.insert(packed.end(), all.begin() + 1300 * 512, all.end() - 500 * 512);
      EXPECT_EQ(test::sha256_hex(packed), sums.at(image));
      EXPECT_TRUE(std::all_of(all.begin() + 1000 * 512, all.begin() + 1300 * 512, [](uint8_t b) { return b == 0; }));
    }
    check_random_reads(*src, plain, 11, 200);
    Bytes tail(100);
    EXPECT_EQ(src->read_at(all.size() - 1, tail), 1u);
    EXPECT_EQ(src->read_at(all.size(), tail), 0u);
  }
}

// Eight threads reading one image at once get what one thread gets: the
// one-chunk cache and the decoders' state are shared under one lock.
TEST(DmgImages, EightThreadsReadWhatOneReads) {
  for (const char* name : {"mixed", "lzfse"}) {
    SCOPED_TRACE(name);
    SourcePtr src = open_source((images() / (std::string(name) + ".dmg")).string());
    const Bytes plain = test::read_file(images() / (std::string(name) + ".raw"));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(100 + t);
        for (int i = 0; i < 60; ++i) {
          const uint64_t off = rng() % plain.size();
          const size_t len = 1 + rng() % 200000;
          Bytes got(len);
          try {
            const size_t n = read_full(*src, off, got);
            if (n != std::min<uint64_t>(len, plain.size() - off) ||
                !std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                            plain.begin() + static_cast<std::ptrdiff_t>(off)))
              ++bad;
          } catch (const CoreError&) {
            ++bad;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

// ---------------------------------------------------------------------------
// Images built here field by field

void put_be(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

Bytes zlib_of(ByteSpan data) {
  uLongf n = compressBound(data.size());
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, data.data(), data.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

Bytes bzip2_of(ByteSpan data) {
  unsigned n = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  Bytes out(n);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                     const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

Bytes text_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return b;
}

struct Entry {
  uint32_t type;
  uint64_t first;    // sector, from the table's first sector
  uint64_t sectors;
  Bytes stored;      // placed in the data fork
  std::optional<uint64_t> stored_length;  // in place of stored.size()
  std::optional<uint64_t> stored_offset;  // in place of where it was placed
};

struct Table {
  uint64_t first_sector = 0;
  std::vector<Entry> entries;
  std::optional<uint32_t> count;  // in place of entries.size()
};

// A UDIF image: the data fork, the property list, the trailer.
struct DmgBuilder {
  std::vector<Table> tables;
  uint64_t sectors = 0;            // the trailer's sector count
  std::string data_wrap = "\n";    // what breaks the base64 text every 52 characters
  std::string blkx_key = "<key>blkx</key>";
  std::string after_blkx;          // elements after the blkx array
  bool close_array = true;
  std::optional<uint64_t> xml_length, xml_offset;
  std::string head;                // bytes in front of the data fork (its offset)

  Bytes build() const {
    Bytes file(head.begin(), head.end());
    const uint64_t fork = file.size();
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n\t\t" +
                      blkx_key + "\n\t\t<array>\n";
    for (const Table& t : tables) {
      Bytes m(204, 0);
      std::memcpy(m.data(), "mish", 4);
      put_be(m, 4, 1, 4);
      put_be(m, 8, t.first_sector, 8);
      put_be(m, 200, t.count.value_or(static_cast<uint32_t>(t.entries.size())), 4);
      for (const Entry& e : t.entries) {
        const uint64_t placed = file.size() - fork;
        file.insert(file.end(), e.stored.begin(), e.stored.end());
        const size_t at = m.size();
        put_be(m, at, e.type, 4);
        put_be(m, at + 8, e.first, 8);
        put_be(m, at + 16, e.sectors, 8);
        put_be(m, at + 24, e.stored_offset.value_or(placed), 8);
        put_be(m, at + 32, e.stored_length.value_or(e.stored.size()), 8);
      }
      const std::string b64 = base64::encode(m);
      std::string wrapped;
      for (size_t i = 0; i < b64.size(); i += 52) wrapped += data_wrap + b64.substr(i, 52);
      xml += "\t\t\t<dict>\n\t\t\t\t<key>Data</key>\n\t\t\t\t<data>" + wrapped + data_wrap + "</data>\n\t\t\t</dict>\n";
    }
    if (close_array) xml += "\t\t</array>\n";
    xml += after_blkx + "\t</dict>\n</dict>\n</plist>\n";
    const uint64_t xml_at = file.size();
    file.insert(file.end(), xml.begin(), xml.end());
    Bytes koly(512, 0);
    std::memcpy(koly.data(), "koly", 4);
    put_be(koly, 4, 4, 4);
    put_be(koly, 8, 512, 4);
    put_be(koly, 24, fork, 8);
    put_be(koly, 216, xml_offset.value_or(xml_at), 8);
    put_be(koly, 224, xml_length.value_or(xml.size()), 8);
    put_be(koly, 492, sectors, 8);
    file.insert(file.end(), koly.begin(), koly.end());
    return file;
  }
};

// The usual image: sectors 0..7 zlib, 8..15 raw, 16..23 zero, 24..31 ignored.
DmgBuilder basic() {
  DmgBuilder b;
  Table t;
  t.entries = {{dmg::kComment, 0, 0, {}, {}, {}},
               {dmg::kZlib, 0, 8, zlib_of(pattern(4096, 1)), {}, {}},
               {dmg::kRaw, 8, 8, pattern(4096, 2), {}, {}},
               {dmg::kZero, 16, 8, {}, {}, {}},
               {dmg::kIgnored, 24, 8, {}, {}, {}},
               {dmg::kEnd, 32, 0, {}, {}, {}}};
  b.tables.push_back(t);
  b.sectors = 32;
  return b;
}

Bytes basic_plain() {
  Bytes want = pattern(4096, 1);
  const Bytes raw = pattern(4096, 2);
  want.insert(want.end(), raw.begin(), raw.end());
  want.resize(32 * 512, 0);
  return want;
}

class DmgBuilt : public ::testing::Test {
 protected:
  fs::path write(const Bytes& b) {
    const fs::path p = dir / ("img" + std::to_string(n_++) + ".dmg");
    test::write_file(p, b);
    return p;
  }
  std::string open_error(const Bytes& b) {
    const fs::path p = write(b);
    return test::error_of([&] { open_source(p.string()); });
  }
  std::string context(const fs::path& p) { return "erro de E/S: DMG " + p.string() + ": "; }
  test::TempDir dir;
  int n_ = 0;
};

TEST_F(DmgBuilt, ReadsEachPlainChunkKind) {
  SourcePtr src = open_source(write(basic().build()).string());
  EXPECT_EQ(src->size(), 32u * 512);
  EXPECT_TRUE(read_all(*src) == basic_plain());
}

// Zero and ignored chunks and the space no chunk covers are holes: a DMG
// whose sector count says 2^46 holds data in its first two chunks and in one
// far behind them, and nothing else.
TEST_F(DmgBuilt, HolesAreTheZeroChunksAndWhatNoChunkCovers) {
  DmgBuilder b = basic();
  const uint64_t far = 1ull << 40;  // sectors
  b.tables[0].entries.back() = {dmg::kRaw, far, 8, pattern(4096, 3), {}, {}};
  b.tables[0].entries.push_back({dmg::kEnd, far + 8, 0, {}, {}, {}});
  b.sectors = 1ull << 46;
  SourcePtr src = open_source(write(b.build()).string());
  ASSERT_EQ(src->size(), (1ull << 46) * 512);
  const struct {
    uint64_t from, want;
  } cases[] = {
      {0, 0},                         // zlib
      {4095, 4095},                   // zlib, its last byte
      {4096, 4096},                   // raw
      {8192, far * 512},              // zero, ignored, then nothing up to the far chunk
      {12288 + 100, far * 512},       // inside the ignored chunk
      {far * 512 - 1, far * 512},     // just before it
      {far * 512 + 4000, far * 512 + 4000},
      {far * 512 + 4096, src->size()},  // nothing more
      {src->size(), src->size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(src->next_data(c.from), c.want);
  }
  // What it passes over reads as zeros.
  Bytes middle(4096);
  ASSERT_EQ(read_full(*src, far * 512 - 4096, middle), middle.size());
  EXPECT_EQ(std::count(middle.begin(), middle.end(), 0), 4096);
}

TEST_F(DmgBuilt, OpeningRefusalsAndTheirTexts) {
  auto with = [](auto change) {
    DmgBuilder b = basic();
    change(b);
    return b.build();
  };
  Bytes encrypted(4096, 0);
  std::memcpy(encrypted.data(), "encrcdsa", 8);
  Bytes encrypted_v1(4096, 0);
  std::memcpy(encrypted_v1.data(), "cdsaencr", 8);
  // A koly trailer at the end of an encrypted image changes nothing.
  Bytes encrypted_koly = basic().build();
  encrypted_koly.insert(encrypted_koly.begin(), std::begin("encrcdsa"), std::end("encrcdsa") - 1);
  struct Case {
    const char* name;
    Bytes image;
    std::string cause;
  };
  const Case cases[] = {
      {"encrcdsa", encrypted, kDmgEncryptedText},
      {"cdsaencr", encrypted_v1, kDmgEncryptedText},
      {"encrypted with a trailer", encrypted_koly, kDmgEncryptedText},
      {"plist length 0", with([](DmgBuilder& b) { b.xml_length = 0; }), "plist do DMG ausente ou grande demais"},
      {"plist length above 256 MiB", with([](DmgBuilder& b) { b.xml_length = limits::kMaxDmgPlistBytes + 1; }),
       "plist do DMG ausente ou grande demais"},
      {"plist past the end of the file", with([](DmgBuilder& b) { b.xml_offset = 1ull << 40; }), "fim da origem"},
      {"plist offset that wraps", with([](DmgBuilder& b) { b.xml_offset = ~uint64_t{0} - 10; }), "fim da origem"},
      {"no blkx key", with([](DmgBuilder& b) { b.blkx_key = "<key>plst</key>"; }),
       "tabela blkx não encontrada no DMG"},
      {"no block table", with([](DmgBuilder& b) { b.tables.clear(); b.head = std::string(1024, 'h'); }), "DMG sem chunks"},
      {"a table of zero entries", with([](DmgBuilder& b) { b.tables[0].count = 0; }), "DMG sem chunks"},
      {"only comment and end entries",
       with([](DmgBuilder& b) { b.tables[0].entries = {b.tables[0].entries.front(), b.tables[0].entries.back()}; }),
       "DMG sem chunks"},
      {"first sector times 512 overflows", with([](DmgBuilder& b) { b.tables[0].first_sector = 1ull << 55; }),
       "tabela de chunks do DMG inválida"},
      {"sector count times 512 overflows", with([](DmgBuilder& b) { b.tables[0].entries[1].sectors = 1ull << 60; }),
       "tabela de chunks do DMG inválida"},
      {"chunk end overflows",
       with([](DmgBuilder& b) {
         b.tables[0].first_sector = (1ull << 54) - 1;
         b.tables[0].entries[1].sectors = (1ull << 54) + 2;
       }),
       "tabela de chunks do DMG inválida"},
      {"stored offset overflows",
       with([](DmgBuilder& b) { b.tables[0].entries[1].stored_offset = ~uint64_t{0}; b.head = "x"; }),
       "tabela de chunks do DMG inválida"},
      {"trailer sector count times 512 overflows", with([](DmgBuilder& b) { b.sectors = 1ull << 60; }),
       "tabela de chunks do DMG inválida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write(c.image);
    EXPECT_EQ(test::error_of([&] { open_source(p.string()); }), context(p) + c.cause);
  }
}

TEST_F(DmgBuilt, TablesAndTheirListing) {
  // Two tables, the later one listed first: one disk in start order.
  {
    DmgBuilder b;
    Table late, early;
    late.first_sector = 8;
    late.entries = {{dmg::kRaw, 0, 8, pattern(4096, 9), {}, {}}};
    early.entries = {{dmg::kZlib, 0, 8, zlib_of(pattern(4096, 3)), {}, {}}};
    b.tables = {late, early};
    b.sectors = 16;
    SourcePtr src = open_source(write(b.build()).string());
    Bytes want = pattern(4096, 3);
    const Bytes second = pattern(4096, 9);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_TRUE(read_all(*src) == want);
  }
  // A block table in a data element after the blkx array is not one of its
  // tables: it would put other bytes over sectors 0..7.
  {
    DmgBuilder other = basic();
    other.tables[0].entries = {{dmg::kRaw, 0, 8, pattern(4096, 77), {}, {}}};
    const Bytes other_image = other.build();
    DmgBuilder b = basic();
    const std::string xml(reinterpret_cast<const char*>(other_image.data()), other_image.size() - 512);
    const size_t data = xml.find("<data>");
    b.after_blkx = "\t\t<key>plst</key>\n\t\t<array>\n\t\t\t" + xml.substr(data, xml.find("</data>") + 7 - data) +
                   "\n\t\t</array>\n";
    SourcePtr src = open_source(write(b.build()).string());
    EXPECT_TRUE(read_all(*src) == basic_plain());
  }
  // Base64 broken over lines with tabs and spaces reads as the unbroken text.
  for (const char* wrap : {"", "\n\t\t\t\t", " \t\r\n  "}) {
    DmgBuilder b = basic();
    b.data_wrap = wrap;
    SourcePtr src = open_source(write(b.build()).string());
    EXPECT_TRUE(read_all(*src) == basic_plain()) << wrap;
  }
  // No closing array: the block list runs to the end of the text.
  {
    DmgBuilder b = basic();
    b.close_array = false;
    SourcePtr src = open_source(write(b.build()).string());
    EXPECT_TRUE(read_all(*src) == basic_plain());
  }
  // An entry count beyond the entries present reads those that fit.
  {
    DmgBuilder b = basic();
    b.tables[0].count = 1000000;
    SourcePtr src = open_source(write(b.build()).string());
    EXPECT_TRUE(read_all(*src) == basic_plain());
  }
  // An entry count below them reads that many: the raw chunk is left out
  // and reads as a gap.
  {
    DmgBuilder b = basic();
    b.tables[0].count = 2;
    b.sectors = 16;
    SourcePtr src = open_source(write(b.build()).string());
    Bytes want = pattern(4096, 1);
    want.resize(16 * 512, 0);
    EXPECT_TRUE(read_all(*src) == want);
  }
  // Chunks ending at sector 32 and a trailer sector count of 2048: zeros up
  // to 2048 sectors.
  {
    DmgBuilder b = basic();
    b.sectors = 2048;
    SourcePtr src = open_source(write(b.build()).string());
    ASSERT_EQ(src->size(), 2048u * 512);
    Bytes want = basic_plain();
    want.resize(2048 * 512, 0);
    EXPECT_TRUE(read_all(*src) == want);
  }
  // A trailer sector count below the chunks: the chunks decide the size.
  {
    DmgBuilder b = basic();
    b.sectors = 1;
    EXPECT_EQ(open_source(write(b.build()).string())->size(), 32u * 512);
  }
  // A data fork that does not start the file.
  {
    DmgBuilder b = basic();
    b.head = std::string(1000, 'h');
    EXPECT_TRUE(read_all(*open_source(write(b.build()).string())) == basic_plain());
  }
}

// One compressed chunk of sectors 0..7 (4096 bytes) of the given type and
// stored bytes, then a raw chunk that must stay readable whatever the first
// one does.
Bytes one_chunk(uint32_t type, Bytes stored, uint64_t sectors = 8, std::optional<uint64_t> stored_length = {}) {
  DmgBuilder b;
  Table t;
  t.entries = {{type, 0, sectors, std::move(stored), stored_length, {}},
               {dmg::kRaw, sectors, 8, pattern(4096, 5), {}, {}}};
  b.tables.push_back(t);
  b.sectors = sectors + 8;
  return b.build();
}

TEST_F(DmgBuilt, CompressedChunksAndTheirReadErrors) {
  const Bytes plain = pattern(4096, 1);
  const Bytes z = zlib_of(plain);
  const Bytes bz = bzip2_of(plain);
  const Bytes short_plain(plain.begin(), plain.begin() + 1000);
  Bytes long_plain = plain;
  long_plain.resize(9000, 0x33);
  // An LZFSE stream: one raw block and the end block.
  auto lzfse_raw = [](ByteSpan data, bool end) {
    Bytes s = text_of("bvx-");
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    s.insert(s.end(), data.begin(), data.end());
    if (end) {
      const Bytes e = text_of("bvx$");
      s.insert(s.end(), e.begin(), e.end());
    }
    return s;
  };
  Bytes adc;
  for (size_t i = 0; i < plain.size(); i += 128) {
    adc.push_back(0x80 | 127);
    adc.insert(adc.end(), plain.begin() + static_cast<std::ptrdiff_t>(i), plain.begin() + static_cast<std::ptrdiff_t>(i + 128));
  }
  Bytes padded = short_plain;
  padded.resize(4096, 0);
  const std::string io = "erro de E/S: ";
  struct Case {
    const char* name;
    Bytes image;
    std::optional<Bytes> want;  // the chunk's bytes, or
    std::string error;          // the read's error
  };
  const Case cases[] = {
      {"zlib", one_chunk(dmg::kZlib, z), plain, ""},
      {"zlib, complete but short: zeros after it", one_chunk(dmg::kZlib, zlib_of(short_plain)), padded, ""},
      {"zlib, longer than the chunk: cut", one_chunk(dmg::kZlib, zlib_of(long_plain)), plain, ""},
      {"zlib cut short", one_chunk(dmg::kZlib, Bytes(z.begin(), z.end() - 40)), {}, io + "chunk zlib inválido: buffer error"},
      {"zlib damaged", one_chunk(dmg::kZlib, text_of("not a zlib stream at all")), {},
       io + "chunk zlib inválido: incorrect header check"},
      {"bzip2", one_chunk(dmg::kBzip2, bz), plain, ""},
      {"bzip2, complete but short", one_chunk(dmg::kBzip2, bzip2_of(short_plain)), padded, ""},
      {"bzip2 cut short", one_chunk(dmg::kBzip2, Bytes(bz.begin(), bz.end() - 30)), {},
       io + "chunk bzip2 inválido: fluxo bzip2 truncado"},
      {"bzip2 without its magic", one_chunk(dmg::kBzip2, text_of("XYZ91AY&SY")), {},
       io + "chunk bzip2 inválido: assinatura bzip2 ausente"},
      {"ADC literal runs", one_chunk(dmg::kAdc, adc), plain, ""},
      {"ADC, short: zeros after it", one_chunk(dmg::kAdc, Bytes(adc.begin(), adc.begin() + 129 * 3)),
       [&] {
         Bytes w(plain.begin(), plain.begin() + 384);
         w.resize(4096, 0);
         return w;
       }(),
       ""},
      {"ADC cut inside a run", one_chunk(dmg::kAdc, Bytes(adc.begin(), adc.begin() + 200)), {}, io + "chunk ADC truncado"},
      {"ADC copy before any output", one_chunk(dmg::kAdc, {0x00, 0x00}), {}, io + "referência ADC inválida"},
      {"LZFSE", one_chunk(dmg::kLzfse, lzfse_raw(plain, true)), plain, ""},
      {"LZFSE, complete but short", one_chunk(dmg::kLzfse, lzfse_raw(short_plain, true)), padded, ""},
      {"LZFSE without its end block", one_chunk(dmg::kLzfse, lzfse_raw(short_plain, false)), {},
       io + "chunk LZFSE inválido: fluxo truncado"},
      {"LZFSE with a bad magic", one_chunk(dmg::kLzfse, text_of("bvxZ....")), {},
       io + "chunk LZFSE inválido: bloco de tipo desconhecido"},
      {"unlisted type", one_chunk(0x7FFFFFF0, z), {}, io + "tipo de chunk DMG 0x7ffffff0 desconhecido"},
      {"chunk of 64 MiB and one sector", one_chunk(dmg::kZlib, z, limits::kMaxDmgChunkBytes / 512 + 1), {},
       io + "chunk de DMG grande demais"},
      {"stored length above 64 MiB", one_chunk(dmg::kZlib, z, 8, limits::kMaxDmgChunkBytes + 1), {},
       io + "chunk de DMG grande demais"},
      {"stored bytes past the end of the file", one_chunk(dmg::kZlib, z, 8, 1 << 20), {}, io + "fim da origem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourcePtr src = open_source(write(c.image).string());
    const uint64_t len = src->size() - 4096;
    // A whole-chunk read and a read inside the chunk agree.
    Bytes whole(len);
    Bytes part(100);
    const std::string err = test::error_of([&] { read_full(*src, 0, whole); });
    const std::string part_err = test::error_of([&] { read_full(*src, 1000, part); });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(part_err, c.error);
    if (c.want) {
      Bytes want = *c.want;
      want.resize(len, 0);
      EXPECT_TRUE(whole == want);
      EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 1000));
    }
    // The source stays usable: the raw chunk behind still reads.
    Bytes raw(4096);
    EXPECT_EQ(read_full(*src, len, raw), 4096u);
    EXPECT_TRUE(raw == pattern(4096, 5));
  }
}

// A failed decode leaves the cached chunk as it was.
TEST_F(DmgBuilt, AFailedChunkLeavesTheCacheIntact) {
  DmgBuilder b;
  Table t;
  t.entries = {{dmg::kZlib, 0, 8, zlib_of(pattern(4096, 1)), {}, {}},
               {dmg::kZlib, 8, 8, text_of("damaged"), {}, {}}};
  b.tables.push_back(t);
  b.sectors = 16;
  SourcePtr src = open_source(write(b.build()).string());
  Bytes a(100), c(100);
  read_full(*src, 10, a);
  EXPECT_NE(test::error_of([&] { read_full(*src, 5000, c); }), "");
  read_full(*src, 10, c);
  EXPECT_TRUE(a == c);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), pattern(4096, 1).begin() + 10));
}

TEST(DmgTables, PropertyListWalk) {
  // The base64 decoder keeps the bits of an incomplete last group out, and
  // "=" padding anywhere is skipped.
  Bytes m(204 + 40, 0);
  std::memcpy(m.data(), "mish", 4);
  put_be(m, 8, 100, 8);   // first sector
  put_be(m, 24, 7, 8);    // data offset
  put_be(m, 200, 1, 4);
  put_be(m, 204, dmg::kRaw, 4);
  put_be(m, 212, 2, 8);   // sector 2 of the table
  put_be(m, 220, 3, 8);   // 3 sectors
  put_be(m, 228, 50, 8);  // stored at 50 from the table's data offset
  put_be(m, 236, 1536, 8);
  const std::string b64 = base64::encode(m);
  const std::string list = "<key>blkx</key><array><data>" + b64.substr(0, 10) + "==" + b64.substr(10) + "QQ</data></array>";
  const auto chunks = dmg_block_tables(list, 1000);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (DmgChunk{102 * 512, 3 * 512, 1057, 1536, dmg::kRaw}));
  // An unclosed data element ends the walk; a short or foreign block is not a table.
  EXPECT_TRUE(dmg_block_tables("<key>blkx</key><array><data>" + b64, 0).empty());
  EXPECT_TRUE(dmg_block_tables("<key>blkx</key><array><data>" + b64.substr(0, 200) + "</data>", 0).empty());
  EXPECT_EQ(test::error_of([] { dmg_block_tables("<key>blk</key>", 0); }), "erro de E/S: tabela blkx não encontrada no DMG");
}

}  // namespace
}  // namespace zelto
