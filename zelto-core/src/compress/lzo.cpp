#include "compress/lzo.hpp"

#include <algorithm>
#include <cstring>

#include "limits.hpp"

namespace zelto {
namespace {

constexpr size_t kPage = 4096;

// Copies run in fixed chunks of these sizes when the buffers have room for
// the overshoot; the bytes written past the copy's end are scratch that the
// next copy overwrites or the final resize drops.
constexpr size_t kLiteralChunk = 16;
constexpr size_t kMatchChunk = 8;

// Decodes one LZO1X stream into `buf`, starting at index `end`. The bytes in
// front of `end` belong to earlier streams and are never referred to. On entry
// buf.size() is scratch capacity (grown as needed, never beyond what `limit`
// requires); on success `end` is moved past the stream's output, which never
// reaches past `limit`. On failure `buf` and `end` hold no meaning.
bool decode_stream(ByteSpan in, Bytes& buf, size_t& end, size_t limit) {
  const uint8_t* ip = in.data();
  const uint8_t* const ie = ip + in.size();
  const size_t start = end;
  size_t op = end;
  uint8_t* ob = buf.data();
  size_t phys = buf.size();                  // where overshooting copies may write
  size_t cap = std::min(phys, limit);        // where output may go without growing

  auto avail = [&]() -> size_t { return static_cast<size_t>(ie - ip); };

  // Room for n more output bytes; false when they would pass the limit.
  auto room = [&](size_t n) -> bool {
    if (n <= cap - op) return true;
    if (n > limit - op) return false;
    const size_t want = std::max({op + n, buf.size() * 2, 2 * kPage});
    buf.resize(std::min(want, limit));
    ob = buf.data();
    phys = buf.size();
    cap = std::min(phys, limit);
    return true;
  };

  // A length extension: each zero byte adds 255, the first non-zero byte ends it.
  auto extend = [&](size_t& t, size_t base) -> bool {
    while (ip != ie && *ip == 0) {
      t += 255;
      ++ip;
    }
    if (ip == ie) return false;
    t += base + *ip++;
    return true;
  };

  auto literals = [&](size_t n) -> bool {
    if (n > avail() || !room(n)) return false;
    uint8_t* d = ob + op;
    if (avail() - n >= kLiteralChunk && phys - op - n >= kLiteralChunk) {
      for (size_t i = 0; i < n; i += kLiteralChunk) std::memcpy(d + i, ip + i, kLiteralChunk);
    } else {
      std::memcpy(d, ip, n);
    }
    ip += n;
    op += n;
    return true;
  };

  // A back-reference may only reach bytes this stream produced; a distance
  // shorter than the length repeats the last `dist` bytes.
  auto match = [&](size_t dist, size_t n) -> bool {
    if (dist > op - start || !room(n)) return false;
    uint8_t* d = ob + op;
    const uint8_t* s = d - dist;
    if (dist >= kMatchChunk && phys - op - n >= kMatchChunk) {
      // Each chunk reads only bytes written before it.
      for (size_t i = 0; i < n; i += kMatchChunk) std::memcpy(d + i, s + i, kMatchChunk);
    } else if (dist >= n) {
      std::memcpy(d, s, n);
    } else {
      // The copied region is periodic with period dist: copy from its start
      // in steps that double, each one reading only bytes already in place.
      size_t done = 0;
      while (done < n) {
        const size_t step = std::min(n - done, static_cast<size_t>(d + done - s));
        std::memcpy(d + done, s, step);
        done += step;
      }
    }
    op += n;
    return true;
  };

  if (ip == ie) return false;

  // What the previous instruction left behind decides how an opcode below 16
  // reads: 0 = nothing (a literal run follows), 1..3 = that many trailing
  // literals (a 2-byte near match), 4 = a literal run (a 3-byte match).
  size_t state = 0;
  if (*ip > 17) {
    const size_t t = *ip++ - 17u;
    if (!literals(t)) return false;
    state = t < 4 ? t : 4;
  }

  for (;;) {
    if (ip == ie) return false;
    const size_t t = *ip++;
    size_t dist = 0;
    size_t len = 0;
    size_t trailing = 0;
    if (t < 16) {
      if (state == 0) {
        size_t run = t;
        if (run == 0 && !extend(run, 15)) return false;
        if (!literals(run + 3)) return false;
        state = 4;
        continue;
      }
      if (ip == ie) return false;
      dist = 1 + (t >> 2) + (static_cast<size_t>(*ip++) << 2);
      if (state == 4) {
        dist += 0x800;
        len = 3;
      } else {
        len = 2;
      }
      trailing = t & 3;
    } else if (t >= 64) {
      if (ip == ie) return false;
      dist = 1 + ((t >> 2) & 7) + (static_cast<size_t>(*ip++) << 3);
      len = (t >> 5) + 1;
      trailing = t & 3;
    } else if (t >= 32) {
      len = t & 31;
      if (len == 0 && !extend(len, 31)) return false;
      len += 2;
      if (avail() < 2) return false;
      const size_t v = ip[0] | (static_cast<size_t>(ip[1]) << 8);
      ip += 2;
      dist = 1 + (v >> 2);
      trailing = v & 3;
    } else {
      len = t & 7;
      if (len == 0 && !extend(len, 7)) return false;
      len += 2;
      if (avail() < 2) return false;
      const size_t v = ip[0] | (static_cast<size_t>(ip[1]) << 8);
      ip += 2;
      dist = ((t & 8) << 11) + (v >> 2);
      if (dist == 0) {
        // End of stream; whatever follows is ignored.
        end = op;
        return true;
      }
      dist += 0x4000;
      trailing = v & 3;
    }
    if (!match(dist, len)) return false;
    state = trailing;
    if (trailing != 0 && !literals(trailing)) return false;
  }
}

}  // namespace

std::optional<Bytes> lzo1x_decompress(ByteSpan stream, uint64_t bound) {
  if (bound > limits::kMaxPackedPiece) return std::nullopt;
  const size_t b = static_cast<size_t>(bound);
  // Room for the expected output, unless the stream is far too short to
  // produce it; the buffer grows if the stream really is that dense.
  Bytes out(std::min(b, stream.size() * 64 + 2 * kPage));
  size_t len = 0;
  if (!decode_stream(stream, out, len, b + kLzoSlack)) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<Bytes> btrfs_lzo_decode(ByteSpan stored, uint64_t expected, bool stored_cut) {
  if (expected > limits::kMaxPackedPiece) return std::nullopt;
  if (stored.size() < 4) return stored_cut ? std::optional<Bytes>(Bytes{}) : std::nullopt;
  const size_t want = static_cast<size_t>(expected);
  const size_t limit = std::min<uint64_t>(le32(stored, 0), stored.size());
  Bytes out;
  if (limit < 8 || want == 0) return out;

  // One buffer for the whole container. A segment that decodes takes at least
  // 7 stored bytes (its header and the 3-byte end instruction) and yields at
  // most a page, which bounds the output by the input too.
  const size_t most = (limit / 7 + 1) * kPage;
  out.resize(std::min(want + kLzoSlack, most));

  size_t len = 0;
  size_t pos = 4;
  while (len < want && pos <= limit && limit - pos >= 4) {
    // A header never straddles a page boundary: the last 1 to 3 bytes of a
    // page are padding.
    if (pos % kPage > kPage - 4) {
      pos += kPage - pos % kPage;
      continue;
    }
    const uint32_t seg = le32(stored, pos);
    const uint64_t seg_end = static_cast<uint64_t>(pos) + 4 + seg;
    if (seg_end > stored.size()) {
      if (!stored_cut) return std::nullopt;
      break;
    }
    // A segment holds one page. Its limit must not depend on how much the
    // caller still wants: a segment that inflates past a page is damage
    // whatever the length asked for, and asking for less must decode a prefix
    // of what asking for more decodes.
    if (!decode_stream(stored.subspan(pos + 4, seg), out, len, len + kPage)) return std::nullopt;
    pos = static_cast<size_t>(seg_end);
  }
  out.resize(len);
  return out;
}

}  // namespace zelto
