#include "explorer/browse.hpp"

#include <map>

#include "explorer/folders.hpp"
#include "explorer/results.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

// How the files of one folder entry stand to the listed folder.
enum Place : uint8_t { kUnknown = 0, kHere, kBelow, kElsewhere };

Place place_of(std::string_view listed, std::string_view dir) {
  if (dir == listed) return kHere;
  if (listed.empty() || in_folder(listed, dir)) return kBelow;
  return kElsewhere;
}

// The sub-folder of `listed` that holds `dir` (which lies below it): `dir` up
// to the first "/" after the listed folder.
std::string_view sub_folder(std::string_view listed, std::string_view dir) {
  const size_t rest = listed.empty() ? 0 : listed.size() + 1;
  const size_t slash = dir.find('/', rest);
  return slash == std::string_view::npos ? dir : dir.substr(0, slash);
}

Json folder_list(FoundView view, std::string_view listed, const CachedAnswer& e) {
  // Keyed by views of the index's own texts; ordered byte by byte.
  std::map<std::string_view, std::pair<uint64_t, uint64_t>> subs;
  for (size_t id = 0; id < e.entry_files.size(); ++id) {
    if (e.entry_files[id] == 0) continue;
    auto& [files, bytes] = subs[sub_folder(listed, view.index.folder(static_cast<uint32_t>(id)).trimmed)];
    files += e.entry_files[id];
    bytes += e.entry_bytes[id];
  }
  Json list = Json::array();
  for (const auto& [path, c] : subs)
    list.push_back(Json{{"name", last_part(path)}, {"path", path}, {"files", c.first}, {"bytes", c.second}});
  if (listed.empty() && e.carved_files > 0)
    list.push_back(
        Json{{"name", kCarvedFolderName}, {"path", kCarvedFolder}, {"files", e.carved_files}, {"bytes", e.carved_bytes}});
  return list;
}

}  // namespace

Json browse_folder(FoundView view, std::string_view path, const Query& query, QueryCache* cache) {
  const std::string_view listed = trim_slashes(path);
  Query filter = query;
  filter.folder.reset();
  Query key = filter;
  key.offset = 0;
  key.limit = 0;
  CachedAnswer local;
  CachedAnswer& e = cache ? cache->entry(key, std::string(listed)) : local;
  const ResultOrder order = query.sort ? result_order(query.sort) : ResultOrder::Name;
  const Catchup range = catch_up(e, view.index, depends_on_confidence(filter, order));
  if (range.from < range.to) {
    const QueryTest test(filter, view.index);
    const Positions passing = pass_range(view, test, filter.dedupe.value_or(false), e, range.from, range.to);
    const size_t folders = view.index.folder_count();
    e.entry_files.resize(folders, 0);
    e.entry_bytes.resize(folders, 0);
    e.entry_place.resize(folders, kUnknown);
    Positions here;
    for (uint32_t pos : passing) {
      const Found& f = view.files[pos];
      const uint32_t folder = view.index.keys(pos).folder;
      if (f.origin == Origin::Carved) {
        if (listed.empty()) {
          ++e.carved_files;
          e.carved_bytes += f.size;
        } else if (listed == kCarvedFolder) {
          here.push_back(pos);
        }
        continue;
      }
      if (folder == kNoEntry) {  // no dir: in the root
        if (listed.empty()) here.push_back(pos);
        continue;
      }
      uint8_t& place = e.entry_place[folder];
      if (place == kUnknown) place = place_of(listed, view.index.folder(folder).trimmed);
      if (place == kHere) {
        here.push_back(pos);
      } else if (place == kBelow) {
        ++e.entry_files[folder];
        e.entry_bytes[folder] += f.size;
      }
    }
    merge_sorted(view, e.order, std::move(here), order, cache);
    e.folders.reset();
  }
  if (!e.folders) e.folders = folder_list(view, listed, e);
  return Json{{"path", listed},
              {"folders", *e.folders},
              {"files", collect_row_values(view, e.order, query.offset, clamp_limit(query.limit))},
              {"total_files", e.order.size()}};
}

}  // namespace zelto
