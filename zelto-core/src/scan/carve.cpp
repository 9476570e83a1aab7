#include "scan/carve.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "defrag/reassemble.hpp"
#include "jpegscan/whole_decode.hpp"
#include "limits.hpp"
#include "signatures/probe.hpp"
#include "source/ordered_pieces.hpp"
#include "source/spread.hpp"
#include "types/codec.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

// Offsets near the top of the 64-bit range (only a hostile checkpoint holds
// them) round down instead of wrapping.
uint64_t round_up_sector(uint64_t v) {
  const uint64_t r = v % kSector;
  return r == 0 || v > UINT64_MAX - kSector ? v - r : v + (kSector - r);
}

bool is_video_ext(std::string_view ext) { return ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "3gp"; }

std::string carved_name(uint64_t id, std::string_view ext) {
  std::string name = "arquivo_";
  name += std::to_string(id);
  name += '.';
  name += ext;
  return name;
}

// How the JPEG of `size` bytes at `offset`, of a coding the carving check
// does not decode, decodes whole through libjpeg. One too large to read is
// not checked.
WholeDecode whole_decode(const ByteSource& source, uint64_t offset, uint64_t size) {
  if (size > limits::kMaxJpegReadBytes) return WholeDecode::Unchecked;
  try {
    return jpeg_whole_decode(read_range(source, offset, size));
  } catch (const CoreError&) {
    return WholeDecode::Unchecked;
  }
}

bool category_kept(const CarveFilter& filter, std::string_view ext) {
  if (filter.categories.empty()) return true;
  const Category c = category_of_ext(ext);
  return std::find(filter.categories.begin(), filter.categories.end(), c) != filter.categories.end();
}

// Hands one accepted hit over to the sink and moves the skip mark as its
// answer says.
void hand_over(CarveSink& sink, uint64_t off, const CarveHit& hit, uint64_t& skip_mark,
               const JpegVerdict* verdict = nullptr) {
  // Only the bytes a decoder followed are passed over: a hit anywhere else
  // inside a file is the sink's to judge, since the disk may have given
  // that file's clusters to another.
  const HitAnswer answer = sink.on_carve_hit(off, hit, verdict);
  if (answer.kind == HitAnswer::Kind::SkipBytes) skip_mark = off + std::min(answer.skip, UINT64_MAX - off);
}

// Probes the sector starts of one window that lie at or beyond the skip mark.
// `have` counts the look-ahead bytes too; `win` does not.
void probe_window(const ByteSource& source, uint64_t h, const uint8_t* buf, size_t win, size_t have,
                  const CarveFilter& filter, CarveSink& sink, uint64_t& skip_mark) {
  for (size_t i = 0; i < win; i += kSector) {
    const uint64_t off = h + i;
    if (off < skip_mark) {
      // Jump to the first sector start at or past the mark (minus the step).
      const uint64_t ahead = round_up_sector(skip_mark - h);
      if (ahead >= win) return;
      i = static_cast<size_t>(ahead) - kSector;
      continue;
    }
    if (!can_begin_match(buf[i])) continue;
    const size_t header = std::min(have, i + kProbeHeaderBytes) - i;
    const CarveAnswer hit = probe_signature(source, off, ByteSpan(buf + i, header), filter.max_size);
    if (!hit || !category_kept(filter, hit->ext) || hit->size < kMinCarvedSize) continue;
    hand_over(sink, off, *hit, skip_mark);
  }
}

// The hits a helper found in one window (at every sector start), handed over
// in order as probe_window would have: those below the skip mark are the
// ones it would not have probed.
void hand_over_window(const WindowAhead& w, CarveSink& sink, uint64_t& skip_mark) {
  for (size_t k = 0; k < w.hits.size(); ++k) {
    const auto& [off, hit] = w.hits[k];
    const JpegVerdict* verdict = k < w.verdicts.size() && w.verdicts[k] ? &*w.verdicts[k] : nullptr;
    if (off >= skip_mark) hand_over(sink, off, hit, skip_mark, verdict);
  }
}

