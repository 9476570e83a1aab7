// VHDX images built here field by field: every refusal of the opener with its
// text, hostile regions, items and tables, the BAT's interleaving, the payload
// states and partly present blocks read over a parent.

#include "vdisk/vhdx.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "open/open.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// Writes the low width bytes of v, least significant first, and grows b with zeros when the field
// ends past it. Higher bits are dropped: 0xFFFFFFF0 with width 4 is stored as F0 FF FF FF.
void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_guid(Bytes& b, size_t at, const char* text) {
  const VhdxGuid g = parse_vhdx_guid(text);
  if (b.size() < at + 16) b.resize(at + 16);
  std::memcpy(b.data() + at, g.data(), 16);
}

// Each character becomes its own byte followed by a zero, with no terminator: "D:" gives 44 00 3A
// 00. Only ASCII input comes out right.
Bytes utf16le(const std::string& ascii) {
  Bytes b(2 * ascii.size(), 0);
  for (size_t i = 0; i < ascii.size(); ++i) b[2 * i] = static_cast<uint8_t>(ascii[i]);
  return b;
}

constexpr const char* kBat = "2DC27766-F623-4200-9D64-115E9BFD4A08";
constexpr const char* kMeta = "8B7CA206-4790-4B9A-B8FE-575F050F886E";
constexpr const char* kParams = "CAA16737-FA36-4D43-B3B6-33F0AA44E76B";
constexpr const char* kSize = "2FA54224-CD1B-4876-B211-5DBED83BF4B8";
constexpr const char* kSector = "8141BF1D-A96F-4709-BA47-F233A8FAAB5F";
constexpr const char* kLocator = "A8D35F2D-B30B-454D-ABF7-D3D84834AB0C";

// Region table at 192 KiB, metadata at 1 MiB, BAT at 2 MiB, payload and
// bitmap blocks placed by hand from 3 MiB on (file offsets in MiB).
struct VhdxBuilder {
  const char* signature = "regi";
  bool bat_region = true, metadata_region = true;
  // Length and offset are only what the region table claims. build() writes the entries at 2 MiB
  // whatever they say, so a test can point the opener elsewhere without moving them.
  uint64_t bat_length = MiB;
  uint64_t bat_offset = 2 * MiB;
  const char* metadata_signature = "metadata";
  // An empty block_size, size, sector_size or locator leaves that item out of the metadata table,
  // which is how the cases for missing items are made.
  std::optional<uint32_t> block_size = MiB;
  uint32_t flags = 0;
  std::optional<uint64_t> size = 8 * MiB;
  std::optional<uint32_t> sector_size;
  std::optional<Bytes> locator;
  std::optional<uint16_t> item_count;  // overrides the count of items written
  std::map<uint64_t, uint64_t> bat;    // index -> entry
  std::map<uint64_t, Bytes> placed;    // file offset -> bytes

  // A 20-byte head with the entry count at 18, then 12 bytes per pair, then the strings; offsets
  // count from the start of the item. For relative_path = base.vhdx the key is 26 bytes at 32, the
  // value 18 bytes at 58, and the item ends at 76.
  static Bytes locator_item(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Bytes item(20 + 12 * pairs.size(), 0);
    put_guid(item, 0, "B04AEFB7-D19E-4A81-B789-25B8E9445913");
    put_le(item, 18, pairs.size(), 2);
    for (size_t j = 0; j < pairs.size(); ++j) {
      const Bytes k = utf16le(pairs[j].first), v = utf16le(pairs[j].second);
      put_le(item, 20 + 12 * j, item.size(), 4);
      item.insert(item.end(), k.begin(), k.end());
      put_le(item, 24 + 12 * j, item.size(), 4);
      item.insert(item.end(), v.begin(), v.end());
      put_le(item, 28 + 12 * j, k.size(), 2);
      put_le(item, 30 + 12 * j, v.size(), 2);
    }
    return item;
  }

