#include "raid/md.hpp"

#include <algorithm>
#include <string_view>

#include "limits.hpp"
#include "text/utf8.hpp"

namespace zelto {
namespace {

constexpr uint32_t kMdMagic = 0xA92B4EFC;
constexpr size_t kSuperblockBytes = 4096;

std::optional<RaidLevel> md_level(int32_t level) {
  switch (level) {
    case -1:
      return RaidLevel::Linear;
    case 0:
      return RaidLevel::R0;
    case 1:
      return RaidLevel::R1;
    case 4:
      return RaidLevel::R4;
    case 5:
      return RaidLevel::R5;
    case 6:
      return RaidLevel::R6;
    case 10:
      return RaidLevel::R10;
    default:
      return std::nullopt;
  }
}

// 4096 bytes at `offset`, or nothing on a read error or fewer than `least`
// bytes; what did not come reads as zeros.
std::optional<Bytes> read_block(const ByteSource& src, uint64_t offset, size_t least) {
  Bytes b(kSuperblockBytes, 0);
  try {
    if (read_full(src, offset, b) < least) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  return b;
}

MdMember parse_v1(ByteSpan sb, const char* version, RaidLevel level) {
  MdMember m;
  m.version = version;
  std::copy_n(sb.begin() + 16, 16, m.uuid.begin());
  std::string raw(reinterpret_cast<const char*>(sb.data() + 32), 32);
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  m.name = utf8_lossy(raw);
  m.level = level;
  m.layout = le32(sb, 76);
  m.chunk = uint64_t{le32(sb, 88)} * 512;
  m.raid_disks = le32(sb, 92);
  // Sector counts times 512 can pass 64 bits only on a hostile superblock;
  // such a value then saturates and the array check refuses it.
  m.data_offset = checked_mul(le64(sb, 128), 512).value_or(UINT64_MAX);
  m.data_size = checked_mul(le64(sb, 136), 512).value_or(UINT64_MAX);
  const uint32_t dev = le32(sb, 160);
  m.events = le64(sb, 200);
  const uint32_t max_dev = le32(sb, 220);
  if (dev < std::min<uint32_t>(max_dev, limits::kMaxMdRaidDisks)) {
    const uint16_t role = le16(sb, 256 + uint64_t{dev} * 2);
    m.role = role;
    m.active = role < 0xFFFE;
  }
  return m;
}

// Whether data of `size` bytes from `offset` ends at or before `end`.
bool fits_before(uint64_t offset, uint64_t size, uint64_t end) {
  const auto data_end = checked_add(offset, size);
  return data_end && *data_end <= end;
}

std::string hex_uuid(const std::array<uint8_t, 16>& u) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : u) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace

std::optional<MdMember> md_probe_superblock(const SourcePtr& source) {
  if (!source) return std::nullopt;
  const uint64_t size = source->size();
  struct Place {
    uint64_t offset;
    const char* version;
  };
  std::vector<Place> places = {{0, "1.1"}, {4096, "1.2"}};
  if (size > 16384) places.push_back({size / 4096 * 4096 - 8192, "1.0"});
  for (const auto& place : places) {
    auto sb = read_block(*source, place.offset, kSuperblockBytes);
    if (!sb) continue;
    if (le32(*sb, 0) != kMdMagic || le32(*sb, 4) != 1) continue;
    auto level = md_level(static_cast<int32_t>(le32(*sb, 72)));
    if (!level) return std::nullopt;
    MdMember m = parse_v1(*sb, place.version, *level);
    m.superblock_offset = place.offset;
    const bool at_end = std::string_view(place.version) == "1.0";
    if (at_end && !fits_before(m.data_offset, m.data_size, place.offset)) continue;
    return m;
  }
  if (size <= 131072) return std::nullopt;
  const uint64_t at = size / 65536 * 65536 - 65536;
  auto sb = read_block(*source, at, 1024);
  if (!sb || le32(*sb, 0) != kMdMagic || le32(*sb, 4) != 0) return std::nullopt;
  auto level = md_level(static_cast<int32_t>(le32(*sb, 28)));
  if (!level) return std::nullopt;
  MdMember m;
  m.version = "0.90";
  for (size_t i = 0; i < 4; ++i) m.uuid[i] = (*sb)[20 + i];
  for (size_t i = 0; i < 12; ++i) m.uuid[4 + i] = (*sb)[52 + i];
  m.level = *level;
  m.data_size = uint64_t{le32(*sb, 32)} * 1024;
  m.raid_disks = le32(*sb, 40);
  m.events = (uint64_t{le32(*sb, 160)} << 32) | le32(*sb, 156);
  m.layout = le32(*sb, 256);
  m.chunk = le32(*sb, 260);
  const uint32_t role = le32(*sb, 3980);
  m.role = role;
  m.active = role < 0xFFFE;
  m.superblock_offset = at;
  if (!fits_before(0, m.data_size, at)) return std::nullopt;
  return m;
}

std::vector<MdArrayResult> md_assemble_arrays(const std::vector<std::pair<SourcePtr, MdMember>>& members) {
  std::vector<std::string> order;
  std::vector<std::vector<const std::pair<SourcePtr, MdMember>*>> groups;
  for (const auto& entry : members) {
    const std::string id = hex_uuid(entry.second.uuid);
    auto it = std::find(order.begin(), order.end(), id);
    if (it == order.end()) {
      order.push_back(id);
      groups.emplace_back();
      it = order.end() - 1;
    }
    groups[static_cast<size_t>(it - order.begin())].push_back(&entry);
  }

  std::vector<MdArrayResult> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    auto& group = groups[g];
    std::stable_sort(group.begin(), group.end(),
                     [](const auto* a, const auto* b) { return a->second.events > b->second.events; });
    const MdMember& ref = group.front()->second;
    // The role table of a version-1 superblock ends at 1024 entries; an array
    // claiming more slots is damage, not a reason to make that many.
    if (ref.raid_disks > limits::kMaxMdRaidDisks) {
      out.emplace_back("array " + order[g] + ": " + std::to_string(ref.raid_disks) +
                       " discos declarados, além do limite de " + std::to_string(limits::kMaxMdRaidDisks));
      continue;
    }
    std::vector<RaidMember> slots(ref.raid_disks);
    for (const auto* entry : group) {
      const MdMember& m = entry->second;
      const bool stale = m.events < UINT64_MAX && m.events + 1 < ref.events;
      if (!m.active || m.role >= ref.raid_disks || slots[m.role].source || stale) continue;
      slots[m.role] = {entry->first, m.data_offset};
    }
    const size_t missing = static_cast<size_t>(
        std::count_if(slots.begin(), slots.end(), [](const RaidMember& s) { return !s.source; }));
    RaidParams p;
    p.members = std::move(slots);
    p.chunk = std::max<uint64_t>(ref.chunk, 512);
    p.layout = ref.layout < 6 ? static_cast<RaidLayout>(ref.layout) : RaidLayout::LeftSymmetric;
    p.near = 2;
    p.far = 1;
    if (ref.level == RaidLevel::R10) {
      p.near = ref.layout & 0xFF;
      p.far = (ref.layout >> 8) & 0xFF;
      p.offset_layout = (ref.layout >> 16) & 1;
    }
    p.member_limit = ref.data_size;
    p.level = ref.level;
    auto built = raid_source_new(std::move(p));
    if (auto* text = std::get_if<std::string>(&built)) {
      out.emplace_back("array " + order[g] + ": " + *text);
      continue;
    }
    out.emplace_back(MdArray{order[g], ref.name, ref.level, std::get<RaidSourcePtr>(built), missing});
  }
  return out;
}

}  // namespace zelto
