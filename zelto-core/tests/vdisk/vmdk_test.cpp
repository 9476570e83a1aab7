// VMDK descriptors and sparse extents built here: the opener's texts, hostile
// headers and tables, compressed grains, and extents read side by side.

#include "vdisk/vmdk.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "open/open.hpp"
#include "support/packers.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kGrain = 4096;  // 8 sectors
// 128 entries of 4 bytes fill one sector, which is what lets the two tables sit at sectors 4 and
// 5. One table covers 128 × 4096 bytes = 512 KiB.
constexpr uint32_t kPerTable = 128;

void vmdk_put_le(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A hosted sparse extent of 1 MiB (256 grains): descriptor at sector 1, grain
// directory at sector 3, two grain tables at sectors 4 and 5, grains from
// sector 8 on.
struct SparseBuilder {
  uint64_t capacity = 2048;
  uint64_t grain_sectors = 8;
  uint32_t per_table = kPerTable;
  uint32_t flags = 0;
  uint16_t algorithm = 0;
  // Only the header's claim: build() writes the directory at sector 3 in any case, so a test can
  // point the opener elsewhere.
  uint64_t gd_sector = 3;
  std::string descriptor = "# Disk DescriptorFile\nCID=0badcafe\nparentCID=ffffffff\n";
  std::vector<uint32_t> gd = {4, 5};
  // Both tables back to back, indexed by grain number, so gt[kPerTable] is the first entry of the
  // second. A value is the grain's first sector; 0 marks an unallocated grain and 1 an explicit
  // zero grain.
  std::vector<uint32_t> gt = std::vector<uint32_t>(2 * kPerTable, 0);
  Bytes grains;  // from sector 8

  Bytes header() const {
    Bytes h(512, 0);
    std::memcpy(h.data(), "KDMV", 4);
    vmdk_put_le(h, 4, 1, 4);
    vmdk_put_le(h, 8, flags, 4);
    vmdk_put_le(h, 12, capacity, 8);
    vmdk_put_le(h, 20, grain_sectors, 8);
    vmdk_put_le(h, 28, 1, 8);
    vmdk_put_le(h, 36, 2, 8);
    vmdk_put_le(h, 44, per_table, 4);
    vmdk_put_le(h, 56, gd_sector, 8);
    vmdk_put_le(h, 77, algorithm, 2);
    return h;
  }
  Bytes build() const {
    Bytes b = header();
    b.resize(8 * 512, 0);
    // The cut at 1024 keeps a long descriptor inside its two sectors, 1 and 2, and off the
    // directory at sector 3.
    std::memcpy(b.data() + 512, descriptor.data(), std::min<size_t>(descriptor.size(), 1024));
    for (size_t i = 0; i < gd.size(); ++i) vmdk_put_le(b, 3 * 512 + 4 * i, gd[i], 4);
    for (size_t i = 0; i < gt.size(); ++i) vmdk_put_le(b, 4 * 512 + 4 * i, gt[i], 4);
    b.insert(b.end(), grains.begin(), grains.end());
    return b;
  }
};

std::string vmdk_open_error(const fs::path& p) { return test::error_of([&] { open_source(p.string()); }); }

TEST(Vmdk, DescriptorValues) {
  // The lines mix CR LF and LF, blanks around the key and the equals sign, and doubled quotes; the
  // values must come out without any of them.
  const std::string text =
      "# Disk DescriptorFile\r\nparentCID=ffffffff\r\n  CID = \"12ab\" \r\nddb.uuid.parent=\"\"a-b\"\"\nx=1\n";
  EXPECT_EQ(vmdk_descriptor_value(text, "CID"), "12ab");  // not the parentCID line
  EXPECT_EQ(vmdk_descriptor_value(text, "parentCID"), "ffffffff");
  EXPECT_EQ(vmdk_descriptor_value(text, "ddb.uuid.parent"), "a-b");
  EXPECT_EQ(vmdk_descriptor_value(text, "cid"), std::nullopt);  // keys keep their case
  EXPECT_EQ(vmdk_descriptor_value(text, "y"), std::nullopt);
}

TEST(Vmdk, SparseExtentRefusalsAndTheirTexts) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(SparseBuilder&)> change;
    std::string error;
    std::string magic = "KDMV";
    size_t cut = 0;
  };
  // A capacity of 2^54 sectors is 2^63 bytes and still fits in 64 bits, so it gets as far as the
  // directory: with one grain of 8 sectors per table that is 2^54 / 8 = 2^51 entries. 2^60 sectors
  // times 512 does not fit. A cut at 1000 leaves the header whole but not the descriptor, which
  // ends at 1536.
  const Case cases[] = {
      {"SEsparse", [](SparseBuilder&) {}, "VMDK no formato SEsparse (vSphere) não é suportado", "SESp"},
      {"SEsparse lower case", [](SparseBuilder&) {}, "VMDK no formato SEsparse (vSphere) não é suportado", "seSp"},
      {"no magic", [](SparseBuilder&) {}, "extensão VMDK sem assinatura KDMV", "KDMW"},
      {"grain of 3 sectors", [](SparseBuilder& s) { s.grain_sectors = 3; }, "cabeçalho VMDK inválido"},
      {"grain of 0", [](SparseBuilder& s) { s.grain_sectors = 0; }, "cabeçalho VMDK inválido"},
      {"grain of 2 MiB", [](SparseBuilder& s) { s.grain_sectors = 4096; }, "cabeçalho VMDK inválido"},
      {"grain of 2^62 sectors", [](SparseBuilder& s) { s.grain_sectors = 1ull << 62; }, "cabeçalho VMDK inválido"},
      {"no table entries", [](SparseBuilder& s) { s.per_table = 0; }, "cabeçalho VMDK inválido"},
      {"unknown compression", [](SparseBuilder& s) { s.flags = 1 << 16; s.algorithm = 2; },
       "compressão de grão VMDK desconhecida"},
      {"huge capacity", [](SparseBuilder& s) { s.capacity = 1ull << 54; s.per_table = 1; },
       "diretório de grãos grande demais (2251799813685248 entradas)"},
      {"directory past the end", [](SparseBuilder& s) { s.gd_sector = 1ull << 40; }, "VMDK truncado"},
      {"descriptor past the end", [](SparseBuilder& s) { s.grains.clear(); }, "VMDK truncado", "KDMV", 1000},
      {"capacity times 512 overflows", [](SparseBuilder& s) { s.capacity = 1ull << 60; }, "cabeçalho VMDK inválido"},
      {"header cut", [](SparseBuilder&) {}, "VMDK truncado", "KDMV", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseBuilder s;
    c.change(s);
    Bytes b = s.build();
    std::memcpy(b.data(), c.magic.data(), 4);
    if (c.cut) b.resize(c.cut);
    // Through a descriptor, so that the magic test is the extent's own.
    test::write_file(dir / "x-s001.vmdk", b);
    const fs::path desc = dir / "x.vmdk";
    test::write_text(desc, "# Disk DescriptorFile\nRW 2048 SPARSE \"x-s001.vmdk\"\n");
    EXPECT_EQ(vmdk_open_error(desc), "erro de E/S: VMDK " + desc.string() + ": " + c.error);
  }
}

