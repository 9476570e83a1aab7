// VHD images built here field by field: every refusal of the opener with its
// text, hostile tables and locators, and the reads of present, absent and
// partly present blocks with and without a parent.

#include "vdisk/vhd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "open/open.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// Writes the low `width` bytes of v with the most significant first, so (28, 3, 4) puts 0, 0, 0, 3
// at 28..31. A buffer that ends too early grows with zeros, so `at` must stay small enough to
// allocate.
void vhd_put_be(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// Each character takes two bytes, the other one zero, which holds for ASCII only. Nothing grows
// here: the caller must leave 2 * ascii.size() bytes free from `at`.
void put_utf16(Bytes& b, size_t at, const std::string& ascii, bool big_endian) {
  for (size_t i = 0; i < ascii.size(); ++i) {
    b[at + 2 * i + (big_endian ? 1 : 0)] = static_cast<uint8_t>(ascii[i]);
    b[at + 2 * i + (big_endian ? 0 : 1)] = 0;
  }
}

// The checksum is the ones' complement of the sum of the 512 bytes, counted with its own field at
// zero; that is why the field is cleared first. Any field changed after sealing makes the footer
// invalid.
void seal_footer(Bytes& f) {
  vhd_put_be(f, 64, 0, 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += f[i];
  vhd_put_be(f, 64, ~sum, 4);
}

// One parent locator entry: a four-byte platform code and where the parent's name lies. Setting
// offset by hand records that offset as it is and writes no name anywhere.
struct Locator {
  std::string code;
  std::string name;  // UTF-16LE
  uint64_t offset = 0;  // 0: placed by the builder
  uint32_t length = 0;  // 0: the name's length
};

// A dynamic (or differencing, or fixed) VHD: footer copy, dynamic header at
// 512, table at 1536, locator data at 8 KiB, blocks from 64 KiB on.
struct VhdBuilder {
  // 2 is a fixed disk, 3 a dynamic one, 4 a differencing child.
  uint32_t type = 3;
  // Four blocks of 2 MiB, matching `entries` below. Tests that change the block size or the table
  // change these together, unless the mismatch is what they test.
  uint64_t size = 4 * 2 * MiB;
  uint32_t block_size = 2 * MiB;
  uint32_t entries = 4;
  uint64_t table_offset = 1536;
  uint64_t header_offset = 512;
  const char* header_cookie = "cxsparse";
  std::string parent_name;
  std::vector<Locator> locators;
  // block -> (bitmap, data); the bitmap is padded to its whole sectors.
  std::map<uint32_t, std::pair<Bytes, Bytes>> blocks;
  // Values count 512-byte sectors, and they are written after `blocks`, so an entry here wins over
  // the one a built block received.
  std::map<uint32_t, uint32_t> raw_entries;  // entries set by hand
  bool damage_trailing_footer = false;

  // One bit per 512-byte sector, rounded up to whole sectors: a 2 MiB block has 4096 sectors,
  // hence 512 bytes; 4 MiB gives 1024, and a block of 512 bytes still takes 512.
  uint64_t bitmap_bytes() const { return (uint64_t{block_size} + 2 * MiB - 1) / (2 * MiB) * 512; }

  // data_offset is where the dynamic header lies; the fixed disks pass UINT64_MAX, having none.
  // The size goes in twice, as original and current size, and the sealing comes last because it
  // covers all the other fields.
  Bytes footer(uint64_t data_offset) const {
    Bytes f(512, 0);
    std::memcpy(f.data(), "conectix", 8);
    vhd_put_be(f, 8, 2, 4);
    vhd_put_be(f, 12, 0x10000, 4);
    vhd_put_be(f, 16, data_offset, 8);
    vhd_put_be(f, 40, size, 8);
    vhd_put_be(f, 48, size, 8);
    vhd_put_be(f, 60, type, 4);
    seal_footer(f);
    return f;
  }

  // Metadata goes into the first 64 KiB, then the blocks are appended in ascending order, then
  // hand-set entries, then the closing footer. Offsets that don't fit are only recorded, so
  // hostile images stay small on disk.
  Bytes build() const {
    Bytes b = footer(header_offset);
    // Reserves the room for header, table and locator data; the first appended block therefore
    // starts at 65536, which is sector 128 in its table entry.
    b.resize(64 * 1024, 0);
    Bytes h(1024, 0);
    std::memcpy(h.data(), header_cookie, 8);
    vhd_put_be(h, 8, UINT64_MAX, 8);
    vhd_put_be(h, 16, table_offset, 8);
    vhd_put_be(h, 24, 0x10000, 4);
    vhd_put_be(h, 28, entries, 4);
    vhd_put_be(h, 32, block_size, 4);
    put_utf16(h, 64, parent_name, true);
    uint64_t data_at = 8192;
    for (size_t i = 0; i < locators.size(); ++i) {
      const Locator& l = locators[i];
      // Locator entries start at 576 in the header and take 24 bytes each: code at +0, length at
      // +8, data offset at +16.
      const size_t at = 576 + 24 * i;
      std::memcpy(h.data() + at, l.code.data(), 4);
      // The length counts bytes, not characters: "base.raw" has 8 characters and is recorded as
      // 16.
      const uint32_t len = l.length ? l.length : static_cast<uint32_t>(2 * l.name.size());
      vhd_put_be(h, at + 8, len, 4);
      vhd_put_be(h, at + 16, l.offset ? l.offset : data_at, 8);
      if (!l.offset) {
        put_utf16(b, data_at, l.name, false);
        // Every placed name gets 1 KiB, enough for 512 characters; a longer one would run into the
        // next.
        data_at += 1024;
      }
    }
    // Written as a subtraction because header_offset + 1024 would wrap for an offset near
    // UINT64_MAX and pass the test. A header that doesn't fit is left out, while the footers still
    // point to it.
    if (header_offset <= b.size() - 1024) std::memcpy(b.data() + header_offset, h.data(), 1024);
    // 0xFFFFFFFF marks a block as absent. Filling stops at 8192, where locator data begins, so
    // with the table at 1536 at most 1664 entries are written even when the header claims
    // 134217728.
    if (table_offset < b.size())
      for (uint32_t i = 0; i < entries && table_offset + 4 * i + 4 <= 8192; ++i) vhd_put_be(b, table_offset + 4 * i, 0xFFFFFFFF, 4);
    for (const auto& [block, bd] : blocks) {
      // Taken before anything is appended: the entry points at the bitmap, and the data follows it
      // directly.
      const uint64_t at = b.size();
      vhd_put_be(b, table_offset + 4 * block, at / 512, 4);
      Bytes bitmap = bd.first;
      bitmap.resize(bitmap_bytes(), 0);
      b.insert(b.end(), bitmap.begin(), bitmap.end());
      b.insert(b.end(), bd.second.begin(), bd.second.end());
      // Table entries count whole sectors, so the next block must start on a multiple of 512 or
      // its `at / 512` would point too low.
      b.resize((b.size() + 511) / 512 * 512, 0);
    }
    for (const auto& [block, entry] : raw_entries) vhd_put_be(b, table_offset + 4 * block, entry, 4);
    Bytes tail = footer(header_offset);
    // The flip comes after sealing, so the checksum no longer matches; the copy at offset 0 keeps
    // its valid one.
    if (damage_trailing_footer) tail[100] ^= 1;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  }
};

// One set bit per sector, rounded up to a byte: 512 bytes of 0xFF for a 2 MiB block, a single byte
// for a 512-byte block, which build() pads with zeros.
Bytes full_bitmap(uint64_t block_size) { return Bytes((block_size / 512 + 7) / 8, 0xFF); }

std::string vhd_open_error(const fs::path& p) { return test::error_of([&] { open_source(p.string()); }); }

TEST(Vhd, OpenerRefusalsAndTheirTexts) {
  test::TempDir dir;
  // `change` sets builder fields before the image is built, so checksums still match; `damage`
  // alters the finished bytes, for faults the builder would otherwise seal over.
  struct Case {
    const char* name;
    std::function<void(VhdBuilder&)> change;
    std::string error;
    std::function<void(Bytes&)> damage = nullptr;
  };
  // The two large tables sit on either side of a limit: 0x8000001 entries of 4 bytes are 512 MiB
  // and 4 bytes, refused for their size, while 0x8000000 are exactly 512 MiB, which passes that
  // check and fails because the file ends first.
  const Case cases[] = {
      {"both footers fail their checksum", [](VhdBuilder&) {}, "rodapé VHD inválido",
       [](Bytes& b) {
         // Both flips hit byte 100 of a footer: the closing one starts at size - 512, and size -
         // 412 is 100 bytes into it.
         b[100] ^= 1;
         b[b.size() - 412] ^= 1;
       }},
      {"type 5", [](VhdBuilder& v) { v.type = 5; }, "tipo de VHD 5 desconhecido"},
      {"type 0", [](VhdBuilder& v) { v.type = 0; }, "tipo de VHD 0 desconhecido"},
      {"block size 3 MiB", [](VhdBuilder& v) { v.block_size = 3 * MiB; }, "tamanho de bloco VHD inválido"},
      {"block size 256", [](VhdBuilder& v) { v.block_size = 256; }, "tamanho de bloco VHD inválido"},
      {"block size 0", [](VhdBuilder& v) { v.block_size = 0; }, "tamanho de bloco VHD inválido"},
      {"header cookie", [](VhdBuilder& v) { v.header_cookie = "cxspars_"; }, "cabeçalho de disco dinâmico VHD inválido"},
      {"header past the end", [](VhdBuilder& v) { v.header_offset = uint64_t{1} << 40; }, "fim da origem"},
      {"header at the last possible offset", [](VhdBuilder& v) { v.header_offset = UINT64_MAX - 10; }, "fim da origem"},
      {"table of 512 MiB and one entry", [](VhdBuilder& v) { v.entries = 0x8000001; },
       "tabela de alocação grande demais (134217729 entradas)"},
      {"table far beyond the file", [](VhdBuilder& v) { v.entries = 0x8000000; }, "fim da origem"},
      {"table past the end", [](VhdBuilder& v) { v.table_offset = uint64_t{1} << 50; }, "fim da origem"},
      {"differencing without names", [](VhdBuilder& v) { v.type = 4; }, "disco pai não encontrado (procurado: )"},
      {"locator under 20 bytes of nothing", [](VhdBuilder& v) {
         v.type = 4;
         // The explicit 19 replaces the length of the empty name, so the entry declares 19 zero
         // bytes at 8 KiB; they must add no candidate to the list.
         v.locators = {{"W2ku", "", 0, 19}};
       }, "disco pai não encontrado (procurado: )"},
      {"hostile locators are skipped", [](VhdBuilder& v) {
         v.type = 4;
         // The first offset wraps when its 10 bytes are added (2^64 - 4 + 10 = 6), the second
         // claims 4096 bytes for a 10-byte name, the third has a code that isn't used for names,
         // and the last lies far past the file. The empty list in the error shows that none became
         // a candidate.
         v.locators = {{"W2ku", "a.vhd", UINT64_MAX - 3, 0}, {"W2ru", "b.vhd", 0, 4096}, {"Mac ", "c.vhd"},
                       {"W2ru", "d.vhd", uint64_t{1} << 62, 0}};
       }, "disco pai não encontrado (procurado: )"},
      {"header cut short", [](VhdBuilder&) {}, "fim da origem", [](Bytes& b) { b.resize(1000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VhdBuilder v;
    c.change(v);
    Bytes img = v.build();
    if (c.damage) c.damage(img);
    const fs::path p = dir / "img.vhd";
    test::write_file(p, img);
    EXPECT_EQ(vhd_open_error(p), "erro de E/S: VHD " + p.string() + ": " + c.error);
  }
}

// Reads every byte with reads of `piece` bytes and answers them together with
// the size of every answer.
std::pair<Bytes, std::vector<size_t>> read_pieces(const ByteSource& src, uint64_t offset, uint64_t length,
                                                  size_t piece) {
  Bytes all;
  std::vector<size_t> answers;
  Bytes buf(piece);
  while (all.size() < length) {
    // The last request shrinks to what is left, so the answers add up to at most `length`.
    const size_t n = src.read_at(offset + all.size(), std::span(buf.data(), std::min<size_t>(piece, length - all.size())));
    // An answer of 0 means the end of the source; without this the loop would not finish.
    if (n == 0) break;
    answers.push_back(n);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return {all, answers};
}

TEST(Vhd, BlocksOfEachSizeKeepTheirBitmapsBeforeTheirData) {
  test::TempDir dir;
  // The sizes cover a block of one sector, a bitmap that fills less than its sector, one that
  // fills it exactly, and one that needs two.
  for (uint32_t block : {512u, 4096u, 2u * 1048576u, 4u * 1048576u}) {
    SCOPED_TRACE(block);
    VhdBuilder v;
    v.block_size = block;
    v.size = 3ull * block;
    v.entries = 3;
    const Bytes data = test::random_bytes(block, block);
    // Only the middle block is present, so a wrong bitmap length shifts the data and the
    // neighbours show whether absent blocks read as zeros.
    v.blocks[1] = {full_bitmap(block), data};
    test::write_file(dir / "img.vhd", v.build());
    auto src = open_virtual_disk((dir / "img.vhd").string());
    ASSERT_TRUE(src);
    const auto* vhd = dynamic_cast<const VhdSource*>(src->source.get());
    ASSERT_NE(vhd, nullptr);
    EXPECT_EQ(vhd->bitmap_bytes(), block <= 2 * MiB ? 512u : 1024u);
    // This takes over the source, so bitmap_bytes() is checked through the plain VhdSource first.
    FullReadSource full(std::move(src->source), ImageKind::Vhd);
    Bytes got(3ull * block);
    ASSERT_EQ(read_full(full, 0, got), got.size());
    Bytes want(3ull * block, 0);
    std::copy(data.begin(), data.end(), want.begin() + block);
    EXPECT_TRUE(got == want);
  }
}

TEST(Vhd, DamagedTrailingFooterOpensFromTheCopyAtTheStart) {
  test::TempDir dir;
  VhdBuilder v;
  v.damage_trailing_footer = true;
  const Bytes data = test::random_bytes(2 * MiB, 3);
  v.blocks[0] = {full_bitmap(2 * MiB), data};
  test::write_file(dir / "img.vhd", v.build());
  SourcePtr src = open_source((dir / "img.vhd").string());
  EXPECT_EQ(src->size(), v.size);
  Bytes got(2 * MiB);
  ASSERT_EQ(read_full(*src, 0, got), got.size());
  EXPECT_TRUE(got == data);
}

TEST(Vhd, FixedDiskWithABadFooterIsAPlainFile) {
  test::TempDir dir;
  VhdBuilder v;
  v.type = 2;
  v.size = 8192;
  Bytes img = test::random_bytes(8192, 9);
  // A fixed disk is its raw data followed by this one footer, with no copy at the start to fall
  // back on.
  Bytes footer = v.footer(UINT64_MAX);
  img.insert(img.end(), footer.begin(), footer.end());
  test::write_file(dir / "good.vhd", img);
  img[8192 + 100] ^= 1;
  test::write_file(dir / "bad.vhd", img);
  SourcePtr good = open_source((dir / "good.vhd").string());
  EXPECT_EQ(good->size(), 8192u);
  EXPECT_FALSE(open_virtual_disk((dir / "bad.vhd").string()).has_value());
  // The damaged footer now counts as content: 8192 + 512 = 8704 bytes.
  EXPECT_EQ(open_source((dir / "bad.vhd").string())->size(), img.size());
  // A fixed disk whose recorded size runs past the file ends in "fim da origem".
  v.size = 16384;
  // Building the footer again gives it a valid checksum for the new size. The file opens, and only
  // the read at 12288 fails: inside the recorded 16384 bytes but past the 8704 the file has.
  footer = v.footer(UINT64_MAX);
  std::copy(footer.begin(), footer.end(), img.begin() + 8192);
  test::write_file(dir / "long.vhd", img);
  SourcePtr longer = open_source((dir / "long.vhd").string());
  Bytes b(512);
  EXPECT_EQ(test::error_of([&] { read_full(*longer, 12288, b); }), "erro de E/S: fim da origem");
}

// A child whose bitmap runs: sectors 0-2 present, 3-9 absent, 10 present,
// then absent to the end of block 0; block 1 fully present; block 2 beyond
// the parent's end, sector 1 present; block 3 beyond the table.
struct ChildCase {
  Bytes parent = test::random_bytes(2 * MiB + MiB, 11);  // ends inside block 1
  // The blocks hold random bytes in their absent sectors too, so a reader that ignores the bitmap
  // returns visibly wrong data.
  Bytes d0 = test::random_bytes(2 * MiB, 12);
  Bytes d1 = test::random_bytes(2 * MiB, 13);
  Bytes d2 = test::random_bytes(2 * MiB, 14);

  VhdBuilder child() const {
    VhdBuilder v;
    // The size stays at 8 MiB, four blocks, though the table has three entries; the last 2 MiB
    // must read as zeros.
    v.type = 4;
    v.entries = 3;  // block 3 lies beyond the table
    Bytes bm0(512, 0);
    // The highest bit of each byte is the lowest sector: 0xE0 is 11100000, sectors 0 to 2. Byte 1
    // starts at sector 8, so 0x20, its third bit, is sector 10.
    bm0[0] = 0xE0;  // sectors 0, 1, 2
    bm0[1] = 0x20;  // sector 10
    v.blocks[0] = {bm0, d0};
    v.blocks[1] = {full_bitmap(2 * MiB), d1};
    Bytes bm2(512, 0);
    bm2[0] = 0x40;  // sector 1
    v.blocks[2] = {bm2, d2};
    return v;
  }

  // Lays the parent down first and the child's present sectors over it. Sector 10 spans 5120 to
  // 5632; block 1 replaces the parent's last MiB and also goes beyond its end. What neither covers
  // stays zero.
  Bytes expected() const {
    Bytes want(8 * MiB, 0);
    std::copy(parent.begin(), parent.end(), want.begin());
    std::copy(d0.begin(), d0.begin() + 1536, want.begin());
    std::copy(d0.begin() + 5120, d0.begin() + 5632, want.begin() + 5120);
    std::copy(d1.begin(), d1.end(), want.begin() + 2 * MiB);
    std::copy(d2.begin() + 512, d2.begin() + 1024, want.begin() + 4 * MiB + 512);
    return want;
  }
};

TEST(Vhd, DifferencingChildReadsItsParentWhereItHoldsNothing) {
  test::TempDir dir;
  fs::create_directories(dir / "vms");
  ChildCase c;
  test::write_file(dir / "vms/base.raw", c.parent);
  struct Names {
    const char* name;
    std::vector<Locator> locators;
    std::string header_name;
  };
  // Each row reaches the same base.raw by another route, so all of them must give identical bytes.
  const Names names[] = {
      {"Windows absolute path", {{"W2ku", "C:\\Hyper-V\\disks\\base.raw"}}, ""},
      {"relative path", {{"W2ru", ".\\base.raw"}}, ""},
      {"header name only", {}, "base.raw"},
      {"unreadable locator, then the header", {{"W2ku", "x", uint64_t{1} << 40, 0}}, "base.raw"},
      {"Mac alias ignored", {{"Mac ", "nada.raw"}, {"Wi2k", "base.raw"}}, ""},
  };
  for (const Names& n : names) {
    SCOPED_TRACE(n.name);
    VhdBuilder v = c.child();
    v.locators = n.locators;
    v.parent_name = n.header_name;
    test::write_file(dir / "vms/child.vhd", v.build());
    SourcePtr src = open_source((dir / "vms/child.vhd").string());
    ASSERT_EQ(src->size(), 8 * MiB);
    // Through the shared reader, and one answer at a time: no answer mixes
    // present and absent sectors.
    Bytes all(8 * MiB);
    ASSERT_EQ(read_full(*src, 0, all), all.size());
    EXPECT_TRUE(all == c.expected());
  }
  VhdBuilder v = c.child();
  v.parent_name = "base.raw";
  test::write_file(dir / "vms/child.vhd", v.build());
  auto disk = open_virtual_disk((dir / "vms/child.vhd").string());
  ASSERT_TRUE(disk);
  const auto [bytes, answers] = read_pieces(*disk->source, 0, 3 * MiB, 8192);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), c.expected().begin()));
  // The next check takes the first four answers, which would run past the end of a shorter vector.
  ASSERT_GE(answers.size(), 4u);
  // Sectors 0-2 give 1536 bytes, the seven absent ones 3584, sector 10 gives 512, and the long
  // absent run after it is cut by the 8192-byte request.
  EXPECT_EQ(std::vector<size_t>(answers.begin(), answers.begin() + 4), (std::vector<size_t>{1536, 3584, 512, 8192}));
  // A read that starts inside a run ends with it.
  Bytes buf(4096);
  // The run of sectors 0-2 ends at 1536, leaving 836 bytes from 700. The second read stops at the
  // end of block 0, 100 bytes on, though the buffer has room for more.
  EXPECT_EQ(disk->source->read_at(700, buf), 1536u - 700);
  EXPECT_EQ(disk->source->read_at(2 * MiB - 100, buf), 100u);
}

// Names stored in the image are only looked for as regular files near it.
TEST(Vhd, ParentNamesStayNearTheImage) {
  test::TempDir dir;
  const fs::path home = dir / "a/b/c";
  fs::create_directories(home);
  test::write_file(dir / "elsewhere.raw", Bytes(8 * MiB, 7));
  fs::create_symlink(dir / "elsewhere.raw", home / "link.raw");
  VhdBuilder v;
  v.type = 4;
  // From a/b/c the three climbing steps lead to the folder that holds elsewhere.raw, so this name
  // finds an existing file outside the image's folder.
  v.locators = {{"W2ku", "/dev/zero"}, {"W2ru", "..\\..\\..\\elsewhere.raw"}};
  v.parent_name = "link.raw";
  test::write_file(home / "child.vhd", v.build());
  const std::string h = home.string();
  // The device is no parent; the file found elsewhere (through a climbing
  // name) is named and refused.
  EXPECT_EQ(vhd_open_error(home / "child.vhd"),
            "erro de E/S: VHD " + h + "/child.vhd: disco pai " + h +
                "/../../../elsewhere.raw recusado: fica fora da pasta da imagem (" + fs::canonical(home).string() + ")");
  // Without it, every candidate is listed.
  fs::remove(dir / "elsewhere.raw");
  // An absolute or climbing name is tried as given and then by its last part beside the child; the
  // header's name comes after the locators. link.raw still exists here but its target is gone.
  EXPECT_EQ(vhd_open_error(home / "child.vhd"),
            "erro de E/S: VHD " + h + "/child.vhd: disco pai não encontrado (procurado: /dev/zero, " + h + "/zero, " +
                h + "/../../../elsewhere.raw, " + h + "/elsewhere.raw, " + h + "/link.raw)");
}

TEST(Vhd, EntriesPastTheFileFailTheirReadsOnly) {
  test::TempDir dir;
  VhdBuilder v;
  v.blocks[0] = {full_bitmap(2 * MiB), test::random_bytes(2 * MiB, 5)};
  // Not the absent mark 0xFFFFFFFF but a real sector number, close to 2 TiB. Opening accepts it,
  // and the failure appears only when block 1 is read.
  v.raw_entries[1] = 0xFFFFFF00;  // far past the end of the file
  test::write_file(dir / "img.vhd", v.build());
  SourcePtr src = open_source((dir / "img.vhd").string());
  Bytes b(4096);
  EXPECT_EQ(test::error_of([&] { read_full(*src, 2 * MiB, b); }), "erro de E/S: fim da origem");
  EXPECT_EQ(read_full(*src, 0, b), b.size());  // the source stays usable
}

}  // namespace
}  // namespace zelto
