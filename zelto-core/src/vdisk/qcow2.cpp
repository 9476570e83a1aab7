// Reading a QCOW2 image: each read finds its clusters through one read of
// their L2 entries; clusters that lie back to back in the file are read with
// one positioned read, compressed ones are inflated one at a time under the
// image's lock and kept while the same cluster is read again.

#include "vdisk/qcow2.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "limits.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

constexpr uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull;  // bits 9..55
constexpr uint64_t kCompressedBit = 1ull << 62;
constexpr uint64_t kZeroBit = 1ull;
constexpr uint32_t kBackingFormatExtension = 0xE2792ACA;
constexpr unsigned kMaxHeaderExtensions = 64;
constexpr uint32_t kMaxExtensionBytes = 0x100000;
// L2 entries fetched by one read: a 4 KiB read covers 32 MiB of 64 KiB clusters.
constexpr uint64_t kL2Batch = 512;


bool is_remote(const std::string& name) {
  if (name.rfind("json:", 0) == 0 || name.find("://") != std::string::npos) return true;
  const std::string scheme = name.substr(0, name.find(':'));
  for (const char* s : {"nbd", "ssh", "rbd", "iscsi", "gluster", "sheepdog"})
    if (scheme == s) return true;
  return false;
}

uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

std::unique_ptr<ByteSource> resolve_qcow2_backing(const FileSource& file, ByteSpan header, uint32_t version,
                                                  const std::string& path, unsigned depth, const ImageReach& reach) {
  const uint64_t name_offset = be64(header, 8);
  const uint32_t name_len = be32(header, 16);
  if (name_len < 1 || name_len > 1023) throw CoreError::invalid_data("nome do arquivo de apoio QCOW2 inválido");
  const Bytes raw_name = read_exact_range(file, name_offset, name_len);
  const std::string name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw_name.data()), raw_name.size()));
  if (is_remote(name))
    throw CoreError::invalid_data("o arquivo de apoio " + name + " não é um arquivo local; só caminhos de arquivo são suportados");
  // The backing file's format, when the image records it.
  bool raw = false;
  uint64_t at = version == 2 || header.size() < 104 ? 72 : round8(be32(header, 100));
  for (unsigned i = 0; i < kMaxHeaderExtensions; ++i) {
    uint8_t head[8];
    try {
      if (read_full(file, at, head) != sizeof head) break;
    } catch (const CoreError&) {
      break;
    }
    const uint32_t type = be32(head, 0), len = be32(head, 4);
    if (type == 0 || len > kMaxExtensionBytes) break;
    if (type == kBackingFormatExtension) {
      const Bytes data = read_exact_range(file, at + 8, len);
      raw = len == 3 && std::memcmp(data.data(), "raw", 3) == 0;
    }
    at += 8 + round8(len);  // at most 64 steps of about 1 MiB: no overflow
  }
  const auto candidates = parent_path_candidates(folder_of(path), {name});
  return open_parent_disk(candidates, depth, raw && version == 3, reach);
}

}  // namespace

Qcow2Source::Qcow2Source(std::shared_ptr<FileSource> file, uint64_t virtual_size, uint32_t cluster_bits,
                         std::vector<uint64_t> l1, UnitCodec codec, std::unique_ptr<ByteSource> backing)
    : file_(std::move(file)),
      size_(virtual_size),
      cluster_bits_(cluster_bits),
      l1_(std::move(l1)),
      backing_(std::move(backing)),
      decoder_(codec, codec == UnitCodec::Zstd ? "cluster zstd inválido" : "cluster deflate inválido") {}

Qcow2Source::~Qcow2Source() = default;

bool Qcow2Source::gone() const { return file_->gone() || (backing_ && backing_->gone()); }

size_t Qcow2Source::read_compressed(uint64_t offset, uint64_t entry, std::span<uint8_t> out) const {
  const uint64_t c = uint64_t{1} << cluster_bits_;
  const uint64_t cluster = offset >> cluster_bits_;
  const uint64_t within = offset & (c - 1);
  std::lock_guard lock(mutex_);
  if (cached_ != cluster) {
    const unsigned x = 70 - cluster_bits_;
    const uint64_t host = entry & ((uint64_t{1} << x) - 1);
    const uint64_t sectors = (entry >> x) & ((uint64_t{1} << (cluster_bits_ - 8)) - 1);
    uint64_t len = (sectors + 1) * 512 - host % 512;
    const uint64_t file_size = file_->size();
    len = host < file_size ? std::min(len, file_size - host) : 0;
    stored_.resize(static_cast<size_t>(len));
    stored_.resize(read_full(*file_, host, stored_));
    // A whole cluster wanted goes straight to the caller; the cache keeps
    // what it held.
    if (within == 0 && out.size() == c) {
      decoder_.decode(stored_, out);
      return out.size();
    }
    spare_.resize(static_cast<size_t>(c));
    decoder_.decode(stored_, spare_);  // a failure leaves the cache as it was
    cache_.swap(spare_);
    cached_ = cluster;
  }
  std::memcpy(out.data(), cache_.data() + within, out.size());
  return out.size();
}

