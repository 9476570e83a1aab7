// Archives and programs: RAR by its chain of blocks up to the end-of-archive
// block, each block's header checked by its own CRC, ELF by the farthest of its section header table and its segments,
// Debian packages (ar archives) by their members.

#include <array>
#include <cctype>

#include <zlib.h>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"

namespace zelto {
namespace {

// A chain of this many blocks without its end is not taken for an archive.
constexpr uint64_t kMaxRarBlocks = 1'000'000;
// RAR 5 headers are at most 2 MB; RAR 4 ones at most 64 KiB by their field.
constexpr uint64_t kMaxRarHeader = 2ull << 20;

// Whether the CRC-32 of the `length` bytes at `at`, masked (RAR 4 keeps its
// low 16 bits), is `want`.
bool rar_header_holds(carve::WindowReader& reader, Bytes& buf, uint64_t at, uint64_t length, uint32_t want,
                      uint32_t mask) {
  if (length > kMaxRarHeader) return false;
  buf.resize(static_cast<size_t>(length));
  if (reader.read(at, buf) < buf.size()) return false;
  return (crc32(0L, buf.data(), static_cast<uInt>(buf.size())) & mask) == want;
}
constexpr uint64_t kMaxElfSize = 4ull << 30;

CarveAnswer rar4(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  carve::WindowReader reader(src, offset);
  uint64_t at = 7;
  Bytes header;
  for (uint64_t blocks = 0; blocks < kMaxRarBlocks; ++blocks) {
    std::array<uint8_t, 11> head{};
    const size_t n = reader.read(at, head);
    if (n < 7) return std::nullopt;
    const uint64_t header_size = le16(head, 5);
    if (header_size < 7) return std::nullopt;
    // Blocks that carry data (files, services) say so in bit 15 of their
    // flags and store its size after the head.
    const uint64_t data_size = (le16(head, 3) & 0x8000) && n == head.size() ? le32(head, 7) : 0;
    const uint64_t end = at + header_size + data_size;
    if (end > max_size) return std::nullopt;
    // A header written over, or some other file's bytes, is no block.
    if (!rar_header_holds(reader, header, at + 2, header_size - 2, le16(head, 0), 0xFFFF)) return std::nullopt;
    if (head[2] == 0x7B) return CarveHit{"rar", end, Confidence::High};
    at = end;
  }
  return std::nullopt;
}

// A RAR 5 variable-length integer at `at` of `b`: 7 bits per byte, least
// significant first, at most 10 bytes. Answers the value and the position
// after it, or nothing when it does not end within `b`.
std::optional<std::pair<uint64_t, size_t>> rar_vint(ByteSpan b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10 && at + i < b.size(); ++i) {
    const uint8_t byte = b[at + i];
    v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return std::make_pair(v, at + i + 1);
  }
  return std::nullopt;
}

CarveAnswer rar5(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  carve::WindowReader reader(src, offset);
  uint64_t at = 8;
  Bytes header;
  for (uint64_t blocks = 0; blocks < kMaxRarBlocks; ++blocks) {
    std::array<uint8_t, 64> buf{};
    const size_t n = reader.read(at, buf);
    if (n < 8) return std::nullopt;
    const ByteSpan head(buf.data(), n);
    const auto header_size = rar_vint(head, 4);
    if (!header_size) return std::nullopt;
    const auto type = rar_vint(head, header_size->second);
    if (!type) return std::nullopt;
    const auto flags = rar_vint(head, type->second);
    if (!flags) return std::nullopt;
    size_t p = flags->second;
    uint64_t data_size = 0;
    if (flags->first & 1) {
      const auto extra = rar_vint(head, p);
      if (!extra) return std::nullopt;
      p = extra->second;
    }
    if (flags->first & 2) {
      const auto data = rar_vint(head, p);
      if (!data) return std::nullopt;
      data_size = data->first;
    }
    const auto end = checked_add(at + header_size->second, header_size->first);
    const auto with_data = end ? checked_add(*end, data_size) : std::nullopt;
    if (!with_data || *with_data > max_size) return std::nullopt;
    if (!rar_header_holds(reader, header, at + 4, header_size->second - 4 + header_size->first, le32(head, 0),
                          0xFFFFFFFF))
      return std::nullopt;
    if (type->first == 5) return CarveHit{"rar", *with_data, Confidence::High};
    at = *with_data;
  }
  return std::nullopt;
}

}  // namespace

CarveAnswer size_rar(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 8> sig{};
    const size_t n = read_full(src, offset, sig);
    if (n >= 7 && sig[6] == 0x00) return rar4(src, offset, max_size);
    if (n >= 8 && sig[6] == 0x01 && sig[7] == 0x00) return rar5(src, offset, max_size);
    return std::nullopt;
  });
}

