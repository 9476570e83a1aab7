#include "support/xfs_sparse.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/tools.hpp"
#include "support/xfs_images.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKiB = 1024;
// The sparse file's pieces: (file offset, length, seed).
struct Piece {
  uint64_t at, len, seed;
};
const std::vector<Piece>& sparse_pieces() {
  static const std::vector<Piece> p = {
      {0, 64 * kKiB, 71},
      {64 * kKiB + 8 * MiB, 64 * kKiB, 72},
      {128 * kKiB + 98 * MiB, 64 * kKiB, 73},
  };
  return p;
}
// The file of more extents than its inode holds: 12 written pieces of 64 KiB,
// 512 KiB apart, each but the last followed by 64 KiB preallocated (23
// extents; an inode of 512 bytes holds 21).
constexpr uint64_t kManyPieces = 12;
constexpr uint64_t kManyStep = 512 * 1024;
constexpr uint64_t kManyPiece = 64 * 1024;
constexpr uint64_t kManySeed = 80;
constexpr uint64_t kOldSeed = 70;
constexpr uint64_t kPreallocSeed = 74;
constexpr uint64_t kPreallocSize = 2 * MiB;
constexpr uint64_t kWritten = 4 * kKiB;

Bytes sparse_bytes() {
  const Piece& last = sparse_pieces().back();
  Bytes b(last.at + last.len, 0);
  for (const Piece& p : sparse_pieces()) {
    const Bytes d = random_bytes(p.len, p.seed);
    std::copy(d.begin(), d.end(), b.begin() + static_cast<std::ptrdiff_t>(p.at));
  }
  return b;
}

Bytes many_bytes() {
  // Ends with the last written piece: the preallocated ranges keep the size.
  Bytes b((kManyPieces - 1) * kManyStep + kManyPiece, 0);
  for (uint64_t i = 0; i < kManyPieces; ++i) {
    const Bytes d = random_bytes(kManyPiece, kManySeed + i);
    std::copy(d.begin(), d.end(), b.begin() + static_cast<std::ptrdiff_t>(i * kManyStep));
  }
  return b;
}

Bytes prealloc_bytes() {
  Bytes b(kPreallocSize, 0);
  const Bytes d = random_bytes(kWritten, kPreallocSeed);
  std::copy(d.begin(), d.end(), b.begin());
  return b;
}

void write_at(const fs::path& p, uint64_t at, const Bytes& d) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + p.string());
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Preallocates [at, at + len) of the file, its size kept (fallocate -n),
// in this process: no program is started between the writes and the
// deletion of a file that must not be written back in between.
void preallocate_keeping_size(const fs::path& p, uint64_t at, uint64_t len) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  const int r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(len));
  ::close(fd);
  if (r != 0) throw std::runtime_error("cannot preallocate in " + p.string());
}

// Free bytes of a mounted volume.
uint64_t free_bytes(const fs::path& mnt) {
  struct statvfs st {};
  if (::statvfs(mnt.c_str(), &st) != 0) throw std::runtime_error("cannot statvfs " + mnt.string());
  return static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
}

// The kernel frees a deleted file's blocks in the background, after the
// unlink returns: waits until the volume has `want` bytes free again, then
// forces the log, so that the freed blocks are no longer held back for it
// and the next allocation may take them.
void wait_until_free(const fs::path& mnt, uint64_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (free_bytes(mnt) < want) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the deleted file's blocks were not freed within 120 s");
    run("sync");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run("sync");
}

uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return st.st_ino;
}

// `xfs_io -c 'bmap -vp'` of one file: ranges in 512-byte units; the flags
// column's 010000 marks an unwritten extent.
std::vector<Extent> parse_bmap(const std::string& text) {
  std::vector<Extent> out;
  const std::regex hole(R"(^\s*\d+: \[(\d+)\.\.(\d+)\]:\s+hole)");
  const std::regex data(R"(^\s*\d+: \[(\d+)\.\.(\d+)\]:\s+(\d+)\.\.(\d+)\s+\d+\s+\(\d+\.\.\d+\)\s+\d+\s+(\d+))");
  std::istringstream in(text);
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_search(l, m, hole)) {
      out.push_back({0, (std::stoull(m[2]) - std::stoull(m[1]) + 1) * 512, true});
    } else if (std::regex_search(l, m, data)) {
      const std::string flags = m[5];
      out.push_back({std::stoull(m[3]) * 512, (std::stoull(m[4]) - std::stoull(m[3]) + 1) * 512,
                     flags.size() == 6 && flags[1] == '1'});
    }
  }
  return out;
}

const char* deletion_name(XfsDeletion how) {
  switch (how) {
    case XfsDeletion::kWrittenBack: return "written-back";
    case XfsDeletion::kSynced: return "synced";
    case XfsDeletion::kUnsynced: return "unsynced";
  }
  return "";
}

}  // namespace