size_t Qcow2Source::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  const uint64_t c = uint64_t{1} << cluster_bits_;
  const uint64_t per_l2 = c / 8;
  const uint64_t want = std::min<uint64_t>(out.size(), size_ - offset);
  const uint64_t cluster = offset >> cluster_bits_;
  const uint64_t within = offset & (c - 1);
  const uint64_t first = std::min(want, c - within);
  const uint64_t l1_index = cluster / per_l2;
  const uint64_t l2_offset = l1_index < l1_.size() ? l1_[l1_index] & kOffsetMask : 0;
  if (l2_offset == 0) {
    // Not allocated here: everything up to the end of this L2 table's reach is too.
    const uint64_t reach = (per_l2 - cluster % per_l2) * c - within;
    const uint64_t n = std::min(want, reach);
    read_parent(backing_.get(), offset, out.first(static_cast<size_t>(n)));
    return static_cast<size_t>(n);
  }
  // The entries of the clusters this read touches, within this L2 table.
  const uint64_t index = cluster % per_l2;
  const uint64_t clusters = std::min({(within + want + c - 1) / c, per_l2 - index, kL2Batch});
  uint8_t raw[kL2Batch * 8];
  const size_t got = read_full(*file_, l2_offset + index * 8, std::span(raw, static_cast<size_t>(clusters * 8)));
  const uint64_t entries = got / 8;
  if (entries == 0) throw CoreError::end_of_source();
  const uint64_t e0 = be64(ByteSpan(raw, got), 0);
  if (e0 & kCompressedBit) return read_compressed(offset, e0, out.first(static_cast<size_t>(first)));
  const uint64_t host0 = e0 & kOffsetMask;
  // How many clusters from the first share its kind (and, for stored ones,
  // lie back to back in the file).
  auto same_kind = [&](uint64_t k) {
    const uint64_t e = be64(ByteSpan(raw, got), k * 8);
    if (e & kCompressedBit) return false;
    if (e0 & kZeroBit) return (e & kZeroBit) != 0;
    if (host0 == 0) return (e & kZeroBit) == 0 && (e & kOffsetMask) == 0;
    return (e & kZeroBit) == 0 && (e & kOffsetMask) == host0 + k * c;
  };
  uint64_t run = 1;
  while (run < entries && same_kind(run)) ++run;
  const uint64_t n = std::min(want, run * c - within);
  const std::span<uint8_t> dst = out.first(static_cast<size_t>(n));
  if (e0 & kZeroBit) {
    std::memset(dst.data(), 0, dst.size());
    return dst.size();
  }
  if (host0 == 0) {
    read_parent(backing_.get(), offset, dst);
    return dst.size();
  }
  const size_t placed = read_full(*file_, host0 + within, dst);
  if (placed == 0) throw CoreError::end_of_source();
  return placed;
}

