// The raw text search: hits against independent oracles (a Python
// re-computation of every occurrence, grep for terms that cannot overlap
// themselves), the chunk seams, contexts, limits, stops and failing reads.

#include "search/text_search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <sstream>

#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// What one search handed back over its three channels: the hits, the (done, total) progress
// reports and the final summary. The first two are in order of delivery, so the tests can check
// order as well as content.
struct Got {
  std::vector<SearchHit> hits;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  SearchSummary summary;
};

// Collects everything search_source reports. The sink takes every hit, so a run ends only at the
// end of the source, at max_hits or when stop says so; a sink that refuses has to be tested with
// search_source directly.
Got run_search(const ByteSource& src, const SearchOpts& opts, std::function<bool()> stop = [] { return false; }) {
  Got g;
  g.summary = search_source(
      src, opts, stop, [&g](uint64_t d, uint64_t t) { g.progress.emplace_back(d, t); },
      [&g](const SearchHit& h) {
        g.hits.push_back(h);
        return true;
      });
  return g;
}

// The default limit of 2^30 hits is far above what these images hold, so it cuts nothing off
// unless a test sets its own. The fields of SearchOpts are filled by position, in a different
// order from the parameters here.
SearchOpts opts_of(std::vector<std::string> terms, bool ignore_case, bool utf16, uint64_t max_hits = 1u << 30) {
  return SearchOpts{std::move(terms), max_hits, ignore_case, utf16};
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Overwrites bytes in place and never grows the image, so at + what.size() must stay within it.
// The length comes from the view, so UTF-16 text with its zero bytes is copied whole.
void plant(Bytes& img, uint64_t at, std::string_view what) {
  std::copy(what.begin(), what.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
}

// (offset, term, encoding label) of each hit, in delivery order.
Json hit_keys(const std::vector<SearchHit>& hits, const std::vector<std::string>& terms) {
  // The rows have the same shape as the oracle's answers, [offset, term, label], so the two lists
  // compare directly, order included. h.term indexes the caller's full term list, empty terms
  // counted.
  Json out = Json::array();
  for (const auto& h : hits) out.push_back(Json::array({h.offset, terms[h.term], search_encoding_label(h.encoding)}));
  return out;
}

// Every occurrence, overlapping ones included, of every finder, ordered by
// offset and then by finder; written independently in Python.
constexpr const char* kOracle = R"PY(
import json, sys
data = open(sys.argv[1], 'rb').read()
answers = []
for req in json.load(open(sys.argv[2])):
    hay = data.lower() if req['ignore_case'] else data  # bytes.lower: ASCII only
    finders = []
    for t in req['terms']:
        if not t:
            continue
        text = t.lower() if req['ignore_case'] else t
        finders.append((t, 'UTF-8', text.encode('utf-8')))
        if req['utf16']:
            finders.append((t, 'UTF-16', text.encode('utf-16-le')))
    hits = []
    for i, (t, label, pat) in enumerate(finders):
        at = hay.find(pat)
        while at >= 0:
            hits.append((at, i, t, label))
            at = hay.find(pat, at + 1)
    hits.sort(key=lambda h: (h[0], h[1]))
    answers.append([[h[0], h[2], h[3]] for h in hits])
print(json.dumps(answers))
)PY";

// An encoder independent of the searched code. Naming UTF-16LE rather than UTF-16 keeps iconv from
// writing a byte order mark, which would become part of the pattern. Passing the text in a file
// avoids shell quoting; each call overwrites that file.
std::string utf16le_by_iconv(const test::TempDir& dir, const std::string& text) {
  test::write_text(dir / "term.txt", text);
  return test::run("iconv -f UTF-8 -t UTF-16LE '" + (dir / "term.txt").string() + "'");
}

// grep's options and pattern file, run over the image; exit status 1 (no
// match) is an answer too.
std::string grep(const std::string& flags, const std::filesystem::path& patterns, const std::string& image) {
  // The patterns go in a file because UTF-16 ones hold zero bytes, which a command line argument
  // cannot carry. The closing test turns exit status 1 into success, while 2 and above, a real
  // grep error, still fails. The image path must come already quoted.
  return test::run(flags + " -f '" + patterns.string() + "' " + image + "; [ $? -le 1 ]");
}

// The offsets grep -ob prints, one match a line ("offset:match").
std::vector<uint64_t> grep_offsets(const std::string& output) {
  std::vector<uint64_t> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) out.push_back(std::stoull(line.substr(0, line.find(':'))));
  return out;
}