// The source with the bytes of the window being carved at hand: what a probe
// or a decoder reads of them is copied from the window instead of being read
// from the disk a second time. Only a window read whole and cleanly is held.
class HeldWindowSource final : public ByteSource {
 public:
  HeldWindowSource(const ByteSource& inner, uint64_t at, ByteSpan held) : inner_(inner), at_(at), held_(held) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= at_ && offset - at_ < held_.size()) {
      // A read running past the window reads the rest from the disk: the
      // probes count on reads that come up short only at the end.
      const size_t from = static_cast<size_t>(offset - at_);
      const size_t n = std::min(out.size(), held_.size() - from);
      std::memcpy(out.data(), held_.data() + from, n);
      return n == out.size() ? n : n + read_full(inner_, offset + n, out.subspan(n));
    }
    return inner_.read_at(offset, out);
  }
  bool gone() const override { return inner_.gone(); }
  uint64_t next_data(uint64_t offset) const override { return inner_.next_data(offset); }

 private:
  const ByteSource& inner_;
  uint64_t at_;
  ByteSpan held_;
};

// How far from its start a JPEG hit's check reads at first: its carved
// length, at least one block, at most what a JPEG's check ever reads.
size_t jpeg_check_bytes(uint64_t size) {
  return static_cast<size_t>(std::min(std::max(size, kJpegBlock), limits::kMaxJpegReadBytes));
}

// The decoders' verdict on the JPEG hit at `offset`, made as the sink makes
// it (the same answers from the same bytes), on a helper ahead of time. Its
// first bytes are taken where they lie in the window (`window`, the source's
// bytes from `window_at`). Most hits are whole pictures whose length the
// probe ended on their end marker: where the window holds them, one decode
// without checkpoints tells them whole. Any other hit is judged by the check
// alone, which reads only as far as its decode looks and tells a whole
// picture as well: a cut picture's length runs on to the next end marker,
// another picture's, tens of megabytes behind it, and reading all of that
// for a decode that stops within the first cost more than the checks. None
// when a read here or the stream scanner failed: the sink then decodes it
// itself, reading as it reads.
std::optional<JpegVerdict> judge_jpeg(const ByteSource& view, uint64_t window_at, ByteSpan window, uint64_t offset,
                                      const CarveHit& hit) {
  const size_t want = jpeg_check_bytes(hit.size);
  ByteSpan buf;  // the first `want` bytes, when held
  if (offset >= window_at && offset - window_at <= window.size() && window.size() - (offset - window_at) >= want)
    buf = window.subspan(static_cast<size_t>(offset - window_at), want);
  const bool ends_on_marker = !buf.empty() && hit.size >= 2 && hit.size <= want &&
                              buf[static_cast<size_t>(hit.size) - 2] == 0xFF &&
                              buf[static_cast<size_t>(hit.size) - 1] == 0xD9;
  // The bytes held, if any, then the disk.
  const HeldWindowSource held(view, offset, buf);
  JpegVerdict v;
  try {
    std::optional<JpegRepair> quick;
    if (ends_on_marker) quick = whole_jpeg_in(buf);
    if (quick) v.repair = std::move(*quick);
    else v.repair = check_jpeg(held, offset, hit.size, &v.check);
  } catch (const CoreError&) {
    // Thrown again where the sink makes the same decode, after the hits
    // before this one were handed over, as without the helpers.
    return std::nullopt;
  }
  if (v.repair.kind == JpegRepair::Kind::NotJpeg && hit.confidence == Confidence::High) {
    if (hit.size <= buf.size()) {
      try {
        v.whole = jpeg_whole_decode(buf.first(static_cast<size_t>(hit.size)));
      } catch (const CoreError&) {
        v.whole = WholeDecode::Unchecked;
      }
    } else {
      v.whole = whole_decode(held, offset, hit.size);
    }
  }
  return v;
}

// The source as a helper's probes see it: every read goes straight through,
// as the loop's read-around view passes it on a sound disk; a read that
// fails is noted (the probe then answers as it can, and the window is probed
// again by the loop).
class NotingSource final : public ByteSource {
 public:
  explicit NotingSource(const ByteSource& inner) : inner_(inner) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    try {
      return inner_.read_at(offset, out);
    } catch (const CoreError&) {
      failed_ = true;
      throw;
    }
  }
  bool gone() const override { return inner_.gone(); }
  bool failed() const { return failed_; }

 private:
  const ByteSource& inner_;
  mutable std::atomic<bool> failed_{false};
};

// Probes the sector starts [from, to) of window `w`, whose first `held`
// bytes are in its buffer. False when a read of the probes failed.
bool probe_sectors(const ByteSource& source, const CarveFilter& filter, WindowAhead& w, size_t held, size_t from,
                   size_t to) {
  const HeldWindowSource window(source, w.at, ByteSpan(w.buffer.get(), held));
  const NotingSource view(window);
  for (size_t i = from; i < to; i += kSector) {
    if (!can_begin_match(w.buffer[i])) continue;
    const size_t header = std::min(w.have, i + kProbeHeaderBytes) - i;
    const CarveAnswer hit = probe_signature(view, w.at + i, ByteSpan(w.buffer.get() + i, header), filter.max_size);
    if (view.failed()) return false;
    if (!hit || !category_kept(filter, hit->ext) || hit->size < kMinCarvedSize) continue;
    w.hits.emplace_back(w.at + i, *hit);
  }
  return true;
}

