#pragma once
// The volumes that RAID discovery's tests put into arrays without metadata,
// made by the file systems' own tools and drivers (make_array_fs.sh) and
// cached: "ext4-gpt", "ntfs" or "xfs". The latter two are written through
// mounts: loop_mount_unavailable() (tools.hpp) says when they cannot be.

#include <filesystem>
#include <string>

namespace zelto::test {

std::filesystem::path array_fs_volume(const std::string& kind);

}  // namespace zelto::test