  // The placed bytes are written last and therefore win over any table they overlap. Fields that
  // are not written stay zero.
  Bytes build() const {
    Bytes b(3 * MiB, 0);
    std::memcpy(b.data(), "vhdxfile", 8);
    const size_t rt = 0x30000;
    std::memcpy(b.data() + rt, signature, 4);
    uint32_t regions = 0;
    auto region = [&](const char* guid, uint64_t offset, uint64_t length) {
      const size_t at = rt + 16 + 32 * regions++;
      put_guid(b, at, guid);
      put_le(b, at + 16, offset, 8);
      put_le(b, at + 24, length, 4);
    };
    if (bat_region) region(kBat, bat_offset, bat_length);
    if (metadata_region) region(kMeta, MiB, MiB);
    put_le(b, rt + 8, regions, 4);
    const size_t md = MiB;
    std::memcpy(b.data() + md, metadata_signature, 8);
    uint16_t items = 0;
    // Item offsets count from the start of the metadata region. Each item gets a slot of 4096
    // bytes, so a larger one would run into the next.
    size_t data_at = 64 * 1024;
    auto item = [&](const char* guid, const Bytes& content) {
      const size_t at = md + 32 + 32 * items++;
      put_guid(b, at, guid);
      put_le(b, at + 16, data_at, 4);
      put_le(b, at + 20, content.size(), 4);
      std::copy(content.begin(), content.end(), b.begin() + static_cast<std::ptrdiff_t>(md + data_at));
      data_at += 4096;
    };
    if (block_size) {
      Bytes p(8, 0);
      put_le(p, 0, *block_size, 4);
      put_le(p, 4, flags, 4);
      item(kParams, p);
    }
    if (size) {
      Bytes s(8, 0);
      put_le(s, 0, *size, 8);
      item(kSize, s);
    }
    if (sector_size) {
      Bytes s(4, 0);
      put_le(s, 0, *sector_size, 4);
      item(kSector, s);
    }
    if (locator) item(kLocator, *locator);
    // An override of 0 hides the items that were written; 0xFFFF claims a table of 32 + 65535 × 32
    // bytes = 2 MiB, twice the region.
    put_le(b, md + 10, item_count.value_or(items), 2);
    // Indexes above 131071 are skipped, because their slot would lie past 3 MiB, where the payload
    // starts.
    for (const auto& [index, entry] : bat)
      if (2 * MiB + 8 * index + 8 <= 3 * MiB) put_le(b, 2 * MiB + 8 * index, entry, 8);
    for (const auto& [at, bytes] : placed) {
      if (b.size() < at + bytes.size()) b.resize(at + bytes.size(), 0);
      std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return b;
  }
};

// The file offset sits from bit 20 up and the state in the low bits, so entry(3, 6) is 0x300006.
// Payload states are 0 not present, 2 zero, 3 unmapped, 6 fully present and 7 partly present; a
// present bitmap also has 6.
constexpr uint64_t entry(uint64_t mib, uint64_t state) { return (mib << 20) | state; }

std::string vhdx_open_error(const fs::path& p) { return test::error_of([&] { open_source(p.string()); }); }

TEST(Vhdx, OpenerRefusalsAndTheirTexts) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(VhdxBuilder&)> change;
    std::string error;
    // Bytes to keep of the built image; 0 keeps it whole. 0x30002 ends after two bytes of the
    // region signature, MiB + 4 halfway through the metadata signature.
    size_t cut = 0;
  };
  // An empty error means that the odd image must still open, as with a size of 2^64 - 1, where
  // rounding up to whole blocks by adding would wrap. In the wrapping case the BAT offset 2^64 - 8
  // plus one entry of 8 bytes gives 0.
  const Case cases[] = {
      {"region signature", [](VhdxBuilder& v) { v.signature = "rego"; }, "tabela de regiões VHDX inválida"},
      {"file ends before the region table", [](VhdxBuilder&) {}, "tabela de regiões VHDX inválida", 0x30002},
      {"no BAT region", [](VhdxBuilder& v) { v.bat_region = false; }, "regiões BAT e metadados não encontradas"},
      {"no metadata region", [](VhdxBuilder& v) { v.metadata_region = false; },
       "regiões BAT e metadados não encontradas"},
      {"metadata signature", [](VhdxBuilder& v) { v.metadata_signature = "metadado"; },
       "região de metadados VHDX inválida"},
      {"metadata past the end", [](VhdxBuilder&) {}, "região de metadados VHDX inválida", MiB + 4},
      {"no file parameters", [](VhdxBuilder& v) { v.block_size.reset(); }, "parâmetros do arquivo VHDX ausentes"},
      {"item count 0", [](VhdxBuilder& v) { v.item_count = 0; }, "parâmetros do arquivo VHDX ausentes"},
      {"items beyond the region", [](VhdxBuilder& v) { v.item_count = 0xFFFF; }, ""},
      {"no disk size", [](VhdxBuilder& v) { v.size.reset(); }, "tamanho do disco VHDX ausente"},
      {"block 512 KiB", [](VhdxBuilder& v) { v.block_size = 512 * 1024; }, "parâmetros VHDX inválidos"},
      {"block 3 MiB", [](VhdxBuilder& v) { v.block_size = 3 * MiB; }, "parâmetros VHDX inválidos"},
      {"sector size 1024", [](VhdxBuilder& v) { v.sector_size = 1024; }, "parâmetros VHDX inválidos"},
      {"parent without locator", [](VhdxBuilder& v) { v.flags = 2; }, "localizador de pai VHDX ausente"},
      {"locator under 20 bytes", [](VhdxBuilder& v) {
         // One byte short of the locator's head. It yields no paths rather than an error of its
         // own, so the list of places sought is empty.
         v.flags = 2;
         v.locator = Bytes(19, 0);
       }, "disco pai não encontrado (procurado: )"},
      {"locator entries outside the item", [](VhdxBuilder& v) {
         v.flags = 2;
         Bytes item = VhdxBuilder::locator_item({{"relative_path", "base.vhdx"}});
         put_le(item, 24, 0xFFFFFFF0, 4);  // the value's offset
         // 400 entries would take 20 + 400 × 12 = 4820 bytes, while the item has 76.
         put_le(item, 18, 400, 2);         // more entries than the item holds
         v.locator = item;
       }, "disco pai não encontrado (procurado: )"},
      {"BAT of 512 MiB and one entry", [](VhdxBuilder& v) {
         // The size asks for 2^42 blocks of 1 MiB, so the region length is what bounds the entry
         // count: 0x20000008 / 8 = 67108865, one more than 2^26.
         v.size = uint64_t{1} << 62;
         v.bat_length = 0x20000008;
       }, "BAT grande demais (67108865 entradas)"},
      {"BAT past the end", [](VhdxBuilder& v) { v.bat_offset = uint64_t{1} << 60; }, "fim da origem"},
      {"BAT offset wrapping", [](VhdxBuilder& v) { v.bat_offset = UINT64_MAX - 7; }, "fim da origem"},
      {"disk of 2^64 - 1 bytes", [](VhdxBuilder& v) { v.size = UINT64_MAX; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VhdxBuilder v;
    c.change(v);
    Bytes img = v.build();
    if (c.cut) img.resize(c.cut);
    const fs::path p = dir / "img.vhdx";
    test::write_file(p, img);
    EXPECT_EQ(vhdx_open_error(p), c.error.empty() ? "" : "erro de E/S: VHDX " + p.string() + ": " + c.error);
  }
}

TEST(Vhdx, SectorSizeAndChunkRatio) {
  test::TempDir dir;
  struct Case {
    std::optional<uint32_t> sector_size;
    uint32_t block_size;
    uint64_t sector, ratio;
  };
  // The ratio is sector size × 2^23 / block size: 512 × 2^23 / 1 MiB = 4096, and 4096 × 2^23 / 2
  // GiB = 16. Without a sector size item the source takes 512.
  const Case cases[] = {
      {std::nullopt, MiB, 512, 4096},
      {512, 32 * MiB, 512, 128},
      {4096, 256 * MiB, 4096, 128},
      {4096, 1u << 31, 4096, 16},
  };
  for (const Case& c : cases) {
    VhdxBuilder v;
    v.sector_size = c.sector_size;
    v.block_size = c.block_size;
    test::write_file(dir / "img.vhdx", v.build());
    auto disk = open_virtual_disk((dir / "img.vhdx").string());
    ASSERT_TRUE(disk);
    const auto* x = dynamic_cast<const VhdxSource*>(disk->source.get());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->sector_size(), c.sector);
    EXPECT_EQ(x->chunk_ratio(), c.ratio);
  }
}

