/*
 * Sends "inspect" requests through dispatch against real disk images and checks both results: the
 * layout that comes back and the entries left in the audit trail. The fixture points
 * ZELTO_AUDIT_LOG into its own temporary folder, so every test that uses it starts from an empty
 * trail and can compare absolute counts. The error texts for opening a source are also checked
 * directly, with no service involved.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "aff4/writer.hpp"
#include "audit/trail.hpp"
#include "service/dispatch.hpp"
#include "source/byte_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// A small GPT disk: one EFI partition at 1 MiB, one Linux partition after it.
std::filesystem::path gpt_image(const test::TempDir& dir) {
  test::require_tool("sgdisk");
  auto img = dir / "gpt.img";
  test::run("truncate -s 64M '" + img.string() + "'");
  // Sector 2048 of 512 bytes is 1 MiB; 8 MiB more puts the end at 9 MiB, where start 0 (sgdisk's
  // default) places the second partition.
  test::run("sgdisk -n 1:2048:+8M -t 1:ef00 -c 1:EFI -n 2:0:+16M -t 2:8300 '" + img.string() + "'");
  return img;
}

class Inspect : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  // The variable belongs to the whole process, so leaving it set would point later tests at a
  // folder that is already deleted.
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }
  uint64_t audit_entries() {
    // The log does not exist until a first entry is written, and that counts as zero entries.
    if (!std::filesystem::exists(dir / "auditoria.jsonl")) return 0;
    AuditCheck c = audit_verify(dir / "auditoria.jsonl");
    EXPECT_TRUE(c.intact);
    return c.entries;
  }
  test::TempDir dir;
  Service service;
};

TEST_F(Inspect, AnswersTheLayoutAndRecordsOneEntry) {
  auto img = gpt_image(dir);
  Json layout = dispatch(service, "inspect", Json{{"path", img.string()}});
  EXPECT_EQ(layout["table"], "gpt");
  EXPECT_EQ(layout["size"], 64u << 20);
  ASSERT_EQ(layout["partitions"].size(), 2u);
  EXPECT_EQ(layout["partitions"][0]["start"], 1u << 20);
  EXPECT_EQ(layout["partitions"][0]["len"], 8u << 20);
  EXPECT_EQ(layout["partitions"][1]["start"], 9u << 20);
  EXPECT_EQ(audit_entries(), 1u);
  std::string trail = [&] {
    Bytes b = test::read_file(dir / "auditoria.jsonl");
    return std::string(b.begin(), b.end());
  }();
  EXPECT_NE(trail.find(R"("action":"inspect")"), std::string::npos) << trail;
  // A plain text search works only while the path holds nothing JSON would escape, such as a quote
  // or a backslash.
  EXPECT_NE(trail.find(img.string()), std::string::npos);
}

TEST_F(Inspect, FailuresAndTheirTexts) {
  auto img = gpt_image(dir);
  struct Case {
    const char* name;
    Json params;
    std::string error;
    uint64_t entries_after;
  };
  Case cases[] = {
      {"no path", Json::object(), "parâmetro 'path' ausente", 0},
      {"missing file writes no entry", Json{{"path", "/nonexistent/disk.img"}},
       "Não foi possível abrir /nonexistent/disk.img: No such file or directory (os error 2)", 0},
      {"a folder writes no entry", Json{{"path", dir.path().string()}},
       "Não foi possível abrir " + dir.path().string() + ": não é um arquivo de imagem nem um disco", 0},
      {"assembly null fails", Json{{"path", img.string()}, {"assembly", nullptr}},
       "JSON inválido: invalid type: null, expected struct Assembly", 0},
      {"a member that does not open: entry written before the assembly fails",
       Json{{"path", img.string()}, {"assembly", {{"members", {"/dev/null"}}}}},
       "/dev/null: não é um arquivo de imagem nem um disco", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of([&] { dispatch(service, "inspect", c.params); }), c.error);
    // The cases share one trail, so this is a running total: the case that writes an entry must
    // stay last, or those after it would count 1 instead of 0.
    EXPECT_EQ(audit_entries(), c.entries_after);
  }
}

TEST(OpenErrorText, PermissionAndOtherErrors) {
  // Building the error from EACCES by hand gives the same result when the tests run as root.
  EXPECT_EQ(open_error_text("/dev/sda", CoreError::os(EACCES)),
            "Sem permissão para ler /dev/sda. Discos exigem privilégios de administrador: no Linux/macOS rode com "
            "sudo; no Windows, execute como administrador.");
  EXPECT_EQ(open_error_text("/x", CoreError::os(ENOENT)), "Não foi possível abrir /x: No such file or directory (os error 2)");
}

TEST_F(Inspect, AnAff4ImageOfADiskAnswersTheDisksLayout) {
  auto img = gpt_image(dir);
  auto volume = dir / "gpt.aff4";
  write_aff4_image(open_file_source(img.string()), volume, {}, {}, {});
  Json raw = dispatch(service, "inspect", Json{{"path", img.string()}});
  Json aff4 = dispatch(service, "inspect", Json{{"path", volume.string()}});
  EXPECT_EQ(aff4["table"], "gpt");
  EXPECT_EQ(aff4["size"], raw["size"]);
  EXPECT_EQ(aff4["partitions"], raw["partitions"]);
  // Two empty lists would also compare equal, so the count is checked too.
  ASSERT_EQ(aff4["partitions"].size(), 2u);
}

}  // namespace
}  // namespace zelto
