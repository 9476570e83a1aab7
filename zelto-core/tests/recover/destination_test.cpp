#include "recover/destination.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

dev_t dev_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

std::string dev_text(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

// A block-device node standing for a disk, with the given numbers.
void make_node(const fs::path& at, dev_t d) {
  ASSERT_EQ(::mknod(at.c_str(), S_IFBLK | 0600, d), 0)
      << "these tests make device nodes and run as root (as CI does): " << std::strerror(errno);
}

// A real block device of this machine, for mount-table entries that must
// stat as one; the tests need at least one that holds neither "/" nor
// /dev/shm.
fs::path some_block_device() {
  for (const auto& e : fs::directory_iterator("/dev")) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev != dev_of("/") &&
        st.st_rdev != dev_of("/dev/shm"))
      return e.path();
  }
  ADD_FAILURE() << "no block device under /dev";
  return {};
}

// A folder on the memory file system: a mount of its own, apart from "/".
class ShmDir {
 public:
  ShmDir() {
    char tmpl[] = "/dev/shm/zelto-dest-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? fs::path(tmpl) : fs::path();
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A kernel tree: /sys/dev/block/<maj:min> links to a disk folder holding its
// partitions and holders.
struct FakeKernel {
  test::TempDir dir;
  DestinationPaths paths() const {
    return {dir / "dev/block", dir / "mounts", dir / "block", dir / "mountinfo", dir / "fs/btrfs", dir / "no-nodes"};
  }
  // A device folder with its "dev" file; `parent` empty for a disk.
  fs::path device(const std::string& name, dev_t d, const fs::path& parent = {}) {
    fs::path folder = parent.empty() ? dir / "devices" / name : parent / name;
    test::write_text(folder / "dev", dev_text(d) + "\n");
    if (!parent.empty()) test::write_text(folder / "partition", "1\n");
    fs::create_directories(dir / "dev/block");
    fs::create_symlink(folder, dir / "dev/block" / dev_text(d));
    return folder;
  }
  void holder(const fs::path& below, const fs::path& above) {
    fs::create_directories(below / "holders");
    fs::create_symlink(above, below / "holders" / above.filename());
  }
  void mounts(const std::string& text) { test::write_text(dir / "mounts", text); }
  void mount_info(const std::string& text) { test::write_text(dir / "mountinfo", text); }
  // A device built on `member` (device-mapper, md): the member under slaves/.
  void slave(const fs::path& above, const fs::path& member) {
    fs::create_directories(above / "slaves");
    fs::create_symlink(member, above / "slaves" / member.filename());
  }
  // A loop device reading `backing` (the text of its sysfs attribute).
  fs::path loop(const std::string& name, dev_t d, const std::string& backing) {
    fs::path folder = device(name, d);
    test::write_text(folder / "loop/backing_file", backing + "\n");
    fs::create_directories(dir / "block");
    fs::create_symlink(folder, dir / "block" / name);
    return folder;
  }
};

const dev_t kDisk = makedev(259, 900);
const dev_t kPart1 = makedev(259, 901);
const dev_t kPart2 = makedev(259, 902);

std::string on_source(const fs::path& dest, const fs::path& mount, const std::string& source) {
  return "O destino " + dest.string() + " fica em " + mount.string() + " (montado a partir da origem " + source +
         "). Escolha outro disco para não sobrescrever dados recuperáveis.";
}
std::string holds_root(const std::string& source) {
  return "A origem " + source + " contém o sistema (/). Recupere para um disco externo ou use uma imagem.";
}

TEST(CheckDestination, DevicesOfTheExaminedDiskAreRefused) {
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  ASSERT_NE(dev_of("/dev/shm"), dev_of("/")) << "the memory file system must be a mount of its own";
  const dev_t shm_dev = dev_of("/dev/shm");
  const fs::path other_dev = some_block_device();

  struct Case {
    const char* name;
    // Builds the kernel tree and answers the source path text.
    std::function<std::string(FakeKernel&, const fs::path& nodes)> setup;
    std::function<fs::path(const fs::path& nodes)> destination;
    // The expected refusal from the source text and the canonical destination.
    std::function<std::string(const std::string& source, const fs::path& dest)> error;
  };
  auto shm_dest = [&](const fs::path&) { return shm.path() / "recup/a"; };
  auto home_dest = [](const fs::path& nodes) { return nodes / "home/recup"; };
  auto refused_on_shm = [](const std::string& s, const fs::path& d) { return on_source(d, "/dev/shm", s); };
  auto passes = [](const std::string&, const fs::path&) { return std::string(); };
  std::vector<Case> cases = {
      {"the destination's device is the source itself",
       [&](FakeKernel&, const fs::path& n) {
         make_node(n / "sdz", shm_dev);
         return (n / "sdz").string();
       },
       shm_dest, refused_on_shm},
      {"the source named through a by-id link",
       [&](FakeKernel&, const fs::path& n) {
         make_node(n / "sdz", shm_dev);
         fs::create_directories(n / "by-id");
         fs::create_symlink("../sdz", n / "by-id/usb-Disk_1234-0:0");
         return (n / "by-id/usb-Disk_1234-0:0").string();
       },
       shm_dest, refused_on_shm},
      {"the destination is on a partition of the source",
       [&](FakeKernel& k, const fs::path& n) {
         fs::path disk = k.device("sdz", kDisk);
         k.device("sdz1", kPart1, disk);
         k.device("sdz2", shm_dev, disk);
         make_node(n / "sdz", kDisk);
         return (n / "sdz").string();
       },
       shm_dest, refused_on_shm},
      {"the destination is on a volume opened on a partition (holder)",
       [&](FakeKernel& k, const fs::path& n) {
         fs::path disk = k.device("sdz", kDisk);
         fs::path part = k.device("sdz2", kPart2, disk);
         k.holder(part, k.device("dm-7", shm_dev));
         make_node(n / "sdz", kDisk);
         return (n / "sdz").string();
       },
       shm_dest, refused_on_shm},
      {"the destination given through a link into the source's mount",
       [&](FakeKernel&, const fs::path& n) {
         make_node(n / "sdz", shm_dev);
         fs::create_directories(shm.path() / "real");
         fs::create_symlink(shm.path() / "real", n / "shortcut");
         return (n / "sdz").string();
       },
       [](const fs::path& n) { return n / "shortcut/recup"; }, refused_on_shm},
      {"the running system's root is on the source: every destination is refused",
       [&](FakeKernel&, const fs::path& n) {
         make_node(n / "sdz", dev_of("/"));
         return (n / "sdz").string();
       },
       shm_dest, [](const std::string& s, const fs::path&) { return holds_root(s); }},
      {"a partition of the source mounted above the destination (mount table)",
       [&](FakeKernel& k, const fs::path& n) {
         struct stat st;
         ::stat(other_dev.c_str(), &st);
         fs::path disk = k.device("sdz", kDisk);
         k.device("sdz2", st.st_rdev, disk);
         make_node(n / "sdz", kDisk);
         fs::create_directories(n / "media/ana/dados");
         k.mounts(other_dev.string() + " " + (n / "media/ana/dados").string() + " ext4 rw 0 0\n");
         return (n / "sdz").string();
       },
       [](const fs::path& n) { return n / "media/ana/dados/recup"; },
       [](const std::string& s, const fs::path& d) {
         return on_source(d, d.parent_path(), s);
       }},
      {"a mount of the source elsewhere does not matter",
       [&](FakeKernel& k, const fs::path& n) {
         struct stat st;
         ::stat(other_dev.c_str(), &st);
         fs::path disk = k.device("sdz", kDisk);
         k.device("sdz2", st.st_rdev, disk);
         make_node(n / "sdz", kDisk);
         k.mounts(other_dev.string() + " " + (n / "media/usb").string() + " vfat rw 0 0\n");
         return (n / "sdz").string();
       },
       [](const fs::path& n) { return n / "media/usb2/recup"; }, passes},
      {"a source that is gone, known only by its name in the mount table",
       [&](FakeKernel& k, const fs::path& n) {
         k.mounts("/dev/sdzz1 " + (n / "media/x").string() + " vfat rw 0 0\n" +
                  "/dev/sdzzz1 " + (n / "home").string() + " vfat rw 0 0\n");
         return std::string("/dev/sdzz");
       },
       [](const fs::path& n) { return n / "media/x/recup"; },
       [](const std::string& s, const fs::path& d) { return on_source(d, d.parent_path(), s); }},
      {"by name: /dev/sdzz does not cover /dev/sdzzz1",
       [&](FakeKernel& k, const fs::path& n) {
         k.mounts("/dev/sdzzz1 " + (n / "home").string() + " vfat rw 0 0\n");
         return std::string("/dev/sdzz");
       },
       home_dest, passes},
      {"by name: a whole-disk mount at the root",
       [&](FakeKernel& k, const fs::path&) {
         k.mounts("/dev/sdzz / ext4 rw 0 0\n");
         return std::string("/dev/sdzz");
       },
       home_dest, [](const std::string& s, const fs::path&) { return holds_root(s); }},
      {"an image file as the source",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "disk.img", "image");
         k.mounts("/dev/vda / ext4 rw 0 0\n");
         return (n / "disk.img").string();
       },
       shm_dest, passes},
      {"an image read by a loop device whose partition holds the destination",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         fs::path loop = k.loop("loop7", kDisk, (n / "cartao.img").string());
         k.device("loop7p1", shm_dev, loop);
         return (n / "cartao.img").string();
       },
       shm_dest, refused_on_shm},
      {"an image whose loop device holds the destination, attached by another name of the file",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         fs::create_hard_link(n / "cartao.img", n / "outro nome.img");
         k.loop("loop7", shm_dev, (n / "outro nome.img").string());
         fs::create_symlink(n / "cartao.img", n / "atalho.img");
         return (n / "atalho.img").string();
       },
       shm_dest, refused_on_shm},
      {"a volume opened on a loop partition of the image (holder)",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         fs::path loop = k.loop("loop7", kDisk, (n / "cartao.img").string());
         fs::path part = k.device("loop7p2", kPart2, loop);
         k.holder(part, k.device("dm-7", shm_dev));
         return (n / "cartao.img").string();
       },
       shm_dest, refused_on_shm},
      {"a loop partition of the image mounted above the destination (mount table)",
       [&](FakeKernel& k, const fs::path& n) {
         struct stat st;
         ::stat(other_dev.c_str(), &st);
         test::write_text(n / "cartao.img", "image");
         fs::path loop = k.loop("loop7", kDisk, (n / "cartao.img").string());
         k.device("loop7p1", st.st_rdev, loop);
         fs::create_directories(n / "media/img");
         k.mounts(other_dev.string() + " " + (n / "media/img").string() + " ext4 rw 0 0\n");
         return (n / "cartao.img").string();
       },
       [](const fs::path& n) { return n / "media/img/recup"; },
       [](const std::string& s, const fs::path& d) { return on_source(d, d.parent_path(), s); }},
      {"the running system's root is on a loop device of the image",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "live.img", "image");
         k.loop("loop7", dev_of("/"), (n / "live.img").string());
         return (n / "live.img").string();
       },
       shm_dest, [](const std::string& s, const fs::path&) { return holds_root(s); }},
      {"a loop device reading another file of the same name and contents",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         test::write_text(n / "copia/cartao.img", "image");
         fs::path loop = k.loop("loop7", kDisk, (n / "copia/cartao.img").string());
         k.device("loop7p1", shm_dev, loop);
         return (n / "cartao.img").string();
       },
       shm_dest, passes},
      {"a device that is not a loop device is not asked for a backing file",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         fs::path folder = k.device("sdq", shm_dev);
         test::write_text(folder / "loop/backing_file", (n / "cartao.img").string() + "\n");
         fs::create_directories(k.dir / "block");
         fs::create_symlink(folder, k.dir / "block/sdq");
         return (n / "cartao.img").string();
       },
       shm_dest, passes},
      {"an image mounted by a FUSE driver (no loop device) above the destination",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         fs::create_directories(n / "media/img");
         k.mounts("/dev/vda / ext4 rw 0 0\n" + (n / "cartao.img").string() + " " + (n / "media/img").string() +
                  " fuseblk rw 0 0\n");
         return (n / "cartao.img").string();
       },
       [](const fs::path& n) { return n / "media/img/recup"; },
       [](const std::string& s, const fs::path& d) { return on_source(d, d.parent_path(), s); }},
      {"a FUSE mount of another name of the image, and a bind mount of that mount",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         fs::create_hard_link(n / "cartao.img", n / "outro nome.img");
         fs::create_directories(n / "media/img");
         fs::create_directories(n / "srv/vista");
         const std::string other = (n / "outro\\040nome.img").string();
         k.mounts(other + " " + (n / "media/img").string() + " fuse rw 0 0\n" + other + " " +
                  (n / "srv/vista").string() + " fuse rw 0 0\n");
         return (n / "cartao.img").string();
       },
       [](const fs::path& n) { return n / "srv/vista/recup"; },
       [](const std::string& s, const fs::path& d) { return on_source(d, d.parent_path(), s); }},
      {"a FUSE view of a folder holding the image",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "casos/2024/cartao.img", "image");
         fs::create_directories(n / "media/casos");
         k.mounts((n / "casos").string() + " " + (n / "media/casos").string() + " fuse.bindfs rw 0 0\n");
         return (n / "casos/2024/cartao.img").string();
       },
       [](const fs::path& n) { return n / "media/casos/recup"; },
       [](const std::string& s, const fs::path& d) { return on_source(d, d.parent_path(), s); }},
      {"a FUSE mount of another image, or of a folder beside the image's, does not matter",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "casos/cartao.img", "image");
         test::write_text(n / "casos/outro.img", "image");
         fs::create_directories(n / "outros");
         k.mounts((n / "casos/outro.img").string() + " " + (n / "media/a").string() + " fuseblk rw 0 0\n" +
                  (n / "outros").string() + " " + (n / "media/b").string() + " fuse.bindfs rw 0 0\n" +
                  (n / "casos/cartao.img2").string() + " " + (n / "media/c").string() + " fuse rw 0 0\n");
         return (n / "casos/cartao.img").string();
       },
       [](const fs::path& n) { return n / "media/a/recup"; }, passes},
      {"the destination's device is built on a partition of the source (its members under slaves/)",
       [&](FakeKernel& k, const fs::path& n) {
         fs::path disk = k.device("sdz", kDisk);
         k.slave(k.device("md9", shm_dev), k.device("sdz2", kPart2, disk));
         make_node(n / "sdz", kDisk);
         return (n / "sdz").string();
       },
       shm_dest, refused_on_shm},
      {"the destination is on a Btrfs volume one of whose devices is the source",
       [&](FakeKernel& k, const fs::path& n) {
         const dev_t first = makedev(259, 905);
         k.device("sdw", first);
         fs::path disk = k.device("sdz", kDisk);
         fs::create_directories(k.dir / "fs/btrfs/uuid-1/devices");
         fs::create_symlink(k.dir / "devices/sdw", k.dir / "fs/btrfs/uuid-1/devices/sdw");
         fs::create_symlink(disk, k.dir / "fs/btrfs/uuid-1/devices/sdz");
         make_node(n / "sdw", first);
         make_node(n / "sdz", kDisk);
         // The volume is mounted by its first device: the table names no other.
         k.mount_info("40 1 " + dev_text(shm_dev) + " / /dev/shm rw - btrfs " + (n / "sdw").string() + " rw\n");
         return (n / "sdz").string();
       },
       shm_dest, refused_on_shm},
      {"a loop device holds the destination and its deleted file cannot be asked about",
       [&](FakeKernel& k, const fs::path& n) {
         test::write_text(n / "cartao.img", "image");
         k.loop("loop8", shm_dev, (n / "copia.img").string() + " (deleted)");
         return (n / "cartao.img").string();
       },
       shm_dest, refused_on_shm},
      {"another disk",
       [&](FakeKernel& k, const fs::path& n) {
         fs::path disk = k.device("sdz", kDisk);
         k.device("sdz1", kPart1, disk);
         make_node(n / "sdz", kDisk);
         return (n / "sdz").string();
       },
       shm_dest, passes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    kernel.mounts("");
    test::TempDir nodes;
    std::error_code ec;
    fs::remove_all(shm.path() / "recup", ec);
    const std::string source = c.setup(kernel, nodes.path());
    const fs::path dest = c.destination(nodes.path());
    // Where the folder would be, with links resolved.
    const fs::path where = fs::weakly_canonical(dest);
    const std::string got = test::error_of([&] { check_destination(source, dest, kernel.paths()); });
    EXPECT_EQ(got, c.error(source, where));
    // Nothing is made on the examined disk: the folder exists only when the
    // destination passed.
    EXPECT_EQ(fs::is_directory(dest), got.empty());
  }
}

