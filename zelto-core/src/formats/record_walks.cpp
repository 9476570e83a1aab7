// Formats sized by walking a run of records, each of which says how long it
// is: transport-stream packets, FLV tags, JPEG 2000 boxes, MIDI tracks, zstd
// blocks, pcap records and pcapng blocks; and RTF, whose outermost group
// closes the document.

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"

namespace zelto {
namespace {

// The packet length is also the stride of the whole transport-stream walk. At least 16 packets in
// a row must hold, so the shortest stream accepted is 16 * 188 = 3008 bytes.
constexpr uint64_t kTsPacket = 188;
constexpr uint64_t kTsMinPackets = 16;
// A multiple of the packet length, so a full read of this size ends on a packet boundary.
constexpr size_t kTsReadBytes = 4096 * kTsPacket;
constexpr uint64_t kFlvMinTags = 4;
constexpr int kMaxJp2Boxes = 64;
constexpr uint64_t kJp2OpenLength = 4ull << 20;
constexpr uint64_t kMaxRtfBytes = 512ull << 20;
constexpr size_t kRtfBlock = 64u << 10;
constexpr size_t kPcapWindow = 1u << 20;
constexpr uint64_t kMaxPcapRecord = 262144;
constexpr uint64_t kMaxPcapngBlock = 16ull << 20;

}  // namespace

// The length is the run of 188-byte packets that open with the sync byte 0x47, and the first
// packet without it ends the stream. Bytes too few for a packet are not counted: 20 good packets
// and 100 stray bytes give 3760.
CarveAnswer size_mpeg_ts(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 8 * kTsPacket> first{};
    if (read_full(src, offset, first) < first.size()) return std::nullopt;
    // The first eight packets must all hold before the large buffer is set up; a source with fewer
    // than 1504 bytes left is no match.
    for (size_t at = 0; at < first.size(); at += kTsPacket)
      if (first[at] != 0x47) return std::nullopt;
    Bytes buf(carve::buffer_for(src, offset, kTsReadBytes));
    uint64_t packets = 0;
    for (uint64_t rel = 0;;) {
      const size_t n = src.read_at(carve::pos_at(offset, rel), buf);
      if (n < kTsPacket) break;
      const size_t whole = n / kTsPacket;
      size_t good = 0;
      while (good < whole && buf[good * kTsPacket] == 0x47) ++good;
      packets += good;
      if (good < whole) break;
      // Only whole packets move the position on, so a packet cut by a short read is read again
      // from its start and the sync test stays aligned.
      rel += whole * kTsPacket;
      if (rel > max_size) break;
    }
    if (packets < kTsMinPackets) return std::nullopt;
    // Every packet up to here was checked: a later start of a run of packets
    // inside is this stream's own.
    return CarveHit{"ts", kTsPacket * packets, Confidence::Medium, {}, Embeds::OwnUnits};
  });
}

// The position stands on the 4-byte size field before each tag, not on the tag itself. With a
// 9-byte header and one tag of 100 data bytes, the tag header starts at 13 and the tag ends at 9 +
// 15 + 100 = 124, where the next size field stands.
CarveAnswer size_flv(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 9> head{};
    const size_t n = read_full(src, offset, head);
    const uint64_t declared = n == head.size() ? be32(head, 5) : 0;
    // A declared header length under 10, or a header that could not be read in full, falls back to
    // the plain 9 bytes.
    uint64_t at = declared < 10 ? 9 : declared;
    carve::WindowReader reader(src, offset);
    uint64_t tags = 0;
    for (;;) {
      // The previous tag's size, then the 11-byte tag header.
      std::array<uint8_t, 15> tag{};
      if (reader.read(at, tag) < tag.size()) break;
      // Audio, video and script tags carry on the run; another type ends it, and the tags before
      // it still count.
      if (tag[4] != 8 && tag[4] != 9 && tag[4] != 18) break;
      const uint64_t end = carve::pos_at(at, 15 + uint64_t{be24(tag, 5)});
      if (end > max_size) return std::nullopt;
      ++tags;
      at = end;
    }
    if (tags < kFlvMinTags) return std::nullopt;
    // The size field that follows the last tag belongs to the file, hence the 4 bytes more.
    return CarveHit{"flv", at + 4, Confidence::Medium};
  });
}

