// PDF: the file ends after an "%%EOF" line that nothing of the same file
// follows. An incremental update appends new objects ("12 0 obj") or a whole
// new revision ("%PDF") after an earlier "%%EOF", and a linearized file has an
// "%%EOF" before its remaining objects, so such an end is remembered and the
// search goes on. A bare digit is not enough: in carved space one byte in
// twenty-five is a digit, and going on from there swallows whatever lies up
// to some other file's "%%EOF".

#include <array>

#include "formats/carve_read.hpp"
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
          final_end = CarveHit{"pdf", end, Confidence::High};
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
