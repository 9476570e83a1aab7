// Scans of real devices and files that fail: a file whose reads over a
// stretch answer EIO (a FUSE file system of the tests' own), the same bad
// band as a device-mapper table with an "error" target over a stretch of a
// loop device (a disk with a bad band that still answers), and a loop device whose file shrinks to nothing while the
// scan reads it (a disk unplugged, its descriptor still open).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "scan/driver.hpp"
#include "scan/known_files.hpp"
#include "source/byte_source.hpp"
#include "source/spread.hpp"
#include "support/carve_builders.hpp"
#include "support/loop_device.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MiB;
const std::function<bool()> kFailingDiskNever = [] { return false; };

// A resume point that skips the partition tables: the source is carved whole.
Checkpoint whole(uint64_t size) {
  Checkpoint cp;
  cp.layout = DiskLayout{};
  cp.layout->size = size;
  cp.layout->table = "none";
  return cp;
}

struct Disk {
  Bytes data;
  std::vector<uint64_t> pngs;
  uint64_t png_len = 0;
};

// Zeros with a PNG at each offset.
Disk disk_with_pngs(uint64_t size, const std::vector<uint64_t>& at) {
  Disk d{Bytes(size, 0), at, 0};
  const Bytes png = test::png_file(400);
  d.png_len = png.size();
  for (uint64_t a : at) std::copy(png.begin(), png.end(), d.data.begin() + static_cast<std::ptrdiff_t>(a));
  return d;
}

std::vector<uint64_t> failing_disk_starts_of(const std::vector<Found>& files) {
  std::vector<uint64_t> out;
  for (const Found& f : files) out.push_back(first_offset(f).value_or(UINT64_MAX));
  return out;
}

// A command's exit status and output, without failing the test.
std::pair<int, std::string> shell(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "cannot run " + command};
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  return {pclose(p), out};
}

// A device-mapper device made from a table, removed at destruction.
class DmDevice {
 public:
  DmDevice(std::string name, const std::string& table) : name_(std::move(name)) {
    if (!test::have_tool("dmsetup")) {
      why_ = "dmsetup is missing";
      return;
    }
    auto [rc, out] = shell("printf '" + table + "' | dmsetup create " + name_);
    if (rc != 0) {
      why_ = "the machine cannot make a device-mapper device (dmsetup create: " + out + ")";
      return;
    }
    created_ = true;
    shell("dmsetup mknodes " + name_);
  }
  ~DmDevice() {
    if (created_) shell("dmsetup remove " + name_);
  }
  bool created() const { return created_; }
  const std::string& why() const { return why_; }
  std::string path() const { return "/dev/mapper/" + name_; }

 private:
  std::string name_;
  std::string why_;
  bool created_ = false;
};

