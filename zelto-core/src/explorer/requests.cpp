#include "explorer/requests.hpp"

#include "explorer/browse.hpp"
#include "explorer/folders.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

// Answers made from snapshots that may turn out out of date before the
// answer is made under the lock (see requests.hpp).
constexpr unsigned kStaleAnswers = 3;
// Rounds of extending an answer from a snapshot before the rest is done
// under the lock whatever its size: reached only when files arrive faster
// than a round extends an answer with them.
constexpr unsigned kRounds = 16;

// Whether an answer made from the list as `made` saw it can be extended to
// the list as it is `now`: the same list, grown only, with no change in place
// that the answer depends on.
bool grown_only(const ListStamp& made, const ListStamp& now, bool confidence_matters, bool retags_matter) {
  return made.list == now.list && made.size <= now.size && made.rewrites == now.rewrites &&
         (!confidence_matters || made.raises == now.raises) && (!retags_matter || made.retags == now.retags);
}

}  // namespace

// ---- results and listings ----

AnswerRequest::AnswerRequest(const Query& query, std::optional<std::string> folder, BuildLimits limits)
    : query_(query), key_(query), folder_(std::move(folder)), limits_(limits) {
  key_.offset = 0;
  key_.limit = 0;
  const uint64_t end = query.offset + clamp_limit(query.limit);
  rows_ = end < query.offset ? SIZE_MAX : static_cast<size_t>(end);
  if (folder_) {
    key_.folder.reset();
    order_ = query.sort ? result_order(query.sort) : ResultOrder::Name;
  } else {
    order_ = result_order(query.sort);
  }
  confidence_matters_ = depends_on_confidence(key_, order_);
  retags_matter_ = depends_on_retags(key_, order_);
}

AnswerRequest AnswerRequest::results(const Query& query, BuildLimits limits) {
  return AnswerRequest(query, std::nullopt, limits);
}

AnswerRequest AnswerRequest::listing(std::string_view path, const Query& query, BuildLimits limits) {
  return AnswerRequest(query, std::string(trim_slashes(path)), limits);
}

bool AnswerRequest::fits(const ListStamp& made, const ListStamp& now) const {
  return grown_only(made, now, confidence_matters_, retags_matter_);
}

void AnswerRequest::extend(CachedAnswer& a, const IndexView& view, unsigned threads, NameOrders& names) const {
  const size_t from = a.stamp.list == view.stamp().list ? a.stamp.size : 0;
  const size_t to = view.size();
  if (from < to && folder_) {
    extend_listing(a, view, *folder_, key_, order_, from, to, threads, names, rows_, limits_);
  } else {
    Positions fresh;
    if (from < to) fresh = pass_range(view, key_, key_.dedupe.value_or(false), a.seen_groups, from, to, threads);
    // With no file to add, only puts the page's files in their places.
    merge_sorted(view, a.order, a.head, std::move(fresh), order_, &names, threads, rows_, limits_);
  }
  if (folder_ && !a.folders) a.folders = listing_folders(view, *folder_, a);
  a.stamp = view.stamp();
}

void AnswerRequest::answer_from(CachedAnswer& a, std::span<const Found> files, const IndexView& view) {
  const uint64_t limit = clamp_limit(query_.limit);
  if (folder_) {
    if (!a.folders) a.folders = listing_folders(view, *folder_, a);
    answer_ = Json{{"path", *folder_},
                   {"folders", *a.folders},
                   {"files", collect_row_values(files, a.order, query_.offset, limit)},
                   {"total_files", a.order.size()}};
  } else {
    answer_ = Json{{"items", collect_row_values(files, a.order, query_.offset, limit)}, {"total", a.order.size()}};
  }
}

void AnswerRequest::keep_name_order(FoundAccess list) {
  NameOrder made = std::move(names_.made);
  names_ = NameOrders{};
  if (!list.cache || !made.order) return;
  const ListStamp now = list.index.stamp();
  const NameOrder& kept = list.cache->name_order;
  const bool fits_now = made.stamp.list == now.list && made.stamp.renames == now.renames && made.stamp.size <= now.size;
  const bool kept_fits = kept.order && kept.stamp.list == now.list && kept.stamp.renames == now.renames &&
                         kept.stamp.size <= now.size;
  if (fits_now && (!kept_fits || kept.stamp.size < made.stamp.size)) list.cache->name_order = std::move(made);
}

void AnswerRequest::prepare_work(FoundAccess list, std::shared_ptr<const CachedAnswer> base) {
  base_ = std::move(base);
  snapshot_ = list.index.snapshot();
  names_.at_hand = list.cache ? list.cache->name_order : NameOrder{};
}