// ntfs-3g mounts the image file itself, as an examiner might to look at it:
// a recovery into that mount would write into the evidence. Refused, by the
// machine's own mount table, for the mount and for a bind mount of it.
TEST(CheckDestination, AFuseMountOfTheImageIsTheSource) {
  ASSERT_EQ(::geteuid(), 0u) << "FUSE and bind mounts need root (as CI has)";
  test::TempDir dir;
  const fs::path image = dir / "evidencia.img";
  test::make_ntfs(image, 16 << 20, 4096);
  {
    test::NtfsMount mount(image, dir / "montado");
    fs::create_directories(dir / "vista");
    const fs::path view = fs::canonical(dir / "vista");
    test::run("mount --bind " + test::shell_quoted(mount.path().string()) + " " + test::shell_quoted(view.string()));
    struct Unbind {
      fs::path p;
      ~Unbind() { test::run("umount " + test::shell_quoted(p.string()) + " 2>&1 || true"); }
    } unbind{view};
    for (const fs::path& top : {mount.path(), view}) {
      SCOPED_TRACE(top.string());
      const fs::path dest = top / "recup";
      EXPECT_EQ(test::error_of([&] { check_destination(image.string(), dest); }),
                on_source(dest, top, image.string()));
      EXPECT_FALSE(fs::exists(dest));
    }
    // Another folder of the same disk is fine.
    check_destination(image.string(), dir / "fora");
    EXPECT_TRUE(fs::is_directory(dir / "fora"));
  }
}