// Boxes are stepped over by their lengths until the codestream box, whose end is taken as the
// file's end. Boxes of 12, 20 and 45 bytes put the codestream box at 77; if it is 1000 bytes long,
// the file ends at 1077. Without such a box among the first 64 there is no match.
CarveAnswer size_jp2(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    uint64_t at = 0;
    for (int box = 0; box < kMaxJp2Boxes; ++box) {
      std::array<uint8_t, 16> head{};
      const size_t n = read_full(src, carve::pos_at(offset, at), head);
      if (n < 8) return std::nullopt;
      uint64_t length = be32(head, 0);
      uint64_t head_size = 8;
      // Length 1 says that the real length is the 64-bit number behind the box type, which makes
      // the box header 16 bytes long. Either length counts the header too.
      if (length == 1) {
        if (n < 16) return std::nullopt;
        length = be64(head, 8);
        head_size = 16;
      }
      if (carve::has(head, 4, "jp2c")) {
        // A codestream box of length 0 runs to the end of the file, which
        // nothing here tells.
        if (length == 0) return CarveHit{"jp2", at + std::min(max_size, kJp2OpenLength) + 8, Confidence::Low};
        // The codestream opens with its start and size markers and closes
        // with its end marker right at the box's end.
        const uint64_t end = carve::pos_at(at, length);
        std::array<uint8_t, 4> first{};
        std::array<uint8_t, 2> last{};
        // Six bytes leave room for the four opening and two closing ones without overlap. This
        // test comes first, so the later reads stay inside the box.
        const bool whole = length >= head_size + 6 &&
                           read_full(src, carve::pos_at(offset, at + head_size), first) == first.size() &&
                           carve::has(first, 0, "\xFF\x4F\xFF\x51") &&
                           read_full(src, carve::pos_at(offset, end - 2), last) == last.size() &&
                           carve::has(last, 0, "\xFF\xD9");
        if (!whole) return CarveHit{"jp2", end, Confidence::Low, carve_note::kEndHeaderBad};
        return CarveHit{"jp2", end, Confidence::High};
      }
      const uint64_t end = carve::pos_at(at, length);
      // A length shorter than the box's own header, 0 included, would leave the walk in place or
      // land it inside that header.
      if (length < head_size || end > max_size) return std::nullopt;
      at = end;
    }
    return std::nullopt;
  });
}

namespace {

// Where a document whose outermost group closes at `closed` ends: writers
// end the last line, so a line end right behind the brace (CR LF, LF or CR)
// is the file's own.
uint64_t rtf_end(const ByteSource& src, uint64_t offset, uint64_t closed) {
  std::array<uint8_t, 2> next{};
  const size_t n = read_full(src, carve::pos_at(offset, closed), next);
  if (n >= 2 && next[0] == '\r' && next[1] == '\n') return closed + 2;
  if (n >= 1 && (next[0] == '\n' || next[0] == '\r')) return closed + 1;
  return closed;
}

}  // namespace