// With 512-byte sectors and 32 MiB blocks, 128 payload entries come before
// each sector-bitmap entry: block 128 lives in entry 129, and entry 128 holds
// the bitmap of the first 128 blocks.
TEST(Vhdx, PayloadAndBitmapEntriesInterleave) {
  test::TempDir dir;
  VhdxBuilder v;
  v.block_size = 32 * MiB;
  // 130 blocks reach two blocks into the second chunk. They are placed 1 MiB apart although each
  // claims 32 MiB, which works because only their first 4096 bytes are read.
  v.size = 130 * 32 * MiB;
  const Bytes a = test::random_bytes(4096, 1), b = test::random_bytes(4096, 2), c = test::random_bytes(4096, 3);
  v.bat[0] = entry(3, 6);
  v.placed[3 * MiB] = a;
  v.bat[128] = entry(4, 6);  // bitmap of chunk 0: block 5's sectors 0..7 present
  // A block has 65536 sectors, one bit each, so block 5's bits start at byte 5 × 65536 / 8 =
  // 40960. 0xFF covers eight sectors, just the 4096 bytes read below.
  v.placed[4 * MiB + 5 * (32 * MiB / 512) / 8] = Bytes{0xFF};
  v.bat[5] = entry(5, 7);
  v.placed[5 * MiB] = b;
  v.bat[129] = entry(6, 6);  // block 128
  v.placed[6 * MiB] = c;
  v.bat[128 + 129] = entry(4, 0);  // the bitmap of chunk 1 is absent
  // It points at b's bytes, so a reader that ignored the missing bitmap would return b here
  // instead of zeros.
  v.bat[130] = entry(5, 7);        // block 129, partly present: nothing without the bitmap
  test::write_file(dir / "img.vhdx", v.build());
  SourcePtr src = open_source((dir / "img.vhdx").string());
  ASSERT_EQ(src->size(), 130 * 32 * MiB);
  Bytes got(4096);
  ASSERT_EQ(read_full(*src, 0, got), got.size());
  EXPECT_TRUE(got == a);
  ASSERT_EQ(read_full(*src, 5 * 32 * MiB, got), got.size());
  EXPECT_TRUE(got == b);
  ASSERT_EQ(read_full(*src, 128 * 32 * MiB, got), got.size());
  EXPECT_TRUE(got == c);
  ASSERT_EQ(read_full(*src, 129 * 32 * MiB, got), got.size());
  EXPECT_TRUE(got == Bytes(4096, 0));
  // Block 127 in entry 127 is unallocated; entry 128 is no payload.
  ASSERT_EQ(read_full(*src, 127 * 32 * MiB, got), got.size());
  EXPECT_TRUE(got == Bytes(4096, 0));
}

