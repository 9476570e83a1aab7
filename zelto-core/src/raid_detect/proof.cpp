#include "raid_detect/proof.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "limits.hpp"
#include "partition/layout.hpp"
#include "raid_detect/content.hpp"
#include "raid_detect/trace.hpp"

namespace zelto {
namespace {

constexpr uint64_t kProofMiB = uint64_t{1} << 20;
// Stripes counted for one candidate's proof.
constexpr size_t kCountedStripes = 4096;
// Two geometries are compared over this much of their start, then at
// kSameWindows windows of kSameWindowBytes spread over the rest; at most
// kSameChecks such comparisons are made for one geometry.
constexpr uint64_t kSameStart = 24 * kProofMiB;
constexpr uint64_t kSameWindows = 64;
constexpr uint64_t kSameWindowBytes = 64 * 1024;
constexpr size_t kSameChecks = 8;

// The array of a candidate over the disks.
RaidSourcePtr candidate_array(const RaidCandidate& c, const std::vector<SourcePtr>& disks) {
  auto built = raid_source_new(raid_params_with_members(c, disks));
  if (auto* a = std::get_if<RaidSourcePtr>(&built)) return *a;
  return nullptr;
}

// `len` bytes of `a` at `off` into `into`; false when they cannot all be read.
bool read_piece(const ByteSource& a, uint64_t off, std::span<uint8_t> into) {
  try {
    return read_full(a, off, into) == into.size();
  } catch (const CoreError&) {
    return false;
  }
}

// Whether two arrays read the same `len` bytes at `off`; a read that fails
// or ends early counts as a difference.
bool same_window(const ByteSource& a, const ByteSource& b, uint64_t off, size_t len, Bytes& x, Bytes& y) {
  if (!read_piece(a, off, std::span(x.data(), len)) || !read_piece(b, off, std::span(y.data(), len))) return false;
  return std::memcmp(x.data(), y.data(), len) == 0;
}

// Whether two candidates read the same bytes: over their first stripes'
// worth of the disks' first bytes, then at windows spread evenly over the
// whole disks (where a sparse array that reads alike at its start may
// differ).
bool same_arrays(const RaidCandidate& a, const RaidCandidate& b, const std::vector<SourcePtr>& disks) {
  const RaidSourcePtr da = candidate_array(a, disks), db = candidate_array(b, disks);
  if (!da || !db || da->size() != db->size()) return false;
  const uint64_t size = da->size();
  const uint64_t start = std::min(size, raid_data_per_stripe(a.level, a.order.size()) * kSameStart);
  Bytes x(kProofMiB), y(kProofMiB);
  for (uint64_t off = 0; off < start; off += kProofMiB) {
    if (!same_window(*da, *db, off, static_cast<size_t>(std::min(kProofMiB, start - off)), x, y)) return false;
  }
  if (size <= start) return true;
  const uint64_t step = (size - start) / kSameWindows;
  for (uint64_t k = 0; k < kSameWindows; ++k) {
    const uint64_t off = start + k * step;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kSameWindowBytes, size - off));
    if (len == 0) break;
    if (!same_window(*da, *db, off, len, x, y)) return false;
  }
  return true;
}

uint64_t wrong(const RaidCandidate& c) { return c.refuted + c.misread; }
uint64_t items(const RaidCandidate& c) { return c.judged + c.structures; }

// By the structures read over the disks' first bytes alone.
bool structures_before(const RaidCandidate& a, const RaidCandidate& b) {
  if (a.confirmed != b.confirmed) return a.confirmed;
  if (a.score != b.score) return a.score > b.score;
  if (a.matched != b.matched) return a.matched > b.matched;
  return a.mismatched < b.mismatched;
}

// `a` (proven) reads more of the content right than `b`: `b` is not
// proven, or reads more wrong, or proves fewer places, or reads fewer
// items.
bool proof_tells_more(const RaidCandidate& a, const RaidCandidate& b) {
  if (!b.proven) return true;
  if (wrong(a) != wrong(b)) return wrong(a) < wrong(b);
  if (a.proof != b.proof) return a.proof > b.proof;
  return items(a) > items(b);
}

// One geometry's live files and structures read through the disks, and
// the reads they made.
struct Evaluation {
  size_t index = 0;  // the candidate's
  RaidSourcePtr array;
  std::vector<TracedRead> reads;
  bool overflowed = false;
};