// Braces are counted until the outermost group closes. In {a\}b} the brace at index 3 is escaped
// and skipped, the one at index 5 closes the group, and the end is 6 plus any line end behind it.
CarveAnswer size_rtf(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    // Bounds the scan for a document whose outermost group never closes.
    const uint64_t limit = std::min(max_size, kMaxRtfBytes);
    Bytes block(carve::buffer_for(src, offset, kRtfBlock));
    if (block.empty()) return std::nullopt;
    uint64_t depth = 0;
    // Kept across blocks, like the depth: a backslash as the last byte of one block escapes the
    // first byte of the next.
    bool escaped = false;
    for (uint64_t rel = 0;;) {
      const size_t n = src.read_at(carve::pos_at(offset, rel), block);
      if (n == 0) return std::nullopt;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t c = block[i];
        // Tested before the escape, so a zero byte is no match even behind a backslash.
        if (c == 0) return std::nullopt;
        if (escaped) {
          escaped = false;
          continue;
        }
        if (c == '\\') {
          escaped = true;
        } else if (c == '{') {
          ++depth;
        } else if (c == '}') {
          if (depth == 1) return CarveHit{"rtf", rtf_end(src, offset, rel + i + 1), Confidence::High};
          // A closing brace before any opening one is ignored; the unsigned depth would wrap
          // otherwise.
          if (depth > 0) --depth;
        }
      }
      rel += n;
      if (rel > limit) return std::nullopt;
    }
  });
}

CarveAnswer size_midi(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 14> head{};
    const size_t n = read_full(src, offset, head);
    // The header chunk gives its own length, usually 6, which puts the first track at 14.
    const uint64_t first_track = 8 + (n >= 8 ? uint64_t{be32(head, 4)} : 0);
    if (n <= 11) return CarveHit{"mid", n >= 8 ? first_track : 8, Confidence::High};
    const uint64_t tracks = be16(head, 10);
    carve::WindowReader reader(src, offset);
    uint64_t at = first_track;
    // A track with a bad ending only lowers the confidence, since its length still leads to the
    // next one. A missing track header gives no match at all.
    bool broken = false;
    for (uint64_t i = 0; i < tracks; ++i) {
      std::array<uint8_t, 8> chunk{};
      if (reader.read(at, chunk) < chunk.size() || !carve::has(chunk, 0, "MTrk")) return std::nullopt;
      const uint64_t end = carve::pos_at(at, 8 + uint64_t{be32(chunk, 4)});
      if (end > max_size) return std::nullopt;
      // Every track closes with its end-of-track event.
      std::array<uint8_t, 3> closing{};
      // Eight bytes of chunk header and three of closing event are the least a track can hold;
      // checking that first keeps the closing read out of the header.
      if (end < at + 11 || reader.read(end - 3, closing) < closing.size() || !carve::has(closing, 0, "\xFF\x2F\x00"))
        broken = true;
      at = end;
    }
    if (broken) return CarveHit{"mid", at, Confidence::Low, carve_note::kPartsMismatch};
    return CarveHit{"mid", at, Confidence::High};
  });
}

CarveAnswer size_zstd(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 32> head{};
    if (read_full(src, offset, head) < 5) return std::nullopt;
    const uint8_t descriptor = head[4];
    const bool single_segment = descriptor & 0x20;
    static constexpr std::array<uint64_t, 4> kContentSizeBytes = {0, 2, 4, 8};
    static constexpr std::array<uint64_t, 4> kDictionaryIdBytes = {0, 1, 2, 4};
    // Size code 0 means no content-size field, except in a single-segment frame, where it means
    // one byte.
    const uint64_t content_size = (descriptor >> 6) == 0 ? (single_segment ? 1 : 0) : kContentSizeBytes[descriptor >> 6];
    // Magic and descriptor take 5 bytes, and the window byte is there only without the
    // single-segment flag. Descriptor 0x24 gives 5 + 0 + 1 + 0, so the first block is at 6.
    uint64_t at = 5 + (single_segment ? 0 : 1) + content_size + kDictionaryIdBytes[descriptor & 3];
    carve::WindowReader reader(src, offset);
    for (;;) {
      std::array<uint8_t, 3> block{};
      if (reader.read(at, block) < block.size()) return std::nullopt;
      const uint32_t h = le24(block, 0);
      const unsigned type = (h >> 1) & 3;
      if (type == 3) return std::nullopt;
      // An RLE block stores one byte whatever its size field says, as that field counts the
      // repeated output. For other types it is the stored length: a header value of 801 is a last,
      // raw block of 100 bytes, so from 6 it ends at 109.
      const uint64_t end = at + 3 + (type == 1 ? 1 : h >> 3);
      if (end > max_size) return std::nullopt;
      // The last block ends the frame, followed by a 4-byte checksum when the descriptor announces
      // one. That checksum is not compared, and frames behind this one are not counted.
      if (h & 1) return CarveHit{"zst", end + ((descriptor & 0x04) ? 4 : 0), Confidence::Medium};
      at = end;
    }
  });
}

