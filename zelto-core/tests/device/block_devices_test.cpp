/*
 * Checks how disks and mounts are read from sysfs and from the kernel's mount tables. Most tests
 * build a fake tree with FakeSysfs, hand its paths() to the reader and compare the outcome with
 * entries written out by hand. The parsers take text straight from case tables; some of the same
 * texts are then put in a file and go through the matching reader, which adds its own conditions
 * on encoding and size. Tests named after "this machine" run on the real system, so they assert
 * properties of whatever is found rather than fixed values.
 */
#include "device/block_devices.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/fake_sysfs.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::FakeSysfs;

// Goes through device_to_value, so a failed comparison prints readable JSON, one field per line,
// instead of raw bytes of a struct.
std::string dump(const std::vector<Device>& list) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& d : list) a.push_back(device_to_value(d));
  return a.dump(1);
}

// Builds the expected entry of a disk; callers that expect mounts or read access set mounted_at
// and readable on the result.
Device make(std::string name, uint64_t size, std::string kind, std::optional<std::string> model = std::nullopt,
            std::optional<bool> trim = std::nullopt) {
  Device d;
  d.path = "/dev/" + name;
  // Presence decides, not content: the card reader mmcblk0 has a blank model, so its expected name
  // is "" and not "mmcblk0". This line must run before model is moved from below.
  d.name = model ? *model : name;
  d.size = size;
  d.kind = std::move(kind);
  // Reads d.kind because the parameter kind was moved from one line earlier.
  d.removable = d.kind == "USB";
  d.model = std::move(model);
  d.trim = trim;
  return d;
}

