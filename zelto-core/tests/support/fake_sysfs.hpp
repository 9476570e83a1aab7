#pragma once
// A fake kernel tree laid out like the real one: attribute folders under
// devices/, /sys/block and /sys/class/block entries as links into it,
// partitions as folders inside their disk's folder, a mount table and a /dev
// folder whose files stand for readable device nodes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "device/block_devices.hpp"
#include "support/tools.hpp"

namespace zelto::test {

class FakeSysfs {
 public:
  // Attribute files of a disk by relative name ("size", "queue/rotational",
  // "device/model"), with their exact contents.
  using Attributes = std::map<std::string, std::string>;

  FakeSysfs();
  SystemPaths paths() const;
  const std::filesystem::path& root() const { return dir_.path(); }

  // A disk with its attributes and partitions; readable adds its node to dev/.
  void add_disk(const std::string& name, const Attributes& attributes, const std::vector<std::string>& partitions = {},
                bool readable = false);
  // A file below /sys/block/<name>/ (a link to the disk's folder when the
  // disk exists, else a plain folder is made).
  void put_block_file(const std::string& name, const std::string& relative, const std::string& content);
  void set_mounts(const std::string& text);

 private:
  TempDir dir_;
};

}  // namespace zelto::test