// Keeps delivery order, which for one finder is ascending offset, the order in which grep prints
// its matches.
std::vector<uint64_t> offsets_of(const std::vector<SearchHit>& hits, size_t term, SearchEncoding enc) {
  std::vector<uint64_t> out;
  for (const auto& h : hits)
    if (h.term == term && h.encoding == enc) out.push_back(h.offset);
  return out;
}

// Searches one image under all four option pairs and compares the full hit list with the Python
// oracle, then the hits of two terms with grep. The whole list is compared because random bytes
// also match by chance, so the planted places alone would not be the right answer.
TEST(TextSearch, HitsEqualPythonAndGrepOnAPlantedImage) {
  test::require_tool("python3");
  test::require_tool("iconv");
  test::require_tool("grep");
  test::TempDir dir;
  const std::vector<std::string> terms = {"Fatura", "aa", "ÁGUA"};
  // One full 8 MiB chunk and a second of 1 MiB. If the bytes are evenly spread, a two-byte term
  // such as "aa" turns up by chance about 9437184 / 65536 = 144 times, and more often with case
  // ignored.
  Bytes img = test::random_bytes(9u << 20, 33);
  const uint64_t seam = kSearchChunk - 3;  // across the 8 MiB boundary
  plant(img, seam, "Fatura");
  plant(img, 1000, "FATURA");
  plant(img, 5000, "fAtUrA");
  // Three overlapping hits of "aa", at 9000, 9001 and 9002.
  plant(img, 9000, "aaaa");
  // With case ignored the term becomes "água", but on disk only ASCII letters are folded: the
  // places at 21000 and 22000 match and the one at 20000, with its capital accent, does not. With
  // case kept only the one at 20000 matches.
  plant(img, 20000, "ÁGUA");
  plant(img, 21000, "água");
  plant(img, 22000, "áGUA");
  const std::string f16 = utf16le_by_iconv(dir, "Fatura");
  const std::string up16 = utf16le_by_iconv(dir, "FATURA");
  const std::string agua16 = utf16le_by_iconv(dir, "água");
  plant(img, 30000, f16);
  plant(img, 30101, up16);  // at an odd offset
  plant(img, kSearchChunk + 777, agua16);
  plant(img, (9u << 20) - 6, "Fatura");  // the last bytes of the source
  test::write_file(dir / "img", img);
  MemorySource src(img);

  struct Case {
    bool ignore_case, utf16;
  };
  const Case cases[] = {{true, true}, {false, false}, {true, false}, {false, true}};
  // One run of the oracle answers every case (the interpreter is slow to start).
  Json requests = Json::array();
  // The answers come back in the order of the requests, so answers[k] below belongs to cases[k].
  for (Case c : cases) requests.push_back(Json{{"terms", terms}, {"ignore_case", c.ignore_case}, {"utf16", c.utf16}});
  test::write_text(dir / "req.json", requests.dump());
  test::write_text(dir / "oracle.py", kOracle);
  const Json answers = Json::parse(test::run("python3 '" + (dir / "oracle.py").string() + "' '" +
                                             (dir / "img").string() + "' '" + (dir / "req.json").string() + "'"));
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case c = cases[k];
    SCOPED_TRACE(testing::Message() << "ignore_case " << c.ignore_case << " utf16 " << c.utf16);
    const SearchOpts opts = opts_of(terms, c.ignore_case, c.utf16);
    const Json& expected = answers[k];
    const Got got = run_search(src, opts);
    EXPECT_EQ(hit_keys(got.hits, terms), expected);
    // The planted places are among them, the seam once.
    const Json seam_hit = Json::array({seam, "Fatura", "UTF-8"});
    // A hit across the seam could be reported by both chunks or by neither. The count is taken on
    // the oracle's list, which the comparison above has already held equal to the search's.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), seam_hit), 1);
    EXPECT_EQ(got.progress.back(), std::make_pair(uint64_t{9u << 20}, uint64_t{9u << 20}));

    // grep, for the terms that cannot overlap themselves.
    const std::string img_path = "'" + (dir / "img").string() + "'";
    // Terms 0 and 2 only: after a match grep goes on behind it, so in "aaaa" it would print two
    // matches of "aa" where the search reports three.
    for (size_t t : {size_t{0}, size_t{2}}) {
      // The term is lowered by hand, accent included, because grep -i in the C locale folds ASCII
      // only. That gives grep the same rule as the search: "água" finds "áGUA" but not "ÁGUA".
      const std::string sought = c.ignore_case ? (t == 0 ? "fatura" : "água") : terms[t];
      test::write_text(dir / "pat8", sought);
      test::write_text(dir / "pat16", utf16le_by_iconv(dir, sought));
      const std::string flags = c.ignore_case ? "LC_ALL=C grep -obaiF" : "grep -obaF";
      EXPECT_EQ(offsets_of(got.hits, t, SearchEncoding::Utf8),
                grep_offsets(grep(flags, dir / "pat8", img_path)))
          << terms[t];
      if (c.utf16)
        EXPECT_EQ(offsets_of(got.hits, t, SearchEncoding::Utf16),
                  grep_offsets(grep(flags, dir / "pat16", img_path)))
            << terms[t];
    }
  }
}

