// Images written by qemu-img and qemu-io, read through open_source and
// compared with what `qemu-img convert -O raw` makes of them, with qcowinfo,
// vmdkinfo and vhdiinfo for size and kind, and with the texts of broken
// chains.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "open/open.hpp"
#include "support/tools.hpp"
#include "vdisk/mod.hpp"
#include "vdisk/vhd.hpp"
#include "vdisk/vhdx.hpp"
#include "vdisk/vmdk.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;


// The folder of images made by make_images.sh, with sums.txt.
const fs::path& vdisk_tools_images() {
  static const fs::path dir = test::cached_fixture(
      "vdisk-qemu", {"zelto-core/tests/vdisk/make_images.sh"}, [](const fs::path& tmp, const fs::path& out) {
        test::require_tool("qemu-img");
        test::require_tool("qemu-io");
        fs::create_directories(out);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/vdisk/make_images.sh") + " " + test::shell_quoted(out) + " >" +
                  test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return dir;
}

std::map<std::string, std::string> oracle_sums() {
  std::map<std::string, std::string> sums;
  std::ifstream in(vdisk_tools_images() / "sums.txt");
  std::string name, sum;
  while (in >> name >> sum) sums[name] = sum;
  return sums;
}

// The bytes land in one buffer kept for the whole program, valid until the
// next call: a fresh buffer of 16 MiB is mapped, faulted in and zeroed anew
// every time under the sanitizers. What a short read leaves reads as zeros,
// as in a fresh buffer.
const Bytes& vdisk_tools_read_all(const ByteSource& src, uint64_t piece = MiB) {
  static Bytes all;
  all.resize(src.size());
  for (uint64_t off = 0; off < all.size(); off += piece) {
    const uint64_t n = std::min<uint64_t>(piece, all.size() - off);
    const size_t got = read_full(src, off, std::span(all.data() + off, n));
    EXPECT_EQ(got, n) << off;
    std::fill(all.begin() + static_cast<std::ptrdiff_t>(off + got), all.begin() + static_cast<std::ptrdiff_t>(off + n),
              uint8_t{0});
  }
  return all;
}

// The number in a "... (N bytes)" line of an info tool's output.
uint64_t media_bytes(const std::string& info) {
  const size_t at = info.find("Media size");
  const size_t open = info.find('(', at);
  return at == std::string::npos || open == std::string::npos ? 0 : std::stoull(info.substr(open + 1));
}

struct Image {
  const char* name;
  ImageKind kind;
};

class QemuImage : public ::testing::TestWithParam<Image> {};

TEST_P(QemuImage, ReadsAsQemuConvertsIt) {
  const Image& img = GetParam();
  const fs::path path = vdisk_tools_images() / img.name;
  SourcePtr src = open_source(path.string());
  const auto* full = dynamic_cast<const FullReadSource*>(src.get());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->kind(), img.kind);
  ASSERT_EQ(src->size(), 16 * MiB);
  const Bytes& all = vdisk_tools_read_all(*src);
  EXPECT_EQ(test::sha256_hex(all), oracle_sums()[img.name]);
  // The field's own readers agree on the size.
  const bool qcow = img.kind == ImageKind::Qcow2;
  // qcowinfo (2020) refuses images with zstd clusters: it has nothing to say.
  if (std::string(img.name) != "zstd.qcow2") {
    const std::string info = test::run(std::string(qcow ? "qcowinfo " : "vmdkinfo ") + test::shell_quoted(path) + " 2>&1");
    EXPECT_EQ(media_bytes(info), src->size()) << info;
  }
  // Reads of every size at every kind of boundary answer the same bytes as
  // the sequential pass: cluster and grain ends, table reaches, the end.
  // One buffer for every read: a reader that leaves bytes unwritten shows
  // the previous read's bytes there, not zeros that may pass for a hole.
  Bytes got(3 * MiB + 1);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    uint64_t off = rng() % all.size();
    if (i % 3 == 0) off = (off & ~uint64_t{0xFFFF}) - std::min<uint64_t>(off & ~uint64_t{0xFFFF}, rng() % 9);
    const size_t len = 1 + rng() % (i % 2 ? 3 * MiB : 70000);
    const size_t n = read_full(*src, off, std::span(got).first(len));
    ASSERT_EQ(n, std::min<uint64_t>(len, all.size() - off));
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), all.begin() + static_cast<std::ptrdiff_t>(off)))
        << off << "+" << len;
  }
  Bytes tail(100);
  EXPECT_EQ(src->read_at(all.size() - 1, tail), 1u);
  EXPECT_EQ(src->read_at(all.size(), tail), 0u);
}

