#include "fs/fat/claims.hpp"

#include <algorithm>
#include <utility>

namespace zelto::fat {
namespace {

uint64_t run_end(const ClusterRun& r) { return uint64_t{r.first} + r.count; }

// Clusters [s, e) of entry `who`, as small as a run (there is one per run).
struct ClaimSpan {
  ClaimSpan(const ClusterRun& r, uint32_t w) : run(r), who(w) {}
  ClusterRun run;
  uint32_t who = 0;
  uint64_t s() const { return run.first; }
  uint64_t e() const { return run_end(run); }
};

// The largest value over index ranges of a fixed list.
class RangeMax {
 public:
  void assign(const std::vector<int64_t>& v) {
    n_ = v.size();
    t_.assign(2 * n_, WriteWindow::kEarliest);
    for (size_t i = 0; i < n_; ++i) t_[n_ + i] = v[i];
    for (size_t i = n_; i-- > 1;) t_[i] = std::max(t_[2 * i], t_[2 * i + 1]);
  }
  // Over [lo, hi); kEarliest when empty.
  int64_t max(size_t lo, size_t hi) const {
    int64_t m = WriteWindow::kEarliest;
    for (lo += n_, hi += n_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) m = std::max(m, t_[lo++]);
      if (hi & 1) m = std::max(m, t_[--hi]);
    }
    return m;
  }

 private:
  size_t n_ = 0;
  std::vector<int64_t> t_;
};

// The entries active over a sweep, by a key, largest first: a heap that
// drops the entries that left only when they come to its top (no node is
// allocated per entry). An entry that leaves and comes back is a new one.
class ActiveByKey {
 public:
  struct Item {
    int64_t key;
    uint32_t who;
    uint32_t gen;
    bool operator<(const Item& o) const { return key != o.key ? key < o.key : who < o.who; }
  };
  void reset(size_t entries) {
    heap_.clear();
    gen_.assign(entries, 0);
    on_.assign(entries, 0);
    size_ = 0;
  }
  void add(uint32_t who, int64_t key) {
    if (on_[who] == 0) ++size_;
    on_[who] = 1;
    heap_.push_back({key, who, ++gen_[who]});
    std::push_heap(heap_.begin(), heap_.end());
  }
  void remove(uint32_t who) {
    if (on_[who] == 0) return;
    on_[who] = 0;
    --size_;
  }
  size_t size() const { return size_; }
  std::optional<Item> top() {
    clean();
    if (heap_.empty()) return std::nullopt;
    return heap_.front();
  }
  // The largest but one.
  std::optional<Item> second() {
    clean();
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end());
    const Item first = heap_.back();
    heap_.pop_back();
    std::optional<Item> out = top();
    heap_.push_back(first);
    std::push_heap(heap_.begin(), heap_.end());
    return out;
  }

 private:
  void clean() {
    while (!heap_.empty() && (on_[heap_.front().who] == 0 || gen_[heap_.front().who] != heap_.front().gen)) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.pop_back();
    }
  }
  std::vector<Item> heap_;
  std::vector<uint32_t> gen_;
  std::vector<uint8_t> on_;
  size_t size_ = 0;
};