// Two usable terms in two encodings make four finders, grouped by term with UTF-8 first. Each
// keeps its term's index in the caller's list, so the skipped empty term leaves 1 and 2, not 0 and
// 1.
TEST(TextSearch, FindersSkipEmptyTermsAndKeepBlankOnes) {
  const auto finders = term_finders(opts_of({"", "abc", "   "}, true, true));
  ASSERT_EQ(finders.size(), 4u);
  EXPECT_EQ(finders[0].term, 1u);
  EXPECT_EQ(finders[0].pattern, "abc");
  EXPECT_EQ(finders[1].pattern, std::string("a\0b\0c\0", 6));
  EXPECT_EQ(finders[1].encoding, SearchEncoding::Utf16);
  EXPECT_EQ(finders[2].pattern, "   ");
  EXPECT_EQ(finders[3].term, 2u);

  // Only an empty term: no finder, no progress, no hit.
  MemorySource src(bytes_of("anything"));
  const Got got = run_search(src, opts_of({""}, true, true));
  EXPECT_TRUE(got.hits.empty());
  EXPECT_TRUE(got.progress.empty());
  // An empty source: one progress report (0, 0).
  MemorySource empty(Bytes{});
  EXPECT_EQ(run_search(empty, opts_of({"a"}, true, true)).progress,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
}

TEST(TextSearch, EdgeCasesOfMatching) {
  struct Case {
    const char* name;
    std::string data;
    SearchOpts opts;
    Json hits;  // [offset, term, encoding]
  };
  // Strings with zero bytes are given an explicit length, since a plain literal would end at the
  // first one: "FATURA fatura " is 14 bytes and the UTF-16 word 12, hence 26. Offsets count bytes,
  // not characters: "ÁGUA " takes 6, so the second word is found at 6. With a limit of 2 the hits
  // come by offset, "ab" at 0 and "cd" at 3, although "cd" is the first term; "ab" at 6 is cut
  // off.
  const Case cases[] = {
      {"three spaces are sought as they are", "x   y    z", opts_of({"   "}, false, false),
       Json::parse(R"([[1,"   ","UTF-8"],[5,"   ","UTF-8"],[6,"   ","UTF-8"]])")},
      {"overlapping occurrences", "aaaa", opts_of({"aa"}, false, false),
       Json::parse(R"([[0,"aa","UTF-8"],[1,"aa","UTF-8"],[2,"aa","UTF-8"]])")},
      {"a then a zero byte: UTF-8 first, then UTF-16", std::string("xa\0y", 4), opts_of({"a"}, false, true),
       Json::parse(R"([[1,"a","UTF-8"],[1,"a","UTF-16"]])")},
      {"case ignored in both encodings", std::string("FATURA fatura F\0A\0T\0U\0R\0A\0", 26),
       opts_of({"Fatura"}, true, true),
       Json::parse(R"([[0,"Fatura","UTF-8"],[7,"Fatura","UTF-8"],[14,"Fatura","UTF-16"]])")},
      {"accents are lowered in the term, not on disk", "ÁGUA água", opts_of({"ÁGUA"}, true, false),
       Json::parse(R"([[6,"ÁGUA","UTF-8"]])")},
      {"case kept", "FATURA fatura Fatura", opts_of({"Fatura"}, false, false),
       Json::parse(R"([[14,"Fatura","UTF-8"]])")},
      {"max_hits 0 still delivers the first", "ab ab ab", opts_of({"ab"}, false, false, 0),
       Json::parse(R"([[0,"ab","UTF-8"]])")},
      {"max_hits 1", "ab ab ab", opts_of({"ab"}, false, false, 1), Json::parse(R"([[0,"ab","UTF-8"]])")},
      {"max_hits 2 counts across terms", "ab cd ab", opts_of({"cd", "ab"}, false, false, 2),
       Json::parse(R"([[0,"ab","UTF-8"],[3,"cd","UTF-8"]])")},
      {"a match that would run off the end is none", "xxab", opts_of({"abc"}, false, false), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(bytes_of(c.data));
    const Got got = run_search(src, c.opts);
    EXPECT_EQ(hit_keys(got.hits, c.opts.terms), c.hits);
    EXPECT_EQ(got.summary.hits, got.hits.size());
    // Holds for the rows cut short by max_hits too: an early end still reports the whole size as
    // done.
    EXPECT_EQ(got.progress.back(), std::make_pair(uint64_t{c.data.size()}, uint64_t{c.data.size()}));
  }
}

TEST(TextSearch, ASinkThatSaysNoEndsTheSearch) {
  MemorySource src(bytes_of("ab ab ab"));
  int calls = 0;
  // The sink accepts the first hit and refuses the second. The refused hit still counts in the
  // summary, and the third, at offset 6, is never delivered.
  const SearchSummary s =
      search_source(src, opts_of({"ab"}, false, false), [] { return false; }, [](uint64_t, uint64_t) {},
                    [&calls](const SearchHit&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.hits, 2u);
}

TEST(TextSearch, Contexts) {
  const std::string u16 = std::string("F\0a\0t\0u\0r\0a\0", 12);
  struct Case {
    const char* name;
    std::string data;
    SearchOpts opts;
    std::string context;  // of the first hit
  };
  const std::string long_left(60, 'L'), long_right(60, 'R');
  // Literals are split after a hex escape because F and a are hex digits and would be read as part
  // of it. In the UTF-16 rows the neighbours are decoded in pairs counted from the hit: "ab" is 61
  // 62, U+6261, and "cd" is U+6463. At the odd offset the leading Z has no partner and is left
  // out.
  const Case cases[] = {
      {"zero, line feed and U+0085 as middle dots", std::string("x\0\ny\xC2\x85" "Fatura", 12),
       opts_of({"Fatura"}, false, false), "x··y·Fatura"},
      {"a lone 0x85 as U+FFFD", "ab\x85" "Fatura\x7F", opts_of({"Fatura"}, false, false),
       "ab\xEF\xBF\xBD" "Fatura·"},
      {"48 bytes each side", long_left + "Fatura" + long_right, opts_of({"Fatura"}, false, false),
       std::string(48, 'L') + "Fatura" + std::string(48, 'R')},
      {"the raw bytes, not the folded ones", "xx FATURA yy", opts_of({"fatura"}, true, false), "xx FATURA yy"},
      {"UTF-16 at an even offset", "ab" + u16 + "cd", opts_of({"Fatura"}, false, true), "扡Fatura摣"},
      {"UTF-16 at an odd offset reads as its term", "Zab" + u16 + "cd", opts_of({"Fatura"}, false, true),
       "扡Fatura摣"},
      {"UTF-16 unpaired surrogate", std::string("\x00\xD8", 2) + u16, opts_of({"Fatura"}, false, true),
       "\xEF\xBF\xBD" "Fatura"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(bytes_of(c.data));
    const Got got = run_search(src, c.opts);
    ASSERT_FALSE(got.hits.empty());
    // With utf16 set both encodings are sought, so the first UTF-16 hit is picked rather than
    // whichever hit came first.
    const SearchHit& h = c.opts.utf16 ? *std::find_if(got.hits.begin(), got.hits.end(), [](const SearchHit& x) {
      return x.encoding == SearchEncoding::Utf16;
    })
                                      : got.hits.front();
    EXPECT_EQ(h.context, c.context);
  }
}

// The left context does not reach back into the previous chunk. The bytes before the boundary are
// all x, so a context that did would show 38 of them before the digits; the right side still gets
// its full 48 bytes.
TEST(TextSearch, AHitTenBytesIntoAChunkHasAContextFromTheChunkStart) {
  Bytes img(kSearchChunk + 4096, 'x');
  plant(img, kSearchChunk, "0123456789Fatura");
  MemorySource src(img);
  const Got got = run_search(src, opts_of({"Fatura"}, false, false));
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].offset, kSearchChunk + 10);
  EXPECT_EQ(got.hits[0].context, "0123456789Fatura" + std::string(48, 'x'));
}

TEST(TextSearch, AStopBeforeTheNextChunkEndsWithTotalProgress) {
  Bytes img(3 * kSearchChunk, 0);
  plant(img, 100, "Fatura");
  plant(img, kSearchChunk + 100, "Fatura");
  MemorySource src(img);
  int asked = 0;
  // Stop is asked before each chunk: the first answer lets chunk 0 through, the second ends the
  // search before chunk 1, so the text planted there is not found. The last report still jumps to
  // the total.
  const Got got = run_search(src, opts_of({"Fatura"}, true, true), [&asked] { return ++asked > 1; });
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].offset, 100u);
  const uint64_t total = img.size();
  EXPECT_EQ(got.progress,
            (std::vector<std::pair<uint64_t, uint64_t>>{{kSearchChunk, total}, {total, total}}));
}

