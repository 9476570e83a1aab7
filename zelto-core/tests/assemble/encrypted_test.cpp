// A GPT disk holding a BitLocker partition and a FileVault 2 (Core Storage)
// partition, both written by the crypt tests' generators. Through the request
// service the examiner's password, recovery password, key file or key opens
// them: inspect shows the file systems inside, the combined space reads as
// the generators' plaintext at the partitions' offsets, and without secrets
// both stay locked with their kinds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "assemble/assemble.hpp"
#include "open/open.hpp"
#include "service/dispatch.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::MiB;


// The same cached fixtures the crypt tests use (same names and recipes).
fs::path generated(const std::string& name, const std::string& script) {
  return test::cached_fixture(name, {"zelto-core/tests/crypt/" + script}, [&](const fs::path&, const fs::path& out) {
    for (const char* tool : {"python3", "mkfs.fat", "mcopy", "mkntfs", "xorriso"}) test::require_tool(tool);
    test::run("python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/crypt" / script) + " " + test::shell_quoted(out) + " 2>&1");
  });
}
const fs::path& bitlocker() {
  static const fs::path dir = generated("bitlocker", "gen_bitlocker.py");
  return dir;
}
const fs::path& filevault() {
  static const fs::path dir = generated("filevault", "gen_filevault.py");
  return dir;
}

constexpr uint64_t kBitLockerStart = 1 * MiB;
constexpr uint64_t kFileVaultStart = 12 * MiB;

class Encrypted : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    test::require_tool("sgdisk");
    const fs::path bl = bitlocker() / "xts128.img";
    const fs::path fv = filevault() / "fv-fat.img";
    test::run("truncate -s 24M " + test::shell_quoted(disk));
    test::run("sgdisk -n 1:2048:+" + std::to_string(fs::file_size(bl) / 512) + " -t 1:0700 -n 2:" +
              std::to_string(kFileVaultStart / 512) + ":+" + std::to_string(fs::file_size(fv) / 512) +
              " -t 2:af05 " + test::shell_quoted(disk) + " >/dev/null");
    test::run("dd if=" + test::shell_quoted(bl) + " of=" + test::shell_quoted(disk) + " bs=1M seek=1 conv=notrunc status=none");
    test::run("dd if=" + test::shell_quoted(fv) + " of=" + test::shell_quoted(disk) + " bs=1M seek=12 conv=notrunc status=none");
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  Json inspect(const Json& secrets) {
    return dispatch(service, "inspect", Json{{"path", disk.string()}, {"assembly", {{"secrets", secrets}}}});
  }

  test::TempDir dir;
  fs::path disk = dir / "disco.img";
  Service service;
};

bool has(const Json& list, const std::string& want) {
  return std::find(list.begin(), list.end(), Json(want)) != list.end();
}

TEST_F(Encrypted, SecretsOpenBothKindsAndTheirFileSystemsShow) {
  const std::string pass = test::read_text(bitlocker() / "password");
  const Json secrets = {{{"kind", "password"}, {"value", "wrong"}},
                        {{"kind", "password"}, {"value", test::read_text(filevault() / "password")}},
                        {{"kind", "password"}, {"value", pass}}};
  const Json layout = inspect(secrets);
  const Json& w = layout["warnings"];
  EXPECT_TRUE(has(w, "Volume aberto em 1048576: BitLocker (AES-128-XTS).")) << w.dump();
  EXPECT_TRUE(has(w, "Volume aberto em 12582912: FileVault 2 (Core Storage, AES-128-XTS).")) << w.dump();
  std::vector<std::string> kinds;
  for (const Json& p : layout["partitions"]) kinds.push_back(p["fs"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ntfs", "fat12"})) << layout.dump();
}

TEST_F(Encrypted, RecoveryKeyFileAndRememberedKeyOpenAndThePlaintextSitsAtThePartition) {
  // A typed key is offered to every volume: FileVault takes the first key
  // secret before the remembered one, so that case is left out here.
  const struct {
    const char* name;
    std::vector<SecretInput> secrets;
  } cases[] = {
      {"recovery", {SecretInput{SecretInput::Recovery{test::read_text(bitlocker() / "recovery")}}}},
      {"key file", {SecretInput{SecretInput::Keyfile{(bitlocker() / "xts128.bek").string()}}}},
  };
  const Bytes plain = test::read_file(bitlocker() / "xts128.plain");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assembly a;
    a.secrets = c.secrets;
    // The FileVault volume's key comes remembered, for its own start only.
    a.keys = {SavedKey{kFileVaultStart, "filevault", test::read_text(filevault() / "fv-fat.key")},
              SavedKey{kBitLockerStart + 512, "bitlocker", "00"}};
    const Assembled as = assemble_storage(open_source(disk.string()), a);
    ASSERT_EQ(as.opened.size(), 2u);
    EXPECT_TRUE(as.locked.empty());
    EXPECT_TRUE(read_range(*as.source, kBitLockerStart, plain.size()) == plain);
    const Bytes fv = test::read_file(filevault() / "fv-fat.plain");
    EXPECT_TRUE(read_range(*as.source, kFileVaultStart, fv.size()) == fv);
    // Both keys are offered for remembering, in lower-case hexadecimal.
    std::vector<std::string> keys;
    for (const SavedKey& k : as.keys) keys.push_back(std::to_string(k.start) + " " + k.kind + " " + k.key_hex);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "1048576 bitlocker " + test::read_text(bitlocker() / "xts128.key"),
                        "12582912 filevault " + test::read_text(filevault() / "fv-fat.key")}));
  }
}

TEST_F(Encrypted, WithoutSecretsBothStayLocked) {
  const Json layout = inspect(Json::array());
  const Json& w = layout["warnings"];
  const std::string closed = "continua fechado: volume cifrado: informe a senha, a chave de recuperação ou o arquivo "
                             "de chave.";
  EXPECT_TRUE(has(w, "Volume cifrado em 1048576 " + closed)) << w.dump();
  EXPECT_TRUE(has(w, "Volume cifrado em 12582912 " + closed)) << w.dump();
  Assembly a;
  a.secrets = {SecretInput{SecretInput::Password{"errada"}}};
  const Assembled wrong = assemble_storage(open_source(disk.string()), a);
  ASSERT_EQ(wrong.locked.size(), 2u);
  EXPECT_EQ(wrong.locked[0].kind, "bitlocker");
  EXPECT_EQ(wrong.locked[0].reason, "senha ou chave incorreta");
  EXPECT_EQ(wrong.locked[1].kind, "filevault");
}

}  // namespace
}  // namespace zelto
