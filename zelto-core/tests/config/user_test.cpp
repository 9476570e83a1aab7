/*
 * Checks how the invoking user, the home folder and the configuration folder follow from a set of
 * environment variables, an effective uid and a password file. One password text, kPasswd, serves
 * both the direct lookups and, written to a temporary file, the table of environments. That table
 * passes its variables in explicitly, so the process's own do not matter there. The last test does
 * the opposite: it changes the real process environment and calls config_dir() without an
 * argument.
 */
#include "config/user.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// Expected values below come from these lines. Here bob alone has a gid (2001) unlike his uid
// (1001), so his line is the one that shows the two fields swapped.
const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\r\n"
    "broken:x:abc:100::/home/broken:/bin/sh\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "short:x:1002\n"
    "bob:x:1001:2001:Bob:/home/bob:/bin/sh\r\n"
    "carol:x:1003:+1003::/home/carol:/bin/sh";  // last line without line feed

TEST(InvokingUser, ParseIdAcceptsOnlyUnsigned32BitDecimal) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  // 4294967295 is 2^32 - 1, the largest id; the next number must fail rather than wrap to 0. The
  // 20-digit value exceeds 64 bits as well, so a range check made after a 64-bit sum would come
  // too late.
  std::vector<Case> cases = {
      {"1000", 1000u}, {"+7", 7u},         {"007", 7u},           {"4294967295", 4294967295u},
      {"+", {}},       {"", {}},           {"4294967296", {}},    {"99999999999999999999", {}},
      {"-1", {}},      {" 1", {}},         {"12a", {}},           {"++1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_id(c.text), c.want);
  }
}

TEST(InvokingUser, PasswdLookup) {
  struct Case {
    const char* name;
    // True searches for uid, false for user. The by-name rows leave uid at 0, which is root's, so
    // a search by the wrong field would return root.
    bool by_uid;
    uint32_t uid;
    const char* user;
    std::optional<InvokingUser> want;
  };
  std::vector<Case> cases = {
      {"by uid", true, 1000, "", InvokingUser{"alice", "/home/alice", 1000, 1000}},
      {"carriage return dropped", true, 1001, "", InvokingUser{"bob", "/home/bob", 1001, 2001}},
      {"last line without line feed, gid with plus", true, 1003, "", InvokingUser{"carol", "/home/carol", 1003, 1003}},
      {"by name", false, 0, "bob", InvokingUser{"bob", "/home/bob", 1001, 2001}},
      {"by name is exact", false, 0, "Bob", std::nullopt},
      {"non-numeric uid skipped", false, 0, "broken", std::nullopt},
      {"short line skipped", true, 1002, "", std::nullopt},
      {"root", true, 0, "", InvokingUser{"root", "/root", 0, 0}},
      {"missing", true, 4242, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_passwd_line(kPasswd, c.by_uid, c.uid, c.user), c.want);
  }
  // A non-numeric uid line is skipped and the search goes on with the next.
  EXPECT_EQ(parse_passwd_line("x:x:zz:1::/a:/s\ny:x:5:6::/b:/s\n", true, 5, ""),
            (InvokingUser{"y", "/b", 5, 6}));
  // Uid 0 on an empty text must not produce a user from default values.
  EXPECT_EQ(parse_passwd_line("", true, 0, ""), std::nullopt);
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> vars;
  uint32_t euid;
  bool passwd_exists;
  std::optional<std::string> user;  // expected user name
  std::string home;                 // expected home_folder
  std::string config;               // expected config_dir
};

