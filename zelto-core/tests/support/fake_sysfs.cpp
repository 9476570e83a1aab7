/*
 * Builds the tree in a temporary folder and hands out its locations as a SystemPaths. The
 * constructor makes the fixed folders and an empty mount table; later calls change files beneath
 * them, so paths obtained earlier stay valid.
 */
#include "support/fake_sysfs.hpp"

#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

FakeSysfs::FakeSysfs() {
  fs::create_directories(dir_ / "block");
  fs::create_directories(dir_ / "class/block");
  fs::create_directories(dir_ / "devices/pci0000:00/block");
  fs::create_directories(dir_ / "dev");
  write_text(dir_ / "mounts", "");
}

SystemPaths FakeSysfs::paths() const {
  SystemPaths p;
  p.sys_block = dir_ / "block";
  p.sys_class_block = dir_ / "class/block";
  p.proc_mounts = dir_ / "mounts";
  p.dev = dir_ / "dev";
  return p;
}

void FakeSysfs::add_disk(const std::string& name, const Attributes& attributes, const std::vector<std::string>& partitions,
                         bool readable) {
  const fs::path folder = dir_ / "devices/pci0000:00/block" / name;
  fs::create_directories(folder);
  for (const auto& [relative, content] : attributes) write_text(folder / relative, content);
  // A relative target is resolved from the link's own folder: one level up from block/, two from
  // class/block/. Adding the same name twice throws, since the link already exists.
  fs::create_directory_symlink("../devices/pci0000:00/block/" + name, dir_ / "block" / name);
  fs::create_directory_symlink("../../devices/pci0000:00/block/" + name, dir_ / "class/block" / name);
  unsigned number = 1;
  for (const auto& part : partitions) {
    // Numbers follow the list's order, not the digits in the names: {"sda1", "sda5"} get 1 and 2.
    write_text(folder / part / "partition", std::to_string(number++) + "\n");
    write_text(folder / part / "size", "2048\n");
    fs::create_directory_symlink("../../devices/pci0000:00/block/" + name + "/" + part, dir_ / "class/block" / part);
  }
  if (readable) write_text(dir_ / "dev" / name, "");
}

void FakeSysfs::put_block_file(const std::string& name, const std::string& relative, const std::string& content) {
  write_text(dir_ / "block" / name / relative, content);
}

void FakeSysfs::set_mounts(const std::string& text) { write_text(dir_ / "mounts", text); }

}  // namespace zelto::test