// The pieces [bounds[k], bounds[k + 1]) that no span of a set begins or ends
// inside, and the spans active over each, met in order.
class Sweep {
 public:
  void assign(const ClaimSpan* spans, size_t count) {
    bounds_.clear();
    events_.clear();
    next_ = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t s = spans[i].s(), e = spans[i].e();
      if (s >= e) continue;
      bounds_.push_back(s), bounds_.push_back(e);
      events_.push_back({s, 1, spans[i].who});
      events_.push_back({e, 0, spans[i].who});
    }
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    // Ends before starts at one place: an entry's touching runs are not two
    // of it at once.
    std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.at != b.at ? a.at < b.at : a.add < b.add;
    });
  }
  size_t pieces() const { return bounds_.empty() ? 0 : bounds_.size() - 1; }
  // The pieces [first, end) that begin at or after s and end at or before
  // e (for a span of the sweep: the pieces it covers).
  std::pair<size_t, size_t> range(uint64_t s, uint64_t e) const {
    const auto at = [&](uint64_t x) {
      return static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), x) - bounds_.begin());
    };
    const size_t hi = std::min(at(e), pieces());
    return {std::min(at(s), hi), hi};
  }
  uint64_t bound(size_t k) const { return bounds_[k]; }

  // Calls add(who) and remove(who) for the spans that begin and end at the
  // start of piece k; pieces must be met in order from 0.
  template <class Add, class Remove>
  void enter(size_t k, Add&& add, Remove&& remove) {
    for (; next_ < events_.size() && events_[next_].at <= bounds_[k]; ++next_) {
      if (events_[next_].add) add(events_[next_].who);
      else remove(events_[next_].who);
    }
  }

 private:
  struct Event {
    uint64_t at;
    uint8_t add;
    uint32_t who;
  };
  std::vector<uint64_t> bounds_;
  std::vector<Event> events_;
  size_t next_ = 0;
};

// How far a presumed claim reaches: its first cluster to the end of its last run.
std::pair<uint64_t, uint64_t> reach(const DeletedClaims& d, size_t i) {
  uint64_t s = d.first(i), e = uint64_t{d.first(i)} + 1;
  for (size_t k = 0; k < d.run_count(i); ++k) {
    const ClusterRun r = d.run(i, k);
    s = std::min<uint64_t>(s, r.first), e = std::max(e, run_end(r));
  }
  return {s, e};
}

// The deleted claims whose clusters meet, one group of spans at a time;
// most groups are a single span, which meets nothing. Fills, per claim,
// whether it lost clusters it shares (another was written after it, or
// nothing tells) and whether one written after it took some.
class Contest {
 public:
  Contest(const DeletedClaims& d, std::vector<uint8_t>& lost, std::vector<uint8_t>& reused)
      : d_(d), lost_(lost), reused_(reused) {}

  void run(std::vector<ClaimSpan>& spans) {
    std::sort(spans.begin(), spans.end(), [](const ClaimSpan& a, const ClaimSpan& b) { return a.run.first < b.run.first; });
    for (size_t i = 0; i < spans.size();) {
      size_t j = i + 1;
      uint64_t end = spans[i].e();
      while (j < spans.size() && spans[j].s() < end) end = std::max(end, spans[j++].e());
      if (j - i > 1) group(spans.data() + i, j - i);
      i = j;
    }
  }

 private:
  void group(ClaimSpan* g, size_t count) {
    // The entries of the group, each once. Two entries alike in clusters
    // and times are two files all the same (a camera without a clock
    // writes every file at one time): neither tells which wrote last.
    members_.clear();
    for (size_t i = 0; i < count; ++i) members_.push_back(g[i].who);
    std::sort(members_.begin(), members_.end());
    members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
    const size_t m = members_.size();
    const auto local = [&](uint32_t who) {
      return static_cast<uint32_t>(std::lower_bound(members_.begin(), members_.end(), who) - members_.begin());
    };
    kept_.clear();
    for (size_t i = 0; i < count; ++i) kept_.emplace_back(g[i].run, local(g[i].who));
    sweep_.assign(kept_.data(), kept_.size());
    const size_t pieces = sweep_.pieces();
    contested_.assign(pieces + 1, 0);
    latest_born_.assign(pieces, WriteWindow::kEarliest);
    wins_.assign(m, 0);
    disputed_.assign(m, 0);
    by_last_.reset(m);
    by_born_.reset(m);
    const auto window = [&](uint32_t l) -> const WriteWindow& { return d_.window(members_[l]); };
    for (size_t k = 0; k < pieces; ++k) {
      sweep_.enter(
          k,
          [&](uint32_t l) {
            by_last_.add(l, window(l).last);
            by_born_.add(l, window(l).born);
          },
          [&](uint32_t l) {
            by_last_.remove(l);
            by_born_.remove(l);
          });
      const bool shared = by_last_.size() >= 2;
      contested_[k + 1] = contested_[k] + (shared ? 1 : 0);
      if (const auto top = by_born_.top()) latest_born_[k] = top->key;
      if (shared) {
        const auto top = by_last_.top();
        const auto second = by_last_.second();
        if (top && second && window(top->who).after(window(second->who))) ++wins_[top->who];
      }
    }
    born_max_.assign(latest_born_);
    for (const ClaimSpan& sp : kept_) {
      const auto [lo, hi] = sweep_.range(sp.s(), sp.e());
      disputed_[sp.who] += contested_[hi] - contested_[lo];
      const WriteWindow& w = window(sp.who);
      // A later entry wrote here.
      if (w.last != WriteWindow::kLatest && born_max_.max(lo, hi) > w.last) reused_[members_[sp.who]] = 1;
    }
    for (size_t l = 0; l < m; ++l)
      if (disputed_[l] != wins_[l]) lost_[members_[l]] = 1;
  }

