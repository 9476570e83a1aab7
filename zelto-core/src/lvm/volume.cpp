#include "lvm/volume.hpp"

#include <algorithm>
#include <cstring>

#include "limits.hpp"
#include "lvm/raid_segment.hpp"

namespace zelto {

namespace {

void zero(std::span<uint8_t> out) { std::memset(out.data(), 0, out.size()); }

// Reads the whole span from src at offset; what lies past the source's end
// reads as zeros. Errors pass to the caller.
void read_or_zero(const ByteSource& src, uint64_t offset, std::span<uint8_t> out) {
  const size_t got = read_full(src, offset, out);
  zero(out.subspan(got));
}

}  // namespace

LvmVolumeSource::LvmVolumeSource(std::vector<LvmSegment> segments) : segments_(std::move(segments)) {
  std::stable_sort(segments_.begin(), segments_.end(),
                   [](const LvmSegment& a, const LvmSegment& b) { return a.start < b.start; });
  end_max_.reserve(segments_.size());
  for (const LvmSegment& s : segments_) {
    // Segments are made with start + length checked against overflow.
    size_ = std::max(size_, s.start + s.length);
    end_max_.push_back(size_);
    switch (s.layout) {
      case LvmSegment::Layout::Linear:
      case LvmSegment::Layout::Striped:
        for (const LvmStripe& st : s.stripes) complete_ = complete_ && st.source;
        break;
      case LvmSegment::Layout::Mirror:
        complete_ = complete_ && std::any_of(s.stripes.begin(), s.stripes.end(),
                                             [](const LvmStripe& st) { return st.source != nullptr; });
        break;
      case LvmSegment::Layout::Raid:
        complete_ = complete_ && s.raid;
        break;
    }
  }
}

bool LvmVolumeSource::gone() const {
  for (const LvmSegment& s : segments_) {
    if (s.raid && s.raid->gone()) return true;
    for (const LvmStripe& st : s.stripes)
      if (st.source && st.source->gone()) return true;
  }
  return false;
}

size_t LvmVolumeSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  size_t done = 0;
  while (done < n) {
    const uint64_t pos = offset + done;
    // The first segment (in start order) that ends after pos.
    const auto it = std::upper_bound(end_max_.begin(), end_max_.end(), pos);
    if (it == end_max_.end()) break;
    const LvmSegment& seg = segments_[static_cast<size_t>(it - end_max_.begin())];
    if (pos < seg.start) {
      // A gap no segment covers.
      const size_t step = static_cast<size_t>(std::min<uint64_t>(seg.start - pos, n - done));
      zero(out.subspan(done, step));
      done += step;
      continue;
    }
    const uint64_t in_seg = pos - seg.start;
    const size_t step = static_cast<size_t>(std::min<uint64_t>(seg.length - in_seg, n - done));
    read_step(seg, in_seg, out.subspan(done, step));
    done += step;
  }
  return done;
}

void LvmVolumeSource::read_step(const LvmSegment& seg, uint64_t pos, std::span<uint8_t> out) const {
  switch (seg.layout) {
    case LvmSegment::Layout::Linear: {
      const LvmStripe& st = seg.stripes.front();
      if (!st.source) return zero(out);
      return read_or_zero(*st.source, st.offset + pos, out);
    }
    case LvmSegment::Layout::Striped: {
      if (read_striped_gathered(seg, pos, out)) return;
      const uint64_t z = seg.stripe_size;
      const uint64_t count = seg.stripes.size();
      while (!out.empty()) {
        const uint64_t unit = pos / z;
        const uint64_t within = pos % z;
        const LvmStripe& st = seg.stripes[unit % count];
        const size_t step = static_cast<size_t>(std::min<uint64_t>(z - within, out.size()));
        if (!st.source) zero(out.first(step));
        else read_or_zero(*st.source, st.offset + (unit / count) * z + within, out.first(step));
        out = out.subspan(step);
        pos += step;
      }
      return;
    }
    case LvmSegment::Layout::Mirror: {
      // Zeros only where no copy exists at all; copies that exist and all
      // fail make the read fail, never pass for data.
      std::optional<CoreError> last;
      for (const LvmStripe& st : seg.stripes) {
        if (!st.source) continue;
        try {
          return read_or_zero(*st.source, st.offset + pos, out);
        } catch (const CoreError& e) {
          last = e;
        }
      }
      if (last) throw *last;
      return zero(out);
    }
    case LvmSegment::Layout::Raid:
      return read_or_zero(*seg.raid, pos, out);
  }
}

