#include "mp4rebuild/rebuild.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <tuple>

#include "limits.hpp"
#include "mp4rebuild/aac_frame.hpp"
#include "mp4rebuild/intra_slice.hpp"
#include "mp4rebuild/slice_header.hpp"

namespace zelto {

namespace {

constexpr unsigned kMaxBoxesBeforeMedia = 16;
constexpr uint64_t kMaxUnitBytes = 16ull << 20;
constexpr uint64_t kMinPlausibleBytes = 1ull << 20;
constexpr uint64_t kKeptUnitBytes = 64ull << 10;
constexpr uint64_t kResyncWindow = 2ull << 20;
constexpr uint64_t kResyncExtra = 4ull << 20;
constexpr uint64_t kDetectBytes = 64ull << 10;
constexpr uint64_t kDetectMaxUnit = 8ull << 20;
constexpr uint64_t kReadAhead = 8ull << 20;
constexpr uint32_t kMinSampleBytes = 5;
constexpr size_t kMaxSps = 4, kMaxPps = 4, kMaxVps = 2;
// Slice units kept to check that a donor's parameter sets read the video.
constexpr size_t kFitSlices = 16;
// Non-picture units followed from a candidate to the slice that confirms it.
constexpr int kStepChainUnits = 8;
// H.264 key pictures whose slices are kept (place and length) to prove a
// donor's picture size, and slices kept of each.
constexpr size_t kFitKeyPictures = 2;
constexpr size_t kFitKeySlices = 1024;
// A stretch read as audio frames: what a resynchronisation can step over.
constexpr uint64_t kMaxAudioStretch = kResyncWindow + kResyncExtra;
// The sound's length may differ from the pictures' by its longest chunk,
// this share and this many seconds (the encoder's padding, the last chunk).
constexpr double kAudioLengthShare = 0.04;
constexpr double kAudioLengthSlack = 0.1;
// From its first chunk to its last, the sound keeps pace with the pictures
// it lies between within this share, once they span this many seconds.
// Sampling rates that read alike differ by 8 % (44.1 and 48 kHz) or more.
constexpr double kAudioPaceShare = 0.03;
constexpr double kAudioPaceSpan = 1.0;

bool header_shape(VideoKind kind, uint8_t b0, uint8_t b1) {
  return kind == VideoKind::H264 ? avc_header_shape(b0) : hevc_header_shape(b0, b1);
}

// One buffer of source bytes that every read of the walk goes through:
// sequential reads of 8 MiB, so the 4-byte prefixes and unit heads never
// cost a read of their own.
class ReadAhead {
 public:
  ReadAhead(const ByteSource& src, uint64_t region_end, uint64_t media_end)
      : src_(src), region_end_(region_end), media_end_(media_end) {}

  // Exactly `length` bytes at `pos`, valid until the next call; nothing on a
  // read error or when the source holds fewer bytes.
  std::optional<ByteSpan> read(uint64_t pos, uint64_t length) {
    if (pos >= buf_pos_ && length <= buf_.size() && pos - buf_pos_ <= buf_.size() - length)
      return ByteSpan(buf_).subspan(pos - buf_pos_, length);
    if (pos > region_end_) return std::nullopt;
    uint64_t to_media = media_end_ > pos ? media_end_ - pos : 0;
    uint64_t want = std::min(region_end_ - pos, std::max(length, std::min(to_media, kReadAhead)));
    if (want < length) return std::nullopt;
    try {
      buf_.resize(want);
      size_t got = read_full(src_, pos, buf_);
      buf_.resize(got);
      buf_pos_ = pos;
    } catch (const CoreError&) {
      buf_.clear();
      return std::nullopt;
    }
    if (buf_.size() < length) return std::nullopt;
    return ByteSpan(buf_).subspan(0, length);
  }

