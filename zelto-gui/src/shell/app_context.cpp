/*
 * Assembles the context the desktop layer is built from: fixed identity, window grant, page
 * scripts and stored files. The version text goes through the strict parser here, so a malformed
 * one throws before any context is returned.
 */
#include "shell/app_context.hpp"

#include "error/core_error.hpp"
#include "service/dispatch.hpp"

namespace zelto {

SemVer parse_semver(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = at;
    uint64_t v = 0;
    // The bound on v stops the loop one digit past 32 bits, so the 64-bit sum cannot wrap:
    // 4294967296 ends it and is refused below.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && v <= 0xffffffffu)
      v = v * 10 + static_cast<unsigned>(text[at++] - '0');
    // "1.2" fails at its second part for want of a dot, "1.2.3-rc" at its third for trailing text.
    bool separator_ok = i < 2 ? at < text.size() && text[at] == '.' : at == text.size();
    if (at == start || v > 0xffffffffu || !separator_ok)
      throw CoreError::message("versão inválida: " + std::string(text));
    parts[i] = static_cast<unsigned>(v);
    if (i < 2) ++at;
  }
  return SemVer{parts[0], parts[1], parts[2]};
}

AppContext build_app_context(const StoredTable& files) {
  AppContext c;
  c.product_name = "Zeltó";
  c.identifier = "dev.zelto.app";
  c.package.name = "Zeltó";
  c.package.version = parse_semver(kVersion);
  c.package.authors = "Zeltó contributors";
  c.package.description = "Zeltó: graphical file recovery interface";
  c.package.package_name = "zelto-gui";
  c.window = WindowConfig{};
  c.window_grant = {"listen", "unlisten", "dialog_open", "close_guard", "destroy"};
  c.page_scripts.assign(files.injected_scripts.begin(), files.injected_scripts.end());
  // Only the address is kept, so the table must outlive the context.
  c.files = &files;
  return c;
}

}  // namespace zelto