uint64_t Qcow2Source::next_data(uint64_t offset) const {
  if (offset >= size_) return offset;
  const uint64_t per_l2 = (uint64_t{1} << cluster_bits_) / 8;
  const uint64_t last = (size_ - 1) >> cluster_bits_;
  // The byte where cluster k begins, never past the end.
  auto byte_of = [&](uint64_t k) { return k > last ? size_ : std::max(offset, k << cluster_bits_); };
  // Clusters [from, to) read the backing file: where its data lies in them.
  auto backing_data = [&](uint64_t from, uint64_t to) -> std::optional<uint64_t> {
    if (!backing_ || from >= to) return std::nullopt;
    const uint64_t at = byte_of(from), end = byte_of(to);
    if (at >= end) return std::nullopt;
    const uint64_t next = parent_next_data(backing_.get(), at, size_);
    return next < end ? std::optional(next) : std::nullopt;
  };
  uint64_t cluster = offset >> cluster_bits_;
  uint64_t budget = limits::kMaxHoleWalkBytes / 8;  // L2 entries read before answering
  while (cluster <= last) {
    const uint64_t l1_index = cluster / per_l2;
    if (l1_index >= l1_.size()) {
      // Past the table (a header may state any size): nothing allocated.
      if (auto b = backing_data(cluster, last + 1)) return *b;
      return size_;
    }
    // One step per table entry: at most limits::kMaxTableBytes / 8 of them.
    const uint64_t l2_offset = l1_[l1_index] & kOffsetMask;
    if (l2_offset == 0) {
      const uint64_t next = (l1_index + 1) * per_l2;  // at most 2^55 / 2^9 + 2^18: no overflow
      if (auto b = backing_data(cluster, next)) return *b;
      cluster = next;
      continue;
    }
    const uint64_t index = cluster % per_l2;
    const uint64_t count = std::min({per_l2 - index, kL2Batch, last - cluster + 1, budget});
    if (count == 0) return byte_of(cluster);  // walked enough: what follows may be data
    uint8_t raw[kL2Batch * 8];
    size_t got = 0;
    try {
      got = read_full(*file_, l2_offset + index * 8, std::span(raw, static_cast<size_t>(count * 8)));
    } catch (const CoreError&) {
      return byte_of(cluster);  // unreadable table: the read there tells
    }
    const uint64_t entries = got / 8;
    if (entries == 0) return byte_of(cluster);
    // Runs of unallocated clusters ask the backing file once each.
    uint64_t unallocated_from = UINT64_MAX;
    for (uint64_t k = 0; k < entries; ++k) {
      const uint64_t e = be64(ByteSpan(raw, got), k * 8);
      const bool own = (e & kCompressedBit) || (!(e & kZeroBit) && (e & kOffsetMask) != 0);
      const bool unallocated = !own && !(e & kZeroBit);
      if (unallocated) {
        unallocated_from = std::min(unallocated_from, cluster + k);
        continue;
      }
      if (unallocated_from != UINT64_MAX) {
        if (auto b = backing_data(unallocated_from, cluster + k)) return *b;
        unallocated_from = UINT64_MAX;
      }
      if (own) return byte_of(cluster + k);
    }
    if (unallocated_from != UINT64_MAX)
      if (auto b = backing_data(unallocated_from, cluster + entries)) return *b;
    cluster += entries;
    budget -= entries;
  }
  return size_;
}

std::unique_ptr<Qcow2Source> parse_qcow2(std::shared_ptr<FileSource> file, const std::string& path, unsigned depth,
                                         const ImageReach& reach) {
  const Bytes header = read_range(*file, 0, std::min<uint64_t>(file->size(), 112));
  if (header.size() < 72) throw CoreError::invalid_data("cabeçalho QCOW2 truncado");
  const uint32_t version = be32(header, 4);
  if (version != 2 && version != 3) throw CoreError::invalid_data("versão QCOW " + std::to_string(version) + " não suportada");
  const uint32_t cluster_bits = be32(header, 20);
  if (cluster_bits < 9 || cluster_bits > 21)
    throw CoreError::invalid_data("tamanho de cluster inválido (2^" + std::to_string(cluster_bits) + ")");
  const uint32_t encryption = be32(header, 32);
  if (encryption == 1) throw CoreError::invalid_data("imagem QCOW2 cifrada (AES legado) não é suportada");
  if (encryption != 0)
    throw CoreError::invalid_data("imagem QCOW2 cifrada (LUKS) não é suportada; abra o volume LUKS depois de convertê-la");
  UnitCodec codec = UnitCodec::Deflate;
  if (version == 3 && header.size() >= 108) {
    const uint64_t incompatible = be64(header, 72);
    if (incompatible & (1u << 2)) throw CoreError::invalid_data("QCOW2 com arquivo de dados externo não é suportado");
    if (incompatible & (1u << 4)) throw CoreError::invalid_data("QCOW2 com L2 estendido não é suportado");
    if (incompatible & (1u << 3)) {
      const uint8_t type = u8(header, 104);
      if (type == 1) codec = UnitCodec::Zstd;
      else if (type != 0) throw CoreError::invalid_data("tipo de compressão QCOW2 desconhecido");
    }
  }
  std::unique_ptr<ByteSource> backing;
  if (be64(header, 8) != 0) backing = resolve_qcow2_backing(*file, header, version, path, depth, reach);
  const uint64_t l1_size = check_table_size(be32(header, 36), 8, "tabela L1");
  const uint64_t l1_offset = be64(header, 40);
  // The table is sized by the file, never by the header alone.
  if (!bin::fits(file->size(), l1_offset, l1_size * 8)) throw CoreError::end_of_source();
  std::vector<uint64_t> l1 = be_u64_table(read_exact_range(*file, l1_offset, l1_size * 8));
  const uint64_t virtual_size = be64(header, 24);
  return std::make_unique<Qcow2Source>(std::move(file), virtual_size, cluster_bits, std::move(l1), codec,
                                       std::move(backing));
}

}  // namespace zelto
