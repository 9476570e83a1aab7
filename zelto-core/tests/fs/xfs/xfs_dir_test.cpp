// The directory pieces of the XFS reader on hand-made bytes: the names a
// merged free region of a data block keeps (entries whole or behind free
// tags of their own), and the short-form entries a freed directory's literal
// area keeps, taken only when the whole area reads as a short-form
// directory.

#include <gtest/gtest.h>

#include "fs/xfs/dir.hpp"
#include "support/xfs_images.hpp"

namespace zelto {
namespace {

using test::put_be;

// A format-5 data block (file-type bytes on) with one free region from 64 to
// its end holding, in order: a first entry behind the region's own tag, one
// whole entry, one behind a tag of its own, and one whole again.
Bytes merged_region_block() {
  Bytes b(4096, 0);
  put_be(b, 0, 0x58444433, 4);  // "XDD3"
  const auto entry = [&](uint64_t at, bool tagged, uint64_t ino, const std::string& name) {
    if (tagged) {
      put_be(b, at, 0xFFFF, 2);
      put_be(b, at + 2, 24, 2);
      put_be(b, at + 4, ino & 0xFFFFFFFF, 4);
    } else {
      put_be(b, at, ino, 8);
    }
    b[at + 8] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), b.begin() + static_cast<ptrdiff_t>(at + 9));
    return (name.size() + 19) & ~uint64_t{7};
  };
  uint64_t at = 64;
  at += entry(at, true, 0x2000101, "primeiro.jpg");
  at += entry(at, false, 0x2000102, "inteiro_ç.txt");
  at += entry(at, true, 0x2000103, "com_marca_😀.bin");
  entry(at, false, 0x2000104, "último.pdf");
  // The region the first entry's tag opens runs to the block's end.
  put_be(b, 66, 4096 - 64, 2);
  return b;
}

TEST(XfsDir, EveryEntryOfAMergedFreeRegionIsNamed) {
  const Bytes b = merged_region_block();
  XfsDeletedNames names;
  std::vector<XfsChild> children;
  XfsDirParse p{true, 77, names, children};
  xfs_dir_block(b, p);
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {0x2000101, "primeiro.jpg"}, {0x2000102, "inteiro_ç.txt"}, {0x2000103, "com_marca_😀.bin"}, {0x2000104, "último.pdf"}};
  for (const auto& [ino, name] : want) {
    ASSERT_TRUE(names.contains(ino)) << name;
    EXPECT_EQ(names.at(ino).name, name);
    EXPECT_EQ(names.at(ino).dir, 77u);
  }
  EXPECT_TRUE(children.empty());
  // Cut anywhere: no crash, nothing read past the bytes given.
  for (size_t cut = 0; cut < b.size(); cut += 37) {
    XfsDeletedNames n;
    std::vector<XfsChild> c;
    XfsDirParse q{true, 77, n, c};
    xfs_dir_block(ByteSpan(b).first(cut), q);
  }
}

// A freed inode's literal area (at 176) as the kernel leaves a short-form
// directory: two entries, 4-byte inode numbers, file-type bytes.
Bytes shortform_inode() {
  Bytes in(512, 0);
  const uint64_t lit = 176;
  in[lit] = 2;
  in[lit + 1] = 0;
  put_be(in, lit + 2, 128, 4);  // parent
  uint64_t at = lit + 6;
  const auto entry = [&](uint16_t offset, const std::string& name, uint32_t ino) {
    in[at] = static_cast<uint8_t>(name.size());
    put_be(in, at + 1, offset, 2);
    std::copy(name.begin(), name.end(), in.begin() + static_cast<ptrdiff_t>(at + 3));
    in[at + 3 + name.size()] = 2;  // file type
    put_be(in, at + 4 + name.size(), ino, 4);
    at += 8 + name.size();
  };
  entry(0x60, "sub_ç", 131200);
  entry(0x70, "fotos", 131300);
  return in;
}

TEST(XfsDir, FreedShortFormDirectory) {
  {
    const Bytes in = shortform_inode();
    XfsDeletedNames names;
    std::vector<XfsChild> children;
    XfsDirParse p{true, 131, names, children, true};
    ASSERT_TRUE(xfs_freed_shortform(in, 176, p));
    EXPECT_EQ(names.at(131200).name, "sub_ç");
    EXPECT_EQ(names.at(131300).name, "fotos");
    EXPECT_EQ(names.at(131300).dir, 131u);
    EXPECT_EQ(children.size(), 2u);
  }
  // Anything that is not wholly a short-form directory records nothing.
  const std::vector<std::pair<std::string, std::function<void(Bytes&)>>> damaged = {
      {"no entries", [](Bytes& in) { in[176] = 0; }},
      {"wide count not the count", [](Bytes& in) { in[177] = 1; }},
      {"parent 0", [](Bytes& in) { put_be(in, 178, 0, 4); }},
      {"offsets not increasing", [](Bytes& in) { put_be(in, 182 + 14 + 1, 0x50, 2); }},
      {"offset inside . and ..", [](Bytes& in) { put_be(in, 183, 0x10, 2); }},
      {"name with a slash", [](Bytes& in) { in[185] = '/'; }},
      {"name with a control byte", [](Bytes& in) { in[186] = 0x01; }},
      {"inode 0", [](Bytes& in) { put_be(in, 182 + 4 + 6, 0, 4); }},
      {"more entries than fit", [](Bytes& in) { in[176] = 200; }},
      {"empty name", [](Bytes& in) { in[182] = 0; }},
  };
  for (const auto& [what, damage] : damaged) {
    Bytes in = shortform_inode();
    damage(in);
    XfsDeletedNames names;
    std::vector<XfsChild> children;
    XfsDirParse p{true, 131, names, children, true};
    EXPECT_FALSE(xfs_freed_shortform(in, 176, p)) << what;
    EXPECT_TRUE(names.empty()) << what;
  }
  // Cut short anywhere: never read past the bytes given; whole only once
  // both entries fit (176 + a 6-byte header + entries of 14 and 13 bytes).
  const Bytes in = shortform_inode();
  for (size_t cut = 0; cut < 220; ++cut) {
    XfsDeletedNames names;
    std::vector<XfsChild> children;
    XfsDirParse p{true, 131, names, children, true};
    EXPECT_EQ(xfs_freed_shortform(ByteSpan(in).first(cut), 176, p), cut >= 209) << cut;
  }
}

}  // namespace
}  // namespace zelto
