/*
 * Makes prototype volumes with mkfs.xfs and lets a test plant deleted files in a copy held in
 * memory. xfs_geometry asks xfs_db where things lie, the put functions write there, and scan hands
 * the bytes to the reader. The cached image on disk is not patched, so tests can share it.
 * Planting has to come before the first scan, which moves the buffer away.
 */
#include "support/xfs_planted.hpp"

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>

#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPlantedRecipe = {"zelto-core/tests/support/xfs_planted.cpp",
                                                 "zelto-core/tests/support/xfs_images.cpp"};

// The volume's bytes, read once per test program.
const Bytes& base_bytes(const fs::path& img) {
  // Adding to a std::map leaves its other elements in place, so references given out earlier stay
  // valid.
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(img.string());
  if (it == cache.end()) {
    const auto src = open_file_source(img.string());
    it = cache.emplace(img.string(), read_range(*src, 0, src->size())).first;
  }
  return it->second;
}

}  // namespace

// The cached name holds kind but neither the options nor the size, so each kind must go with one
// set of them. The root and pasta have enough long names to need a directory block; curta, with
// one short name, fits in its inode.
fs::path xfs_proto_image(const std::string& kind, const std::string& mkfs_opts, const std::string& size) {
  return cached_fixture("xfs-proto-" + kind + ".img", kPlantedRecipe, [=](const fs::path& dir, const fs::path& img) {
    const fs::path file = dir / "conteudo.bin";
    write_file(file, random_bytes(9000, 5));
    const std::string src = " ---644 0 0 " + file.string() + "\n";
    std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
    for (int i = 0; i < 40; ++i) proto += "raiz_com_nome_longo_" + std::to_string(i) + src;
    proto += "pasta d--755 0 0\n";
    for (int i = 0; i < 45; ++i) proto += "entrada_de_nome_longo_" + std::to_string(i) + src;
    proto += "$\ncurta d--755 0 0\numa" + src + "$\n$\n";
    write_text(dir / "proto", proto);
    run("truncate -s " + size + " " + shell_quote(img.string()));
    run(std::string(kSmallXfs) + "mkfs.xfs -q " + mkfs_opts + " -p " + shell_quote((dir / "proto").string()) + " " +
        shell_quote(img.string()) + " 2>&1");
  });
}

fs::path xfs_v5_image() { return xfs_proto_image("v5", "-d agcount=1"); }
fs::path xfs_v4_image() { return xfs_proto_image("v4", "-m crc=0 -d agcount=1"); }

uint64_t xfs_dir_inode(const fs::path& img, const std::string& path) {
  const std::string out = xfs_db(img, "-c 'path " + path + "' -c 'stack'");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(\tinode (\d+),)"))) throw std::runtime_error("xfs_db path: " + out);
  return std::stoull(m[1]);
}

// Both results are byte offsets in the image. The folder must have a directory block of its own,
// since the hole comes from that block's header.
void xfs_dir_block(const fs::path& img, const std::string& path, uint64_t& block, uint64_t& hole) {
  const std::string bmap = xfs_db(img, "-c 'path " + path + "' -c 'bmap'");
  const auto at = bmap.find("startblock ");
  if (at == std::string::npos) throw std::runtime_error("xfs_db bmap: " + bmap);
  const uint64_t fsb = std::stoull(bmap.substr(at + 11));
  block = xfs_db_byte(img, "fsb " + std::to_string(fsb));
  const uint64_t off = xfs_db_number(img, "-c 'path " + path + "' -c 'dblock 0'", "bhdr.bestfree[0].offset");
  hole = block + off;
}

// The cache is keyed by path alone, so the first call for an image settles whether the folder
// fields are filled.
const XfsGeometry& xfs_geometry(const fs::path& img, bool folders) {
  static std::map<std::string, XfsGeometry> cache;
  auto it = cache.find(img.string());
  if (it != cache.end()) return it->second;
  XfsGeometry g;
  g.agblocks = xfs_db_number(img, "-c 'sb 0'", "agblocks");
  g.agblklog = xfs_db_number(img, "-c 'sb 0'", "agblklog");
  g.agcount = xfs_db_number(img, "-c 'sb 0'", "agcount");
  g.isize = xfs_db_number(img, "-c 'sb 0'", "inodesize");
  g.v5 = (xfs_db_number(img, "-c 'sb 0'", "versionnum") & 0xF) == 5;
  g.ftype = g.v5 ? (xfs_db_number(img, "-c 'sb 0'", "features_incompat") & 1) != 0
                 : (xfs_db_number(img, "-c 'sb 0'", "features2") & 0x200) != 0;
  const uint64_t inopblog = xfs_db_number(img, "-c 'sb 0'", "inopblog");
  for (uint64_t ag = 0; ag < g.agcount; ++ag) {
    for (const auto& r : xfs_db_recs(img, "-c 'agi " + std::to_string(ag) + "' -c 'addr root'")) {
      for (unsigned b = 0; b < 64; ++b) {
        // The group number sits above the bits for block and slot. With agblklog 12 and inopblog
        // 3, bit 3 of a record starting at 128 in group 1 is inode 32768 + 128 + 3 = 32899.
        if (r.back() & (uint64_t{1} << b)) g.free_inodes.push_back((ag << (g.agblklog + inopblog)) + r.at(0) + b);
      }
    }
  }
  for (const auto& r : xfs_db_recs(img, "-c 'agf 0' -c 'addr bnoroot'")) g.free.emplace_back(r.at(0), r.at(1));
  g.root_ino = xfs_db_number(img, "-c 'sb 0'", "rootino");
  g.log_at = xfs_db_byte(img, "fsb " + std::to_string(xfs_db_number(img, "-c 'sb 0'", "logstart")));
  if (folders) {
    g.pasta_ino = xfs_dir_inode(img, "/pasta");
    g.curta_ino = xfs_dir_inode(img, "/curta");
    xfs_dir_block(img, "/pasta", g.pasta_block, g.pasta_hole);
    xfs_dir_block(img, "/", g.root_block, g.root_hole);
  }
  return cache.emplace(img.string(), std::move(g)).first->second;
}

