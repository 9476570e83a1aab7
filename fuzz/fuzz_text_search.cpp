// Arbitrary terms and disk bytes into the raw text search. The first byte
// holds the options (ignore case, UTF-16, a hit limit), the second the
// number of terms, then each term as a length byte and its bytes; the rest is
// the source. Every hit must be one that a plain search over the bytes finds,
// in the same order, and every context well-formed UTF-8 without control
// characters. Hostile terms (ill-formed UTF-8, lone bytes, long ones) and
// dense matches are the point.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.hpp"
#include "search/text_search.hpp"
#include "text/utf8.hpp"

namespace fuzz_text_search_local {

using zelto::fuzz::check;

struct Want {
  uint64_t offset;
  size_t finder;
};

// Every occurrence of every finder by a plain loop, in the search's order.
std::vector<Want> plain(const std::vector<zelto::TermFinder>& finders, const std::vector<uint8_t>& hay,
                        bool ignore_case) {
  std::vector<uint8_t> folded = hay;
  if (ignore_case)
    for (auto& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
  std::vector<Want> out;
  for (size_t f = 0; f < finders.size(); ++f) {
    const std::string& p = finders[f].pattern;
    for (size_t s = 0; s + p.size() <= folded.size(); ++s)
      if (std::memcmp(p.data(), folded.data() + s, p.size()) == 0) out.push_back({s, f});
  }
  std::stable_sort(out.begin(), out.end(), [](const Want& a, const Want& b) {
    return std::tie(a.offset, a.finder) < std::tie(b.offset, b.finder);
  });
  return out;
}

ZELTO_FUZZ_TARGET(fuzz_text_search) {
  if (size < 2) return 0;
  zelto::SearchOpts opts;
  opts.ignore_case = data[0] & 1;
  opts.utf16 = data[0] & 2;
  opts.max_hits = data[0] >> 2;  // 0 to 63; 0 still gives one
  size_t at = 2;
  for (unsigned t = 0; t < data[1] % 5 && at < size; ++t) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    opts.terms.emplace_back(reinterpret_cast<const char*>(data + at + 1), len);
    at += 1 + len;
  }
  const std::vector<uint8_t> hay(data + std::min(at, size), data + size);
  zelto::MemorySource src(hay);

  const auto finders = zelto::term_finders(opts);
  const std::vector<Want> want = plain(finders, hay, opts.ignore_case);
  std::vector<zelto::SearchHit> got;
  uint64_t last_done = 0;
  const auto summary = zelto::search_source(
      src, opts, [] { return false; },
      [&](uint64_t done, uint64_t total) {
        check(total == hay.size() && done <= total && done >= last_done);
        last_done = done;
      },
      [&](const zelto::SearchHit& h) {
        got.push_back(h);
        return true;
      });
  check(summary.hits == got.size() && summary.unreadable_bytes == 0);
  const size_t expect = want.empty() ? 0 : std::min<size_t>(want.size(), std::max<uint64_t>(opts.max_hits, 1));
  check(got.size() == expect);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& f = finders[want[i].finder];
    check(got[i].offset == want[i].offset && got[i].term == f.term && got[i].encoding == f.encoding);
    const std::string& c = got[i].context;
    check(zelto::is_valid_utf8(c));
    for (size_t k = 0; k < c.size(); ++k) {
      const auto b = static_cast<uint8_t>(c[k]);
      check(b >= 0x20 && b != 0x7F);
      if (b == 0xC2 && k + 1 < c.size()) check(static_cast<uint8_t>(c[k + 1]) > 0x9F);
    }
    check(c.size() <= 4 * (f.pattern.size() + 2 * zelto::kSearchContextMargin));
  }
  return 0;
}

}  // namespace fuzz_text_search_local
