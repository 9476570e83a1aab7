#pragma once
// Finding the geometry of RAID disks that carry no description of their
// array (a dead controller, a NAS, lost md metadata): every plausible level,
// chunk size, parity layout and disk order is built over in-memory copies of
// the disks' first bytes and ranked by how coherent its partitions and file
// systems read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "raid/raid_source.hpp"

namespace zelto {

// An array position that holds none of the disks given (a degraded array).
inline constexpr uint64_t kRaidSlotMissing = UINT64_MAX;

struct RaidCandidate {
  // Member numbers (indexes into the disks given) in array order;
  // kRaidSlotMissing for a position whose disk is missing.
  std::vector<uint64_t> order;
  uint64_t chunk = 0;           // bytes
  double score = 0;             // coherence; only candidates above 0 are kept
  RaidLayout layout = RaidLayout::LeftSymmetric;  // left-symmetric for levels without parity
  RaidLevel level = RaidLevel::R0;                // r0, r1, r5 or r6
  uint64_t data_offset = 0;     // bytes of every disk before the array's data
  // A content check read coherent structures past the array's first stripe
  // (where a wrong geometry stops reading right): the geometry is confirmed,
  // not merely a volume recognised at its start.
  bool confirmed = false;
  // Structures the content checks found coherent and incoherent, over every
  // partition: among equal scores the geometry that reads more right, then
  // misreads less, ranks first (in a sparse array a wrong layout may read
  // one volume as well as the right one, and only another volume tells them
  // apart).
  uint64_t matched = 0;
  uint64_t mismatched = 0;
  // The confirming check reads structures that carry their own place (a
  // record's number, a node's address, a group's index): they read right
  // only where the geometry puts every chunk they lie in in its place.
  // Directory entries and tables of FAT and exFAT do not: they read alike
  // from any chunk that holds them.
  bool positional = false;
  uint64_t reach = 0;  // where the farthest structure a confirming check matched ends
  // What the live files and the structures read through the disks under
  // the geometry tell: files judged and files that read wrong; structures
  // examined and structures that read wrong; the items that check
  // themselves and name their own place (a file its format checks whole, a
  // structure carrying its own number or address) read right, and the
  // stripes they lie in.
  uint64_t judged = 0;
  uint64_t refuted = 0;
  uint64_t structures = 0;
  uint64_t misread = 0;
  uint64_t proof = 0;
  uint64_t proof_stripes = 0;
  // Next to nothing read wrong, and at least one item that proves a place
  // read right.
  bool proven = false;
  // Other geometries that read every item of this one's proof on the same
  // bytes, or read as much right, and are not the same array: the proof
  // does not separate them from this one. `rival` describes the first;
  // `rival_alike` says that it reads the content as well as this one (else
  // it was left unread, past what discovery reads).
  uint64_t unseparated = 0;
  std::string rival = {};
  bool rival_alike = false;
  bool operator==(const RaidCandidate&) const = default;
};

// The data offsets discovery tries when none is given: where md puts the
// data of its end-superblock formats (0), of version 1.2 (1 and 2 MiB, and
// 128 MiB on large disks) and of older 1.x arrays (128 KiB).
inline constexpr uint64_t kRaidDataOffsets[] = {0, 1 << 20, 2 << 20, uint64_t{128} << 20, 128 << 10};

// Whether a candidate agrees with what the examiner gave of the geometry.
using RaidAgreement = std::function<bool(const RaidCandidate&)>;

// The best candidates first (proven ones before the others), at most 10.
// The number of disks of the array is not taken for granted: besides the
// arrays the disks make whole (RAID 5 also when too little is written at
// their start for the parity test to tell), RAID 5 with one disk missing and
// RAID 6 with one or two missing are tried (up to
// limits::kMaxRaidDiscoveryDisks positions), in that order. The data may
// begin at `data_offset` on every disk, or when none is given at the data
// offset an md superblock left on a disk names, then at each offset of
// kRaidDataOffsets that the disks leave room for, until one holds a
// confirmed geometry. The best geometries by their structures then have
// their live files and their structures read through the whole disks:
// what proves each is written in its candidate, and the best proven one is
// told apart from every other that reads the same structures (see
// proof.hpp). Geometries that read the same bytes as a better one (over the
// disks' first bytes and at windows spread over the whole disks) are
// dropped. Only geometries `agrees` accepts (when given) are tried. `stop`
// (may be empty) is asked before each candidate geometry is built; when it
// answers true the candidates found so far are ranked and returned. More
// disks than limits::kMaxRaidDiscoveryDisks are refused with a CoreError
// asking for the disk order (their orders alone would run for hours).
std::vector<RaidCandidate> detect_raid_params(const std::vector<SourcePtr>& members,
                                              const std::function<bool()>& stop,
                                              std::optional<uint64_t> data_offset = std::nullopt,
                                              const RaidAgreement& agrees = {});

// How coherent the volume's partitions and file systems look; 0 for nothing.
double score_raid_candidate(const SourcePtr& volume);

struct RaidVolumeScore {
  double score = 0;
  bool confirmed = false;  // a content check read coherently past `stripe` bytes
  // A file system was recognised but its content check found too little of
  // it coherent to confirm anything (under a quarter of what it examined
  // read wrong is still coherent).
  bool incoherent = false;
  uint64_t matched = 0;     // structures found coherent, over every partition
  uint64_t mismatched = 0;  // structures found incoherent, over every partition
  bool positional = false;  // confirmed by structures that carry their own place
  uint64_t reach = 0;       // where the farthest structure of a confirming check ends
};
// The score, and whether a content check confirms it past the first
// `stripe` bytes of the volume (the data of one stripe of the array).
RaidVolumeScore score_raid_volume(const SourcePtr& volume, uint64_t stripe);

// Proven candidates first (fewer items read wrong, then more items proving
// them, then more items read), then confirmed ones, then by score, highest
// first, then by more matched and fewer mismatched structures, generation
// order kept among equals; the first 10.
std::vector<RaidCandidate> keep_best_candidates(std::vector<RaidCandidate> candidates);

// The geometry assembly may take: the first of `found` that `agrees` with
// what the examiner gave, when its proof holds and separates it from every
// other geometry that reads the same structures (no other agreeing
// geometry that reads other bytes reads the content as well). Otherwise
// the text that says why none is taken.
std::variant<RaidCandidate, std::string> choose_raid_candidate(const std::vector<RaidCandidate>& found,
                                                               const RaidAgreement& agrees);

// "RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [0, ausente, 1]"
// (and ", dados a partir de {} KiB de cada disco" when they do not start at 0).
std::string describe_raid_candidate(const RaidCandidate& c);
// The order as the examiner reads it: "[0, ausente, 1]".
std::string raid_order_text(const std::vector<uint64_t>& order);

// Every ordering of 0 … n − 1, in lexicographic order.
std::vector<std::vector<uint64_t>> member_orders(size_t n);

// The array parameters of a candidate over the given disks (in the
// candidate's order, a missing position empty, each with the candidate's
// data offset; near 2, far 1, no member limit).
RaidParams raid_params_with_members(const RaidCandidate& candidate, const std::vector<SourcePtr>& members);

}  // namespace zelto
