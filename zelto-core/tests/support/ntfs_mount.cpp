/*
 * Formats NTFS images with mkntfs and mounts them by running ntfs-3g as a child process. The
 * constructor forks, then polls the kernel's mount list until the mount shows up, the child ends
 * or 30 seconds pass. pid_ tells whether there is still a child to wait for: unmount() asks for
 * the unmount, reaps the child and resets it to -1, so a second call does nothing.
 */
#include "support/ntfs_mount.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {

// Whether the kernel lists a mount on `dir` (an absolute, canonical path).
bool mounted(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The fifth field of a mountinfo line is the mount point; the ones before it are read only to
    // get there.
    fields >> id >> parent >> dev >> root >> point;
    if (point == dir.string()) return true;
  }
  return false;
}

}  // namespace

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

NtfsMount::NtfsMount(const fs::path& image, const fs::path& mountpoint) {
  require_tool("ntfs-3g");
  fs::create_directories(mountpoint);
  // canonical() needs an existing path, hence the folder is created first. mounted() compares
  // text, so a symlink left in the path would never match.
  mountpoint_ = fs::canonical(mountpoint);
  const std::string img = fs::absolute(image).string();
  const std::string mnt = mountpoint_.string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // ntfs-3g talks about every mount; the test's output is not the place.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execlp("ntfs-3g", "ntfs-3g", "-o", "no_detach", img.c_str(), mnt.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which then sees the child end in its polling loop.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!mounted(mountpoint_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("ntfs-3g could not mount " + img + " (FUSE needs /dev/fuse and root)");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run for a constructor that throws, so the child has to be ended
      // here.
      unmount();
      throw std::runtime_error("ntfs-3g did not mount " + img + " within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NtfsMount::~NtfsMount() {
  try {
    unmount();
  } catch (...) {
    // A destructor cannot report; the test that owns the mount fails elsewhere.
  }
}

void NtfsMount::unmount() {
  if (pid_ < 0) return;
  const std::string cmd = "umount " + shell_quote(mountpoint_.string()) + " 2>/dev/null";
  for (int i = 0; i < 100 && mounted(mountpoint_); ++i) {
    if (std::system(cmd.c_str()) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // busy: a file may still be closing
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void make_ntfs(const fs::path& image, uint64_t size, uint64_t cluster_size) {
  require_tool("mkntfs");
  {
    std::ofstream f(image, std::ios::binary | std::ios::trunc);
  }
  fs::resize_file(image, size);
  run("mkntfs -F -Q -q -s 512 -c " + std::to_string(cluster_size) + " " + shell_quote(image.string()));
}

}  // namespace zelto::test