TEST(Vmdk, StreamOptimizedFooter) {
  test::TempDir dir;
  SparseBuilder s;
  // An all-ones directory offset sends the opener to a second header near the end of the file.
  s.gd_sector = UINT64_MAX;
  s.flags = 1 << 16;
  s.algorithm = 1;
  const fs::path p = dir / "s.vmdk";
  Bytes b = s.build();
  // One byte under three sectors is too short for a footer. At 1536 bytes the length passes, but
  // 1024 bytes before the end there is descriptor text instead of a header.
  b.resize(1535);
  test::write_file(p, b);
  EXPECT_EQ(vmdk_open_error(p), "erro de E/S: VMDK " + p.string() + ": VMDK truncado");
  b.resize(1536);
  test::write_file(p, b);
  EXPECT_EQ(vmdk_open_error(p), "erro de E/S: VMDK " + p.string() + ": rodapé do VMDK streamOptimized ausente");
  // With its footer the file opens, the footer's fields taken.
  SparseBuilder footer = s;
  footer.gd_sector = 3;
  Bytes f = footer.header();
  b = s.build();
  // Rounds up to a whole sector and adds one of zeros: 4096 bytes become 4608. The footer then
  // takes bytes 4608 to 5119, and the marker after it leaves it starting exactly 1024 bytes before
  // the end.
  b.resize(((b.size() + 511) / 512 + 1) * 512, 0);
  b.insert(b.end(), f.begin(), f.end());
  b.resize(b.size() + 512, 0);  // the end-of-stream marker
  test::write_file(p, b);
  SourcePtr src = open_source(p.string());
  EXPECT_EQ(src->size(), 1u << 20);
}

