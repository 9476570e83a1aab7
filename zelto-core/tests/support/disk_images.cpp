/*
 * Makes disk images by running the system's partitioning and formatting tools, each recipe going
 * through cached(). A recipe sizes an empty disk, writes its partition table, formats every volume
 * as a file of its own and copies it to its partition's start, so no partition device has to be
 * mapped. The sector numbers in the table, the volume sizes and the copy offsets must therefore
 * agree, and a change to one means changing the others. mmls_partitions reads a table back through
 * a separate tool.
 */
#include "support/disk_images.hpp"

#include <unistd.h>

#include <functional>
#include <algorithm>
#include <sstream>
#include <string>

#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {


// Builds `name` in the fixture folder once; this file holds every recipe.
fs::path cached(const std::string& name, const std::function<void(const fs::path& dir, const fs::path& out)>& recipe) {
  // This path names the present source file and has to follow it if the file is moved or renamed.
  return cached_fixture(name, {"zelto-core/tests/support/disk_images.cpp"}, recipe);
}

// Writes a separately made file-system image into the disk at a byte offset,
// leaving the zero blocks as holes.
void place(const fs::path& disk, const fs::path& part, uint64_t offset) {
  // `seek_bytes` makes the seek count bytes although blocks are 1 MiB, and `notrunc` keeps the
  // disk beyond the copied part. `sparse` skips zero blocks instead of writing them, so the target
  // must still be zero there.
  run("dd if=" + test::shell_quoted(part) + " of=" + test::shell_quoted(disk) + " bs=1M seek=" + std::to_string(offset) +
      " oflag=seek_bytes conv=notrunc,sparse status=none");
}

// Makes a file that is all hole. `size` is in truncate's notation, where 16M is 16 MiB, and should
// equal the partition the volume goes into.
fs::path sized(const fs::path& dir, const std::string& name, const std::string& size) {
  const fs::path p = dir / name;
  run("truncate -s " + size + " " + test::shell_quoted(p));
  return p;
}

}  // namespace

fs::path gpt_types_image() {
  return cached("gpt-types.img", [](const fs::path&, const fs::path& out) {
    require_tool("sgdisk");
    run("truncate -s 16M " + test::shell_quoted(out));
    std::string cmd = "sgdisk -o";
    int n = 1;
    for (const char* code : {"ef00", "0700", "0c01", "8300", "8200", "af00", "af0a", "8e00"}) {
      const std::string i = std::to_string(n++);
      // A start of 0 takes the next free aligned sector, so the partitions follow each other in
      // list order. The first round adds " -n 1:0:+1M -t 1:ef00".
      cmd += " -n " + i + ":0:+1M -t " + i + ":" + code;
    }
    run(cmd + " " + test::shell_quoted(out));
  });
}

fs::path mbr_disk_image() {
  return cached("mbr.img", [](const fs::path& dir, const fs::path& out) {
    for (const char* t : {"sfdisk", "mkfs.fat", "mkfs.ext4", "mkntfs"}) require_tool(t);
    run("truncate -s 64M " + test::shell_quoted(out));
    // The type 5 partition covers sectors 34816 to 129023, and the three lines after it start
    // inside, which makes them logical. Each logical one starts 2048 sectors after the extended
    // start or the end of the one before (36864 + 16384 + 2048 = 55296), leaving room for its own
    // boot record.
    run("printf 'label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=94208, type=5\\n"
        "start=36864, size=16384, type=83\\nstart=55296, size=32768, type=7\\nstart=90112, size=8192, type=1\\n' "
        "| sfdisk -q " + test::shell_quoted(out));
    const fs::path fat16 = sized(dir, "fat16", "16M");
    run("mkfs.fat -F 16 -n PRIMARIA " + test::shell_quoted(fat16));
    place(out, fat16, 2048 * 512);
    const fs::path ext = sized(dir, "ext", "8M");
    run("mkfs.ext4 -q -F -L raiz " + test::shell_quoted(ext));
    place(out, ext, 36864 * 512);
    const fs::path ntfs = sized(dir, "ntfs", "16M");
    // mkntfs sees a plain file and can't learn where the partition will lie, so -p gives it the
    // start sector that the boot sector records. It must match the table.
    run("mkntfs -F -f -q -L Dados -p 55296 " + test::shell_quoted(ntfs));
    place(out, ntfs, 55296 * 512);
    const fs::path fat12 = sized(dir, "fat12", "4M");
    run("mkfs.fat -F 12 -n LOGICA " + test::shell_quoted(fat12));
    place(out, fat12, 90112 * 512);
  });
}