const Image kImages[] = {
    {"v3.qcow2", ImageKind::Qcow2},     {"v2.qcow2", ImageKind::Qcow2},       {"zlib.qcow2", ImageKind::Qcow2},
    {"zstd.qcow2", ImageKind::Qcow2},   {"top.qcow2", ImageKind::Qcow2},      {"mid.qcow2", ImageKind::Qcow2},
    {"rawback.qcow2", ImageKind::Qcow2}, {"sparse.vmdk", ImageKind::Vmdk},    {"stream.vmdk", ImageKind::Vmdk},
    {"flat.vmdk", ImageKind::Vmdk},     {"split.vmdk", ImageKind::Vmdk},      {"vchild.vmdk", ImageKind::Vmdk},
};
INSTANTIATE_TEST_SUITE_P(Qemu, QemuImage, ::testing::ValuesIn(kImages), [](const auto& info) {
  std::string n = info.param.name;
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
});

// Where each kind of image holds data as its reader tells it (next_data),
// against `qemu-img map`: from the start or the middle of an extent qemu maps
// as data the data is right there; from one it maps as holding none, the data
// resumes at the next data extent (or nothing more is there). VHDX, which
// qemu maps as data throughout, is held to the places the bytes were written.
TEST(QemuImages, HolesAreWhereQemuMapsThem) {
  test::require_tool("qemu-img");
  test::require_tool("qemu-io");
  test::TempDir dir;
  const std::string d = test::shell_quoted(dir.path());
  test::run("cd " + d + " && truncate -s 64M src.raw && printf hello | dd of=src.raw bs=1 seek=8388708 " +
            "conv=notrunc status=none && printf x | dd of=src.raw bs=1 seek=41943040 conv=notrunc status=none && " +
            "qemu-img convert -f raw -O qcow2 src.raw a.qcow2 && " +
            "qemu-img create -q -f qcow2 -b a.qcow2 -F qcow2 child.qcow2 && " +
            "qemu-io -f qcow2 -c 'write -P 0x5a 20M 64k' -c 'write -z 8M 64k' child.qcow2 >/dev/null && " +
            "qemu-img convert -f raw -O vmdk src.raw a.vmdk && " +
            "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw stream.vmdk && " +
            "qemu-img convert -f raw -O vpc src.raw a.vhd && " +
            "qemu-img convert -f raw -O vhdx -o block_size=1M src.raw a.vhdx");
  for (const char* name : {"a.qcow2", "child.qcow2", "a.vmdk", "stream.vmdk", "a.vhd"}) {
    SCOPED_TRACE(name);
    const SourcePtr src = open_source((dir / name).string());
    const auto map = nlohmann::json::parse(test::run("qemu-img map --output=json " + test::shell_quoted(dir / name)));
    ASSERT_GE(map.size(), 3u) << map.dump();
    for (size_t i = 0; i < map.size(); ++i) {
      const uint64_t start = map[i]["start"], length = map[i]["length"];
      uint64_t resume = src->size();
      for (size_t k = i; k < map.size(); ++k)
        if (map[k]["data"].get<bool>()) {
          resume = std::max<uint64_t>(start, map[k]["start"]);
          break;
        }
      for (const uint64_t at : {start, start + length / 2}) {
        SCOPED_TRACE(at);
        const uint64_t next = src->next_data(at);
        if (map[i]["data"].get<bool>()) EXPECT_EQ(next, at);
        else if (resume >= src->size()) EXPECT_GE(next, src->size());
        else EXPECT_EQ(next, resume);
      }
    }
  }
  const SourcePtr vhdx = open_source((dir / "a.vhdx").string());
  EXPECT_EQ(vhdx->next_data(0), 8 * MiB);
  EXPECT_EQ(vhdx->next_data(8 * MiB + 200), 8 * MiB + 200);
  EXPECT_EQ(vhdx->next_data(9 * MiB), 40 * MiB);
  EXPECT_GE(vhdx->next_data(41 * MiB), vhdx->size());
}

