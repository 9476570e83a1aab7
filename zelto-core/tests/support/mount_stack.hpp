#pragma once
// Kernel mounts a test makes, undone in reverse order when it ends (also when
// it fails). They need root, as CI has.

#include <filesystem>
#include <string>
#include <vector>

namespace zelto::test {

class MountStack {
 public:
  MountStack() = default;
  ~MountStack();
  MountStack(const MountStack&) = delete;
  MountStack& operator=(const MountStack&) = delete;

  // Runs "mount {options} {point}" (options hold the source, quoted by the
  // caller); the point is unmounted at the end.
  void mount(const std::string& options, const std::filesystem::path& point);
  // A folder `dest` whose top takes no new file while its folder `sub` does:
  // `dest` a read-only bind mount of a fresh folder beside it, `sub` a
  // writable bind mount of another. The program's own files at the top (the
  // journal, the manifest) then fail with "Read-only file system", the
  // recovered files in `sub` do not.
  void read_only_top(const std::filesystem::path& dest, const std::string& sub);

 private:
  std::vector<std::filesystem::path> points_;
};

}  // namespace zelto::test
