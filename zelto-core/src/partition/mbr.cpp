#include "partition/mbr.hpp"

#include <array>
#include <string>
#include <optional>
#include <unordered_set>

#include "limits.hpp"
#include "partition/read.hpp"

namespace zelto {

namespace {

constexpr uint64_t kFirstEntry = 446;
constexpr uint64_t kEntrySize = 16;
constexpr uint8_t kProtectiveType = 0xEE;

struct Entry {
  uint8_t type;
  uint32_t lba;
  uint32_t count;
};

Entry entry_at(ByteSpan sector, unsigned n) {
  const uint64_t at = kFirstEntry + n * kEntrySize;
  return Entry{u8(sector, at + 4), le32(sector, at + 8), le32(sector, at + 12)};
}

// Two upper-case hexadecimal digits, as the table types are shown.
std::string hex_byte(uint8_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[v >> 4], kDigits[v & 15]};
}

bool has_boot_signature(ByteSpan sector) {
  return sector.size() == kSector && sector[510] == 0x55 && sector[511] == 0xAA;
}

PartInfo table_partition(uint64_t start, uint64_t len, std::string table_type) {
  PartInfo p;
  p.start = start;
  p.len = len;
  p.table_type = std::move(table_type);
  return p;
}

// Follows the extended boot records from the extended partition's start. Each
// record names one logical partition (relative to the record) and the next
// record (relative to the extended partition).
void read_extended_chain(const ByteSource& src, uint64_t ext_start, uint64_t size, TableRead& out) {
  std::unordered_set<uint64_t> visited;
  std::optional<uint64_t> next = ext_start;
  for (unsigned n = 0; n < limits::kMaxEbrChain && next; ++n) {
    const uint64_t at = *next;
    next.reset();
    // A chain that comes back to a record already read would list the same
    // logical partitions again and again until the cap: stop at the repeat.
    if (!visited.insert(at).second) {
      out.warnings.push_back("A cadeia de partições lógicas volta a um registro já lido (byte " + std::to_string(at) +
                             "); a leitura parou ali.");
      return;
    }
    if (at >= size) {
      out.warnings.push_back("A cadeia de partições lógicas aponta além do fim do disco (byte " +
                             std::to_string(at) + "); a leitura parou ali.");
      return;
    }
    std::array<uint8_t, kSector> ebr{};
    const auto got = partition_io::try_read(src, at, ebr);
    if (!got || *got != kSector || !has_boot_signature(ebr)) {
      out.warnings.push_back("O registro de partição lógica no byte " + std::to_string(at) +
                             " está ilegível ou danificado; a leitura da cadeia parou ali.");
      return;
    }
    const Entry logical = entry_at(ebr, 0);
    if (logical.count != 0 && logical.type != 0) {
      // Logical partitions are not compared with the source's size: the
      // record is trusted as far as it goes, and the layout warns about ends.
      out.partitions.push_back(table_partition(at + uint64_t{logical.lba} * kSector,
                                               uint64_t{logical.count} * kSector,
                                               "MBR lógica 0x" + hex_byte(logical.type)));
    }
    const Entry link = entry_at(ebr, 1);
    if (link.lba == 0 || !is_extended_type(link.type)) return;
    next = ext_start + uint64_t{link.lba} * kSector;
  }
  if (next) {
    const std::string cap = std::to_string(limits::kMaxEbrChain);
    out.warnings.push_back("A cadeia de partições lógicas passa de " + cap + " registros; a leitura parou no " + cap +
                           "º.");
  }
}

}  // namespace

TableRead read_mbr(const ByteSource& src, ByteSpan sector0, uint64_t size) {
  TableRead out;
  if (!has_boot_signature(sector0)) return out;
  std::optional<uint64_t> extended;
  for (unsigned n = 0; n < 4; ++n) {
    const Entry e = entry_at(sector0, n);
    if (e.count == 0 || e.type == 0) continue;
    if (is_extended_type(e.type)) {
      extended = uint64_t{e.lba} * kSector;  // a later extended entry wins
      continue;
    }
    if (e.type == kProtectiveType) continue;
    const uint64_t start = uint64_t{e.lba} * kSector;
    if (start >= size) {
      out.warnings.push_back("A entrada " + std::to_string(n + 1) +
                             " da tabela MBR começa além do fim do disco e foi ignorada.");
      continue;
    }
    out.partitions.push_back(
        table_partition(start, uint64_t{e.count} * kSector, "MBR 0x" + hex_byte(e.type)));
  }
  if (extended) read_extended_chain(src, *extended, size, out);
  return out;
}

}  // namespace zelto

namespace zelto {

bool has_protective_entry(ByteSpan sector0) {
  if (!has_boot_signature(sector0)) return false;
  for (unsigned n = 0; n < 4; ++n) {
    const Entry e = entry_at(sector0, n);
    if (e.type == kProtectiveType && e.count != 0) return true;
  }
  return false;
}

}  // namespace zelto
