// Opening and reading VHDX images. A read of a partially present block reads
// the sector-bitmap bytes of the sectors it asks for only as far as the run
// of equal bits from its first sector goes.

#include "vdisk/vhdx.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "limits.hpp"

namespace zelto {

namespace {

// Opens a VHDX image and serves reads from it. Parsing finds the BAT and metadata regions, takes
// block size, disk size and sector size from the metadata, loads the BAT into memory and, for a
// differencing disk, opens the parent. Each read then turns its offset into a block, looks up that
// block's BAT entry and, by its state, fills the buffer with zeros, from the file or from the
// parent. The BAT interleaves one sector-bitmap entry after every chunk of payload entries, so the
// read, the hole search and the table sizing must agree on the same chunk ratio.
constexpr uint64_t kRegionTableAt = 0x30000;
constexpr uint64_t kRegionTableBytes = 0x10000;
// 16 + 32 * 2047 = 65520, so this many entries still fit in the 65536 bytes of the region table.
constexpr uint64_t kMaxRegionEntries = 2047;
constexpr uint64_t kMiB = 1ull << 20;
// Splits a BAT entry: the low 3 bits are the state, the bits from 20 up the file offset. 0x500006
// is state 6 at offset 0x500000 (5 MiB).
constexpr uint64_t kBatOffsetMask = ~(kMiB - 1);

// Payload block states.
constexpr uint64_t kZero = 2, kUnmapped = 3, kFullyPresent = 6, kPartiallyPresent = 7;
// A sector-bitmap block is present in this state only.
constexpr uint64_t kBitmapPresent = 6;


// The GUIDs of the regions and metadata items read, parsed once.
struct Guids {
  VhdxGuid bat = parse_vhdx_guid("2DC27766-F623-4200-9D64-115E9BFD4A08");
  VhdxGuid metadata = parse_vhdx_guid("8B7CA206-4790-4B9A-B8FE-575F050F886E");
  VhdxGuid file_parameters = parse_vhdx_guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
  VhdxGuid disk_size = parse_vhdx_guid("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
  VhdxGuid sector_size = parse_vhdx_guid("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
  VhdxGuid parent_locator = parse_vhdx_guid("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
};

// Built on the first call; the language makes that initialisation safe when several threads open
// images at once.
const Guids& guids() {
  static const Guids g;
  return g;
}

bool guid_at(ByteSpan b, uint64_t at, const VhdxGuid& g) {
  return bin::fits(b.size(), at, 16) && std::memcmp(b.data() + at, g.data(), 16) == 0;
}

// Rounds up without computing a + b - 1, which could wrap for a disk size near 2^64. div_up(10, 4)
// is 2 + 1 = 3.
uint64_t div_up(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

struct Region {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The parent names of a differencing disk's locator item, in its order.
std::vector<std::string> parent_names(ByteSpan item) {
  // Key and value offsets count from the start of the item, not from their entry. A cut-off entry
  // ends the loop, because later ones lie further out; an entry whose strings fall outside the
  // item is only skipped.
  std::vector<std::string> names;
  if (item.size() < 20) return names;
  const uint64_t count = le16(item, 18);
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t at = 20 + 12 * j;
    if (!bin::fits(item.size(), at, 12)) break;
    const uint64_t key_at = le32(item, at), value_at = le32(item, at + 4);
    const uint64_t key_len = le16(item, at + 8), value_len = le16(item, at + 10);
    if (!bin::fits(item.size(), key_at, key_len) || !bin::fits(item.size(), value_at, value_len)) continue;
    const std::string key = decode_utf16_name(item.subspan(key_at, key_len), false);
    if (key == "relative_path" || key == "volume_path" || key == "absolute_win32_path")
      names.push_back(decode_utf16_name(item.subspan(value_at, value_len), false));
  }
  return names;
}

}  // namespace

VhdxGuid parse_vhdx_guid(std::string_view text) {
  // Groups of 8, 4, 4, 4 and 12 hexadecimal digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw CoreError::invalid_data("GUID inválido");
  std::array<uint8_t, 16> plain{};
  size_t k = 0;
  // Takes two digits per step. A dash beyond the four required ones either breaks a pair, which
  // digit() rejects, or leaves fewer than 16 bytes for the check after the loop.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw CoreError::invalid_data("GUID inválido");
    };
    if (i + 1 >= text.size() || k >= plain.size()) throw CoreError::invalid_data("GUID inválido");
    plain[k++] = static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1]));
    i += 2;
  }
  if (k != plain.size()) throw CoreError::invalid_data("GUID inválido");
  VhdxGuid g = plain;
  // The first three groups are stored little-endian, the last two as written:
  // 2DC27766-F623-4200-9D64... becomes 66 77 C2 2D 23 F6 00 42 9D 64...
  std::reverse(g.begin(), g.begin() + 4);
  std::reverse(g.begin() + 4, g.begin() + 6);
  std::reverse(g.begin() + 6, g.begin() + 8);
  return g;
}