TEST(Devices, FakeMachineGivesTheDisksWithKindsTrimModelsAndMounts) {
  FakeSysfs sys;
  // Families that are never offered as sources, each with a valid size.
  for (const char* n : {"loop0", "ram0", "zram0", "dm-0", "md127", "md", "sr0", "fd0", "nbd0"}) {
    // Size and rotation flag are those of a plausible SSD, so the name is the one thing that can
    // keep these out of the list.
    sys.add_disk(n, {{"size", "2048\n"}, {"queue/rotational", "0\n"}});
  }
  // Sizes that do not make a disk.
  sys.add_disk("sdx", {{"size", "0\n"}});
  sys.add_disk("sdy", {{"size", "abc\n"}});
  // No size file at all, which must count the same as a zero or unparsable one.
  sys.add_disk("sdz", {{"queue/rotational", "1\n"}});
  sys.add_disk("sdw", {{"size", "36028797018963968\n"}});  // 2^55 sectors: bytes past 2^64
  sys.add_disk("sdv", {{"size", "-5\n"}});
  sys.add_disk("sdu", {{"size", "18446744073709551616\n"}});  // past 2^64 itself

  // The last argument is what makes a disk come out readable: of the disks here, sda and nvme0n1
  // get it and are the two expected with readable set. A rotating disk has no trim value, although
  // the same discard_max_bytes of 0 gives false for the SSD sdc.
  sys.add_disk("sda",
               {{"size", "3907029168\n"},
                {"removable", "0\n"},
                {"queue/rotational", "1\n"},
                {"queue/discard_max_bytes", "0\n"},
                {"device/model", "  ST2000DM008-2FR102 \n"}},
               {"sda1", "sda2"}, true);
  // A plus sign and a missing new line are accepted: 8 sectors * 512 = 4096 bytes. The removable
  // flag wins over the rotation flag, giving "USB", and device/name supplies the model when
  // device/model is absent.
  sys.add_disk("sdb",
               {{"size", "+8"}, {"removable", "1\n"}, {"queue/rotational", "0\n"}, {"device/name", "SD32G\n"}},
               {"sdb1"});
  // sdc, sdd and sde differ in discard_max_bytes alone: 0 gives trim false, a positive number
  // true, and text that is not a number leaves it unset.
  sys.add_disk("sdc", {{"size", "1000\n"}, {"queue/rotational", "0\n"}, {"queue/discard_max_bytes", "0\n"}});
  sys.add_disk("sdd", {{"size", "1000\n"}, {"queue/rotational", "0\n"}, {"queue/discard_max_bytes", "2147450880\n"}});
  sys.add_disk("sde", {{"size", "1000\n"}, {"queue/rotational", "0\n"}, {"queue/discard_max_bytes", "lots\n"}});
  // Its name starts with "sda", so a match by prefix would hand its mount to the disk sda. With no
  // discard_max_bytes file, trim stays unset.
  sys.add_disk("sdaa", {{"size", "1000\n"}, {"queue/rotational", "0\n"}}, {"sdaa1"});
  sys.add_disk("nvme0n1",
               {{"size", "1953525168\n"},
                {"queue/rotational", "0\n"},
                {"queue/discard_max_bytes", "2199023255040\n"},
                {"device/model", "Samsung SSD 970 EVO Plus 1TB\n"}},
               {"nvme0n1p1", "nvme0n1p2"}, true);
  // Removable beats the nvme name as well, so the kind is "USB" and not "NVMe".
  sys.add_disk("nvme1n1", {{"size", "100\n"}, {"removable", "1\n"}, {"queue/rotational", "0\n"}});
  // Without queue/rotational the disk counts as "SSD". The blank device/name gives a model that is
  // present but empty, which differs from no model.
  sys.add_disk("mmcblk0", {{"size", "62333952\n"}, {"removable", "0\n"}, {"device/name", "\n"}});
  // The order of these lines matters: mounted_at follows the table and is not sorted, so sda gets
  // its sda2 mount, then the one of the whole disk, then sda2 again.
  sys.set_mounts(
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/ana/My\\040Disk vfat rw 0 0\n"
      "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
      "/dev/sda2 /mnt/tab\\011name ext4 rw 0 0\n"
      "/dev/sdaa1 /mnt/other ext4 rw 0 0\n"
      "/dev/sda /mnt/whole ext4 rw 0 0\n"
      "/dev/sda2 /mnt/tab\\011name ext4 rw 0 0\n");

  // Listed in byte order of the path, in which "sda" comes before "sdaa" and "sdaa" before "sdb".
  std::vector<Device> expected;
  // The ull suffix is needed: 62333952 * 512 = 31914983424 does not fit a 32-bit int.
  expected.push_back(make("mmcblk0", 62333952ull * 512, "SSD", ""));
  {
    Device d = make("nvme0n1", 1953525168ull * 512, "NVMe", "Samsung SSD 970 EVO Plus 1TB", true);
    d.mounted_at = {"/", "/boot/efi"};
    d.readable = true;
    expected.push_back(d);
  }
  expected.push_back(make("nvme1n1", 100 * 512, "USB"));
  {
    Device d = make("sda", 3907029168ull * 512, "HD", "ST2000DM008-2FR102");
    // Repeated mounts are kept; escapes other than \040 stay as written.
    d.mounted_at = {"/mnt/tab\\011name", "/mnt/whole", "/mnt/tab\\011name"};
    d.readable = true;
    expected.push_back(d);
  }
  {
    Device d = make("sdaa", 1000 * 512, "SSD");
    d.mounted_at = {"/mnt/other"};
    expected.push_back(d);
  }
  {
    Device d = make("sdb", 4096, "USB", "SD32G");
    d.mounted_at = {"/media/ana/My Disk"};
    expected.push_back(d);
  }
  expected.push_back(make("sdc", 1000 * 512, "SSD", std::nullopt, false));
  expected.push_back(make("sdd", 1000 * 512, "SSD", std::nullopt, true));
  expected.push_back(make("sde", 1000 * 512, "SSD", std::nullopt, std::nullopt));

  const std::vector<Device> got = devices(sys.paths());
  // The text comparison shows which field differs; the one after it compares the structures
  // themselves and does not depend on the conversion to JSON.
  EXPECT_EQ(dump(got), dump(expected));
  EXPECT_EQ(got, expected);
}