bool LvmVolumeSource::read_striped_gathered(const LvmSegment& seg, uint64_t pos, std::span<uint8_t> out) const {
  // The units of one request that lie on one stripe are consecutive on its
  // PV: where the PVs are files or devices, one vectored read per stripe
  // places them straight into the caller's buffer, instead of one read per
  // stripe unit. Anything unusual (a missing or other kind of source, a short
  // read, an error) leaves the request to the unit-by-unit path, which gives
  // the exact bytes and errors.
  const uint64_t z = seg.stripe_size;
  const uint64_t count = seg.stripes.size();
  const uint64_t first = pos / z;
  const uint64_t last = (pos + out.size() - 1) / z;
  if (last - first + 1 < 2 * count) return false;
  std::vector<std::span<uint8_t>> parts;
  parts.reserve(static_cast<size_t>((last - first) / count + 2));
  for (uint64_t s = 0; s < count; ++s) {
    if (!seg.stripes[s].source) return false;
    // The first unit of this request on stripe s, and where it lies on the PV.
    uint64_t unit = first + (s + count - first % count) % count;
    const uint64_t start_in_unit = unit == first ? pos % z : 0;
    const uint64_t pv_off = seg.stripes[s].offset + (unit / count) * z + start_in_unit;
    parts.clear();
    for (; unit <= last; unit += count) {
      const uint64_t lo = std::max(unit * z, pos);
      const uint64_t end = pos + out.size();
      const uint64_t hi = end - unit * z <= z ? end : unit * z + z;
      parts.push_back(out.subspan(static_cast<size_t>(lo - pos), static_cast<size_t>(hi - lo)));
    }
    if (!read_vectored(*seg.stripes[s].source, pv_off, parts)) return false;
  }
  return true;
}

std::vector<LvmArea> lvm_segment_areas(const LvmValue* list) {
  std::vector<LvmArea> areas;
  const LvmList* items = list ? list->list() : nullptr;
  if (!items) return areas;
  for (size_t i = 0; i + 1 < items->size(); i += 2) {
    const std::string* name = (*items)[i].text();
    const int64_t* start = (*items)[i + 1].number();
    if (name && start) areas.push_back({*name, *start});
  }
  return areas;
}

namespace {

// count × extent size in bytes; no value when negative or past 64 bits.
std::optional<uint64_t> extents_to_bytes(int64_t count, uint64_t extent_size) {
  if (count < 0) return std::nullopt;
  return checked_mul(static_cast<uint64_t>(count), extent_size);
}

struct SegmentRefused {};

class Mapper {
 public:
  Mapper(LvmMapContext& ctx, const std::string& lv, unsigned depth) : ctx_(ctx), lv_(lv), depth_(depth) {}

  // The segment, or no value after a message (the volume is refused).
  std::optional<LvmSegment> segment(const LvmTree& s, int64_t index) {
    const auto start = extents_to_bytes(lvm_tree_get(s, "start_extent").value_or(0), ctx_.extent_size);
    const auto length = extents_to_bytes(lvm_tree_get(s, "extent_count").value_or(0), ctx_.extent_size);
    if (!start || !length || !checked_add(*start, *length)) return bad_extents(index);
    LvmSegment seg;
    seg.start = *start;
    seg.length = *length;
    const LvmValue* tv = s.value("type");
    const std::string type = tv && tv->text() ? *tv->text() : std::string();
    if (type == "striped") return striped(s, std::move(seg), index);
    if (type == "mirror") return mirror(s, std::move(seg), index);
    if (type.starts_with("raid")) return raid(s, std::move(seg), type);
    ctx_.messages.push_back(lv_ + ": tipo de segmento \"" + type + "\" não suportado");
    return std::nullopt;
  }

 private:
  std::optional<LvmSegment> bad_extents(int64_t index) {
    ctx_.messages.push_back(lv_ + ": segmento " + std::to_string(index) + " com extensões inválidas");
    return std::nullopt;
  }

  // The run an area names on a PV entry; no value for a bad start extent.
  // A run that would end past 64 bits is refused the same way.
  std::optional<LvmStripe> pv_run(const LvmPvEntry& pv, int64_t start_extent, uint64_t length) {
    const auto rel = extents_to_bytes(start_extent, ctx_.extent_size);
    if (!rel) return std::nullopt;
    const auto off = checked_add(*rel, pv.pe_start_bytes);
    if (!off || !checked_add(*off, length)) return std::nullopt;
    return LvmStripe{pv.source, *off};
  }

  std::optional<LvmSegment> striped(const LvmTree& s, LvmSegment seg, int64_t index) {
    const auto areas = lvm_segment_areas(s.value("stripes"));
    bool missing = false;
    for (const LvmArea& a : areas) {
      const auto pv = ctx_.pv_entries.find(a.name);
      if (pv == ctx_.pv_entries.end()) {
        seg.stripes.push_back({});
        missing = true;
        continue;
      }
      const auto run = pv_run(pv->second, a.start_extent, seg.length);
      if (!run) return bad_extents(index);
      missing = missing || !run->source;
      seg.stripes.push_back(*run);
    }
    if (seg.stripes.size() == 1) {
      seg.layout = LvmSegment::Layout::Linear;
    } else {
      seg.layout = LvmSegment::Layout::Striped;
      const auto z = lvm_tree_get(s, "stripe_size");
      const auto bytes = z ? extents_to_bytes(*z, 512) : std::optional<uint64_t>(65536);
      // No areas or no stripe unit: the striping rule cannot place a byte.
      if (seg.stripes.empty() || !bytes || *bytes == 0) {
        ctx_.messages.push_back(lv_ + ": segmento " + std::to_string(index) + " listrado sem áreas ou com faixa de tamanho 0");
        return std::nullopt;
      }
      seg.stripe_size = *bytes;
    }
    if (missing) ctx_.messages.push_back(lv_ + ": falta um volume físico; as áreas dele aparecem zeradas");
    return seg;
  }

