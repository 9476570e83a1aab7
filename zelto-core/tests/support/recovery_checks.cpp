#include "support/recovery_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recover/writer.hpp"
#include "sign/signature.hpp"
#include "support/signature_check.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> recovered_on_disk(const fs::path& dest) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = e.path().lexically_relative(dest);
    if (!rel.has_parent_path() && reserved_in_destination(rel.string())) continue;
    const std::string line = run("sha256sum -- " + shell_quoted(e.path()));
    out[rel.string()] = line.substr(0, 64);
  }
  return out;
}

std::map<std::string, std::string> listed_in_manifests(const fs::path& dest, size_t& manifests, bool signed_by_key) {
  std::map<std::string, std::string> out;
  manifests = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    const std::string name = e.path().filename().string();
    if (!manifest_number(name) || name.ends_with(kSignatureSuffix) || !e.is_regular_file()) continue;
    ++manifests;
    if (signed_by_key) EXPECT_EQ(openssl_check(e.path()), "") << name;
    const nlohmann::json m = nlohmann::json::parse(read_text(e.path()));
    for (const nlohmann::json& f : m["relatorio"]["recovered"])
      out[f["path"].get<std::string>()] = f["sha256"].get<std::string>();
  }
  return out;
}

}  // namespace zelto::test