XfsImage::XfsImage(const fs::path& img) : path_(img), bytes_(base_bytes(img)), g_(xfs_geometry(img)) {}

Bytes& XfsImage::bytes() {
  if (src_) throw std::logic_error("the image was already scanned");
  return bytes_;
}

uint64_t XfsImage::inode_at(uint64_t ino) {
  static std::map<std::pair<std::string, uint64_t>, uint64_t> cache;
  const auto key = std::make_pair(path_.string(), ino);
  const auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  return cache[key] = xfs_db_byte(path_, "ino " + std::to_string(ino));
}

// Counts from the start of group 0's longest free run; k is not checked, so it must stay below
// that run's length.
uint64_t XfsImage::free_block(uint64_t k) const {
  const auto run = *std::max_element(g_.free.begin(), g_.free.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return run.first + k;
}

// The whole inode is cleared first, so whatever is not set here, such as size and checksum, reads
// as zero.
void XfsImage::put_inode(uint64_t ino, const XfsFreed& f) {
  const uint64_t at = inode_at(ino);
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), g_.isize, 0);
  put_be(bytes_, at, 0x494E, 2);
  put_be(bytes_, at + 2, f.mode, 2);
  bytes_.at(at + 4) = g_.v5 ? 3 : 2;
  bytes_.at(at + 5) = f.format;
  put_be(bytes_, at + 16, f.links, 4);
  put_be(bytes_, at + 76, f.nextents, 4);
  bytes_.at(at + 82) = f.forkoff;
  if (f.big_time) {
    put_be(bytes_, at + 32, f.big_mtime, 8);
    put_be(bytes_, at + 40, f.big_mtime, 8);
    put_be(bytes_, at + 144, f.big_mtime, 8);
    // This flag says that the times are single 64-bit counts; without it the same bytes would read
    // as seconds and nanoseconds.
    put_be(bytes_, at + 120, 0x8, 8);
  } else {
    put_be(bytes_, at + 32, f.atime, 4);
    put_be(bytes_, at + 40, f.mtime, 4);
    // A format-4 core ends at byte 100, so offset 144 would fall among its extent records.
    if (g_.v5) put_be(bytes_, at + 144, f.crtime, 4);
  }
  const uint64_t lit = at + (g_.v5 ? 176 : 100);
  for (size_t k = 0; k < f.recs.size(); ++k) xfs_encode_extent(f.recs[k], bytes_.data() + lit + 16 * k);
}

void XfsImage::put_data(uint64_t agbno, const Bytes& data) {
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(agbno * kXfsPlantedBlock));
}

void XfsImage::put_log(const Bytes& records) {
  std::copy(records.begin(), records.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(g_.log_at));
}

XfsScan XfsImage::scan(std::function<bool()> stop) {
  // Later scans reuse the same source, as the buffer can be moved out just once.
  if (!src_) src_ = std::make_shared<MemorySource>(std::move(bytes_));
  return scan_xfs_source(src_, std::move(stop));
}

uint64_t xfs_put_deleted(Bytes& b, uint64_t at, bool first, uint64_t ino, const std::string& name, bool ftype) {
  // The first entry of a free region lost its leading four bytes to the tag and length, so they
  // are left alone. One merged into a region before it keeps its full number.
  if (first) put_be(b, at + 4, ino & 0xFFFFFFFF, 4);
  else put_be(b, at, ino, 8);
  b.at(at + 8) = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 9));
  // Number, length byte, name, optional type byte and 2-byte tag, rounded up to 8. For "foto.jpg"
  // with a type byte, 8 + 18 + 1 = 27 becomes 24, the distance to the next entry.
  return (name.size() + 18 + (ftype ? 1 : 0)) & ~uint64_t{7};
}

}  // namespace zelto::test
