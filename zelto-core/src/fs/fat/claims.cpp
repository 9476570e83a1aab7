#include "fs/fat/claims.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

namespace zelto::fat {
namespace {

// Clusters [s, e) of entry `who`.
struct ClaimSpan {
  uint64_t s = 0, e = 0;
  uint32_t who = 0;
};

// The largest value over index ranges of a fixed list.
class RangeMax {
 public:
  explicit RangeMax(const std::vector<int64_t>& v) : n_(v.size()), t_(2 * v.size(), WriteWindow::kEarliest) {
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
  size_t n_;
  std::vector<int64_t> t_;
};

// The pieces [bounds[k], bounds[k + 1]) that no span begins or ends inside,
// and the spans active over each, met in order.
class Sweep {
 public:
  explicit Sweep(const std::vector<ClaimSpan>& spans) {
    bounds_.reserve(2 * spans.size());
    for (const ClaimSpan& p : spans) bounds_.push_back(p.s), bounds_.push_back(p.e);
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    // Ends before starts at one place: an entry's touching runs are not two
    // of it at once.
    events_.reserve(2 * spans.size());
    for (const ClaimSpan& p : spans) {
      if (p.s >= p.e) continue;
      events_.push_back({p.s, 1, p.who});
      events_.push_back({p.e, 0, p.who});
    }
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

bool runs_less(const ClusterRuns& a, const ClusterRuns& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const ClusterRun& x, const ClusterRun& y) {
    return x.first != y.first ? x.first < y.first : x.count < y.count;
  });
}

// For each claim, the first of the claims alike (same first cluster, runs
// and times) in the list: one entry met twice.
std::vector<uint32_t> alike(const std::vector<DeletedClaim>& d) {
  std::vector<uint32_t> order(d.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto less = [&](uint32_t a, uint32_t b) {
    const DeletedClaim &x = d[a], &y = d[b];
    if (x.first != y.first) return x.first < y.first;
    if (x.rival != y.rival) return x.rival < y.rival;
    if (x.presumed != y.presumed) return x.presumed < y.presumed;
    if (x.window.born != y.window.born) return x.window.born < y.window.born;
    if (x.window.last != y.window.last) return x.window.last < y.window.last;
    if (runs_less(x.runs, y.runs)) return true;
    if (runs_less(y.runs, x.runs)) return false;
    return a < b;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<uint32_t> rep(d.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t k = order[i];
    const bool same = i > 0 && d[order[i - 1]].first == d[k].first && d[order[i - 1]].rival == d[k].rival &&
                      d[order[i - 1]].presumed == d[k].presumed &&
                      d[order[i - 1]].window.born == d[k].window.born &&
                      d[order[i - 1]].window.last == d[k].window.last && d[order[i - 1]].runs == d[k].runs;
    rep[k] = same ? rep[order[i - 1]] : k;
  }
  return rep;
}

uint64_t run_end(const ClusterRun& r) { return uint64_t{r.first} + r.count; }

// How far a presumed claim reaches: its first cluster to the end of its last run.
std::pair<uint64_t, uint64_t> reach(const DeletedClaim& c) {
  uint64_t s = c.first, e = uint64_t{c.first} + 1;
  for (const ClusterRun& r : c.runs) s = std::min<uint64_t>(s, r.first), e = std::max(e, run_end(r));
  return {s, e};
}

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

WriteWindow WriteWindow::of(std::optional<int64_t> created, std::optional<int64_t> modified_by) {
  WriteWindow w;
  if (created) w.born = *created;
  if (modified_by) w.last = created ? std::max(*created, *modified_by) : *modified_by;
  // A window that ends before it begins cannot happen; said so, it orders nothing.
  if (w.born > w.last) w = WriteWindow{};
  return w;
}

std::vector<ClaimVerdict> settle_claims(const std::vector<DeletedClaim>& deleted, const std::vector<LiveClaim>& live) {
  const size_t n = deleted.size();
  std::vector<ClaimVerdict> out(n, ClaimVerdict::Keep);
  if (n == 0) return out;
  const std::vector<uint32_t> rep = alike(deleted);

  // Deleted against deleted, one entry of each alike group.
  std::vector<ClaimSpan> spans;
  for (uint32_t i = 0; i < n; ++i) {
    if (rep[i] != i || !deleted[i].rival) continue;
    for (const ClusterRun& r : deleted[i].runs)
      if (r.count != 0) spans.push_back({r.first, run_end(r), i});
  }
  Sweep sweep(spans);
  const size_t pieces = sweep.pieces();
  std::vector<uint64_t> contested(pieces + 1, 0);  // prefix counts
  std::vector<uint64_t> wins(n, 0);
  std::vector<int64_t> latest_born(pieces, WriteWindow::kEarliest);
  {
    std::set<std::pair<int64_t, uint32_t>> by_last, by_born;
    for (size_t k = 0; k < pieces; ++k) {
      sweep.enter(
          k,
          [&](uint32_t w) {
            by_last.insert({deleted[w].window.last, w});
            by_born.insert({deleted[w].window.born, w});
          },
          [&](uint32_t w) {
            by_last.erase({deleted[w].window.last, w});
            by_born.erase({deleted[w].window.born, w});
          });
      const bool disputed = by_last.size() >= 2;
      contested[k + 1] = contested[k] + (disputed ? 1 : 0);
      if (!by_born.empty()) latest_born[k] = by_born.rbegin()->first;
      if (disputed) {
        const auto top = by_last.rbegin();
        const auto second = std::next(top);
        if (deleted[top->second].window.after(deleted[second->second].window)) ++wins[top->second];
      }
    }
  }
  const RangeMax born_max(latest_born);

  // The first clusters deleted entries name, for the presumed runs that pass them.
  std::vector<uint32_t> firsts;
  firsts.reserve(n);
  for (const DeletedClaim& c : deleted)
    if (c.rival) firsts.push_back(c.first);
  std::sort(firsts.begin(), firsts.end());
  firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());

  // Live entries: the latest creation over each piece of clusters in use.
  std::vector<ClaimSpan> live_spans;
  for (uint32_t i = 0; i < live.size(); ++i)
    for (const ClusterRun& r : live[i].runs)
      if (r.count != 0) live_spans.push_back({r.first, run_end(r), i});
  Sweep live_sweep(live_spans);
  std::vector<int64_t> live_born(live_sweep.pieces(), WriteWindow::kEarliest);
  std::vector<uint64_t> live_count(live_sweep.pieces() + 1, 0);  // prefix counts of pieces in use
  {
    std::multiset<int64_t> borns;
    for (size_t k = 0; k < live_sweep.pieces(); ++k) {
      live_sweep.enter(
          k, [&](uint32_t w) { borns.insert(live[w].window.born); },
          [&](uint32_t w) {
            if (const auto it = borns.find(live[w].window.born); it != borns.end()) borns.erase(it);
          });
      if (!borns.empty()) live_born[k] = *borns.rbegin();
      live_count[k + 1] = live_count[k] + (borns.empty() ? 0 : 1);
    }
  }
  const RangeMax live_max(live_born);

  for (uint32_t i = 0; i < n; ++i) {
    const DeletedClaim& c = deleted[i];
    if (!c.judged || !c.rival) continue;  // one that is no rival is low already
    const uint32_t r = rep[i];
    const bool dated = c.window.last != WriteWindow::kLatest;
    bool reused = false, crossed = false;
    uint64_t disputed = 0;
    for (const ClusterRun& run : c.runs) {
      if (run.count == 0) continue;
      const auto [lo, hi] = sweep.range(run.first, run_end(run));
      disputed += contested[hi] - contested[lo];
      // A later entry wrote here.
      if (dated && born_max.max(lo, hi) > c.window.last) reused = true;
      if (c.presumed) {
        // Another entry began inside the clusters presumed to be this one's.
        auto f = std::lower_bound(firsts.begin(), firsts.end(), run.first);
        for (; f != firsts.end() && *f < run_end(run) && !crossed; ++f) crossed = *f != c.first;
      }
    }
    if (c.presumed && live_sweep.pieces() != 0) {
      const auto [s, e] = reach(c);
      const auto [lo, hi] = live_sweep.range(s, e);
      // The pieces inside the reach, and the one it begins in when a live
      // run begins before it.
      const size_t from = lo > 0 && live_sweep.bound(lo) > s ? lo - 1 : lo;
      // A live entry made after this one's last write took clusters of it.
      if (dated && from < hi && live_count[hi] != live_count[from] && live_max.max(from, hi) > c.window.last)
        reused = true;
    }
    if (reused) out[i] = ClaimVerdict::Reused;
    else if (disputed != wins[r]) out[i] = ClaimVerdict::Disputed;
    else if (crossed) out[i] = ClaimVerdict::Crossed;
  }
  return out;
}

}  // namespace zelto::fat
