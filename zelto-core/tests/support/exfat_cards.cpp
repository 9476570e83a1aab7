#include "support/exfat_cards.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/loop_device.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {

// A step the card cannot do without: a failure throws, so that no half-made
// card is ever cached.
void must(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string exfat_fuse_missing() {
  if (geteuid() != 0) return "loop devices and FUSE mounts need root";
  if (!have_tool("mount.exfat-fuse")) return "mount.exfat-fuse is missing (scripts/install-deps)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return "";
}

namespace {

fs::path exfat_card_image(const std::string& name, const std::vector<std::string>& recipe, const std::string& size,
                   const std::string& cluster,
                   const std::function<void(const fs::path& img, const fs::path& loop, const fs::path& mnt,
                                            const fs::path& folder)>& mounts) {
  return cached_fixture(name, recipe, [&](const fs::path& dir, const fs::path& out) {
    require_tool("mkfs.exfat");
    fs::create_directories(out);
    const fs::path img = out / "card.img";
    must("truncate -s " + size + " " + shell_quoted(img) + " && mkfs.exfat -c " + cluster + " " + shell_quoted(img));
    LoopDevice loop(img);
    if (!loop.attached()) throw std::runtime_error(loop.why());
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    mounts(img, loop.path(), mnt, out);
  });
}

// Mounts (with `prefix` before the command), runs the steps and unmounts,
// also when they fail.
void exfat_fuse_mounted(const std::string& prefix, const fs::path& loop, const fs::path& mnt,
             const std::function<void()>& steps) {
  must(prefix + "mount.exfat-fuse " + loop.string() + " " + shell_quoted(mnt));
  try {
    steps();
  } catch (...) {
    const int rc = std::system(("umount " + shell_quoted(mnt) + " >/dev/null 2>&1").c_str());
    (void)rc;  // the failure that brought us here is the one to report
    throw;
  }
  // A block-device FUSE mount is written out before umount returns.
  must("umount " + shell_quoted(mnt));
}

}  // namespace

fs::path exfat_fuse_card(const std::string& name, const std::vector<std::string>& recipe, const std::string& size,
                         const std::string& cluster,
                         const std::function<void(const fs::path& mnt, const fs::path& folder)>& fill) {
  return exfat_card_image(name, recipe, size, cluster,
                   [&](const fs::path&, const fs::path& loop, const fs::path& mnt, const fs::path& out) {
                     exfat_fuse_mounted("", loop, mnt, [&] { fill(mnt, out); });
                   });
}

fs::path exfat_fuse_card_at(const std::string& name, const std::vector<std::string>& recipe, const std::string& size,
                            const std::string& cluster, const std::vector<ExfatFuseSession>& sessions) {
  return exfat_card_image(name, recipe, size, cluster,
                   [&](const fs::path&, const fs::path& loop, const fs::path& mnt, const fs::path&) {
                     // The library itself rather than the faketime wrapper,
                     // which waits for the daemon exfat-fuse leaves running.
                     require_tool("faketime");
                     const std::string lib = run("dpkg -L libfaketime | grep '/libfaketime.so.1$' | head -n 1");
                     if (lib.empty()) throw std::runtime_error("libfaketime.so.1 not found");
                     for (const ExfatFuseSession& s : sessions)
                       exfat_fuse_mounted("LD_PRELOAD=" + lib.substr(0, lib.find('\n')) + " FAKETIME='" + s.clock + "' ",
                                          loop, mnt, [&] { s.steps(mnt); });
                   });
}

}  // namespace zelto::test