// What the kernel shows of a file system: every path below the mount point
// with its type and size, to see that nothing was made or changed there (its
// bytes change on their own: mounting ext4 rewrites its superblock).
std::set<std::string> files_of(const fs::path& mount) {
  // Flushed first, so that what the kernel holds is what is there.
  if (const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(mount))
    out.insert(e.path().lexically_relative(mount).string() + (e.is_directory() ? "/" : " " + std::to_string(e.file_size())));
  return out;
}

// Loop devices and mounts made by a test, undone in the reverse order even
// when the test fails.
class KernelStack {
 public:
  ~KernelStack() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) std::system((*it + " >/dev/null 2>&1").c_str());
  }
  std::string attach(const std::string& file) {
    const std::string dev = test::run("losetup -f --show " + test::shell_quoted(file));
    const std::string path = dev.substr(0, dev.find('\n'));
    undo_.push_back("losetup -d " + path);
    return path;
  }
  // `options` go before the device; `from` is the folder mount runs in.
  void mount(const std::string& what, const fs::path& where, const std::string& options = "",
             const fs::path& from = "/") {
    fs::create_directories(where);
    test::run("cd " + test::shell_quoted(from) + " && mount " + options + " " + what + " " +
              test::shell_quoted(where));
    undo_.push_back("umount " + test::shell_quoted(where));
  }
  // Undoes the last step now.
  void pop() {
    test::run(undo_.back());
    undo_.pop_back();
  }

 private:
  std::vector<std::string> undo_;
};