 private:
  const ByteSource& src_;
  uint64_t region_end_, media_end_;
  Bytes buf_;
  uint64_t buf_pos_ = 0;
};

bool is_prefix_box(const uint8_t* t) {
  static const char* const kTypes[] = {"ftyp", "free", "junk", "pnot", "skip", "styp", "uuid", "wide"};
  for (const char* k : kTypes)
    if (std::memcmp(t, k, 4) == 0) return true;
  return false;
}

struct MediaPlace {
  uint64_t prefix_len = 0;
  uint64_t payload_start = 0;
  uint64_t region_end = 0;
  uint64_t media_end = 0;
};

std::optional<MediaPlace> locate_media(const ByteSource& src, uint64_t start, uint64_t length) {
  uint64_t size = src.size();
  if (start >= size) return std::nullopt;
  MediaPlace m;
  m.region_end = start + std::min(size - start, length);
  uint64_t p = start;
  Bytes head;
  bool found = false;
  for (unsigned k = 0; k < kMaxBoxesBeforeMedia; ++k) {
    if (p >= m.region_end) return std::nullopt;
    head = read_range(src, p, 16);
    if (head.size() < 8) return std::nullopt;
    if (std::memcmp(&head[4], "mdat", 4) == 0) {
      found = true;
      break;
    }
    uint32_t box = be32(head, 0);
    if (!is_prefix_box(&head[4]) || box < 8) return std::nullopt;
    p += box;
  }
  if (!found) return std::nullopt;
  m.prefix_len = p - start;
  // The boxes in front are copied whole into the rebuilt file.
  if (m.prefix_len > limits::kMaxRebuildPrefixBytes) return std::nullopt;
  uint64_t declared = be32(head, 0);
  if (declared == 1 && head.size() == 16) {
    declared = be64(head, 8);
    m.payload_start = p + 16;
  } else {
    m.payload_start = p + 8;
  }
  m.media_end = m.region_end;
  if (declared != 0 && declared <= m.region_end - p) m.media_end = p + declared;
  return m;
}

// Adds a parameter set unless an equal one is there or the list is full.
void collect(std::vector<Bytes>& list, ByteSpan unit, size_t cap) {
  if (list.size() >= cap) return;
  for (const auto& u : list)
    if (u.size() == unit.size() && std::equal(u.begin(), u.end(), unit.begin())) return;
  list.emplace_back(unit.begin(), unit.end());
}

class Walk {
 public:
  Walk(const ByteSource& src, const MediaPlace& m, VideoKind kind)
      : cache_(src, m.region_end, m.media_end), m_(m), kind_(kind),
        resync_budget_(limits::kRebuildResyncScanBase +
                       limits::kRebuildResyncScanPerByte * (m.media_end - std::min(m.payload_start, m.media_end))) {}

  std::vector<Bytes> sps, pps, vps;
  std::optional<AvcSpsInfo> avc_sps;
  std::optional<HevcSpsInfo> hevc_sps;
  std::vector<VideoSample> samples;
  uint64_t idr_count = 0, idr_bad = 0;
  uint64_t end_pos = 0;

  // The first slice units, in order, for the donor check.
  struct KeptSlice {
    Bytes head;  // the first bytes of the unit, header included
    uint64_t length = 0;
    bool after_damage = false;  // a resynchronisation came before it
  };
  std::vector<KeptSlice> first_slices;
  // The slice units (media position after the length prefix, length) of
  // the first H.264 IDR pictures.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> key_pictures;

  // The donor's AAC configuration, when its index has one: the stretches
  // stepped over are read as its frames, kept in chunks as they lie.
  const AacConfig* aac = nullptr;
  std::vector<uint32_t> audio_sizes;
  std::vector<AudioChunk> audio_chunks;
  std::vector<uint64_t> audio_chunk_pictures;  // pictures before each chunk
  uint32_t audio_chunk_most = 0;  // frames of the largest chunk
  // A stretch between pictures that continue each other did not read as
  // frames: the sound has a hole, and no track is written.
  bool audio_gap = false;
  // The last chunk follows the last picture, to the media data's end.
  bool audio_tail = false;

  // False when the rebuild fails (a read error, a sample past the caps).
  bool run();

 private:
  struct Open {
    uint64_t start;
    bool key;
    std::optional<int64_t> poc;
  };

  uint64_t plausible() const { return std::max<uint64_t>(6 * max_len_, kMinPlausibleBytes); }
  const AvcSpsInfo* sps_ptr() const { return avc_sps ? &*avc_sps : nullptr; }
  bool close_open(uint64_t end);
  bool classify(uint64_t w, ByteSpan body, uint64_t len);
  bool start_picture(uint64_t w, uint8_t header, bool key, const std::optional<SliceInfo>& slice);
  // The position to go on from after a stretch at w that is no unit, or
  // nothing to end the walk. When the stream's parameter sets read its
  // slices, the first unit that starts a picture continuing the stream ends
  // the stretch at once (an interleaved audio chunk: `stepped` is set);
  // otherwise the first place where units follow one another (damage).
  std::optional<uint64_t> resync(uint64_t w, bool& stepped);
  // What the last slice accepted said, read under the stream's sets.
  std::optional<SliceFacts> last_slice_facts();
  // Whether the units from buf[i] lead, through at most a few non-picture
  // units, to a slice that starts a picture and continues the stream.
  bool starts_pictures(ByteSpan buf, uint64_t base, uint64_t i, const ParamSets& ps, const SliceFacts& prev);
  const ParamSets& param_sets();
  void keep_slice(ByteSpan body, uint64_t len);
  bool confirm_avc(ByteSpan buf, size_t i, int& passing);
  bool hevc_unit_ok(ByteSpan buf, size_t i, uint64_t len);
  // Reads [from, to) as audio frames and keeps them as a chunk. `between`:
  // the pictures on both sides continue each other, so the stretch is all
  // that lies between them.
  void take_audio(uint64_t from, uint64_t to, bool between);

