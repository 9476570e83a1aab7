#pragma once
// The explorer's answers to the results, browse and selection_count methods,
// made in steps around the list's lock: a scan adding files waits only while
// a snapshot is taken and an answer made from it is brought up to date,
// never for a whole filter and sort of millions of files.
//
// The caller runs a request like this, the lock held for each step only:
//   while (true) {
//     { lock; if (request.step_locked(access)) break; }
//     request.work();
//   }
//   answer = request.take_answer();
//
// An answer is exact for the list as it stands at the last step: what was
// made from a snapshot is brought up to date there with the files added
// since. When the files an answer depends on keep changing in place while it
// is made (a replaced file, or a retag or raised confidence that it looks
// at), after the third answer made out of date the answer is made under the
// lock, over idle cores: the lock is held longer, but the answer is never one
// of a list that no longer is (rows that contradict their order, or files
// missing from the total).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "explorer/parallel.hpp"
#include "explorer/query_cache.hpp"
#include "explorer/results.hpp"
#include "explorer/selection.hpp"
#include "types/found.hpp"
#include "types/query.hpp"

namespace zelto {

// The list and what belongs to it, as a step takes them under the list's
// lock. Without `snapshots` the list stays unchanged for the whole request
// (a caller without a lock) and the first step does all the work.
struct FoundAccess {
  std::span<const Found> files;
  const FoundIndex& index;
  QueryCache* cache = nullptr;
  bool snapshots = false;
};

// The answer of the results method ({"items", "total"}) or of the browse
// method ({"path", "folders", "files", "total_files"}).
//   - A step brings the kept answer (or the one the last work() made) up to
//     date when that costs little (at most BuildLimits::under_lock files
//     added since, and no change since that the answer depends on), keeps
//     it and makes the page: done.
//   - Otherwise it takes a snapshot and leaves work() to make the answer
//     afresh, or to extend the one it has with the files added since.
class AnswerRequest {
 public:
  static AnswerRequest results(const Query& query, BuildLimits limits = {});
  // The folder `path` listed, filtered by `query`.
  static AnswerRequest listing(std::string_view path, const Query& query, BuildLimits limits = {});

  // Under the list's lock: true when the answer is complete.
  bool step_locked(FoundAccess list);
  // Without the lock: the work the last step left.
  void work();
  nlohmann::json take_answer() { return std::move(answer_); }

 private:
  AnswerRequest(const Query& query, std::optional<std::string> folder, BuildLimits limits);
  bool fits(const ListStamp& made, const ListStamp& now) const;
  // Whether the answer's files of the page asked for are in their places.
  bool covers(const CachedAnswer& a) const { return a.head == kWholeOrder || a.head >= rows_; }
  void extend(CachedAnswer& a, const IndexView& view, unsigned threads, NameOrders& names) const;
  void answer_from(CachedAnswer& a, std::span<const Found> files, const IndexView& view);
  void prepare_work(FoundAccess list, std::shared_ptr<const CachedAnswer> base);
  void keep_name_order(FoundAccess list);

  Query query_;                        // as asked
  Query key_;                          // what the answer is kept for: no page (a listing: no folder)
  std::optional<std::string> folder_;  // a listing's trimmed folder
  ResultOrder order_ = ResultOrder::Found;
  size_t rows_ = 0;  // the rows up to the page's end
  bool confidence_matters_ = false;
  bool retags_matter_ = false;
  BuildLimits limits_;

  std::shared_ptr<const CachedAnswer> base_;  // to extend in work(), a copy of it; none: make afresh
  std::shared_ptr<CachedAnswer> own_base_;    // or this one, the last work() made, in place
  std::optional<IndexSnapshot> snapshot_;     // what work() reads
  NameOrders names_;
  std::shared_ptr<CachedAnswer> made_;  // what work() made
  unsigned stale_ = 0;                  // answers made that were out of date when done
  unsigned rounds_ = 0;
  nlohmann::json answer_;
};

// The answer of selection_count ({"files", "bytes"}), in the same steps.
class SelectionRequest {
 public:
  explicit SelectionRequest(Selection selection, BuildLimits limits = {});
  bool step_locked(FoundAccess list);
  void work();
  nlohmann::json take_answer() { return std::move(answer_); }

 private:
  struct Totals {
    ListStamp stamp;
    uint64_t files = 0, bytes = 0;
  };
  void add(Totals& t, const IndexView& view, size_t from, size_t to, unsigned threads) const;

  Selection selection_;
  BuildLimits limits_;
  std::optional<Totals> base_;  // to extend in work(); none: count afresh
  std::optional<IndexSnapshot> snapshot_;
  std::optional<Totals> made_;
  unsigned stale_ = 0;
  unsigned rounds_ = 0;
  nlohmann::json answer_;
};

// Runs a request to its answer on a list nobody changes meanwhile.
template <class Request>
nlohmann::json answer_unlocked(Request request, FoundView view, QueryCache* cache) {
  const FoundAccess access{view.files, view.index, cache, false};
  while (!request.step_locked(access)) request.work();
  return request.take_answer();
}

}  // namespace zelto
