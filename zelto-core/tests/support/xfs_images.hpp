#pragma once
// Shared by the XFS reader's tests: volumes made by mkfs.xfs, the answers of
// xfs_db about them, and scans of them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs/fs_ctx.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace zelto::test {

// mkfs.xfs refuses volumes below 300 MB unless it believes the file-system
// test suite runs it; these variables are how that suite asks for small ones.
inline constexpr const char* kSmallXfs = "TEST_DIR=/tmp TEST_DEV=/dev/null QA_CHECK_FS=1 ";

struct XfsScan {
  FsReport report;
  std::vector<Found> found;
  SourcePtr source;
};
XfsScan scan_xfs_source(SourcePtr src, std::function<bool()> stop = {});
XfsScan scan_xfs_file(const std::filesystem::path& img);

// The bytes a found file's data location gives, up to its size.
Bytes xfs_found_bytes(const ByteSource& src, const Found& f);
const Found* xfs_find(const std::vector<Found>& found, const std::string& dir, const std::string& name);

// xfs_db's answers (read-only runs).
std::string xfs_db(const std::filesystem::path& img, const std::string& commands);
uint64_t xfs_db_number(const std::filesystem::path& img, const std::string& commands, const std::string& field);
// Byte offset of an inode or of a file-system block.
uint64_t xfs_db_byte(const std::filesystem::path& img, const std::string& what);
// The "N:[a,b,...]" records that `p recs` prints, as numbers.
std::vector<std::vector<uint64_t>> xfs_db_recs(const std::filesystem::path& img, const std::string& commands);

void put_be(Bytes& b, uint64_t at, uint64_t v, unsigned width);

// A small format-5 volume made by mkfs.xfs from a prototype file (no mount):
// a live "viva.jpg" in the root and 45 live files in /pasta, plus what a
// deleted file leaves behind: a freed inode whose literal area still holds
// the extent record of xfs_planted_jpeg(), written in free space, and its
// deleted entry "foto.jpg" in /pasta. xfs_planted_png() lies in free space
// with no inode pointing to it: only carving finds it.
std::filesystem::path planted_xfs_image();
const Bytes& xfs_planted_jpeg();
const Bytes& xfs_planted_png();

// Volumes made, filled and emptied by the running kernel through a loop
// mount (these need root; loop_mount_unavailable() says why they cannot be
// made, or is empty). Each file's bytes are pseudo-random from its own seed,
// so a test knows what was written; the inode number each deleted file had
// is read before it is deleted.
struct XfsGoneFile {
  std::string dir;  // its folder as the reader names it ("" for the root)
  std::string name;
  Bytes bytes;
  uint64_t inode = 0;
};

struct XfsKernelVolume {
  std::filesystem::path image;
  std::vector<XfsGoneFile> gone;  // the deleted files
};

// Written, then frozen (every inode and directory block written to its home),
// then deleted: in /blocos (40 entries, a directory block) the entries 21 and
// 31 are deleted before the ones in front of them (20 and 30), so each pair
// ends in one merged free region; the folder /árvore_😀 with its subfolder of
// 130 files is removed whole, freeing directory inodes and whole inode chunks.
XfsKernelVolume xfs_written_back_volume();

// Written and synced (the data is on disk, the inodes only in the log), then
// deleted before any inode was written back: 12 files of /viva and the folder
// /apagada_😀 with its 60 files.
XfsKernelVolume xfs_before_writeback_volume();

// The same after the log has wrapped (thousands of one-byte files made and
// removed first): 15 of 30 files of /viva deleted before writeback.
XfsKernelVolume xfs_wrapped_log_volume();

// About 3,000 files with accented and emoji names in 30 folders, synced, then
// a third removed before writeback: 10 folders whole and one file in seven of
// the rest.
XfsKernelVolume xfs_three_thousand_volume();

}  // namespace zelto::test
