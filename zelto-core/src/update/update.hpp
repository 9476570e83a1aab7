#pragma once
// Finding out whether the release server publishes another release, and the
// pieces of installing one: the fetches through curl, the choice of the
// published file for this installation, and its check against the published
// SHA-256 before anything of it is unpacked, installed or run.
//
// Downloaded code is never run unchecked: the feed and every file come over
// https:// only (redirects included), from the server whose address and
// trusted certificate authority are fixed when the program is built, and a
// release without the checksum file is refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/user_files.hpp"
#include "types/release.hpp"
#include "types/result_values.hpp"

namespace zelto {

// Where releases come from. A test build alone reads both from its
// environment (ZELTO_TEST_UPDATE_FEED, ZELTO_TEST_UPDATE_CA), so that its
// tests can serve a feed on the loopback; the program itself cannot be
// pointed elsewhere.
struct UpdateServer {
  std::string feed_url;                // the latest-release document
  std::string releases_page;           // shown in the command line's refusal
  std::optional<std::string> ca_file;  // trusted authorities; none: curl's own
};
UpdateServer update_server();

// The feed's body as text (invalid UTF-8 replaced). Fails with "curl {url}:
// {reason}" when curl cannot start or ends with an error, an HTTP error
// status or a refused redirect included. Bounded in time.
std::string curl_get(const std::string& url);
// Writes the address's body to `dest`. Fails with "curl {url}: {reason}"
// when curl cannot start and "curl {url}: download falhou" when it fails. A
// download that stalls below a minimal speed is given up.
void curl_download(const std::string& url, const std::filesystem::path& dest);

// The update check for the running version: an unreachable feed is an answer
// without update; a feed that is not a release is a JSON CoreError.
UpdateInfo update_check(const std::string& current_version);

struct InstallKind {
  enum class Kind { AppImage, Deb, WindowsInstaller };
  Kind kind = Kind::Deb;
  std::filesystem::path appimage;  // for AppImage
  bool operator==(const InstallKind&) const = default;
};

// AppImage when `appimage` (the variable APPIMAGE) names a regular file, else
// when `exe` is a regular file with the extension "appimage" in any case,
// else Deb. Never fails.
InstallKind install_kind(const std::optional<std::string>& appimage, const std::filesystem::path& exe);

// The end of the published file's name for the kind and the architecture
// name ("x86_64", "aarch64"); a message CoreError for another architecture.
std::string asset_suffix(const InstallKind& kind, std::string_view arch);

// The architecture this program was built for.
std::string_view build_arch();

// The first asset, in the feed's order, whose name ends with `suffix`
// (case-sensitive), and its checksum asset (the same name and ".sha256").
// Both are checked as described at check_asset; a missing package asset
// fails with `missing_text` (its placeholders: suffix, then tag), a missing
// checksum with "checksum SHA-256 ausente — atualização descartada".
struct ChosenAssets {
  Asset package;
  Asset checksum;
};
ChosenAssets choose_assets(const Release& release, std::string_view suffix, std::string_view missing_text);

// Refuses an asset whose address is not https:// or whose name could be read
// as a path: empty, ".", "..", a leading ".", a "/" or a NUL.
void check_asset(const Asset& asset);

// The checksum file's first whitespace-separated word (empty when none),
// lower-cased when `fold_case`.
std::string expected_checksum(std::string_view text, bool fold_case);

// A folder only this user can enter, made fresh inside the temporary folder
// (TMPDIR, else /tmp) with the name prefix-XXXXXX, removed with what it holds
// at destruction unless kept.
class PrivateFolder {
 public:
  explicit PrivateFolder(std::string_view prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder on disk (a failed install keeps its download).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Opens the downloaded file (never through a link), hashes it and compares
// with `expected`; the mismatch fails with "checksum SHA-256 não confere —
// atualização descartada". Answers the open descriptor rewound to the start,
// so that what is installed is exactly what was hashed.
UniqueFd open_verified(const std::filesystem::path& file, const std::string& expected);

// Copies the whole of `from` (read from its current offset) into a new file
// `to` with the given permission bits; an I/O CoreError on failure.
void copy_fd_to_new_file(int from, const std::filesystem::path& to, unsigned mode);

// The program inside an unpacked archive: "zelto" or "zelto.exe" in the
// folder, or in one of its sub-folders (one level); otherwise "binário não
// encontrado no pacote baixado".
std::filesystem::path find_extracted_binary(const std::filesystem::path& folder);

// Replaces the command-line program `exe` with the latest release's, keeping
// the previous one as exe with the extension "bak". Refused unless exe's
// file stem is "zelto". Answers the release's tag as the feed gives it.
std::string self_update_cli(const std::filesystem::path& exe);

// self_update_cli for the running executable.
std::string update_apply();

}  // namespace zelto