CarveAnswer size_pcap(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 24> head{};
    if (read_full(src, offset, head) < 20) return std::nullopt;
    // The magic's first byte tells the byte order in which the fields below are read.
    const bool little = head[0] == 0xD4;
    const auto u32 = [&](ByteSpan b, uint64_t at) -> uint64_t { return little ? le32(b, at) : be32(b, at); };
    const uint64_t snap = u32(head, 16);
    if (snap < 1 || snap > 1048576) return std::nullopt;
    const uint64_t longest = std::min(snap, kMaxPcapRecord);
    Bytes window(carve::buffer_for(src, carve::pos_at(offset, 24), kPcapWindow));
    uint64_t start = 0;  // rel of window[0]
    size_t held = 0;
    uint64_t at = 24, records = 0;
    for (;;) {
      // Only the 16-byte record heads are needed, so packet data may run past the window. When the
      // next head is not wholly held, the window is refilled starting at that head.
      if (at < start || at - start + 16 > held) {
        if (window.empty()) break;
        held = src.read_at(carve::pos_at(offset, at), window);
        start = at;
        if (held < 16) break;
      }
      const ByteSpan record = ByteSpan(window).subspan(static_cast<size_t>(at - start), 16);
      const uint64_t captured = u32(record, 8);
      // An implausible length ends the capture at the last good record instead of rejecting it.
      if (captured > longest) break;
      // No packet has zero bytes on the wire: such a head is zeroed slack
      // after the capture, not a record of it.
      if (u32(record, 12) == 0) break;
      // A record at 24 with 60 captured bytes ends at 24 + 16 + 60 = 100.
      const uint64_t end = at + 16 + captured;
      if (end > max_size) return std::nullopt;
      ++records;
      at = end;
    }
    if (records == 0) return std::nullopt;
    // A capture holds whatever crossed the network, files included.
    return CarveHit{"pcap", at, Confidence::Medium, {}, Embeds::Anything};
  });
}

CarveAnswer size_pcapng(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 12> head{};
    if (read_full(src, offset, head) < head.size()) return std::nullopt;
    bool little = true;
    if (le32(head, 8) == 0x1A2B3C4D) little = true;
    else if (le32(head, 8) == 0x4D3C2B1A) little = false;
    else return std::nullopt;
    const auto u32 = [&](ByteSpan b, uint64_t at) -> uint64_t { return little ? le32(b, at) : be32(b, at); };
    carve::WindowReader reader(src, offset);
    uint64_t at = 0, blocks = 0;
    for (;;) {
      std::array<uint8_t, 8> block{};
      if (reader.read(at, block) < block.size()) break;
      const uint64_t total = u32(block, 4);
      // Type, length and repeated length make 12 bytes the smallest block. These bounds also keep
      // the read of the repeated length inside the block and make each step move forward.
      if (total < 12 || total > kMaxPcapngBlock || total % 4 != 0) break;
      std::array<uint8_t, 4> copy{};
      // The length is repeated in a block's last four bytes: a 28-byte block at 0 has its copy at
      // 24. A block whose two lengths differ ends the run and is not counted.
      if (reader.read(at + total - 4, copy) < copy.size() || u32(copy, 0) != total) break;
      if (at + total > max_size) return std::nullopt;
      ++blocks;
      at += total;
    }
    // The section header is itself the first block, so at least one more must follow it.
    if (blocks < 2) return std::nullopt;
    return CarveHit{"pcapng", at, Confidence::Medium, {}, Embeds::Anything};
  });
}

}  // namespace zelto
