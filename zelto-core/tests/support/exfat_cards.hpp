#pragma once
// exFAT volumes made the way a user's machine makes them: mkfs.exfat formats
// a file, exfat-fuse mounts it on a loop device, and the test's own steps
// write and delete files through the mount. Built once and cached in the
// fixture folder.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zelto::test {

// Why such a volume cannot be made here (no root, no exfat-fuse, no
// /dev/fuse), or "" when it can.
std::string exfat_fuse_missing();

// A cached folder holding "card.img": `size` (as truncate takes it) formatted
// with clusters of `cluster` (as mkfs.exfat -c takes it), mounted, handed to
// `fill` with the mount point and the fixture folder (where fill may leave
// files of its own, a list of what it wrote), and unmounted. `recipe`: the
// files holding the steps (see cached_fixture).
std::filesystem::path exfat_fuse_card(
    const std::string& name, const std::vector<std::string>& recipe, const std::string& size,
    const std::string& cluster,
    const std::function<void(const std::filesystem::path& mnt, const std::filesystem::path& folder)>& fill);

// One mount of a card made by exfat_fuse_card_at: exfat-fuse runs under a
// clock frozen at `clock` ("2024-03-10 10:00:00", through libfaketime), so the
// times the steps leave are known.
struct ExfatFuseSession {
  std::string clock;
  std::function<void(const std::filesystem::path& mnt)> steps;
};

// The same card, mounted once per session in turn.
std::filesystem::path exfat_fuse_card_at(const std::string& name, const std::vector<std::string>& recipe,
                                         const std::string& size, const std::string& cluster,
                                         const std::vector<ExfatFuseSession>& sessions);

}  // namespace zelto::test
