#include "scan/readers.hpp"

#include <array>

#include "fs/fat.hpp"
#include "fs/ntfs/reader.hpp"

namespace zelto {
namespace {

FsReport read_ntfs(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_ntfs(ctx, part_start); }

// Indexed by the FsKind code.
constexpr std::array<FsReader, 17> kReaders = [] {
  std::array<FsReader, 17> t{};
  t[static_cast<size_t>(FsKind::Ntfs)] = read_ntfs;
  t[static_cast<size_t>(FsKind::Fat12)] = scan_fat;
  t[static_cast<size_t>(FsKind::Fat16)] = scan_fat;
  t[static_cast<size_t>(FsKind::Fat32)] = scan_fat;
  return t;
}();

}  // namespace

FsReader reader_for(FsKind kind) {
  const auto code = static_cast<size_t>(kind);
  return code < kReaders.size() ? kReaders[code] : nullptr;
}

}  // namespace zelto