// The tests' own FUSE file system serving `backing` as mount/disk.img, whose
// reads over [start, start + len) answer EIO; unmounted at destruction.
class EioFile {
 public:
  EioFile(const std::filesystem::path& backing, uint64_t start, uint64_t len, const std::filesystem::path& mount)
      : mount_(mount) {
    std::filesystem::create_directories(mount);
    const std::string program = (test::build_dir() / "zelto-core/tests/zelto-eio-fs").string();
    const std::string log = (mount.parent_path() / "eio-fs.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
      const std::string a = std::to_string(start), b = std::to_string(len);
      ::execl(program.c_str(), program.c_str(), backing.c_str(), a.c_str(), b.c_str(), mount.c_str(), nullptr);
      _exit(127);
    }
    // Mounted once the file shows with the backing file's size.
    const uint64_t want = std::filesystem::file_size(backing);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      if (std::filesystem::file_size(path(), ec) == want && !ec) {
        mounted_ = true;
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!mounted_) why_ = test::read_text(log);
  }
  ~EioFile() {
    if (mounted_) shell("fusermount3 -u " + test::shell_quoted(mount_));
    if (pid_ > 0) {
      if (!mounted_) ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string path() const { return (mount_ / "disk.img").string(); }

 private:
  std::filesystem::path mount_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string why_;
};

// What a scan of a disk with a bad band that still answers must give: done,
// the band reported exactly, the files beside it found.
void expect_carved_around(const SourcePtr& src, const Disk& disk, uint64_t band, uint64_t band_len) {
  ASSERT_EQ(src->size(), disk.data.size());
  test::RecordingSink sink;
  EXPECT_EQ(run_scan(src, ScanOptions{}, whole(disk.data.size()), {}, kFailingDiskNever, sink), std::nullopt);
  EXPECT_EQ(sink.warnings,
            (std::vector<std::string>{"Um trecho do disco não pôde ser lido (" + std::to_string(band_len) +
                                      " bytes a partir da posição " + std::to_string(band) +
                                      ") e ficou fora da busca por assinatura; arquivos gravados nele podem não "
                                      "aparecer."}));
  EXPECT_EQ(failing_disk_starts_of(sink.found), disk.pngs);
}

constexpr uint64_t kFailingSize = 64 * MiB;
constexpr uint64_t kBand = 20 * MiB + 12 * 1024, kBandLen = MiB + 20 * 1024;
Disk banded_disk() {
  return disk_with_pngs(kFailingSize, {MiB, kBand - 4096, kBand + kBandLen, kBand + 2 * MiB, 60 * MiB});
}

// A file whose reads over the band answer EIO, served by the tests' own FUSE
// file system: the same disk as below, read around on every machine.
TEST(FailingDisk, AFileThatAnswersEioOverAStretchIsCarvedAround) {
  test::require_tool("fusermount3");
  const Disk disk = banded_disk();
  test::TempDir dir;
  test::write_file(dir / "disk.img", disk.data);
  const EioFile file(dir / "disk.img", kBand, kBandLen, dir / "mnt");
  ASSERT_TRUE(file.mounted()) << file.why();
  Bytes probe(512);
  EXPECT_EQ(test::error_of([&] { read_full(*open_file_source(file.path()), kBand + 512, probe); }),
            test::error_of([] { throw CoreError::os(EIO); }));
  expect_carved_around(open_file_source(file.path()), disk, kBand, kBandLen);
}

// A disk with a bad band that still answers: the scan ends done, the band is
// reported exactly and the files beside it are found. The band is whole pages
// of 4 KiB: buffered reads of a block device fail page by page.
TEST(FailingDisk, AnErrorTargetIsCarvedAround) {
  constexpr uint64_t kSize = kFailingSize;
  const Disk disk = banded_disk();
  test::TempDir dir;
  test::write_file(dir / "disk.img", disk.data);
  const test::LoopDevice loop(dir / "disk.img");
  if (!loop.attached()) GTEST_SKIP() << loop.why();
  const uint64_t b = kBand / 512, l = kBandLen / 512, n = kSize / 512;
  const std::string table = "0 " + std::to_string(b) + " linear " + loop.path() + " 0\\n" + std::to_string(b) + " " +
                            std::to_string(l) + " error\\n" + std::to_string(b + l) + " " + std::to_string(n - b - l) +
                            " linear " + loop.path() + " " + std::to_string(b + l) + "\\n";
  const DmDevice dm("zelto-teste-" + std::to_string(::getpid()), table);
  if (!dm.created()) GTEST_SKIP() << dm.why();

  expect_carved_around(open_file_source(dm.path()), disk, kBand, kBandLen);
}

// A disk unplugged in the middle of carving: the device's size drops to 0
// and its reads answer nothing. The scan stops with a resume point at the
// first window it took after the disk went; once the disk is back, resuming
// finds the rest. The stop check is asked before each 8 MiB window and the
// disk goes before the third, at 16 MiB: that is where carving resumes,
// whether the windows are read one at a time or side by side (a window read
// ahead before the unplug had its files sized by reads that may have come
// after it, so it is carved again).
// A loop device's file cut to nothing reads as zeros until the device learns
// its new size: a real disk pulled out answers with errors instead. The gate
// makes the cut and the refresh one step as the readers see it, so that a
// window read beside the unplug sees the disk either whole or gone.
class UnplugGate final : public ByteSource {
 public:
  explicit UnplugGate(SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override {
    std::shared_lock lk(m_);
    return inner_->size();
  }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    std::shared_lock lk(m_);
    return inner_->read_at(offset, out);
  }
  bool gone() const override {
    std::shared_lock lk(m_);
    return inner_->gone();
  }
  void unplug(const std::function<void()>& cut) const {
    std::unique_lock lk(m_);
    cut();
  }

 private:
  SourcePtr inner_;
  mutable std::shared_mutex m_;
};

TEST(FailingDisk, AnUnpluggedDiskIsAResumePoint) {
  constexpr uint64_t kSize = 64 * MiB;
  const Disk disk = disk_with_pngs(kSize, {MiB, 9 * MiB, 17 * MiB, 30 * MiB, 60 * MiB});
  test::TempDir dir;
  const auto img = dir / "disk.img";
  for (const bool one_window : {true, false}) {
    SCOPED_TRACE(one_window ? "one window at a time" : "windows side by side");
    test::write_file(img, disk.data);
    const test::LoopDevice loop(img);
    if (!loop.attached()) GTEST_SKIP() << loop.why();
    const auto gate = std::make_shared<const UnplugGate>(open_file_source(loop.path()));
    const SourcePtr src = gate;
    if (one_window) set_spread_helpers(0);

    int asked = 0;
    const std::function<bool()> unplug = [&] {
      if (++asked == 3) {
        gate->unplug([&] {
          std::filesystem::resize_file(img, 0);
          loop.refresh_size();
        });
      }
      return false;
    };
    test::RecordingSink sink;
    std::optional<Checkpoint> out = run_scan(src, ScanOptions{}, whole(kSize), {}, unplug, sink);
    set_spread_helpers(~0u);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->io_lost);
    ASSERT_EQ(out->ranges.size(), 1u);
    const uint64_t resume = out->ranges[0].next;
    EXPECT_EQ(resume, 16 * MiB);
    EXPECT_EQ(out->ranges, (std::vector<RangeState>{{0, kSize, resume}}));
    EXPECT_TRUE(sink.warnings.empty());
    std::vector<uint64_t> before;
    for (const uint64_t at : disk.pngs)
      if (at < resume) before.push_back(at);
    EXPECT_EQ(failing_disk_starts_of(sink.found), before);

    // Plugged in again.
    test::write_file(img, disk.data);
    loop.refresh_size();
    out->io_lost = false;
    EXPECT_EQ(run_scan(src, ScanOptions{}, out, sink.found, kFailingDiskNever, sink), std::nullopt);
    EXPECT_EQ(failing_disk_starts_of(sink.found), disk.pngs);
    EXPECT_TRUE(sink.warnings.empty());
  }
}

}  // namespace
}  // namespace zelto
