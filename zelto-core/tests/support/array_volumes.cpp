/*
 * Makes the disk images for the array tests by running a shell script under the fixture cache, one
 * cached file per kind.
 */
#include "support/array_volumes.hpp"

#include "support/build_paths.hpp"
#include "support/tools.hpp"

namespace zelto::test {

std::filesystem::path array_fs_volume(const std::string& kind) {
  return cached_fixture(
      "array-fs-" + kind + ".img", {"zelto-core/tests/assemble/make_array_fs.sh"},
      [&](const std::filesystem::path& tmp, const std::filesystem::path& out) {
        // Tools are required for every kind alike: even "ext4-gpt" needs the NTFS and XFS ones.
        for (const char* t : {"sgdisk", "mkfs.ext4", "debugfs", "mkntfs", "ntfs-3g", "mkfs.xfs", "cjpeg"})
          require_tool(t);
        run("bash " + shell_quoted(source_dir() / "zelto-core/tests/assemble/make_array_fs.sh") + " " + kind + " " +
            shell_quoted(out) + " >" + shell_quoted(tmp / "log") + " 2>&1");
      });
}

}  // namespace zelto::test