  const DeletedClaims& d_;
  std::vector<uint8_t>& lost_;
  std::vector<uint8_t>& reused_;
  // Scratch, kept between groups.
  std::vector<uint32_t> members_;
  std::vector<ClaimSpan> kept_;
  Sweep sweep_;
  std::vector<uint64_t> contested_, wins_, disputed_;
  std::vector<int64_t> latest_born_;
  ActiveByKey by_last_, by_born_;
  RangeMax born_max_;
};

// Live entries as disjoint sorted spans, each with the latest creation of
// the entries over it (entries that overlap, which only damage makes, are
// merged), and the largest of those over any stretch of clusters.
class LiveMap {
 public:
  explicit LiveMap(const std::vector<LiveClaim>& live) {
    std::vector<ClaimSpan> spans;
    for (uint32_t i = 0; i < live.size(); ++i)
      for (const ClusterRun& r : live[i].runs)
        if (r.count != 0) spans.emplace_back(r, i);
    std::sort(spans.begin(), spans.end(), [](const ClaimSpan& a, const ClaimSpan& b) { return a.run.first < b.run.first; });
    std::vector<int64_t> born;
    for (const ClaimSpan& sp : spans) {
      const int64_t b = live[sp.who].window.born;
      if (!ends_.empty() && sp.s() < ends_.back()) {
        ends_.back() = std::max(ends_.back(), sp.e());
        born.back() = std::max(born.back(), b);
      } else {
        starts_.push_back(sp.s());
        ends_.push_back(sp.e());
        born.push_back(b);
      }
    }
    born_.assign(born);
  }
  // The latest creation of the live entries over [s, e); kEarliest for none.
  int64_t latest(uint64_t s, uint64_t e) const {
    const size_t lo = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), s) - ends_.begin());
    const size_t hi = static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end(), e) - starts_.begin());
    return lo < hi ? born_.max(lo, hi) : WriteWindow::kEarliest;
  }

 private:
  std::vector<uint64_t> starts_, ends_;
  RangeMax born_;
};

}  // namespace

const char* verdict_note(ClaimVerdict v) {
  switch (v) {
    case ClaimVerdict::Reused: return kClustersReusedNote;
    case ClaimVerdict::Disputed: return kClustersDisputedNote;
    case ClaimVerdict::Crossed: return kClusterOrderPresumedNote;
    case ClaimVerdict::Keep: break;
  }
  return nullptr;
}

void DeletedClaims::push_back(const DeletedClaim& c) {
  Stored s;
  s.window = c.window;
  s.first = c.first;
  s.runs = static_cast<uint32_t>(c.runs.size());
  s.flags = static_cast<uint8_t>((c.presumed ? kPresumed : 0) | (c.judged ? kJudged : 0) | (c.rival ? kRival : 0));
  if (c.runs.size() == 1) {
    s.flags |= kInline;
    s.at = c.runs[0].first | uint64_t{c.runs[0].count} << 32;
  } else {
    s.at = pool_.size();
    pool_.insert(pool_.end(), c.runs.begin(), c.runs.end());
  }
  claims_.push_back(s);
}

