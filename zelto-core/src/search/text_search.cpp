/*
 * Searches a byte source for several terms at once and hands each hit, with the text around it, to
 * a sink. term_finders turns the terms into byte patterns; search_source reads overlapping chunks,
 * folds ASCII case if asked, and runs the finders over one block at a time through find_matches.
 * There the vector loops take whole strides and the scalar loop finishes the rest, so the matches
 * do not depend on the processor. Bytes that fail to read are searched as zeros and tallied for
 * the warning text.
 */
#include "search/text_search.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZELTO_SEARCH_X86 1
#endif

#include "error/core_error.hpp"
#include "text/lower.hpp"
#include "text/utf8.hpp"
#include "types/codec.hpp"

namespace zelto {

SearchOpts search_opts_from_value(const nlohmann::json& value) { return decode_value<SearchOpts>(value); }

const char* search_encoding_label(SearchEncoding encoding) {
  return encoding == SearchEncoding::Utf16 ? "UTF-16" : "UTF-8";
}

void build_term_finder(std::vector<TermFinder>& finders, size_t term, SearchEncoding encoding, std::string pattern) {
  if (pattern.empty()) return;
  TermFinder f;
  f.term = term;
  f.encoding = encoding;
  f.probe = pattern.size() - 1;
  // The probe is the last byte, compared along with the first to reject starts early. ASCII text
  // in UTF-16 ends in a zero byte, which tells little, so the probe steps back: 61 00 62 00 moves
  // it from 3 to 2 and tests 62. A two-byte pattern keeps probe 1, as stepping back would test the
  // first byte twice.
  if (f.probe >= 2 && pattern[f.probe] == '\0') --f.probe;
  f.pattern = std::move(pattern);
  finders.push_back(std::move(f));
}

namespace {

// UTF-16 little-endian units of UTF-8 text; ill-formed bytes as U+FFFD.
std::string utf16le_of(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    i += c.len;
    const uint32_t cp = c.cp;
    if (cp >= 0x10000) {
      // Code points past 0xFFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
      // upper bits give D83D and lower ten bits DE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

std::vector<TermFinder> term_finders(const SearchOpts& opts) {
  std::vector<TermFinder> finders;
  for (size_t t = 0; t < opts.terms.size(); ++t) {
    const std::string& term = opts.terms[t];
    if (term.empty()) continue;
    // With ignore_case the searched bytes hold no A to Z after folding, so a capital left in the
    // pattern would never match.
    std::string text = opts.ignore_case ? unicode_lower(term) : term;
    if (opts.utf16) {
      // Built before `text` is moved into the UTF-8 finder. Both finders carry the same term
      // index, so a hit in either encoding leads back to the same term.
      std::string units = utf16le_of(text);
      build_term_finder(finders, t, SearchEncoding::Utf8, std::move(text));
      build_term_finder(finders, t, SearchEncoding::Utf16, std::move(units));
    } else {
      build_term_finder(finders, t, SearchEncoding::Utf8, std::move(text));
    }
  }
  return finders;
}

namespace {

// The scalar tail of the matcher, and the whole of it where no vector unit is
// known.
void find_scalar(const uint8_t* hay, size_t i, size_t to, const TermFinder& f, uint32_t index,
                 std::vector<ChunkMatch>& out) {
  const auto* pat = reinterpret_cast<const uint8_t*>(f.pattern.data());
  const size_t len = f.pattern.size();
  const size_t k = f.probe;
  for (; i < to; ++i)
    if (hay[i] == pat[0] && hay[i + k] == pat[k] && std::memcmp(hay + i, pat, len) == 0) out.push_back({i, index});
}

#ifdef ZELTO_SEARCH_X86
// Compares the pattern's first byte and its probe byte at 16 (or 32) starts at
// once; only starts where both agree are compared whole. On text that is not
// the term this looks at each byte about twice and branches rarely.
inline void check_mask(uint32_t mask, const uint8_t* hay, size_t base, const uint8_t* pat, size_t len, uint32_t index,
                       std::vector<ChunkMatch>& out) {
  while (mask) {
    const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
    if (std::memcmp(hay + base + bit, pat, len) == 0) out.push_back({base + bit, index});
    // Clears the lowest set bit, so candidates are visited in rising order and the loop runs once
    // for each.
    mask &= mask - 1;
  }
}

// Returns the first start it did not examine. Fewer than 16 starts are then left, and find_scalar
// goes on from there.
size_t find_sse2(const uint8_t* hay, size_t i, size_t to, const TermFinder& f, uint32_t index,
                 std::vector<ChunkMatch>& out) {
  const auto* pat = reinterpret_cast<const uint8_t*>(f.pattern.data());
  const size_t len = f.pattern.size();
  const size_t k = f.probe;
  const __m128i first = _mm_set1_epi8(static_cast<char>(pat[0]));
  const __m128i probe = _mm_set1_epi8(static_cast<char>(pat[k]));
  for (; i + 16 <= to; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k));
    const auto mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, probe))));
    if (mask) check_mask(mask, hay, i, pat, len, index, out);
  }
  return i;
}

