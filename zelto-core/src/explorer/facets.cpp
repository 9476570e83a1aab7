#include "explorer/facets.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "explorer/folders.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

// Adds `n` files to every path of a dir, built piece by piece from its text
// split at every "/" (empty pieces included, nothing trimmed): a/b/c counts
// in a, a/b and a/b/c. The paths are exactly those the query's untrimmed
// folder filter recognises.
void count_paths(std::string_view dir, uint64_t n, std::map<std::string, uint64_t>& paths) {
  std::string running;
  size_t start = 0;
  while (true) {
    const size_t slash = dir.find('/', start);
    const std::string_view piece =
        dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!running.empty()) running += '/';
    running += piece;
    paths[running] += n;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace

Json compute_facets(const FacetCounts& facets) {
  const FoundCounts& c = facets.counts;
  const IndexView& texts = facets.texts.view();

  Json categories = Json::object();
  for (size_t i = 0; i < c.categories.size(); ++i)
    if (c.categories[i]) categories[std::string(enum_name(static_cast<Category>(i)))] = c.categories[i];

  Json years = Json::array();
  for (auto it = c.months.rbegin(); it != c.months.rend(); ++it) {
    uint64_t in_year = 0;
    Json months = Json::array();
    for (int m = 12; m >= 1; --m) {
      const uint64_t n = it->second[static_cast<size_t>(m - 1)];
      if (n == 0) continue;
      in_year += n;
      months.push_back(Json{{"month", m}, {"count", n}});
    }
    if (in_year) years.push_back(Json{{"year", it->first}, {"count", in_year}, {"months", std::move(months)}});
  }

  std::vector<std::pair<std::string_view, uint64_t>> cams;
  for (size_t i = 0; i < facets.camera_files.size(); ++i)
    if (facets.camera_files[i]) cams.emplace_back(texts.camera(static_cast<uint32_t>(i)).text, facets.camera_files[i]);
  std::sort(cams.begin(), cams.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(cams.begin(), cams.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json cameras = Json::array();
  for (const auto& [name, n] : cams) cameras.push_back(Json{{"name", name}, {"count", n}});

  // Counted per distinct dir first, then spread over each dir's paths. The
  // dir is taken without its leading and trailing "/": readers that write
  // "/DCIM" and readers that write "DCIM" give the same tree, and no folder
  // without a name stands above it.
  std::map<std::string, uint64_t> paths;
  for (size_t i = 0; i < facets.folder_files.size(); ++i)
    if (facets.folder_files[i])
      count_paths(texts.folder(static_cast<uint32_t>(i)).trimmed, facets.folder_files[i], paths);
  Json folders = Json::array();
  for (const auto& [path, n] : paths)
    folders.push_back(Json{{"path", path},
                           {"name", last_part(path)},
                           {"depth", std::count(path.begin(), path.end(), '/')},
                           {"count", n}});

  return Json{
      {"total", facets.total},
      {"categories", std::move(categories)},
      {"confidence", {{"low", c.confidences[0]}, {"medium", c.confidences[1]}, {"high", c.confidences[2]}}},
      {"years", std::move(years)},
      {"undated", c.undated},
      {"cameras", std::move(cameras)},
      {"folders", std::move(folders)},
      {"root", c.root},
      {"carved", c.carved},
      {"gps", c.gps},
      {"duplicates", c.duplicates},
      {"small", c.small},
      {"mp1", c.mp1},
  };
}

Json compute_facets(const FoundIndex& index) { return compute_facets(index.facet_counts()); }

Json compute_facets(std::span<const Found> files) { return compute_facets(FoundIndex(files)); }

}  // namespace zelto