TEST(QemuImages, QcowinfoSeesTheVersionsWeRead) {
  EXPECT_NE(test::run("qcowinfo " + test::shell_quoted(vdisk_tools_images() / "v2.qcow2")).find("Format version\t\t: 2"), std::string::npos);
  EXPECT_NE(test::run("qcowinfo " + test::shell_quoted(vdisk_tools_images() / "v3.qcow2")).find("Format version\t\t: 3"), std::string::npos);
  EXPECT_NE(test::run("vmdkinfo " + test::shell_quoted(vdisk_tools_images() / "stream.vmdk")).find("Stream optimized"), std::string::npos);
}

// Copies the named images of the fixture into a fresh folder.
void copy_images(const test::TempDir& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) fs::copy_file(vdisk_tools_images() / n, dir / n);
}

// Replaces `from` by `to` (same length) everywhere in a file.
void patch_text(const fs::path& p, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  Bytes b = test::read_file(p);
  std::string s(b.begin(), b.end());
  size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  for (; at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, from.size(), to);
  test::write_file(p, Bytes(s.begin(), s.end()));
}

std::string vdisk_tools_open_error(const fs::path& p) { return test::error_of([&] { open_source(p.string()); }); }

TEST(QemuImages, VmdkChildChecksItsParentsContentId) {
  test::TempDir dir;
  copy_images(dir, {"vbase.vmdk", "vchild.vmdk"});
  const std::string base = (dir / "vbase.vmdk").string(), child = (dir / "vchild.vmdk").string();
  // Known content identifiers with letters in them.
  // qemu writes the identifier without leading zeros: the patches keep its length.
  const std::string cid = *vmdk_descriptor_value(*read_embedded_descriptor(base), "CID");
  ASSERT_GE(cid.size(), 2u);
  const std::string lower = std::string("abcdef12").substr(0, cid.size() - 1) + "7";
  std::string upper = lower;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string digit = upper;
  digit.back() = '8';
  patch_text(base, "\nCID=" + cid, "\nCID=" + lower);
  patch_text(child, "parentCID=" + cid, "parentCID=" + upper);
  EXPECT_EQ(vdisk_tools_open_error(child), "");  // letter case alone: the same parent
  patch_text(child, "parentCID=" + upper, "parentCID=" + digit);
  EXPECT_EQ(vdisk_tools_open_error(child), "erro de E/S: VMDK " + child + ": o pai " + base + " foi alterado depois do filho (CID " +
                                   lower + " em vez de " + digit + "); os dados do filho não valem mais");
}

TEST(QemuImages, RealImagesOfKindsNotReadFailWithTheirTexts) {
  test::TempDir dir;
  test::run("qemu-img create -q -f qcow " + test::shell_quoted(dir / "v1.qcow") + " 1M");
  // qemu-img times its key derivation by the thread's CPU clock and gives up
  // ("Unable to get accurate CPU usage") when a busy machine shows it no
  // time at all: a few tries.
  test::run("for try in 1 2 3 4 5; do qemu-img create -q -f qcow2 --object secret,id=s0,data=segredo "
            "-o encrypt.format=luks,encrypt.key-secret=s0 " +
            test::shell_quoted(dir / "luks.qcow2") + " 1M && exit 0; sleep 0.2; done; exit 1");
  EXPECT_EQ(vdisk_tools_open_error(dir / "v1.qcow"), "erro de E/S: QCOW2 " + (dir / "v1.qcow").string() +
                                             ": versão QCOW 1 não suportada");
  EXPECT_EQ(vdisk_tools_open_error(dir / "luks.qcow2"),
            "erro de E/S: QCOW2 " + (dir / "luks.qcow2").string() +
                ": imagem QCOW2 cifrada (LUKS) não é suportada; abra o volume LUKS depois de convertê-la");
  // A stream-optimized file cut to 1535 bytes.
  fs::copy_file(vdisk_tools_images() / "stream.vmdk", dir / "cut.vmdk");
  fs::resize_file(dir / "cut.vmdk", 1535);
  EXPECT_EQ(vdisk_tools_open_error(dir / "cut.vmdk"), "erro de E/S: VMDK " + (dir / "cut.vmdk").string() + ": VMDK truncado");
}