TEST(TextSearch, UnreadableStretchesAreSearchedAsZerosAndCounted) {
  const size_t size = 2 * kSearchChunk + 5000;
  {
    SCOPED_TRACE("every read fails");
    Bytes img(size, 0);
    plant(img, 10, "Fatura");
    test::FaultySource src(img);
    // The failures run through all three chunks without a gap and so count as a single stretch,
    // not one per chunk.
    src.fail_range(0, size);
    const Got got = run_search(src, opts_of({"Fatura"}, true, true));
    EXPECT_TRUE(got.hits.empty());
    EXPECT_EQ(got.summary.unreadable_bytes, size);
    EXPECT_EQ(got.summary.unreadable_stretches, 1u);
    EXPECT_EQ(got.summary.first_unreadable, 0u);
    EXPECT_EQ(got.progress.back(), std::make_pair(uint64_t{size}, uint64_t{size}));
    EXPECT_EQ(unreadable_search_warning(got.summary),
              "Um trecho do disco não pôde ser lido (" + std::to_string(size) +
                  " bytes a partir da posição 0) e foi pesquisado como zeros; textos gravados nele podem não "
                  "aparecer.");
  }
  {
    SCOPED_TRACE("failures after short reads");
    Bytes img(size, 0);
    plant(img, 100, "Fatura");
    plant(img, 2 * kSearchChunk + 100, "Fatura");
    test::FaultySource src(img);
    // A failed read loses more than the bad bytes: the 512 bad ones cost the 608 from 8388000 to
    // the chunk's end, and the single bad one costs the last 1000. Chunk 1 reads whole between
    // them, which keeps the two stretches apart.
    src.cap_per_read(4000).fail_range(kSearchChunk - 512, 512).fail_range(2 * kSearchChunk + 4000, 1);
    const Got got = run_search(src, opts_of({"Fatura"}, false, false));
    // Chunk 0 fails at the read from 8388000 (a multiple of 4000): the rest
    // of its 8 MiB is zeros. Chunk 1 reads whole. The last chunk reads 4000
    // bytes, then fails: its hit at 100 is kept, its last 1000 bytes are zeros.
    ASSERT_EQ(got.hits.size(), 2u);
    EXPECT_EQ(got.hits[1].offset, 2 * kSearchChunk + 100);
    EXPECT_EQ(got.summary.first_unreadable, 8388000u);
    EXPECT_EQ(got.summary.unreadable_bytes, (kSearchChunk - 8388000) + 1000);
    EXPECT_EQ(got.summary.unreadable_stretches, 2u);
    // With more than one stretch the warning gives the total, 608 + 1000 = 1608 bytes, and only
    // the first position.
    EXPECT_EQ(unreadable_search_warning(got.summary),
              "2 trechos do disco não puderam ser lidos (1608 bytes ao todo, o primeiro na posição 8388000) e foram "
              "pesquisados como zeros; textos gravados neles podem não aparecer.");
  }
  EXPECT_EQ(unreadable_search_warning(SearchSummary{}), "");
}