fs::path gpt_disk_image() {
  return cached("gpt.img", [](const fs::path& dir, const fs::path& out) {
    for (const char* t : {"sgdisk", "mkfs.fat", "mkntfs", "mkfs.exfat", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs",
                          "cryptsetup"}) {
      require_tool(t);
    }
    run("truncate -s 600M " + test::shell_quoted(out));
    // Only the first start is fixed. Every size is a whole number of MiB, so the partitions lie
    // back to back, which the copy loop below relies on.
    run("sgdisk -o -n 1:2048:+16M -t 1:ef00 -c 1:EFI -n 2:0:+16M -t 2:0700 -c 2:Windows -n 3:0:+16M -t 3:0700 "
        "-c 3:Troca -n 4:0:+16M -t 4:8300 -c 4:raiz -n 5:0:+300M -t 5:8300 -c 5:xfs -n 6:0:+128M -t 6:8300 "
        "-c 6:btrfs -n 7:0:+32M -t 7:8309 -c 7:cofre " + test::shell_quoted(out));
    const fs::path efi = sized(dir, "efi", "16M");
    run("mkfs.fat -F 16 -n ESPBOOT " + test::shell_quoted(efi));
    const fs::path ntfs = sized(dir, "ntfs", "16M");
    // 34816 is 2048 plus the 32768 sectors of the first partition.
    run("mkntfs -F -f -q -L Windows -p 34816 " + test::shell_quoted(ntfs));
    const fs::path exfat = sized(dir, "exfat", "16M");
    run("mkfs.exfat -L Troca " + test::shell_quoted(exfat));
    const fs::path ext = sized(dir, "ext", "16M");
    run("mkfs.ext4 -q -F -L raiz " + test::shell_quoted(ext));
    const fs::path xfs = sized(dir, "xfs", "300M");
    run("mkfs.xfs -q -f " + test::shell_quoted(xfs));
    const fs::path btrfs = sized(dir, "btrfs", "128M");
    run("mkfs.btrfs -q -f " + test::shell_quoted(btrfs));
    const fs::path luks = sized(dir, "luks", "32M");
    // printf adds no newline, which a key file would count as part of the key. Forcing a low
    // PBKDF2 iteration count skips the timing benchmark and keeps unlocking quick.
    run("printf senha | cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 "
        "--pbkdf-force-iterations 1000 --key-file - " + test::shell_quoted(luks));
    // The order must be that of the partition numbers, since each start is the sum of the sizes
    // before it: 1, 17, 33, 49, 65, 365 and 493 MiB.
    const std::vector<fs::path> parts = {efi, ntfs, exfat, ext, xfs, btrfs, luks};
    uint64_t start = 2048 * 512;
    for (const fs::path& p : parts) {
      place(out, p, start);
      start += fs::file_size(p);
    }
  });
}

fs::path lost_source_image() {
  return cached("lost-source.img", [](const fs::path& dir, const fs::path& out) {
    for (const char* t : {"sfdisk", "mkntfs", "mkfs.ext4"}) require_tool(t);
    run("truncate -s 64M " + test::shell_quoted(out));
    // The second partition begins right where the first ends: 2048 + 49152 = 51200.
    run("printf 'label: dos\\nstart=2048, size=49152, type=7\\nstart=51200, size=32768, type=83\\n' | sfdisk -q " +
        test::shell_quoted(out));
    const fs::path ntfs = sized(dir, "ntfs", "24M");
    run("mkntfs -F -f -q -L Perdida -p 2048 " + test::shell_quoted(ntfs));
    place(out, ntfs, 2048 * 512);
    const fs::path ext = sized(dir, "ext", "16M");
    run("mkfs.ext4 -q -F " + test::shell_quoted(ext));
    place(out, ext, 51200 * 512);
  });
}

fs::path lost_wiped_image() {
  // The source image is made first, so both images hold the same volumes.
  const fs::path source = lost_source_image();
  return cached("lost-wiped.img", [&](const fs::path&, const fs::path& out) {
    run("cp --sparse=always " + test::shell_quoted(source) + " " + test::shell_quoted(out));
    // Clears the partition table and its signature but no volume, as the first one starts at
    // sector 2048. Without notrunc, dd would cut the image down to 512 bytes.
    run("dd if=/dev/zero of=" + test::shell_quoted(out) + " bs=512 count=1 conv=notrunc status=none");
  });
}

std::vector<MmlsPart> mmls_partitions(const fs::path& image) {
  require_tool("mmls");
  const std::string text = run("mmls " + test::shell_quoted(image));
  // "004:  000       0000002048   0000034815   0000032768   EFI" (GPT) or
  // "006:  001:000   0000036864   0000053247   0000016384   Linux (0x83)" (DOS).
  // Rows whose slot is a table number ("000" or "001:000") are partitions;
  // "Meta" and "-------" (unallocated) rows are not.
  std::vector<MmlsPart> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, slot, start, end, length;
    if (!(fields >> index >> slot >> start >> end >> length)) continue;
    auto digits = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; };
    // Some heading lines also have five words; the index ending in a colon tells table rows from
    // them.
    if (index.empty() || index.back() != ':' || !digits(index.substr(0, index.size() - 1))) continue;
    // Dropping the colon turns "001:000" into "001000", so one digit test accepts both slot forms.
    std::string slot_digits = slot;
    slot_digits.erase(std::remove(slot_digits.begin(), slot_digits.end(), ':'), slot_digits.end());
    if (!digits(slot_digits) || !digits(start) || !digits(length)) continue;
    // mmls counts in 512-byte sectors: start 2048 becomes 1048576 bytes.
    out.push_back({std::stoull(start) * 512, std::stoull(length) * 512});
  }
  return out;
}

}  // namespace zelto::test