// Whether the JPEG hit k of window `w` is held as a part of itself by a
// file found before it in the window, as the sink will judge those files:
// walked in offset order, with the verdicts of the JPEGs before it (a
// picture holds its thumbnail). `verdicts` false: only the files other than
// JPEGs count (a JPEG's own hold needs its verdict), which holds no more
// than the whole walk does.
std::vector<char> held_as_parts(const WindowAhead& w, bool verdicts) {
  std::vector<char> held(w.hits.size(), 0);
  uint64_t held_as_part_to = 0;
  for (size_t k = 0; k < w.hits.size(); ++k) {
    const auto& [off, hit] = w.hits[k];
    uint64_t size = hit.size;
    Confidence confidence = hit.confidence;
    Embeds holds = hit.embeds;
    if (hit.ext == "jpg") {
      if (off < held_as_part_to) {
        held[k] = 1;
        continue;
      }
      if (!verdicts) continue;
      // As the sink will judge it; a picture holds its thumbnail.
      const std::optional<JpegVerdict>& v = w.verdicts[k];
      holds = Embeds::Jpeg;
      if (!v || v->whole != WholeDecode::Whole || v->repair.kind == JpegRepair::Kind::Truncated) {
        confidence = Confidence::Low;
      } else if (v->repair.kind == JpegRepair::Kind::Complete) {
        confidence = Confidence::High;
        size = v->repair.length;
      }
    }
    if (confidence == Confidence::High && embeds(holds, "jpg"))
      held_as_part_to = std::max(held_as_part_to, off + std::min(size, UINT64_MAX - off));
  }
  return held;
}

// The JPEG checks of the windows in flight, the costliest work of carving:
// a window of camera photos takes many times as long as one of other files,
// so its pictures are handed out (SharedWork) instead of being checked one
// after the other on the thread that read it, while the windows behind it
// wait for their turn at the sink: every thread checks pictures, the oldest
// window's first (the sink takes that window next), whenever it has no
// window to read, and the thread that read a window goes on to the next.
// Each verdict lands in its own place beside its hit, so the sink sees them
// as one thread would have made them.
class PictureChecks {
 public:
  explicit PictureChecks(const ByteSource& source) : source_(source) {}

  // Hands out the checks of the JPEGs among the probe hits of window `w`
  // (in `slot`), whose first `w.seen` bytes are in its buffer; the window
  // is held until the last is done (see settle). A JPEG inside a file found
  // before it in the window that holds such pictures as parts of itself,
  // checked to its end, is left alone: the sink passes over it (and decodes
  // it itself in the rare case it does not). Which ones those are depends
  // on the verdicts of the pictures before them: the pictures held by no
  // other file are checked, and the verdicts of those a picture holds are
  // dropped when the window is settled.
  void hand_out(WindowAhead& w, size_t slot, SharedWork& shared) {
    w.verdicts.assign(w.hits.size(), std::nullopt);
    w.check_errors.assign(w.hits.size(), nullptr);
    const std::vector<char> held = held_as_parts(w, false);
    size_t posts = 0;
    for (size_t k = 0; k < w.hits.size(); ++k) posts += w.hits[k].second.ext == "jpg" && !held[k];
    if (posts == 0) return;
    {
      std::lock_guard lk(m_);
      waiting_.reserve(waiting_.size() + posts);
    }
    // Nothing throws from here on: a window held must be released.
    shared.hold(slot);
    {
      std::lock_guard lk(m_);
      for (size_t k = 0; k < w.hits.size(); ++k)
        if (w.hits[k].second.ext == "jpg" && !held[k]) waiting_.push_back(Check{&w, k, slot});
      w.checks_left = posts;
    }
    shared.posted();
  }

  // Window `w`, released, as it is taken: what a check threw is thrown here,
  // the first in offset order, as when the window's prepare threw it; the
  // verdicts of the pictures held as parts are dropped.
  static void settle(WindowAhead& w) {
    for (size_t k = 0; k < w.check_errors.size(); ++k)
      if (w.check_errors[k]) std::rethrow_exception(w.check_errors[k]);
    if (w.verdicts.empty()) return;
    const std::vector<char> parts = held_as_parts(w, true);
    for (size_t k = 0; k < w.hits.size(); ++k)
      if (parts[k]) w.verdicts[k].reset();
  }

