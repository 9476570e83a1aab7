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
    if (first) first_.emplace_back(r.offset, owner);
    first = false;
    claims_.push_back({r.offset, r.offset + r.len, owner});
  }
  if (!first) owners_.push_back({ino, modified});
}

void XfsClaims::resolve() {
  std::vector<char> lost(owners_.size(), 0);
  std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) { return a.start < b.start; });
  // A sweep in start order over the claims that still cover the position:
  // a claim meeting one as new or newer loses; the ones it is as new as or
  // newer than lose, each taken out of the running once it has lost.
  using Ends = std::pair<uint64_t, size_t>;  // (end, claim)
  std::priority_queue<Ends, std::vector<Ends>, std::greater<>> ending;
  std::multiset<std::pair<uint64_t, size_t>> standing;  // (modified, claim) not yet lost
  std::multiset<uint64_t> covering;                      // modified times of every claim still covering
  std::vector<std::multiset<std::pair<uint64_t, size_t>>::iterator> in_standing(claims_.size(), standing.end());
  for (size_t i = 0; i < claims_.size(); ++i) {
    const Claim& c = claims_[i];
    while (!ending.empty() && ending.top().first <= c.start) {
      const size_t k = ending.top().second;
      ending.pop();
      covering.erase(covering.find(owners_[claims_[k].owner].modified));
      if (in_standing[k] != standing.end()) standing.erase(in_standing[k]);
    }
    const uint64_t t = owners_[c.owner].modified;
    if (!covering.empty() && *covering.rbegin() >= t) lost[c.owner] = 1;
    while (!standing.empty() && standing.begin()->first <= t) {
      const size_t k = standing.begin()->second;
      lost[claims_[k].owner] = 1;
      in_standing[k] = standing.end();
      standing.erase(standing.begin());
    }
    ending.emplace(c.end, i);
    covering.insert(t);
    if (!lost[c.owner]) in_standing[i] = standing.emplace(t, i);
  }
  for (size_t o = 0; o < owners_.size(); ++o) {
    if (lost[o]) overwritten_.push_back(owners_[o].ino);
  }
  std::sort(overwritten_.begin(), overwritten_.end());
  // Per start: newest first, then in the order added.
  std::sort(first_.begin(), first_.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (owners_[a.second].modified != owners_[b.second].modified)
      return owners_[a.second].modified > owners_[b.second].modified;
    return a.second < b.second;
  });
  for (size_t i = 0; i < first_.size(); ++i) {
    if (i == 0 || first_[i].first != first_[i - 1].first) shown_.emplace_back(first_[i].first, owners_[first_[i].second].ino);
  }
  claims_ = {};
  first_ = {};
}

bool XfsClaims::overwritten(uint64_t ino) const {
  return std::binary_search(overwritten_.begin(), overwritten_.end(), ino);
}

bool XfsClaims::shown(uint64_t ino, uint64_t start) const {
  const auto it = std::lower_bound(shown_.begin(), shown_.end(), std::make_pair(start, uint64_t{0}));
  // A start nobody claimed is not for these claims to judge.
  if (it == shown_.end() || it->first != start) return true;
  return it->second == ino;
}

}  // namespace zelto
