#include "defrag/verify.hpp"

namespace zelto::reassembly {

bool decode_meets_edge(const McuScan& m, uint64_t len) {
  return m.stop == DecodeStop::Done ? m.state.pos + 80 > len : m.stop_position + 16 >= len;
}

namespace {

void record_states(Trajectory& t, const std::vector<DecoderState>& cps, const DecoderState& from, uint64_t bcut,
                   uint64_t len) {
  // States from `from` on are decoded again: drop what an earlier, shorter
  // read left there.
  if (!t.rel.empty() && from.mcu + 1 - t.first_mcu < t.rel.size()) {
    t.rel.resize(from.mcu + 1 > t.first_mcu ? from.mcu + 1 - t.first_mcu : 0);
    t.nbits.resize(t.rel.size());
  }
  for (const DecoderState& cp : cps) {
    // A state whose reader met the end of the bytes held is not the one
    // more bytes would give.
    if (cp.pos < bcut + kOwnStateFrom || cp.pos + 2 > len) continue;
    if (t.rel.empty()) t.first_mcu = cp.mcu;
    if (cp.mcu < t.first_mcu) continue;
    const size_t i = cp.mcu - t.first_mcu;
    if (i < t.rel.size()) {
      t.rel[i] = static_cast<uint32_t>(cp.pos - bcut);
      t.nbits[i] = static_cast<uint8_t>(cp.nbits);
      continue;
    }
    // An MCU that took no new byte left no checkpoint: its position is the
    // one before it.
    const uint32_t prev = t.rel.empty() ? kUnknown : t.rel.back();
    while (t.rel.size() < i) {
      t.rel.push_back(prev);
      t.nbits.push_back(0xFF);
    }
    t.rel.push_back(static_cast<uint32_t>(cp.pos - bcut));
    t.nbits.push_back(static_cast<uint8_t>(cp.nbits));
  }
}

// Each longer read decodes on from the last checkpoint well before the end of
// the shorter one (where the bytes read so far cannot have changed the
// decoder's state), not again from the cut.
constexpr uint64_t kVerifyResumeMargin = 4096;
// A verification decodes at most as far as the rest of the picture can
// reach at twice its bytes per MCU so far, and at least kVerifyReach: the
// decoder stops at the frame's last MCU anyway, but a block of another
// picture that spends many more bytes per MCU (a grainy photo after a plain
// one) would be decoded through megabytes on the way.
constexpr uint64_t kVerifyReach = 256 << 10;
uint64_t verify_reach(const Search& s, const CutPlan& p) {
  if (s.bpm <= 0) return UINT64_MAX;
  const uint64_t left = s.h.total_mcus() > p.c ? s.h.total_mcus() - p.c : 0;
  return std::max(kVerifyReach, static_cast<uint64_t>(2.0 * s.bpm * static_cast<double>(left)) + kVerifyReach);
}
// The bytes a verification decodes go into `buf`, a buffer kept from one
// verification to the next: it only grows, and what it holds past the bytes
// read is never looked at. Reading megabytes into freshly cleared memory for
// every candidate cost about as much as decoding them.
Verdict verify(const Search& s, const CutPlan& p, uint64_t o, uint64_t enough, Bytes& buf, Trajectory& t) {
  const uint64_t reach = continuation_length(s.src, o);
  const uint64_t full = std::min(reach, verify_reach(s, p));
  uint64_t want = std::min<uint64_t>(full, 64 << 10);
  DecoderState from = p.resume;
  t = Trajectory{};
  while (true) {
    // The continuation's bytes are read from `skip` on: those before the
    // state decoding resumes from are not needed again (a few are kept for
    // the end-marker search just behind it). Read from the cut on, the
    // picture's bytes from the resume state to the cut come first.
    const uint64_t skip = from.pos > p.bcut + 16 ? from.pos - 16 - p.bcut : 0;
    const uint64_t base = skip > 0 ? p.bcut + skip : std::min(from.pos, p.bcut);
    const size_t head = static_cast<size_t>(skip > 0 ? 0 : p.bcut - base);
    const size_t asked = static_cast<size_t>(want - skip);
    if (buf.size() < head + asked) buf.resize(head + asked);
    std::copy(s.assembled.begin() + static_cast<ptrdiff_t>(base), s.assembled.begin() + static_cast<ptrdiff_t>(base + head),
              buf.begin());
    size_t got = 0;
    try {
      got = read_full(s.src, o + skip, std::span<uint8_t>(buf).subspan(head, asked));
    } catch (const CoreError&) {
      got = 0;
    }
    // A read that fails gives nothing to decode: the candidate carries the
    // picture no further.
    if (got == 0 && skip > 0) return Verdict{};
    const bool whole = skip + got >= full || got < asked;
    const bool short_read = skip + got < full && got < asked;
    const ByteSpan held(buf.data(), head + got);
    const McuScan m = decode_at(s, held, base, from, kAllMcus, 1, nullptr);
    const uint64_t len = base + held.size();
    record_states(t, m.checkpoints, from, p.bcut, len);
    const uint64_t read = len - p.bcut;  // bytes of the continuation held
    // Decoding on through the rest (a piece of another picture of the same
    // tables goes on for megabytes) would tell nothing that matters; the
    // record is of this decode only.
    if (!whole && read >= enough && decode_meets_edge(m, len)) {
      t.sound = false;
      return Verdict{false, read};
    }
    if (whole || !decode_meets_edge(m, len)) {
      Verdict v;
      if (m.stop == DecodeStop::Done) {
        if (eoi_near(held, m.state.pos - base)) v.complete = true;
        else v.extent = whole ? read : full;
      } else if (m.stop == DecodeStop::End) {
        v.extent = whole ? read : full;
      } else {
        v.extent = m.stop_position > p.bcut ? m.stop_position - p.bcut : 0;
      }
      t.reach = m.state.mcu;
      t.done = m.stop == DecodeStop::Done;
      t.verdict = v;
      // Read short of what the source claims, or stopped by the reach: the
      // record holds for this decode only.
      t.sound = !short_read && !(full < reach && decode_meets_edge(m, len));
      if (t.done && m.state.pos >= p.bcut + kOwnStateFrom && t.reach >= t.first_mcu && !t.rel.empty()) {
        const size_t i = t.reach - t.first_mcu;
        if (i < t.rel.size()) t.rel[i] = static_cast<uint32_t>(m.state.pos - p.bcut);
        else if (i == t.rel.size()) {
          t.rel.push_back(static_cast<uint32_t>(m.state.pos - p.bcut));
          t.nbits.push_back(0xFF);
        }
      }
      return v;
    }
    for (const DecoderState& cp : m.checkpoints)
      if (cp.pos > p.bcut && cp.pos + kVerifyResumeMargin <= len) from = cp;
    want = std::min(full, want * 4);
  }
}

// The verdict of verifying candidate `o` from cut `p`, from the record of an
// earlier verification of it, when the decode falls into step with that one
// within the first MCUs behind the seam; none when it does not, or when the
// record cannot tell.
constexpr uint32_t kStepMcus = 64;
std::optional<Verdict> replay(const Search& s, const CutPlan& p, uint64_t o, const Trajectory& t, Joined& j) {
  if (!t.sound || t.rel.empty() || s.h.restart_interval != 0) return std::nullopt;
  const uint64_t full = continuation_length(s.src, o);
  const Bytes head = read_or_nothing(s.src, o, std::min<uint64_t>(full, kCandidateRead));
  if (head.empty()) return std::nullopt;
  join_into(j, s.assembled, p.seam_from.pos, p.bcut, head);
  const uint32_t before = p.c > p.seam_from.mcu ? p.c - p.seam_from.mcu : 0;
  const McuScan m = decode_joined(s, j, p.seam_from, before + kStepMcus, 1, nullptr);
  const uint64_t total = s.h.total_mcus();
  for (const DecoderState& cp : m.checkpoints) {
    if (cp.pos < p.bcut + kOwnStateFrom || cp.pos + 2 > j.full_length || cp.mcu >= total) continue;
    const uint32_t rel = static_cast<uint32_t>(cp.pos - p.bcut);
    auto it = std::lower_bound(t.rel.begin(), t.rel.end(), rel);
    for (; it != t.rel.end() && *it == rel; ++it) {
      const size_t i = static_cast<size_t>(it - t.rel.begin());
      if (t.nbits[i] != cp.nbits) continue;
      // In step: this decode is at MCU cp.mcu where the recorded one was at
      // first_mcu + i, and stays the same from here on. It gets to the
      // last MCU where the recorded one had decoded `end` MCUs.
      const int64_t shift = int64_t{cp.mcu} - (int64_t{t.first_mcu} + static_cast<int64_t>(i));
      const int64_t end = static_cast<int64_t>(total) - shift;
      if (end > int64_t{t.reach}) {
        if (t.done) return std::nullopt;  // past where the record ends
        return t.verdict;                 // it stops where the recorded one stopped
      }
      if (end < int64_t{t.first_mcu}) return std::nullopt;
      const size_t at = static_cast<size_t>(end - t.first_mcu);
      if (at >= t.rel.size() || t.rel[at] == kUnknown) return std::nullopt;
      const uint64_t pos = t.rel[at];
      // The end-marker window of the check, in the candidate's bytes.
      const uint64_t from = pos - 2, to = std::min<uint64_t>(full - 1, pos + 64);
      Verdict v;
      if (from < to) {
        const Bytes around = read_or_nothing(s.src, o + from, to + 1 - from);
        for (uint64_t k = 0; k + 1 < around.size() && k < to - from; ++k)
          if (around[k] == 0xFF && around[k + 1] == 0xD9) {
            v.complete = true;
            return v;
          }
        if (around.size() < to + 1 - from) return std::nullopt;
      }
      v.extent = full;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

Bytes decoding_signature(const JpegHeader& h) {
  Bytes sig;
  const auto put = [&sig](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    sig.insert(sig.end(), b, b + n);
  };
  put(&h.ncomps, sizeof h.ncomps);
  put(&h.restart_interval, sizeof h.restart_interval);
  for (size_t ci = 0; ci < h.ncomps && ci < h.comps.size(); ++ci) {
    const ScanComponent& c = h.comps[ci];
    put(&c.h, sizeof c.h);
    put(&c.v, sizeof c.v);
    for (const HuffmanTable* t : {&h.dc[c.dc & 3], &h.ac[c.ac & 3]}) {
      put(&t->defined, sizeof t->defined);
      put(t->mincode.data(), sizeof t->mincode);
      put(t->maxcode.data(), sizeof t->maxcode);
      put(t->valptr.data(), sizeof t->valptr);
      put(t->symbols.data(), sizeof t->symbols);
    }
  }
  return sig;
}

namespace {

uint64_t record_size(const Trajectory& x) {
  return uint64_t{x.rel.size()} * (sizeof(uint32_t) + sizeof(uint8_t)) + sizeof(Trajectory) + 64;
}

// A record kept, in place of any earlier one of the same candidate; with no
// room left, every record before it is dropped, the base's with them.
void keep(Records& r, uint64_t offset, Trajectory&& t) {
  if (auto old = r.seen.find(offset); old != r.seen.end()) {
    r.bytes -= std::min(r.bytes, record_size(old->second));
    r.seen.erase(old);
  }
  const uint64_t under = r.base ? r.base->bytes : 0;
  if (under + r.bytes + record_size(t) > limits::kMaxJpegVerifyCacheBytes) {
    r.seen.clear();
    r.bytes = 0;
    if (r.base) r.seen_cleared = true;
    r.base = nullptr;
  }
  r.bytes += record_size(t);
  r.seen.emplace(offset, std::move(t));
}

}  // namespace

std::vector<Verdict> verify_candidates(const Search& s, const CutPlan& p, const std::vector<Asked>& asked,
                                       Records& r) {
  std::vector<Verdict> verdicts(asked.size());
  std::vector<std::optional<Trajectory>> made(asked.size());
  if (r.buffers.size() < asked.size()) r.buffers.resize(asked.size());
  spread(asked.size(), [&](size_t i) {
    const uint64_t o = asked[i].offset;
    if (const Trajectory* kept = r.find(o)) {
      Joined scratch;
      if (const std::optional<Verdict> v = replay(s, p, o, *kept, scratch)) {
        verdicts[i] = *v;
        return;
      }
    }
    Trajectory t;
    Bytes& buf = r.buffers[i];
    verdicts[i] = verify(s, p, o, asked[i].enough, buf, t);
    if (buf.capacity() > limits::kMaxJpegVerifyBufferBytes) Bytes().swap(buf);
    if (t.sound) made[i] = std::move(t);
  });
  for (size_t i = 0; i < asked.size(); ++i)
    if (made[i]) keep(r, asked[i].offset, std::move(*made[i]));
  return verdicts;
}

void absorb(Records& into, Records&& newer) {
  if (newer.decoding.empty()) return;  // it kept nothing
  if (newer.decoding != into.decoding) {
    // The newer search began the records anew, as it would have here.
    newer.base = nullptr;
    newer.blocks.base = nullptr;
    newer.seen_cleared = false;
    into = std::move(newer);
    return;
  }
  if (newer.seen_cleared) {
    into.seen.clear();
    into.bytes = 0;
  }
  // Kept in offset order, not the map's: the same on every run.
  std::vector<std::pair<uint64_t, Trajectory*>> order;
  for (auto& [offset, t] : newer.seen) order.emplace_back(offset, &t);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [offset, t] : order) keep(into, offset, std::move(*t));
  std::vector<uint64_t> blocks;
  for (const auto& [offset, b] : newer.blocks.by_offset) blocks.push_back(offset);
  std::sort(blocks.begin(), blocks.end());
  for (uint64_t offset : blocks) {
    BlockDecode& b = newer.blocks.by_offset.at(offset);
    if (b.bytes() <= into.blocks.room()) into.blocks.add(offset, std::move(b));
  }
}

}  // namespace zelto::reassembly
