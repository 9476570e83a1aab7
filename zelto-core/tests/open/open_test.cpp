#include "open/open.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "ewf/reader.hpp"
#include "support/ewf_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MiB;

Bytes zip_header(const std::string& member, size_t total) {
  Bytes b(total, 0);
  std::memcpy(b.data(), "PK\x03\x04", 4);
  std::memcpy(b.data() + 30, member.data(), std::min(member.size(), total - 30));
  return b;
}

TEST(OpenSource, ContainerDetectionOnTheFirstBytes) {
  struct Case {
    const char* name;
    Bytes head;
    ContainerKind want;
  };
  Bytes ewf1 = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00, 1, 2};
  Bytes ewf2 = {0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00};
  Bytes late(96, 0);
  std::memcpy(late.data(), "PK\x03\x04", 4);
  std::memcpy(late.data() + 70, "container.description", 21);  // runs past byte 80
  Case cases[] = {
      {"empty", {}, ContainerKind::None},
      {"three bytes", {'P', 'K', 3}, ContainerKind::None},
      {"aff4 description member", zip_header("container.description", 96), ContainerKind::Aff4},
      {"aff4 version member", zip_header("version.txt", 60), ContainerKind::Aff4},
      {"ordinary zip", zip_header("word/document.xml", 96), ContainerKind::None},
      {"description beyond byte 80", late, ContainerKind::None},
      {"PK but only 50 bytes", zip_header("version.txt", 50), ContainerKind::None},
      {"ewf", ewf1, ContainerKind::Ewf},
      {"ex01", ewf2, ContainerKind::Ewf},
      {"ewf magic cut short", Bytes(ewf1.begin(), ewf1.begin() + 7), ContainerKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_container(c.head), c.want);
  }
}

TEST(OpenSource, PlainFilesAndErrors) {
  test::TempDir dir;
  test::write_file(dir / "empty", Bytes{});
  test::write_file(dir / "tiny", Bytes{1, 2, 3});
  EXPECT_EQ(open_source((dir / "empty").string())->size(), 0u);
  auto tiny = open_source((dir / "tiny").string());
  EXPECT_EQ(read_range(*tiny, 0, 10), (Bytes{1, 2, 3}));
  try {
    open_source((dir / "missing").string());
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.io_error()->kind, IoKind::NotFound);
  }
}

// A character device number no driver of this machine serves: opening its
// node fails (with ENXIO), so a test can tell whether the node was opened.
dev_t unserved_character_device() {
  std::ifstream in("/proc/devices");
  std::set<unsigned> taken;
  std::string line;
  while (std::getline(in, line) && line != "Block devices:") {
    unsigned major = 0;
    if (std::sscanf(line.c_str(), "%u", &major) == 1) taken.insert(major);
  }
  for (unsigned major = 511; major > 0; --major)
    if (!taken.count(major)) return makedev(major, 77);
  ADD_FAILURE() << "every character major is taken";
  return 0;
}

// What is neither an image nor a disk is refused at once, before anything
// opens it: a FIFO nobody writes to must not hold the open, and opening a
// character device is already an act (a terminal, a watchdog that arms).
TEST(OpenSource, OnlyRegularFilesAndBlockDevicesAreSources) {
  test::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder");
  const auto sock_path = dir / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  test::write_file(dir / "image", Bytes(4096, 7));
  std::filesystem::create_symlink(dir / "folder", dir / "link-to-folder");
  const auto unserved = dir / "unserved";
  ASSERT_EQ(::mknod(unserved.c_str(), S_IFCHR | 0600, unserved_character_device()), 0)
      << "this test makes a device node and runs as root (as CI does): " << std::strerror(errno);
  ASSERT_EQ(::open(unserved.c_str(), O_RDONLY | O_NONBLOCK), -1) << "a driver serves the node";

  const std::string refused = std::string("erro de E/S: ") + kNotASourceText;
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // "" when it opens
  };
  const Case cases[] = {
      {"a FIFO", fifo.string(), refused},
      {"a folder", (dir / "folder").string(), refused},
      {"a link to a folder", (dir / "link-to-folder").string(), refused},
      {"a socket", sock_path.string(), refused},
      {"a character device", "/dev/null", refused},
      {"a character device whose open fails (it is never opened)", unserved.string(), refused},
      {"the controlling terminal", "/dev/tty", refused},
      {"a regular file", (dir / "image").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = std::async(std::launch::async, [&] {
      return test::error_of([&] {
        auto src = open_source(c.path);
        EXPECT_EQ(src->size(), 4096u);
        // The descriptor reads normally: no longer non-blocking.
        const int fd = std::dynamic_pointer_cast<const FileSource>(src)->fd();
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      });
    });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the hung open go, then fail.
      const int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      pending.wait();
      ADD_FAILURE() << "the open waited";
      continue;
    }
    EXPECT_EQ(pending.get(), c.error);
  }
  ::close(sock);
}