  // One check of any window in flight, the oldest first; false when none
  // is waiting. The last check of a window releases it through `release`.
  bool run_one(const std::function<void(size_t)>& release) { return run_first(std::nullopt, release); }

  // One check of the window in `slot`, the first in offset order; false
  // when none of its checks is waiting.
  bool run_one_of(size_t slot, const std::function<void(size_t)>& release) { return run_first(slot, release); }

  // The waiting check first in offset order (of the window in `slot`
  // only, when given), run; false when there is none.
  bool run_first(std::optional<size_t> slot, const std::function<void(size_t)>& release) {
    std::optional<Check> c;
    {
      std::lock_guard lk(m_);
      size_t best = waiting_.size();
      for (size_t j = 0; j < waiting_.size(); ++j) {
        if (slot && waiting_[j].slot != *slot) continue;
        if (best == waiting_.size() ||
            std::pair(waiting_[j].w->at, waiting_[j].k) < std::pair(waiting_[best].w->at, waiting_[best].k))
          best = j;
      }
      if (best == waiting_.size()) return false;
      c = waiting_[best];
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(best));
    }
    if (run(*c)) release(c->slot);
    return true;
  }

  // The checks of a call that ended early are not run.
  void drop_waiting() {
    std::lock_guard lk(m_);
    waiting_.clear();
  }

 private:
  struct Check {
    WindowAhead* w;
    size_t k;
    size_t slot;
  };

  // Runs check `c` (claimed) on this thread; true when it was its window's
  // last.
  bool run(const Check& c) {
    WindowAhead& w = *c.w;
    std::exception_ptr error;
    try {
      const auto& [off, hit] = w.hits[c.k];
      const ByteSpan bytes(w.buffer.get(), w.seen);
      const HeldWindowSource window(source_, w.at, bytes);
      w.verdicts[c.k] = judge_jpeg(window, w.at, bytes, off, hit);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lk(m_);
    w.check_errors[c.k] = error;
    return --w.checks_left == 0;
  }

  const ByteSource& source_;
  std::mutex m_;
  std::vector<Check> waiting_;
};

// Reads window `w` (its `at` and `want` set, in `slot`) with its look-ahead,
// finds its JPEG blocks and, when `probe`, probes every sector start of it
// and hands its JPEG checks out. Runs on a helper: touches nothing but `w`,
// reads of the source and the checks handed out.
void prepare_window(const ByteSource& source, uint64_t end, const CarveFilter& filter, bool probe,
                    const CarveRider* rider, PictureChecks& checks, SharedWork& shared, size_t slot,
                    WindowAhead& w) {
  static_assert(kLostHeaderBytes <= kCarveLookAhead, "the rider's look-ahead fits the window's buffer");
  static_assert(kCarveReadPiece % kJpegBlock == 0 && kCarveReadPiece % kSector == 0,
                "pieces hold whole blocks and sectors");
  w.bad.clear();
  w.marks.clear();
  w.hits.clear();
  w.verdicts.clear();
  w.check_errors.clear();
  w.lost.clear();
  w.probed = false;
  w.have = 0;
  w.seen = 0;
  constexpr size_t kBufferBytes = kCarveWindow + kCarveLookAhead;
  if (!w.buffer) {
    // Not cleared: the reads write what is looked at. Backed by huge pages
    // where the system allows: a few page faults instead of thousands as
    // each thread's buffer is first written.
    w.buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes);
    codec_detail::advise_huge_pages(w.buffer.get(), kBufferBytes);
  }
  const std::span<uint8_t> buffer(w.buffer.get(), kBufferBytes);
  // Piece by piece: the blocks marked as each piece comes are those of the
  // window whole; a block reaching into the next piece waits for it. The
  // probes wait for the whole window: a file they size runs on past the
  // piece, and reading it from the source would read the disk twice.
  JpegBlockMarks piece_marks;
  const auto mark = [&](size_t from, size_t to) {
    find_jpeg_blocks(w.at + from, ByteSpan(buffer.data() + from, to - from), piece_marks);
    w.marks.entropy.insert(w.marks.entropy.end(), piece_marks.entropy.begin(), piece_marks.entropy.end());
    w.marks.end.insert(w.marks.end.end(), piece_marks.end.begin(), piece_marks.end.end());
  };
  const uint64_t block_rem = w.at % kJpegBlock;
  size_t marked = block_rem == 0 ? 0 : static_cast<size_t>(kJpegBlock - block_rem);  // first whole block
  size_t got = 0;
  w.read = {};
  while (got < w.want) {
    const size_t n = std::min(kCarveReadPiece, w.want - got);
    const AroundRead r = read_around(source, w.at + got, buffer.subspan(got, n), w.bad);
    got += r.got;
    if (r.gone) {
      w.read = {0, true};
      return;
    }
    // The whole blocks within what is read so far.
    if (got >= marked + kJpegBlock) {
      const size_t to = marked + (got - marked) / kJpegBlock * kJpegBlock;
      mark(marked, to);
      marked = to;
    }
    if (r.got < n) break;
  }
  w.read = {got, false};
  if (got == 0) return;
  w.have = got;
  size_t seen = got;  // what the rider sees: the look-ahead may run past the range
  if (got == w.want) {
    // The look-ahead only completes headers; failing to read it costs
    // nothing but those headers.
    const uint64_t limit = rider ? std::max(end, source.size()) : end;
    const uint64_t carve_extra = end - w.at > w.want ? std::min(end - w.at - w.want, kCarveLookAhead) : 0;
    const uint64_t rider_extra = rider && limit - w.at > w.want ? std::min(limit - w.at - w.want, kLostHeaderBytes) : 0;
    const size_t extra = static_cast<size_t>(std::max(carve_extra, rider_extra));
    if (extra > 0) {
      size_t more = 0;
      try {
        more = read_full(source, w.at + got, buffer.subspan(got, extra));
      } catch (const CoreError&) {
      }
      w.have += std::min(more, static_cast<size_t>(carve_extra));
      seen += more;
    }
  }
  if (rider) rider->examine(w.at, got, ByteSpan(buffer.data(), seen), w.bad.runs(), w.lost);
  if (got >= marked + kJpegBlock) mark(marked, got);
  w.seen = seen;
  if (!probe || !w.bad.empty()) return;
  if (!probe_sectors(source, filter, w, seen, 0, got)) return;
  w.probed = true;
  checks.hand_out(w, slot, shared);
}

}  // namespace