bool AnswerRequest::step_locked(FoundAccess list) {
  const ListStamp now = list.index.stamp();
  std::shared_ptr<CachedAnswer> made = std::move(made_);
  snapshot_.reset();
  base_.reset();
  own_base_.reset();
  keep_name_order(list);

  // The answer to go on from: the one work() made, else the one kept.
  if (made && !fits(made->stamp, now)) {
    ++stale_;
    made.reset();
  }
  const CachedAnswer* current = made.get();
  if (!current && list.cache) {
    current = list.cache->peek(key_, folder_);
    if (current && !fits(current->stamp, now)) current = nullptr;
  }

  const size_t to_do = current ? now.size - current->stamp.size : now.size;
  // An answer put in order only part of the way is put in order further
  // from a snapshot too, when the page lies beyond that.
  if (!list.snapshots || (to_do <= limits_.under_lock && (!current || covers(*current))) || rounds_ >= kRounds ||
      stale_ >= kStaleAnswers) {
    // Done here, under the lock.
    std::shared_ptr<CachedAnswer> a = made;
    if (!a && current && list.cache) a = list.cache->own(key_, folder_);
    if (!a) {
      a = std::make_shared<CachedAnswer>();
      a->query = key_;
      a->folder = folder_;
    }
    const IndexView view = list.index.view();
    names_.at_hand = list.cache ? list.cache->name_order : NameOrder{};
    extend(*a, view, build_threads(limits_, to_do), names_);
    keep_name_order(list);
    if (list.cache) list.cache->keep(a);
    answer_from(*a, list.files, view);
    return true;
  }
  ++rounds_;
  std::shared_ptr<const CachedAnswer> base;
  if (!made && current) base = list.cache->lend(key_, folder_);
  prepare_work(list, std::move(base));
  // The answer the last work() made is this request's alone: extended in
  // place, not copied (millions of positions) round after round.
  own_base_ = std::move(made);
  return false;
}

void AnswerRequest::work() {
  const IndexView& view = snapshot_->view();
  std::shared_ptr<CachedAnswer> a = own_base_ ? std::move(own_base_)
                                  : base_   ? std::make_shared<CachedAnswer>(*base_)
                                            : std::make_shared<CachedAnswer>();
  base_.reset();
  own_base_.reset();
  if (a->stamp.list == 0) {
    a->query = key_;
    a->folder = folder_;
  }
  extend(*a, view, build_threads(limits_, view.size() - (a->stamp.list ? a->stamp.size : 0)), names_);
  made_ = std::move(a);
  snapshot_.reset();
}

Json results_page(FoundView view, const Query& query, QueryCache* cache) {
  return answer_unlocked(AnswerRequest::results(query), view, cache);
}

// ---- selections ----

SelectionRequest::SelectionRequest(Selection selection, BuildLimits limits)
    : selection_(std::move(selection)), limits_(limits) {}

void SelectionRequest::add(Totals& t, const IndexView& view, size_t from, size_t to, unsigned threads) const {
  const SelectionTest test(selection_, view);
  const size_t parts = threads <= 1 ? 1 : std::min<size_t>(to - from, size_t{threads} * 4);
  std::vector<std::pair<uint64_t, uint64_t>> sums(parts);
  run_parts(threads, parts, [&](size_t part) {
    const SelectionTest mine = test;
    auto& [files, bytes] = sums[part];
    for (size_t pos = from + cut(to - from, parts, part), end = from + cut(to - from, parts, part + 1); pos < end;
         ++pos) {
      const FileKeys& k = view.keys(pos);
      if (!mine.selects(k)) continue;
      ++files;
      bytes += k.size;
    }
  });
  for (const auto& [files, bytes] : sums) {
    t.files += files;
    t.bytes += bytes;
  }
  t.stamp = view.stamp();
}

bool SelectionRequest::step_locked(FoundAccess list) {
  const ListStamp now = list.index.stamp();
  std::optional<Totals> made = std::move(made_);
  made_.reset();
  snapshot_.reset();
  base_.reset();
  // Only ids, folders, origins and sizes count: a retag or a raised
  // confidence changes no total.
  if (made && !grown_only(made->stamp, now, false, false)) {
    ++stale_;
    made.reset();
  }
  const size_t to_do = made ? now.size - made->stamp.size : now.size;
  if (!list.snapshots || to_do <= limits_.under_lock || rounds_ >= kRounds || stale_ >= kStaleAnswers) {
    Totals t = made ? *made : Totals{};
    const IndexView view = list.index.view();
    add(t, view, made ? made->stamp.size : 0, now.size, build_threads(limits_, to_do));
    answer_ = Json{{"files", t.files}, {"bytes", t.bytes}};
    return true;
  }
  ++rounds_;
  base_ = made;
  snapshot_ = list.index.snapshot();
  return false;
}

void SelectionRequest::work() {
  const IndexView& view = snapshot_->view();
  Totals t = base_ ? *base_ : Totals{};
  const size_t from = base_ ? base_->stamp.size : 0;
  base_.reset();
  add(t, view, from, view.size(), build_threads(limits_, view.size() - from));
  made_ = t;
  snapshot_.reset();
}

}  // namespace zelto