CarveAnswer size_elf(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 64> buf{};
    const size_t n = read_full(src, offset, buf);
    const bool wide = n > 4 && buf[4] == 2;
    if (n < (wide ? 62u : 52u) || buf[6] != 1) return std::nullopt;
    const bool little = buf[5] == 1;
    const ByteSpan h(buf.data(), n);
    const auto u16 = [&](ByteSpan b, uint64_t at) -> uint64_t { return little ? le16(b, at) : be16(b, at); };
    const auto word = [&](ByteSpan b, uint64_t at) -> uint64_t {
      if (wide) return little ? le64(b, at) : be64(b, at);
      return little ? le32(b, at) : be32(b, at);
    };
    const uint64_t sh_offset = word(h, wide ? 40 : 32);
    const uint64_t sh_size = u16(h, wide ? 58 : 46);
    const uint64_t sh_count = u16(h, wide ? 60 : 48);
    const uint64_t ph_offset = word(h, wide ? 32 : 28);
    const uint64_t ph_size = u16(h, wide ? 54 : 42);
    const uint64_t ph_count = u16(h, wide ? 56 : 44);
    // Saturating: a table placed past every real file gives no match below.
    uint64_t end = carve::pos_at(sh_offset, sh_size * sh_count);
    if (ph_size >= 32 && ph_count >= 1 && ph_count <= 255) {
      // A table the source holds only in part: its whole entries count.
      const Bytes table = carve::read_held(src, carve::pos_at(offset, ph_offset), ph_size * ph_count);
      for (uint64_t i = 0; (i + 1) * ph_size <= table.size(); ++i) {
        const ByteSpan entry = ByteSpan(table).subspan(i * ph_size, ph_size);
        const uint64_t file_offset = word(entry, wide ? 8 : 4);
        const uint64_t file_size = word(entry, wide ? 32 : 16);
        end = std::max(end, carve::pos_at(file_offset, file_size));
      }
    }
    if (end < 65 || end > std::min(max_size, kMaxElfSize)) return std::nullopt;
    if (sh_offset == 0) return CarveHit{"elf", end, Confidence::Medium};
    // The section table, at the end where linkers put it: each section a
    // known kind whose bytes lie inside the file, a null first entry, and
    // the table of section names where the header says.
    const uint64_t entry = wide ? 64 : 40;
    const auto bad = [&] { return CarveHit{"elf", end, Confidence::Low, carve_note::kSectionsBad}; };
    if (sh_size != entry || sh_count == 0) return bad();
    const Bytes sections = carve::read_held(src, carve::pos_at(offset, sh_offset), sh_size * sh_count);
    if (sections.size() < sh_size * sh_count) return bad();
    const ByteSpan t(sections);
    const auto u32 = [&](uint64_t at) -> uint64_t { return little ? le32(t, at) : be32(t, at); };
    const uint64_t names = u16(h, wide ? 62 : 50);
    if (names >= sh_count || u32(names * entry + 4) != 3) return bad();
    const uint64_t names_size = word(t, names * entry + (wide ? 32 : 20));
    for (uint64_t i = 0; i < sh_count; ++i) {
      const uint64_t at = i * entry;
      const uint64_t type = u32(at + 4);
      if (i == 0 ? type != 0 : (type > 19 && type < 0x60000000)) return bad();
      if (u32(at) >= std::max<uint64_t>(names_size, 1)) return bad();
      if (type == 0 || type == 8) continue;  // no bytes in the file
      const uint64_t data_offset = word(t, at + (wide ? 24 : 16));
      const uint64_t data_size = word(t, at + (wide ? 32 : 20));
      if (carve::pos_at(data_offset, data_size) > end) return bad();
    }
    if (carve::bytes_left(src, offset) < end)
      return CarveHit{"elf", carve::bytes_left(src, offset), Confidence::Low, carve_note::kPartsBroken};
    return CarveHit{"elf", end, Confidence::High};
  });
}

CarveAnswer size_deb(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    carve::WindowReader reader(src, offset);
    uint64_t at = 8, members = 0;
    for (;;) {
      std::array<uint8_t, 60> head{};
      if (reader.read(at, head) < head.size() || head[58] != '`' || head[59] != '\n') break;
      // The size field: decimal digits, an optional leading "+", padded with
      // spaces.
      std::string_view text(reinterpret_cast<const char*>(head.data()) + 48, 10);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      if (text.empty()) return std::nullopt;
      uint64_t size = 0;
      for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        size = size * 10 + static_cast<uint64_t>(c - '0');  // ten digits: no overflow
      }
      const uint64_t end = at + 60 + size + (size & 1);
      if (end > max_size) return std::nullopt;
      ++members;
      at = end;
    }
    if (members < 2) return std::nullopt;
    // Its members are compressed tar archives stored as they are.
    return CarveHit{"deb", at, Confidence::Medium, {}, Embeds::Compressed};
  });
}

}  // namespace zelto
