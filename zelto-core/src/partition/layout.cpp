/*
 * Builds the partition map of a source by trying a GPT, then an MBR, then a single volume at
 * offset 0. The internal read_layout does this for both read_disk_layout overloads: partitions
 * from a table are probed for their volume kind, sorted, optionally joined by lost volumes, and
 * numbered last. Gaps and warnings are derived from that final list. Read failures become missing
 * data or warnings, so only a stopped search leaves the caller without a layout.
 */
#include "partition/layout.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "partition/gpt.hpp"
#include "partition/lost.hpp"
#include "source/binary.hpp"
#include "partition/mbr.hpp"
#include "partition/read.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

constexpr uint64_t kProbeBytes = 4096;
constexpr uint64_t kMiB = 1ull << 20;
// Both superblock offsets count from the volume's start and lie past the kProbeBytes head, so each
// takes a read of its own.
constexpr uint64_t kBtrfsSuperblock = 64 * 1024;
constexpr uint64_t kMdSuperblock12 = 4096;
constexpr uint32_t kMdSuperblockMagic = 0xA92B4EFC;

bool is_fat(FsKind k) { return k == FsKind::Fat12 || k == FsKind::Fat16 || k == FsKind::Fat32; }

// The FAT volume label from the partition's boot sector; it replaces the GPT
// name. A read error leaves the label as it was.
void read_fat_label(const ByteSource& src, PartInfo& p) {
  std::array<uint8_t, kSector> boot{};
  const auto got = partition_io::try_read(src, p.start, boot);
  if (!got) return;
  // FAT32 has 28 more bytes of parameters ahead of the 11-byte label than FAT12 and FAT16, hence
  // 71 against 43.
  const uint64_t at = p.fs == FsKind::Fat32 ? 71 : 43;
  const auto field = try_sub(ByteSpan(boot.data(), *got), at, 11);
  if (!field) {
    p.label.reset();
    return;
  }
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(field->data()), field->size()));
  const std::string_view label = trim_unicode_whitespace(text);
  // "NO NAME" is what formatting tools write when no label was given; the padding must be trimmed
  // first for the comparison to match.
  if (label.empty() || label == "NO NAME") p.label.reset();
  else p.label = std::string(label);
}

void apply_guess(PartInfo& p, const VolumeGuess& g) {
  p.fs = g.kind;
  p.encrypted = encryption_scheme(g.kind);
}

void probe_partition(const ByteSource& src, PartInfo& p) {
  const auto g = probe_volume(src, p.start);
  if (!g) return;
  // The kind has to be set before the label is read, because read_fat_label picks the field's
  // offset from p.fs.
  apply_guess(p, *g);
  if (is_fat(p.fs)) read_fat_label(src, p);
}

// Whether the sector-0 bytes are a volume's boot record rather than a table.
bool sector0_is_volume(const ByteSource& src) {
  std::array<uint8_t, kProbeBytes> first{};
  const auto got = partition_io::try_read(src, 0, first);
  if (!got) return false;  // parsed as a table
  // FAT and NTFS boot sectors also end in 55 AA, so the signature alone cannot tell a volume from
  // a table.
  return detect_fs_kind(ByteSpan(first.data(), *got)).has_value();
}

// The sort is stable, so partitions with equal starts keep the order they were listed in.
void sort_by_start(std::vector<PartInfo>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const PartInfo& a, const PartInfo& b) { return a.start < b.start; });
}

}  // namespace

std::vector<std::string> partition_warnings(std::span<const PartInfo> parts, uint64_t size) {
  std::vector<std::string> out;
  for (const PartInfo& p : parts) {
    // Numbers are shown from 1, so indexes must be final before this runs.
    const std::string n = std::to_string(p.index + 1);
    if (p.encrypted) {
      out.push_back("Partição " + n + " está cifrada com " + *p.encrypted +
                    ": informe a senha, a chave de recuperação ou o arquivo de chave para abrir e varrer o conteúdo.");
    }
    if (p.fs == FsKind::Apfs) {
      out.push_back("Partição " + n +
                    " é APFS: o mapa de espaço livre é lido do spaceman; se o volume estiver cifrado (FileVault), "
                    "nada será encontrado sem a chave.");
    }
    // The sum saturates, so a huge stated length cannot wrap round to a small end and miss the
    // warning. Ending exactly at `size` is fine.
    if (saturating_add(p.start, p.len) > size) {
      out.push_back("Partição " + n + " termina além do fim do disco; o que passa do fim não pode ser lido.");
    }
  }
  return out;
}

std::optional<VolumeGuess> probe_volume(const ByteSource& source, uint64_t offset) {
  std::array<uint8_t, kProbeBytes> head{};
  const auto got = partition_io::try_read(source, offset, head);
  if (!got || *got < kMinDetectBytes) return std::nullopt;
  if (auto g = detect_fs_kind(ByteSpan(head.data(), *got))) return g;

  if (const auto at = checked_add(offset, kBtrfsSuperblock)) {
    std::array<uint8_t, 256> sb{};
    const auto r = partition_io::try_read(source, *at, sb);
    // 128 bytes hold both the magic (64 to 71) and the size (112 to 119). A failed or short read
    // here still goes on to the md test.
    if (r && *r >= 128 && bytes_at(sb, 64, "_BHRfS_M")) return VolumeGuess{FsKind::Btrfs, le64(sb, 112)};
  }

  const auto at = checked_add(offset, kMdSuperblock12);
  if (!at) return std::nullopt;
  std::array<uint8_t, 16> md{};
  const auto r = partition_io::try_read(source, *at, md);
  if (!r) return std::nullopt;
  if (*r >= 4 && le32(md, 0) == kMdSuperblockMagic) return VolumeGuess{FsKind::Raid, std::nullopt};
  return std::nullopt;
}