// The vector matcher against a plain loop: every pattern length around the
// vector widths, every start and end of the range, a small alphabet so that
// matches are dense.
TEST(TextSearch, MatcherAgreesWithAPlainLoop) {
  std::mt19937 rng(7);
  Bytes hay(700);
  for (auto& b : hay) b = static_cast<uint8_t>("ab\0A"[rng() % 4]);
  for (size_t len = 1; len <= 70; ++len) {
    std::vector<TermFinder> finders;
    // The pattern is cut from the haystack itself, so it occurs at least once there, even at
    // lengths where a random one would hardly ever match.
    const size_t at = rng() % (hay.size() - len);
    build_term_finder(finders, 0, SearchEncoding::Utf8, std::string(hay.begin() + at, hay.begin() + at + len));
    for (size_t from : {size_t{0}, size_t{1}, size_t{17}, size_t{63}})
      for (size_t to : {hay.size(), hay.size() - 1, size_t{100}, size_t{129}}) {
        std::vector<ChunkMatch> got, want;
        // The range limits where a match starts, not where it ends: with to = 129 a 70-byte match
        // may start at 128 and run to 198. The 3 is a finder number that is only copied into each
        // match, so it need not be the finder's place in the vector.
        find_matches(hay, from, to, finders[0], 3, got);
        for (size_t s = from; s < to && s + len <= hay.size(); ++s)
          if (std::equal(hay.begin() + s, hay.begin() + s + len, finders[0].pattern.begin())) want.push_back({s, 3});
        ASSERT_EQ(got, want) << "len " << len << " from " << from << " to " << to;
      }
  }
}

