// RIFF forms (WAVE, WEBP, AVI) and AIFF files: sized by the length their
// outer chunk declares, and checked by a walk over their chunks, which must
// carry printable ids and sizes that add up to exactly that length, with the
// chunks each form cannot do without. An AVI's stream data is walked chunk
// by chunk too, so a picture written over its frames breaks the walk.

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"
#include "formats/size_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

enum class Form : uint8_t { Wave, Webp, Avi, Aiff };

bool printable_id(ByteSpan id) {
  for (size_t i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return true;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_alnum(uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A chunk an AVI's stream data may hold: a stream's data ("00dc", "01wb"),
// an index piece ("ix00"), padding, or a list of those ("rec ").
bool avi_data_chunk(ByteSpan id) {
  if (carve::has(id, 0, "JUNK") || carve::has(id, 0, "LIST")) return true;
  if (carve::has(id, 0, "ix")) return is_alnum(id[2]) && is_alnum(id[3]);
  return is_digit(id[0]) && is_digit(id[1]) && is_alnum(id[2]) && is_alnum(id[3]);
}

// Whether an AVI's header list names a video stream coded as JPEG pictures:
// its frames are whole JPEG files stored in the stream data.
bool avi_motion_jpeg(ByteSpan hdrl) {
  const auto jpeg_code = [](ByteSpan b, size_t at) {
    if (at > b.size() || b.size() - at < 4) return false;
    std::array<char, 4> c{};
    for (size_t i = 0; i < 4; ++i) c[i] = static_cast<char>(b[at + i] | 0x20);
    const std::string_view v(c.data(), 4);
    return v == "mjpg" || v == "avdj" || v == "dmb1" || v == "jpeg" || v == "ljpg";
  };
  // Each stream's header names its kind and coder; a video stream's format
  // names its compression.
  size_t at = 0;
  while (const std::optional<size_t> p = carve::find_bytes(hdrl, "strh", at)) {
    if (carve::has(hdrl, *p + 8, "vids") && jpeg_code(hdrl, *p + 12)) return true;
    at = *p + 4;
  }
  at = 0;
  while (const std::optional<size_t> p = carve::find_bytes(hdrl, "strf", at)) {
    if (jpeg_code(hdrl, *p + 8 + 16)) return true;
    at = *p + 4;
  }
  return false;
}

struct ChunkWalker {
  carve::WindowReader& reader;
  bool big_endian;
  uint64_t chunks = 0;
  // Where the walk broke: the position of the first chunk that does not
  // hold, or of one running past its parent's end.
  uint64_t broke_at = 0;
  bool overrun = false;

  // One chunk head at `p` (relative): its id and its size, or nothing where
  // the source ends.
  std::optional<std::pair<std::array<uint8_t, 12>, uint64_t>> head(uint64_t p) {
    std::array<uint8_t, 12> h{};
    const size_t n = reader.read(p, h);
    if (n < 8) return std::nullopt;
    const uint64_t size = big_endian ? be32(h, 4) : le32(h, 4);
    return std::make_pair(h, size);
  }

  // Walks the chunks of [from, to); `accept(id head, position, size)`
  // answers whether such a chunk may stand there (and walks into it when it
  // is a list). False once the walk broke.
  template <typename Accept>
  bool walk(uint64_t from, uint64_t to, Accept&& accept) {
    uint64_t p = from;
    while (p < to) {
      if (++chunks > limits::kMaxCarveChunks) return fail(p, false);
      const auto h = head(p);
      if (!h || to - p < 8) return fail(p, h.has_value());
      const ByteSpan id(h->first.data(), 4);
      if (!printable_id(id)) return fail(p, false);
      const uint64_t size = h->second;
      uint64_t next = p + 8 + size + (size & 1);
      // A writer may leave out the pad byte after the very last chunk.
      if (next == to + 1 && (size & 1)) next = to;
      if (next > to) return fail(p, true);
      if (!accept(ByteSpan(h->first), p, size)) return false;
      p = next;
    }
    return true;
  }

  bool fail(uint64_t p, bool past_end) {
    if (broke_at == 0) {
      broke_at = p;
      overrun = past_end;
    }
    return false;
  }
};

// `whole`: what a file whose chunks add up is, high only where the content
// of its largest chunk was checked too (an AVI's frames one by one); samples
// and pixels hold nothing to check, so such a file is medium.
CarveAnswer chunk_answer(std::string_view ext, uint64_t declared, uint64_t held, const ChunkWalker& w, bool walked,
                         bool required, Confidence whole, Embeds embeds) {
  // The source ends inside the file: its last chunk is cut there.
  if (walked && held < declared) return CarveHit{ext, held, Confidence::Low, carve_note::kPartsBroken};
  if (walked && required) return CarveHit{ext, declared, whole, {}, embeds};
  // A chunk that overruns, or a form without its own chunks, leaves the
  // declared length the best guess; a chunk that is no chunk ends the file.
  if (!walked && !w.overrun && w.broke_at > 0)
    return CarveHit{ext, w.broke_at, Confidence::Low, carve_note::kPartsBroken};
  return CarveHit{ext, declared, Confidence::Low, carve_note::kPartsMismatch};
}

}  // namespace

CarveAnswer size_riff(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 12> head{};
    if (read_full(src, offset, head) < head.size()) return std::nullopt;
    Form form = Form::Wave;
    std::string_view ext;
    if (carve::has(head, 8, "WAVE")) form = Form::Wave, ext = "wav";
    else if (carve::has(head, 8, "WEBP")) form = Form::Webp, ext = "webp";
    else if (carve::has(head, 8, "AVI ")) form = Form::Avi, ext = "avi";
    else return std::nullopt;
    const uint64_t length = le32(head, 4);
    if (length < 8 || length + 8 > max_size) return std::nullopt;
    // A chunk of odd length is followed by one pad byte.
    const uint64_t declared = length + 8 + (length & 1);

    carve::WindowReader reader(src, offset);
    ChunkWalker w{reader, false};
    bool format = false, data = false, first = true, mjpeg = false;
    const auto avi_data = [&](ByteSpan id, uint64_t p, uint64_t size) {
      if (!avi_data_chunk(id)) return w.fail(p, false);
      // A "rec " list groups the chunks of one moment.
      if (carve::has(id, 0, "LIST") && size >= 4)
        return w.walk(p + 12, p + 8 + size, [&](ByteSpan sub, uint64_t q, uint64_t) {
          return avi_data_chunk(sub) && !carve::has(sub, 0, "LIST") ? true : w.fail(q, false);
        });
      return true;
    };
    const bool walked = w.walk(12, 8 + length, [&](ByteSpan id, uint64_t p, uint64_t size) {
      const bool was_first = first;
      first = false;
      switch (form) {
        case Form::Wave:
          if (carve::has(id, 0, "fmt ")) format = size >= 16;
          else if (carve::has(id, 0, "data")) data = format;
          return true;
        case Form::Webp: {
          // The picture chunk comes first; a lossy one begins with its key
          // frame's start code, a lossless one with its signature byte.
          if (!was_first) return true;
          std::array<uint8_t, 14> pic{};
          const size_t n = reader.read(p, pic);
          if (carve::has(id, 0, "VP8 ")) format = n >= 14 && carve::has(pic, 11, "\x9D\x01\x2A");
          else if (carve::has(id, 0, "VP8L")) format = n >= 9 && pic[8] == 0x2F;
          else format = carve::has(id, 0, "VP8X");
          data = format;
          return true;
        }
        case Form::Avi: {
          if (!carve::has(id, 0, "LIST") || size < 4) return true;
          std::array<uint8_t, 4> type{};
          if (reader.read(p + 8, type) < 4) return w.fail(p, true);
          if (carve::has(type, 0, "hdrl") && was_first) {
            format = true;
            if (size - 4 <= limits::kMaxCarveAviHeader) mjpeg = avi_motion_jpeg(carve::read_held(src, carve::pos_at(offset, p + 12), size - 4));
          } else if (carve::has(type, 0, "movi")) {
            data = format;
            return w.walk(p + 12, p + 8 + size, avi_data);
          }
          return true;
        }
        case Form::Aiff: break;
      }
      return true;
    });
    // Only an AVI's stream data was walked frame by frame; a picture's
    // coded data and sound samples hold nothing the walk can check.
    return chunk_answer(ext, declared, carve::bytes_left(src, offset), w, walked, format && data,
                        form == Form::Avi ? Confidence::High : Confidence::Medium,
                        mjpeg ? Embeds::Jpeg : Embeds::Nothing);
  });
}

CarveAnswer size_aiff(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 12> head{};
    if (read_full(src, offset, head) < head.size()) return std::nullopt;
    const uint64_t length = be32(head, 4);
    if (length + 8 > max_size) return std::nullopt;
    carve::WindowReader reader(src, offset);
    ChunkWalker w{reader, true};
    bool common = false, sound = false;
    const bool walked = w.walk(12, 8 + length, [&](ByteSpan id, uint64_t, uint64_t size) {
      if (carve::has(id, 0, "COMM")) common = size >= 18;
      else if (carve::has(id, 0, "SSND")) sound = size >= 8;
      return true;
    });
    return chunk_answer("aif", length + 8, carve::bytes_left(src, offset), w, walked, common && sound,
                        Confidence::Medium, Embeds::Nothing);
  });
}

}  // namespace zelto