// The attribute allows AVX2 instructions in this function alone, so it may be called only after
// have_avx2() says yes. It takes 64 starts a turn and leaves the remainder to find_sse2.
__attribute__((target("avx2"))) size_t find_avx2(const uint8_t* hay, size_t i, size_t to, const TermFinder& f,
                                                  uint32_t index, std::vector<ChunkMatch>& out) {
  const auto* pat = reinterpret_cast<const uint8_t*>(f.pattern.data());
  const size_t len = f.pattern.size();
  const size_t k = f.probe;
  const __m256i first = _mm256_set1_epi8(static_cast<char>(pat[0]));
  const __m256i probe = _mm256_set1_epi8(static_cast<char>(pat[k]));
  for (; i + 64 <= to; i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + k));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + 32 + k));
    const __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, first), _mm256_cmpeq_epi8(b0, probe));
    const __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, first), _mm256_cmpeq_epi8(b1, probe));
    // One branch covers both halves: testz is true when no bit is set in either mask, so 64 starts
    // without a candidate are passed over together.
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
    check_mask(static_cast<uint32_t>(_mm256_movemask_epi8(m0)), hay, i, pat, len, index, out);
    check_mask(static_cast<uint32_t>(_mm256_movemask_epi8(m1)), hay, i + 32, pat, len, index, out);
  }
  return i;
}

