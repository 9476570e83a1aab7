/*
 * Makes XFS volumes in two ways, asks xfs_db about them and scans them. A planted volume is filled
 * by mkfs.xfs from a prototype; xfs_db then tells where a free inode, free blocks and a directory
 * gap lie, and the traces of a deletion are written there as raw bytes. A kernel volume follows a
 * plan: files are written through a loop mount and some removed, and the list of removed files is
 * worked out again from that plan.
 */
#include "support/xfs_images.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fs/xfs/reader.hpp"
#include "fs/xfs/volume.hpp"
#include "recover/read_found.hpp"
#include "support/carve_builders.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "support/found_bytes.hpp"

namespace zelto::test {

XfsScan scan_xfs_source(SourcePtr src, std::function<bool()> stop) {
  XfsScan out;
  out.source = std::move(src);
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{out.source, ids, std::move(stop), {}, [&](Found f) { out.found.push_back(std::move(f)); }};
  out.report = scan_xfs(ctx, 0);
  return out;
}

XfsScan scan_xfs_file(const std::filesystem::path& img) { return scan_xfs_source(open_file_source(img.string())); }

Bytes xfs_found_bytes(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

// Gives the first match in scan order, or null. The pointer goes into the given vector, so it
// lasts as long as the elements stay in place.
const Found* xfs_find(const std::vector<Found>& found, const std::string& dir, const std::string& name) {
  for (const Found& f : found) {
    if (f.name == name && f.dir.value_or("") == dir) return &f;
  }
  return nullptr;
}

// The commands reach the shell as they stand, so the caller writes each with its own -c and
// quotes.
std::string xfs_db(const std::filesystem::path& img, const std::string& commands) {
  return run("xfs_db -r " + commands + " " + shell_quote(img.string()) + " 2>&1");
}

// The caller's commands must first move to the structure that holds the field. Without the
// escaping, the [0] in bhdr.bestfree[0].offset would be read as a character class.
uint64_t xfs_db_number(const std::filesystem::path& img, const std::string& commands, const std::string& field) {
  const std::string out = xfs_db(img, commands + " -c 'p " + field + "'");
  std::string quoted;
  for (char c : field) {
    if (c == '[' || c == ']' || c == '.') quoted += '\\';
    quoted += c;
  }
  // The hexadecimal form is tried first, since with plain digits first 0x10 would match as 0. Base
  // 0 in stoull then reads either form.
  const std::regex re(quoted + R"( = (0x[0-9a-f]+|\d+))");
  std::smatch m;
  if (!std::regex_search(out, m, re)) throw std::runtime_error("xfs_db gave no " + field + ": " + out);
  return std::stoull(m[1], nullptr, 0);
}

uint64_t xfs_db_byte(const std::filesystem::path& img, const std::string& what) {
  const std::string out = xfs_db(img, "-c 'convert " + what + " byte'");
  const std::regex re(R"(^0x[0-9a-f]+ \((\d+)\))");
  std::smatch m;
  if (!std::regex_search(out, m, re)) throw std::runtime_error("xfs_db convert: " + out);
  return std::stoull(m[1]);
}

std::vector<std::vector<uint64_t>> xfs_db_recs(const std::filesystem::path& img, const std::string& commands) {
  std::vector<std::vector<uint64_t>> out;
  std::istringstream in(xfs_db(img, commands + " -c 'p recs'"));
  const std::regex line(R"(^\d+:\[([0-9a-fx,]+)\])");
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (!std::regex_search(l, m, line)) continue;
    std::vector<uint64_t> rec;
    std::istringstream fields(m[1]);
    std::string f;
    while (std::getline(fields, f, ',')) rec.push_back(std::stoull(f, nullptr, 0));
    out.push_back(std::move(rec));
  }
  return out;
}

void put_be(Bytes& b, uint64_t at, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

const Bytes& xfs_planted_jpeg() {
  static const Bytes b = jpeg_file(20000);
  return b;
}

const Bytes& xfs_planted_png() {
  static const Bytes b = png_file(2000);
  return b;
}

// The order matters: mkfs.xfs fills the volume, xfs_db finds the places, and the raw writes come
// last. No bitmap, free-space record or checksum is changed, so in the volume's own records the
// inode and the pictures' blocks stay free.
std::filesystem::path planted_xfs_image() {
  namespace fs = std::filesystem;
  // The planted files come from the carving builders: a change there makes
  // the image again.
  return cached_fixture("xfs-planted.img",
                        {"zelto-core/tests/support/xfs_images.cpp", "zelto-core/tests/support/carve_builders.cpp"},
                        [](const fs::path& dir, const fs::path& img) {
    const fs::path live = dir / "viva.jpg";
    write_file(live, jpeg_file(9000));
    const fs::path filler = dir / "conteudo.txt";
    write_file(filler, Bytes(300, 'x'));
    std::string proto = "/dev/null\n0 0\nd--755 0 0\nviva.jpg ---644 0 0 " + live.string() + "\npasta d--755 0 0\n";
    // 45 names of 23 or 24 characters take over 1,000 bytes, too many for the folder's inode, so
    // /pasta gets the directory block that the bmap and bhdr questions below need.
    for (int i = 0; i < 45; ++i) proto += "entrada_de_nome_longo_" + std::to_string(i) + " ---644 0 0 " + filler.string() + "\n";
    proto += "$\n$\n";
    write_text(dir / "proto", proto);
    run("truncate -s 16M " + shell_quote(img.string()));
    run(std::string(kSmallXfs) + "mkfs.xfs -q -d agcount=1 -p " + shell_quote((dir / "proto").string()) + " " +
        shell_quote(img.string()) + " 2>&1");
    const std::vector<std::vector<uint64_t>> agi = xfs_db_recs(img, "-c 'agi 0' -c 'addr root'");
    uint64_t ino = 0;
    // A record covers 64 inodes, and bit b of its last number is set when inode first + b is free.
    // With first 128 and mask 0xf8 the loop stops at bit 3 and picks inode 131.
    for (unsigned b = 0; b < 64 && ino == 0; ++b) {
      if (agi.at(0).back() & (uint64_t{1} << b)) ino = agi.at(0).at(0) + b;
    }
    const std::vector<std::vector<uint64_t>> free = xfs_db_recs(img, "-c 'agf 0' -c 'addr bnoroot'");
    // Ten blocks into the last free run. With a single allocation group, a number relative to the
    // group is also the volume's own, so block * 4096 below is a byte offset.
    const uint64_t block = free.back().at(0) + 10;
    // Rounded up: 20,000 bytes would need (20000 + 4095) / 4096 = 5 blocks.
    const uint64_t blocks = (xfs_planted_jpeg().size() + 4095) / 4096;
    const uint64_t inode_at = xfs_db_byte(img, "ino " + std::to_string(ino));
    const std::string bmap = xfs_db(img, "-c 'path /pasta' -c 'bmap'");
    const uint64_t dir_fsb = std::stoull(bmap.substr(bmap.find("startblock ") + 11));
    const uint64_t hole = xfs_db_byte(img, "fsb " + std::to_string(dir_fsb)) +
                          xfs_db_number(img, "-c 'path /pasta' -c 'dblock 0'", "bhdr.bestfree[0].offset");

    // The 176-byte inode core and one 16-byte extent record. Mode, link count and size stay zero,
    // while the record still leads to the JPEG.
    Bytes inode(176 + 16, 0);
    put_be(inode, 0, 0x494E, 2);
    inode[4] = 3;
    inode[5] = 2;
    xfs_encode_extent({0, block, blocks}, inode.data() + 176);
    Bytes entry(9 + 8, 0);
    // An entry starts with an 8-byte inode number, but freeing it puts a tag and a length over the
    // first four bytes. Just the low half of the number survives, at offset 4.
    put_be(entry, 4, ino & 0xFFFFFFFF, 4);
    entry[8] = 8;
    std::copy_n("foto.jpg", 8, entry.begin() + 9);
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    const auto put = [&f](uint64_t at, const Bytes& b, uint64_t skip = 0) {
      f.seekp(static_cast<std::streamoff>(at + skip));
      f.write(reinterpret_cast<const char*>(b.data() + skip), static_cast<std::streamsize>(b.size() - skip));
    };
    put(inode_at, inode);
    put(hole, entry, 4);  // the unused tag and length stay
    put(block * 4096, xfs_planted_jpeg());
    put((block + 40) * 4096, xfs_planted_png());
  });
}

namespace {

namespace fs = std::filesystem;

struct PlannedFile {
  std::string path;  // below the volume's root, no leading slash
  uint64_t size;
  uint64_t seed;
};

// The plans below fill the members by position, so a new member belongs at the end, with a
// default.
struct Plan {
  std::string name;   // of the cached fixture
  std::string size;   // of the volume, as truncate takes it
  std::vector<PlannedFile> files;
  bool freeze = false;              // write every inode home before deleting
  std::vector<std::string> remove;  // paths removed in this order (folders whole)
  // Rounds of 1,500 one-byte files made, synced and removed first, so that the
  // log has wrapped before the planned files are written.
  int churn = 0;
};

// The added slash keeps a folder from claiming a longer name: "viva" covers "viva/a" but not
// "viva2/a". kernel_volume asks this both when it notes inode numbers and when it reads them back,
// so the two passes pick the same files.
bool removed_by(const std::string& path, const std::vector<std::string>& remove) {
  for (const std::string& r : remove) {
    if (path == r || path.rfind(r + "/", 0) == 0) return true;
  }
  return false;
}

// The fixture is a folder: the volume, and the inode number of every removed
// file as it was before the removal.
XfsKernelVolume kernel_volume(const Plan& plan) {
  const fs::path dir = cached_fixture(plan.name, {"zelto-core/tests/support/xfs_images.cpp"}, [&](const fs::path& tmp,
                                                                                                 const fs::path& out) {
    fs::create_directories(out);
    const fs::path img = out / "volume.img";
    run("truncate -s " + plan.size + " " + shell_quote(img.string()));
    run(std::string(kSmallXfs) + "mkfs.xfs -q " + shell_quote(img.string()) + " 2>&1");
    const fs::path mnt = tmp / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    run("mount -o loop " + shell_quote(img.string()) + " " + m + " 2>&1");
    std::string inodes;
    try {
      for (int round = 0; round < plan.churn; ++round) {
        const fs::path churn = mnt / "giro";
        fs::create_directories(churn);
        for (int i = 0; i < 1500; ++i) write_file(churn / std::to_string(i), Bytes(1, 'g'));
        run("sync");
        fs::remove_all(churn);
        run("sync");
      }
      for (const PlannedFile& f : plan.files) {
        fs::create_directories((mnt / f.path).parent_path());
        write_file(mnt / f.path, random_bytes(f.size, f.seed));
      }
      run("sync");
      // Freezing forces the metadata home; the thaw must follow at once because the removals below
      // write to the volume.
      if (plan.freeze) run("fsfreeze -f " + m + " && fsfreeze -u " + m);
      // The numbers must be taken before the removal, while the paths still exist, and in the
      // plan's order, as the file holds nothing but one number per line.
      for (const PlannedFile& f : plan.files) {
        struct stat st {};
        if (removed_by(f.path, plan.remove) && ::stat((mnt / f.path).c_str(), &st) == 0)
          inodes += std::to_string(st.st_ino) + "\n";
      }
      for (const std::string& r : plan.remove) fs::remove_all(mnt / r);
    } catch (...) {
      // A non-zero exit makes run fail, so "|| true" lets the first error go on instead of one
      // from umount. Without this step the volume would stay mounted in the scratch folder.
      run("umount " + m + " 2>&1 || true");
      throw;
    }
    run("umount " + m + " 2>&1");
    write_text(out / "inodes.txt", inodes);
  });
  XfsKernelVolume v;
  v.image = dir / "volume.img";
  std::istringstream inodes(read_text(dir / "inodes.txt"));
  // Runs on each call, whether the image was cached or not: the seeds give the same bytes again,
  // and each removed file takes the next number from inodes.txt.
  for (const PlannedFile& f : plan.files) {
    if (!removed_by(f.path, plan.remove)) continue;
    XfsGoneFile g;
    const size_t slash = f.path.rfind('/');
    g.dir = slash == std::string::npos ? "" : "/" + f.path.substr(0, slash);
    g.name = f.path.substr(slash == std::string::npos ? 0 : slash + 1);
    g.bytes = random_bytes(f.size, f.seed);
    inodes >> g.inode;
    v.gone.push_back(std::move(g));
  }
  return v;
}

}  // namespace

XfsKernelVolume xfs_written_back_volume() {
  static const Plan plan = [] {
    Plan p{"xfs-written-back", "64M", {}, true, {}};
    // Enough entries that the root is kept in a directory block too.
    for (int i = 0; i < 30; ++i)
      p.files.push_back({"raiz_com_nome_longo_" + std::to_string(i) + ".txt", 100, uint64_t(50 + i)});
    for (int i = 0; i < 40; ++i)
      p.files.push_back({"blocos/entrada_ção_" + std::to_string(10 + i) + "_😀.txt", 3000, uint64_t(100 + i)});
    for (int i = 0; i < 130; ++i)
      p.files.push_back({"árvore_😀/sub_ç/arquivo_" + std::to_string(i) + "_日本.bin", 1000 + 61 * uint64_t(i),
                         uint64_t(500 + i)});
    // Later entry first: its free tag stays inside the region the entry in
    // front of it then merges into.
    p.remove = {"blocos/entrada_ção_21_😀.txt", "blocos/entrada_ção_20_😀.txt", "blocos/entrada_ção_31_😀.txt",
                "blocos/entrada_ção_30_😀.txt", "árvore_😀"};
    return p;
  }();
  return kernel_volume(plan);
}

XfsKernelVolume xfs_before_writeback_volume() {
  static const Plan plan = [] {
    Plan p{"xfs-before-writeback", "64M", {}, false, {}};
    for (int i = 0; i < 40; ++i)
      p.files.push_back({"viva/ação_" + std::to_string(i) + "_😀.dat", 500 + 997 * uint64_t(i), uint64_t(900 + i)});
    for (int i = 0; i < 60; ++i)
      p.files.push_back({"apagada_😀/f_" + std::to_string(i) + ".bin", 200 + 577 * uint64_t(i), uint64_t(1900 + i)});
    for (int i = 0; i < 40; i += 3) p.remove.push_back("viva/ação_" + std::to_string(i) + "_😀.dat");
    p.remove.push_back("apagada_😀");
    return p;
  }();
  return kernel_volume(plan);
}

XfsKernelVolume xfs_wrapped_log_volume() {
  static const Plan plan = [] {
    // The last value is the churn: 8 rounds of 1,500 make 12,000 files before the first planned
    // one.
    Plan p{"xfs-wrapped-log", "64M", {}, false, {}, 8};
    for (int i = 0; i < 30; ++i)
      p.files.push_back({"viva/ação_" + std::to_string(i) + "_😀.dat", 700 + 1301 * uint64_t(i), uint64_t(3900 + i)});
    for (int i = 0; i < 30; i += 2) p.remove.push_back("viva/ação_" + std::to_string(i) + "_😀.dat");
    return p;
  }();
  return kernel_volume(plan);
}

XfsKernelVolume xfs_three_thousand_volume() {
  static const Plan plan = [] {
    Plan p{"xfs-3000", "128M", {}, false, {}};
    const char* stems[] = {"foto", "relatório", "ação", "😀emoji", "日本", "dados"};
    for (int i = 0; i < 3000; ++i) {
      // File 7 becomes pasta_7_ç/sub1/relatório_7_😀.bin with 100 + 55433 % 9000 = 1533 bytes. As
      // 30 is a multiple of 3, each folder has a single subfolder.
      const std::string folder = "pasta_" + std::to_string(i % 30) + "_ç/sub" + std::to_string(i % 3);
      p.files.push_back({folder + "/" + stems[i % 6] + "_" + std::to_string(i) + "_😀.bin",
                         uint64_t(100 + (i * 7919) % 9000), uint64_t(10000 + i)});
    }
    for (int k = 0; k < 30; k += 3) p.remove.push_back("pasta_" + std::to_string(k) + "_ç");
    // Every seventh file, except those whose folder already goes whole: file 15 lies in
    // pasta_15_ç, and 15 % 3 is 0, so it is passed over.
    for (int i = 1; i < 3000; i += 7) {
      if ((i % 30) % 3 != 0) p.remove.push_back(p.files[size_t(i)].path);
    }
    return p;
  }();
  return kernel_volume(plan);
}

}  // namespace zelto::test