CarveSink::CarveSink(const ByteSource& source, JobSink& job, std::atomic<uint64_t>& next_id,
                     KnownStarts& known_starts, std::vector<Extent> known_extents, uint64_t done, uint64_t total,
                     ListedFiles* listed)
    : source_(source),
      job_(job),
      next_id_(next_id),
      known_starts_(known_starts),
      known_extents_(std::move(known_extents)),
      listed_(listed),
      block_map_(source.size()),
      done_(done),
      total_(total) {}

void CarveSink::on_carve_progress(uint64_t bytes) {
  done_ += std::min(bytes, UINT64_MAX - done_);
  job_.set_progress("Varredura profunda por assinatura", std::min(done_, total_), total_);
}

void CarveSink::on_carve_window(uint64_t offset, ByteSpan window) { mark_jpeg_blocks(block_map_, offset, window); }

void CarveSink::on_carve_marks(const JpegBlockMarks& marks) { mark_found_blocks(block_map_, marks); }

std::vector<Extent> CarveSink::known_extents() const {
  if (!listed_ || listed_->empty()) return known_extents_;
  std::vector<Extent> all = listed_->runs();
  all.insert(all.end(), known_extents_.begin(), known_extents_.end());
  return normalize_extents(std::move(all));
}

HitAnswer CarveSink::on_carve_hit(uint64_t offset, CarveHit hit, const JpegVerdict* verdict) {
  // A file already known starts here: nothing changes. A carved file's
  // confidence is carving's own judgement; a listed one's is its check's,
  // which the bytes read in a row from here do not overrule. Only a listed
  // file that does not hold its runs may have another file's header here.
  if (auto it = known_starts_.find(offset); it != known_starts_.end()) {
    if (it->second.carved || !listed_ || listed_->start_is_its_own(source_, job_, it->second.id, hit))
      return {HitAnswer::Kind::Taken, 0};
  }
  // Inside a known file: a header embedded in its data, or a later fragment.
  if (inside_runs(known_extents_, offset)) return {HitAnswer::Kind::Rejected, 0};
  if (listed_ && listed_->holds(source_, job_, offset)) return {HitAnswer::Kind::Rejected, 0};
  // Inside the file carved last: a part of it where it was checked whole and
  // holds such files; anything else was written over it.
  if (open_ && (offset <= open_->start || offset >= open_->end)) open_.reset();
  bool nested = false;
  if (open_) {
    if (open_->embeds == Embeds::OwnUnits && hit.ext == open_->found.ext) return {HitAnswer::Kind::Rejected, 0};
    if (embeds(open_->embeds, hit.ext)) {
      if (open_->found.confidence == Confidence::High) return {HitAnswer::Kind::Rejected, 0};
      nested = true;  // its own file too, the earlier one going on around it
    } else {
      cut_open_file(offset);
    }
  }

  // A JPEG is decoded: one that reaches its end marker gets its exact
  // length; one that breaks is kept up to the break and queued for the
  // repair pass, and carving resumes after it.
  std::optional<RepairCandidate::Kind> queued;
  const uint64_t probe_size = hit.size;
  std::optional<uint64_t> broken_at;
  JpegCheckPtr check;  // a queued JPEG's check, for its search to start from
  bool unconfirmed = false;
  if (hit.ext == "jpg") {
    // Its EXIF thumbnail, or a second picture, is a JPEG of its own inside it.
    hit.embeds = Embeds::Jpeg;
    std::optional<JpegVerdict> decoded;
    if (!verdict) {
      const HeldWindowSource view(source_, held_at_, held_);
      decoded.emplace();
      decoded->repair = check_jpeg(view, offset, hit.size, &decoded->check);
      if (decoded->repair.kind == JpegRepair::Kind::NotJpeg && hit.confidence == Confidence::High)
        decoded->whole = whole_decode(view, offset, hit.size);
      verdict = &*decoded;
    }
    const JpegRepair& r = verdict->repair;
    const WholeDecode whole = verdict->whole;
    if (whole != WholeDecode::Whole) {
      // An end marker no decoder reached confirms nothing: a piece of a
      // progressive picture followed by the rest of another of the same
      // kind walks on to that one's end marker. Broken on the way, the size
      // is a guess; not checked, it comes from the file's structure.
      hit.confidence = whole == WholeDecode::Broken ? Confidence::Low : Confidence::Medium;
      unconfirmed = true;
      unconfirmed_jpegs_.push_back(offset);
    } else if (r.kind == JpegRepair::Kind::Complete) {
      hit.size = r.length;
      hit.confidence = Confidence::High;
    } else if (r.kind == JpegRepair::Kind::Truncated) {
      hit.size = r.length;
      hit.confidence = Confidence::Low;
      broken_at = r.length;
      queued = RepairCandidate::Kind::Jpeg;
      check = verdict->check;
    } else if (r.kind == JpegRepair::Kind::NotJpeg && hit.confidence != Confidence::High) {
      // A picture the stream scanner does not follow, whose scans the probe
      // walked to bytes no scan may hold: another picture's entropy-coded
      // data is no such bytes, so a piece followed by the piece of a
      // baseline photo takes that piece in. Its length is a guess too.
      unconfirmed_jpegs_.push_back(offset);
    }
  } else if (is_video_ext(hit.ext)) {
    if (hit.confidence == Confidence::High) complete_videos_.emplace_back(offset, hit.size);
    else queued = RepairCandidate::Kind::Video;
  }

  Found f;
  f.id = next_id_.fetch_add(1);
  f.name = carved_name(f.id, hit.ext);
  f.ext = std::string(hit.ext);
  f.category = category_of_ext(hit.ext);
  f.size = hit.size;
  f.origin = Origin::Carved;
  f.confidence = hit.confidence;
  f.data = DataLoc{DataLoc::Extents{{Extent{offset, hit.size, false}}}};
  if (!hit.note.empty()) f.note = std::string(hit.note);
  else if (hit.confidence == Confidence::Low) f.note = std::string(kTruncatedNote);

  note_known_start(known_starts_, offset, f.id, f.confidence, true);
  carved_runs_.push_back(Extent{offset, hit.size, false});
  std::optional<size_t> queue_at;
  if (queued) {
    RepairCandidate c{f, probe_size, *queued, nullptr};
    // Its search starts from the check made here, for as many pictures as
    // the cap holds.
    if (check) {
      const uint64_t bytes = held_bytes(*check);
      if (bytes <= limits::kMaxKeptJpegCheckBytes - kept_check_bytes_) {
        kept_check_bytes_ += bytes;
        c.check = std::move(check);
      }
    }
    // Only the repair pass reads this copy; it replaces the note when it
    // repairs the file.
    c.found.note = *queued == RepairCandidate::Kind::Jpeg ? "JPEG interrompido ou fragmentado" : "vídeo sem índice (moov)";
    queue_at = repair_queue_.size();
    repair_queue_.push_back(std::move(c));
  }
  if (!nested) {
    // A decoder followed the bytes a broken JPEG keeps: nothing lies in them.
    const uint64_t claimed = broken_at ? 0 : hit.size;
    if (claimed > 0)
      open_ = OpenFile{offset, offset + std::min(claimed, UINT64_MAX - offset), hit.embeds, f,
                       is_video_ext(hit.ext) && hit.confidence == Confidence::High, queue_at};
    else open_.reset();
  }
  job_.add_found(std::move(f));
  if (broken_at) return {HitAnswer::Kind::SkipBytes, *broken_at};
  if (unconfirmed) return {HitAnswer::Kind::Unconfirmed, 0};
  return {HitAnswer::Kind::Taken, 0};
}