std::string sha256_of(const Bytes& b) {
  test::TempDir dir;
  test::write_file(dir / "x", b);
  std::string out = test::run("sha256sum '" + (dir / "x").string() + "'");
  return out.substr(0, 64);
}

Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// What each file opens as, decided on its first bytes: a container is read
// through its reader or fails with that reader's error, never as raw bytes.
TEST(OpenSource, ContainersOpenThroughTheirReaders) {
  test::TempDir dir;
  const Bytes media = test::random_bytes(8 * 2048, 77);
  std::vector<Bytes> set = test::e01_set(media, 4, 3, 2);
  ASSERT_EQ(set.size(), 3u);
  test::write_file(dir / "disk.E01", set[0]);
  test::write_file(dir / "disk.E02", set[1]);
  test::write_file(dir / "disk.E03", set[2]);
  // A set whose first file holds no chunks, its later files missing.
  test::E01File head;
  head.add("volume", test::e01_volume(4, 4, 512, 16));
  head.add("next", {});
  test::write_file(dir / "cut.E01", head.bytes());
  Bytes garbage_ewf(200, 0);
  std::memcpy(garbage_ewf.data(), "EVF\x09\x0D\x0A\xFF\x00", 8);
  test::write_file(dir / "garbage.img", garbage_ewf);
  // A table of 1000 entries in a file that ends after its head.
  test::E01File cut_table;
  cut_table.add("volume", test::e01_volume(4, 4, 512, 16));
  Bytes table_head(24, 0);
  table_head[0] = 0xE8;
  table_head[1] = 0x03;
  cut_table.add("table", table_head);
  test::write_file(dir / "cut-table.E01", cut_table.bytes());
  const Bytes zip = zip_header("word/document.xml", 200);
  test::write_file(dir / "plain.zip", zip);
  const Bytes pk50 = zip_header("version.txt", 50);
  test::write_file(dir / "pk50", pk50);
  Bytes late(200, 0);
  std::memcpy(late.data(), "PK\x03\x04", 4);
  std::memcpy(late.data() + 70, "container.description", 21);
  test::write_file(dir / "late.zip", late);

  struct Case {
    const char* file;
    Bytes want;         // the bytes read, when it opens
    const char* error;  // the display text, when it fails
  } cases[] = {
      {"disk.E01", media, nullptr},
      // The name plays no part: the second file of a set is no set.
      {"disk.E02", {}, "erro de E/S: cabeçalho de volume EWF ausente"},
      {"cut.E01", {}, "erro de E/S: imagem EWF sem tabela de chunks"},
      {"garbage.img", {}, "erro de E/S: cabeçalho de volume EWF ausente"},
      // An I/O error of the reader shows its own prefix inside the outer one.
      {"cut-table.E01", {}, "erro de E/S: erro de E/S: segmento EWF truncado"},
      {"plain.zip", zip, nullptr},
      {"pk50", pk50, nullptr},
      {"late.zip", late, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    if (c.error) {
      std::string err = test::error_of([&] { open_source(path); });
      EXPECT_EQ(err, c.error);
      try {
        open_source(path);
      } catch (const CoreError& e) {
        ASSERT_NE(e.io_error(), nullptr);
        EXPECT_EQ(e.io_error()->kind, IoKind::InvalidData);
      }
      continue;
    }
    SourcePtr src = open_source(path);
    EXPECT_EQ(read_range(*src, 0, 1 << 20), c.want);
  }
  EXPECT_NE(dynamic_cast<const EwfSource*>(open_source((dir / "disk.E01").string()).get()), nullptr);
}

// What reading a path as a source reads besides it: the other segments of an
// image set, the parents of a virtual disk (as qemu-img lists the chain), the
// extent file of a VMDK. A path never opened reads only itself.
TEST(OpenSource, TheFilesReadWithAPath) {
  for (const char* tool : {"qemu-img", "python3"}) test::require_tool(tool);
  test::TempDir dir;
  const std::filesystem::path at = std::filesystem::canonical(dir.path());
  EXPECT_EQ(files_read_with((at / "nunca").string()), std::vector<std::string>{(at / "nunca").string()});

  const Bytes media = test::random_bytes(8 * 2048, 77);
  const std::vector<Bytes> set = test::e01_set(media, 4, 3, 2);
  ASSERT_EQ(set.size(), 3u);
  for (size_t i = 0; i < set.size(); ++i) test::write_file(at / ("disco.E0" + std::to_string(i + 1)), set[i]);

  test::run("cd '" + at.string() + "' && qemu-img create -q -f raw base.raw 4M && "
            "qemu-img create -q -f qcow2 -b base.raw -F raw mid.qcow2 && "
            "qemu-img create -q -f qcow2 -b mid.qcow2 -F qcow2 top.qcow2 && "
            "qemu-img convert -q -f raw -O vmdk -o subformat=monolithicFlat base.raw plano.vmdk");
  // The chain as qemu-img follows it.
  const std::string chain_json =
      test::run("qemu-img info -U --backing-chain --output=json '" + (at / "top.qcow2").string() + "'");
  std::vector<std::string> chain;
  for (const auto& image : nlohmann::json::parse(chain_json))
    chain.push_back(std::filesystem::canonical(image["filename"].get<std::string>()).string());
  ASSERT_EQ(chain.size(), 3u);

  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {(at / "disco.E01").string(),
       {(at / "disco.E01").string(), (at / "disco.E02").string(), (at / "disco.E03").string()}},
      {(at / "top.qcow2").string(), chain},
      {(at / "plano.vmdk").string(), {(at / "plano.vmdk").string(), (at / "plano-flat.vmdk").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    open_source(c.path);
    EXPECT_EQ(files_read_with(c.path), c.want);
  }
}

TEST(SourceFingerprint, HashesSizeFirstAndLastMebibyte) {
  test::require_tool("sha256sum");
  struct Case {
    const char* name;
    uint64_t size;
  };
  Case cases[] = {{"empty", 0}, {"small", 1000}, {"exactly 2 MiB", 2 * MiB}, {"2 MiB + 1", 2 * MiB + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = test::random_bytes(c.size, c.size);
    Bytes expect = le64(c.size);
    size_t first = std::min<uint64_t>(c.size, MiB);
    expect.insert(expect.end(), data.begin(), data.begin() + first);
    if (c.size > 2 * MiB) expect.insert(expect.end(), data.end() - MiB, data.end());
    MemorySource src(data);
    EXPECT_EQ(source_fingerprint(src), sha256_of(expect));
  }
}

TEST(SourceFingerprint, TheMiddleDoesNotCountAndReadErrorsGiveNone) {
  Bytes a = test::random_bytes(5 * MiB, 1);
  Bytes b = a;
  b[2 * MiB + 7] ^= 0xff;  // middle
  EXPECT_EQ(source_fingerprint(MemorySource(a)), source_fingerprint(MemorySource(b)));
  b[10] ^= 0xff;
  EXPECT_NE(source_fingerprint(MemorySource(a)), source_fingerprint(MemorySource(b)));
  test::FaultySource bad(a);
  bad.fail_range(5 * MiB - 1, 1);
  EXPECT_EQ(source_fingerprint(bad), std::nullopt);
}

}  // namespace
}  // namespace zelto