// The name nvme0n1 is a prefix of nvme0n10, and sda of sda10. Matching by prefix would give /data
// and /x to nvme0n1 and a foreign mount to sda. Mounts of sda10 and sdb1 belong to no disk here,
// because neither was added as a partition.
TEST(Devices, PartitionsAreMatchedByTheDisksOwnEntriesNotByNamePrefix) {
  FakeSysfs sys;
  sys.add_disk("nvme0n1", {{"size", "100\n"}}, {"nvme0n1p1"});
  sys.add_disk("nvme0n10", {{"size", "100\n"}}, {"nvme0n10p1"});
  sys.add_disk("sda", {{"size", "100\n"}}, {"sda1"});
  sys.add_disk("sdb", {{"size", "100\n"}});
  sys.set_mounts(
      "/dev/nvme0n10 /data ext4 rw 0 0\n"
      "/dev/nvme0n1p1 /boot ext4 rw 0 0\n"
      "/dev/nvme0n10p1 /x ext4 rw 0 0\n"
      "/dev/sda10 /not-listed-in-sysfs ext4 rw 0 0\n"
      "/dev/sdb1 /also-not-listed ext4 rw 0 0\n"
      "/dev/sda1 /home ext4 rw 0 0\n");
  const auto got = devices(sys.paths());
  // Stops the test on a wrong count, since the lines below index got[0] to got[3].
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "/dev/nvme0n1");
  EXPECT_EQ(got[0].mounted_at, (std::vector<std::string>{"/boot"}));
  EXPECT_EQ(got[1].path, "/dev/nvme0n10");
  // The disk's own node counts along with its partitions: /data is mounted from nvme0n10 itself,
  // /x from nvme0n10p1.
  EXPECT_EQ(got[1].mounted_at, (std::vector<std::string>{"/data", "/x"}));
  EXPECT_EQ(got[2].path, "/dev/sda");
  EXPECT_EQ(got[2].mounted_at, (std::vector<std::string>{"/home"}));
  EXPECT_EQ(got[3].path, "/dev/sdb");
  EXPECT_TRUE(got[3].mounted_at.empty());
}

TEST(Devices, OrderIsByPathBytes) {
  FakeSysfs sys;
  // Added in exactly the reverse of the expected order, so keeping the order of creation would
  // fail.
  for (const char* n : {"sdb", "sda", "nvme0n1", "mmcblk0"}) sys.add_disk(n, {{"size", "1\n"}});
  std::vector<std::string> paths;
  for (const auto& d : devices(sys.paths())) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/mmcblk0", "/dev/nvme0n1", "/dev/sda", "/dev/sdb"}));
}

TEST(Devices, NoRightsToTheNodesStillListsEveryDiskUnreadable) {
  FakeSysfs sys;
  sys.add_disk("sda", {{"size", "1\n"}});
  sys.add_disk("sdb", {{"size", "1\n"}});
  const auto got = devices(sys.paths());
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) EXPECT_FALSE(d.readable) << d.path;
}

TEST(Devices, NameThatIsNotUtf8IsShownWithReplacementCharacters) {
  FakeSysfs sys;
  // The byte 0xFF cannot occur in UTF-8; in the path and name it becomes U+FFFD, written as EF BF
  // BD.
  sys.add_disk("sd\xff", {{"size", "1\n"}}, {}, true);
  const auto got = devices(sys.paths());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/dev/sd\xEF\xBF\xBD");
  EXPECT_EQ(got[0].name, "sd\xEF\xBF\xBD");
  EXPECT_TRUE(got[0].readable);  // the node is opened under its real name
  // The JSON library throws by default when it dumps a string that is not UTF-8, so the
  // replacement has to happen before this point.
  EXPECT_NO_THROW(device_to_value(got[0]).dump());
}

TEST(Devices, MissingBlockFolderGivesNoDisks) {
  SystemPaths p;
  p.sys_block = "/nonexistent/zelto/block";
  p.proc_mounts = "/nonexistent/zelto/mounts";
  EXPECT_TRUE(devices(p).empty());
  test::TempDir dir;
  // A regular file in place of the folder: the path exists but cannot be listed, a different
  // failure from the missing folder above, with the same empty result.
  p.sys_block = dir / "a-file";
  std::ofstream(p.sys_block) << "x";
  EXPECT_TRUE(devices(p).empty());
}

