#pragma once
// Raw text search of a whole source: every place where one of the examiner's
// terms occurs, as UTF-8 bytes and optionally as UTF-16 little-endian bytes,
// ASCII letters optionally matched without case. Partitions and file systems
// play no part; the source is read front to back in 8 MiB chunks, each chunk
// overlapping the next by more than the longest pattern, and every hit goes
// to the caller's sink in offset order. The search keeps no results.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "source/byte_source.hpp"
#include "types/record.hpp"

namespace zelto {

// The search request. Terms are used exactly as received (not trimmed); an
// empty one is skipped.
struct SearchOpts {
  std::vector<std::string> terms;
  uint64_t max_hits = 20000;
  bool ignore_case = true;
  bool utf16 = true;
  bool operator==(const SearchOpts&) const = default;
};

// terms is required; the rest take the defaults above.
template <>
struct Record<SearchOpts> {
  static constexpr std::string_view expecting = "struct SearchOpts";
  static constexpr auto fields = std::tuple{
      field("terms", &SearchOpts::terms),
      field("max_hits", &SearchOpts::max_hits).or_default([] { return uint64_t{20000}; }),
      field("ignore_case", &SearchOpts::ignore_case).or_default([] { return true; }),
      field("utf16", &SearchOpts::utf16).or_default([] { return true; }),
  };
};

// Decodes the request (other keys are ignored); a value that does not decode
// throws CoreError::json.
SearchOpts search_opts_from_value(const nlohmann::json& value);

enum class SearchEncoding : uint8_t { Utf8, Utf16 };
// "UTF-8" or "UTF-16".
const char* search_encoding_label(SearchEncoding encoding);

// The chunk step; each chunk reads the longest pattern plus 96 bytes more.
inline constexpr uint64_t kSearchChunk = 8ull << 20;
// Bytes of context on each side of a match.
inline constexpr size_t kSearchContextMargin = 48;

// One pattern sought: a term in one encoding.
struct TermFinder {
  size_t term = 0;  // position of the term in SearchOpts::terms
  SearchEncoding encoding = SearchEncoding::Utf8;
  std::string pattern;  // the bytes sought; never empty
  // The second byte the fast filter compares besides the first: the last
  // one, or the one before it when the last is a zero byte (UTF-16 text of
  // Latin letters ends in zero bytes, and disks hold many).
  size_t probe = 0;
};

// Appends a finder for `pattern` unless it is empty.
void build_term_finder(std::vector<TermFinder>& finders, size_t term, SearchEncoding encoding, std::string pattern);

// The finders of a request, in order: term 1 UTF-8, term 1 UTF-16 (when
// asked), term 2 UTF-8, ... With ignore_case the pattern is the term
// lower-cased by the full Unicode mapping (ÁGUA becomes água).
std::vector<TermFinder> term_finders(const SearchOpts& opts);

// One hit as the sink receives it.
struct SearchHit {
  uint64_t offset = 0;  // of the match's first byte in the source
  size_t term = 0;      // position of the term in SearchOpts::terms
  SearchEncoding encoding = SearchEncoding::Utf8;
  std::string context;  // readable text around the match
};

// A match inside a chunk: its position and the index of its finder.
struct ChunkMatch {
  size_t pos;
  uint32_t finder;
  bool operator==(const ChunkMatch&) const = default;
};

// Appends every start s in [from, to) where the finder's pattern lies whole
// inside `hay` (overlapping matches included), in ascending order.
void find_matches(std::span<const uint8_t> hay, size_t from, size_t to, const TermFinder& finder, uint32_t index,
                  std::vector<ChunkMatch>& out);

// Copies `n` bytes with ASCII A-Z turned into a-z; nothing else changes.
void fold_ascii(const uint8_t* in, uint8_t* out, size_t n);

// The readable context of a match of `length` bytes at `pos` of the chunk:
// up to 48 bytes on each side, within the chunk only; decoded as UTF-8 or, for
// UTF-16, from an even position as little-endian units (unpaired surrogates
// and ill-formed UTF-8 as U+FFFD); control characters (below U+0020 and
// U+007F to U+009F) shown as U+00B7.
std::string hit_context(std::span<const uint8_t> chunk, size_t pos, size_t length, SearchEncoding encoding);

// What the search did.
struct SearchSummary {
  uint64_t hits = 0;  // delivered to the sink
  // Bytes that could not be read and were searched as zeros, the first of
  // them and the number of separate stretches they form.
  uint64_t unreadable_bytes = 0;
  uint64_t first_unreadable = 0;
  uint64_t unreadable_stretches = 0;
};

using SearchStop = std::function<bool()>;
using SearchProgress = std::function<void(uint64_t done, uint64_t total)>;
using SearchSink = std::function<bool(const SearchHit& hit)>;

// Searches the whole source. Never fails on the source's account: what cannot
// be read is searched as zeros and counted in the summary. Ends at the end of
// the source, on a stop (asked before each chunk), when the sink answers
// false, or after max_hits hits (at least one is delivered even for 0).
// Progress comes after each chunk and once more, (total, total), at the end;
// a request without any finder reports nothing.
SearchSummary search_source(const ByteSource& source, const SearchOpts& opts, const SearchStop& stop,
                            const SearchProgress& progress, const SearchSink& sink);

// The warning of a search that met unreadable stretches, or empty.
std::string unreadable_search_warning(const SearchSummary& summary);

}  // namespace zelto