// The first entry with this GUID whose data lies inside the region wins; a matching entry that
// points outside is passed over. The caller may therefore slice the region with the result
// unchecked.
std::optional<VhdxItem> vhdx_metadata_item(uint64_t count, ByteSpan region, const VhdxGuid& guid) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = 32 + 32 * i;
    if (!bin::fits(region.size(), at, 32)) break;  // the entries after it lie further out still
    if (!guid_at(region, at, guid)) continue;
    const uint64_t offset = le32(region, at + 16), length = le32(region, at + 20);
    if (!bin::fits(region.size(), offset, length)) continue;
    return VhdxItem{offset, length};
  }
  return std::nullopt;
}

// block_size must be nonzero and no larger than sector_size << 23, or the ratio divides by zero or
// becomes a zero divisor in the reads; parse_vhdx checks this first. With 512-byte sectors and 32
// MiB blocks the ratio is 4 GiB / 32 MiB = 128.
VhdxSource::VhdxSource(std::shared_ptr<FileSource> file, uint64_t size, uint64_t block_size, uint64_t sector_size,
                       std::vector<uint64_t> bat, std::unique_ptr<ByteSource> parent)
    : file_(std::move(file)),
      size_(size),
      block_size_(block_size),
      sector_size_(sector_size),
      chunk_ratio_((sector_size << 23) / block_size),
      bat_(std::move(bat)),
      parent_(std::move(parent)) {}

bool VhdxSource::gone() const { return file_->gone() || (parent_ && parent_->gone()); }

