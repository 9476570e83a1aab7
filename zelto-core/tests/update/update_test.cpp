// The release check and the command line's self-update against a release
// server on the loopback (HTTPS with a test authority), with the published
// files made in the test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "error/core_error.hpp"
#include "support/feed_server.hpp"
#include "support/tools.hpp"
#include "update/update.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// Tests how a release is found, chosen, checked and installed. This helper writes the JSON of one
// release, which the tests put on a local feed server or break on purpose. The first tests cover
// the steps alone: reading the feed, telling how the program was installed, choosing package and
// checksum, verifying the file, finding the binary. The last ones run self_update_cli over the
// whole path and check that a refusal leaves the installed file as it was. The server's authority
// and TMPDIR travel in environment variables, which the whole process shares, so a test that
// changes one puts it back.
std::string feed(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& assets) {
  nlohmann::json list = nlohmann::json::array();
  // The size is 1 whatever the file really holds, so the self-update tests that expect success
  // also rely on this number not being enforced.
  for (const auto& [name, url] : assets) list.push_back({{"name", name}, {"browser_download_url", url}, {"size", 1}});
  return nlohmann::json{{"tag_name", tag}, {"name", "Zeltó " + tag}, {"assets", list}}.dump();
}

// Leading lower-case "v"s are dropped, so "vv2" gives "2", while "V1.5.0" and a trailing space
// stay as written. An update is available when the result differs from "1.4.0" as text. A feed
// without "assets" or with a repeated "tag_name" is as much an error as broken JSON.
TEST(UpdateCheck, FeedAnswersTable) {
  test::FeedServer server;
  struct Case {
    std::string body;
    std::optional<std::string> latest;
    bool available;
    std::string error_start;  // non-empty: the check fails with this
  } cases[] = {
      {feed("v1.4.0", {}), "1.4.0", false, ""},
      {feed("vv2", {}), "2", true, ""},
      {feed("V1.5.0", {}), "V1.5.0", true, ""},
      {feed("1.3.9", {}), "1.3.9", true, ""},  // no ordering: older counts
      {feed("v1.4.0 ", {}), "1.4.0 ", true, ""},
      {R"({"tag_name":"v1.5.0"})", std::nullopt, false, "JSON inválido: "},
      {R"({"tag_name":"v1.5.0","assets":[],"tag_name":"v2"})", std::nullopt, false, "JSON inválido: "},
      {feed("v1.5.0", {}).substr(0, 20), std::nullopt, false, "JSON inválido: "},
      {"<html><body>Bad gateway</body></html>", std::nullopt, false, "JSON inválido: "},
      {"", std::nullopt, false, "JSON inválido: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.put("feed.json", c.body);
    if (!c.error_start.empty()) {
      // rfind with position 0 matches only at the start, so this is a prefix test: the parser's
      // own words after "JSON inválido: " are not pinned.
      EXPECT_EQ(error_of([] { update_check("1.4.0"); }).rfind(c.error_start, 0), 0u);
      continue;
    }
    UpdateInfo info = update_check("1.4.0");
    EXPECT_EQ(info.current_version, "1.4.0");
    EXPECT_EQ(info.latest_version, c.latest);
    EXPECT_EQ(info.update_available, c.available);
  }
}

// A feed that can't be fetched is quietly no update, unlike a fetched body that doesn't parse,
// which makes update_check fail.
TEST(UpdateCheck, UnreachableOrFailingFeedIsNoUpdate) {
  test::FeedServer server;
  // A 404, a closed port, and a redirect to plain http (refused by curl).
  const std::string closed = "https://127.0.0.1:1/feed.json";
  for (const std::string& url : {server.url("/missing.json"), closed, server.url("/plain/http://127.0.0.1:1/x")}) {
    SCOPED_TRACE(url);
    server.use_feed(url);
    // Comparing the whole struct also pins that the current version is still reported when the
    // latest one is unknown.
    EXPECT_EQ(update_check("1.4.0"), (UpdateInfo{"1.4.0", std::nullopt, false}));
  }
  // The failure text names the address and curl's reason.
  std::string e = error_of([&] { curl_get(closed); });
  // 7 is curl's exit code for a failed connection, which is what a closed port gives.
  EXPECT_EQ(e.rfind("curl " + closed + ": curl: (7)", 0), 0u) << e;
}

TEST(UpdateCheck, FeedOverPlainHttpOrAnUntrustedAuthorityIsRefused) {
  test::FeedServer server;
  server.put("feed.json", feed("v9", {}));
  // The control case: with the server's own authority the feed is read, so the empty answer below
  // comes from the changed authority and not from the feed.
  EXPECT_EQ(update_check("1.4.0").latest_version, "9");
  // The same server without its authority: the system's list does not hold it.
  setenv("ZELTO_TEST_UPDATE_CA", "/etc/ssl/certs/ca-certificates.crt", 1);
  EXPECT_EQ(update_check("1.4.0").latest_version, std::nullopt);
  // Puts the server's authority back, since the variable outlives this block.
  setenv("ZELTO_TEST_UPDATE_CA", server.ca_file().c_str(), 1);
  // An address starting with "-" is an address, never a curl option.
  EXPECT_NE(error_of([] { curl_get("-o/tmp/zelto-never"); }), "");
  EXPECT_FALSE(fs::exists("/tmp/zelto-never"));
  EXPECT_NE(error_of([&] { curl_get("http://127.0.0.1:1/feed.json"); }), "");
}

// The AppImage path handed in is tried first and needs no extension, but it must lead to a regular
// file. Otherwise the executable's own path decides, by an ".AppImage" extension in any case on an
// existing regular file. Everything else in the table counts as Deb.
TEST(InstallKindTest, Table) {
  test::TempDir dir;
  test::write_text(dir / "Tool.AppImage", "x");
  test::write_text(dir / "tool.APPIMAGE", "x");
  test::write_text(dir / "zelto-gui", "x");
  test::write_text(dir / ".appimage", "x");
  // Has the right extension but is a folder, so it must fail both as the given path and as the
  // executable.
  fs::create_directory(dir / "folder.AppImage");
  // The link's name has no extension and the expected path is the link itself, not its target, so
  // the path must be kept as given.
  fs::create_symlink(dir / "Tool.AppImage", dir / "link");
  using K = InstallKind::Kind;
  struct Case {
    std::optional<std::string> appimage;
    fs::path exe;
    InstallKind want;
  } cases[] = {
      {std::nullopt, dir / "Tool.AppImage", {K::AppImage, dir / "Tool.AppImage"}},
      {std::nullopt, dir / "tool.APPIMAGE", {K::AppImage, dir / "tool.APPIMAGE"}},
      {std::nullopt, dir / "zelto-gui", {K::Deb, {}}},
      {std::nullopt, dir / ".appimage", {K::Deb, {}}},  // a leading dot is no extension
      {std::nullopt, dir / "folder.AppImage", {K::Deb, {}}},
      {std::nullopt, dir / "absent.AppImage", {K::Deb, {}}},
      {(dir / "link").string(), dir / "zelto-gui", {K::AppImage, dir / "link"}},
      {(dir / "absent").string(), dir / "Tool.AppImage", {K::AppImage, dir / "Tool.AppImage"}},
      {(dir / "folder.AppImage").string(), dir / "zelto-gui", {K::Deb, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe.string() + " " + c.appimage.value_or("-"));
    EXPECT_EQ(install_kind(c.appimage, c.exe), c.want);
  }
}

// The same machine is named differently by package kind: aarch64 is "_aarch64.AppImage" but
// "_arm64.deb". An unlisted pair is an error, not a guess.
TEST(AssetSuffix, ByKindAndArchitecture) {
  using K = InstallKind::Kind;
  struct Case {
    K kind;
    // A leading "!" in want marks an expected error; the rest is its exact text.
    std::string arch, want;
  } cases[] = {
      {K::AppImage, "x86_64", "_amd64.AppImage"},
      {K::AppImage, "aarch64", "_aarch64.AppImage"},
      {K::AppImage, "riscv64", "!unsupported architecture for AppImage: riscv64"},
      {K::Deb, "x86_64", "_amd64.deb"},
      {K::Deb, "aarch64", "_arm64.deb"},
      {K::Deb, "i686", "!unsupported architecture for deb package: i686"},
      {K::WindowsInstaller, "x86_64", "_x64-setup.exe"},
      {K::WindowsInstaller, "aarch64", "!unsupported architecture for Windows installer: aarch64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    if (c.want[0] == '!')
      EXPECT_EQ(error_of([&] { asset_suffix({c.kind, {}}, c.arch); }), c.want.substr(1));
    else
      EXPECT_EQ(asset_suffix({c.kind, {}}, c.arch), c.want);
  }
}

// In the first row "z_AMD64.deb" is passed over for its case, the address ending in 1 wins over
// the later "y_amd64.deb", and the checksum must be the one named after the winner. The row
// ".x_amd64.deb" has no checksum yet expects the name error, so the name is checked before the
// checksum is looked for. The name with a zero byte is built with its length, 13, because a plain
// literal would end at that byte.
TEST(ChooseAssets, FirstMatchCaseSensitiveAndChecked) {
  const std::string u = "https://h/";
  // The two placeholders take the suffix and the release tag, in that order.
  const std::string missing = "no asset ending with `{}` in release {}";
  struct Case {
    std::vector<Asset> assets;
    std::string want;  // the chosen package's address, or "!" and the error
  } cases[] = {
      {{{"z_AMD64.deb", u + "0"}, {"z_amd64.deb", u + "1"}, {"y_amd64.deb", u + "2"}, {"z_amd64.deb.sha256", u + "s"},
        {"y_amd64.deb.sha256", u + "t"}},
       u + "1"},
      {{{"z_AMD64.deb", u + "0"}}, "!no asset ending with `_amd64.deb` in release v2"},
      {{{"z_amd64.deb", u + "1"}}, "!checksum SHA-256 ausente — atualização descartada"},
      {{{"z_amd64.deb", u + "1"}, {"z_amd64.deb.SHA256", u + "s"}}, "!checksum SHA-256 ausente — atualização descartada"},
      {{{"../../x_amd64.deb", u + "1"}, {"../../x_amd64.deb.sha256", u + "s"}},
       "!nome de arquivo recusado na release: ../../x_amd64.deb"},
      {{{".x_amd64.deb", u + "1"}}, "!nome de arquivo recusado na release: .x_amd64.deb"},
      {{{std::string("a\0b_amd64.deb", 13), u + "1"}}, "!nome de arquivo recusado na release: " + std::string("a\0b_amd64.deb", 13)},
      {{{"z_amd64.deb", "http://h/1"}, {"z_amd64.deb.sha256", u + "s"}},
       "!endereço recusado (só https://): http://h/1"},
      {{{"z_amd64.deb", u + "1"}, {"z_amd64.deb.sha256", "file:///etc/passwd"}},
       "!endereço recusado (só https://): file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Release r{"v2", c.assets};
    if (c.want[0] == '!') {
      EXPECT_EQ(error_of([&] { choose_assets(r, "_amd64.deb", missing); }), c.want.substr(1));
    } else {
      ChosenAssets a = choose_assets(r, "_amd64.deb", missing);
      EXPECT_EQ(a.package.browser_download_url, c.want);
      // The checksum is found by the package's full name plus ".sha256", so another package's sum
      // can't stand in for it.
      EXPECT_EQ(a.checksum.name, a.package.name + ".sha256");
    }
  }
}

// The flag folds the word to lower case; without it the word comes back as written. Blank text
// gives an empty string and no error, so the refusal is left to open_verified, which is tested
// with an empty sum below.
TEST(ExpectedChecksum, FirstWordWithOrWithoutCaseFolding) {
  const std::string hex(64, 'a'), upper(64, 'A');
  EXPECT_EQ(expected_checksum(upper + "  zelto_1.5.0_amd64.deb\n", true), hex);
  EXPECT_EQ(expected_checksum(upper + "  zelto_1.5.0_amd64.deb\n", false), upper);
  EXPECT_EQ(expected_checksum("\n\t " + hex, true), hex);
  EXPECT_EQ(expected_checksum("", true), "");
  EXPECT_EQ(expected_checksum(" \n", false), "");
}

TEST(OpenVerified, HashesTheFileAndRewinds) {
  test::TempDir dir;
  test::write_text(dir / "pkg", "package bytes");
  // The sum comes from the system's sha256sum, so the code under test is not measured against
  // itself. The output ends in a line break, which is why 64 characters are cut from it below.
  const std::string sum = test::run("sha256sum '" + (dir / "pkg").string() + "' | cut -c1-64");
  UniqueFd fd = open_verified(dir / "pkg", sum.substr(0, 64));
  // The copy reads on from the descriptor's position. If open_verified left it at the end after
  // hashing, the copy would be empty.
  copy_fd_to_new_file(fd.get(), dir / "copy", 0755);
  EXPECT_EQ(test::read_text(dir / "copy"), "package bytes");
  EXPECT_EQ(fs::status(dir / "copy").permissions() & fs::perms::all, fs::perms(0755));
  // An empty sum, a well-formed one that is wrong, and the true sum of other bytes must all give
  // the same refusal.
  for (const std::string& wrong : {std::string(), std::string(64, '0'), test::sha256_hex("other")})
    EXPECT_EQ(error_of([&] { open_verified(dir / "pkg", wrong); }), "checksum SHA-256 não confere — atualização descartada");
  // A link is never followed to what it names.
  fs::create_symlink(dir / "pkg", dir / "link");
  EXPECT_NE(error_of([&] { open_verified(dir / "link", sum.substr(0, 64)); }), "");
}

TEST(PrivateFolderTest, FreshOwnerOnlyAndRemoved) {
  test::TempDir tmp;
  // Makes the test's own folder the temporary folder, so that everything created or left behind
  // can be counted.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::path kept;
  {
    PrivateFolder a("zelto-update"), b("zelto-update");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), tmp.path());
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder with the right mode would not pass.
    ASSERT_EQ(lstat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Puts a file in the folder, so its removal has to work on a folder that isn't empty.
    test::write_text(a.path() / "f", "x");
    // After keep() the destructor leaves the folder in place; "a" has no such call and must vanish
    // at the end of the block.
    b.keep();
    kept = b.path();
  }
  unsetenv("TMPDIR");
  EXPECT_TRUE(fs::exists(kept));
  // One entry is left, the kept folder, which shows that "a" went together with its file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(FindExtractedBinary, TopOrOneFolderDownOnly) {
  test::TempDir dir;
  fs::create_directories(dir / "a/zelto-1.5.0/bin");
  test::write_text(dir / "a/zelto-1.5.0/bin/zelto", "x");  // two folders deep
  // The only "zelto" so far lies two folders down, which is too deep to be found.
  EXPECT_EQ(error_of([&] { find_extracted_binary(dir / "a"); }), "binário não encontrado no pacote baixado");
  test::write_text(dir / "a/zelto-1.5.0/zelto", "x");
  EXPECT_EQ(find_extracted_binary(dir / "a"), dir / "a/zelto-1.5.0/zelto");
  fs::create_directories(dir / "b");
  test::write_text(dir / "b/zelto.exe", "x");
  EXPECT_EQ(find_extracted_binary(dir / "b"), dir / "b/zelto.exe");
  // A folder that can't be listed is an error too, not an empty result.
  EXPECT_NE(error_of([&] { find_extracted_binary(dir / "absent"); }), "");
}

// A release whose archive holds a "zelto" script one folder down.
struct CliRelease {
  // Held by reference, so the server must be declared before the release and outlive it.
  test::FeedServer& server;
  std::string archive;
  std::string name = "zelto-1.5.0-linux-x86_64.tar.gz";

  // Packs the script, then puts the archive and its checksum on the server. No feed exists until
  // publish() is called, so a test can first change what is served.
  explicit CliRelease(test::FeedServer& s, const std::string& script = "#!/bin/sh\necho new zelto\n") : server(s) {
    test::TempDir src;
    test::write_text(src / "zelto-1.5.0/zelto", script);
    test::run("tar czf '" + (src / "a.tgz").string() + "' -C '" + src.path().string() + "' zelto-1.5.0");
    archive = test::read_text(src / "a.tgz");
    server.put(name, archive);
    // The layout of sha256sum's output: the sum, two spaces, the name. Only the first word is
    // compared.
    server.put(name + ".sha256", test::sha256_hex(archive) + "  " + name + "\n");
  }
  // An empty argument stands for the server's own address of that file, so a test replaces just
  // the address it wants to be bad.
  void publish(std::string checksum_url = "", std::string archive_url = "") {
    if (checksum_url.empty()) checksum_url = server.url("/" + name + ".sha256");
    if (archive_url.empty()) archive_url = server.url("/" + name);
    // The .deb comes first in the list and must be passed over: the command line installs from the
    // archive.
    server.put("feed.json", feed("v1.5.0", {{"zelto-1.5.0_amd64.deb", server.url("/x.deb")},
                                            {name, archive_url},
                                            {name + ".sha256", checksum_url}}));
  }
};

TEST(SelfUpdateCli, ReplacesTheProgramAndKeepsTheBackup) {
  test::FeedServer server;
  CliRelease release(server);
  release.publish();
  // Separate folders for the program and for temporary files, so leftovers of the update can't be
  // confused with the program and its backup.
  test::TempDir dir, tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  test::write_text(dir / "zelto", "old program");
  // The tag comes back as published, with its "v", unlike the version from update_check.
  EXPECT_EQ(self_update_cli(dir / "zelto"), "v1.5.0");
  EXPECT_EQ(test::read_text(dir / "zelto"), "#!/bin/sh\necho new zelto\n");
  EXPECT_EQ(test::read_text(dir / "zelto.bak"), "old program");
  EXPECT_EQ(fs::status(dir / "zelto").permissions() & fs::perms::all, fs::perms(0755));
  // Runs the installed file, which proves that it is whole and executable.
  EXPECT_EQ(test::run("'" + (dir / "zelto").string() + "'"), "new zelto\n");
  // Its working folder is gone; nothing else was left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // Again: the backup of the previous run is replaced.
  EXPECT_EQ(self_update_cli(dir / "zelto"), "v1.5.0");
  // The second run installs the same release again, so the backup now holds the new script and
  // "old program" is gone.
  EXPECT_EQ(test::read_text(dir / "zelto.bak"), "#!/bin/sh\necho new zelto\n");
  unsetenv("TMPDIR");
}

TEST(SelfUpdateCli, RefusalsLeaveTheProgramAlone) {
  test::FeedServer server;
  CliRelease release(server);
  test::TempDir dir;
  test::write_text(dir / "zelto", "old program");
  test::write_text(dir / "zelto-gui", "desktop");
  // Refused by the program's file name. No feed has been published at this point, so the answer
  // can't depend on the release.
  EXPECT_EQ(error_of([&] { self_update_cli(dir / "zelto-gui"); }).rfind("a atualização automática vale só para o CLI `zelto`; para o app desktop, baixe o instalador em https://", 0), 0u);

  struct Case {
    // Empty fields mean the correct value, and "!upper" and "!plain" are filled in by the loop,
    // since the sum and the server's address are known only at run time.
    std::string what, checksum_body, checksum_url, archive_url, error;
  } cases[] = {
      {"wrong checksum", std::string(64, '0') + "\n", "", "", "checksum SHA-256 não confere — atualização descartada"},
      {"empty checksum", "", "", "", "checksum SHA-256 não confere — atualização descartada"},
      // The command line compares the word as written: upper case differs.
      {"upper-case checksum", "!upper", "", "", "checksum SHA-256 não confere — atualização descartada"},
      {"http archive", "", "", "http://127.0.0.1:1/a.tar.gz", "endereço recusado (só https://): http://127.0.0.1:1/a.tar.gz"},
      {"archive redirected to http", "", "", "!plain", "download falhou"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = c.checksum_body;
    if (body == "!upper") {
      body = test::sha256_hex(release.archive);
      for (char& ch : body) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (body.empty() && c.what != "empty checksum") {
      body = test::sha256_hex(release.archive);
    }
    server.put(release.name + ".sha256", body);
    std::string archive_url = c.archive_url;
    if (archive_url == "!plain") archive_url = server.url("/plain/http://127.0.0.1:1/a.tar.gz");
    release.publish(c.checksum_url, archive_url);
    std::string e = error_of([&] { self_update_cli(dir / "zelto"); });
    // Searches within the text because a failed download may say more than the expected words.
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    EXPECT_EQ(test::read_text(dir / "zelto"), "old program");
    // No backup may appear either: every refusal has to come before the installed file is touched.
    EXPECT_FALSE(fs::exists(dir / "zelto.bak"));
  }
  // Without a checksum file nothing is downloaded at all.
  server.put("feed.json", feed("v1.5.0", {{release.name, server.url("/" + release.name)}}));
  EXPECT_EQ(error_of([&] { self_update_cli(dir / "zelto"); }), "checksum SHA-256 ausente — atualização descartada");
  // The feed is the last thing asked for, so neither the archive nor a checksum was fetched.
  EXPECT_EQ(server.requests().back(), "/feed.json");
  EXPECT_EQ(test::read_text(dir / "zelto"), "old program");
}

// The archive carries a correct checksum, so the refusal comes after unpacking: a link called
// "zelto" doesn't count as the binary. Installing it would put a link to another file of the
// system in the program's place.
TEST(SelfUpdateCli, ALinkInTheArchiveIsNotInstalled) {
  test::FeedServer server;
  test::TempDir src, dir;
  fs::create_directories(src / "pkg");
  fs::create_symlink("/etc/hostname", src / "pkg/zelto");
  // tar stores a link as a link unless told otherwise, so the archive holds no file contents at
  // all.
  test::run("tar czf '" + (src / "a.tgz").string() + "' -C '" + (src / "pkg").string() + "' zelto");
  const std::string archive = test::read_text(src / "a.tgz");
  const std::string name = "zelto-linux-x86_64.tar.gz";
  server.put(name, archive);
  // Here the checksum file is the bare sum, without a file name or line break, which is accepted
  // as well.
  server.put(name + ".sha256", test::sha256_hex(archive));
  server.put("feed.json", feed("v2", {{name, server.url("/" + name)}, {name + ".sha256", server.url("/" + name + ".sha256")}}));
  test::write_text(dir / "zelto", "old program");
  EXPECT_EQ(error_of([&] { self_update_cli(dir / "zelto"); }), "binário não encontrado no pacote baixado");
  EXPECT_EQ(test::read_text(dir / "zelto"), "old program");
}

}  // namespace
}  // namespace zelto
