#include "partition/gpt.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "text/utf8.hpp"
#include "limits.hpp"
#include "partition/guid.hpp"
#include "partition/read.hpp"

namespace zelto {

namespace {

constexpr std::string_view kSignature = "EFI PART";
constexpr uint64_t kNameOffset = 56;
constexpr size_t kNameUnits = 36;

constexpr std::array<std::pair<GuidBytes, std::string_view>, 7> kTypeNames = {{
    {guid_bytes("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), "EFI System"},
    {guid_bytes("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), "Microsoft basic data"},
    {guid_bytes("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), "Microsoft reserved"},
    {guid_bytes("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), "Linux filesystem"},
    {guid_bytes("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"), "Linux swap"},
    {guid_bytes("48465300-0000-11AA-AA11-00306543ECAC"), "Apple HFS+"},
    {guid_bytes("7C3457EF-0000-11AA-AA11-00306543ECAC"), "Apple APFS"},
}};

// The header at LBA 1, else the one in the last sector.
struct HeaderFind {
  std::array<uint8_t, kSector> bytes{};
  bool backup = false;
};

std::optional<HeaderFind> find_header(const ByteSource& src, uint64_t size) {
  HeaderFind h;
  auto got = partition_io::try_read(src, kSector, h.bytes);
  if (got && *got == kSector && bytes_at(h.bytes, 0, kSignature)) return h;
  if (size < kSector) return std::nullopt;
  // A backup header names its own sector (MyLBA, at 24): one that names
  // another lies where it does not belong. Behind a member disk of an
  // assembled array, the combined space ends with the array's own backup
  // header, whose sector numbers count from the array's start: read as this
  // disk's, it would warn of a damaged primary header that is not missing,
  // and point at an entry array that is not there.
  got = partition_io::try_read(src, size - kSector, h.bytes);
  if (got && *got == kSector && bytes_at(h.bytes, 0, kSignature) &&
      checked_mul(le64(h.bytes, 24), kSector) == size - kSector) {
    h.backup = true;
    return h;
  }
  return std::nullopt;
}

}  // namespace

std::string gpt_type_name(ByteSpan type_guid) {
  for (const auto& [guid, name] : kTypeNames) {
    if (type_guid.size() == guid.size() && std::equal(guid.begin(), guid.end(), type_guid.begin())) {
      return std::string(name);
    }
  }
  return "GPT";
}

std::string gpt_name(ByteSpan units) {
  return utf16le_lossy(units.first(std::min(units.size(), kNameUnits * 2)), true);
}

GptRead read_gpt(const ByteSource& src, uint64_t size) {
  GptRead out;
  const auto header = find_header(src, size);
  if (!header) return out;
  out.header_seen = true;
  const ByteSpan h = header->bytes;

  const uint64_t array_lba = le64(h, 72);
  const uint32_t count = le32(h, 80);
  const uint32_t entry_size = le32(h, 84);
  if (count == 0 || count > limits::kMaxGptEntries || entry_size < 128 || entry_size > limits::kMaxGptEntryBytes) {
    out.warnings.push_back("O cabeçalho GPT é inválido (" + std::to_string(count) + " entradas de " +
                           std::to_string(entry_size) + " bytes); a tabela GPT foi ignorada.");
    return out;
  }
  // At most kMaxGptEntries × kMaxGptEntryBytes (4 MiB).
  Bytes array(size_t{count} * entry_size, 0);
  const auto array_at = checked_mul(array_lba, kSector);
  size_t got = 0;
  if (array_at) {
    const auto r = partition_io::try_read(src, *array_at, array);
    if (!r) {
      out.warnings.push_back("A tabela de entradas GPT não pôde ser lida; a tabela GPT foi ignorada.");
      return out;
    }
    got = *r;
  }
  if (header->backup) {
    out.warnings.push_back(
        "O cabeçalho GPT principal está danificado; as partições foram lidas do cabeçalho de reserva no fim do disco.");
  }
  if (got < array.size()) {
    out.warnings.push_back(
        "A tabela de entradas GPT passa do fim do disco; as entradas que faltam foram tratadas como vazias.");
  }

  std::vector<PartInfo> parts;
  const ByteSpan all = array;
  for (uint32_t n = 0; n < count; ++n) {
    const ByteSpan e = sub(all, uint64_t{n} * entry_size, entry_size);
    const ByteSpan type = sub(e, 0, 16);
    if (std::all_of(type.begin(), type.end(), [](uint8_t b) { return b == 0; })) continue;
    const uint64_t first = le64(e, 32);
    const uint64_t last = le64(e, 40);
    const std::string number = std::to_string(uint64_t{n} + 1);
    if (last < first) {
      out.warnings.push_back("A entrada " + number + " da tabela GPT termina antes de começar e foi ignorada.");
      continue;
    }
    // The last LBA may name the disk's last sector, not one past it:
    // last × 512 ≥ size + 512, kept free of overflow.
    const auto last_at = checked_mul(last, kSector);
    if (!last_at || (*last_at >= size && *last_at - size >= kSector)) {
      out.warnings.push_back("A entrada " + number + " da tabela GPT termina além do fim do disco e foi ignorada.");
      continue;
    }
    PartInfo p;
    p.start = first * kSector;
    p.len = (last - first + 1) * kSector;
    std::string name = gpt_name(sub(e, kNameOffset, kNameUnits * 2));
    if (!name.empty()) p.label = std::move(name);
    p.table_type = gpt_type_name(type);
    parts.push_back(std::move(p));
  }
  out.partitions = std::move(parts);
  return out;
}

}  // namespace zelto