bool have_avx2() {
  // The static keeps the processor query to a single run, as this is asked on each call of
  // find_matches and fold_ascii.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

__attribute__((target("avx2"))) size_t fold_avx2(const uint8_t* in, uint8_t* out, size_t n) {
  // Adding 63 wraps 'A' (65) to -128 and takes 'Z' (90) to -103, both below the bound of -102. '['
  // lands on -102 and '@' on 127, so exactly the 26 capitals pass and get bit 0x20.
  const __m256i shift = _mm256_set1_epi8(static_cast<char>(128 - 'A'));
  const __m256i bound = _mm256_set1_epi8(static_cast<char>(-128 + 26));
  const __m256i bit = _mm256_set1_epi8(0x20);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // v - 'A' below 26, as a signed compare after moving 'A' to -128.
    const __m256i upper = _mm256_cmpgt_epi8(bound, _mm256_add_epi8(v, shift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(v, _mm256_and_si256(upper, bit)));
  }
  return i;
}

size_t fold_sse2(const uint8_t* in, uint8_t* out, size_t n) {
  const __m128i shift = _mm_set1_epi8(static_cast<char>(128 - 'A'));
  const __m128i bound = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i bit = _mm_set1_epi8(0x20);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i upper = _mm_cmpgt_epi8(bound, _mm_add_epi8(v, shift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
  }
  return i;
}
#endif

}  // namespace

// Appends matches in rising order, with positions counted from the start of `hay`. `from` and `to`
// bound only where a match starts; it may run past `to`, so neighbouring blocks neither lose nor
// repeat a match on their border.
void find_matches(std::span<const uint8_t> hay, size_t from, size_t to, const TermFinder& finder, uint32_t index,
                  std::vector<ChunkMatch>& out) {
  const size_t len = finder.pattern.size();
  // Guards the subtraction below, which would wrap for a pattern longer than the bytes. With 100
  // bytes and a pattern of 5 the last start is 95, so `to` is capped at 96.
  if (len == 0 || hay.size() < len) return;
  // Starts past here would run off the bytes.
  to = std::min(to, hay.size() - len + 1);
  if (from >= to) return;
  size_t i = from;
#ifdef ZELTO_SEARCH_X86
  // Every vector load at start s reads [s, s + 16) and [s + probe, s + probe
  // + 16), both inside the bytes because s + 15 < to <= size - len + 1.
  if (have_avx2()) i = find_avx2(hay.data(), i, to, finder, index, out);
  i = find_sse2(hay.data(), i, to, finder, index, out);
#endif
  find_scalar(hay.data(), i, to, finder, index, out);
}

void fold_ascii(const uint8_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
#ifdef ZELTO_SEARCH_X86
  if (have_avx2()) i = fold_avx2(in, out, n);
  // The count is relative to the shifted pointers, so it is added; the finders above instead
  // return an absolute start.
  i += fold_sse2(in + i, out + i, n - i);
#endif
  for (; i < n; ++i) {
    const uint8_t c = in[i];
    out[i] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  }
}

namespace {

// Well-formed UTF-8 with every control character shown as U+00B7: C0 controls
// and DEL are single bytes, C1 controls are C2 80 to C2 9F.
std::string clean_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += "\xC2\xB7";
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
      // In well-formed text the byte after C2 is at least 80, so the upper bound alone decides: C2
      // 85 is replaced, C2 A9 is kept. The second byte is skipped, or it would be left as a stray
      // continuation byte.
      out += "\xC2\xB7";
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string hit_context(std::span<const uint8_t> chunk, size_t pos, size_t length, SearchEncoding encoding) {
  if (pos > chunk.size()) return {};
  const size_t left = std::min(pos, kSearchContextMargin);
  // The length is clamped before the sum, so an oversized one cannot overflow it.
  const size_t end = std::min(chunk.size(), pos + std::min(length, chunk.size()) + kSearchContextMargin);
  if (encoding == SearchEncoding::Utf16) {
    // Units are decoded in step with the match, so that a hit at an odd
    // offset still reads as its term; an even left side keeps the step.
    const size_t from = pos - (left & ~size_t{1});
    // The length is made even as well, so no half unit is left at the end.
    return clean_controls(utf16le_lossy(chunk.subspan(from, (end - from) & ~size_t{1}), false));
  }
  // The cut may fall inside a multi-byte character at either side, hence the lossy conversion.
  const size_t from = pos - left;
  return clean_controls(utf8_lossy(std::string_view(reinterpret_cast<const char*>(chunk.data()) + from, end - from)));
}

namespace {

// Matches are gathered and handed out per block of a chunk, so the folded
// bytes a block needs are still in the cache when every finder runs over
// them, and the matches waiting for delivery stay few.
constexpr size_t kBlock = 128u << 10;

// Adds unreadable ranges to the summary, joining one that begins where the last ended. Ranges must
// come in rising order: (100, 50) then (150, 20) make one stretch of 70 bytes, and (200, 10) opens
// a second.
struct Unreadable {
  SearchSummary& summary;
  uint64_t last_end = 0;
  void add(uint64_t at, uint64_t bytes) {
    if (bytes == 0) return;
    if (summary.unreadable_stretches == 0) summary.first_unreadable = at;
    if (summary.unreadable_stretches == 0 || at != last_end) ++summary.unreadable_stretches;
    summary.unreadable_bytes += bytes;
    last_end = at + bytes;
  }
};

}  // namespace

// `stop` is asked once per chunk, while the sink can end the search at any hit by returning false.
// With no usable term it returns at once, without a progress call.
SearchSummary search_source(const ByteSource& source, const SearchOpts& opts, const SearchStop& stop,
                            const SearchProgress& progress, const SearchSink& sink) {
  SearchSummary summary;
  const std::vector<TermFinder> finders = term_finders(opts);
  if (finders.empty()) return summary;
  const uint64_t total = source.size();
  if (total == 0) {
    progress(0, 0);
    return summary;
  }
  size_t longest = 0;
  for (const TermFinder& f : finders) longest = std::max(longest, f.pattern.size());
  // A chunk with its overlap; a source smaller than that needs only its size.
  const size_t buffer_size = static_cast<size_t>(std::min<uint64_t>(longest + kSearchChunk + 96, total));
  std::vector<uint8_t> buffer(buffer_size);
  std::vector<uint8_t> folded(opts.ignore_case ? buffer_size : 0);
  std::vector<ChunkMatch> matches;
  Unreadable unreadable{summary};

  bool ended = false;
  for (uint64_t start = 0; start < total && !ended;) {
    if (stop()) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_size, total - start));
    size_t got = 0;
    bool failed = false;
    // A read may give fewer bytes than asked, so it is repeated until the chunk is full, the
    // source gives nothing more, or it throws.
    while (got < want) {
      size_t n = 0;
      try {
        n = source.read_at(start + got, std::span(buffer.data() + got, want - got));
      } catch (const CoreError&) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += std::min(n, want - got);
    }
    if (failed) {
      // The rest is searched as zeros. Only the part before the next chunk's
      // start counts here: the next chunk reads the overlap again.
      std::memset(buffer.data() + got, 0, want - got);
      const size_t counted_end = std::min<size_t>(want, kSearchChunk);
      if (got < counted_end) unreadable.add(start + got, counted_end - got);
      // The chunk now counts as full, so the bytes read before the failure are searched and the
      // loop moves on instead of ending.
      got = want;
    }
    if (got == 0) break;
    const std::span<const uint8_t> chunk(buffer.data(), got);
    // Only starts in the first kSearchChunk bytes belong to this chunk. The overlap behind them
    // lets a match run on, and its own starts are left to the next chunk, so no hit is reported
    // twice.
    const size_t limit = std::min<size_t>(got, kSearchChunk);
    size_t folded_to = 0;
    for (size_t block = 0; block < limit && !ended; block += kBlock) {
      const size_t block_end = std::min(limit, block + kBlock);
      std::span<const uint8_t> hay = chunk;
      if (opts.ignore_case) {
        // A match may start on the block's last byte, so folding runs `longest` bytes further.
        // With a longest pattern of 10, the first block folds up to 131082 and the second
        // continues there, folding no byte twice.
        const size_t need = std::min(got, block_end + longest);
        if (need > folded_to) {
          fold_ascii(buffer.data() + folded_to, folded.data() + folded_to, need - folded_to);
          folded_to = need;
        }
        // Bytes past folded_to may be left over from an earlier chunk. The finders do not reach
        // them, since starts stay below block_end and no pattern is longer than `longest`.
        hay = std::span<const uint8_t>(folded.data(), got);
      }
      matches.clear();
      for (size_t f = 0; f < finders.size(); ++f)
        find_matches(hay, block, block_end, finders[f], static_cast<uint32_t>(f), matches);
      // One finder already yields rising positions. Several append their lists one after another,
      // so they are merged by position, with the finder index settling ties.
      if (finders.size() > 1)
        std::sort(matches.begin(), matches.end(), [](const ChunkMatch& a, const ChunkMatch& b) {
          return a.pos != b.pos ? a.pos < b.pos : a.finder < b.finder;
        });
      for (const ChunkMatch& m : matches) {
        const TermFinder& f = finders[m.finder];
        ++summary.hits;
        // The context comes from the unfolded chunk, so it shows the original case; folding keeps
        // lengths, so the positions agree.
        SearchHit hit{start + m.pos, f.term, f.encoding, hit_context(chunk, m.pos, f.pattern.size(), f.encoding)};
        // The hit is counted before the sink sees it, so a refused one is still in summary.hits.
        if (!sink(hit) || summary.hits >= opts.max_hits) {
          ended = true;
          break;
        }
      }
    }
    if (ended) break;
    // At most kSearchChunk bytes remain, so all their starts have been tried and another chunk
    // would only repeat the tail.
    const bool last = total - start <= kSearchChunk;
    progress(last ? total : start + kSearchChunk, total);
    if (last) break;
    start += kSearchChunk;
  }
  // Reached after a stop, a refused hit or an early end too, so progress closes at the full size
  // even when part was not searched.
  progress(total, total);
  return summary;
}

std::string unreadable_search_warning(const SearchSummary& s) {
  // An empty text means that there is nothing to warn about.
  if (s.unreadable_bytes == 0) return {};
  const std::string bytes = std::to_string(s.unreadable_bytes);
  const std::string first = std::to_string(s.first_unreadable);
  if (s.unreadable_stretches == 1)
    return "Um trecho do disco não pôde ser lido (" + bytes + " bytes a partir da posição " + first +
           ") e foi pesquisado como zeros; textos gravados nele podem não aparecer.";
  return std::to_string(s.unreadable_stretches) + " trechos do disco não puderam ser lidos (" + bytes +
         " bytes ao todo, o primeiro na posição " + first +
         ") e foram pesquisados como zeros; textos gravados neles podem não aparecer.";
}

}  // namespace zelto