// A differencing disk of 1 MiB blocks over a raw parent of 5.5 MiB, with
// blocks in each state.
struct VhdxChildCase {
  uint32_t sector = 512;
  // The parent ends in the middle of block 5, so blocks 6 and 7 have no parent data.
  Bytes parent = test::random_bytes(11 * MiB / 2, 21);
  Bytes d0 = test::random_bytes(MiB, 22), d2 = test::random_bytes(MiB, 23), d4 = test::random_bytes(MiB, 24);

  VhdxBuilder child() const {
    VhdxBuilder v;
    v.flags = 2;
    v.sector_size = sector;
    v.size = 8 * MiB;
    // The test writes only base.raw, beside the child, so the open succeeds only if the last part
    // of a Windows path is also looked for in the child's folder.
    v.locator = VhdxBuilder::locator_item({{"parent_linkage", "{00000000-0000-0000-0000-000000000000}"},
                                           {"relative_path", "..\\disks\\nada.raw"},
                                           {"absolute_win32_path", "D:\\vm\\base.raw"}});
    const uint64_t ratio = uint64_t{sector} * 8;  // sector × 2^23 / 1 MiB
    const uint64_t bitmap_entry = ratio;          // chunk 0
    v.bat[bitmap_entry] = entry(10, 6);
    // One bit per sector, lowest bit first. With 512-byte sectors a block takes 2048 bits = 256
    // bytes; with 4096-byte sectors it takes 32 bytes.
    Bytes bits(MiB / sector / 8 * 8, 0);  // the bitmap bits of blocks 0..7
    const uint64_t per_block = MiB / sector;
    bits[0] = 0x07;                      // block 0: sectors 0..2
    bits[(per_block + 0) / 8] = 0x00;    // block 1: nothing (state 7, all clear)
    bits[(2 * per_block) / 8] = 0xFE;    // block 2: sectors 1..7
    bits[(2 * per_block) / 8 + 1] = 0x01;  //          and 8
    bits[(6 * per_block) / 8] = 0x02;    // block 6, beyond the parent: sector 1
    v.placed[10 * MiB] = bits;
    v.bat[0] = entry(3, 7);
    v.placed[3 * MiB] = d0;
    // Nothing is placed at 4 MiB, so the block's own bytes are zeros. If its clear bitmap were
    // ignored, zeros would appear where the parent's data belong.
    v.bat[1] = entry(4, 7);
    v.bat[2] = entry(5, 7);
    v.placed[5 * MiB] = d2;
    v.bat[3] = entry(0, 3);  // unmapped: zeros even with a parent
    v.bat[4] = entry(6, 6);
    v.placed[6 * MiB] = d4;
    v.bat[5] = entry(0, 2);  // zero
    v.bat[6] = entry(7, 7);
    v.placed[7 * MiB] = d0;
    v.bat[7] = entry(0, 0);  // not present: the parent (zeros past its end)
    return v;
  }