  ReadAhead cache_;
  MediaPlace m_;
  VideoKind kind_;
  std::optional<Open> open_;
  uint64_t max_len_ = 0;
  uint64_t accepted_ = 0;
  std::optional<uint64_t> run_start_;
  bool last_was_slice_ = false;
  int64_t prev_msb_ = 0, prev_lsb_ = 0;
  uint64_t resync_budget_;  // bytes the resynchronisations may still scan
  // The parameter sets as parsed, rebuilt when the lists grow.
  ParamSets params_;
  size_t params_sps_ = SIZE_MAX, params_pps_ = SIZE_MAX;
  // The last slice accepted (position and length), for continuity.
  std::optional<std::pair<uint64_t, uint64_t>> last_slice_;
  bool damage_before_next_ = false;
  bool keeping_key_ = false;  // the slices coming belong to a kept key picture
  std::optional<SliceFacts> last_facts_;
  std::tuple<uint64_t, size_t, size_t> last_facts_for_{UINT64_MAX, 0, 0};
};

const ParamSets& Walk::param_sets() {
  if (params_sps_ != sps.size() || params_pps_ != pps.size()) {
    params_ = ParamSets(kind_, sps, pps);
    params_sps_ = sps.size();
    params_pps_ = pps.size();
  }
  return params_;
}

void Walk::keep_slice(ByteSpan body, uint64_t len) {
  if (first_slices.size() >= kFitSlices) return;
  ByteSpan head = body.first(std::min<size_t>(body.size(), kSliceHeaderBytes + 2));
  first_slices.push_back(KeptSlice{Bytes(head.begin(), head.end()), len, damage_before_next_});
  damage_before_next_ = false;
}

bool Walk::close_open(uint64_t end) {
  if (!open_) return true;
  uint64_t size = end > open_->start ? end - open_->start : 0;
  // A picture is at most a few MiB; a run of units past 4 GiB is no picture.
  if (size > UINT32_MAX) return false;
  samples.push_back(VideoSample{open_->start, static_cast<uint32_t>(size), open_->key, open_->poc});
  open_.reset();
  return samples.size() <= limits::kMaxRebuiltSamples;
}

bool Walk::start_picture(uint64_t w, uint8_t header, bool key, const std::optional<SliceInfo>& slice) {
  uint64_t begin = run_start_ ? *run_start_ : w;
  if (!close_open(begin)) return false;
  Open o{begin, key, std::nullopt};
  if (kind_ == VideoKind::H264 && avc_sps) {
    if (slice) {
      if (slice->is_idr) {
        ++idr_count;
        if (slice->frame_num != 0) ++idr_bad;
        prev_msb_ = 0;
        prev_lsb_ = 0;
      }
      if (avc_sps->pic_order_cnt_type == 0) {
        int64_t max = int64_t{1} << std::min<uint32_t>(avc_sps->log2_max_poc_lsb, 32);
        int64_t lsb = slice->poc_lsb;
        int64_t msb = prev_msb_;
        if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max / 2) msb = prev_msb_ + max;
        else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max / 2) msb = prev_msb_ - max;
        o.poc = msb + lsb;
        if ((header & 0x60) != 0) {
          prev_msb_ = msb;
          prev_lsb_ = lsb;
        }
      }
    }
  }
  open_ = o;
  return true;
}

bool Walk::classify(uint64_t w, ByteSpan body, uint64_t len) {
  uint8_t b0 = body[0];
  const unsigned vcl_type = kind_ == VideoKind::H264 ? (b0 & 0x1F) : ((b0 >> 1) & 0x3F);
  const bool vcl = kind_ == VideoKind::H264 ? (vcl_type == 1 || vcl_type == 5)
                                            : (vcl_type <= 9 || (vcl_type >= 16 && vcl_type <= 21));
  if (vcl) {
    keep_slice(body, len);
    last_slice_ = std::make_pair(w, len);
  }
  if (kind_ == VideoKind::H264) {
    unsigned t = b0 & 0x1F;
    if (t == 1 || t == 5) {
      bool starts = true;
      std::optional<SliceInfo> slice;
      if (avc_sps) {
        slice = parse_avc_slice_header(body.first(std::min<size_t>(body.size(), kNalHeadBytes)), *avc_sps);
        if (slice && !slice->first_mb_is_zero) starts = false;
      }
      // A continuing slice with no picture open (just after damage) belongs
      // to no sample: half a picture would not decode.
      if (starts && !start_picture(w, b0, t == 5, slice)) return false;
      if (starts) {
        keeping_key_ = t == 5 && key_pictures.size() < kFitKeyPictures;
        if (keeping_key_) key_pictures.emplace_back();
      }
      if (keeping_key_ && key_pictures.back().size() < kFitKeySlices) key_pictures.back().emplace_back(w + 4, len);
      run_start_.reset();
      last_was_slice_ = true;
      return true;
    }
    if (t == 7) {
      if (!avc_sps) avc_sps = parse_avc_sps(body);
      collect(sps, body, kMaxSps);
    } else if (t == 8) {
      collect(pps, body, kMaxPps);
    }
  } else {
    unsigned t = (b0 >> 1) & 0x3F;
    if (t <= 9 || (t >= 16 && t <= 21)) {
      bool starts = body.size() < 3 || (body[2] & 0x80) != 0;
      if (starts && !start_picture(w, b0, t >= 16, std::nullopt)) return false;
      run_start_.reset();
      last_was_slice_ = true;
      return true;
    }
    if (t == 33) {
      if (!hevc_sps) hevc_sps = parse_hevc_sps(body);
      collect(sps, body, kMaxSps);
    } else if (t == 34) {
      collect(pps, body, kMaxPps);
    } else if (t == 32) {
      collect(vps, body, kMaxVps);
    }
  }
  if (!run_start_) run_start_ = w;
  last_was_slice_ = false;
  return true;
}