TEST(Devices, ThisMachinesDisksAreListed) {
  const auto list = devices();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Device& a, const Device& b) { return a.path < b.path; }));
  // Checks nothing on a machine without disks, which is a valid outcome.
  for (const auto& d : list) {
    SCOPED_TRACE(d.path);
    EXPECT_TRUE(d.path.starts_with("/dev/"));
    EXPECT_GT(d.size, 0u);
    // Sizes come from a count of 512-byte sectors, so a remainder would mean a wrong unit.
    EXPECT_EQ(d.size % 512, 0u);
    EXPECT_TRUE(d.kind == "USB" || d.kind == "NVMe" || d.kind == "HD" || d.kind == "SSD");
    for (const char* skipped : {"/dev/loop", "/dev/zram", "/dev/ram", "/dev/dm-", "/dev/md", "/dev/sr"}) {
      EXPECT_FALSE(d.path.starts_with(skipped));
    }
    if (d.kind == "HD") {
      EXPECT_FALSE(d.trim.has_value());
    }
  }
  // The virtual machines this is built on boot from /dev/vda, mounted at /.
  if (fs::exists("/sys/block/vda")) {
    const auto vda = std::find_if(list.begin(), list.end(), [](const Device& d) { return d.path == "/dev/vda"; });
    ASSERT_NE(vda, list.end());
    // Readable exactly when this process may open the node (a sandbox may
    // refuse even root).
    const int fd = ::open("/dev/vda", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(vda->readable, fd >= 0);
    if (fd >= 0) ::close(fd);
    bool root_mounted = false;
    for (const auto& m : read_mount_table()) root_mounted |= m.device == "/dev/vda" && m.mount_point == "/";
    // The root may be mounted from something else, such as a partition or an overlay, so the mount
    // is demanded only when the table names /dev/vda itself.
    if (root_mounted) {
      EXPECT_NE(std::find(vda->mounted_at.begin(), vda->mounted_at.end(), "/"), vda->mounted_at.end());
    }
  }
}

