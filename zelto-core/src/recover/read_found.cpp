#include "recover/read_found.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "compress/packed.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Every length of a piece comes from a disk. One beyond what a piece can hold
// is damage, found before anything is read or sized by it.
void check_piece(const Packed& p) {
  if (p.disk_len > limits::kMaxPackedPiece || p.ram_len > limits::kMaxPackedPiece || p.skip > p.ram_len ||
      p.len > p.ram_len - p.skip)
    throw unreadable_piece(p.codec);
}

// Fills `out` with the piece's inflated bytes from position skip + pos.
void inflate_piece(const Packed& p, const ByteSource& source, uint64_t pos, std::span<uint8_t> out) {
  check_piece(p);
  // Only what the source holds is read; a piece running past its end has
  // cut stored bytes, whose missing tail reads as zeros.
  const uint64_t held = p.offset < source.size() ? source.size() - p.offset : 0;
  Bytes stored = read_range(source, p.offset, std::min(p.disk_len, held));
  const StoredBytes kind = stored.size() < p.disk_len ? StoredBytes::Cut : StoredBytes::Whole;
  inflate_packed_into(p.codec, stored, p.ram_len, p.skip + pos, out, kind);
}

// A run's bytes at `pos` within it, as the source answers them. A run that
// would reach past the top of the address space lies past every source's end.
size_t read_run(const ByteSource& source, uint64_t run_offset, uint64_t pos, std::span<uint8_t> out) {
  if (pos > UINT64_MAX - run_offset) return 0;
  return source.read_at(run_offset + pos, out);
}

size_t zero_fill(std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  return out.size();
}

uint64_t piece_length(const Part& part) {
  return std::visit(Overloaded{
                        [](const Part::Bytes& b) -> uint64_t { return b.bytes.size(); },
                        [](const Part::Run& r) { return r.len; },
                        [](const Part::Zeros& z) { return z.len; },
                        [](const Packed& p) { return p.len; },
                    },
                    part.v);
}

}  // namespace

size_t read_found_bytes(const ByteSource& source, const Found& file, uint64_t offset, std::span<uint8_t> out) {
  if (offset >= file.size || out.empty()) return 0;
  const uint64_t n = std::min<uint64_t>(out.size(), file.size - offset);

  return std::visit(
      Overloaded{
          [&](const DataLoc::Resident& r) -> size_t {
            if (offset >= r.bytes.size()) return 0;
            const size_t m = static_cast<size_t>(std::min<uint64_t>(n, r.bytes.size() - offset));
            std::memcpy(out.data(), r.bytes.data() + offset, m);
            return m;
          },
          [&](const DataLoc::Extents& x) -> size_t {
            // c: where the current run begins in the file. Runs count only up
            // to the file's size, so c never passes it.
            uint64_t c = 0;
            for (const Extent& e : x.extents) {
              if (c >= file.size) break;
              const uint64_t counted = std::min(e.len, file.size - c);
              if (offset < c + counted) {
                const std::span<uint8_t> win = out.first(static_cast<size_t>(std::min(n, c + counted - offset)));
                return e.sparse ? zero_fill(win) : read_run(source, e.offset, offset - c, win);
              }
              c += counted;
            }
            return 0;
          },
          [&](const DataLoc::Parts& ps) -> size_t {
            uint64_t c = 0;
            for (const Part& part : ps.parts) {
              const uint64_t len = piece_length(part);
              // A piece whose end lies past 2^64 holds every later offset.
              const uint64_t end = len > UINT64_MAX - c ? UINT64_MAX : c + len;
              if (offset < end) {
                const uint64_t pos = offset - c;
                const std::span<uint8_t> win = out.first(static_cast<size_t>(std::min(n, end - offset)));
                return std::visit(Overloaded{
                                      [&](const Part::Bytes& b) -> size_t {
                                        std::memcpy(win.data(), b.bytes.data() + pos, win.size());
                                        return win.size();
                                      },
                                      [&](const Part::Run& r) { return read_run(source, r.offset, pos, win); },
                                      [&](const Part::Zeros&) { return zero_fill(win); },
                                      [&](const Packed& p) -> size_t {
                                        inflate_piece(p, source, pos, win);
                                        return win.size();
                                      },
                                  },
                                  part.v);
              }
              c = end;
            }
            return 0;
          },
      },
      file.data.v);
}

uint64_t found_bytes_available(const ByteSource& source, const Found& file, uint64_t offset, uint64_t max) {
  if (offset >= file.size || max == 0) return 0;
  const uint64_t limit = std::min(max, file.size - offset);
  const uint64_t source_size = source.size();
  // The bytes of a run of `len` at `run_offset` from `pos` within it that
  // the source holds (read_run's answers, summed).
  const auto run_held = [&](uint64_t run_offset, uint64_t pos, uint64_t len) -> uint64_t {
    if (pos > UINT64_MAX - run_offset) return 0;
    const uint64_t at = run_offset + pos;
    return at < source_size ? std::min(len, source_size - at) : 0;
  };
  // Walks the pieces from `offset`: each gives `len` bytes from `pos` within
  // it, of which `held` are there; the first piece that holds less ends it.
  uint64_t got = 0;
  const auto add = [&](uint64_t len, uint64_t held) {
    got += held;
    return held < len || got >= limit;
  };
  std::visit(Overloaded{
                 [&](const DataLoc::Resident& r) {
                   got = offset < r.bytes.size() ? r.bytes.size() - offset : 0;
                 },
                 [&](const DataLoc::Extents& x) {
                   uint64_t c = 0;
                   for (const Extent& e : x.extents) {
                     if (c >= file.size) break;
                     const uint64_t counted = std::min(e.len, file.size - c);
                     const uint64_t at = offset + got;
                     if (at < c + counted) {
                       const uint64_t len = c + counted - at;
                       if (add(len, e.sparse ? len : run_held(e.offset, at - c, len))) return;
                     }
                     c += counted;
                   }
                 },
                 [&](const DataLoc::Parts& ps) {
                   uint64_t c = 0;
                   for (const Part& part : ps.parts) {
                     const uint64_t plen = piece_length(part);
                     const uint64_t end = plen > UINT64_MAX - c ? UINT64_MAX : c + plen;
                     const uint64_t at = offset + got;
                     if (at < end) {
                       const uint64_t len = end - at;
                       const uint64_t held = std::visit(
                           Overloaded{
                               [&](const Part::Run& r) { return run_held(r.offset, at - c, len); },
                               [&](const auto&) { return len; },
                           },
                           part.v);
                       if (add(len, held)) return;
                     }
                     c = end;
                   }
                 },
             },
             file.data.v);
  return std::min(got, limit);
}

Bytes read_compressed_extent(const Packed& piece, const ByteSource& source) {
  check_piece(piece);
  Bytes out(static_cast<size_t>(piece.len));
  inflate_piece(piece, source, 0, out);
  return out;
}

}  // namespace zelto