TEST(QemuImages, ChainsEndAtSixteenParents) {
  test::TempDir dir;
  auto level = [&](int i) { return dir / ("l" + std::to_string(i) + ".qcow2"); };
  test::run("qemu-img create -q -f qcow2 " + test::shell_quoted(level(0)) + " 1M");
  test::run("qemu-io -f qcow2 -c 'write -P 0x5a 0 4k' " + test::shell_quoted(level(0)) + " >/dev/null");
  for (int i = 1; i <= 17; ++i)
    test::run("qemu-img create -q -f qcow2 -u -b l" + std::to_string(i - 1) + ".qcow2 -F qcow2 " + test::shell_quoted(level(i)) + " 1M");
  // Sixteen parents below the opened image: read through all of them.
  SourcePtr ok = open_source(level(16).string());
  Bytes b(4096);
  ASSERT_EQ(read_full(*ok, 0, b), b.size());
  EXPECT_EQ(b, Bytes(4096, 0x5a));
  // Seventeen: the chain text, behind every level's context.
  const std::string err = vdisk_tools_open_error(level(17));
  EXPECT_EQ(err.rfind("erro de E/S: QCOW2 " + level(17).string() + ": QCOW2 " + level(16).string() + ": ", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(": cadeia de discos pai longa demais ou circular")) << err;
  // An image that is its own parent ends the same way.
  test::run("qemu-img create -q -f qcow2 -u -b self.qcow2 -F qcow2 " + test::shell_quoted(dir / "self.qcow2") + " 1M");
  EXPECT_TRUE(vdisk_tools_open_error(dir / "self.qcow2").ends_with(": cadeia de discos pai longa demais ou circular"));
}

TEST(QemuImages, MissingParentNamesWhereItWasSought) {
  test::TempDir dir;
  copy_images(dir, {"top.qcow2"});
  EXPECT_EQ(vdisk_tools_open_error(dir / "top.qcow2"), "erro de E/S: QCOW2 " + (dir / "top.qcow2").string() +
                                               ": disco pai não encontrado (procurado: " + (dir / "mid.qcow2").string() +
                                               ")");
}

// Parents and extents are taken only from regular files in the image's own
// folder or below it.
TEST(QemuImages, ParentsAndExtentsStayNearTheImage) {
  test::TempDir dir;
  const fs::path home = dir / "a/b/c/d";
  fs::create_directories(home);
  fs::create_directories(dir / "far");
  // An absolute backing name outside the reach, with a file of the same name
  // beside the child: the one beside the child is read.
  test::run("qemu-img create -q -f qcow2 " + test::shell_quoted(dir / "far/base.qcow2") + " 1M");
  test::run("qemu-io -f qcow2 -c 'write -P 0x01 0 4k' " + test::shell_quoted(dir / "far/base.qcow2") + " >/dev/null");
  test::run("qemu-img create -q -f qcow2 " + test::shell_quoted(home / "base.qcow2") + " 1M");
  test::run("qemu-io -f qcow2 -c 'write -P 0x02 0 4k' " + test::shell_quoted(home / "base.qcow2") + " >/dev/null");
  test::run("qemu-img create -q -f qcow2 -u -b " + test::shell_quoted(dir / "far/base.qcow2") + " -F qcow2 " + test::shell_quoted(home / "child.qcow2") + " 1M");
  {
    SourcePtr src = open_source((home / "child.qcow2").string());
    Bytes b(4096);
    ASSERT_EQ(read_full(*src, 0, b), b.size());
    EXPECT_EQ(b, Bytes(4096, 0x02));
  }
  // Without it, the parent found elsewhere is named and refused.
  fs::remove(home / "base.qcow2");
  EXPECT_EQ(vdisk_tools_open_error(home / "child.qcow2"),
            "erro de E/S: QCOW2 " + (home / "child.qcow2").string() + ": disco pai " +
                (dir / "far/base.qcow2").string() + " recusado: fica fora da pasta da imagem (" +
                fs::canonical(home).string() + ")");
  // Flat extents: a device, a path climbing out, a link to a file elsewhere,
  // a file one folder up.
  test::write_file(dir / "a/x", Bytes(MiB, 7));
  fs::create_symlink(dir / "a/x", home / "link.raw");
  test::write_file(dir / "a/b/c/up.raw", Bytes(MiB, 9));
  fs::create_directories(home / "sub");
  test::write_file(home / "sub/inside.raw", Bytes(MiB, 9));
  fs::create_symlink(home / "sub/inside.raw", home / "inner-link.raw");
  const std::string outside = ": fica fora da pasta da imagem (" + fs::canonical(home).string() + ")";
  struct Case {
    const char* name;
    std::string extent;
    std::string error;
  };
  const Case cases[] = {
      {"device", "/dev/zero", "extensão VMDK /dev/zero recusada: não é um arquivo comum"},
      {"climbing out", "../../../x", "extensão VMDK ../../../x recusada" + outside},
      {"link elsewhere", "link.raw", "extensão VMDK link.raw recusada" + outside},
      {"one folder up", "../up.raw", "extensão VMDK ../up.raw recusada" + outside},
      {"the host's files", "/etc/hostname", "extensão VMDK /etc/hostname recusada" + outside},
      {"in a folder below", "sub/inside.raw", ""},
      {"a link to a file below", "inner-link.raw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path desc = home / "flat.vmdk";
    test::write_text(desc, "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                           "RW 2048 FLAT \"" + c.extent + "\" 0\n");
    const std::string err = vdisk_tools_open_error(desc);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "erro de E/S: VMDK " + desc.string() + ": " + c.error);
    }
  }
}