bool Walk::confirm_avc(ByteSpan buf, size_t i, int& passing) {
  passing = 0;
  const uint64_t n = buf.size();
  uint64_t pos = i;
  for (int k = 0; k < 3; ++k) {
    if (pos + 4 > n) break;
    uint64_t len = be32(buf, pos);
    if (len == 0 || len > plausible()) break;
    if (pos + 4 + len > n + 8) break;
    if (pos + 4 >= n) break;
    uint8_t hb = buf[pos + 4];
    if (!avc_header_shape(hb)) break;
    ByteSpan head = buf.subspan(pos + 4, std::min<uint64_t>({len, kNalHeadBytes, n - (pos + 4)}));
    if (!nal_is_plausible(false, head, len, sps_ptr(), pps.size())) break;
    ++passing;
    pos += 4 + len;
    if (pos + 8 > n) break;
  }
  return passing >= 2;
}

// The type rules a resynchronised H.265 unit must meet (bytes at buf[i]).
bool Walk::hevc_unit_ok(ByteSpan buf, size_t i, uint64_t len) {
  const uint64_t n = buf.size();
  if (i + 6 > n) return false;
  if (!hevc_header_shape(buf[i + 4], buf[i + 5])) return false;
  if (i + 4 + len > n + 8) return false;
  unsigned t = (buf[i + 4] >> 1) & 0x3F;
  if (t == 35 && len > 4) return false;
  if (t >= 32 && t <= 34 && (len < 4 || len > 1000)) return false;
  return true;
}

std::optional<SliceFacts> Walk::last_slice_facts() {
  if (!last_slice_) return std::nullopt;
  const ParamSets& ps = param_sets();
  if (!ps.usable()) return std::nullopt;
  // Read once per slice and parameter sets: a run of short damaged
  // stretches asks again and again.
  if (last_facts_for_ == std::make_tuple(last_slice_->first, params_sps_, params_pps_)) return last_facts_;
  auto head = cache_.read(last_slice_->first + 4, std::min<uint64_t>(last_slice_->second, kSliceHeaderBytes + 2));
  if (!head) return std::nullopt;
  last_facts_ = read_slice_header(*head, last_slice_->second, ps);
  last_facts_for_ = std::make_tuple(last_slice_->first, params_sps_, params_pps_);
  return last_facts_;
}

