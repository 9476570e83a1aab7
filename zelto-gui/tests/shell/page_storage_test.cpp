/*
 * Pins down which data folder page_storage_dir picks for the user a process runs as. Each case
 * hands it a map of variables, an effective user id and a small passwd file written for the test,
 * then compares the returned path. The variables count only as far as they fit that user id.
 */
#include "shell/page_storage.hpp"

#include <gtest/gtest.h>

#include "support/tools.hpp"

namespace zelto {
namespace {

TEST(PageStorage, FolderOfTheProcesssOwnUser) {
  test::TempDir dir;
  // Root's home here is /root-home, not the usual /root, so a path taken from this file can be
  // told from the /root expected when the file is absent.
  test::write_text(dir / "passwd",
                   "root:x:0:0:root:/root-home:/bin/bash\n"
                   "ana:x:1000:1000:Ana:/home/ana:/bin/bash\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    uint32_t euid;
    std::string folder;
  };
  const Case cases[] = {
      {"user with XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/ana"}}, 1000, "/x/data/dev.zelto.app"},
      {"user with HOME only", {{"HOME", "/home/ana"}}, 1000, "/home/ana/.local/share/dev.zelto.app"},
      {"user, empty XDG_DATA_HOME", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}}, 1000,
       "/home/ana/.local/share/dev.zelto.app"},
      {"user without HOME", {}, 1000, "/home/ana/.local/share/dev.zelto.app"},
      // Elevated by sudo, which may keep the user's HOME: root's own home.
      {"sudo keeping HOME", {{"SUDO_USER", "ana"}, {"SUDO_UID", "1000"}, {"HOME", "/home/ana"}}, 0,
       "/root-home/.local/share/dev.zelto.app"},
      {"sudo keeping XDG_DATA_HOME", {{"SUDO_USER", "ana"}, {"XDG_DATA_HOME", "/home/ana/.local/share"}}, 0,
       "/root-home/.local/share/dev.zelto.app"},
      {"pkexec", {{"PKEXEC_UID", "1000"}, {"HOME", "/home/ana"}}, 0, "/root-home/.local/share/dev.zelto.app"},
      {"root's own session", {{"XDG_DATA_HOME", "/root-home/data"}}, 0, "/root-home/data/dev.zelto.app"},
      {"root without variables", {}, 0, "/root-home/.local/share/dev.zelto.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_storage_dir(Environment(c.vars, c.euid, dir / "passwd")), c.folder);
  }
  // With no passwd file to read, root still gets /root and not the other user's HOME, even though
  // no sudo variable is set.
  EXPECT_EQ(page_storage_dir(Environment({{"HOME", "/home/ana"}}, 0, dir / "absent")),
            "/root/.local/share/dev.zelto.app");
}

}  // namespace
}  // namespace zelto