// A split image made by qemu-img whose descriptor is edited to name a file of
// the host (the host's secrets must never reach the evidence), and the same
// image missing its data file (the examiner is told which file).
TEST(QemuImages, AnEditedDescriptorCannotReachTheHostsFiles) {
  // A case folder one level below a top folder, as /root/caso or /srv/caso:
  // two folders above it is the whole machine.
  char tmpl[] = "/tmp/zelto-caso-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path folder = tmpl;
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{folder};
  const fs::path desc = folder / "disco.vmdk";
  test::run("qemu-img create -q -f vmdk -o subformat=monolithicFlat " + test::shell_quoted(desc) + " 1M");
  test::run("qemu-io -f vmdk -c 'write -P 0x33 0 64k' " + test::shell_quoted(desc) + " >/dev/null");
  const fs::path flat = folder / "disco-flat.vmdk";
  ASSERT_TRUE(fs::exists(flat)) << "qemu-img names the data file of a monolithicFlat image after the descriptor";
  {
    SourcePtr src = open_source(desc.string());
    Bytes b(64 * 1024);
    ASSERT_EQ(read_full(*src, 0, b), b.size());
    EXPECT_EQ(b, Bytes(64 * 1024, 0x33));
  }
  const std::string text = test::read_text(desc);
  const std::string quoted = "\"disco-flat.vmdk\"";
  const size_t at = text.find(quoted);
  ASSERT_NE(at, std::string::npos) << text;
  for (const std::string host_file : {"/etc/hostname", "../../../../../../../../../../../../../../etc/hostname"}) {
    SCOPED_TRACE(host_file);
    std::string edited = text;
    edited.replace(at, quoted.size(), "\"" + host_file + "\"");
    test::write_text(desc, edited);
    EXPECT_EQ(vdisk_tools_open_error(desc), "erro de E/S: VMDK " + desc.string() + ": extensão VMDK " + host_file +
                                                " recusada: fica fora da pasta da imagem (" +
                                                fs::canonical(desc.parent_path()).string() + ")");
  }
  test::write_text(desc, text);
  fs::remove(flat);
  EXPECT_EQ(vdisk_tools_open_error(desc), "erro de E/S: VMDK " + desc.string() + ": arquivo de extensão " +
                                              flat.string() + " ausente: No such file or directory (os error 2)");
}

TEST(QemuImages, EightThreadsReadWhatOneReads) {
  // The threads' buffers are kept from one image to the next (zeroed again
  // for each): fresh ones would be mapped and faulted in each time.
  std::vector<Bytes> got(8);
  for (const char* name : {"zlib.qcow2", "zstd.qcow2", "stream.vmdk"}) {
    SCOPED_TRACE(name);
    SourcePtr src = open_source((vdisk_tools_images() / name).string());
    const Bytes& want = vdisk_tools_read_all(*src);
    for (Bytes& g : got) g.assign(want.size(), 0);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < got.size(); ++t)
      pool.emplace_back([&, t] {
        // Every thread reads everything, in pieces of its own size and
        // order, so that they fight over the one cached unit.
        const uint64_t piece = 4096 * (t + 1) + 512 * t;
        const uint64_t count = (want.size() + piece - 1) / piece;
        for (uint64_t k = 0; k < count; ++k) {
          const uint64_t off = ((k + t * count / 8) % count) * piece;
          const uint64_t n = std::min<uint64_t>(piece, want.size() - off);
          try {
            read_full(*src, off, std::span(got[t].data() + off, n));
          } catch (const CoreError&) {
          }
        }
      });
    for (auto& th : pool) th.join();
    for (size_t t = 0; t < got.size(); ++t) EXPECT_TRUE(got[t] == want) << "thread " << t;
  }
}

