/*
 * Turns raw volumes into LVM2 groups in two steps. lvm_read_pv finds the label, walks the area
 * lists behind it and has read_copy fetch the text of each metadata area, keeping the copy with
 * the highest sequence number. lvm_build_volume_groups then collects those results by group name,
 * and build_group parses the newest text again, ties its PV entries to the given sources by
 * identifier and maps the visible logical volumes. Damage shows up as an empty optional at each
 * stage, so one bad copy or group does not stop the others.
 */
#include "lvm/pv.hpp"

#include <array>
#include <map>

#include "limits.hpp"
#include "lvm/text.hpp"
#include "lvm/volume.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

constexpr uint64_t kLabelScan = 2048;
// The identifier (32 bytes) and device size (8 bytes) must fit in the 512-byte label sector, and
// 472 + 40 = 512.
constexpr uint32_t kMaxPvHeaderOffset = 472;
constexpr std::string_view kMdaMagic = " LVM2 x[5A%r0N*>";

struct Area {
  uint64_t offset, size;
};

struct Copy {
  std::string vg_name;
  std::string text;
  uint64_t seqno;
};

// Reads one metadata copy; no value when the area holds none that is usable.
std::optional<Copy> read_copy(const ByteSource& src, Area area) {
  std::array<uint8_t, kSector> header{};
  try {
    if (read_full(src, area.offset, header) != header.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  const ByteSpan h(header);
  if (!bytes_at(h, 4, kMdaMagic)) return std::nullopt;
  const uint64_t pos = le64(h, 40);
  const uint64_t len = le64(h, 48);
  // The first sector of an area holds this header, so an area needs at least one more sector to
  // have room for text.
  if (len == 0 || len > limits::kMaxLvmTextBytes || area.size < 2 * kSector) return std::nullopt;
  // A text said to start past its area has no defined place in the ring.
  if (pos > area.size) return std::nullopt;
  const auto at = checked_add(area.offset, pos);
  const auto ring = checked_add(area.offset, kSector);
  if (!at || !ring) return std::nullopt;
  std::string raw;
  try {
    Bytes first, second;
    // The text wraps when it runs past the area's end, and continues after the header sector, not
    // at the area's start. With size 1048576, pos 1048064 and len 2048, 512 bytes come from the
    // end and 1536 from area.offset + 512.
    if (len > area.size - pos) {
      first = read_range(src, *at, area.size - pos);
      second = read_range(src, *ring, len - (area.size - pos));
    } else {
      first = read_range(src, *at, len);
    }
    raw.reserve(first.size() + second.size());
    raw.append(first.begin(), first.end());
    raw.append(second.begin(), second.end());
  } catch (const CoreError&) {
    // A failed read drops the partial text. The empty string still parses, to an empty tree, and
    // the search for extent_size below then rejects the copy.
    raw.clear();
  }
  // Trailing NULs have to go before parsing: the parser would take them for a name with nothing
  // after it and refuse the whole text.
  std::string text = utf8_lossy(raw);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto tree = lvm_parse_text(text);
  if (!tree) return std::nullopt;
  const auto* vg = lvm_first_section_with(tree->sections, "extent_size");
  if (!vg) return std::nullopt;
  // A negative sequence number is damage; it ranks below every real one.
  const int64_t seqno = lvm_tree_get(vg->tree, "seqno").value_or(0);
  return Copy{vg->name, std::move(text), seqno > 0 ? static_cast<uint64_t>(seqno) : 0};
}

}  // namespace

std::optional<LvmPhysicalVolume> lvm_read_pv(const ByteSource& src) {
  Bytes head(kLabelScan);
  try {
    if (read_full(src, 0, head) != head.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  const ByteSpan b(head);
  std::optional<uint64_t> label;
  // The first label found decides; a later one is not tried even if the type check below fails.
  for (uint64_t off = 0; off < kLabelScan; off += kSector) {
    if (bytes_at(b, off, "LABELONE")) {
      label = off;
      break;
    }
  }
  if (!label || !bytes_at(b, *label + 24, "LVM2 001")) return std::nullopt;
  // This offset counts from the start of the label sector: a label at 512 with offset 32 puts the
  // header at byte 544 of the volume.
  const uint32_t hdr_off = le32(b, *label + 20);
  if (hdr_off > kMaxPvHeaderOffset) return std::nullopt;
  // Everything the header lists must lie inside the label sector.
  const ByteSpan sector = sub(b, *label, kSector);
  const uint64_t hdr = hdr_off;
  LvmPhysicalVolume pv;
  pv.pv_id = utf8_lossy(std::string_view(reinterpret_cast<const char*>(sector.data() + hdr), 32));
  pv.device_size = le64(sector, hdr + 32);
  uint64_t at = hdr + 40;
  // Reads (offset, size) pairs up to an all-zero pair, and fails if the sector ends first. It
  // advances the shared position `at`, so a second call starts right after the first list's
  // terminator.
  auto walk = [&](std::vector<Area>* out) {
    for (;;) {
      const auto off = try_le64(sector, at);
      const auto size = try_le64(sector, at + 8);
      if (!off || !size) return false;
      at += 16;
      if (*off == 0 && *size == 0) return true;
      if (out) out->push_back({*off, *size});
    }
  };
  std::vector<Area> mdas;
  // The order matters: the first walk only steps over the data areas, the second collects the
  // metadata areas that follow them.
  if (!walk(nullptr) || !walk(&mdas) || mdas.empty()) return std::nullopt;

  std::optional<Copy> best;
  for (const Area& a : mdas) {
    auto copy = read_copy(src, a);
    // The strict comparison keeps the earlier area's copy when sequence numbers are equal.
    if (copy && (!best || copy->seqno > best->seqno)) best = std::move(copy);
  }
  if (!best) return std::nullopt;
  pv.vg_name = std::move(best->vg_name);
  pv.metadata_text = std::move(best->text);
  pv.seqno = best->seqno;
  return pv;
}

std::string lvm_hyphenated_id(const std::string& id) {
  if (id.size() != 32) return id;
  // The groups add up to 32, so with six hyphens the result has 38 characters.
  static constexpr std::array<size_t, 7> groups = {6, 4, 4, 4, 4, 4, 6};
  std::string out;
  size_t at = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g) out += '-';
    out.append(id, at, groups[g]);
    at += groups[g];
  }
  return out;
}

namespace {

std::optional<LvmVolumeGroup> build_group(const std::string& name,
                                          const std::vector<const std::pair<SourcePtr, LvmPhysicalVolume>*>& pvs) {
  // Needs a non-empty list. Unlike the choice in lvm_read_pv, the >= below lets the last PV win
  // among equal sequence numbers.
  const std::pair<SourcePtr, LvmPhysicalVolume>* chosen = pvs.front();
  for (const auto* p : pvs)
    if (p->second.seqno >= chosen->second.seqno) chosen = p;
  const auto top = lvm_parse_text(chosen->second.metadata_text);
  if (!top) return std::nullopt;
  const LvmTree* vg = top->section(name);
  if (!vg) return std::nullopt;
  // Sizes in the metadata count 512-byte sectors: 8192 becomes 4194304, which is also the default
  // when extent_size is absent or not a number. A negative or overflowing value gives up the
  // group.
  uint64_t extent_size = 4ull << 20;
  if (const auto e = lvm_tree_get(*vg, "extent_size")) {
    const auto bytes = *e < 0 ? std::nullopt : checked_mul(static_cast<uint64_t>(*e), 512);
    if (!bytes) return std::nullopt;
    extent_size = *bytes;
  }
  if (vg->sections.empty()) return std::nullopt;

  LvmMapContext ctx;
  if (const LvmTree* table = vg->section("physical_volumes")) {
    for (const LvmSection& sec : table->sections) {
      const std::string& entry_name = sec.name;
      const LvmTree& entry = sec.tree;
      const LvmValue* idv = entry.value("id");
      const std::string id = idv && idv->text() ? *idv->text() : std::string();
      LvmPvEntry pe;
      pe.pe_start_bytes = 1ull << 20;
      if (const auto s = lvm_tree_get(entry, "pe_start")) {
        // A start no PV can have leaves the entry without its PV: its areas
        // read as zeros and the volumes on it say so.
        const auto bytes = *s < 0 ? std::nullopt : checked_mul(static_cast<uint64_t>(*s), 512);
        pe.pe_start_bytes = bytes.value_or(0);
        if (!bytes) {
          ctx.pv_entries.insert_or_assign(entry_name, pe);
          continue;
        }
      }
      // Metadata identifiers are hyphenated while the header's are not, so the PV's is converted
      // before comparing. The first match wins.
      for (const auto* p : pvs) {
        if (lvm_hyphenated_id(p->second.pv_id) == id) {
          pe.source = p->first;
          break;
        }
      }
      // A PV that was not supplied still gets its entry, without a source, so the mapping can find
      // its name.
      if (!pe.source) ctx.messages.push_back("volume físico " + entry_name + " (" + id + ") não foi fornecido");
      ctx.pv_entries.insert_or_assign(entry_name, pe);
    }
  }
  const LvmTree* lvs = vg->section("logical_volumes");
  if (!lvs) return std::nullopt;
  // Points into `top`, which must stay alive until the mapping is done. The whole table is handed
  // over, hidden volumes included.
  ctx.logical_volumes = lvs;
  ctx.extent_size = extent_size;

  LvmVolumeGroup group;
  group.name = name;
  for (const LvmSection& sec : lvs->sections) {
    const std::string& lv_name = sec.name;
    const LvmTree& lv = sec.tree;
    // Only a status list can hide a volume: ["READ", "WRITE"] is skipped, while a missing or
    // non-list status counts as visible.
    bool visible = true;
    if (const LvmValue* st = lv.value("status"); st && st->list()) {
      visible = false;
      for (const LvmValue& flag : *st->list())
        if (flag.text() && *flag.text() == "VISIBLE") visible = true;
    }
    if (!visible) continue;
    if (auto vol = lvm_map_logical_volume(ctx, lv_name, 0)) group.volumes.emplace_back(lv_name, std::move(*vol));
  }
  // Taken after the loop, because every mapping call is given ctx and its messages.
  group.messages = std::move(ctx.messages);
  return group;
}

}  // namespace

std::vector<LvmVolumeGroup> lvm_build_volume_groups(const std::vector<std::pair<SourcePtr, LvmPhysicalVolume>>& pvs) {
  // The map supplies the name order, and each list keeps the input order that build_group's tie
  // rule depends on. The pointers refer to elements of `pvs`, which does not change during the
  // call.
  std::map<std::string, std::vector<const std::pair<SourcePtr, LvmPhysicalVolume>*>> groups;
  for (const auto& p : pvs) groups[p.second.vg_name].push_back(&p);
  std::vector<LvmVolumeGroup> out;
  for (const auto& [name, members] : groups)
    if (auto g = build_group(name, members)) out.push_back(std::move(*g));
  return out;
}

}  // namespace zelto
