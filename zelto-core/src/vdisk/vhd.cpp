// Opening and reading VHD images. A read of a dynamic disk reads the bitmap
// bytes of the sectors it asks for only as far as the run of equal bits from
// its first sector goes: a fully present block costs one small bitmap read
// and one data read.

#include "vdisk/vhd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "limits.hpp"

namespace zelto {

namespace {

constexpr uint32_t kFixed = 2, kDynamic = 3, kDifferencing = 4;
constexpr uint64_t kUnallocated = 0xFFFFFFFF;
constexpr size_t kLocators = 8;
constexpr uint64_t kLocatorsAt = 576;
constexpr uint32_t kMaxLocatorBytes = 4095;


// The names a differencing disk stores for its parent, in the order they are
// tried: the Windows locators' paths, then the header's Unicode name.
std::vector<std::string> parent_names(const FileSource& file, ByteSpan header) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kLocators; ++i) {
    const uint64_t at = kLocatorsAt + 24 * i;
    const char* code = reinterpret_cast<const char*>(header.data() + at);
    const std::string_view platform(code, 4);
    if (platform != "W2ru" && platform != "W2ku" && platform != "Wi2r" && platform != "Wi2k") continue;
    const uint32_t length = be32(header, at + 8);
    const uint64_t offset = be64(header, at + 16);
    if (length < 1 || length > kMaxLocatorBytes) continue;
    Bytes data(length);
    try {
      if (read_full(file, offset, data) != data.size()) continue;
    } catch (const CoreError&) {
      continue;  // an unreadable locator is no name
    }
    names.push_back(decode_utf16_name(data, false));
  }
  names.push_back(decode_utf16_name(header.subspan(64, 512), true));
  return names;
}

}  // namespace

bool vhd_footer_valid(ByteSpan footer) {
  if (footer.size() < 512 || !bytes_at(footer, 0, "conectix")) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i)
    if (i < 64 || i >= 68) sum += footer[i];
  return be32(footer, 64) == ~sum;
}

VhdSource::VhdSource(std::shared_ptr<FileSource> file, uint64_t size) : file_(std::move(file)), size_(size) {}

VhdSource::VhdSource(std::shared_ptr<FileSource> file, uint64_t size, std::vector<uint64_t> table,
                     uint64_t block_size, uint64_t bitmap_bytes, std::unique_ptr<ByteSource> parent)
    : file_(std::move(file)),
      size_(size),
      table_(std::move(table)),
      block_size_(block_size),
      bitmap_bytes_(bitmap_bytes),
      parent_(std::move(parent)) {}

bool VhdSource::gone() const { return file_->gone() || (parent_ && parent_->gone()); }

size_t VhdSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  uint64_t n = std::min<uint64_t>(out.size(), size_ - offset);
  if (fixed()) {
    const size_t got = read_full(*file_, offset, out.first(static_cast<size_t>(n)));
    if (got == 0) throw CoreError::end_of_source();
    return got;
  }
  const uint64_t block = offset / block_size_;
  const uint64_t p = offset % block_size_;
  n = std::min(n, block_size_ - p);
  const uint64_t entry = block < table_.size() ? table_[block] : kUnallocated;
  if (entry == kUnallocated) {
    read_parent(parent_.get(), offset, out.first(static_cast<size_t>(n)));
    return static_cast<size_t>(n);
  }
  // A 32-bit sector number times 512 plus a block of at most 2^31 bytes and
  // its bitmap stays far below 2^64.
  const uint64_t start = entry * kSector;
  const uint64_t first = p / kSector;
  const BitRun run = bitmap_run(*file_, start, first, (p + n - 1) / kSector, true);
  n = std::min(n, run.end * kSector - p);
  const std::span<uint8_t> dst = out.first(static_cast<size_t>(n));
  if (!run.present) {
    read_parent(parent_.get(), offset, dst);
    return dst.size();
  }
  const size_t got = read_full(*file_, start + bitmap_bytes_ + p, dst);
  if (got == 0) throw CoreError::end_of_source();
  return got;
}

uint64_t VhdSource::next_data(uint64_t offset) const {
  if (offset >= size_) return offset;
  if (fixed()) {
    const uint64_t next = file_->next_data(offset);
    return next >= size_ ? size_ : next;
  }
  uint64_t own = size_;
  // The table is in memory and at most limits::kMaxTableBytes.
  for (uint64_t block = offset / block_size_; block < table_.size() && block * block_size_ < size_; ++block) {
    if (table_[block] != kUnallocated) {
      own = std::max(offset, block * block_size_);
      break;
    }
  }
  if (own == offset || !parent_) return own;
  return std::min(own, parent_next_data(parent_.get(), offset, size_));
}

std::unique_ptr<VhdSource> parse_vhd(std::shared_ptr<FileSource> file, const std::string& path, unsigned depth,
                                     const ImageReach& reach) {
  std::array<uint8_t, 512> footer{};
  bool found = false;
  if (file->size() >= footer.size())
    found = read_full(*file, file->size() - footer.size(), footer) == footer.size() && vhd_footer_valid(footer);
  // A dynamic disk keeps a copy of its footer at its start.
  if (!found) found = read_full(*file, 0, footer) == footer.size() && vhd_footer_valid(footer);
  if (!found) throw CoreError::invalid_data("rodapé VHD inválido");
  const uint64_t size = be64(footer, 48);
  const uint32_t type = be32(footer, 60);
  if (type == kFixed) return std::make_unique<VhdSource>(std::move(file), size);
  if (type != kDynamic && type != kDifferencing) throw CoreError::invalid_data("tipo de VHD " + std::to_string(type) + " desconhecido");
  const Bytes header = read_exact_range(*file, be64(footer, 16), 1024);
  if (!bytes_at(header, 0, "cxsparse")) throw CoreError::invalid_data("cabeçalho de disco dinâmico VHD inválido");
  const uint64_t block_size = be32(header, 32);
  if (block_size < kSector || !std::has_single_bit(block_size)) throw CoreError::invalid_data("tamanho de bloco VHD inválido");
  const uint64_t entries = check_table_size(be32(header, 28), 4, "tabela de alocação");
  const uint64_t table_offset = be64(header, 16);
  // The table is sized by the file, never by the header alone.
  if (!bin::fits(file->size(), table_offset, entries * 4)) throw CoreError::end_of_source();
  std::vector<uint64_t> table = be_u32_table(read_exact_range(*file, table_offset, entries * 4));
  const uint64_t bitmap_bytes = (block_size + (2ull << 20) - 1) / (2ull << 20) * kSector;
  std::unique_ptr<ByteSource> parent;
  if (type == kDifferencing)
    parent = open_parent_disk(parent_path_candidates(folder_of(path), parent_names(*file, header)), depth, false,
                              reach);
  return std::make_unique<VhdSource>(std::move(file), size, std::move(table), block_size, bitmap_bytes,
                                     std::move(parent));
}

}  // namespace zelto