Evaluation evaluate(RaidCandidate& c, const std::vector<SourcePtr>& disks) {
  Evaluation e;
  e.array = candidate_array(c, disks);
  if (!e.array || c.chunk == 0) return e;
  const auto traced = std::make_shared<TraceSource>(e.array);
  for (const PartInfo& part : read_disk_layout(*traced, false).partitions) {
    if (const std::optional<FileChecks> files = file_content_check(traced, part.start, part.fs, true)) {
      for (const JudgedFile& f : files->files) {
        ++c.judged;
        if (!f.ok) ++c.refuted;
        if (f.proves) ++c.proof;
      }
    }
    if (const std::optional<ContentTally> t = content_check(traced, part.start, part.fs, traced.get())) {
      c.structures += t->examined;
      c.misread += t->examined - t->matched;
      c.proof += t->proofs;
    }
  }
  const uint64_t stripe = raid_data_per_stripe(c.level, c.order.size()) * c.chunk;
  std::set<uint64_t> stripes;
  for (const TracedRead& r : traced->reads()) {
    if (r.role != ReadRole::Proof) continue;
    for (uint64_t s = r.offset / stripe; s <= (r.offset + r.length - 1) / stripe && stripes.size() < kCountedStripes; ++s)
      stripes.insert(s);
  }
  c.proof_stripes = stripes.size();
  const bool few_wrong = wrong(c) * 10 <= items(c) * kRaidWrongPerTen;
  // Identical disks prove a mirror by themselves; its chunk is a reading
  // unit, not a geometry.
  if (c.level == RaidLevel::R1) c.proven = few_wrong && (c.confirmed || c.proof > 0);
  else c.proven = few_wrong && c.proof > 0;
  e.reads = traced->reads();
  e.overflowed = traced->overflowed();
  return e;
}

// Where a geometry keeps the array's byte at `offset`: the disk (its number
// among those given) and the byte on it; no value where it has no one place
// of its own (a missing disk's bytes are rebuilt, a mirror has copies).
struct DiskByte {
  uint64_t disk = 0;
  uint64_t at = 0;
  bool operator==(const DiskByte&) const = default;
};
std::optional<DiskByte> disk_byte(const RaidCandidate& c, uint64_t offset) {
  const std::optional<RaidPlace> p = raid_data_place(c.level, c.layout, c.order.size(), c.chunk, offset);
  if (!p || p->slot >= c.order.size() || c.order[p->slot] == kRaidSlotMissing) return std::nullopt;
  const auto at = checked_add(p->member_offset, c.data_offset);
  if (!at) return std::nullopt;
  return DiskByte{c.order[p->slot], *at};
}

uint64_t next_boundary(uint64_t offset, uint64_t chunk) {
  return chunk == 0 ? UINT64_MAX : saturating_add(offset - offset % chunk, chunk);
}

enum class Parting {
  None,       // every read lands on the same bytes
  AtProof,    // the first read on other bytes is an item that proved its place
  Elsewhere,  // the first read on other bytes is anything else (or the reads ran out)
};

// Where geometry `c` (its array `carr`) first reads other bytes than the
// evaluated geometry `e` read along its reads. The bytes compared come out
// of `total` (what is left for the whole proof).
Parting part_ways(const RaidCandidate& e, const Evaluation& ev, const RaidCandidate& c, const ByteSource& carr,
                  Bytes& x, Bytes& y, uint64_t& total) {
  uint64_t budget = std::min(limits::kRaidReplayBytes, total);
  for (const TracedRead& r : ev.reads) {
    const uint64_t end = saturating_add(r.offset, r.length);
    for (uint64_t off = r.offset; off < end;) {
      const uint64_t piece_end = std::min({end, next_boundary(off, e.chunk), next_boundary(off, c.chunk)});
      const std::optional<DiskByte> at_e = disk_byte(e, off), at_c = disk_byte(c, off);
      if (at_e && at_c && *at_e == *at_c) {
        off = piece_end;
        continue;
      }
      // Other places may still hold the same bytes (zeros, parity that
      // rebuilds a missing disk's chunk): the bytes decide.
      const uint64_t len = std::min({piece_end - off, budget, uint64_t{x.size()}});
      if (len == 0) return Parting::Elsewhere;
      const std::span<uint8_t> a(x.data(), static_cast<size_t>(len)), b(y.data(), static_cast<size_t>(len));
      if (!read_piece(*ev.array, off, a) || !read_piece(carr, off, b) || std::memcmp(a.data(), b.data(), a.size()) != 0)
        return r.role == ReadRole::Proof ? Parting::AtProof : Parting::Elsewhere;
      budget -= len;
      total -= len;
      off += len;
    }
  }
  return ev.overflowed ? Parting::Elsewhere : Parting::None;
}

