#include "partition/gpt.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "partition/guid.hpp"
#include "partition/layout.hpp"
#include "support/disk_images.hpp"
#include "support/json_checks.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MiB;

// Reads of another source with one byte range reading as zeros: a damaged
// sector without touching the cached image.
class Zeroed final : public ByteSource {
 public:
  Zeroed(SourcePtr inner, uint64_t start, uint64_t len) : inner_(std::move(inner)), start_(start), len_(len) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_->read_at(offset, out);
    for (size_t i = 0; i < n; ++i) {
      if (offset + i >= start_ && offset + i < start_ + len_) out[i] = 0;
    }
    return n;
  }

 private:
  SourcePtr inner_;
  uint64_t start_;
  uint64_t len_;
};

struct Want {
  FsKind fs;
  std::optional<std::string> label;
  std::string table_type;
  std::optional<std::string> encrypted;
};
const Want kWant[] = {
    {FsKind::Fat16, "ESPBOOT", "EFI System", std::nullopt},
    {FsKind::Ntfs, "Windows", "Microsoft basic data", std::nullopt},
    {FsKind::Exfat, "Troca", "Microsoft basic data", std::nullopt},
    {FsKind::Ext, "raiz", "Linux filesystem", std::nullopt},
    {FsKind::Xfs, "xfs", "Linux filesystem", std::nullopt},
    {FsKind::Btrfs, "btrfs", "Linux filesystem", std::nullopt},
    {FsKind::Luks, "cofre", "GPT", "LUKS"},
};
const std::string kLuksWarning =
    "Partição 7 está cifrada com LUKS: informe a senha, a chave de recuperação ou o arquivo de chave para abrir e "
    "varrer o conteúdo.";

void expect_real_gpt(const DiskLayout& layout, const std::vector<test::MmlsPart>& mmls) {
  ASSERT_EQ(mmls.size(), 7u);
  ASSERT_EQ(layout.partitions.size(), mmls.size()) << test::compact(layout);
  for (size_t i = 0; i < mmls.size(); ++i) {
    SCOPED_TRACE(i);
    const PartInfo& p = layout.partitions[i];
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.start, mmls[i].start);
    EXPECT_EQ(p.len, mmls[i].len);
    EXPECT_EQ(p.fs, kWant[i].fs);
    EXPECT_EQ(p.label, kWant[i].label);
    EXPECT_EQ(p.table_type, kWant[i].table_type);
    EXPECT_EQ(p.encrypted, kWant[i].encrypted);
    EXPECT_FALSE(p.lost);
  }
  EXPECT_EQ(layout.table, "gpt");
  EXPECT_EQ(layout.size, 600 * MiB);
  const uint64_t end = mmls.back().start + mmls.back().len;
  EXPECT_EQ(layout.gaps, (std::vector<Gap>{{end, 600 * MiB - end}}));
}

// A disk made by sgdisk, mkfs.* and cryptsetup: the partitions mmls reads,
// each volume's kind, the GPT names and the FAT label that replaces one.
TEST(GptTable, RealDiskMatchesMmls) {
  const auto image = test::gpt_disk_image();
  const auto src = open_file_source(image.string());
  const DiskLayout layout = read_disk_layout(*src, false);
  expect_real_gpt(layout, test::mmls_partitions(image));
  EXPECT_EQ(layout.warnings, std::vector<std::string>{kLuksWarning});
}

// The primary header zeroed: the same partitions through sgdisk's backup
// header and its own entry array at the end of the disk.
TEST(GptTable, RealDiskThroughTheBackupHeader) {
  const auto image = test::gpt_disk_image();
  const Zeroed damaged(open_file_source(image.string()), 512, 512);
  const DiskLayout layout = read_disk_layout(damaged, false);
  expect_real_gpt(layout, test::mmls_partitions(image));
  EXPECT_EQ(layout.warnings,
            (std::vector<std::string>{"O cabeçalho GPT principal está danificado; as partições foram lidas do "
                                      "cabeçalho de reserva no fim do disco.",
                                      kLuksWarning}));
  // With both the primary header and its entry array gone, the same.
  const Zeroed worse(std::make_shared<Zeroed>(open_file_source(image.string()), 512, 512), 1024, 16384);
  EXPECT_EQ(test::compact(read_disk_layout(worse, false)), test::compact(layout));
}

// The disk cut at 500 MiB: the LUKS entry ends past it and is left out.
TEST(GptTable, RealDiskCutShort) {
  const auto image = test::gpt_disk_image();
  const SliceSource cut(open_file_source(image.string()), 0, 500 * MiB);
  const DiskLayout layout = read_disk_layout(cut, false);
  ASSERT_EQ(layout.partitions.size(), 6u) << test::compact(layout);
  EXPECT_EQ(layout.partitions[5].fs, FsKind::Btrfs);
  EXPECT_EQ(layout.warnings,
            std::vector<std::string>{"A entrada 7 da tabela GPT termina além do fim do disco e foi ignorada."});
}

// The type GUIDs as sgdisk writes them, one per kind of partition: each known
// kind is named, and a type the table does not know shows as "GPT".
TEST(GptTable, TypeNamesOfToolMadeEntries) {
  const auto image = test::gpt_types_image();
  const auto src = open_file_source(image.string());
  const GptRead read = read_gpt(*src, src->size());
  ASSERT_TRUE(read.partitions);
  std::vector<std::string> types;
  for (const PartInfo& p : *read.partitions) types.push_back(p.table_type.value_or("-"));
  EXPECT_EQ(types, (std::vector<std::string>{"EFI System", "Microsoft basic data", "Microsoft reserved",
                                             "Linux filesystem", "Linux swap", "Apple HFS+", "Apple APFS", "GPT"}));
}

TEST(GptTable, TypeGuidsAreComparedInTheirStoredForm) {
  // The EFI System GUID as stored: its first three fields little-endian.
  const GuidBytes stored = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                            0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(guid_bytes("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), stored);
  EXPECT_EQ(gpt_type_name(stored), "EFI System");
  // The GUID's text order read as bytes is not the stored form.
  const GuidBytes text_order = {0xC1, 0x2A, 0x73, 0x28, 0xF8, 0x1F, 0x11, 0xD2,
                                0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(gpt_type_name(text_order), "GPT");
  // Only whole 16-byte GUIDs match.
  EXPECT_EQ(gpt_type_name(ByteSpan(stored).first(15)), "GPT");
  EXPECT_EQ(gpt_type_name(ByteSpan()), "GPT");
  EXPECT_EQ(gpt_type_name(GuidBytes{}), "GPT");
}

TEST(GptTable, Names) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string want;
  };
  std::u16string zero_inside = u"ab";
  zero_inside += char16_t(0);
  zero_inside += u"cd";
  std::u16string high_at_end = u"z";
  high_at_end += char16_t(0xDBFF);
  const Case cases[] = {
      {"ascii", u"Dados", "Dados"},
      {"accents", u"Partição", "Partição"},
      {"stops at a zero unit", zero_inside, "ab"},
      {"empty", u"", ""},
      {"a high surrogate at the end", high_at_end, "z\uFFFD"},
      {"a pair", u"\U00010348", "\U00010348"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    for (char16_t u : c.units) {
      b.push_back(static_cast<uint8_t>(u & 0xFF));
      b.push_back(static_cast<uint8_t>(u >> 8));
    }
    EXPECT_EQ(gpt_name(b), c.want);
  }
  // An odd trailing byte is no unit.
  EXPECT_EQ(gpt_name(Bytes{'a', 0, 'b'}), "a");
}

}  // namespace
}  // namespace zelto