size_t VhdxSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  const uint64_t block = offset / block_size_;
  const uint64_t p = offset % block_size_;
  // At least 1 here, so p + n - 1 below cannot underflow.
  uint64_t n = std::min({static_cast<uint64_t>(out.size()), size_ - offset, block_size_ - p});
  // block < 2^44 (offset / 1 MiB), so neither index overflows.
  const uint64_t index = block + block / chunk_ratio_;
  // Skips the bitmap entries: at ratio 128, block 127 is entry 127 but block 128 is entry 129. A
  // block past the table counts as state 0 and goes to the parent path.
  const uint64_t entry = index < bat_.size() ? bat_[index] : 0;
  const uint64_t state = entry & 7;
  // Both lambdas capture n by reference, so they honour the shorter length set after the bitmap
  // lookup.
  auto from_parent = [&]() {
    read_parent(parent_.get(), offset, out.first(static_cast<size_t>(n)));
    return static_cast<size_t>(n);
  };
  auto from_file = [&]() {
    // The entry comes from the image and may hold an offset near 2^64, hence the checked addition.
    const auto at = checked_add(entry & kBatOffsetMask, p);
    if (!at) throw CoreError::end_of_source();
    const size_t got = read_full(*file_, *at, out.first(static_cast<size_t>(n)));
    if (got == 0) throw CoreError::end_of_source();
    return got;
  };
  if (state == kZero || state == kUnmapped) {
    std::memset(out.data(), 0, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  if (state == kFullyPresent) return from_file();
  if (state != kPartiallyPresent) return from_parent();
  const uint64_t chunk = block / chunk_ratio_;
  // The bitmap entry closes its chunk: at ratio 128, chunk 0 has entry 128 and chunk 1 has entry
  // 257.
  const uint64_t bitmap_index = chunk_ratio_ + chunk * (chunk_ratio_ + 1);
  const uint64_t bitmap_entry = bitmap_index < bat_.size() ? bat_[bitmap_index] : 0;
  if ((bitmap_entry & 7) != kBitmapPresent) return from_parent();
  // Bit numbers within the chunk's bitmap (at most 2^23 of them).
  const uint64_t base = (block % chunk_ratio_) * (block_size_ / sector_size_);
  const uint64_t first = base + p / sector_size_, last = base + (p + n - 1) / sector_size_;
  const BitRun run = bitmap_run(*file_, bitmap_entry & kBatOffsetMask, first, last, false);
  // run.end is one past the last equal bit. With base 0, p = 1024, 512-byte sectors and run.end 8,
  // at most 8 * 512 - 1024 = 3072 bytes are answered, so one read never mixes file and parent.
  n = std::min(n, (run.end - base) * sector_size_ - p);
  return run.present ? from_file() : from_parent();
}

uint64_t VhdxSource::next_data(uint64_t offset) const {
  if (offset >= size_) return offset;
  uint64_t own = size_;
  // One step per block entry of the in-memory table (at most
  // limits::kMaxTableBytes of it).
  for (uint64_t block = offset / block_size_; block * block_size_ < size_; ++block) {
    const uint64_t index = block + block / chunk_ratio_;
    if (index >= bat_.size()) break;
    const uint64_t state = bat_[index] & 7;
    if (state == kFullyPresent || state == kPartiallyPresent) {
      // The search may start mid-block, so the block's start must not pull the answer back before
      // offset.
      own = std::max(offset, block * block_size_);
      break;
    }
  }
  // Data at offset itself cannot be beaten, so the parent is asked only when it could hold
  // something earlier.
  if (own == offset || !parent_) return own;
  return std::min(own, parent_next_data(parent_.get(), offset, size_));
}

std::unique_ptr<VhdxSource> parse_vhdx(std::shared_ptr<FileSource> file, const std::string& path, unsigned depth,
                                       const ImageReach& reach) {
  const Bytes regions = read_range(*file, kRegionTableAt, kRegionTableBytes);
  if (!bytes_at(regions, 0, "regi")) throw CoreError::invalid_data("tabela de regiões VHDX inválida");
  std::optional<Region> bat_region, metadata_region;
  const uint64_t region_count = std::min<uint64_t>(try_le32(regions, 8).value_or(0), kMaxRegionEntries);
  for (uint64_t i = 0; i < region_count; ++i) {
    const uint64_t at = 16 + 32 * i;
    if (!bin::fits(regions.size(), at, 32)) break;
    const Region r{le64(regions, at + 16), le32(regions, at + 24)};
    // If a GUID is repeated, the last entry wins.
    if (guid_at(regions, at, guids().bat)) bat_region = r;
    if (guid_at(regions, at, guids().metadata)) metadata_region = r;
  }
  if (!bat_region || !metadata_region) throw CoreError::invalid_data("regiões BAT e metadados não encontradas");
  const Bytes metadata =
      read_range(*file, metadata_region->offset, std::min(metadata_region->length, limits::kMaxVhdxMetadataBytes));
  if (!bytes_at(metadata, 0, "metadata")) throw CoreError::invalid_data("região de metadados VHDX inválida");
  const uint64_t item_count = try_le16(metadata, 10).value_or(0);
  // The spans point into `metadata`, which must stay alive and unchanged while they are used.
  auto item = [&](const VhdxGuid& guid) -> std::optional<ByteSpan> {
    const auto found = vhdx_metadata_item(item_count, metadata, guid);
    if (!found) return std::nullopt;
    return ByteSpan(metadata).subspan(found->offset, found->length);
  };
  const auto parameters = item(guids().file_parameters);
  if (item_count == 0 || !parameters || parameters->size() < 8) throw CoreError::invalid_data("parâmetros do arquivo VHDX ausentes");
  const auto disk_size = item(guids().disk_size);
  if (!disk_size || disk_size->size() < 8) throw CoreError::invalid_data("tamanho do disco VHDX ausente");
  const uint64_t block_size = le32(*parameters, 0);
  const bool has_parent = (le32(*parameters, 4) & 2) != 0;
  const uint64_t size = le64(*disk_size, 0);
  uint64_t sector_size = 512;
  if (const auto ss = item(guids().sector_size); ss && ss->size() >= 4) sector_size = le32(*ss, 0);
  // Must come before the divisions below: it rules out a zero block size and a ratio that is not a
  // power of two.
  if (block_size < kMiB || !std::has_single_bit(block_size) || (sector_size != 512 && sector_size != 4096))
    throw CoreError::invalid_data("parâmetros VHDX inválidos");
  const uint64_t chunk_ratio = (sector_size << 23) / block_size;  // at least 1: block size fits 32 bits
  const uint64_t blocks = div_up(size, block_size);
  // Counts past 2^64 saturate: the region's length bounds them anyway.
  uint64_t entries = UINT64_MAX;
  // With a parent every chunk needs its bitmap entry, even a partly filled last one. 320 blocks at
  // ratio 128 make 3 chunks: 3 * 129 = 387 entries, against 320 + 3 = 323 without a parent.
  if (has_parent) {
    if (const auto e = checked_mul(div_up(blocks, chunk_ratio), chunk_ratio + 1)) entries = *e;
  } else {
    if (const auto e = checked_add(blocks, div_up(blocks, chunk_ratio))) entries = *e;
  }
  // The region length came from a 32-bit field, so entries * 8 below cannot overflow. Blocks cut
  // off by a short region are handled in read_at as state 0.
  entries = check_table_size(std::min(entries, bat_region->length / 8), 8, "BAT");
  // The table is sized by the file, never by the region table alone.
  if (!bin::fits(file->size(), bat_region->offset, entries * 8)) throw CoreError::end_of_source();
  std::vector<uint64_t> bat = le_u64_table(read_exact_range(*file, bat_region->offset, entries * 8));
  std::unique_ptr<ByteSource> parent;
  if (has_parent) {
    const auto locator = item(guids().parent_locator);
    if (!locator) throw CoreError::invalid_data("localizador de pai VHDX ausente");
    parent = open_parent_disk(parent_path_candidates(folder_of(path), parent_names(*locator)), depth, false, reach);
  }
  return std::make_unique<VhdxSource>(std::move(file), size, block_size, sector_size, std::move(bat),
                                      std::move(parent));
}

}  // namespace zelto
