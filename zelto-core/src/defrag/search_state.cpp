/*
 * Runs a search's work in parallel within a per-thread helper cap, and gives the search its byte
 * scans, checkpoint lookups and counted decodes. The cap, the lent cores and the crew are
 * thread-local: scoped objects set them, their destructors put the earlier values back, and
 * `spread` reads them on the calling thread. Decodes go through `decode_counted`, which books the
 * bytes consumed; `decode_at` and `decode_joined` add the translation between whole-stream
 * positions and a partial buffer.
 */
#include "defrag/search_state.hpp"

#include "source/spread.hpp"

namespace zelto::reassembly {

namespace {
thread_local unsigned t_helpers = limits::kMaxReassemblyHelpers;
thread_local ReassemblyCores* t_lent = nullptr;
thread_local SpreadCrew* t_crew = nullptr;
}  // namespace

// Only the threads started follow the cap: how the work is cut into pieces
// follows the machine's cores (spread_helper_count), so that the answers do
// not depend on how many reassemblies run beside this one, nor on the cores
// they lend this one.
void spread(size_t count, const std::function<void(size_t)>& work) {
  const unsigned own = t_helpers;
  unsigned taken = 0;
  // The test on `count` also keeps the subtraction below from wrapping. With 8 pieces and 2 own
  // helpers, at most 5 more are asked for.
  if (t_lent && own < limits::kMaxReassemblyHelpers && count > size_t{own} + 1)
    taken = t_lent->take(static_cast<unsigned>(std::min<size_t>(count - 1 - own, limits::kMaxReassemblyHelpers - own)));
  // Given back however the work ends.
  struct GiveBack {
    ReassemblyCores* to;
    unsigned n;
    ~GiveBack() {
      if (n) to->give_back(n);
    }
  } give_back{t_lent, taken};
  if (t_crew) t_crew->spread(count, work, own + taken);
  else spread_pieces(count, work, own + taken);
}

SearchCrew::SearchCrew() : before_(t_crew) { t_crew = &crew_; }
SearchCrew::~SearchCrew() { t_crew = before_; }

}  // namespace zelto::reassembly

namespace zelto {

// Never waits: it returns what is idle up to `most`, possibly 0. A failed exchange reloads `idle`,
// so the share is worked out afresh on each try.
unsigned ReassemblyCores::take(unsigned most) {
  unsigned idle = idle_.load(std::memory_order_acquire);
  while (idle > 0) {
    const unsigned n = std::min(idle, most);
    if (idle_.compare_exchange_weak(idle, idle - n, std::memory_order_acq_rel)) return n;
  }
  return 0;
}

ReassemblyHelpers::ReassemblyHelpers(unsigned most, ReassemblyCores* lent)
    : before_(reassembly::t_helpers), lent_before_(reassembly::t_lent) {
  reassembly::t_helpers = std::min(most, limits::kMaxReassemblyHelpers);
  reassembly::t_lent = lent;
}
ReassemblyHelpers::~ReassemblyHelpers() {
  reassembly::t_helpers = before_;
  reassembly::t_lent = lent_before_;
}

}  // namespace zelto

namespace zelto::reassembly {

std::optional<uint64_t> eoi_near(ByteSpan d, uint64_t p) {
  if (d.size() < 2) return std::nullopt;
  // A marker may start from 2 bytes before `p` to 63 after it: for `p` = 100, at 98 to 163.
  // Stopping at size − 1 keeps `d[i + 1]` in bounds.
  const uint64_t from = p >= 2 ? p - 2 : 0, to = std::min<uint64_t>(d.size() - 1, p + 64);
  for (uint64_t i = from; i < to; ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD9) return i;
  return std::nullopt;
}

std::optional<uint64_t> first_zero_run(ByteSpan d, uint64_t from, uint64_t before) {
  uint64_t run = 0;
  for (uint64_t i = from; i < d.size(); ++i) {
    if (d[i] != 0) {
      // With `before` = 100, a non-zero byte at 99 ends the search, since the next run could begin
      // at 100 at the earliest.
      if (i + 1 >= before) break;  // a run from here on begins too late
      run = 0;
      continue;
    }
    if (++run == kJpegBlock) return i + 1 - kJpegBlock;
  }
  return std::nullopt;
}

Bytes read_or_nothing(const ByteSource& src, uint64_t offset, uint64_t length) {
  try {
    return read_range(src, offset, length);
  } catch (const CoreError&) {
    return {};
  }
}

uint64_t continuation_length(const ByteSource& src, uint64_t o) {
  return o < src.size() ? std::min(src.size() - o, kMaxRead) : 0;
}

// The early break relies on checkpoints in ascending order. The result points into `cps`, so it
// lasts only while that vector is unchanged.
const DecoderState* last_checkpoint_at_or_before(const std::vector<DecoderState>& cps, uint64_t pos) {
  const DecoderState* best = nullptr;
  for (const DecoderState& s : cps) {
    if (s.pos > pos) break;
    best = &s;
  }
  return best;
}

const DecoderState* last_checkpoint_up_to_mcu(const std::vector<DecoderState>& cps, uint32_t mcu) {
  const DecoderState* best = nullptr;
  for (const DecoderState& s : cps) {
    if (s.mcu > mcu) break;
    best = &s;
  }
  return best;
}

void join_into(Joined& j, ByteSpan assembled, uint64_t resume_pos, uint64_t cut, ByteSpan tail) {
  // Resuming at 900 with the cut at 1000 and a 4096-byte tail gives base 900, 4196 bytes held and
  // a full length of 5096.
  j.base = std::min(resume_pos, cut);
  j.bytes.clear();
  j.bytes.reserve(cut - j.base + tail.size());
  j.bytes.insert(j.bytes.end(), assembled.begin() + static_cast<ptrdiff_t>(j.base),
                 assembled.begin() + static_cast<ptrdiff_t>(cut));
  j.bytes.insert(j.bytes.end(), tail.begin(), tail.end());
  j.full_length = cut + tail.size();
}
McuScan decode_counted(const Search& s, ByteSpan data, const DecoderState& from, uint32_t max, uint64_t cps,
                       const McuCallback* cb) {
  McuScan m = decode_mcus(s.h, data, from, max, cps, cb);
  if (s.work) s.work->add(m.state.pos > from.pos ? m.state.pos - from.pos : 0);
  return m;
}

McuScan decode_at(const Search& s, ByteSpan bytes, uint64_t base, DecoderState from, uint32_t max, uint64_t cps,
                  const McuCallback* cb) {
  // `from` is a copy, so the caller's state keeps its whole-stream position; that position must
  // not lie below `base`.
  from.pos -= base;
  McuScan m = decode_counted(s, bytes, from, max, cps, cb);
  m.state.pos += base;
  if (m.stop == DecodeStop::Marker || m.stop == DecodeStop::Corrupt || m.stop == DecodeStop::End)
    m.stop_position += base;
  for (DecoderState& cp : m.checkpoints) cp.pos += base;
  return m;
}

McuScan decode_joined(const Search& s, const Joined& j, DecoderState from, uint32_t max, uint64_t cps,
                      const McuCallback* cb) {
  return decode_at(s, j.bytes, j.base, from, max, cps, cb);
}

JpegRepair truncated(uint64_t length) { return JpegRepair{JpegRepair::Kind::Truncated, length, {}}; }

}  // namespace zelto::reassembly