  std::optional<LvmSegment> mirror(const LvmTree& s, LvmSegment seg, int64_t index) {
    seg.layout = LvmSegment::Layout::Mirror;
    for (const LvmArea& a : lvm_segment_areas(s.value("mirrors"))) {
      const auto pv = ctx_.pv_entries.find(a.name);
      if (pv != ctx_.pv_entries.end()) {
        const auto run = pv_run(pv->second, a.start_extent, seg.length);
        if (!run) return bad_extents(index);
        seg.stripes.push_back(*run);
        continue;
      }
      // lvm2 itself writes mirrors over image volumes ("_mimage_"); an image
      // that is not whole is no copy, so that it cannot pass zeros for data.
      if (!ctx_.logical_volumes || !ctx_.logical_volumes->section(a.name)) continue;
      const auto off = extents_to_bytes(a.start_extent, ctx_.extent_size);
      if (!off || !checked_add(*off, seg.length)) return bad_extents(index);
      const auto image = lvm_map_logical_volume(ctx_, a.name, depth_ + 1);
      seg.stripes.push_back(image && (*image)->complete() ? LvmStripe{*image, *off} : LvmStripe{});
    }
    if (std::none_of(seg.stripes.begin(), seg.stripes.end(), [](const LvmStripe& st) { return st.source != nullptr; }))
      ctx_.messages.push_back(lv_ + ": falta um volume físico; as áreas dele aparecem zeradas");
    return seg;
  }

  std::optional<LvmSegment> raid(const LvmTree& s, LvmSegment seg, const std::string& type) {
    std::vector<std::string> names;
    if (const LvmValue* rv = s.value("raids"); rv && rv->list())
      for (const LvmValue& item : *rv->list())
        if (item.text() && item.text()->find("_rimage_") != std::string::npos) names.push_back(*item.text());
    std::vector<SourcePtr> members;
    for (const std::string& name : names) {
      // An image with any run on a missing PV is a missing member, served
      // from the array's redundancy where the level allows.
      const auto image = lvm_map_logical_volume(ctx_, name, depth_ + 1);
      members.push_back(image && (*image)->complete() ? SourcePtr(*image) : SourcePtr());
    }
    uint64_t chunk = 65536;
    if (const auto z = lvm_tree_get(s, "stripe_size")) {
      const auto bytes = *z <= 1 ? std::optional<uint64_t>(512) : extents_to_bytes(*z, 512);
      if (!bytes) {
        ctx_.messages.push_back(lv_ + ": segmento com faixa de tamanho inválido");
        return std::nullopt;
      }
      chunk = *bytes;
    }
    auto array = lvm_raid_array(type, std::move(members), chunk);
    if (const std::string* why = std::get_if<std::string>(&array)) {
      ctx_.messages.push_back(lv_ + ": " + *why);
      return std::nullopt;
    }
    seg.layout = LvmSegment::Layout::Raid;
    seg.raid = std::get<SourcePtr>(std::move(array));
    return seg;
  }

  LvmMapContext& ctx_;
  const std::string& lv_;
  unsigned depth_;
};

}  // namespace

std::optional<LvmVolumePtr> lvm_map_logical_volume(LvmMapContext& ctx, const std::string& lv_name, unsigned depth) {
  if (const auto it = ctx.built.find(lv_name); it != ctx.built.end()) return it->second;
  if (++ctx.steps > limits::kMaxLvmMapSteps) {
    if (ctx.steps == limits::kMaxLvmMapSteps + 1)
      ctx.messages.push_back(lv_name + ": volumes demais referidos uns pelos outros; os restantes foram ignorados");
    return std::nullopt;
  }
  if (depth >= 7 || !ctx.logical_volumes) return std::nullopt;
  const LvmTree* lv = ctx.logical_volumes->section(lv_name);
  if (!lv) return std::nullopt;

  std::vector<LvmSegment> segments;
  const int64_t count = lvm_tree_get(*lv, "segment_count").value_or(0);
  if (count > 0) {
    // First section of each name, so that each segment is found in one look.
    std::map<std::string_view, const LvmTree*> children;
    for (const LvmSection& sec : lv->sections) children.emplace(sec.name, &sec.tree);
    Mapper mapper(ctx, lv_name, depth);
    for (int64_t i = 1; i <= count; ++i) {
      const auto s = children.find("segment" + std::to_string(i));
      if (s == children.end()) {
        ctx.messages.push_back(lv_name + ": segmento " + std::to_string(i) + " ausente");
        return std::nullopt;
      }
      auto seg = mapper.segment(*s->second, i);
      if (!seg) return std::nullopt;
      segments.push_back(std::move(*seg));
    }
  }
  auto volume = std::make_shared<const LvmVolumeSource>(std::move(segments));
  ctx.built.emplace(lv_name, volume);
  return volume;
}

}  // namespace zelto
