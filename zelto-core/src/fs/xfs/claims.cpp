#include "fs/xfs/claims.hpp"

#include <algorithm>
#include <queue>
#include <set>

namespace zelto {

void XfsClaims::add(uint64_t ino, uint64_t modified, const std::vector<Extent>& runs) {
  const auto owner = static_cast<uint32_t>(owners_.size());
  bool first = true;
  for (const Extent& r : runs) {
    if (r.sparse || r.len == 0) continue;
    claims_.push_back({r.offset, r.offset + r.len, owner, first});
    first = false;
  }
  if (!first) owners_.push_back({ino, modified});
}

void XfsClaims::append(XfsClaims&& later) {
  const auto base = static_cast<uint32_t>(owners_.size());
  owners_.insert(owners_.end(), later.owners_.begin(), later.owners_.end());
  for (Claim c : later.claims_) {
    c.owner += base;
    claims_.push_back(c);
  }
  later = {};
}

void XfsClaims::resolve() {
  std::vector<char> lost(owners_.size(), 0);
  std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) { return a.start < b.start; });
  // A sweep in start order over the claims of [from, to) that still cover
  // the position: a claim meeting one as new or newer loses; the ones it is
  // as new as or newer than lose, each taken out of the running once it has
  // lost.
  const auto sweep = [&](size_t from, size_t to) {
    using Ends = std::pair<uint64_t, size_t>;  // (end, claim)
    std::priority_queue<Ends, std::vector<Ends>, std::greater<>> ending;
    std::multiset<std::pair<uint64_t, size_t>> standing;  // (modified, claim) not yet lost
    std::multiset<uint64_t> covering;                      // modified times of every claim still covering
    std::vector<std::multiset<std::pair<uint64_t, size_t>>::iterator> in_standing(to - from, standing.end());
    for (size_t i = from; i < to; ++i) {
      const Claim& c = claims_[i];
      while (!ending.empty() && ending.top().first <= c.start) {
        const size_t k = ending.top().second;
        ending.pop();
        covering.erase(covering.find(owners_[claims_[k].owner].modified));
        if (in_standing[k - from] != standing.end()) standing.erase(in_standing[k - from]);
      }
      const uint64_t t = owners_[c.owner].modified;
      if (!covering.empty() && *covering.rbegin() >= t) lost[c.owner] = 1;
      while (!standing.empty() && standing.begin()->first <= t) {
        const size_t k = standing.begin()->second;
        lost[claims_[k].owner] = 1;
        in_standing[k - from] = standing.end();
        standing.erase(standing.begin());
      }
      ending.emplace(c.end, i);
      covering.insert(t);
      if (!lost[c.owner]) in_standing[i - from] = standing.emplace(t, i);
    }
  };
  // Most files overlap no other: only stretches of claims that overlap one
  // another (directly or through others) are swept.
  for (size_t i = 0; i < claims_.size();) {
    size_t j = i + 1;
    uint64_t end = claims_[i].end;
    for (; j < claims_.size() && claims_[j].start < end; ++j) end = std::max(end, claims_[j].end);
    if (j - i > 1) sweep(i, j);
    i = j;
  }
  for (size_t o = 0; o < owners_.size(); ++o) {
    if (lost[o]) overwritten_.push_back(owners_[o].ino);
  }
  std::sort(overwritten_.begin(), overwritten_.end());
  // Per block where files' data begins: the newest of them is shown, of
  // equally new ones the first added; the others are hidden.
  for (size_t i = 0; i < claims_.size();) {
    size_t j = i + 1;
    while (j < claims_.size() && claims_[j].start == claims_[i].start) ++j;
    if (j - i > 1) {
      uint32_t best = UINT32_MAX;
      for (size_t k = i; k < j; ++k) {
        if (!claims_[k].first) continue;
        const uint32_t o = claims_[k].owner;
        if (best == UINT32_MAX || owners_[o].modified > owners_[best].modified ||
            (owners_[o].modified == owners_[best].modified && o < best))
          best = o;
      }
      for (size_t k = i; k < j; ++k) {
        if (claims_[k].first && claims_[k].owner != best) hidden_.push_back(owners_[claims_[k].owner].ino);
      }
    }
    i = j;
  }
  std::sort(hidden_.begin(), hidden_.end());
  claims_ = {};
  owners_ = {};
}

bool XfsClaims::overwritten(uint64_t ino) const {
  return std::binary_search(overwritten_.begin(), overwritten_.end(), ino);
}

bool XfsClaims::shown(uint64_t ino) const { return !std::binary_search(hidden_.begin(), hidden_.end(), ino); }

}  // namespace zelto
