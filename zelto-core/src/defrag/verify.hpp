#pragma once
// Verifying a candidate: how far the picture decodes on through its bytes
// from the cut, and whether it ends there. Records of earlier verifications
// of the same blocks let a later one, from another cut or for another
// picture of the same tables, stop as soon as it falls into step with one.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "defrag/block_decode.hpp"
#include "defrag/search_state.hpp"

namespace zelto::reassembly {

// How a candidate decodes on: complete (an EOI right after the last MCU) or
// the bytes it carries the picture past the cut. The continuation is read
// only as far as the decoder goes on with it: a wrong block fails within a
// few kilobytes, so the 48 MiB the verification may read are read for the
// right one only.
struct Verdict {
  bool complete = false;
  uint64_t extent = 0;
};

// Where one verification's decode went through a candidate's bytes: the
// position (from the candidate's first byte) and the bits held after every
// MCU, and where it ended. Huffman codes fall back into step within a few
// codes whatever state they are entered in, so a later verification of the
// same candidate from another cut soon stands after some MCU in exactly
// the state this one had there: from then on it decodes the same, only its
// MCU count differs by a fixed number, and where it ends follows from the
// record without decoding the rest again.
inline constexpr uint32_t kUnknown = 0xFFFFFFFF;
struct Trajectory {
  uint32_t first_mcu = 0;      // the MCU count of rel[0]
  std::vector<uint32_t> rel;   // position after each MCU, kUnknown where not known
  std::vector<uint8_t> nbits;  // bits held there, 0xFF where not known
  uint32_t reach = 0;          // MCUs decoded when it ended
  bool done = false;           // it got to the last MCU of the frame
  Verdict verdict;
  bool sound = false;          // every read succeeded: the record may stand for others
};

// The records of verifications, by candidate offset, for pictures whose
// entropy-coded data decodes alike: the same Huffman tables, components and
// sampling (the quantisation does not change where codes begin and end).
// One picture's records may lie over those of the pictures searched before
// it (`base`, read only, maybe by other searches at the same time, and
// looked in only when it holds for the same decoding); absorb() adds them to
// those afterwards.
struct Records {
  Bytes decoding;  // what the records hold for: decoding_signature()
  std::unordered_map<uint64_t, Trajectory> seen;
  uint64_t bytes = 0;
  BlockDecodes blocks;
  const Records* base = nullptr;
  bool seen_cleared = false;  // `seen` was emptied for room, the base's with it
  const Trajectory* find(uint64_t offset) const {
    if (auto it = seen.find(offset); it != seen.end()) return &it->second;
    return base ? base->find(offset) : nullptr;
  }
  // The buffers verifications read candidates into, one per candidate
  // verified at once; each kept up to kMaxJpegVerifyBufferBytes.
  std::vector<Bytes> buffers;
};

// The records `newer` (laid over `into`) made, added to `into`, in offset
// order: a record of a candidate replaces the older one, and where `newer`
// had to drop its base for room, `into` drops what it held as well.
void absorb(Records& into, Records&& newer);

// What the records of a picture hold for: its Huffman tables, components,
// sampling and restart interval.
Bytes decoding_signature(const JpegHeader& h);

// Whether a decode of the bytes held up to `len` may still end otherwise
// when more bytes follow: a stop at the edge of what was read, or an
// end-marker search window that reaches past it.
bool decode_meets_edge(const McuScan& m, uint64_t len);

// A candidate to verify, and how far its verdict matters: past `enough`
// bytes of the candidate decoded on, only that it got that far (one whose
// seam cannot complete the picture needs to be known only as a partial).
// The verdict of one stopped there says not complete, extent at least
// `enough`.
struct Asked {
  uint64_t offset;
  uint64_t enough = UINT64_MAX;
};

// The verdicts of the candidates asked for, in order. They are verified
// on several cores at once, each from the record of an earlier verification
// where one stands, and the new records are kept afterwards, in order.
std::vector<Verdict> verify_candidates(const Search& s, const CutPlan& p, const std::vector<Asked>& asked,
                                       Records& r);

}  // namespace zelto::reassembly
