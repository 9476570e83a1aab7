/*
 * Runs mount commands through the shell and lists their mount points, so that the destructor can
 * unmount the newest first, which the nested mounts of read_only_top depend on.
 */
#include "support/mount_stack.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

MountStack::~MountStack() {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it)
    if (std::system(("umount " + shell_quoted(*it) + " 2>&1").c_str()) != 0)
      ADD_FAILURE() << "could not unmount " << *it;
}

void MountStack::mount(const std::string& options, const fs::path& point) {
  run("mount " + options + " " + shell_quoted(point));
  points_.push_back(point);
}

void MountStack::read_only_top(const fs::path& dest, const std::string& sub) {
  const fs::path top = dest.parent_path() / (dest.filename().string() + ".topo");
  const fs::path writable = dest.parent_path() / (dest.filename().string() + ".grava");
  // sub has to exist in top before the bind, because nothing can be created under dest once it is
  // read-only.
  fs::create_directories(top / sub);
  fs::create_directories(writable);
  fs::create_directories(dest);
  mount("--bind " + shell_quoted(top), dest);
  // This alters a mount already listed, so it bypasses mount(); a second entry would unmount dest
  // twice.
  run("mount -o remount,bind,ro " + shell_quoted(dest));
  mount("--bind " + shell_quoted(writable), dest / sub);
}

}  // namespace zelto::test