// The evidence of one candidate copied to another that reads its reads
// alike (and so would get the very same answers).
void take_proof(RaidCandidate& to, const RaidCandidate& from) {
  to.judged = from.judged;
  to.refuted = from.refuted;
  to.structures = from.structures;
  to.misread = from.misread;
  to.proof = from.proof;
  to.proof_stripes = from.proof_stripes;
  to.proven = from.proven;
}

}  // namespace

uint64_t raid_data_per_stripe(RaidLevel level, size_t slots) {
  switch (level) {
    case RaidLevel::R1:
      return 1;
    case RaidLevel::R5:
    case RaidLevel::R4:
      return slots > 1 ? slots - 1 : 1;
    case RaidLevel::R6:
      return slots > 2 ? slots - 2 : 1;
    default:
      return std::max<size_t>(slots, 1);
  }
}

bool raid_ranks_before(const RaidCandidate& a, const RaidCandidate& b) {
  if (a.proven != b.proven) return a.proven;
  if (a.proven) {
    if (wrong(a) != wrong(b)) return wrong(a) < wrong(b);
    if (a.proof != b.proof) return a.proof > b.proof;
    if (items(a) != items(b)) return items(a) > items(b);
  }
  return structures_before(a, b);
}

bool raid_alike(const RaidCandidate& a, const RaidCandidate& b) {
  if (a.proven != b.proven || wrong(a) != wrong(b) || a.proof != b.proof || items(a) != items(b)) return false;
  if (a.proof > 0) return true;
  return a.confirmed == b.confirmed && a.score == b.score && a.matched == b.matched && a.mismatched == b.mismatched;
}

std::vector<RaidCandidate> prove_candidates(std::vector<RaidCandidate> found, const std::vector<SourcePtr>& disks) {
  std::stable_sort(found.begin(), found.end(), structures_before);
  enum class Fate : uint8_t { Evaluated, Alike, Refuted, Open };
  std::vector<Fate> fate(found.size(), Fate::Open);
  std::vector<Evaluation> evaluations;
  std::optional<size_t> best;  // the best proven, by index into `found`
  size_t end = found.size();   // candidates from here on read the structures worse than the best
  Bytes x(limits::kRaidCheckReadBytes), y(limits::kRaidCheckReadBytes);
  uint64_t compare_left = limits::kRaidReplayTotalBytes;
  for (size_t i = 0; i < found.size(); ++i) {
    if (best && structures_before(found[*best], found[i])) {
      end = i;
      break;
    }
    RaidCandidate& c = found[i];
    const RaidSourcePtr array = candidate_array(c, disks);
    if (!array) {
      fate[i] = Fate::Refuted;
      continue;
    }
    // Proven evaluations first: their proof refutes.
    std::vector<const Evaluation*> order;
    for (const Evaluation& e : evaluations)
      if (found[e.index].proven) order.push_back(&e);
    for (const Evaluation& e : evaluations)
      if (!found[e.index].proven) order.push_back(&e);
    bool decided = false;
    for (const Evaluation* e : order) {
      const Parting p = part_ways(found[e->index], *e, c, *array, x, y, compare_left);
      if (p == Parting::None) {
        take_proof(c, found[e->index]);
        fate[i] = Fate::Alike;
      } else if (p == Parting::AtProof && found[e->index].proven) {
        fate[i] = Fate::Refuted;
      } else {
        continue;
      }
      decided = true;
      break;
    }
    if (decided || evaluations.size() >= limits::kRaidEvaluations) continue;
    evaluations.push_back(evaluate(c, disks));
    evaluations.back().index = i;
    fate[i] = Fate::Evaluated;
    if (c.proven && (!best || raid_ranks_before(c, found[*best]))) best = i;
  }

  // The best proven geometry against every other that reads the structures
  // as well: geometries that read the same array are dropped, the others
  // must be refuted or read less right.
  std::vector<bool> dropped(found.size(), false);
  if (best) {
    RaidCandidate& b = found[*best];
    size_t same_checks = 0;
    for (size_t i = 0; i < end; ++i) {
      if (i == *best || fate[i] == Fate::Refuted) continue;
      const RaidCandidate& c = found[i];
      if (fate[i] != Fate::Open && proof_tells_more(b, c)) continue;
      if (fate[i] != Fate::Open && same_checks < kSameChecks) {
        ++same_checks;
        if (same_arrays(b, c, disks)) {
          dropped[i] = true;
          continue;
        }
      }
      if (b.unseparated++ == 0) {
        b.rival = describe_raid_candidate(c);
        b.rival_alike = fate[i] != Fate::Open;
      }
    }
  }
  std::vector<RaidCandidate> kept;
  for (size_t i = 0; i < found.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(found[i]));
  return keep_best_candidates(std::move(kept));
}

}  // namespace zelto