TEST(MountTable, LinesBecomeEntries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MountEntry> entries;
  };
  // In these literals \\040 stands for the four characters the kernel writes, a back slash and
  // three octal digits. The first two fields of a line are used and the rest ignored; a line
  // counts when its first field starts with "/dev/" and a second one follows.
  const Case cases[] = {
      {"space escape decoded", "/dev/sdb1 /media/ana/My\\040Disk vfat rw 0 0\n", {{"/dev/sdb1", "/media/ana/My Disk"}}},
      {"two escapes", "/dev/sdb1 /a\\040b\\040c vfat rw 0 0\n", {{"/dev/sdb1", "/a b c"}}},
      {"other escapes kept", "/dev/sdb1 /a\\011b\\012c\\134d x 0 0\n", {{"/dev/sdb1", "/a\\011b\\012c\\134d"}}},
      {"device never unescaped", "/dev/disk\\040x /m ext4 rw 0 0\n", {{"/dev/disk\\040x", "/m"}}},
      {"no device node", "tmpfs /run tmpfs rw 0 0\nproc /proc proc rw 0 0\n", {}},
      {"one field", "/dev/sda1\n", {}},
      {"two fields suffice", "/dev/sda1 /x\n", {{"/dev/sda1", "/x"}}},
      {"tabs and runs of spaces", "  /dev/sda1\t\t/x   ext4\n", {{"/dev/sda1", "/x"}}},
      {"carriage return", "/dev/sda1 /x\r\n", {{"/dev/sda1", "/x"}}},
      {"blank lines and no final new line", "\n\n/dev/a /1 x\n\n/dev/b /2", {{"/dev/a", "/1"}, {"/dev/b", "/2"}}},
      {"non-ASCII space is part of the name", "/dev/sda1 /m\xC2\xA0n x\n", {{"/dev/sda1", "/m\xC2\xA0n"}}},
      {"prefix must be /dev/", "/devx/sda1 /x x\n/dev /y x\n", {}},
      {"empty", "", {}},
      {"truncated escape", "/dev/a /x\\04\n", {{"/dev/a", "/x\\04"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mount_table(c.text), c.entries);
  }
}

TEST(MountTable, UnreadableTablesAreEmpty) {
  FakeSysfs sys;
  sys.set_mounts("/dev/sda1 /x ext4 rw 0 0\n");
  // Shows first that this setup is read properly, so the empty results below come from the
  // content.
  EXPECT_EQ(read_mount_table(sys.paths()), (std::vector<MountEntry>{{"/dev/sda1", "/x"}}));

  struct Case {
    const char* name;
    std::string content;
  };
  // In the first case the bad byte sits on the second line, yet the valid first line is lost too:
  // the table is refused as a whole.
  const Case cases[] = {
      {"not UTF-8 anywhere", "/dev/sda1 /x ext4 rw 0 0\n/dev/sdb1 /\xff ext4 rw 0 0\n"},
      {"larger than any mount table", std::string((16u << 20) + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys.set_mounts(c.content);
    EXPECT_TRUE(read_mount_table(sys.paths()).empty());
  }
  SystemPaths missing;
  missing.proc_mounts = "/nonexistent/zelto/mounts";
  EXPECT_TRUE(read_mount_table(missing).empty());
}

// The check of a recovery's destination must see every mount: those without
// a device node (a FUSE driver mounting an image file, a bind mount of it,
// memory file systems), with every escape of the kernel undone, whatever
// bytes the paths hold.
TEST(MountTable, AllMountsWithTheirEscapesDecoded) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MountEntry> entries;
  };
  // Unlike parse_mount_table, both fields are decoded and any first field is accepted. Octal 134
  // is 92, the back slash; octal 777 is 511, more than a byte holds, so that text stays as
  // written. The case with bytes that are not UTF-8 is used again below by its index 3.
  const Case cases[] = {
      {"a FUSE mount of an image file and memory file systems",
       "/srv/caso/disco.img /mnt/disco fuseblk rw 0 0\ntmpfs /run tmpfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n",
       {{"/srv/caso/disco.img", "/mnt/disco"}, {"tmpfs", "/run"}, {"/dev/sda1", "/"}}},
      {"space, tab, new line and back slash escapes in both fields",
       "/srv/meu\\040caso/a\\011b\\012c\\134d.img /media/My\\040Disk fuse rw 0 0\n",
       {{"/srv/meu caso/a\tb\nc\\d.img", "/media/My Disk"}}},
      {"an escape cut short or beyond a byte is kept", "/a\\04 /b\\777 fuse rw 0 0\n",
       {{"/a\\04", "/b\\777"}}},
      {"bytes that are not UTF-8 are kept", "/srv/\xff.img /mnt/\xfe fuse rw\n", {{"/srv/\xff.img", "/mnt/\xfe"}}},
      {"a line of one field is skipped", "lonely\n\n  \nproc /proc proc rw 0 0",
       {{"proc", "/proc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all_mounts(c.text), c.entries);
  }
  FakeSysfs sys;
  sys.set_mounts(cases[3].text);
  EXPECT_EQ(read_all_mounts(sys.paths()), cases[3].entries);
  EXPECT_TRUE(read_mount_table(sys.paths()).empty());  // the device list's reader wants UTF-8
}

TEST(MountTable, ThisMachinesTableHasDeviceEntriesOnly) {
  // Holds for an empty table too, as in a container without device mounts.
  for (const auto& m : read_mount_table()) {
    EXPECT_TRUE(m.device.starts_with("/dev/")) << m.device;
    EXPECT_FALSE(m.mount_point.empty());
  }
}

TEST(MountInfo, FieldsOfEachLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MountInfo> mounts;
  };
  // The options are those at the end of the line, after the source. The "rw,relatime" before the
  // separator belongs to the mount and is not kept.
  const MountInfo root{27, makedev(254, 0), "/", "ext4", "/dev/vda", {"rw", "discard"}};
  const std::string root_line = "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n";
  // Options must be split at commas before escapes are undone: \134\054 becomes a back slash and a
  // comma inside one option, which would otherwise be cut in two. The separator is looked for
  // after the six fixed fields, so the mount point "-" is not mistaken for it. If the run of 200
  // spaces were folded into one, the last line would be a valid mount.
  const Case cases[] = {
      {"a disk's file system", root_line, {root}},
      {"optional fields before the separator, escapes in every text, a comma escaped inside an option",
       "48 27 0:40 / /tmp/a\\040b shared:5 master:1 - overlay over\\134lay "
       "rw,upperdir=/m/a\\134\\054b\\040c,workdir=/m/w\n",
       {{48, makedev(0, 40), "/tmp/a b", "overlay", "over\\lay", {"rw", "upperdir=/m/a\\,b c", "workdir=/m/w"}}}},
      {"the largest device numbers", "1 0 4095:1048575 / /x rw - ext4 /dev/sdz rw\n",
       {{1, makedev(4095, 1048575), "/x", "ext4", "/dev/sdz", {"rw"}}}},
      {"a mount point named like the separator", "5 1 0:1 / - rw - tmpfs tmpfs rw\n",
       {{5, makedev(0, 1), "-", "tmpfs", "tmpfs", {"rw"}}}},
      {"no file-system options", "6 1 0:2 / /y rw - proc proc", {{6, makedev(0, 2), "/y", "proc", "proc", {}}}},
      {"damaged lines are left out, the others kept",
       "7 1 0:2 / /z rw - proc\n"                    // no source
       "8 1 0:2 / /z rw ext4 /dev/sda rw\n"          // no separator
       "x 1 0:2 / /z rw - ext4 /dev/sda rw\n"        // id not a number
       "+9 1 0:2 / /z rw - ext4 /dev/sda rw\n"       // id with a sign
       "9 1 0:x / /z rw - ext4 /dev/sda rw\n"        // minor not a number
       "9 1 :2 / /z rw - ext4 /dev/sda rw\n"         // no major
       "9 1 2 / /z rw - ext4 /dev/sda rw\n"          // no colon
       "9 1 0:4294967296 / /z rw - ext4 /dev/sda rw\n"  // past 32 bits
       "\n  \n" +
           root_line + "10 1 0:2",
       {root}},
      {"a line of more fields than any mount has", "11 1 0:3 / /w rw" + std::string(200, ' ') + " - ext4 /dev/sda rw\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mount_info(c.text), c.mounts);
  }
  test::TempDir dir;
  test::write_text(dir / "mountinfo", cases[1].text);
  EXPECT_EQ(read_mount_info(dir / "mountinfo"), cases[1].mounts);
  EXPECT_TRUE(read_mount_info(dir / "missing").empty());
}

// The kernel's own answer for the root folder (statx: its mount's id and its
// file system's device) is what this machine's table says of that mount.
TEST(MountInfo, ThisMachinesRootAsStatxSeesIt) {
  struct statx sx;
  ASSERT_EQ(::statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx), 0);
  // The returned mask tells whether the kernel filled in the id; without this check stx_mnt_id
  // could not be relied on.
  ASSERT_TRUE(sx.stx_mask & STATX_MNT_ID) << "the kernel gives no mount ids";
  const auto mounts = read_mount_info();
  // Matched by id and not by path, because several mounts can be stacked on "/".
  const auto it = std::find_if(mounts.begin(), mounts.end(), [&](const MountInfo& m) { return m.id == sx.stx_mnt_id; });
  ASSERT_NE(it, mounts.end());
  EXPECT_EQ(it->mount_point, "/");
  EXPECT_EQ(it->dev, makedev(sx.stx_dev_major, sx.stx_dev_minor));
}

TEST(SysText, ReadsTrimmedUtf8) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  // Blank text gives an empty string, while text that cannot be used gives no value. The Unicode
  // case has U+3000 in front and U+00A0 and U+2028 behind. C3 opens a two-byte sequence that 28
  // cannot continue, and 65537 is one byte more than 64 KiB.
  const Case cases[] = {
      {"plain", "1\n", "1"},
      {"spaces at both ends", "  ST2000DM008-2FR102 \n", "ST2000DM008-2FR102"},
      {"inner spaces kept", "WDC  WD10 \n", "WDC  WD10"},
      {"blank", " \n\t", ""},
      {"empty", "", ""},
      {"Unicode spaces", "\xE3\x80\x80model\xC2\xA0\xE2\x80\xA8", "model"},
      {"not UTF-8", "mod\xC3\x28l", std::nullopt},
      {"larger than a page of attributes", std::string(65537, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of the statement, so the content is on file before it
    // is read; trunc drops what the previous case left.
    std::ofstream(dir / "attr", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(read_sys_text(dir.path(), "attr"), c.expected);
  }
  EXPECT_EQ(read_sys_text(dir.path(), "missing"), std::nullopt);
  // On Linux a folder can be opened for reading and fails at the read itself, so this covers a
  // later failure than the missing file.
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_sys_text(dir.path(), "folder"), std::nullopt);
}

}  // namespace
}  // namespace zelto