ClusterRun DeletedClaims::run(size_t i, size_t k) const {
  const Stored& s = claims_[i];
  if ((s.flags & kInline) != 0) return {static_cast<uint32_t>(s.at), static_cast<uint32_t>(s.at >> 32)};
  return pool_[s.at + k];
}

ClusterRuns DeletedClaims::runs(size_t i) const {
  ClusterRuns out;
  runs_into(i, out);
  return out;
}

void DeletedClaims::runs_into(size_t i, ClusterRuns& out) const {
  out.clear();
  const Stored& s = claims_[i];
  if ((s.flags & kInline) != 0) {
    out.push_back({static_cast<uint32_t>(s.at), static_cast<uint32_t>(s.at >> 32)});
    return;
  }
  for (size_t k = 0; k < s.runs; ++k) out.push_back(pool_[s.at + k]);
}

WriteWindow WriteWindow::of(std::optional<int64_t> created, std::optional<int64_t> modified_by) {
  WriteWindow w;
  if (created) w.born = *created;
  if (modified_by) w.last = created ? std::max(*created, *modified_by) : *modified_by;
  // A window that ends before it begins cannot happen; said so, it orders nothing.
  if (w.born > w.last) w = WriteWindow{};
  return w;
}

std::vector<ClaimVerdict> settle_claims(const DeletedClaims& deleted, const std::vector<LiveClaim>& live) {
  const size_t n = deleted.size();
  std::vector<ClaimVerdict> out(n, ClaimVerdict::Keep);
  if (n == 0) return out;

  // Deleted against deleted.
  std::vector<uint8_t> lost(n, 0), reused(n, 0);
  {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += deleted.rival(i) ? deleted.run_count(i) : 0;
    std::vector<ClaimSpan> spans;
    spans.reserve(count);
    for (uint32_t i = 0; i < n; ++i) {
      if (!deleted.rival(i)) continue;
      for (size_t k = 0; k < deleted.run_count(i); ++k)
        if (const ClusterRun r = deleted.run(i, k); r.count != 0) spans.emplace_back(r, i);
    }
    Contest(deleted, lost, reused).run(spans);
  }

  // The first clusters deleted entries name, for the presumed runs that pass them.
  std::vector<uint32_t> firsts;
  firsts.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (deleted.rival(i)) firsts.push_back(deleted.first(i));
  std::sort(firsts.begin(), firsts.end());
  firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());

  const LiveMap in_use(live);
  for (uint32_t i = 0; i < n; ++i) {
    if (!deleted.judged(i) || !deleted.rival(i)) continue;  // one that is no rival is low already
    const WriteWindow& w = deleted.window(i);
    const bool dated = w.last != WriteWindow::kLatest;
    bool crossed = false;
    if (deleted.presumed(i)) {
      for (size_t k = 0; k < deleted.run_count(i); ++k) {
        // Another entry began inside the clusters presumed to be this one's.
        const ClusterRun run = deleted.run(i, k);
        auto f = std::lower_bound(firsts.begin(), firsts.end(), run.first);
        for (; f != firsts.end() && *f < run_end(run) && !crossed; ++f) crossed = *f != deleted.first(i);
      }
      // A live entry made after this one's last write took clusters of it.
      const auto [s, e] = reach(deleted, i);
      if (dated && in_use.latest(s, e) > w.last) reused[i] = 1;
    }
    if (reused[i]) out[i] = ClaimVerdict::Reused;
    else if (lost[i]) out[i] = ClaimVerdict::Disputed;
    else if (crossed) out[i] = ClaimVerdict::Crossed;
  }
  return out;
}

}  // namespace zelto::fat
