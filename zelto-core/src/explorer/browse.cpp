#include "explorer/browse.hpp"

#include <map>

#include "explorer/folders.hpp"
#include "explorer/requests.hpp"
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

// What one thread gathers of a part of the passing files.
struct ListingPart {
  Positions here;
  std::vector<uint64_t> entry_files, entry_bytes;
  uint64_t carved_files = 0, carved_bytes = 0;
};

}  // namespace

Json listing_folders(const IndexView& view, std::string_view listed, const CachedAnswer& a) {
  // Keyed by views of the index's own texts; ordered byte by byte.
  std::map<std::string_view, std::pair<uint64_t, uint64_t>> subs;
  for (size_t id = 0; id < a.entry_files.size(); ++id) {
    if (a.entry_files[id] == 0) continue;
    auto& [files, bytes] = subs[sub_folder(listed, view.folder(static_cast<uint32_t>(id)).trimmed)];
    files += a.entry_files[id];
    bytes += a.entry_bytes[id];
  }
  Json list = Json::array();
  for (const auto& [path, c] : subs)
    list.push_back(Json{{"name", last_part(path)}, {"path", path}, {"files", c.first}, {"bytes", c.second}});
  if (listed.empty() && a.carved_files > 0)
    list.push_back(
        Json{{"name", kCarvedFolderName}, {"path", kCarvedFolder}, {"files", a.carved_files}, {"bytes", a.carved_bytes}});
  return list;
}

void extend_listing(CachedAnswer& a, const IndexView& view, std::string_view listed, const Query& filter,
                    ResultOrder order, size_t from, size_t to, unsigned threads, NameOrders& names, size_t rows,
                    const BuildLimits& limits) {
  // Without dedupe each file passes or not on its own: the filter is tested
  // in the same pass that sorts the files into the listing, with no list of
  // the passing files in between. With dedupe, a file passes only when no
  // file before it in the list passed with its fingerprint: filtered first.
  const bool dedupe = filter.dedupe.value_or(false);
  Positions passing;
  if (dedupe) passing = pass_range(view, filter, true, a.seen_groups, from, to, threads);
  const QueryTest test(filter, view);
  const bool all = test.passes_all();
  const size_t count = dedupe ? passing.size() : to - from;
  const size_t folders = view.folder_count();
  a.entry_files.resize(folders, 0);
  a.entry_bytes.resize(folders, 0);
  // The place of each folder entry, worked out once per entry: a comparison
  // per distinct folder instead of one per file.
  const bool carved_listing = listed == kCarvedFolder;
  const size_t known = a.entry_place.size();
  a.entry_place.resize(folders, kUnknown);
  for (size_t id = known; id < folders; ++id)
    a.entry_place[id] = place_of(listed, view.folder(static_cast<uint32_t>(id)).trimmed);
  const size_t parts = std::min<size_t>(threads, std::max<size_t>(count, 1));
  std::vector<ListingPart> got(parts);
  run_parts(threads, parts, [&](size_t part) {
    ListingPart& mine = got[part];
    const QueryTest my_test = test;
    const bool counts_of_its_own = parts > 1;
    std::vector<uint64_t>& files = counts_of_its_own ? mine.entry_files : a.entry_files;
    std::vector<uint64_t>& bytes = counts_of_its_own ? mine.entry_bytes : a.entry_bytes;
    if (counts_of_its_own) {
      files.assign(folders, 0);
      bytes.assign(folders, 0);
    }
    for (size_t i = cut(count, parts, part), end = cut(count, parts, part + 1); i < end; ++i) {
      const auto pos = static_cast<uint32_t>(dedupe ? passing[i] : from + i);
      const FileKeys& k = view.keys(pos);
      if (!dedupe && !all && !my_test.matches(k)) continue;
      if (k.origin == Origin::Carved) {
        if (listed.empty()) {
          ++mine.carved_files;
          mine.carved_bytes += k.size;
        } else if (carved_listing) {
          mine.here.push_back(pos);
        }
        continue;
      }
      if (k.folder == kNoEntry) {  // no dir: in the root
        if (listed.empty()) mine.here.push_back(pos);
        continue;
      }
      const uint8_t place = a.entry_place[k.folder];
      if (place == kHere) {
        mine.here.push_back(pos);
      } else if (place == kBelow) {
        ++files[k.folder];
        bytes[k.folder] += k.size;
      }
    }
  });
  std::vector<Positions> here(parts);
  for (size_t part = 0; part < parts; ++part) {
    ListingPart& p = got[part];
    a.carved_files += p.carved_files;
    a.carved_bytes += p.carved_bytes;
    for (size_t id = 0; id < p.entry_files.size(); ++id) {
      a.entry_files[id] += p.entry_files[id];
      a.entry_bytes[id] += p.entry_bytes[id];
    }
    here[part] = std::move(p.here);
  }
  Positions joined_here;
  if (parts == 1) joined_here = std::move(here[0]);
  else
    for (Positions& h : here) joined_here.insert(joined_here.end(), h.begin(), h.end());
  merge_sorted(view, a.order, a.head, std::move(joined_here), order, &names, threads, rows, limits);
  a.folders.reset();
}

Json browse_folder(FoundView view, std::string_view path, const Query& query, QueryCache* cache) {
  return answer_unlocked(AnswerRequest::listing(path, query), view, cache);
}

}  // namespace zelto
