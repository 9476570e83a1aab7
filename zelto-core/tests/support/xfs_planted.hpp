#pragma once
// Small XFS volumes made by mkfs.xfs from a prototype file (no mount
// needed), into which a test plants what deleted files leave behind: freed
// inodes still holding extent records, file data in free space, deleted
// names in directory blocks, log records. Positions come from xfs_db.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/xfs/volume.hpp"
#include "source/byte_source.hpp"
#include "support/xfs_images.hpp"

namespace zelto::test {

inline constexpr uint64_t kXfsPlantedBlock = 4096;

// Root and /pasta hold enough entries to be kept in directory blocks; /curta
// is a short-form folder inside its inode.
std::filesystem::path xfs_proto_image(const std::string& kind, const std::string& mkfs_opts,
                                      const std::string& size = "16M");
// One AG of 16 MiB (the smallest volume mkfs.xfs makes), format 5 or 4.
std::filesystem::path xfs_v5_image();
std::filesystem::path xfs_v4_image();

// Everything a test needs to know of the volume, from xfs_db.
struct XfsGeometry {
  uint64_t agblocks = 0, agblklog = 0, agcount = 0, isize = 0;
  bool v5 = false;
  bool ftype = false;  // directory entries carry a file-type byte
  std::vector<uint64_t> free_inodes;               // in inode order
  std::vector<std::pair<uint64_t, uint64_t>> free;  // AG 0 free runs (start, count)
  uint64_t pasta_ino = 0, curta_ino = 0, root_ino = 0;
  uint64_t pasta_block = 0, root_block = 0;  // byte offsets of their first directory blocks
  uint64_t pasta_hole = 0, root_hole = 0;    // byte offsets of their largest unused regions
  uint64_t log_at = 0;                       // byte offset of the internal log
};
// `folders`: the volume has the prototype's /pasta and /curta. Asked once
// per volume and test program.
const XfsGeometry& xfs_geometry(const std::filesystem::path& img, bool folders = true);
uint64_t xfs_dir_inode(const std::filesystem::path& img, const std::string& path);
// Byte offsets of a folder's first directory block and of its largest
// unused region.
void xfs_dir_block(const std::filesystem::path& img, const std::string& path, uint64_t& block, uint64_t& hole);

// A freed inode as a kernel of the past left it.
struct XfsFreed {
  uint16_t mode = 0;
  uint32_t links = 0;
  uint8_t format = 2;
  std::vector<XfsExtent> recs;
  uint32_t atime = 0, mtime = 0, crtime = 0;
  bool big_time = false;
  uint64_t big_mtime = 0;
  uint8_t forkoff = 0;
  uint32_t nextents = 0;
};

// A planted volume's bytes in memory.
class XfsImage {
 public:
  explicit XfsImage(const std::filesystem::path& img);
  const XfsGeometry& g() const { return g_; }
  Bytes& bytes();
  uint64_t inode_at(uint64_t ino);
  // A free block of AG 0 (the k-th of its largest free run).
  uint64_t free_block(uint64_t k) const;
  void put_inode(uint64_t ino, const XfsFreed& f);
  void put_data(uint64_t agbno, const Bytes& data);
  // Log records written over the log's first blocks.
  void put_log(const Bytes& records);
  // The first scan takes the bytes over (no copy of the volume); later scans
  // read the same source.
  XfsScan scan(std::function<bool()> stop = {});

 private:
  std::filesystem::path path_;
  Bytes bytes_;
  const XfsGeometry& g_;
  SourcePtr src_;
};

// Writes a deleted entry into an unused region: the first of a region keeps
// only the low 32 bits of its inode number at +4, the ones behind it the
// whole number at +0. Answers the entry's size.
uint64_t xfs_put_deleted(Bytes& b, uint64_t at, bool first, uint64_t ino, const std::string& name, bool ftype);

}  // namespace zelto::test