  // Lays the child's blocks over a zero-padded copy of the parent. Blocks 1 and 7 need no step:
  // block 1 shows the parent, and block 7 lies past its end.
  Bytes expected() const {
    Bytes want(8 * MiB, 0);
    std::copy(parent.begin(), parent.end(), want.begin());
    auto take = [&](const Bytes& d, uint64_t block, uint64_t from, uint64_t to) {
      std::copy(d.begin() + static_cast<std::ptrdiff_t>(from * sector), d.begin() + static_cast<std::ptrdiff_t>(to * sector),
                want.begin() + static_cast<std::ptrdiff_t>(block * MiB + from * sector));
    };
    take(d0, 0, 0, 3);
    take(d2, 2, 1, 9);
    std::fill(want.begin() + 3 * MiB, want.begin() + 4 * MiB, 0);
    std::copy(d4.begin(), d4.end(), want.begin() + 4 * MiB);
    std::fill(want.begin() + 5 * MiB, want.begin() + 6 * MiB, 0);
    take(d0, 6, 1, 2);
    return want;
  }
};

TEST(Vhdx, DifferencingChildReadsEachStateOverItsParent) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    test::TempDir dir;
    VhdxChildCase c;
    c.sector = sector;
    test::write_file(dir / "base.raw", c.parent);
    test::write_file(dir / "child.vhdx", c.child().build());
    SourcePtr src = open_source((dir / "child.vhdx").string());
    ASSERT_EQ(src->size(), 8 * MiB);
    Bytes all(8 * MiB);
    ASSERT_EQ(read_full(*src, 0, all), all.size());
    EXPECT_TRUE(all == c.expected());
    // One answer never mixes present and absent sectors.
    auto disk = open_virtual_disk((dir / "child.vhdx").string());
    ASSERT_TRUE(disk);
    Bytes buf(64 * 1024);
    // The bitmap changes after sector 2, so the answer stops at three sectors although the buffer
    // is larger.
    EXPECT_EQ(disk->source->read_at(0, buf), 3u * sector);
    EXPECT_EQ(disk->source->read_at(10, buf), 3u * sector - 10);
    // Absent sectors count as answered too: from sector 3 on, block 0 is absent for longer than
    // the buffer, so the answer is full.
    EXPECT_EQ(disk->source->read_at(3 * sector, buf), buf.size());
    EXPECT_EQ(disk->source->read_at(2 * MiB, buf), sector);
    // Sectors 1 to 8 cross from one bitmap byte (0xFE) into the next (0x01), and the run must not
    // break there.
    EXPECT_EQ(disk->source->read_at(2 * MiB + sector, buf), 8u * sector);
    // Block 1 is absent like the end of block 0, yet the answer stops at the block's edge.
    EXPECT_EQ(disk->source->read_at(MiB - 5, buf), 5u);
  }
}

