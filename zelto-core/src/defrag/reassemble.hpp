#pragma once
// How far a carved JPEG really goes, and the JPEG stored in several pieces
// put back together. reassemble_jpeg decodes the carved bytes with the
// stream scanner: a JPEG that decodes to its end marker is complete; one that
// breaks is good up to the break. With the search on (the repair pass), the
// marked blocks of the JpegBlockMap near the picture are tried as the piece
// that continues it, judged by how well the pixels meet across the seam and
// by the bytes the candidate spends per MCU; up to four pieces in all.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "defrag/block_map.hpp"
#include "source/byte_source.hpp"
#include "types/data_loc.hpp"

namespace zelto {

struct JpegRepair {
  enum class Kind : uint8_t {
    NotJpeg,    // unreadable first bytes, or no usable header
    Complete,   // `length` bytes from the SOI to the end of the EOI
    Truncated,  // good up to about `length` (a multiple of 512, at least 512)
    Fragments,  // `extents` in file order, `length` their sum
  };
  Kind kind = Kind::NotJpeg;
  uint64_t length = 0;
  std::vector<Extent> extents;
  bool operator==(const JpegRepair&) const = default;
};

// What verifying candidates showed about the bytes at each offset of one
// source, for a caller that repairs several JPEGs of it in a row (the repair
// pass): the same wrong candidates come up for picture after picture, and
// each costs a decode through hundreds of kilobytes. It also keeps each
// candidate block's own decode, so that scoring it against another cut or
// picture decodes only a few MCUs. Each verdict and score is the same with
// it or without it. It holds at most limits::kMaxJpegVerifyCacheBytes plus
// limits::kMaxJpegBlockDecodeCacheBytes.
//
// A search counts its work against the picture's budget, and a verdict or
// decode found here costs less than one made: so what the cache holds can
// change where a search stops. Several searches at once each use a cache of
// their own laid over the shared one as it stood before any of them began
// (`under`, which none changes meanwhile), and what each kept is taken into
// the shared one afterwards, in a fixed order: the answers then depend only
// on that order, never on which search ran first.
class JpegVerifyCache {
 public:
  JpegVerifyCache();
  explicit JpegVerifyCache(const JpegVerifyCache* under);
  ~JpegVerifyCache();
  // What `newer`, laid over this one, kept.
  void take(JpegVerifyCache&& newer);
  JpegVerifyCache& operator=(const JpegVerifyCache&) = delete;
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// What the check of one picture (reassemble_jpeg without the search) found
// that its search starts from: the header, how many bytes the decode held,
// where it stopped and each MCU's DC. The check decodes the picture from its
// start to its break, and the repair pass searches the same pictures that
// carving checked: kept, that decode is made once.
struct JpegCheck;
using JpegCheckPtr = std::shared_ptr<const JpegCheck>;
// The memory one holds, for a caller that keeps several.
uint64_t held_bytes(const JpegCheck& check);

// `hint`: the carved length. `avoid`: runs other found files hold (never
// tried as a continuation). `search`: look for continuations at all.
// `cache`: kept between calls on the same source, or none. `consulted`, when
// given, gets the ranges of the disk the answer depends on `avoid` holding or
// not (sorted and merged): runs added to `avoid` outside them would not
// change it. `checked`: this picture's check, made before by check_jpeg on
// the same source; used only where it was made from the same `offset` and
// `hint` (it depends on nothing else), the answer the same with it or
// without it.
JpegRepair reassemble_jpeg(const ByteSource& source, uint64_t offset, uint64_t hint, const JpegBlockMap& map,
                           const std::vector<Extent>& avoid, bool search, JpegVerifyCache* cache = nullptr,
                           std::vector<Extent>* consulted = nullptr, const JpegCheck* checked = nullptr);

// reassemble_jpeg without the search (no block map is looked at then) and,
// in `check`, what a search of the picture would start from when the answer
// is Truncated and a search could follow (none otherwise).
JpegRepair check_jpeg(const ByteSource& source, uint64_t offset, uint64_t hint, JpegCheckPtr* check);

// Cores that a caller running several reassemblies at once keeps for them
// beyond the ones each was given: one that finishes gives its cores back
// here, and those still running start helpers on them for their next
// pieces of work, so that the slowest of them does not leave cores idle.
class ReassemblyCores {
 public:
  explicit ReassemblyCores(unsigned idle) : idle_(idle) {}
  // Up to `most` of the idle cores, taken.
  unsigned take(unsigned most);
  void give_back(unsigned n) { idle_.fetch_add(n, std::memory_order_acq_rel); }

 private:
  std::atomic<unsigned> idle_;
};

// For as long as it lives, the JPEG reassemblies on the calling thread start
// at most `most` helper threads (and never more than the machine's cores
// allow), and as many more as they can take from `lent` while they run: for
// a caller that runs several at once. The answers are the same with any
// number.
class ReassemblyHelpers {
 public:
  explicit ReassemblyHelpers(unsigned most, ReassemblyCores* lent = nullptr);
  ~ReassemblyHelpers();
  ReassemblyHelpers(const ReassemblyHelpers&) = delete;
  ReassemblyHelpers& operator=(const ReassemblyHelpers&) = delete;

 private:
  unsigned before_;
  ReassemblyCores* lent_before_;
};

// reassemble_jpeg's answer without the search, from `bytes` (the picture's
// first bytes, as many as it reads first: the carved length, at least one
// block), in the cases most pictures end in: no usable header, or every MCU
// decoded with the end marker behind the last, within the bytes. None in
// every other case, which reassemble_jpeg answers. One decode of the bytes
// where they lie, for a caller that holds them.
std::optional<JpegRepair> whole_jpeg_in(ByteSpan bytes);

// Adjacent fragments joined: one run is Complete, more are Fragments.
JpegRepair merge_fragments(const std::vector<Extent>& fragments);

}  // namespace zelto