XfsSparseVolume xfs_sparse_volume(XfsDeletion how) {
  const fs::path dir = cached_fixture(
      std::string("xfs-sparse-") + deletion_name(how), {"zelto-core/tests/support/xfs_sparse.cpp"},
      [&](const fs::path& tmp, const fs::path& out) {
        fs::create_directories(out);
        const fs::path img = out / "volume.img";
        run("truncate -s 64M " + shell_quoted(img));
        run(std::string(kSmallXfs) + "mkfs.xfs -q " + shell_quoted(img) + " 2>&1");
        const fs::path mnt = tmp / "mnt";
        fs::create_directories(mnt);
        const std::string m = shell_quoted(mnt);
        run("mount -o loop " + shell_quoted(img) + " " + m + " 2>&1");
        std::string info;
        const auto bmap_text = [&](const fs::path& p) {
          return run("xfs_io -r -c 'bmap -vp' " + shell_quoted(p) + " 2>&1");
        };
        // Records a file's map in the truth and answers it.
        const auto bmap = [&](const fs::path& p) {
          const std::string text = bmap_text(p);
          info += "bmap " + p.filename().string() + "\n" + text + "end\n";
          return parse_bmap(text);
        };
        try {
          const fs::path d = mnt / "dados";
          fs::create_directories(d);
          for (int i = 0; i < 24; ++i)
            write_text(d / ("arquivo_vivo_com_nome_bem_comprido_" + std::to_string(i) + ".txt"), std::string(100, 'v'));
          const fs::path old_file = d / "velho.bin", prealloc = d / "prealoc.bin", sparse = d / "esparso.bin",
                         many = d / "muitos.bin";
          write_file(old_file, random_bytes(kPreallocSize, kOldSeed));
          // Their inodes taken now, so that none reuses the old file's.
          write_file(prealloc, {});
          write_file(sparse, {});
          write_file(many, {});
          run("sync");
          const std::vector<Extent> old_runs = bmap(old_file);
          info += "inode velho.bin " + std::to_string(inode_of(old_file)) + "\n";
          const uint64_t free_after = free_bytes(mnt) + kPreallocSize;
          fs::remove(old_file);
          wait_until_free(mnt, free_after);
          // Preallocated where the old file's blocks were freed, one block
          // written: the rest still holds the old file's bytes on the disk.
          // The allocator may still pass over them: given back and asked
          // again until it takes them.
          const auto on_old = [&] {
            for (const Extent& e : parse_bmap(bmap_text(prealloc)))
              for (const Extent& o : old_runs)
                if (e.sparse && !o.sparse && e.offset != 0 && e.offset < o.offset + o.len &&
                    o.offset < e.offset + e.len)
                  return true;
            return false;
          };
          for (int attempt = 0;; ++attempt) {
            run("fallocate -l " + std::to_string(kPreallocSize) + " " + shell_quoted(prealloc));
            if (on_old()) break;
            if (attempt == 9) throw std::runtime_error("the preallocation never took the deleted file's blocks");
            const uint64_t freed = free_bytes(mnt) + kPreallocSize;
            run("truncate -s 0 " + shell_quoted(prealloc));
            wait_until_free(mnt, freed);
          }
          write_at(prealloc, 0, random_bytes(kWritten, kPreallocSeed));
          for (const Piece& p : sparse_pieces()) write_at(sparse, p.at, random_bytes(p.len, p.seed));
          for (uint64_t i = 0; i < kManyPieces; ++i) {
            write_at(many, i * kManyStep, random_bytes(kManyPiece, kManySeed + i));
            if (i + 1 < kManyPieces)
              preallocate_keeping_size(many, i * kManyStep + 4 * kManyPiece, kManyPiece);
          }
          info += "inode prealoc.bin " + std::to_string(inode_of(prealloc)) + "\n";
          info += "inode esparso.bin " + std::to_string(inode_of(sparse)) + "\n";
          info += "inode muitos.bin " + std::to_string(inode_of(many)) + "\n";
          if (how != XfsDeletion::kUnsynced) {
            run("sync");
            if (how == XfsDeletion::kWrittenBack) run("fsfreeze -f " + m + " && fsfreeze -u " + m);
            bmap(prealloc);
            bmap(sparse);
            bmap(many);
          }
          fs::remove(prealloc);
          fs::remove(sparse);
          fs::remove(many);
        } catch (...) {
          run("umount " + m + " 2>&1 || true");
          throw;
        }
        run("umount " + m + " 2>&1");
        write_text(out / "info.txt", info);
      });
  XfsSparseVolume v;
  v.image = dir / "volume.img";
  v.old_file = {"velho.bin", random_bytes(kPreallocSize, kOldSeed), 0, {}};
  v.prealloc = {"prealoc.bin", prealloc_bytes(), 0, {}};
  v.sparse = {"esparso.bin", sparse_bytes(), 0, {}};
  v.many = {"muitos.bin", many_bytes(), 0, {}};
  const auto file = [&](const std::string& name) -> XfsSparseFile& {
    return name == "velho.bin" ? v.old_file : name == "prealoc.bin" ? v.prealloc : name == "muitos.bin" ? v.many : v.sparse;
  };
  std::istringstream in(read_text(dir / "info.txt"));
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string what, name;
    words >> what >> name;
    if (what == "inode") {
      words >> file(name).inode;
    } else if (what == "bmap") {
      std::string text;
      for (std::string t; std::getline(in, t) && t != "end";) text += t + "\n";
      file(name).mapped = parse_bmap(text);
    }
  }
  return v;
}

std::vector<XfsExtent> xfs_db_freed_records(const fs::path& img, uint64_t ino) {
  const TempDir tmp;
  const fs::path copy = tmp / "copia.img";
  run("cp --sparse=always " + shell_quoted(img) + " " + shell_quoted(copy));
  const uint64_t isize = xfs_db_number(img, "-c 'sb 0'", "inodesize");
  const uint64_t room = (isize - 176) / 16;
  std::istringstream out(run("xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'write core.nextents " +
                             std::to_string(room) + "' -c 'p u3.bmx' " + shell_quoted(copy) + " 2>&1"));
  std::vector<XfsExtent> recs;
  const std::regex rec(R"(^\d+:\[(\d+),(\d+),(\d+),(\d+)\])");
  std::smatch m;
  for (std::string l; std::getline(out, l);) {
    if (!std::regex_search(l, m, rec)) continue;
    const XfsExtent e{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), m[4] == "1"};
    if (e.count == 0) break;
    recs.push_back(e);
  }
  return recs;
}

}  // namespace zelto::test
