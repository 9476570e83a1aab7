#pragma once
// The results explorer's filter, orders and rows: which found files pass a
// Query, in which order they come, and the JSON row (ResultRow) that stands for
// one found file in every answer that lists files.
//
// The filter and the orders read only the index (an IndexView: the live
// index while its owner keeps the list unchanged, or a snapshot); rows read
// the found records, under the list's lock. Lists of files are positions in
// the found list, in found order unless sorted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "explorer/parallel.hpp"
#include "explorer/query_cache.hpp"
#include "types/found.hpp"
#include "types/query.hpp"

namespace zelto {

// A page holds at least 1 and at most 5000 rows.
inline constexpr uint64_t kMaxPageRows = 5000;
inline uint64_t clamp_limit(uint64_t limit) { return limit < 1 ? 1 : limit > kMaxPageRows ? kMaxPageRows : limit; }

// The test of one file against a Query, prepared once per query: the text is
// lowered once, the camera and folder tests are worked out per distinct
// camera and folder. Not for use from two threads at once (each thread takes
// a copy).
class QueryTest {
 public:
  QueryTest(const Query& query, const IndexView& view);
  // True when the file with these keys passes every given field.
  bool matches(const FileKeys& k) const;
  // True when the query sets no filter at all.
  bool passes_all() const { return passes_all_; }

 private:
  bool text_matches(const FileKeys& k) const;
  bool folder_matches(const FileKeys& k) const;
  bool camera_matches(const FileKeys& k) const;

  enum class FolderTest : uint8_t { None, Root, Carved, Path };
  const Query* q_;
  const IndexView* view_;
  std::string text_;            // the lowered query text; empty: no text test
  bool text_in_parts_ = false;  // without "/" and " " a match lies inside one part of the search text
  FolderTest folder_ = FolderTest::None;
  bool dates_ = false;  // year or month given
  double min_mp_ = 0;
  bool passes_all_ = false;
  mutable std::vector<int8_t> folder_memo_;  // per folder entry: -1 unknown, 0 no, 1 yes
  mutable std::vector<int8_t> dir_text_memo_;
  mutable std::vector<int8_t> camera_text_memo_;
  mutable std::vector<int8_t> camera_memo_;  // per camera entry: equal to the query's camera
  mutable std::string scratch_;
};

// The test of one file on its own; `lowered` is the query text already
// lowered (none or empty: no text test). Slow: for single files.
bool matches_query(const Query& query, const Found& f, const std::optional<std::string>& lowered);

// The files that pass, in found order; with dedupe, each file whose (sig,
// size) pair a file before it in the list already has is left out.
Positions filter_positions(const Query& query, FoundView view);
std::vector<const Found*> filter_found(const Query& query, FoundView view);
std::vector<const Found*> filter_found(const Query& query, std::span<const Found> files);

// The orders by sort text (compared exactly): "name" (lowered name, byte by
// byte, a prefix first), "size" (largest first), "date" (dated files newest
// first, equal dates by ascending id, then undated files by ascending id),
// "date_asc" (the same, oldest first), "confidence" (highest first, then
// largest first); any other text or none keeps the order. Ties keep the
// order of the list (found order).
enum class ResultOrder : uint8_t { Found, Name, Size, Date, DateAsc, Confidence };
ResultOrder result_order(const std::optional<std::string>& sort);
void sort_results(FoundView view, Positions& list, const std::optional<std::string>& sort);
void sort_positions(const IndexView& view, Positions& list, ResultOrder order, unsigned threads = 1);
// Whether a sorts before b by lowered name.
bool cmp_name_folded(const Found& a, const Found& b);

// The row of one file: the Found without data location and sig, plus "when"
// (its date or null).
nlohmann::json found_to_row(const Found& f);
// Rows of list[offset .. offset + limit) (the caller clamps the limit).
nlohmann::json collect_row_values(std::span<const Found> files, const Positions& list, uint64_t offset,
                                  uint64_t limit);

// Whether answers of this query in this order change when a confidence is
// raised, and when the enrichment pass retags a file.
bool depends_on_confidence(const Query& query, ResultOrder order);
bool depends_on_retags(const Query& query, ResultOrder order);

// The files at positions [from, to) that pass `query`, in found order; with
// dedupe, those whose duplicate group already has a passing file in
// `seen_groups` (which is updated) are left out.
Positions pass_range(const IndexView& view, const Query& query, bool dedupe, std::vector<uint64_t>& seen_groups,
                     size_t from, size_t to, unsigned threads);

// The list-wide name order as one build uses it: the one kept at hand (if
// any) and the one the build made or extended, to be kept after it.
struct NameOrders {
  NameOrder at_hand;
  NameOrder made;
};

// Sorts `fresh` (positions after every position of `sorted`) and merges it
// into `sorted`. With name orders, a long list goes in name order by way of
// the list-wide name order.
void merge_sorted(const IndexView& view, Positions& sorted, Positions fresh, ResultOrder order, NameOrders* names,
                  unsigned threads);
// The same for an order of which only the first `head` files may be in
// their places (CachedAnswer::head): `fresh` (in found order) joins it, and
// then at least its first `rows` files are in their places. A first order by
// name of at least limits.head_from files is put in order only that far (and
// at least limits.head_rows far).
void merge_sorted(const IndexView& view, Positions& sorted, size_t& head, Positions fresh, ResultOrder order,
                  NameOrders* names, unsigned threads, size_t rows, const BuildLimits& limits);

// The answer of the results method, made at once from a list nobody changes
// meanwhile: {"items": rows of the page, "total": the number of passing
// files}. With a cache, the sorted list is kept for the following pages.
nlohmann::json results_page(FoundView view, const Query& query, QueryCache* cache);

}  // namespace zelto
