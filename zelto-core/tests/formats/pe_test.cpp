#include <gtest/gtest.h>

#include "formats/size_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

TEST(Pe, SectionTable) {
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  const Bytes exe = pe_file({{0x400, 0x200}, {0x600, 0x1000}});  // ends at 0x1600
  Bytes bad_sig = exe;
  bad_sig[0x82] = 'X';
  Bytes far_pe = exe;
  put_le32(far_pe, 60, 4096 - 23);
  Bytes wide_opt = exe;
  put_le16(wide_opt, 0x80 + 20, 4000);  // the section table would leave the first 4 KiB
  // A signature of 100 bytes behind the sections, placed by the header's
  // certificate entry.
  Bytes signed_exe = concat({exe, Bytes(100, 0x30)});
  put_le32(signed_exe, 0x80 + 24 + 128, 0x1600), put_le32(signed_exe, 0x80 + 24 + 132, 100);
  Bytes badly_signed = signed_exe;
  put_le32(badly_signed, 0x80 + 24 + 128, 0x1000);
  std::vector<PeSection> many(96, PeSection{0x1000, 0x200});
  many.push_back({0x100000, 0x1000});  // a 97th section is not looked at
  // The builder keeps no checksum: the sections' bytes are unchecked.
  const std::vector<Case> cases = {
      {"exe, appended data not counted", concat({exe, Bytes(300, 7)}), 8ull << 30, "exe 5632 medium"},
      {"the DLL flag", pe_file({{0x400, 0x200}}, 0x2102), 8ull << 30, "dll 1536 medium"},
      // A section table that does not hold together: the largest end, unsure.
      {"sections out of order: the largest end", pe_file({{0x600, 0x1000}, {0x400, 0x200}}), 8ull << 30,
       "exe 5632 low"},
      {"a section inside the headers", pe_file({{0x200, 0x200}, {0x600, 0x1000}}), 8ull << 30, "exe 5632 low"},
      {"a section off the file alignment", pe_file({{0x400, 0x300}, {0x700, 0x1000}}), 8ull << 30, "exe 5888 low"},
      {"signed: the signature after the sections ends the file", signed_exe, 8ull << 30, "exe 5732 medium"},
      {"a signature inside the sections", badly_signed, 8ull << 30, "exe 5632 low"},
      {"last section ends below 512", pe_file({{0x100, 0xFF}}), 8ull << 30, "none"},
      {"last section ends at 512", pe_file({{0x100, 0x100}}), 8ull << 30, "exe 512 low"},
      {"above the largest size", exe, 0x15FF, "none"},
      {"no PE signature", bad_sig, 8ull << 30, "none"},
      {"PE header beyond the bytes held", far_pe, 8ull << 30, "none"},
      {"no sections", pe_file({}), 8ull << 30, "none"},
      {"section table beyond the first 4 KiB", wide_opt, 8ull << 30, "none"},
      {"at most 96 sections", pe_file(many), 8ull << 30, "exe 4608 low"},
      {"fewer than 64 bytes", Bytes(exe.begin(), exe.begin() + 63), 8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_pe(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

// The checksum the header keeps of the whole file, as pefile computes it,
// confirms every byte: high; one byte of a section changed, or the file
// cut and the rest written over, breaks it: low.
TEST(Pe, ChecksumOfTheWholeFile) {
  require_tool("python3");
  TempDir dir;
  Bytes exe = pe_file({{0x400, 0x200}, {0x600, 0x1000}});
  const Bytes body = random_bytes(0x1200, 41);
  std::copy(body.begin(), body.end(), exe.begin() + 0x400);
  write_file(dir / "p.exe", exe);
  const std::string sum = run("python3 -c 'import pefile, sys; print(pefile.PE(sys.argv[1]).generate_checksum())' " +
                              shell_quoted(dir / "p.exe"));
  put_le32(exe, 0x80 + 24 + 64, std::stoul(sum));
  const std::string whole = "exe " + std::to_string(exe.size());
  EXPECT_EQ(describe(size_pe(MemorySource(concat({exe, random_bytes(600, 42)})), 0, 8ull << 30)), whole + " high");
  Bytes changed = exe;
  changed[0x900] ^= 1;
  EXPECT_EQ(describe(size_pe(MemorySource(changed), 0, 8ull << 30)), whole + " low");
  Bytes cut(exe.begin(), exe.begin() + 0xC00);
  const Bytes zeros(exe.size(), 0);
  cut.insert(cut.end(), zeros.begin(), zeros.end());
  EXPECT_EQ(describe(size_pe(MemorySource(cut), 0, 8ull << 30)), whole + " low");
}

TEST(Pe, ReadErrorGivesNoMatch) {
  FaultySource src(pe_file({{0x400, 0x200}}));
  src.fail_range(0x90, 1);
  EXPECT_EQ(describe(size_pe(src, 0, 8ull << 30)), "none");
}

}  // namespace
}  // namespace zelto::test
