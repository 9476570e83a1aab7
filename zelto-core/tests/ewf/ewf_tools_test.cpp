// Sets written by ewfacquire, read through open_source and compared with the
// source's bytes, sha256sum and ewfexport's raw output.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "ewf/reader.hpp"
#include "open/open.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// 12 MiB of random bytes then 4 MiB of zeros: incompressible and
// compressible chunks, thirteen 1 MiB segment files.
Bytes source_bytes() {
  Bytes b = test::random_bytes(12 * MiB, 2024);
  b.resize(16 * MiB, 0);
  return b;
}

struct Variant {
  const char* name;
  const char* format;
  const char* compression;
  const char* first = "E01";   // the extensions ewfacquire gives the first two files
  const char* second = "E02";
};

// The folder holding src.raw and the set img.E01, img.E02, ...
fs::path acquired(const Variant& v) {
  return test::cached_fixture(std::string("ewfacquire-") + v.name, {"zelto-core/tests/ewf/ewf_tools_test.cpp"},
                              [&](const fs::path& dir, const fs::path& out) {
    test::require_tool("ewfacquire");
    fs::create_directories(out);
    test::write_file(out / "src.raw", source_bytes());
    test::run("ewfacquire -u -q -f " + std::string(v.format) + " -S 1MiB -c " + v.compression + " -t '" +
              (out / "img").string() + "' '" + (out / "src.raw").string() + "' >'" + (dir / "log").string() +
              "' 2>&1");
  });
}

const Variant kVariants[] = {
    {"best", "encase6", "deflate:best"},
    {"fast", "encase6", "deflate:fast"},
    {"none", "encase6", "none"},
    {"encase5", "encase5", "deflate:fast"},
    // The oldest layouts keep the chunks inside the table section, after its
    // entries, with no "sectors" section at all (and a 94-byte volume record).
    {"ewf", "ewf", "deflate:fast", "e01", "e02"},
    {"smart", "smart", "deflate:fast", "s01", "s02"},
};

// One test per variant, so that they run side by side.
class EwfToolsSet : public ::testing::TestWithParam<Variant> {};