TEST(InvokingUser, UserHomeAndConfigurationFolder) {
  test::TempDir dir;
  // strlen leaves out the closing zero byte, so the file ends in carol's line without a line feed,
  // as the text does.
  test::write_file(dir / "passwd", ByteSpan(reinterpret_cast<const uint8_t*>(kPasswd), std::strlen(kPasswd)));
  const std::string bad_utf8 = "\xFF";
  // With euid 0, SUDO_UID comes before PKEXEC_UID, and a readable value that is no number ends the
  // uid search: "x" with PKEXEC_UID 1001 finds nobody, while the 0xFF value lets 1001 find bob.
  // XDG_CONFIG_HOME is ignored for euid 0 and also when SUDO_USER is set, but SUDO_UID alone does
  // not rule it out for an ordinary user.
  std::vector<EnvCase> cases = {
      {"not root: no user, XDG honoured",
       {{"SUDO_UID", "1000"}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}}, 1000, true, {}, "/h", "/xdg/zelto"},
      {"not root without XDG", {{"HOME", "/h"}}, 1000, true, {}, "/h", "/h/.config/zelto"},
      {"empty XDG ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}}, 1000, true, {}, "/h", "/h/.config/zelto"},
      {"USERPROFILE after HOME", {{"USERPROFILE", "/u"}}, 1000, true, {}, "/u", "/u/.config/zelto"},
      {"nothing at all", {}, 1000, true, {}, "", ".config/zelto"},
      {"sudo: uid decides even if SUDO_USER names someone else",
       {{"SUDO_UID", "1000"}, {"SUDO_USER", "bob"}, {"HOME", "/root"}, {"XDG_CONFIG_HOME", "/root/.config"}}, 0,
       true, "alice", "/home/alice", "/home/alice/.config/zelto"},
      {"pkexec: found by uid, XDG ignored",
       {{"PKEXEC_UID", "1001"}, {"HOME", "/root"}, {"XDG_CONFIG_HOME", "/root/.config"}}, 0, true, "bob",
       "/home/bob", "/home/bob/.config/zelto"},
      {"SUDO_USER=root without uid: nobody", {{"SUDO_USER", "root"}, {"HOME", "/root"}}, 0, true, {}, "/root",
       "/root/.config/zelto"},
      {"SUDO_USER alone: by name", {{"SUDO_USER", "carol"}}, 0, true, "carol", "/home/carol",
       "/home/carol/.config/zelto"},
      {"invalid SUDO_UID stops the uid search", {{"SUDO_UID", "x"}, {"PKEXEC_UID", "1001"}}, 0, true, {}, "",
       ".config/zelto"},
      {"invalid SUDO_UID, then SUDO_USER by name", {{"SUDO_UID", "x"}, {"PKEXEC_UID", "1001"}, {"SUDO_USER", "carol"}},
       0, true, "carol", "/home/carol", "/home/carol/.config/zelto"},
      {"SUDO_UID not UTF-8 counts as unset", {{"SUDO_UID", bad_utf8}, {"PKEXEC_UID", "1001"}}, 0, true, "bob",
       "/home/bob", "/home/bob/.config/zelto"},
      {"uid not in the password file", {{"SUDO_UID", "4242"}, {"HOME", "/root"}}, 0, true, {}, "/root",
       "/root/.config/zelto"},
      {"password file missing: root's HOME, XDG still ignored",
       {{"PKEXEC_UID", "1001"}, {"HOME", "/root"}, {"XDG_CONFIG_HOME", "/x"}}, 0, false, {}, "/root",
       "/root/.config/zelto"},
      {"ZELTO_CONFIG_DIR wins, unchanged", {{"ZELTO_CONFIG_DIR", "rel/cfg/"}, {"SUDO_UID", "1000"}}, 0, true, "alice",
       "/home/alice", "rel/cfg/"},
      {"empty ZELTO_CONFIG_DIR ignored", {{"ZELTO_CONFIG_DIR", ""}, {"HOME", "/h"}}, 1000, true, {}, "/h",
       "/h/.config/zelto"},
      {"ZELTO_CONFIG_DIR not UTF-8 ignored", {{"ZELTO_CONFIG_DIR", "/c" + bad_utf8}, {"HOME", "/h"}}, 1000, true, {},
       "/h", "/h/.config/zelto"},
      {"not root but SUDO_USER set: XDG ignored", {{"SUDO_USER", "alice"}, {"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}},
       1000, true, {}, "/h", "/h/.config/zelto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.vars, c.euid, c.passwd_exists ? dir / "passwd" : dir / "missing");
    auto u = invoking_user(env);
    EXPECT_EQ(u ? std::optional<std::string>(u->name) : std::nullopt, c.user);
    // Without a user or a home variable this is the empty path, and the configuration folder
    // becomes the relative .config/zelto.
    EXPECT_EQ(home_folder(env), fs::path(c.home));
    EXPECT_EQ(config_dir(env), fs::path(c.config));
  }
}

TEST(InvokingUser, ProcessEnvironmentIsReadAfresh) {
  // The process view reads the real variables at every call.
  ::setenv("ZELTO_CONFIG_DIR", "/tmp/zelto-cfg-a", 1);
  EXPECT_EQ(config_dir(), fs::path("/tmp/zelto-cfg-a"));
  ::setenv("ZELTO_CONFIG_DIR", "/tmp/zelto-cfg-b", 1);
  // A value kept from the first call would still give zelto-cfg-a here. The variable belongs to
  // the whole process, so it is removed afterwards; left set, it would win in later calls of
  // config_dir().
  EXPECT_EQ(config_dir(), fs::path("/tmp/zelto-cfg-b"));
  ::unsetenv("ZELTO_CONFIG_DIR");
}

}  // namespace
}  // namespace zelto
