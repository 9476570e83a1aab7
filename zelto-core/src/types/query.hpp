#pragma once
// Which found files a request is about: the explorer's filter with its sort
// order and page (Query), and a choice of files made in the explorer by folder
// and by id, with exclusions (Selection). Both arrive only as request
// parameters, so they are only decoded, from a value; the default Query is the
// decoding of the text "{}", so its field defaults live in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/enums.hpp"
#include "types/record.hpp"

namespace zelto {

struct Query {
  std::optional<Category> category;
  std::optional<Confidence> min_confidence;  // at least this confidence
  std::optional<std::string> query;          // text sought in the path and camera name, any case
  std::optional<std::string> sort;           // "name", "size", "date", "date_asc", "confidence"
  uint64_t offset = 0;                       // matching files skipped before the page
  uint64_t limit = 200;                      // page length
  std::optional<std::string> folder;         // "@raiz", "@carved" or a folder and all below it
  std::optional<int64_t> year;
  std::optional<uint32_t> month;  // 1 to 12 when meaningful; not checked here
  std::optional<bool> undated;    // true: only files without a date
  std::optional<std::string> camera;
  std::optional<Origin> origin;
  std::optional<uint64_t> min_size;  // bytes, inclusive
  std::optional<uint64_t> max_size;
  std::optional<double> min_mp;  // megapixels, inclusive
  std::optional<bool> has_gps;   // true: only files with GPS data
  std::optional<bool> dedupe;    // true: only the first file of each group of duplicates
  bool operator==(const Query&) const = default;
};

struct Selection {
  std::vector<std::string> folders;  // "" covers every file, "@carved" the carved files
  std::vector<uint64_t> ids;
  std::vector<uint64_t> exclude;
  std::vector<std::string> exclude_folders;
  bool operator==(const Selection&) const = default;
};

// No field is required: every field, in objects and in arrays alike, may be
// left out and takes its default.
template <>
struct Record<Query> {
  static constexpr std::string_view expecting = "struct Query";
  static constexpr auto fields = std::tuple{
      field("category", &Query::category).or_default(),
      field("min_confidence", &Query::min_confidence).or_default(),
      field("query", &Query::query).or_default(),
      field("sort", &Query::sort).or_default(),
      field<Usize>("offset", &Query::offset).or_default(),
      field<Usize>("limit", &Query::limit).or_default([] { return uint64_t{200}; }),
      field("folder", &Query::folder).or_default(),
      field("year", &Query::year).or_default(),
      field("month", &Query::month).or_default(),
      field("undated", &Query::undated).or_default(),
      field("camera", &Query::camera).or_default(),
      field("origin", &Query::origin).or_default(),
      field("min_size", &Query::min_size).or_default(),
      field("max_size", &Query::max_size).or_default(),
      field("min_mp", &Query::min_mp).or_default(),
      field("has_gps", &Query::has_gps).or_default(),
      field("dedupe", &Query::dedupe).or_default(),
  };
};

template <>
struct Record<Selection> {
  static constexpr std::string_view expecting = "struct Selection";
  static constexpr auto fields = std::tuple{
      field("folders", &Selection::folders).or_default(),
      field("ids", &Selection::ids).or_default(),
      field("exclude", &Selection::exclude).or_default(),
      field("exclude_folders", &Selection::exclude_folders).or_default(),
  };
};

// Decoding failures throw CoreError::json with the decoding message.
Query query_from_value(const nlohmann::json& value);
// From JSON text (position in messages); only whitespace may follow.
Query query_from_json(std::string_view text);
// The Query of a request that gives none: offset 0, limit 200, all else absent.
Query default_query();
// The number (1 to 17, in declaration order) of a Query key, compared exactly;
// none for a key the record does not name, which the decoders skip.
std::optional<size_t> query_field_id(std::string_view key);

Selection selection_from_value(const nlohmann::json& value);

}  // namespace zelto