std::optional<uint64_t> Walk::resync(uint64_t w, bool& stepped) {
  const uint64_t media_end = m_.media_end;
  const uint64_t e = std::min(media_end, w + kResyncWindow);
  if (e <= w + 9) return std::nullopt;
  // The media data must begin with an acceptable unit.
  if (accepted_ == 0) return std::nullopt;
  const uint64_t from = w + 1;
  const uint64_t n = std::min(media_end - from, (e - from) + std::min(plausible(), kResyncExtra));
  if (n < 9) return std::nullopt;
  // Read before the window: the cache holds one buffer.
  const std::optional<SliceFacts> prev = last_slice_facts();
  const ParamSets& ps = param_sets();
  // From w itself, so that the stretch stepped over is in the buffer when
  // it is read as audio.
  auto got = cache_.read(w, n + 1);
  if (!got) return std::nullopt;
  const ByteSpan buf = got->subspan(1);
  const uint64_t limit = std::min(e - from, n - 8);
  const uint64_t plaus = plausible();
  // Cheap tests first: damage of lone plausible units every few bytes
  // makes every position a candidate.
  const auto looks_like_start = [&](uint64_t at, uint64_t l) {
    const uint8_t b0 = buf[at + 4], b1 = buf[at + 5];
    if (!header_shape(kind_, b0, b1)) return false;
    const unsigned t = kind_ == VideoKind::H264 ? (b0 & 0x1F) : ((b0 >> 1) & 0x3F);
    const bool vcl = kind_ == VideoKind::H264 ? (t == 1 || t == 5) : (t <= 9 || (t >= 16 && t <= 21));
    if (vcl) return (buf[at + (kind_ == VideoKind::H264 ? 5 : 6)] & 0x80) != 0;
    const uint64_t next = at + 4 + l;
    if (next + 6 > buf.size()) return false;
    const uint64_t l2 = be32(buf, next);
    return l2 >= 2 && l2 <= plaus && header_shape(kind_, buf[next + 4], buf[next + 5]);
  };
  const auto continues = [&](uint64_t at) {
    const uint64_t l = be32(buf, at);
    return l >= 2 && l <= plaus && l <= media_end - (from + at) - 4 && looks_like_start(at, l) &&
           starts_pictures(buf, from, at, ps, *prev);
  };
  std::optional<uint64_t> fallback, chosen;
  uint64_t i = 0;
  for (; i < limit; ++i) {
    const uint64_t q = from + i;
    uint64_t len = be32(buf, i);
    if (len < 2 || len > plaus || q + 4 > media_end || len > media_end - q - 4) continue;
    if (prev && continues(i)) {
      // A candidate overlapping a later one's length prefix (zero bytes at
      // the end of the stretch) gives way to it.
      for (uint64_t k = 1; k <= 4 && i + k < limit;) {
        if (continues(i + k)) {
          i += k;
          k = 1;
        } else {
          ++k;
        }
      }
      chosen = from + i;
      stepped = true;
      break;
    }
    uint8_t b0 = buf[i + 4];
    if (kind_ == VideoKind::H264) {
      if (b0 >= 0x80) continue;
      unsigned t = b0 & 0x1F;
      bool ok = (t >= 6 && t <= 9) || ((t == 1 || t == 5) && (buf[i + 5] & 0x80));
      if (!ok) continue;
      int passing = 0;
      if (confirm_avc(buf, i, passing)) {
        chosen = q;
        break;
      }
      if (passing == 1 && !fallback) fallback = q;
    } else {
      if (!hevc_unit_ok(buf, i, len)) continue;
      uint64_t j = i + 4 + len;
      bool next_ok = false;
      if (j + 4 <= n) {
        uint64_t len2 = be32(buf, j);
        next_ok = len2 >= 1 && len2 <= plaus && hevc_unit_ok(buf, j, len2);
      }
      if (next_ok) {
        chosen = q;
        break;
      }
      if (!fallback) fallback = q;
    }
  }
  if (!chosen) chosen = fallback;
  // Past the budget the walk ends here, as when nothing is found.
  const uint64_t scanned = std::min(i + 1, limit);
  if (scanned > resync_budget_) return std::nullopt;
  resync_budget_ -= scanned;
  return chosen;
}

bool Walk::starts_pictures(ByteSpan buf, uint64_t base, uint64_t i, const ParamSets& ps, const SliceFacts& prev) {
  const uint64_t n = buf.size();
  for (int k = 0; k <= kStepChainUnits; ++k) {
    if (i + 6 > n) return false;
    const uint64_t len = be32(buf, i);
    if (len < 2 || len > plausible() || base + i + 4 > m_.media_end || len > m_.media_end - (base + i + 4)) return false;
    const uint8_t b0 = buf[i + 4], b1 = buf[i + 5];
    if (!header_shape(kind_, b0, b1)) return false;
    const uint64_t avail = std::min<uint64_t>(len, n - (i + 4));
    const ByteSpan unit = buf.subspan(i + 4, avail);
    if (!nal_is_plausible(kind_ == VideoKind::H265, unit.first(std::min<size_t>(unit.size(), kNalHeadBytes)), len,
                          kind_ == VideoKind::H264 ? sps_ptr() : nullptr, pps.size()))
      return false;
    const unsigned t = kind_ == VideoKind::H264 ? (b0 & 0x1F) : ((b0 >> 1) & 0x3F);
    const bool vcl = kind_ == VideoKind::H264 ? (t == 1 || t == 5) : (t <= 9 || (t >= 16 && t <= 21));
    if (!vcl) {
      i += 4 + len;
      continue;
    }
    auto f = read_slice_header(unit, len, ps);
    if (!f || !f->first_in_picture) return false;
    // The stream goes on from the last picture before the stretch: H.264's
    // frame_num grows by at most one, H.265's order count stays near.
    if (kind_ == VideoKind::H264) {
      if (f->idr) return true;
      const uint32_t next = prev.max_frame_num ? (prev.frame_num + 1) % prev.max_frame_num : 0;
      return f->frame_num == prev.frame_num || f->frame_num == next;
    }
    if (f->idr || t >= 16) return true;
    if (!f->has_poc_lsb || !prev.has_poc_lsb || f->max_poc_lsb != prev.max_poc_lsb) return f->has_poc_lsb;
    const uint32_t d = (f->poc_lsb - prev.poc_lsb) & (f->max_poc_lsb - 1);
    return std::min(d, f->max_poc_lsb - d) <= 64;
  }
  return false;
}

