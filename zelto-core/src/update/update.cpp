/*
 * Asks the release server for its latest release and replaces the command-line program with it,
 * leaving the network to curl and the unpacking to tar. The check ends once the release's tag is
 * known. The update goes on in a fixed order: choose the archive and its checksum file, download
 * into a private folder, hash, copy from the hashed descriptor, unpack, stage beside the old
 * program, then swap by two renames. The running program's file is touched only in that last step,
 * so a failure before it leaves the installation as it was. Failures travel as CoreError, and the
 * private folder goes away with its object on either path.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "error/core_error.hpp"
#include "process/run.hpp"
#include "source/binary.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace zelto {

namespace fs = std::filesystem;

namespace {

// A whole header line, name included, because it is passed to curl's -H as it stands.
constexpr std::string_view kUserAgent = "User-Agent: zelto-updater";
constexpr std::string_view kServer = "https://git.fendaluria.dev";
constexpr std::string_view kFeedPath = "/api/v1/repos/fendaluria/zelto/releases/latest";
constexpr std::string_view kReleasesPath = "/fendaluria/zelto/releases";
// The system's own list of trusted authorities (Debian's ca-certificates).
constexpr std::string_view kSystemCa = "/etc/ssl/certs/ca-certificates.crt";

// The feed is small and answers at once; a server that holds it longer is
// treated as unreachable.
constexpr auto kFeedConnectSeconds = 15;
// Covers the entire request, so the connection's 15 seconds are part of these 30.
constexpr auto kFeedMaxSeconds = 30;
// A download may take long on a slow line, but not stall: below 1 KiB/s for a
// minute it is given up.
constexpr auto kDownloadConnectSeconds = 30;
constexpr auto kDownloadSpeedLimit = 1024;
constexpr auto kDownloadSpeedTime = 60;
// The feed document is a few KiB; more is not a release.
constexpr size_t kFeedMaxBytes = size_t{8} << 20;

// Prefers the bare system text when the error carries an I/O error, since callers put their own
// "curl {url}: " in front of it.
std::string os_text(const CoreError& e) {
  const IoError* io = e.io_error();
  return io ? io->text() : e.display();
}

CoreError io_error(int code) { return CoreError::os(code); }

// curl sees this process's environment (proxies, locale) and its PATH.
std::vector<std::string> program_env() {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
  return vars;
}

// Arguments every request shares: https only, redirects included, the fixed
// authorities, and the address as a value that can never read as an option.
std::vector<std::string> curl_common(const std::string& url) {
  // With -f an HTTP error status becomes a failing exit code, which is what both callers test; -sS
  // drops the progress meter but keeps error messages. -L follows redirects, and the "=" in
  // "=https" allows that protocol alone instead of adding it to curl's defaults.
  std::vector<std::string> args = {"-fsSL", "--proto", "=https", "--proto-redir", "=https",
                                   "-H", std::string(kUserAgent)};
  if (const auto ca = update_server().ca_file) {
    args.push_back("--cacert");
    args.push_back(*ca);
  }
  args.push_back("--url");
  args.push_back(url);
  return args;
}

// Answers none in a build without ZELTO_UPDATE_TEST_ENV, whatever the environment holds; in a test
// build an empty variable counts as unset.
std::optional<std::string> test_env(const char* name) {
#ifdef ZELTO_UPDATE_TEST_ENV
  if (const char* v = std::getenv(name); v && *v) return std::string(v);
#else
  (void)name;
#endif
  return std::nullopt;
}

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale and
// UTF-8 sequences stay whole.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Replaces each "{}" from left to right with the next value: "`{}` na release {}" with ".deb" and
// "v2" gives "`.deb` na release v2". Inserted text is not scanned again, so a value containing
// "{}" takes no other value's place. Once the values run out, further "{}" are copied as they are.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An error such as a missing file or a closed folder reads as false, which is what lets
// install_kind answer without failing.
bool is_regular_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

UpdateServer update_server() {
  UpdateServer s;
  s.feed_url = std::string(kServer) + std::string(kFeedPath);
  s.releases_page = std::string(kServer) + std::string(kReleasesPath);
  s.ca_file = std::string(kSystemCa);
  // The test values come last so that they replace the built-in ones; releases_page has no such
  // override.
  if (auto feed = test_env("ZELTO_TEST_UPDATE_FEED")) s.feed_url = *feed;
  if (auto ca = test_env("ZELTO_TEST_UPDATE_CA")) s.ca_file = *ca;
  return s;
}

std::string curl_get(const std::string& url) {
  std::vector<std::string> args = {"--connect-timeout", std::to_string(kFeedConnectSeconds), "--max-time",
                                   std::to_string(kFeedMaxSeconds), "--stderr", "-"};
  // curl's error text goes to its standard output, which is the only stream
  // kept; with -f nothing of an error page is written there.
  for (std::string& a : curl_common(url)) args.push_back(std::move(a));
  RunOptions options;
  options.env = program_env();
  // Five seconds beyond curl's own limit, 35 against 30, so that curl normally ends first and its
  // error text reaches the message; this timeout is for a curl that does not stop by itself.
  options.timeout = std::chrono::seconds(kFeedMaxSeconds + 5);
  options.max_output = kFeedMaxBytes;
  RunResult r;
  try {
    r = run_program("curl", args, options);
  } catch (const CoreError& e) {
    throw CoreError::message("curl " + url + ": " + os_text(e));
  }
  if (r.end == ProcessEnd::TimedOut) throw CoreError::message("curl " + url + ": tempo esgotado");
  // On failure the output holds curl's error text, so it serves as the reason here; only after a
  // zero exit is it the body.
  if (r.end != ProcessEnd::Exited || r.exit_code != 0) throw CoreError::message("curl " + url + ": " + utf8_lossy(r.output));
  // A cut body is refused as a whole, because part of a feed or checksum must not pass for the
  // complete one.
  if (r.output_truncated) throw CoreError::message("curl " + url + ": resposta grande demais");
  return utf8_lossy(r.output);
}

void curl_download(const std::string& url, const fs::path& dest) {
  std::vector<std::string> args = {"--connect-timeout", std::to_string(kDownloadConnectSeconds),
                                   "--speed-limit",     std::to_string(kDownloadSpeedLimit),
                                   "--speed-time",      std::to_string(kDownloadSpeedTime),
                                   "-o",                dest.string()};
  for (std::string& a : curl_common(url)) args.push_back(std::move(a));
  // No total time is set here, as a large file on a slow line may rightly take long; curl's speed
  // limit is what ends a stalled transfer.
  RunOptions options;
  options.env = program_env();
  RunResult r;
  try {
    r = run_program("curl", args, options);
  } catch (const CoreError& e) {
    throw CoreError::message("curl " + url + ": " + os_text(e));
  }
  if (r.end != ProcessEnd::Exited || r.exit_code != 0) throw CoreError::message("curl " + url + ": download falhou");
}

UpdateInfo update_check(const std::string& current_version) {
  std::string body;
  try {
    body = curl_get(update_server().feed_url);
  } catch (const CoreError&) {
    // Only the fetch sits inside the try: being offline is an ordinary answer with no tag, while a
    // body that does not decode must reach the caller as an error.
    return update_info_from_tag(current_version, std::nullopt);
  }
  Release release = release_from_json(body);
  return update_info_from_tag(current_version, release.tag_name);
}

InstallKind install_kind(const std::optional<std::string>& appimage, const fs::path& exe) {
  // The variable is asked first because a running AppImage executes from its mounted image, so exe
  // would not name the file the user keeps.
  if (appimage && is_regular_following_links(*appimage)) return {InstallKind::Kind::AppImage, fs::path(*appimage)};
  if (is_regular_following_links(exe)) {
    std::string name = exe.filename().string();
    size_t dot = name.rfind('.');
    // The test for position 0 keeps a hidden file called ".appimage" from counting as one with
    // that extension; "Zelto.AppImage" has its dot at 5 and matches after folding.
    if (dot != std::string::npos && dot != 0 && lower_ascii(name.substr(dot + 1)) == "appimage")
      return {InstallKind::Kind::AppImage, exe};
  }
  return {InstallKind::Kind::Deb, {}};
}

// The same machine is named differently per package format: "aarch64" gives "_aarch64.AppImage"
// but "_arm64.deb". The Windows case leaves the switch for the final throw when the architecture
// is not x86_64.
std::string asset_suffix(const InstallKind& kind, std::string_view arch) {
  switch (kind.kind) {
    case InstallKind::Kind::AppImage:
      if (arch == "x86_64") return "_amd64.AppImage";
      if (arch == "aarch64") return "_aarch64.AppImage";
      throw CoreError::message("unsupported architecture for AppImage: " + std::string(arch));
    case InstallKind::Kind::Deb:
      if (arch == "x86_64") return "_amd64.deb";
      if (arch == "aarch64") return "_arm64.deb";
      throw CoreError::message("unsupported architecture for deb package: " + std::string(arch));
    case InstallKind::Kind::WindowsInstaller:
      if (arch == "x86_64") return "_x64-setup.exe";
      break;
  }
  throw CoreError::message("unsupported architecture for Windows installer: " + std::string(arch));
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  // asset_suffix refuses this name, and self_update_cli would look for a file ending in
  // "-linux-unknown.tar.gz".
  return "unknown";
#endif
}

void check_asset(const Asset& asset) {
  const std::string& n = asset.name;
  if (n.empty() || n.front() == '.' || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
    throw CoreError::message("nome de arquivo recusado na release: " + utf8_lossy(n));
  if (asset.browser_download_url.rfind("https://", 0) != 0)
    throw CoreError::message("endereço recusado (só https://): " + utf8_lossy(asset.browser_download_url));
}

ChosenAssets choose_assets(const Release& release, std::string_view suffix, std::string_view missing_text) {
  const Asset* package = nullptr;
  for (const Asset& a : release.assets)
    if (ends_with(a.name, suffix)) {
      package = &a;
      break;
    }
  // Fills the suffix first and the tag second, so a caller's missing_text must have its
  // placeholders in that order.
  if (!package) throw CoreError::message(fill(missing_text, {suffix, release.tag_name}));
  check_asset(*package);
  // The full name is compared, not a suffix, so that the checksum belongs to the chosen package:
  // "a.tar.gz" accepts only "a.tar.gz.sha256".
  const std::string wanted = package->name + ".sha256";
  for (const Asset& a : release.assets)
    if (a.name == wanted) {
      check_asset(a);
      return {*package, a};
    }
  throw CoreError::message("checksum SHA-256 ausente — atualização descartada");
}

// Fits the usual "digest  filename" line: for "ab12  zelto.tar.gz" b stays 0, e stops at 4 and the
// word is "ab12". A blank text gives an empty word, which cannot equal a digest in open_verified.
std::string expected_checksum(std::string_view text, bool fold_case) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0;
  while (b < text.size() && space(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && !space(text[e])) ++e;
  std::string word(text.substr(b, e - b));
  return fold_case ? lower_ascii(word) : word;
}

PrivateFolder::PrivateFolder(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp needs a terminated buffer it may write to, since it puts the chosen characters over
  // the six X.
  buf.push_back('\0');
  // mkdtemp makes the folder 0700 and never reuses one that exists, so no
  // other user can have placed or can replace anything in it.
  if (!mkdtemp(buf.data())) throw io_error(errno);
  path_ = buf.data();
}

PrivateFolder::~PrivateFolder() {
  if (keep_) return;
  // The error is dropped because a destructor must not throw, least of all while another failure
  // is unwinding.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Type, hash and later reads all concern one descriptor, so renaming or replacing the path after
// the open changes nothing. The comparison is exact, so expected must use the same letter case as
// hex_encode.
UniqueFd open_verified(const fs::path& file, const std::string& expected) {
  int raw;
  do raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) throw io_error(errno);
  UniqueFd fd(raw);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw io_error(errno);
  if (!S_ISREG(st.st_mode)) throw io_error(EINVAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw io_error(ENOMEM);
  std::vector<uint8_t> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error(errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  uint8_t md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  if (hex_encode(ByteSpan(md, sizeof md)) != expected)
    throw CoreError::message("checksum SHA-256 não confere — atualização descartada");
  // Hashing left the offset at the end; without the rewind copy_fd_to_new_file would copy nothing.
  if (lseek(fd.get(), 0, SEEK_SET) != 0) throw io_error(errno);
  return fd;
}

void copy_fd_to_new_file(int from, const fs::path& to, unsigned mode) {
  int raw;
  // O_EXCL makes an existing file an error instead of overwriting it, so callers must clear the
  // name beforehand.
  do raw = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) throw io_error(errno);
  UniqueFd out(raw);
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error(errno);
    if (n == 0) break;
    // write may take less than it was given: if 4096 of 10000 bytes are taken, the next turn
    // starts at 4096 with 5904 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw io_error(errno);
      off += w;
    }
  }
  // The mode given to open is reduced by the umask; the program must run.
  if (fchmod(out.get(), mode) != 0) throw io_error(errno);
  // Flushed before success is reported, so a full or failing disk shows up here, before the caller
  // renames the file into use.
  if (fsync(out.get()) != 0) throw io_error(errno);
}

fs::path find_extracted_binary(const fs::path& folder) {
  auto wanted = [](const fs::path& name) { return name == "zelto" || name == "zelto.exe"; };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw io_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw io_error(ec.value());
    const fs::path name = it->path().filename();
    if (wanted(name)) return folder / name;
    std::error_code type_ec;
    // is_directory follows links, so the second test is what keeps the search from leaving the
    // unpacked folder through a linked directory.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    // One level down suits archives that wrap their content: "pkg/zelto" is found, "pkg/bin/zelto"
    // is not.
    fs::directory_iterator sub(it->path(), ec);
    if (ec) throw io_error(ec.value());
    for (; sub != fs::directory_iterator(); sub.increment(ec)) {
      if (ec) throw io_error(ec.value());
      if (wanted(sub->path().filename())) return it->path() / sub->path().filename();
    }
  }
  throw CoreError::message("binário não encontrado no pacote baixado");
}

std::string self_update_cli(const fs::path& exe) {
  // The stem drops the last extension, so "zelto" and "zelto.exe" pass while "zelto-app" is
  // refused before anything is fetched.
  if (exe.stem() != "zelto")
    throw CoreError::message(
        "a atualização automática vale só para o CLI `zelto`; para o app desktop, baixe o instalador em " +
        update_server().releases_page);
  const std::string feed = curl_get(update_server().feed_url);
  const Release release = release_from_json(feed);
  const std::string suffix = "-linux-" + std::string(build_arch()) + ".tar.gz";
  const ChosenAssets assets = choose_assets(release, suffix, "nenhum asset terminado em `{}` na release {}");

  PrivateFolder work("zelto-update");
  // check_asset has limited the name to one component, and it ends with the suffix above, so it
  // cannot coincide with "checked.tar.gz" or "extracted" in the same folder.
  const fs::path archive = work.path() / assets.package.name;
  curl_download(assets.package.browser_download_url, archive);
  // The command line compares the checksum word as it is written.
  const std::string expected = expected_checksum(curl_get(assets.checksum.browser_download_url), false);
  UniqueFd verified = open_verified(archive, expected);
  // tar reads the very file that was hashed: its own copy in the private
  // folder, made from the descriptor that was hashed.
  const fs::path checked = work.path() / "checked.tar.gz";
  copy_fd_to_new_file(verified.get(), checked, 0600);
  const fs::path extracted = work.path() / "extracted";
  // A fresh folder of its own keeps the downloaded archive and its copy out of the search for the
  // program.
  if (mkdir(extracted.c_str(), 0700) != 0) throw io_error(errno);
  RunOptions options;
  options.env = program_env();
  // Run as root, tar would otherwise give the files the owners recorded in the archive.
  const RunResult r =
      run_program("tar", {"--no-same-owner", "-xf", checked.string(), "-C", extracted.string()}, options);
  if (r.end != ProcessEnd::Exited || r.exit_code != 0) throw CoreError::message("tar xf: extração falhou");
  const fs::path fresh = find_extracted_binary(extracted);
  // Only a plain file is installed: a link in the archive could name any
  // file of this machine.
  struct stat st {};
  // lstat describes the entry itself, where stat would describe a link's target and let the link
  // through.
  if (lstat(fresh.c_str(), &st) != 0) throw io_error(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::message("binário não encontrado no pacote baixado");

  // The new program is first written beside the old one, so that a failed
  // copy leaves the old one in place; the old one then becomes the backup
  // and the new one takes its name, each by a rename.
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on the
  // same text made with operator+.
  std::string staged_name = ".";
  staged_name += exe.filename().string();
  staged_name += ".new-";
  staged_name += std::to_string(getpid());
  // In the same folder as exe, hence on the same file system, where a rename needs no copying. For
  // "zelto" and process 4321 the name is ".zelto.new-4321".
  fs::path staged = exe.parent_path() / staged_name;
  std::error_code ec;
  // Clears a leftover of the same name, which O_EXCL would refuse. The result is not examined: if
  // the name is still taken, the copy below fails.
  fs::remove(staged, ec);
  {
    int raw;
    do raw = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) throw io_error(errno);
    UniqueFd in(raw);
    copy_fd_to_new_file(in.get(), staged, 0755);
  }
  fs::path backup = exe;
  // Replaces an extension rather than adding to it: "zelto" and "zelto.exe" both give "zelto.bak".
  backup.replace_extension("bak");
  fs::remove(backup, ec);
  // From here until the next rename succeeds there is no program under exe's name.
  fs::rename(exe, backup, ec);
  if (ec) {
    // The code is saved first because the cleanup call overwrites ec.
    const int code = ec.value();
    fs::remove(staged, ec);
    throw io_error(code);
  }
  fs::rename(staged, exe, ec);
  if (ec) {
    const int code = ec.value();
    // Puts the previous program back under its name; the error reported is still that of the
    // failed rename.
    fs::rename(backup, exe, ec);
    throw io_error(code);
  }
  return release.tag_name;
}

std::string update_apply() {
  std::error_code ec;
  // The link gives the path of the running file itself, whatever name or symbolic link it was
  // started through, so the renames act on the real program and not on a link to it.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw io_error(ec.value());
  return self_update_cli(exe);
}

}  // namespace zelto
