#include <gtest/gtest.h>

#include <atomic>

#include "formats/size_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

using test::MiB;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fails exactly one read call, the n-th (from 0); all others succeed.
class FailOneRead final : public ByteSource {
 public:
  FailOneRead(Bytes data, uint64_t n) : inner_(std::move(data)), n_(n) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (count_++ == n_) throw CoreError::os(EIO);
    return inner_.read_at(offset, out);
  }

 private:
  MemorySource inner_;
  uint64_t n_;
  mutable std::atomic<uint64_t> count_{0};
};

TEST(ZipFamily, TypedByMemberNames) {
  const auto mime = [](std::string_view t) { return ZipMember{"mimetype", text(t)}; };
  const ZipMember content{"content.xml", Bytes(40, 'c')};
  struct Case {
    std::string name;
    std::vector<ZipMember> members;
    std::string ext;
  };
  const std::vector<Case> cases = {
      {"word/", {{"[Content_Types].xml", {}}, {"word/document.xml", {}}}, "docx"},
      {"xl/", {{"xl/workbook.xml", {}}}, "xlsx"},
      {"ppt/", {{"ppt/presentation.xml", {}}}, "pptx"},
      {"word/ before xl/ whatever the member order", {{"xl/a", {}}, {"word/b", {}}}, "docx"},
      {"opendocument text", {mime("application/vnd.oasis.opendocument.text"), content}, "odt"},
      {"opendocument spreadsheet", {mime("application/vnd.oasis.opendocument.spreadsheet"), content}, "ods"},
      {"opendocument presentation", {mime("application/vnd.oasis.opendocument.presentation"), content}, "odp"},
      {"epub", {mime("application/epub+zip"), {"META-INF/container.xml", {}}}, "epub"},
      {"unknown media type: zip, the later rules not tried", {mime("text/plain"), {"META-INF/MANIFEST.MF", {}}},
       "zip"},
      {"mimetype first with a word/ member", {mime("application/epub+zip"), {"word/document.xml", {}}}, "docx"},
      {"mimetype not first", {content, mime("application/epub+zip")}, "zip"},
      {"AndroidManifest.xml", {{"classes.dex", {}}, {"AndroidManifest.xml", {}}, {"META-INF/CERT.SF", {}}}, "apk"},
      {"META-INF/", {{"META-INF/MANIFEST.MF", {}}, {"a/B.class", {}}}, "jar"},
      {"plain names", {{"notes.txt", Bytes(10, 'n')}}, "zip"},
      {"names are compared exactly", {{"Word/document.xml", {}}, {"androidmanifest.xml", {}}}, "zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes z = zip_file(c.members, "a comment");
    EXPECT_EQ(describe(size_zip_family(MemorySource(concat({z, random_bytes(700, 3)})), 0, 8ull << 30)),
              c.ext + " " + std::to_string(z.size()) + " high");
  }
}

TEST(ZipFamily, EndRecordTable) {
  const Bytes inner = zip_file({{"inner.txt", Bytes(100, 'i')}});
  const Bytes outer = zip_file({{"inner.zip", inner}, {"word/x.xml", {}}});
  Bytes empty = zip_file({{"a", Bytes(10, 'a')}});
  put_le16(empty, empty.size() - 12, 0);  // total entry count 0
  const Bytes plain = zip_file({{"a", Bytes(10, 'a')}});
  // A record with a central directory of size 0 right before it: no names.
  ByteWriter bare;
  bare.raw("PK\x03\x04").fill(26, 0).raw("PK\x05\x06").le16(0).le16(0).le16(1).le16(1).le32(0).le32(30).le16(0);
  Bytes overwritten = zip_file({{"a", Bytes(10, 'a')}, {"b", Bytes(10, 'b')}});
  overwritten[41] = 0xFF;  // the second member's header signature
  Bytes overlong = zip_file({{"a", Bytes(10, 'a')}});
  put_le32(overlong, 18, 30);  // its packed size, in the local header and the directory
  put_le32(overlong, 41 + 20, 30);
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a ZIP stored inside a ZIP: the outer record decides", outer, 8ull << 30,
       "docx " + std::to_string(outer.size()) + " high"},
      // No end record of its own: cut, the archive is given up to its last
      // member whose data checks out, at low.
      {"end record past the source end", Bytes(plain.begin(), plain.end() - 5), 8ull << 30, "zip 41 low"},
      {"total entry count 0 is passed over", empty, 8ull << 30, "zip 41 low"},
      // It counts a member the directory does not hold: not whole.
      {"empty central directory", bare.b, 8ull << 30, "zip 52 low"},
      {"a member's local header overwritten", overwritten, 8ull << 30,
       "zip " + std::to_string(overwritten.size()) + " low"},
      {"a member's data running into the directory", overlong, 8ull << 30,
       "zip " + std::to_string(overlong.size()) + " low"},
      {"largest size 0", plain, 0, "none"},
      {"local header only", Bytes(plain.begin(), plain.begin() + 40), 8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_zip_family(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

// The end record is searched in 1 MiB blocks: found across a block boundary,
// and not looked for past the largest size.
TEST(ZipFamily, BlocksAndLimit) {
  for (uint64_t back = 1; back <= 3; ++back) {
    SCOPED_TRACE(back);
    const Bytes head = zip_file({{"x", {}}});
    // Grow the stored member so that the record starts `back` bytes before 1 MiB.
    const size_t grow = MiB - back + 22 - head.size();
    const Bytes z = zip_file({{"x", Bytes(grow, 'x')}});
    ASSERT_EQ(z.size() - 22, MiB - back);
    EXPECT_EQ(describe(size_zip_family(MemorySource(z), 0, 8ull << 30)), "zip " + std::to_string(z.size()) + " high");
  }
  const Bytes big = zip_file({{"x", Bytes(MiB + 1000, 'x')}});
  EXPECT_EQ(describe(size_zip_family(MemorySource(big), 0, MiB)), "none");
  EXPECT_EQ(describe(size_zip_family(MemorySource(big), 0, MiB + 1)), "zip " + std::to_string(big.size()) + " high");
}

// An end record or central directory that cannot be read is passed over and
// the search goes on; a block that cannot be read ends it.
TEST(ZipFamily, ReadErrors) {
  // Two end records that both belong to the archive: the second points at a
  // copy of the central directory placed before it.
  const Bytes a = zip_file({{"word/document.xml", Bytes(50, 'w')}});
  const size_t dir_size = 46 + 17;
  const Bytes dir(a.end() - 22 - dir_size, a.end() - 22);
  ByteWriter second;
  second.raw(dir).raw("PK\x05\x06").le16(0).le16(0).le16(1).le16(1).le32(dir_size).le32(a.size()).le16(0);
  const Bytes two = concat({a, second.b});
  struct Case {
    std::string name;
    uint64_t failing_read;  // 0: the block, 1: first end record, 2: its directory
    std::string want;
  };
  const std::vector<Case> cases = {
      {"block read", 0, "none"},
      {"first end record", 1, "docx " + std::to_string(two.size()) + " high"},
      {"first central directory", 2, "docx " + std::to_string(two.size()) + " high"},
      {"no failure: the first record", 99, "docx " + std::to_string(a.size()) + " high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_zip_family(FailOneRead(two, c.failing_read), 0, 8ull << 30)), c.want);
  }
}

}  // namespace
}  // namespace zelto::test