void CarveSink::cut_open_file(uint64_t at) {
  OpenFile& o = *open_;
  Found& f = o.found;
  const uint64_t start = o.start;
  const uint64_t size = at - start;
  f.size = size;
  f.data = DataLoc{DataLoc::Extents{{Extent{start, size, false}}}};
  f.confidence = Confidence::Low;
  f.note = std::string(kOverwrittenNote);
  note_known_start(known_starts_, start, f.id, Confidence::Low, true);
  for (auto it = carved_runs_.rbegin(); it != carved_runs_.rend(); ++it)
    if (it->offset == start) {
      it->len = size;
      break;
    }
  if (o.queued) {
    // The repair pass looks no further than the file's own bytes.
    RepairCandidate& c = repair_queue_[*o.queued];
    c.length = std::min(c.length, size);
    c.found.size = size;
    c.found.data = f.data;
    c.found.confidence = Confidence::Low;
  } else if (o.complete_video) {
    // A video cut short is no longer complete: its index may point past the
    // cut, so it is a candidate for a new one instead of a donor.
    for (auto it = complete_videos_.rbegin(); it != complete_videos_.rend(); ++it)
      if (it->first == start) {
        complete_videos_.erase(std::next(it).base());
        break;
      }
    RepairCandidate c{f, size, RepairCandidate::Kind::Video, nullptr};
    c.found.note = "vídeo sem índice (moov)";
    repair_queue_.push_back(std::move(c));
  }
  job_.update_found(f);
  open_.reset();
}