void Walk::take_audio(uint64_t from, uint64_t to, bool between) {
  if (!aac || audio_gap || to <= from) return;
  std::optional<std::vector<uint32_t>> sizes;
  if (to - from <= kMaxAudioStretch) {
    if (auto bytes = cache_.read(from, to - from))
      sizes = aac_frame_sizes(*bytes, *aac, limits::kMaxRebuiltSamples - audio_sizes.size());
  }
  if (!sizes) {
    audio_gap = audio_gap || between;
    return;
  }
  if (sizes->empty()) return;
  audio_chunks.push_back(AudioChunk{from, static_cast<uint32_t>(sizes->size())});
  audio_chunk_pictures.push_back(samples.size() + (open_ ? 1 : 0));
  audio_chunk_most = std::max(audio_chunk_most, static_cast<uint32_t>(sizes->size()));
  audio_sizes.insert(audio_sizes.end(), sizes->begin(), sizes->end());
}

bool Walk::run() {
  if (kind_ == VideoKind::H264 && !avc_sps) avc_sps = first_parsed_avc_sps(sps);
  if (kind_ == VideoKind::H265 && !hevc_sps) hevc_sps = first_parsed_hevc_sps(sps);
  uint64_t w = m_.payload_start;
  const uint64_t media_end = m_.media_end;
  while (w + 6 <= media_end) {
    auto six = cache_.read(w, 6);
    if (!six) return false;
    const uint64_t len = be32(*six, 0);
    const uint8_t b0 = (*six)[4], b1 = (*six)[5];
    bool accept = len >= 1 && len <= kMaxUnitBytes && len <= media_end - w - 4 && header_shape(kind_, b0, b1) &&
                  (accepted_ < 3 || len <= plausible());
    if (accept) {
      auto head = cache_.read(w + 4, std::min(len, kNalHeadBytes));
      if (!head) return false;
      accept = nal_is_plausible(kind_ == VideoKind::H265, *head, len, kind_ == VideoKind::H264 ? sps_ptr() : nullptr,
                                pps.size());
    }
    if (!accept) {
      bool stepped = false;
      auto next = resync(w, stepped);
      if (!next) break;  // the walk ends where the damage began
      if (!stepped) damage_before_next_ = true;
      take_audio(w, *next, stepped);
      keeping_key_ = false;
      // The picture before the damage ends where the damage (or the run of
      // units in front of it) begins; the skipped bytes belong to no sample.
      if (!close_open(run_start_ ? *run_start_ : w)) return false;
      run_start_.reset();
      last_was_slice_ = false;
      w = *next;
      continue;
    }
    max_len_ = std::max(max_len_, len);
    auto body = cache_.read(w + 4, std::min(len, kKeptUnitBytes));
    if (!body) return false;
    if (!classify(w, *body, len)) return false;
    w += 4 + len;
    ++accepted_;
  }
  if (!close_open(w)) return false;
  end_pos = w;
  // The sound's last chunk may follow the last picture to the media data's
  // end.
  const size_t chunks = audio_chunks.size();
  if (w < media_end) take_audio(w, media_end, false);
  audio_tail = audio_chunks.size() > chunks;
  return true;
}

// Whether the parameter sets read the video's first slices: each header
// parses under them, and a slice that is its picture's only one carries the
// entry points the picture's size calls for. A donor from another camera
// setting (another picture size, profile or encoder) fails this.
bool slices_fit(const std::vector<Walk::KeptSlice>& slices, const ParamSets& ps) {
  if (slices.empty() || !ps.usable()) return false;
  std::vector<SliceFacts> facts;
  for (const auto& k : slices) {
    auto f = read_slice_header(k.head, k.length, ps);
    if (!f) return false;
    facts.push_back(*f);
  }
  for (size_t i = 0; i + 1 < facts.size(); ++i) {
    const bool alone = facts[i].first_in_picture && facts[i + 1].first_in_picture && !slices[i + 1].after_damage;
    if (alone && facts[i].whole_picture_entry_points && facts[i].entry_points != *facts[i].whole_picture_entry_points)
      return false;
  }
  return true;
}

// Whether an H.264 key picture's slices, read whole under the parameter
// sets, code exactly the macroblocks of a picture of the SPS's size, each
// slice starting where the one before ended. Only the slice data tells the
// picture size: headers read alike under every size of the same encoder
// settings.
bool key_picture_fits(const ByteSource& src, const std::vector<std::pair<uint64_t, uint64_t>>& units,
                      const ParamSets& ps) {
  if (units.empty()) return false;
  uint64_t total = 0;
  std::vector<IntraSliceSpan> spans;
  for (const auto& [pos, len] : units) {
    total += len;
    if (total > limits::kMaxIntraCheckBytes) return false;
    const Bytes unit = read_range(src, pos, len);
    if (unit.size() != len) return false;
    auto span = read_intra_slice(unit, ps);
    if (!span) return false;
    spans.push_back(*span);
  }
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first_mb < b.first_mb; });
  uint64_t next = 0;
  for (const auto& s : spans) {
    if (s.first_mb != next || s.pic_mbs != spans.front().pic_mbs) return false;
    next += s.mbs;
  }
  return next == spans.front().pic_mbs;
}