// The kernel's other ways to the evidence's bytes, each a real mount: a loop
// device stacked on the evidence's loop device, one made on a hard link of
// the image deleted since, an overlay whose upper folder lies on the
// evidence's mount (named by its path, or relative to where it was mounted),
// and a link that leads nowhere yet into that mount. Every destination there
// is refused, whether the image or its loop device is the source, and nothing
// is made on the evidence.
TEST(CheckDestination, EveryKernelPathToTheEvidenceIsRefused) {
  if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::require_tool("mkfs.ext4");
  test::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path image = dir / "evidencia.img";
  test::run("truncate -s 4M " + test::shell_quoted(image) + " && mkfs.ext4 -q -F -b 1024 -E " +
            "lazy_itable_init=0,lazy_journal_init=0 " + test::shell_quoted(image));
  KernelStack kernel;
  const std::string loop = kernel.attach(image.string());
  struct Case {
    std::string name;
    fs::path destination;
    fs::path refused;  // as the refusal names it (canonical, as it would be made)
    fs::path mount;    // the mount the refusal names
    // What the refusal names with the loop device as the source: the device,
    // or the file behind it that the destination's device reads.
    std::string loop_named;
  };
  const auto refused = [&](const Case& c, const fs::path& evidence_mount) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = files_of(evidence_mount);
    for (const auto& pair : {std::pair{image.string(), image.string()}, std::pair{loop, c.loop_named}}) {
      const std::string& source = pair.first;
      const std::string& named = pair.second;
      EXPECT_EQ(test::error_of([&] { check_destination(source, c.destination); }),
                "O destino " + c.refused.string() + " fica em " + c.mount.string() + " (montado a partir da origem " +
                    named + "). Escolha outro disco para não sobrescrever dados recuperáveis.")
          << source;
      EXPECT_FALSE(fs::exists(c.refused));
    }
    EXPECT_EQ(files_of(evidence_mount), before);
  };

  // A loop device reading the evidence's loop device, mounted (the evidence
  // is mounted through it alone: one file system, one mount).
  const std::string stacked = kernel.attach(loop);
  kernel.mount(stacked, dir / "empilhado");
  refused({"a loop device on the evidence's loop device", dir / "empilhado/recup", dir / "empilhado/recup",
           dir / "empilhado", loop},
          dir / "empilhado");
  kernel.pop();
  kernel.pop();

  // A loop device made on a hard link of the image, the link deleted.
  fs::create_hard_link(image, dir / "ligacao.img");
  const std::string linked = kernel.attach((dir / "ligacao.img").string());
  fs::remove(dir / "ligacao.img");
  ASSERT_TRUE(test::read_text("/sys/block/" + fs::path(linked).filename().string() + "/loop/backing_file")
                  .ends_with(" (deleted)\n"));
  kernel.mount(linked, dir / "apagado");
  refused({"a loop device on a deleted hard link of the image", dir / "apagado/novo/recup",
           dir / "apagado/novo/recup", dir / "apagado", image.string()},
          dir / "apagado");
  kernel.pop();
  kernel.pop();

  // The evidence mounted through its own loop device, with overlays whose
  // upper and work folders lie there, and a link into it.
  const fs::path evidence = dir / "evidencia";
  kernel.mount(loop, evidence);
  for (const char* folder : {"sup", "trab", "sup2", "trab2"}) fs::create_directories(evidence / folder);
  fs::create_directories(dir / "base");
  kernel.mount("overlay", dir / "sobreposto",
               "-t overlay -o lowerdir=" + (dir / "base").string() + ",upperdir=" + (evidence / "sup").string() +
                   ",workdir=" + (evidence / "trab").string());
  kernel.mount("overlay", dir / "relativo", "-t overlay -o lowerdir=../base,upperdir=sup2,workdir=trab2", evidence);
  fs::create_symlink(evidence / "nova", dir / "atalho");
  refused({"an overlay whose upper folder is on the evidence", dir / "sobreposto/recup", dir / "sobreposto/recup",
           dir / "sobreposto", loop},
          evidence);
  refused({"an overlay whose upper folder was named relative to the evidence's mount", dir / "relativo/recup",
           dir / "relativo/recup", dir / "relativo", loop},
          evidence);
  refused({"a link that leads to a folder not yet made on the evidence", dir / "atalho", evidence / "nova", evidence, loop},
          evidence);
  refused({"below such a link", dir / "atalho/a/../b", evidence / "nova/b", evidence, loop}, evidence);

  // Elsewhere on the same disks a destination is made.
  check_destination(image.string(), dir / "fora");
  check_destination(loop, dir / "base/recup");
  EXPECT_TRUE(fs::is_directory(dir / "fora"));
  EXPECT_TRUE(fs::is_directory(dir / "base/recup"));
}