TEST_P(EwfToolsSet, ReadsBackAsItsSource) {
  test::require_tool("ewfexport");
  const Bytes src = source_bytes();
  {
    const Variant& v = GetParam();
    const fs::path folder = acquired(v);
    const std::string e01 = (folder / ("img." + std::string(v.first))).string();
    ASSERT_TRUE(fs::exists(folder / ("img." + std::string(v.second))));
    SourcePtr img = open_source(e01);
    ASSERT_NE(dynamic_cast<const EwfSource*>(img.get()), nullptr);
    ASSERT_EQ(img->size(), src.size());
    // Sequential 1 MiB reads, as a hashing job reads.
    Bytes all(src.size());
    for (uint64_t off = 0; off < all.size(); off += MiB)
      ASSERT_EQ(read_full(*img, off, std::span(all.data() + off, MiB)), MiB);
    const std::string ours = test::sha256_hex(all);
    // Independent oracles: sha256sum of the source file, and of what
    // ewfexport writes (its standard output ends with a status line after
    // the data).
    const std::string sum = test::run("sha256sum '" + (folder / "src.raw").string() + "'").substr(0, 64);
    const std::string exported = test::run("ewfexport -u -q -t - -f raw '" + e01 + "' 2>/dev/null | head -c " +
                                           std::to_string(src.size()) + " | sha256sum").substr(0, 64);
    EXPECT_EQ(ours, sum);
    EXPECT_EQ(ours, exported);
    // The MD5 ewfacquire stored is the source's (md5sum), whatever the layout.
    const auto* ewf = dynamic_cast<const EwfSource*>(img.get());
    EXPECT_EQ(ewf->stored_md5(), test::run("md5sum '" + (folder / "src.raw").string() + "'").substr(0, 32));
    EXPECT_EQ(stored_source_digests(*img).value_or(StoredDigests{}).md5, ewf->stored_md5());
    // Reads that straddle chunk (32 KiB) and segment ends, and the last byte.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; ++i) {
      uint64_t off = rng() % src.size();
      if (i % 2 == 0) off = (off & ~uint64_t{32767}) - std::min<uint64_t>(off & ~uint64_t{32767}, 1 + rng() % 7);
      size_t len = 1 + rng() % 100000;
      Bytes got(len);
      size_t n = read_full(*img, off, got);
      ASSERT_EQ(n, std::min<uint64_t>(len, src.size() - off));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, src.begin() + off)) << off << "+" << len;
    }
    Bytes last(4096);
    EXPECT_EQ(img->read_at(src.size() - 1, last), 1u);
  }
}
INSTANTIATE_TEST_SUITE_P(Acquired, EwfToolsSet, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// A set with a segment missing is not the disk it describes: ewfverify says
// FAILURE, and opening it fails naming the missing file, unless the examiner
// asks for it; then it reads as far as its files go and says so.
TEST(EwfTools, ASetWithASegmentMissingIsRefusedOrOpenedOnlyOnRequest) {
  test::require_tool("ewfverify");
  const fs::path folder = acquired(kVariants[1]);
  const Bytes src = source_bytes();
  struct Case {
    const char* name;
    std::vector<std::string> kept;
  } cases[] = {{"middle", {"E01", "E02", "E04", "E05"}}, {"end", {"E01", "E02"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const std::string& ext : c.kept) fs::copy_file(folder / ("img." + ext), dir / ("img." + ext));
    const std::string e01 = (dir / "img.E01").string();
    const std::string verify = test::run("ewfverify -q '" + e01 + "' 2>&1 || true");
    EXPECT_EQ(verify.find("SUCCESS"), std::string::npos) << verify;
    const std::string missing = (dir / "img.E03").string();
    std::string err = test::error_of([&] { open_source(e01); });
    EXPECT_EQ(err.rfind("erro de E/S: imagem EWF incompleta: falta o segmento " + missing + " (o volume descreve " +
                            std::to_string(src.size()) + " bytes",
                        0),
              0u)
        << err;
    SourcePtr img = open_source(e01, OpenOptions{.allow_incomplete = true});
    ASSERT_NE(dynamic_cast<const EwfSource*>(img.get()), nullptr);
    EXPECT_GT(img->size(), MiB);
    EXPECT_LT(img->size(), 3 * MiB);
    EXPECT_EQ(read_range(*img, 0, 4 * MiB), Bytes(src.begin(), src.begin() + img->size()));
    const std::optional<std::string> warning = incomplete_source_warning(*img);
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("falta o segmento " + missing), std::string::npos) << *warning;
  }
  // The second file alone has no volume record: the open fails, it is never
  // read as the raw bytes of the file.
  test::TempDir dir;
  fs::copy_file(folder / "img.E02", dir / "only.E02");
  std::string err = test::error_of([&] { open_source((dir / "only.E02").string()); });
  EXPECT_EQ(err, "erro de E/S: cabeçalho de volume EWF ausente");
}

// Two acquisitions of disks of the same size; one set with its third file
// taken from the other. The set keeps the MD5 and SHA-1 its own acquisition
// stored (md5sum and sha1sum of its disk, as ewfinfo shows them), which the
// bytes it now holds no longer have.
TEST(EwfTools, StoredDigestsAreTheAcquiredDisks) {
  test::require_tool("ewfinfo");
  const fs::path folder = test::ewf_acquisitions();
  const std::string md5 = test::run("md5sum '" + (folder / "a.raw").string() + "'").substr(0, 32);
  const std::string sha1 = test::run("sha1sum '" + (folder / "a.raw").string() + "'").substr(0, 40);
  for (const char* set : {"whole", "swapped"}) {
    SCOPED_TRACE(set);
    const fs::path e01 = folder / set / "img.E01";
    const std::string info = test::run("ewfinfo '" + e01.string() + "'");
    EXPECT_NE(info.find("MD5:\t\t\t" + md5), std::string::npos) << info;
    SourcePtr img = open_source(e01.string());
    const auto stored = stored_source_digests(*img);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->md5, md5);
    EXPECT_EQ(stored->sha1, sha1);
  }
  // A raw file stores none.
  EXPECT_FALSE(stored_source_digests(*open_source((folder / "a.raw").string())));
}

}  // namespace
}  // namespace zelto