bool h264_picture_size_fits(const ByteSource& src, const std::vector<std::vector<std::pair<uint64_t, uint64_t>>>& keys,
                            const ParamSets& ps) {
  for (const auto& k : keys)
    if (key_picture_fits(src, k, ps)) return true;
  return false;
}

// Composition offsets from the pictures' order counts, in timescale units,
// or nothing when the decode order is the presentation order or an offset
// would not fit in 32 bits.
std::optional<std::vector<uint32_t>> composition_offsets(const std::vector<VideoSample>& s, uint32_t delta) {
  const size_t n = s.size();
  for (const auto& v : s)
    if (!v.poc) return std::nullopt;
  std::vector<int64_t> off(n, 0);
  std::vector<size_t> order;
  size_t seg = 0;
  while (seg < n) {
    size_t end = seg + 1;
    while (end < n && !s[end].key) ++end;
    order.resize(end - seg);
    std::iota(order.begin(), order.end(), seg);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return *s[a].poc < *s[b].poc; });
    for (size_t r = 0; r < order.size(); ++r)
      off[order[r]] = static_cast<int64_t>(seg + r) - static_cast<int64_t>(order[r]);
    seg = end;
  }
  int64_t lo = *std::min_element(off.begin(), off.end());
  int64_t hi = *std::max_element(off.begin(), off.end());
  if (lo == 0 && hi == 0) return std::nullopt;
  int64_t shift = std::max<int64_t>(0, -lo);
  if (static_cast<uint64_t>(hi + shift) * delta > UINT32_MAX) return std::nullopt;
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(static_cast<uint64_t>(off[i] + shift) * delta);
  return out;
}

// Whether the frames the walk read make the video's sound, and the track's
// input if so: no hole between continuing pictures, and in pace with the
// pictures, as long as they are (frames of another sampling rate read
// alike). The donor's edit list, in its own timescale, gives the encoder's
// delay.
bool keeps_sound(const Walk& walk, const AacConfig& aac, const AudioConfig& config, double picture_seconds,
                 uint64_t pictures, AudioTrackInput& sound) {
  if (walk.audio_gap || walk.audio_sizes.empty()) return false;
  const uint64_t total = walk.audio_sizes.size() * uint64_t{kAacFrameSamples};
  uint64_t skip = 0;
  if (config.edit_start && config.timescale) {
    const unsigned __int128 s = static_cast<unsigned __int128>(*config.edit_start) * aac.sample_rate / config.timescale;
    skip = s < total ? static_cast<uint64_t>(s) : 0;
  }
  const double frame_seconds = double{kAacFrameSamples} / aac.sample_rate;
  const double video_seconds = static_cast<double>(pictures) * picture_seconds;
  const double audio_seconds = static_cast<double>(total - skip) / aac.sample_rate;
  const double chunk_seconds = walk.audio_chunk_most * frame_seconds;
  if (std::fabs(audio_seconds - video_seconds) > kAudioLengthShare * video_seconds + chunk_seconds + kAudioLengthSlack)
    return false;
  // The pace: the sound before the last chunk against the pictures between
  // the first chunk and the last.
  const double span = static_cast<double>(walk.audio_chunk_pictures.back() - walk.audio_chunk_pictures.front()) *
                      picture_seconds;
  if (span >= kAudioPaceSpan) {
    const double sound_before_last = static_cast<double>(walk.audio_sizes.size() - walk.audio_chunks.back().frames) *
                                     frame_seconds;
    if (std::fabs(sound_before_last / span - 1.0) > kAudioPaceShare) return false;
  }
  sound.asc = &config.asc;
  sound.sample_rate = aac.sample_rate;
  sound.channels = aac_channel_count(aac.channel_config);
  sound.sizes = &walk.audio_sizes;
  sound.chunks = &walk.audio_chunks;
  sound.skip = skip;
  return true;
}

}  // namespace

std::optional<AvcSpsInfo> first_parsed_avc_sps(const std::vector<Bytes>& units) {
  for (const auto& u : units)
    if (auto s = parse_avc_sps(u)) return s;
  return std::nullopt;
}

std::optional<HevcSpsInfo> first_parsed_hevc_sps(const std::vector<Bytes>& units) {
  for (const auto& u : units)
    if (auto s = parse_hevc_sps(u)) return s;
  return std::nullopt;
}

uint64_t count_leading_units(const ByteSource& src, uint64_t payload_start, VideoKind kind) {
  Bytes b;
  try {
    b = read_range(src, payload_start, kDetectBytes);
  } catch (const CoreError&) {
    return 0;
  }
  if (b.size() < 6) return 0;
  uint64_t count = 0;
  uint64_t pos = 0;
  while (pos + 6 <= b.size()) {
    uint64_t len = be32(b, pos);
    if (len < 1 || len > kDetectMaxUnit || !header_shape(kind, b[pos + 4], b[pos + 5])) break;
    ++count;
    pos += 4 + len;
  }
  return count;
}