TEST(Vhdx, EntriesPastTheFileFailTheirReadsOnly) {
  test::TempDir dir;
  VhdxBuilder v;
  v.bat[0] = entry(3, 6);
  v.placed[3 * MiB] = test::random_bytes(MiB, 4);
  v.bat[1] = entry(uint64_t{1} << 40, 6);
  v.size = 4100 * MiB;     // so that the first bitmap entry (4096) is in the BAT
  v.bat[2] = entry(4, 7);  // partly present, its bitmap past the end
  v.bat[4096] = entry(uint64_t{1} << 30, 6);
  test::write_file(dir / "img.vhdx", v.build());
  SourcePtr src = open_source((dir / "img.vhdx").string());
  Bytes b(4096);
  EXPECT_EQ(test::error_of([&] { read_full(*src, MiB, b); }), "erro de E/S: fim da origem");
  EXPECT_EQ(test::error_of([&] { read_full(*src, 2 * MiB, b); }), "erro de E/S: fim da origem");
  // The good block is read after the two failures, so an error must not leave the source unusable.
  EXPECT_EQ(read_full(*src, 0, b), b.size());
}

TEST(Vhdx, EightThreadsReadWhatOneReads) {
  test::TempDir dir;
  VhdxChildCase c;
  test::write_file(dir / "base.raw", c.parent);
  test::write_file(dir / "child.vhdx", c.child().build());
  SourcePtr src = open_source((dir / "child.vhdx").string());
  const Bytes want = c.expected();
  std::vector<Bytes> got(8, Bytes(want.size()));
  std::vector<std::thread> pool;
  for (size_t t = 0; t < got.size(); ++t)
    pool.emplace_back([&, t] {
      const uint64_t piece = 4096 * (t + 1) + 512 * t;
      const uint64_t count = (want.size() + piece - 1) / piece;
      for (uint64_t k = 0; k < count; ++k) {
        // Each thread starts t eighths of the way through and wraps, so it asks for every piece
        // once. Thread 1 uses pieces of 8704 bytes: 964 of them, starting at number 120, and the
        // last holds 6656 bytes.
        const uint64_t off = ((k + t * count / 8) % count) * piece;
        const uint64_t n = std::min<uint64_t>(piece, want.size() - off);
        // An exception leaving a thread's function would end the whole test program. A failed read
        // is instead left for the comparison after the joins to find.
        try {
          read_full(*src, off, std::span(got[t].data() + off, n));
        } catch (const CoreError&) {
        }
      }
    });
  for (auto& th : pool) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_TRUE(got[t] == want) << "thread " << t;
}

TEST(Vhdx, GuidTextsInTheirStoredLayout) {
  const VhdxGuid g = parse_vhdx_guid("2DC27766-F623-4200-9D64-115E9BFD4A08");
  // The first three groups are stored little-endian and the last two as written: 2DC27766 becomes
  // 66 77 C2 2D, while 9D64 stays 9D 64.
  const VhdxGuid want = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42, 0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
  EXPECT_EQ(g, want);
  EXPECT_EQ(parse_vhdx_guid("2dc27766-f623-4200-9d64-115e9bfd4a08"), want);
  // The second text has the right length of 36 and four dashes, but in the wrong places; the third
  // ends in G, which is no hex digit.
  for (const char* badtext : {"", "2DC27766F623-4200-9D64-115E9BFD4A08-", "2DC27766-F623-4200-9D64-115E9BFD4A0G"})
    EXPECT_NE(test::error_of([&] { parse_vhdx_guid(badtext); }), "") << badtext;
}

}  // namespace
}  // namespace zelto