TEST(TextSearch, FoldingChangesOnlyAsciiCapitals) {
  // 300 bytes counting up and wrapping at 256, so each byte value is still present after the
  // largest offset, 40, is skipped. The offsets shift the input against the vector width.
  Bytes in(300);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  for (size_t off : {size_t{0}, size_t{3}, size_t{40}}) {
    Bytes out(in.size() - off);
    fold_ascii(in.data() + off, out.data(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t c = in[off + i];
      // Bytes from 0x80 up must stay as they are, or the bytes of accented UTF-8 letters would be
      // changed.
      ASSERT_EQ(out[i], c >= 'A' && c <= 'Z' ? c + 32 : c) << int(c);
    }
  }
}

TEST(TextSearch, OptionsDecodeWithTheirDefaults) {
  // Without the optional keys the limit is 20000 and both flags are on; the unrelated path key is
  // ignored.
  const SearchOpts o = search_opts_from_value(Json{{"terms", {"x"}}, {"path", "/dev/sda"}});
  EXPECT_EQ(o, (SearchOpts{{"x"}, 20000, true, true}));
  EXPECT_EQ(search_opts_from_value(Json{{"terms", {"x"}}, {"max_hits", 5}, {"ignore_case", false}, {"utf16", false}}),
            (SearchOpts{{"x"}, 5, false, false}));
  // No terms at all, terms that are not a list, and a list holding a number.
  for (const Json& bad : {Json{{"path", "x"}}, Json{{"terms", "x"}}, Json{{"terms", {1}}}}) {
    const std::string err = test::error_of([&] { search_opts_from_value(bad); });
    EXPECT_EQ(err.rfind("JSON inválido: ", 0), 0u) << bad.dump() << " " << err;
  }
}

}  // namespace
}  // namespace zelto
