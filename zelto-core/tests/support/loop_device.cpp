/*
 * Attaches an image to a free loop device by running losetup and detaches it on destruction. A
 * failed step leaves path_ empty and the reason in why_, and the empty path also keeps the
 * destructor from detaching anything.
 */
#include "support/loop_device.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "support/tools.hpp"

namespace zelto::test {

LoopDevice::LoopDevice(const std::filesystem::path& image) {
  if (geteuid() != 0) {
    why_ = "loop devices need root";
    return;
  }
  if (!have_tool("losetup")) {
    why_ = "losetup is missing";
    return;
  }
  // Standard error is merged in so that losetup's own message can end up in why_.
  const std::string cmd = "losetup -f --show '" + image.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  }
  const int rc = p ? pclose(p) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (rc != 0 || !out.starts_with("/dev/")) {
    why_ = "the machine offers no loop device: " + out;
    return;
  }
  path_ = out;
}

LoopDevice::~LoopDevice() {
  if (attached()) std::system(("losetup -d '" + path_ + "'").c_str());
}

void LoopDevice::refresh_size() const { run("losetup -c '" + path_ + "'"); }

}  // namespace zelto::test