// The folder of VHD and VHDX images made by make_vhd_images.sh.
const fs::path& vhd_images() {
  static const fs::path dir = test::cached_fixture(
      "vdisk-vhd", {"zelto-core/tests/vdisk/make_vhd_images.sh", "zelto-core/tests/vdisk/make_vhd_children.py"}, [](const fs::path& tmp, const fs::path& out) {
        test::require_tool("qemu-img");
        fs::create_directories(out);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/vdisk/make_vhd_images.sh") + " " + test::shell_quoted(out) +
                  " >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return dir;
}

struct Oracle {
  uint64_t size = 0;
  std::string sha;
};

std::map<std::string, Oracle> vhd_oracle(const char* file = "sums.txt") {
  std::map<std::string, Oracle> sums;
  std::ifstream in(vhd_images() / file);
  std::string name, sum;
  uint64_t size = 0;
  while (in >> name >> size >> sum) sums[name] = Oracle{size, sum};
  return sums;
}

// The value after "label" and its tabs and colon on a line of vhdiinfo's output.
std::string info_field(const std::string& info, const std::string& label) {
  const size_t at = info.find("\t" + label);
  if (at == std::string::npos) return "";
  const size_t colon = info.find(": ", at);
  const size_t end = info.find('\n', colon);
  return colon == std::string::npos ? "" : info.substr(colon + 2, end - colon - 2);
}

class QemuVhdImage : public ::testing::TestWithParam<const char*> {};

TEST_P(QemuVhdImage, ReadsAsQemuConvertsIt) {
  const std::string name = GetParam();
  const fs::path path = vhd_images() / name;
  const bool vhdx = name.ends_with(".vhdx");
  SourcePtr src = open_source(path.string());
  const auto* full = dynamic_cast<const FullReadSource*>(src.get());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->kind(), vhdx ? ImageKind::Vhdx : ImageKind::Vhd);
  const Oracle want = vhd_oracle()[name];
  // A dynamic VHD's size is the 16 MiB rounded up by the geometry rule.
  ASSERT_EQ(src->size(), want.size);
  ASSERT_GE(src->size(), 16 * MiB);
  const Bytes& all = vdisk_tools_read_all(*src);
  EXPECT_EQ(test::sha256_hex(all), want.sha);
  // What qemu-img was given, read once for every image made from it.
  static const Bytes source = test::read_file(vhd_images() / "src.raw");
  EXPECT_TRUE(std::equal(source.begin(), source.end(), all.begin()));
  // libvhdi's reader agrees on kind, size and sector size.
  const std::string info = test::run("vhdiinfo " + test::shell_quoted(path) + " 2>&1");
  EXPECT_EQ(info_field(info, "Format"), vhdx ? "VHDX (version 2)" : "VHD (version 1)") << info;
  EXPECT_EQ(media_bytes(info), src->size()) << info;
  EXPECT_EQ(info_field(info, "Bytes per sector"), "512 bytes") << info;
  EXPECT_EQ(info_field(info, "Disk type"), name.find("fixed") != std::string::npos ? "Fixed" : "Dynamic") << info;
  // Reads of every size across block edges answer what the sequential pass did.
  Bytes got(3 * MiB + 1);
  std::mt19937_64 rng(45);
  for (int i = 0; i < 200; ++i) {
    uint64_t off = rng() % all.size();
    if (i % 3 == 0) off = (off & ~(MiB - 1)) - std::min<uint64_t>(off & ~(MiB - 1), rng() % 700);
    const size_t len = 1 + rng() % (i % 2 ? 3 * MiB : 70000);
    const size_t n = read_full(*src, off, std::span(got).first(len));
    ASSERT_EQ(n, std::min<uint64_t>(len, all.size() - off));
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                           all.begin() + static_cast<std::ptrdiff_t>(off)))
        << off << "+" << len;
  }
}

