// What the virtual-disk kinds share: detection, parent candidates, chain and
// table limits, table and name decoders.

#include "vdisk/mod.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/tools.hpp"

namespace zelto {
namespace {

// Feeds small hand-built images and paths to the shared virtual-disk code and compares the results
// and exact Portuguese error texts. Three helpers build the images as zero-filled buffers with a
// signature at the start or a trailer in the last 512 bytes. Detection reads them from memory,
// while the opening tests write files into a temporary folder first. Most tests walk a table of
// cases and name the current one with SCOPED_TRACE, so a failure points to its row.
Bytes starting(std::string_view head, size_t total) {
  Bytes b(total, 0);
  // The smaller length wins: a longer total leaves zeros after the head, a shorter one cuts the
  // head instead of writing past the buffer.
  std::memcpy(b.data(), head.data(), std::min(head.size(), total));
  return b;
}

// Shifts by 24, 16, 8 and 0, so 512 is stored as 00 00 02 00. There is no bounds check: at + 4
// must not exceed the buffer's size.
void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A file of `total` bytes ending in a fixed-disk footer.
Bytes with_vhd_footer(size_t total, uint32_t disk_type, bool good_sum) {
  Bytes b(total, 0);
  // A total below 512 would wrap this subtraction, so callers must pass at least one footer's
  // length.
  uint8_t* f = b.data() + total - 512;
  std::memcpy(f, "conectix", 8);
  // A fixed disk has all ones in this offset field. They stay even when disk_type is 3, so the
  // type field and its checksum are all that set the dynamic case apart.
  std::memset(f + 16, 0xFF, 8);
  Bytes footer(f, f + 512);
  put_be32(footer, 60, disk_type);
  // The checksum is the complement of the byte sum, leaving out its own four bytes at 64 to 67.
  // The type must already be in place, since it is part of the sum. The bad variant stores the sum
  // uncomplemented, which differs from the right value in every bit.
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i)
    if (i < 64 || i >= 68) sum += footer[i];
  put_be32(footer, 64, good_sum ? ~sum : sum);
  std::memcpy(f, footer.data(), 512);
  return b;
}

// The trailer starts 512 bytes before the end, so the version lands at its offset 4 and the header
// size at offset 8. The total must be at least 512.
Bytes with_koly(size_t total, uint32_t version, uint32_t header_size) {
  Bytes b(total, 0);
  std::memcpy(b.data() + total - 512, "koly", 4);
  put_be32(b, total - 508, version);
  put_be32(b, total - 504, header_size);
  return b;
}

TEST(VirtualDisk, DetectionByTheFirstAndLastBytes) {
  struct Case {
    const char* name;
    Bytes file;
    std::optional<ImageKind> want;
  };
  // Exactly 21 bytes long, so the 20-byte case lacks just the last letter and must not be
  // recognised.
  const std::string desc = "# Disk DescriptorFile";
  const Case cases[] = {
      {"qcow2 magic", starting("QFI\xFB", 4), ImageKind::Qcow2},
      {"KDMV alone", starting("KDMV", 4), ImageKind::Vmdk},
      {"descriptor, 20 bytes", starting(desc.substr(0, 20), 20), std::nullopt},
      {"descriptor, 21 bytes", starting(desc, 21), ImageKind::Vmdk},
      {"vhdx", starting("vhdxfile", 8), ImageKind::Vhdx},
      {"vhd header, 600 bytes", starting("conectix", 600), ImageKind::Vhd},
      {"fixed vhd footer, 1023 bytes", with_vhd_footer(1023, 2, true), std::nullopt},
      {"fixed vhd footer, 1024 bytes", with_vhd_footer(1024, 2, true), ImageKind::Vhd},
      {"footer with a wrong checksum", with_vhd_footer(4096, 2, false), std::nullopt},
      {"footer of a dynamic disk", with_vhd_footer(4096, 3, true), std::nullopt},
      {"encrypted dmg", starting("encrcdsa", 8), ImageKind::Dmg},
      {"koly trailer", with_koly(2048, 4, 512), ImageKind::Dmg},
      {"koly version 3", with_koly(2048, 3, 512), std::nullopt},
      {"koly header 511", with_koly(2048, 4, 511), std::nullopt},
      {"zeros", Bytes(4096, 0), std::nullopt},
      {"three bytes", starting("QFI", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource file(c.file);
    // The head holds at most 96 bytes, so the footers and koly trailers lie outside it: in a
    // 4096-byte file they begin at 3584. Detection has to fetch them through the file itself.
    const ByteSpan head(c.file.data(), std::min<size_t>(c.file.size(), 96));
    EXPECT_EQ(detect_image_kind(file, head), c.want);
  }
}

// Three outcomes are kept apart: a recognised but unsupported image throws, a plain file gives an
// empty optional, and a file that cannot be opened throws the system's error.
TEST(VirtualDisk, PlainFilesOpenAsNoVirtualDisk) {
  test::TempDir dir;
  // Every kind has its reader: a recognised kind is refused by it, never
  // opened as plain bytes.
  test::write_file(dir / "disk.dmg", starting("encrcdsa", 600));
  EXPECT_EQ(test::error_of([&] { open_virtual_disk((dir / "disk.dmg").string()); }),
            "DMG " + (dir / "disk.dmg").string() +
                ": DMG cifrado (encrcdsa) não é suportado; desproteja a imagem antes");
  test::write_file(dir / "plain.raw", Bytes(4096, 1));
  EXPECT_FALSE(open_virtual_disk((dir / "plain.raw").string()).has_value());
  // The file's own open error comes through as it is.
  EXPECT_EQ(test::error_of([&] { open_virtual_disk((dir / "nada").string()); }),
            "erro de E/S: No such file or directory (os error 2)");
}

TEST(VirtualDisk, DepthLimit) {
  test::TempDir dir;
  test::write_file(dir / "x.raw", Bytes(10, 0));
  // The depth counts even for a plain file that is no virtual disk: 17 is refused, 16 still
  // passes.
  EXPECT_EQ(test::error_of([&] { open_virtual_disk((dir / "x.raw").string(), 17); }), kChainTooLongText);
  EXPECT_EQ(test::error_of([&] { open_virtual_disk((dir / "x.raw").string(), 16); }), "");
}

// A name gives its path under the folder, then its bare file name there, and repeats are dropped.
// "sub\\base.vmdk" adds only /img/sub/base.vmdk because /img/base.vmdk is already listed. Order
// matters, as the vectors are compared element by element.
TEST(VirtualDisk, ParentCandidates) {
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"dot and backslash", "/img", {"./base.vmdk", "sub\\base.vmdk"}, {"/img/base.vmdk", "/img/sub/base.vmdk"}},
      {"file URL with a drive letter", "/img", {"file:///C:/vms/base.vhd"}, {"/img/C:/vms/base.vhd", "/img/base.vhd"}},
      {"file URL with a unix path", "/img", {"file:///srv/base.vhd"}, {"/img/srv/base.vhd", "/img/base.vhd"}},
      {"absolute", "/img", {"/srv/vm/base.qcow2"}, {"/srv/vm/base.qcow2", "/img/base.qcow2"}},
      {"blank, empty and bare URL skipped", ".", {"  ", "", "file:///", " base.img\t"}, {"./base.img"}},
      {"repeated ./", "/a", {"././x"}, {"/a/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parent_path_candidates(c.folder, c.names), c.want);
  }
}

TEST(VirtualDisk, ParentOpening) {
  test::TempDir dir;
  // child.img is never written; its path alone sets the folder that parents may come from.
  const ImageReach reach = ImageReach::of_image((dir / "child.img").string());
  // Six bytes: enough for the magic to be recognised, too few for a header, so opening fails after
  // the kind is chosen.
  test::write_file(dir / "broken.qcow2", Bytes{'Q', 'F', 'I', 0xFB, 0, 0});
  test::write_file(dir / "good.raw", Bytes(100, 3));
  // The first regular file decides, even when a later one would open.
  const std::string broken = (dir / "broken.qcow2").string(), good = (dir / "good.raw").string();
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(test::error_of([&] { open_parent_disk({missing, broken, good}, 0, false, reach); }),
            "erro de E/S: QCOW2 " + std::filesystem::canonical(broken).string() + ": cabeçalho QCOW2 truncado");
  // The missing name is skipped, and the raw file opens at its full 100 bytes although the raw
  // flag is false.
  auto parent = open_parent_disk({missing, good}, 0, false, reach);
  EXPECT_EQ(parent->size(), 100u);
  // A folder is no parent; none found lists every candidate.
  EXPECT_EQ(test::error_of([&] { open_parent_disk({dir.path().string(), missing}, 0, false, reach); }),
            "erro de E/S: disco pai não encontrado (procurado: " + dir.path().string() + ", " + missing + ")");
  EXPECT_EQ(test::error_of([&] { open_parent_disk({}, 0, false, reach); }),
            "erro de E/S: disco pai não encontrado (procurado: )");
  // A raw parent one level past the limit.
  EXPECT_EQ(test::error_of([&] { open_parent_disk({good}, 16, true, reach); }),
            std::string("erro de E/S: ") + kChainTooLongText);
}

// Where a crafted image's parents and extents may come from, by the opened
// image's path: its own folder and those below, never the system's folders
// nor, from an image in "/" or /root, the rest of the machine.
TEST(ImageReach, OnlyTheImagesFolderAndBelow) {
  struct Case {
    const char* image;
    const char* file;
    bool held;
  };
  // The /srv2 and cc rows show that whole path components are compared, not string prefixes. An
  // image in "/" reaches its siblings but nothing deeper, while one directly in /root does not
  // reach even its sibling.
  const Case cases[] = {
      {"/srv/x.vmdk", "/etc/shadow", false},
      {"/srv/x.vmdk", "/srv/x-flat.vmdk", true},
      {"/srv/x.vmdk", "/srv/discos/x-s001.vmdk", true},
      {"/srv/x.vmdk", "/srv2/x-flat.vmdk", false},
      {"/srv/x.vmdk", "/home/ana/.ssh/id_ed25519", false},
      {"/root/c/x.vmdk", "/etc/shadow", false},
      {"/root/c/x.vmdk", "/root/c/x-flat.vmdk", true},
      {"/root/c/x.vmdk", "/root/.ssh/id_ed25519", false},
      {"/root/c/x.vmdk", "/root/outro/x-flat.vmdk", false},
      {"/a/b/c/x.vmdk", "/etc/shadow", false},
      {"/a/b/c/x.vmdk", "/a/b/c/d/x-flat.vmdk", true},
      {"/a/b/c/x.vmdk", "/a/b/x-flat.vmdk", false},
      {"/a/b/c/x.vmdk", "/a/b/cc/x-flat.vmdk", false},
      {"/x.vmdk", "/x-flat.vmdk", true},
      {"/x.vmdk", "/etc/shadow", false},
      {"/x.vmdk", "/home/ana/x-flat.vmdk", false},
      {"/root/x.vmdk", "/root/x-flat.vmdk", false},
      {"/etc/x.vmdk", "/etc/x-flat.vmdk", false},
      {"/run/x.vmdk", "/run/x-flat.vmdk", false},
      {"/run/media/ana/DISCO/caso/x.vmdk", "/run/media/ana/DISCO/caso/x-flat.vmdk", true},
      {"/run/user/1000/gvfs/smb-share:server=s,share=c/x.vmdk", "/run/user/1000/gvfs/smb-share:server=s,share=c/x-f.vmdk",
       true},
      {"/run/user/1000/x.vmdk", "/run/user/1000/x-flat.vmdk", false},
      {"/dev/shm/x.vmdk", "/dev/shm/x-flat.vmdk", false},
      {"/srv/x.vmdk", "/proc/self/mem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " -> " + c.file);
    EXPECT_EQ(ImageReach::of_image(c.image).holds(c.file), c.held);
  }
}

TEST(VirtualDisk, TableLimitsAndDecoders) {
  // 0x4000000 entries of 8 bytes make 512 MiB, the largest size accepted here; the count comes
  // back unchanged. One more entry is refused, and so is a count whose product with the entry size
  // exceeds 64 bits.
  EXPECT_EQ(check_table_size(0x4000000, 8, "tabela L1"), 0x4000000u);
  EXPECT_EQ(test::error_of([] { check_table_size(0x4000001, 8, "tabela L1"); }),
            "erro de E/S: tabela L1 grande demais (67108865 entradas)");
  EXPECT_EQ(test::error_of([] { check_table_size(UINT64_MAX / 2, 4, "diretório de grãos"); }),
            "erro de E/S: diretório de grãos grande demais (9223372036854775807 entradas)");
  // The ninth byte completes no entry, so every decoder drops it. The 32-bit tables widen their
  // entries to 64 bits.
  const Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(be_u32_table(b), (std::vector<uint64_t>{0x01020304, 0x05060708}));
  EXPECT_EQ(le_u32_table(b), (std::vector<uint64_t>{0x04030201, 0x08070605}));
  EXPECT_EQ(le_u64_table(b), (std::vector<uint64_t>{0x0807060504030201}));
  EXPECT_EQ(be_u64_table(b), (std::vector<uint64_t>{0x0102030405060708}));
  EXPECT_TRUE(be_u64_table(Bytes(7, 1)).empty());
}

TEST(VirtualDisk, Utf16Names) {
  // The name ends at the first zero unit, so the 'b' after it is lost.
  EXPECT_EQ(decode_utf16_name(Bytes{'a', 0, 0xE9, 0, 0, 0, 'b', 0}, false), "a\xC3\xA9");
  // The flag selects big-endian units; the odd byte left at the end is ignored.
  EXPECT_EQ(decode_utf16_name(Bytes{0, 'a', 0, 'b', 0}, true), "ab");
  // D83D and DE00 combine to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8.
  EXPECT_EQ(decode_utf16_name(Bytes{0x3D, 0xD8, 0x00, 0xDE}, false), "\xF0\x9F\x98\x80");  // a pair
  // The lone surrogate becomes U+FFFD and the 'a' after it survives. The literal is split because
  // "a" would otherwise be read as another hex digit of \xBD.
  EXPECT_EQ(decode_utf16_name(Bytes{0x3D, 0xD8, 'a', 0}, false), "\xEF\xBF\xBD" "a");    // unpaired
  EXPECT_EQ(decode_utf16_name(Bytes{'a'}, false), "");
}

}  // namespace
}  // namespace zelto
