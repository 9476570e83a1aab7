#include "explorer/found_index.hpp"


#include "explorer/dates.hpp"
#include "explorer/folders.hpp"
#include "text/lower.hpp"

namespace zelto {
namespace {

uint64_t mix(uint64_t x) {  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t prefix_of(std::string_view s) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return p;
}

}  // namespace

FoundIndex::FoundIndex(std::span<const Found> files) {
  keys_.reserve(files.size());
  for (const Found& f : files) added(f);
}

std::optional<uint32_t> FoundIndex::find_camera(std::string_view text) const {
  auto it = camera_ids_.find(text);
  if (it == camera_ids_.end()) return std::nullopt;
  return it->second;
}

uint32_t FoundIndex::folder_id(const std::string& dir) {
  auto it = folder_ids_.find(std::string_view(dir));
  if (it != folder_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(folders_.size());
  std::string_view untrailed = dir;
  while (!untrailed.empty() && untrailed.back() == '/') untrailed.remove_suffix(1);
  folders_.push_back(FolderEntry{dir, std::string(trim_slashes(dir)), unicode_lower(untrailed), 0});
  folder_ids_.emplace(dir, id);
  return id;
}

uint32_t FoundIndex::camera_id(const std::string& camera) {
  auto it = camera_ids_.find(std::string_view(camera));
  if (it != camera_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(cameras_.size());
  cameras_.push_back(CameraEntry{camera, unicode_lower(camera), 0});
  camera_ids_.emplace(camera, id);
  return id;
}

uint32_t FoundIndex::group_id(uint64_t sig, uint64_t size) {
  // Grow at 3/4 full; capacities are powers of two.
  if ((group_keys_.size() + 1) * 4 > group_slots_.size() * 3) {
    const size_t cap = group_slots_.empty() ? 1024 : group_slots_.size() * 2;
    group_slots_.assign(cap, kNoEntry);
    for (uint32_t g = 0; g < group_keys_.size(); ++g) {
      size_t at = mix(group_keys_[g].first ^ mix(group_keys_[g].second)) & (cap - 1);
      while (group_slots_[at] != kNoEntry) at = (at + 1) & (cap - 1);
      group_slots_[at] = g;
    }
  }
  const size_t mask = group_slots_.size() - 1;
  size_t at = mix(sig ^ mix(size)) & mask;
  while (group_slots_[at] != kNoEntry) {
    const uint32_t g = group_slots_[at];
    if (group_keys_[g].first == sig && group_keys_[g].second == size) return g;
    at = (at + 1) & mask;
  }
  const auto g = static_cast<uint32_t>(group_keys_.size());
  group_slots_[at] = g;
  group_keys_.emplace_back(sig, size);
  group_files_.push_back(0);
  return g;
}

FileKeys FoundIndex::make_keys(const Found& f, const FileKeys* reuse_name_of) {
  FileKeys k;
  if (reuse_name_of) {
    k.name_prefix = reuse_name_of->name_prefix;
    k.name_at = reuse_name_of->name_at;
    k.name_len = reuse_name_of->name_len;
  } else {
    const size_t at = names_.size();
    unicode_lower_append(f.name, names_);
    // A name of 4 GiB cannot come from any file system; were one to come,
    // only its first 4 GiB would count.
    const size_t len = names_.size() - at;
    k.name_at = at;
    k.name_len = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
    k.name_prefix = prefix_of(std::string_view(names_).substr(at, k.name_len));
  }
  if (auto date = found_date(f)) {
    k.dated = true;
    k.date = *date;
  }
  if (f.dir) k.folder = folder_id(*f.dir);
  if (f.camera) k.camera = camera_id(*f.camera);
  if (f.sig) k.group = group_id(*f.sig, f.size);
  return k;
}

void FoundIndex::count(const Found& f, const FileKeys& k, int delta) {
  const auto d = static_cast<uint64_t>(static_cast<int64_t>(delta));  // adds 1 or takes 1 away
  FoundCounts& c = counts_;
  c.categories[static_cast<size_t>(f.category)] += d;
  c.confidences[static_cast<size_t>(f.confidence)] += d;
  if (k.dated) {
    const CivilDate day = civil_from_unix(k.date);
    c.months[day.year][day.month - 1] += d;
  } else {
    c.undated += d;
  }
  if (f.gps) c.gps += d;
  if (f.size < kSmallFileBytes) c.small += d;
  if (f.px && static_cast<uint64_t>(f.px->first) * f.px->second >= 1000000) c.mp1 += d;
  if (f.origin == Origin::Carved) {
    c.carved += d;
  } else if (!f.dir || f.dir->empty()) {
    c.root += d;
  } else {
    folders_[k.folder].files += d;
  }
  if (k.camera != kNoEntry) cameras_[k.camera].files += d;
  if (k.group != kNoEntry) {
    uint32_t& n = group_files_[k.group];
    if (delta > 0) {
      if (n > 0) ++c.duplicates;
      ++n;
    } else {
      --n;
      if (n > 0) --c.duplicates;
    }
  }
}

void FoundIndex::added(const Found& f) {
  FileKeys k = make_keys(f, nullptr);
  count(f, k, 1);
  keys_.push_back(k);
}

void FoundIndex::replaced(size_t pos, const Found& old, const Found& now) {
  count(old, keys_[pos], -1);
  const bool renamed = old.name != now.name;
  if (renamed) ++renames_;
  FileKeys k = make_keys(now, renamed ? nullptr : &keys_[pos]);
  count(now, k, 1);
  keys_[pos] = k;
  ++rewrites_;
}

void FoundIndex::leaving(size_t pos, const Found& old) { count(old, keys_[pos], -1); }

void FoundIndex::changed(size_t pos, const Found& now) {
  FileKeys k = make_keys(now, &keys_[pos]);
  count(now, k, 1);
  keys_[pos] = k;
  ++rewrites_;
}

void FoundIndex::raised(Confidence old, Confidence now) {
  --counts_.confidences[static_cast<size_t>(old)];
  ++counts_.confidences[static_cast<size_t>(now)];
  ++raises_;
}

}  // namespace zelto
