// Unlocking as part of the scan job: scan_start answers at once even when the
// volume's keyslots cost minutes to derive, the job shows the unlock as its
// phase, and a stop ends the derivation under way and the job promptly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypt/kdf.hpp"
#include "service/dispatch.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The LUKS fixtures of the crypt tests (same name and recipe: same cache).
const fs::path& stop_test_luks() {
  static const fs::path dir = test::cached_fixture(
      "luks", {"zelto-core/tests/crypt/make_luks.sh", "zelto-core/tests/crypt/luks_payload.py"},
      [](const fs::path&, const fs::path& out) {
        for (const char* tool : {"cryptsetup", "python3", "mkfs.fat", "mcopy"}) test::require_tool(tool);
        const fs::path here = test::source_dir() / "zelto-core/tests/crypt";
        test::run("sh " + test::shell_quoted(here / "make_luks.sh") + " " + test::shell_quoted(out) + " " +
                  test::shell_quoted(here / "luks_payload.py") + " 2>&1");
      });
  return dir;
}

// cryptsetup's LUKS2 volume with eight keyslots of 50 million PBKDF2-SHA512
// iterations each: minutes of derivation for one wrong password.
Bytes costly_luks2() {
  Bytes img = test::read_file(stop_test_luks() / "l2-pbkdf2-512.img");
  const auto* text = reinterpret_cast<const char*>(img.data() + 4096);
  Json meta = Json::parse(std::string(text, strnlen(text, 16384 - 4096)));
  Json slot = meta["keyslots"]["0"];
  slot["kdf"]["iterations"] = 50000000;
  for (int i = 0; i < 8; ++i) meta["keyslots"][std::to_string(i)] = slot;
  const std::string dumped = meta.dump();
  std::fill(img.begin() + 4096, img.begin() + 16384, 0);
  std::copy(dumped.begin(), dumped.end(), img.begin() + 4096);
  return img;
}

class UnlockInTheJob : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }
  Json status(const std::string& id) { return dispatch(service, "status", Json{{"job", id}}); }

  test::TempDir dir;
  Service service;
};

TEST_F(UnlockInTheJob, AStopEndsTheDerivationUnderWayAndTheJob) {
  const fs::path disk = dir / "luks.img";
  test::write_file(disk, costly_luks2());
  const uint64_t before = key_derivations_started();
  const Json params = {{"path", disk.string()},
                       {"options",
                        {{"mode", "quick"},
                         {"assembly", {{"secrets", Json::array({{{"kind", "password"}, {"value", "errada"}}})}}}}}};
  const std::string id = dispatch(service, "scan_start", params)["job"];
  const Json running = status(id);
  EXPECT_EQ(running["status"], "running");
  // The derivation has begun on the job's thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (key_derivations_started() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(key_derivations_started(), before);
  EXPECT_EQ(status(id)["progress"]["phase"], "Abrindo volumes cifrados") << status(id).dump();
  dispatch(service, "job_stop", Json{{"job", id}});
  // Ended within seconds, where the one derivation alone runs for many (and
  // the eight the budget allows for minutes).
  const auto stopped_by = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  Json st = status(id);
  while (st["status"] == "running" && std::chrono::steady_clock::now() < stopped_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = status(id);
  }
  EXPECT_EQ(st["status"], "stopped") << st.dump();
  EXPECT_EQ(key_derivations_started() - before, 1u);
}

}  // namespace
}  // namespace zelto
