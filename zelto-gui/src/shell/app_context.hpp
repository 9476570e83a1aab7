#pragma once
// The application context: everything the desktop program fixes when it is
// built (identity, its one window, the content policy, the page-side bridge
// scripts, the window grant, the stored interface files), turned once at
// start into the record the window layer runs with. Nothing of it is read
// from a file or changed while the program runs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/stored_files.hpp"

namespace zelto {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // of the program's own origin
  std::string title = "Zeltó";
  int width = 1180;  // logical pixels
  int height = 780;
  int min_width = 420;
  int min_height = 560;
  // Created hidden: the start-up hook decides when it shows.
  bool visible = false;
  bool resizable = true;
  // The web view keeps the page's storage from one run to the next.
  bool private_storage = false;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The program's own origin: its pages, scripts and styles are served under
// this scheme and host, and only pages of this origin get the bridge.
inline constexpr std::string_view kOwnScheme = "zelto-app";
inline constexpr std::string_view kOwnOrigin = "zelto-app://localhost";

struct AppContext {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  WindowConfig window;
  // The window grant: the layer's own commands that pages of the program's
  // own origin in the window "main" may call. The application's commands
  // (rpc, is_elevated, …) need no grant; anything else is refused.
  std::vector<std::string> window_grant;
  // The page-side bridge and its file-dialog part, injected before the
  // page's first script.
  std::vector<std::string_view> page_scripts;
  const StoredTable* files = nullptr;
  // Raw RGBA pixels of the window icon, 32 x 32; empty until the program
  // carries its emblem.
  std::vector<uint8_t> window_icon;
};

// "1.4.0" → {1, 4, 0}; throws CoreError for anything else.
SemVer parse_semver(std::string_view text);

// Builds the context around a stored-file table. Reads no file.
AppContext build_app_context(const StoredTable& files);

}  // namespace zelto