const char* const kVhdImages[] = {
    "dyn.vhd",           "fixed.vhd",         "b1M-fixed-zon.vhdx",    "b1M-fixed-zoff.vhdx",
    "b1M-dynamic-zon.vhdx",  "b1M-dynamic-zoff.vhdx",  "b32M-fixed-zon.vhdx",   "b32M-fixed-zoff.vhdx",
    "b32M-dynamic-zon.vhdx", "b32M-dynamic-zoff.vhdx", "b256M-fixed-zon.vhdx",  "b256M-fixed-zoff.vhdx",
    "b256M-dynamic-zon.vhdx", "b256M-dynamic-zoff.vhdx",
};
INSTANTIATE_TEST_SUITE_P(Qemu, QemuVhdImage, ::testing::ValuesIn(kVhdImages), [](const auto& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '.', '_');
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

// Differencing children written from the formats' layouts by
// make_vhd_children.py over qemu-img's parents; vhdiinfo accepts each.
class VhdChild : public ::testing::TestWithParam<const char*> {};

TEST_P(VhdChild, ReadsItsOwnSectorsAndTheParentsElsewhere) {
  const std::string name = GetParam();
  const fs::path path = vhd_images() / name;
  const bool vhdx = name.ends_with(".vhdx");
  SourcePtr src = open_source(path.string());
  const auto* full = dynamic_cast<const FullReadSource*>(src.get());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->kind(), vhdx ? ImageKind::Vhdx : ImageKind::Vhd);
  const Oracle want = vhd_oracle("children.txt")[name];
  ASSERT_EQ(src->size(), want.size);
  const Bytes& all = vdisk_tools_read_all(*src);
  EXPECT_EQ(test::sha256_hex(all), want.sha);
  const std::string info = test::run("vhdiinfo " + test::shell_quoted(path) + " 2>&1");
  EXPECT_EQ(info_field(info, "Disk type"), "Differential") << info;
  EXPECT_EQ(media_bytes(info), src->size()) << info;
  EXPECT_EQ(info_field(info, "Bytes per sector"), name == "child4k.vhdx" ? "4096 bytes" : "512 bytes") << info;
  Bytes got(3 * MiB + 1);
  std::mt19937_64 rng(46);
  for (int i = 0; i < 150; ++i) {
    const uint64_t mask = i % 2 ? ~uint64_t{0} : ~uint64_t{511};
    const uint64_t off = (rng() % all.size()) & mask;
    const size_t len = 1 + rng() % (i % 3 ? 9000 : 3 * MiB);
    const size_t n = read_full(*src, off, std::span(got).first(len));
    ASSERT_EQ(n, std::min<uint64_t>(len, all.size() - off));
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                           all.begin() + static_cast<std::ptrdiff_t>(off)))
        << off << "+" << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, VhdChild, ::testing::Values("child.vhd", "child4k.vhdx", "child128.vhdx"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST(VhdChildren, WithoutTheirParentsNameWhereTheyLooked) {
  test::TempDir dir;
  for (const char* name : {"child.vhd", "child4k.vhdx"}) fs::copy_file(vhd_images() / name, dir / name);
  const std::string d = dir.path().string();
  EXPECT_EQ(vdisk_tools_open_error(dir / "child.vhd"), "erro de E/S: VHD " + d + "/child.vhd: disco pai não encontrado (procurado: " +
                                               d + "/C:/VMs/discos/dyn.vhd, " + d + "/dyn.vhd)");
  EXPECT_EQ(vdisk_tools_open_error(dir / "child4k.vhdx"),
            "erro de E/S: VHDX " + d + "/child4k.vhdx: disco pai não encontrado (procurado: " + d +
                "/b1M-dynamic-zoff.vhdx, //?/Volume{00000000-0000-0000-0000-000000000045}/VMs/b1M-dynamic-zoff.vhdx, " + d +
                "/C:/VMs/b1M-dynamic-zoff.vhdx)");
  // A parent that is itself broken: the child's context, the parent's, the cause.
  fs::copy_file(vhd_images() / "dyn.vhd", dir / "dyn.vhd");
  fs::resize_file(dir / "dyn.vhd", 1000);
  EXPECT_EQ(vdisk_tools_open_error(dir / "child.vhd"), "erro de E/S: VHD " + d + "/child.vhd: VHD " + d + "/dyn.vhd: fim da origem");
}

}  // namespace
}  // namespace zelto
