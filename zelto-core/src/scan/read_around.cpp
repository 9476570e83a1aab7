#include "scan/read_around.hpp"

#include <algorithm>
#include <array>

#include "scan/known_files.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

// The steps a failed read is repeated in; the last is one sector.
constexpr std::array<uint64_t, 3> kSteps = {64 << 10, 4 << 10, 512};
constexpr uint64_t kSectorBytes = kSteps.back();

// Reads `out` at `at` in pieces of kSteps[level] bytes, each ending on a
// multiple of the step, so that a piece read again in smaller steps splits
// into whole ones. A piece that fails is read again one level down. A sector
// that fails at the last level is, when filling, zero-filled with its bytes
// added to `bad`; when reading a prefix, added to `bad` whole and the end of
// the reading.
struct Stepper {
  const ByteSource& src;
  Spans& bad;
  bool prefix = false;   // stop at the first unreadable sector
  bool stopped = false;  // prefix: an unreadable sector ended the reading
  bool gone = false;     // the source is gone: nothing more is read

  size_t read(uint64_t at, std::span<uint8_t> out, size_t level) {
    const uint64_t step = kSteps[level];
    size_t done = 0;
    while (done < out.size()) {
      const uint64_t pos = at + done;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, step - pos % step));
      const std::span<uint8_t> piece = out.subspan(done, n);
      size_t got = 0;
      try {
        got = read_full(src, pos, piece);
      } catch (const CoreError& e) {
        if (device_gone(src, e)) {
          gone = true;
          return done;
        }
        if (level + 1 < kSteps.size()) {
          got = read(pos, piece, level + 1);
          if (gone || stopped) return done + got;
        } else if (prefix) {
          bad.add(pos - pos % kSectorBytes, kSectorBytes);
          stopped = true;
          return done;
        } else {
          std::fill(piece.begin(), piece.end(), uint8_t{0});
          bad.add(pos, n);
          got = n;
        }
      }
      done += got;
      if (got < n) break;  // the source ends here
    }
    return done;
  }
};

}  // namespace

void Spans::add(uint64_t at, uint64_t len) {
  if (len == 0) return;
  const Extent e{at, std::min(len, UINT64_MAX - at), false};
  if (runs_.empty() || run_end(runs_.back()) < at) {
    runs_.push_back(e);
  } else if (runs_.back().offset <= at) {
    Extent& last = runs_.back();
    last.len = std::max(run_end(last), run_end(e)) - last.offset;
  } else {
    // Out of order: rare (a probe reading ahead of the carving loop).
    runs_.push_back(e);
    runs_ = normalize_extents(std::move(runs_));
  }
}

void Spans::add(const Spans& other) {
  for (const Extent& e : other.runs_) add(e.offset, e.len);
}

uint64_t Spans::room(uint64_t offset) const {
  const auto it = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                   [](uint64_t off, const Extent& e) { return off < run_end(e); });
  if (it == runs_.end()) return UINT64_MAX;
  return it->offset <= offset ? 0 : it->offset - offset;
}

uint64_t Spans::bytes() const {
  uint64_t total = 0;
  for (const Extent& e : runs_) total += e.len;
  return total;
}

AroundRead read_around(const ByteSource& src, uint64_t at, std::span<uint8_t> out, Spans& bad) {
  try {
    return {read_full(src, at, out), false};
  } catch (const CoreError& e) {
    if (device_gone(src, e)) return {0, true};
  }
  Stepper s{src, bad};
  const size_t got = s.read(at, out, 0);
  return {got, s.gone};
}

size_t ReadAroundSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (out.empty()) return 0;
  const uint64_t room = std::min(known_.room(offset), met_.room(offset));
  if (room == 0) return 0;
  if (room < out.size()) out = out.first(static_cast<size_t>(room));
  try {
    return inner_.read_at(offset, out);
  } catch (const CoreError& e) {
    if (device_gone(inner_, e)) throw;
    Stepper s{inner_, met_, true};
    const size_t got = s.read(offset, out, 0);
    if (s.gone || (got == 0 && !s.stopped)) throw;
    return got;
  }
}

}  // namespace zelto