TEST(CheckDestination, WithoutASourceOnlyTheFolderIsMade) {
  test::TempDir dir;
  FakeKernel kernel;
  kernel.mounts("/dev/vda / ext4 rw 0 0\n");
  check_destination(std::nullopt, dir / "a/b", kernel.paths());
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  test::write_text(dir / "file", "x");
  EXPECT_EQ(test::error_of([&] { check_destination(std::nullopt, dir / "file/sub", kernel.paths()); }),
            "erro de E/S: Not a directory (os error 20)");
  EXPECT_EQ(test::error_of([&] { check_destination(std::string("/dev/vda"), dir / "file/sub", kernel.paths()); }),
            "erro de E/S: Not a directory (os error 20)");
}

TEST(CheckDestination, AnUnreadableMountTablePasses) {
  test::TempDir dir;
  check_destination(std::string("/dev/sdzz"), dir / "d", DestinationPaths{dir / "none", dir / "no-mounts"});
  EXPECT_TRUE(fs::is_directory(dir / "d"));
}

TEST(FreeSpace, NearestExistingParent) {
  test::TempDir dir;
  struct statvfs v;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &v), 0);
  auto here = free_space(dir.path());
  ASSERT_TRUE(here);
  // Other writers may change the count a little between the two calls.
  const uint64_t expected = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  auto near = [&](std::optional<uint64_t> got) {
    return got && (*got > expected ? *got - expected : expected - *got) < (64u << 20);
  };
  EXPECT_TRUE(near(here));
  EXPECT_TRUE(near(free_space(dir / "not/yet/made")));
  EXPECT_EQ(free_space("zelto-missing-a/zelto-missing-b"), std::nullopt);
  EXPECT_EQ(free_space(std::string("/tmp/a\0b", 8)), std::nullopt);
  EXPECT_TRUE(free_space("/"));
  // A file system without blocks (/proc: statvfs gives 0 of 0) has no room
  // to tell, not "0 free".
  struct statvfs proc;
  ASSERT_EQ(::statvfs("/proc", &proc), 0);
  ASSERT_EQ(proc.f_blocks, 0u);
  EXPECT_EQ(free_space("/proc"), std::nullopt);
  EXPECT_EQ(free_space("/proc/zelto-nao-existe/recuperados"), std::nullopt);
}

TEST(FreeSpace, SaturatesAtTheLargestCount) {
  struct Case {
    uint64_t blocks, fragment, want;
  };
  const Case cases[] = {
      {0, 4096, 0},
      {10, 4096, 40960},
      {UINT64_MAX / 4096, 4096, UINT64_MAX / 4096 * 4096},
      {UINT64_MAX / 4096 + 1, 4096, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(available_bytes(c.blocks, c.fragment), c.want) << c.blocks;
}

}  // namespace
}  // namespace zelto