std::vector<Gap> find_gaps(std::span<const PartInfo> partitions, uint64_t size) {
  std::vector<const PartInfo*> order;
  order.reserve(partitions.size());
  for (const PartInfo& p : partitions) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PartInfo* a, const PartInfo* b) { return a->start < b->start; });
  std::vector<Gap> gaps;
  // `cursor` is the furthest end seen so far. With 100 MiB and partitions at 1–40, 10–20 and 50–60
  // MiB, the first 1 MiB is not long enough to count, the nested 10–20 leaves the cursor at 40,
  // and the gaps are 40–50 and 60–100.
  uint64_t cursor = 0;
  for (const PartInfo* p : order) {
    // A logical partition may start past the source's end; the space before
    // it is unpartitioned only as far as the source goes.
    const uint64_t until = std::min(p->start, size);
    if (until > cursor && until - cursor > kMiB) gaps.push_back({cursor, until - cursor});
    cursor = std::max(cursor, saturating_add(p->start, p->len));
  }
  if (size > cursor && size - cursor > kMiB) gaps.push_back({cursor, size - cursor});
  return gaps;
}

namespace {

// Without a control the search is not made; with one it may stop the read.
std::optional<DiskLayout> read_layout(const ByteSource& source, const LostSearchControl* search) {
  DiskLayout layout;
  layout.size = source.size();
  layout.table = "none";
  std::vector<std::string> table_warnings;

  std::array<uint8_t, kSector> sector0{};
  const auto got0 = partition_io::try_read(source, 0, sector0);
  const bool boot_signature = got0 && *got0 == kSector && sector0[510] == 0x55 && sector0[511] == 0xAA;

  std::vector<PartInfo> parts;
  // GPT goes first because a GPT disk normally carries a protective MBR in sector 0 as well.
  GptRead gpt = read_gpt(source, layout.size);
  table_warnings = std::move(gpt.warnings);
  if (gpt.partitions) {
    layout.table = "gpt";
    parts = std::move(*gpt.partitions);
  } else if (boot_signature && !sector0_is_volume(source)) {
    TableRead mbr = read_mbr(source, sector0, layout.size);
    table_warnings.insert(table_warnings.end(), mbr.warnings.begin(), mbr.warnings.end());
    if (!mbr.partitions.empty()) {
      layout.table = "mbr";
      parts = std::move(mbr.partitions);
    }
    if (!gpt.header_seen && has_protective_entry(sector0)) {
      table_warnings.push_back(
          "O MBR protege uma tabela GPT (tipo EE), mas nenhum cabeçalho GPT utilizável foi encontrado.");
    }
  }

  for (PartInfo& p : parts) probe_partition(source, p);

  if (parts.empty()) {
    if (const auto g = probe_volume(source, 0)) {
      PartInfo whole;
      // A volume stating 10 GiB on an 8 GiB source gets 8 GiB; a kind without a stated size, such
      // as md RAID, gets the whole source.
      whole.len = g->size ? std::min(*g->size, layout.size) : layout.size;
      apply_guess(whole, *g);
      whole.table_type = "volume sem tabela de partições";
      parts.push_back(std::move(whole));
      layout.table = "none";
    }
  }

  sort_by_start(parts);
  if (search) {
    std::vector<Gap> ranges;
    // With no table and no volume the whole source is searched; find_gaps would drop a source of 1
    // MiB or less.
    if (parts.empty() && layout.table == "none") ranges.push_back({0, layout.size});
    else ranges = find_gaps(parts, layout.size);
    std::optional<std::vector<PartInfo>> lost = scan_lost_partitions(source, ranges, parts, *search);
    if (!lost) return std::nullopt;
    parts.insert(parts.end(), std::make_move_iterator(lost->begin()), std::make_move_iterator(lost->end()));
    sort_by_start(parts);
  }
  // Numbering waits until lost volumes are merged in, since they can fall between table
  // partitions.
  for (size_t i = 0; i < parts.size(); ++i) parts[i].index = i;

  std::vector<PartInfo> listed;
  for (const PartInfo& p : parts) {
    if (!p.lost) listed.push_back(p);
  }
  // Space held only by a lost volume still counts as a gap, because no table covers it.
  layout.gaps = find_gaps(listed, layout.size);

  layout.warnings = std::move(table_warnings);
  for (std::string& w : partition_warnings(parts, layout.size)) layout.warnings.push_back(std::move(w));
  layout.partitions = std::move(parts);
  return layout;
}

}  // namespace

DiskLayout read_disk_layout(const ByteSource& source, bool search_lost) {
  // Neither callback is set, so the search cannot be stopped and the result can be dereferenced.
  const LostSearchControl whole;
  return *read_layout(source, search_lost ? &whole : nullptr);
}

std::optional<DiskLayout> read_disk_layout(const ByteSource& source, const LostSearchControl& control) {
  return read_layout(source, &control);
}

}  // namespace zelto