TEST(Vmdk, CompressedGrains) {
  test::TempDir dir;
  Bytes text(kGrain);
  // The literal is 6 bytes in UTF-8, because ã takes two, hence the 6 in the index.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("grão "[i % 6]);
  const Bytes z = test::zlib_pack(text, 6);
  // A complete stream that inflates to only 2048 bytes; the reader fills the rest of the grain
  // with zeros instead of failing.
  const Bytes half = test::zlib_pack(Bytes(text.begin(), text.begin() + kGrain / 2), 6);
  struct Case {
    const char* name;
    Bytes stream;
    // Since 0 is taken, UINT32_MAX stands for a recorded size of zero.
    uint32_t recorded;  // the marker's size; 0 takes the stream's
    std::string error;
    Bytes want;
  };
  Bytes half_want(text.begin(), text.begin() + kGrain / 2);
  half_want.resize(kGrain, 0);
  const Case cases[] = {
      {"whole grain", z, 0, "", text},
      {"stream ends early: zeros after it", half, 0, "", half_want},
      {"size 0", z, UINT32_MAX, "grão VMDK comprimido com tamanho inválido", {}},
      {"size above twice the grain", z, 2 * kGrain + 1, "grão VMDK comprimido com tamanho inválido", {}},
      {"stream cut before its end", Bytes(z.begin(), z.begin() + z.size() / 2), 0, "grão VMDK comprimido inválido: ", {}},
      {"checksum damaged", [&] {
         Bytes d = z;
         // The last byte belongs to the Adler-32 checksum that ends a zlib stream, so the data
         // inflate as before and only the check fails.
         d.back() ^= 1;
         return d;
       }(), 0, "grão VMDK comprimido inválido: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseBuilder s;
    s.flags = 1 << 16;
    s.algorithm = 1;
    s.gt[0] = 8;  // the marker at sector 8
    s.gt[1] = 1;  // a zero grain
    // The marker is 8 bytes of position, zero for this grain, and 4 bytes of size; the stream
    // starts at byte 12.
    s.grains.resize(12, 0);
    vmdk_put_le(s.grains, 8, c.recorded == UINT32_MAX ? 0 : (c.recorded ? c.recorded : c.stream.size()), 4);
    s.grains.insert(s.grains.end(), c.stream.begin(), c.stream.end());
    const fs::path p = dir / "c.vmdk";
    test::write_file(p, s.build());
    // Opening must succeed in all the cases: a bad grain fails only when it is read.
    SourcePtr src = open_source(p.string());
    Bytes got(kGrain);
    const std::string err = test::error_of([&] { read_full(*src, 0, got); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(got == c.want);
    } else {
      EXPECT_EQ(err.rfind("erro de E/S: " + c.error, 0), 0u) << err;
    }
    EXPECT_EQ(read_range(*src, kGrain, 8), Bytes(8, 0));  // still usable
  }
}

TEST(Vmdk, DescriptorFiles) {
  test::TempDir dir;
  test::write_file(dir / "a.bin", test::random_bytes(2048, 3));
  test::write_file(dir / "b.bin", test::random_bytes(4096, 4));
  const Bytes a = test::read_file(dir / "a.bin"), b = test::read_file(dir / "b.bin");
  const fs::path desc = dir / "d.vmdk";
  auto write_desc = [&](const std::string& extents) {
    test::write_text(desc, "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n" + extents);
  };
  // FLAT without offset, ZERO, FLAT with an offset; CR LF line ends; a line
  // whose size is no number is not an extent.
  write_desc("RW 4 FLAT \"a.bin\"\r\nRW +2 ZERO\nRW x FLAT \"b.bin\"\nRDONLY 2 FLAT \"b.bin\" 4\n");
  auto disk = open_virtual_disk(desc.string());
  ASSERT_TRUE(disk.has_value());
  const ByteSource& v = *disk->source;
  ASSERT_EQ(v.size(), 8u * 512);
  // Sectors 0 to 3 are the whole of a.bin, 4 and 5 the ZERO extent, and 6 and 7 come from b.bin at
  // its sector 4, byte 2048. The line with size x adds nothing.
  Bytes want(a.begin(), a.end());
  want.resize(6 * 512, 0);
  want.insert(want.end(), b.begin() + 2048, b.begin() + 3072);
  EXPECT_TRUE(read_range(v, 0, 8 * 512) == want);
  // One read never crosses the end of its extent.
  Bytes buf(4096);
  EXPECT_EQ(v.read_at(2000, buf), 48u);
  struct Case {
    const char* name;
    std::string extents;
    std::string error;
  };
  // 36028797018963967 is 2^55 - 1: one such extent is 2^64 - 512 bytes and fits, the two together
  // do not. 99999999999999999999 exceeds 64 bits by itself, so its line is no extent and none
  // remain.
  const Case cases[] = {
      {"sparse without a name", "RW 2048 SPARSE\n", "extensão SPARSE sem nome de arquivo"},
      {"flat without a name", "RW 2048 FLAT\n", "extensão FLAT sem nome de arquivo"},
      {"no extents", "RW x SPARSE \"a.bin\"\nRW - FLAT \"a.bin\"\n", "descritor VMDK sem extensões"},
      {"unknown type", "RW 4 VMFSSPARSE \"a.bin\"\n", "tipo de extensão VMDK VMFSSPARSE não suportado"},
      {"sparse of another size", "RW 4 SPARSE \"s.vmdk\"\n", "tamanho da extensão VMDK difere do descritor"},
      {"sizes that overflow", "RW 36028797018963967 ZERO\nRW 36028797018963967 ZERO\n",
       "tamanho da extensão VMDK difere do descritor"},
      {"size word that overflows is no number", "RW 99999999999999999999 ZERO\n", "descritor VMDK sem extensões"},
      {"missing extent file", "RW 4 FLAT \"nada.bin\"\n",
       "arquivo de extensão " + (dir / "nada.bin").string() + " ausente: No such file or directory (os error 2)"},
  };
  // Its header says 2048 sectors, against 4 in the descriptor of the case for another size.
  SparseBuilder s;
  test::write_file(dir / "s.vmdk", s.build());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_desc(c.extents);
    EXPECT_EQ(vmdk_open_error(desc), "erro de E/S: VMDK " + desc.string() + ": " + c.error);
  }
  // A descriptor of 1 MiB opens; one byte more is refused.
  std::string big = "# Disk DescriptorFile\nRW 4 FLAT \"a.bin\"\n";
  // The padding becomes one long comment line at the end, so nothing but the descriptor's size
  // changes.
  big.resize(1 << 20, '#');
  test::write_text(desc, big);
  EXPECT_EQ(vmdk_open_error(desc), "");
  test::write_text(desc, big + "#");
  EXPECT_EQ(vmdk_open_error(desc), "erro de E/S: VMDK " + desc.string() + ": descritor VMDK grande demais");
}

TEST(Vmdk, SparseReadsAndHostileTables) {
  test::TempDir dir;
  SparseBuilder s;
  const Bytes g = test::random_bytes(3 * kGrain, 9);
  s.grains = g;
  // The three grains of data start at sectors 8, 16 and 24. Entry 2 takes none of them, so the
  // third lands at grain 3, and grain 4 stays unallocated. One range read has to join all of
  // these.
  s.gt[0] = 8;            // grains 0 and 1 back to back
  s.gt[1] = 16;
  s.gt[2] = 1;            // explicit zeros
  s.gt[3] = 24;
  s.gt[kPerTable] = 4;    // a grain that is the grain table itself
  const fs::path p = dir / "s.vmdk";
  test::write_file(p, s.build());
  SourcePtr src = open_source(p.string());
  Bytes want(5 * kGrain, 0);
  std::copy(g.begin(), g.begin() + 2 * kGrain, want.begin());
  std::copy(g.begin() + 2 * kGrain, g.end(), want.begin() + 3 * kGrain);
  EXPECT_TRUE(read_range(*src, 0, 5 * kGrain) == want);
  const Bytes file = test::read_file(p);
  // Grain 128 points at sector 4, byte 2048, where the first table lies, so its first 512 bytes
  // are that table as stored.
  EXPECT_TRUE(read_range(*src, uint64_t{kPerTable} * kGrain, 512) == Bytes(file.begin() + 2048, file.begin() + 2560));
  // Directory entries 0 and 1 are unallocated tables; a table past the end
  // of the file fails the read.
  s.gd = {1, 1u << 30};
  test::write_file(p, s.build());
  src = open_source(p.string());
  EXPECT_EQ(read_range(*src, 0, kGrain), Bytes(kGrain, 0));
  EXPECT_EQ(test::error_of([&] { read_range(*src, uint64_t{kPerTable} * kGrain, 10); }), "erro de E/S: fim da origem");
}

TEST(Vmdk, ParentsNamedByTheDescriptor) {
  test::TempDir dir;
  const fs::path home = dir / "a/b";
  fs::create_directories(home);
  auto write_child = [&](const std::string& extra) {
    SparseBuilder s;
    s.descriptor = "# Disk DescriptorFile\nCID=11111111\n" + extra;
    test::write_file(home / "child.vmdk", s.build());
  };
  const fs::path child = home / "child.vmdk";
  // A base disk, even with a hint.
  write_child("parentCID=ffffffff\nddb.uuid.parent=00000000-0000-0000-0000-000000000000\nparentFileNameHint=\"x.vmdk\"\n");
  // A parentCID of ffffffff means no parent, so the hint is not followed and the absence of x.vmdk
  // does no harm.
  EXPECT_EQ(vmdk_open_error(child), "");
  write_child("parentCID=12345678\n");
  EXPECT_EQ(vmdk_open_error(child), "erro de E/S: VMDK " + child.string() +
                                   ": VMDK com pai, mas o descritor não diz qual (sem parentFileNameHint nem "
                                   "ddb.uuid.parent)");
  // The UUID is in lower case here and in upper case in the parent's descriptor, so the match must
  // ignore case. The parent's file name ends in .VMDK, so the extension's case must not matter
  // either.
  write_child("parentCID=12345678\nddb.uuid.parent=\"aa-bb\"\n");
  const std::string no_uuid_parent = "erro de E/S: VMDK " + child.string() +
                                     ": VMDK com pai identificado só por UUID (VirtualBox) e o pai não está na "
                                     "pasta da imagem (" + fs::canonical(home).string() + ")";
  EXPECT_EQ(vmdk_open_error(child), no_uuid_parent);
  // Found by its UUID beside the child, and read where the child holds
  // nothing; a parent in a folder above the image is not sought.
  SparseBuilder parent;
  parent.descriptor = "# Disk DescriptorFile\nCID=12345678\nparentCID=ffffffff\nddb.uuid.image=\"AA-BB\"\n";
  // The child's grain tables are all zero, so bytes of 0x5C can only have come from the parent.
  parent.grains = Bytes(kGrain, 0x5C);
  parent.gt[0] = 8;
  test::write_file(dir / "a/Pai.VMDK", parent.build());
  EXPECT_EQ(vmdk_open_error(child), no_uuid_parent);
  fs::rename(dir / "a/Pai.VMDK", home / "Pai.VMDK");
  SourcePtr src = open_source(child.string());
  EXPECT_EQ(read_range(*src, 0, kGrain), Bytes(kGrain, 0x5C));
  // A hint that names nothing: where it was sought.
  write_child("parentCID=12345678\nparentFileNameHint=\"sumiu.vmdk\"\n");
  EXPECT_EQ(vmdk_open_error(child), "erro de E/S: VMDK " + child.string() + ": disco pai não encontrado (procurado: " +
                                   (home / "sumiu.vmdk").string() + ")");
}

}  // namespace
}  // namespace zelto
