// PDF: the file ends after an "%%EOF" line that nothing of the same file
// follows. An incremental update appends new objects ("12 0 obj") or a whole
// new revision ("%PDF") after an earlier "%%EOF", and a linearized file has an
// "%%EOF" before its remaining objects, so such an end is remembered and the
// search goes on. A bare digit is not enough: in carved space one byte in
// twenty-five is a digit, and going on from there swallows whatever lies up
// to some other file's "%%EOF".

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "limits.hpp"
#include "signatures/leading_formats.hpp"

namespace zelto {
namespace {

constexpr uint64_t kSearchLimit = 1ull << 30;
constexpr size_t kCarry = 8;
constexpr size_t kLookAfter = 32;
constexpr std::string_view kEof = "%%EOF";

bool pdf_space(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Digits, one or more spaces, digits, one or more spaces, "obj": the head of
// an indirect object, whole within the bytes held.
bool object_header(ByteSpan s) {
  size_t i = 0;
  const auto run = [&](auto in_class) {
    const size_t from = i;
    while (i < s.size() && in_class(s[i])) ++i;
    return i > from;
  };
  const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  const auto space = [](uint8_t c) { return c == ' '; };
  return run(digit) && run(space) && run(digit) && run(space) && carve::has(s, i, "obj");
}

// Whether every object a cross-reference table (`table`, from its "xref")
// lists as in use begins where the table says: its number, its generation
// and "obj". Offsets are from the file's start.
bool table_checks_out(const ByteSource& src, uint64_t offset, ByteSpan table) {
  carve::WindowReader reader(src, offset);
  const auto number_at = [&](size_t& i) -> std::optional<uint64_t> {
    while (i < table.size() && pdf_space(table[i])) ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < table.size() && table[i] >= '0' && table[i] <= '9' && digits < 19; ++i, ++digits) v = v * 10 + (table[i] - '0');
    if (digits == 0) return std::nullopt;
    return v;
  };
  size_t i = 4;  // behind "xref"
  uint64_t checked = 0;
  for (;;) {
    while (i < table.size() && pdf_space(table[i])) ++i;
    if (carve::has(table, i, "trailer")) return checked > 0;
    const auto first = number_at(i);
    const auto count = number_at(i);
    if (!first || !count || *count > limits::kMaxCarvePdfObjects - checked) return false;
    while (i < table.size() && pdf_space(table[i])) ++i;
    // Entries of 20 bytes: a 10-digit offset, a 5-digit generation, n or f.
    for (uint64_t k = 0; k < *count; ++k, i += 20) {
      if (!bin::fits(table.size(), i, 20)) return false;
      const ByteSpan e = table.subspan(i, 20);
      if (e[17] == 'f') continue;
      if (e[17] != 'n') return false;
      uint64_t at = 0;
      for (size_t d = 0; d < 10; ++d) {
        if (e[d] < '0' || e[d] > '9') return false;
        at = at * 10 + (e[d] - '0');
      }
      std::array<uint8_t, 32> head{};
      const size_t n = reader.read(at, head);
      const ByteSpan h(head.data(), n);
      // The object's own number leads its header.
      const std::string number = std::to_string(*first + k) + " ";
      if (!carve::has(h, 0, number) || !object_header(h)) return false;
      ++checked;
    }
  }
}

// What the "startxref" line in front of the "%%EOF" at `eof` (relative)
// says of the end: that it belongs to the file starting at `offset`, not to
// another PDF further on the disk (it points inside the file at a
// cross-reference table or at the object of a cross-reference stream), and
// whether that table checks out object by object.
enum class EndOf : uint8_t { Other, This, ThisChecked };

EndOf end_of_this_file(const ByteSource& src, uint64_t offset, uint64_t eof) {
  constexpr size_t kBefore = 64;
  const uint64_t from = eof > kBefore ? eof - kBefore : 0;
  std::array<uint8_t, kBefore> tail{};
  const size_t n = read_full(src, carve::pos_at(offset, from), std::span<uint8_t>(tail).first(eof - from));
  const ByteSpan t(tail.data(), n);
  std::optional<size_t> at;
  for (auto p = carve::find_bytes(t, "startxref"); p; p = carve::find_bytes(t, "startxref", *p + 1)) at = p;
  if (!at) return EndOf::Other;
  size_t i = *at + 9;
  while (i < t.size() && pdf_space(t[i])) ++i;
  uint64_t target = 0;
  size_t digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 19; ++i, ++digits) target = target * 10 + (t[i] - '0');
  if (digits == 0 || target >= from + *at) return EndOf::Other;
  std::array<uint8_t, 32> there{};
  const size_t got = read_full(src, carve::pos_at(offset, target), there);
  const ByteSpan x(there.data(), got);
  if (object_header(x)) return EndOf::This;
  if (!carve::has(x, 0, "xref")) return EndOf::Other;
  const Bytes table = carve::read_held(src, carve::pos_at(offset, target),
                                       std::min<uint64_t>(from + *at - target, limits::kMaxCarvePdfXref));
  return table_checks_out(src, offset, table) ? EndOf::ThisChecked : EndOf::This;
}

}  // namespace

CarveAnswer size_pdf(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    if (max_size == 0) return std::nullopt;
    CarveAnswer final_end;
    std::optional<uint64_t> remembered;
    carve::BlockScanner scan(src, offset, std::min(max_size, kSearchLimit), kCarry);
    scan.run([&](ByteSpan data, uint64_t data_rel, size_t fresh) {
      // Matches lying wholly in the carried bytes were seen with the block before.
      const size_t from = fresh >= kEof.size() - 1 ? fresh - (kEof.size() - 1) : 0;
      for (auto at = carve::find_bytes(data, kEof, from); at; at = carve::find_bytes(data, kEof, *at + 1)) {
        const uint64_t after = data_rel + *at + kEof.size();
        std::array<uint8_t, kLookAfter> next{};
        const size_t n = read_full(src, carve::pos_at(offset, after), next);
        size_t spaces = 0;
        while (spaces < n && pdf_space(next[spaces])) ++spaces;
        const uint64_t end = after + std::min<size_t>(spaces, 2);
        const ByteSpan rest = ByteSpan(next.data(), n).subspan(spaces);
        const bool continues = object_header(rest) || carve::has(rest, 0, "%PDF");
        if (!continues) {
          // Its pictures are whole JPEG files stored in its streams; where
          // its cross-reference table places every object, whatever lies
          // among them (an attached file stored as it is) is its own too.
          switch (end_of_this_file(src, offset, data_rel + *at)) {
            case EndOf::ThisChecked: final_end = CarveHit{"pdf", end, Confidence::High, {}, Embeds::Anything}; break;
            case EndOf::This: final_end = CarveHit{"pdf", end, Confidence::High, {}, Embeds::Jpeg}; break;
            case EndOf::Other: final_end = CarveHit{"pdf", end, Confidence::Low, carve_note::kEndUnconfirmed}; break;
          }
          return true;
        }
        remembered = end;
      }
      return false;
    });
    if (final_end) return final_end;
    if (remembered) return CarveHit{"pdf", *remembered, Confidence::Medium};
    return std::nullopt;
  });
}

}  // namespace zelto