Bytes rebuilt_mdat_header(const RebuiltVideo& v) {
  Bytes h = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  uint64_t size = v.payload_end - v.payload_start + 16;
  for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(size >> s));
  return h;
}

std::optional<RebuiltVideo> rebuild_mp4(const ByteSource& src, uint64_t start, uint64_t length,
                                        const CodecConfig* donor) {
  try {
    auto place = locate_media(src, start, length);
    if (!place || place->payload_start > place->media_end) return std::nullopt;

    VideoKind kind;
    if (donor) {
      kind = donor->kind;
    } else {
      uint64_t a = count_leading_units(src, place->payload_start, VideoKind::H264);
      uint64_t h = count_leading_units(src, place->payload_start, VideoKind::H265);
      if (a == 0 && h == 0) return std::nullopt;
      kind = h > a ? VideoKind::H265 : VideoKind::H264;
    }

    Walk walk(src, *place, kind);
    std::optional<AacConfig> aac;
    if (donor) {
      walk.sps = donor->sps;
      walk.pps = donor->pps;
      walk.vps = donor->vps;
      if (donor->audio) aac = parse_audio_specific_config(donor->audio->asc);
    }
    walk.aac = aac ? &*aac : nullptr;
    if (!walk.run()) return std::nullopt;

    auto& samples = walk.samples;
    std::erase_if(samples, [](const VideoSample& s) { return s.size < kMinSampleBytes; });
    if (samples.size() < 2) return std::nullopt;
    if (kind == VideoKind::H264 && 4 * walk.idr_bad > walk.idr_count) return std::nullopt;
    uint32_t width = 0, height = 0;
    if (kind == VideoKind::H264) {
      if (!walk.avc_sps) return std::nullopt;
      width = walk.avc_sps->width;
      height = walk.avc_sps->height;
    } else {
      if (!walk.hevc_sps) return std::nullopt;
      width = walk.hevc_sps->width;
      height = walk.hevc_sps->height;
    }
    if (width == 0 || height == 0 || walk.sps.empty() || walk.pps.empty()) return std::nullopt;
    // Borrowed parameter sets must be the ones this video was coded with.
    if (donor) {
      const ParamSets sets(kind, walk.sps, walk.pps);
      if (!slices_fit(walk.first_slices, sets)) return std::nullopt;
      if (kind == VideoKind::H264 && !h264_picture_size_fits(src, walk.key_pictures, sets)) return std::nullopt;
    }

    uint32_t timescale = 30, delta = 1;
    if (kind == VideoKind::H264 && walk.avc_sps->has_timing) {
      timescale = walk.avc_sps->time_scale;
      delta = static_cast<uint32_t>(2u * walk.avc_sps->num_units_in_tick);
    } else if (kind == VideoKind::H265 && walk.hevc_sps->has_timing) {
      // H.265 counts one tick per picture.
      timescale = walk.hevc_sps->time_scale;
      delta = walk.hevc_sps->num_units_in_tick;
    }
    double fps = delta ? static_cast<double>(timescale) / delta : 0.0;
    if (delta == 0 || fps < 1.0 || fps > 240.0) {
      timescale = 30;
      delta = 1;
      fps = 30.0;
    }

    std::optional<std::vector<uint32_t>> offsets;
    if (kind == VideoKind::H264) offsets = composition_offsets(samples, delta);

    AudioTrackInput sound;
    const bool with_sound =
        aac && keeps_sound(walk, *aac, *donor->audio, static_cast<double>(delta) / timescale, samples.size(), sound);

    MoovInput in;
    in.kind = kind;
    in.width = width;
    in.height = height;
    in.sps = &walk.sps;
    in.pps = &walk.pps;
    in.vps = &walk.vps;
    in.avc_sps = walk.avc_sps ? &*walk.avc_sps : nullptr;
    in.hevc_sps = walk.hevc_sps ? &*walk.hevc_sps : nullptr;
    in.samples = &samples;
    in.timescale = timescale;
    in.sample_duration = delta;
    in.composition_offsets = offsets ? &*offsets : nullptr;
    in.chunk_base = place->prefix_len + 16;
    in.payload_start = place->payload_start;
    in.audio = with_sound ? &sound : nullptr;

    RebuiltVideo out;
    out.moov = write_moov(in);
    out.prefix_len = place->prefix_len;
    out.payload_start = place->payload_start;
    // With the sound, its last chunk after the last picture too.
    out.payload_end = with_sound && walk.audio_tail ? place->media_end : walk.end_pos;
    out.frame_count = samples.size();
    out.fps = fps;
    out.width = width;
    out.height = height;
    out.kind = kind;
    out.audio_frames = with_sound ? walk.audio_sizes.size() : 0;
    return out;
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

}  // namespace zelto