void ReadFailures::window_failed(RangeState& range, uint64_t at, const Spans& bad) {
  pending_.push_back(Pending{&range, at, bad});
  known_.add(bad);
}

void ReadFailures::source_lost(RangeState& range, uint64_t at) {
  // The earliest window of a range is written last, so it wins.
  range.next = std::min(range.next, at);
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) it->range->next = it->at;
  pending_.clear();
}

void ReadFailures::settle() {
  for (const Pending& p : pending_) counted_.add(p.bad);
  pending_.clear();
}

CarveEnd carve_range(const ByteSource& source, RangeState& range, const CarveFilter& filter,
                     const std::function<bool()>& stop, CarveSink& sink, CarveWork& work, unsigned most_helpers,
                     CarveRider* rider) {
  const uint64_t end = std::min(range.end, source.size());
  uint64_t h = round_up_sector(std::max(range.next, range.start));
  uint64_t skip_mark = 0;
  sink.begin_range();
  // A few windows in flight per thread (the helpers and the caller), one
  // for the caller alone: a window of large photos takes many times as long
  // to check as one of other files, and while it is checked the other
  // threads go on with the windows behind it instead of waiting for it to be
  // taken (a single photo cannot be shared out).
  const size_t threads = size_t{spread_helper_count(most_helpers)} + 1;
  const size_t slots = threads == 1 ? 1 : limits::kCarveWindowsPerThread * threads;
  if (work.ahead.size() < slots) work.ahead.resize(slots);
  // The probe sizes files through this view, so that one lying beside bad
  // sectors is read up to them instead of failing on them.
  const ReadAroundSource probe_view(source, work.failures.known());
  // Once a sector failed, the helpers' probes could not read around it as
  // the loop's view does: the loop probes, the helpers only read.
  std::atomic<bool> probe{work.failures.known().empty()};
  PictureChecks checks(source);
  SharedWork shared;
  shared.run_one = [&checks, &shared] { return checks.run_one(shared.release); };
  shared.run_one_of = [&checks, &shared](size_t slot) { return checks.run_one_of(slot, shared.release); };
  std::optional<CarveEnd> ended;
  while (h < end && !ended) {
    // Stop is asked once before each window: here before the first, then
    // as each window is taken, for the one after it.
    if (stop()) {
      range.next = h;
      return CarveEnd::Stopped;
    }
    // A hole the source knows of is passed over, not read: nothing is in it.
    if (const uint64_t to = carving_resumes_at(source, h, end); to > h) {
      sink.on_carve_progress(to - h);
      work.skipped.add(h, to - h);
      h = to;
      range.next = h;
      continue;
    }
    // The windows from h on are read and examined side by side...
    const uint64_t first = h;
    const size_t count = static_cast<size_t>((end - first + kCarveWindow - 1) / kCarveWindow);
    const auto prepare = [&](size_t i, size_t slot) {
      WindowAhead& w = work.ahead[slot];
      w.at = first + i * kCarveWindow;
      w.want = static_cast<size_t>(std::min(end - w.at, kCarveWindow));
      // A window that starts a hole is never taken: the one before it ends
      // the run there. Reading it would read the hole, as many times over as
      // there are windows in flight.
      if (i > 0 && carving_resumes_at(source, w.at, end) > w.at) return;
      prepare_window(source, end, filter, probe.load(), rider, checks, shared, slot, w);
    };
    // ... and taken in order, as one thread would take them.
    const auto take = [&](size_t, size_t slot) {
      WindowAhead& w = work.ahead[slot];
      // A disk unplugged may answer with short or empty reads: its size is 0
      // now. A window read whole before the unplug is not trusted either: the
      // probes that sized its files read past it, and a short read there
      // reads as a file that ends early or is no file at all. The window is
      // carved again on resume.
      const auto lost = [&] {
        work.failures.source_lost(range, h);
        ended = CarveEnd::SourceLost;
        return false;
      };
      if (w.probed) PictureChecks::settle(w);
      if (w.read.gone || source.gone()) return lost();
      const size_t got = w.read.got;
      // What rides along is settled first: a volume it finds makes its
      // files known before the window's hits are judged.
      if (rider && got > 0 && !rider->take(w.at, got, w.lost)) {
        range.next = h;
        ended = CarveEnd::Stopped;
        return false;
      }
      if (w.bad.empty()) {
        // A window read cleanly: the failures before it count for good.
        work.failures.settle();
      } else {
        work.failures.window_failed(range, h, w.bad);
        probe = false;
      }
      if (got == 0) {  // the source is shorter than planned
        range.next = end;
        ended = CarveEnd::Finished;
        return false;
      }
      if (work.digest) {
        if (w.bad.empty()) work.digest->take(w.at, ByteSpan(w.buffer.get(), got));
        else work.digest->lose();
      }
      sink.on_carve_marks(w.marks);
      if (w.probed && work.failures.known().empty()) {
        sink.hold_window(w.at, ByteSpan(w.buffer.get(), w.have));
        hand_over_window(w, sink, skip_mark);
        sink.hold_window(0, {});
      } else probe_window(probe_view, h, w.buffer.get(), got, w.have, filter, sink, skip_mark);
      if (!work.failures.known().empty()) probe = false;
      // Gone while this window's files were sized: the files already handed
      // over are known by their start on resume, the rest are found then.
      if (source.gone()) return lost();
      sink.on_carve_progress(got);
      h = round_up_sector(h + got);
      range.next = h;
      // A short window: the windows read behind it start elsewhere. So do
      // they past a hole.
      if (got < w.want || carving_resumes_at(source, h, end) > h) return false;
      if (h < end && stop()) {
        ended = CarveEnd::Stopped;
        return false;
      }
      return true;
    };
    ordered_pieces(count, slots, prepare, take, most_helpers, shared);
    checks.drop_waiting();
  }
  if (ended) return *ended;
  range.next = end;
  return CarveEnd::Finished;
}

std::optional<std::string> unreadable_space_warning(const Spans& unreadable) {
  if (unreadable.empty()) return std::nullopt;
  const std::string bytes = std::to_string(unreadable.bytes());
  const std::string first = std::to_string(unreadable.runs().front().offset);
  const size_t stretches = unreadable.runs().size();
  if (stretches == 1)
    return "Um trecho do disco não pôde ser lido (" + bytes + " bytes a partir da posição " + first +
           ") e ficou fora da busca por assinatura; arquivos gravados nele podem não aparecer.";
  return std::to_string(stretches) + " trechos do disco não puderam ser lidos (" + bytes +
         " bytes ao todo, o primeiro na posição " + first +
         ") e ficaram fora da busca por assinatura; arquivos gravados neles podem não aparecer.";
}

}  // namespace zelto
