#include "scan/carve.hpp"

#include <gtest/gtest.h>

#include "support/carve_builders.hpp"
#include "support/faulty_source.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

using test::RecordingSink;
constexpr uint64_t MiB = 1 << 20;

// "name offset+size confidence", plus " (note)" when there is one.
std::string describe_found(const Found& f) {
  const auto& runs = std::get<DataLoc::Extents>(f.data.v).extents;
  std::string s = f.name + " " + std::to_string(runs.at(0).offset) + "+" + std::to_string(f.size) + " " +
                  std::string(enum_name(f.confidence));
  if (f.note) s += " (" + *f.note + ")";
  return s;
}

std::vector<std::string> describe_all(const std::vector<Found>& files) {
  std::vector<std::string> out;
  for (const Found& f : files) out.push_back(describe_found(f));
  return out;
}

// A known file: id, confidence, stored runs.
struct Known {
  uint64_t id;
  Confidence confidence;
  std::vector<Extent> runs;
};

// One carving sink with its job, counter and known files.
struct Carving {
  explicit Carving(const ByteSource& src, const std::vector<Known>& known = {}, uint64_t first_id = 1,
                   uint64_t total = 0)
      : next_id(first_id) {
    std::vector<Extent> extents;
    for (const Known& k : known) {
      note_known_start(starts, k.runs.at(0).offset, k.id, k.confidence);
      extents.insert(extents.end(), k.runs.begin(), k.runs.end());
    }
    sink.emplace(src, job, next_id, starts, normalize_extents(extents), 0, total);
  }
  CarveEnd carve(const ByteSource& src, RangeState& r, CarveFilter filter = {{}, 8ull << 30},
                 std::function<bool()> stop = [] { return false; }) {
    return carve_range(src, r, filter, stop, *sink, work);
  }
  RecordingSink job;
  std::atomic<uint64_t> next_id;
  KnownStarts starts;
  std::optional<CarveSink> sink;
  CarveWork work;
};

TEST(CarveSinkRules, Table) {
  using K = HitAnswer::Kind;
  struct Case {
    std::string name;
    std::vector<Known> known;
    uint64_t at;
    CarveHit hit;
    HitAnswer answer;
    std::vector<std::string> found;
    std::vector<std::string> raised = {};
    std::vector<std::string> queued = {};  // "name kind length (note)"
    size_t complete_videos = 0;
  };
  const std::vector<Known> png_at_4096_low = {{7, Confidence::Low, {{4096, 9000, false}}}};
  const std::vector<Known> fragmented = {{7, Confidence::High, {{MiB, 4096, false}, {64 * 1024, 512, false}}}};
  const Case cases[] = {
      {"a hit at a known start with a higher confidence raises it and creates nothing", png_at_4096_low, 4096,
       {"png", 145, Confidence::High}, {K::Taken, 0}, {}, {"7 high"}},
      {"with an equal confidence nothing changes", png_at_4096_low, 4096, {"png", 145, Confidence::Low}, {K::Taken, 0}, {}},
      {"with a lower confidence nothing changes",
       {{7, Confidence::Medium, {{4096, 9000, false}}}}, 4096, {"png", 145, Confidence::Low}, {K::Taken, 0}, {}},
      {"inside a known file: rejected", fragmented, 64 * 1024 + 100, {"png", 145, Confidence::High}, {K::Rejected, 0}, {}},
      {"just past a known file: a new file", fragmented, 64 * 1024 + 512, {"png", 145, Confidence::High},
       {K::Taken, 0}, {"arquivo_1.png 66048+145 high"}},
      {"a new low-confidence file carries the truncation note", {}, 4096, {"png", 145, Confidence::Low}, {K::Taken, 0},
       {"arquivo_1.png 4096+145 low (sem rodapé/estrutura completa: pode estar truncado)"}},
      {"a complete video is a donor, never a repair candidate", {}, 4096, {"mp4", 5000, Confidence::High}, {K::Taken, 0},
       {"arquivo_1.mp4 4096+5000 high"}, {}, {}, 1},
      {"a video of medium confidence is queued for repair; the job's file keeps its own note", {},
       4096, {"mov", 5000, Confidence::Medium}, {K::Taken, 0}, {"arquivo_1.mov 4096+5000 medium"}, {},
       {"arquivo_1.mov video 5000 (vídeo sem índice (moov))"}},
      {"a low-confidence 3gp is queued and truncated", {}, 4096, {"3gp", 700, Confidence::Low}, {K::Taken, 0},
       {"arquivo_1.3gp 4096+700 low (sem rodapé/estrutura completa: pode estar truncado)"}, {},
       {"arquivo_1.3gp video 700 (vídeo sem índice (moov))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SparseSource src(2 * MiB);
    Carving carving(src, c.known);
    EXPECT_EQ(carving.sink->on_carve_hit(c.at, c.hit), c.answer);
    EXPECT_EQ(describe_all(carving.job.found), c.found);
    EXPECT_EQ(carving.job.raised, c.raised);
    std::vector<std::string> queued;
    for (const RepairCandidate& q : carving.sink->repair_queue())
      queued.push_back(q.found.name + (q.kind == RepairCandidate::Kind::Video ? " video " : " jpeg ") +
                       std::to_string(q.length) + " (" + q.found.note.value_or("") + ")");
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(carving.sink->complete_videos().size(), c.complete_videos);
    EXPECT_EQ(carving.sink->carved_runs().size(), c.found.size());
  }
}

TEST(CarveSinkRules, IdsComeFromTheSharedCounterAndNameTheFile) {
  test::SparseSource src(MiB);
  Carving carving(src, {}, 42);
  carving.sink->on_carve_hit(512, {"jpg", 1000, Confidence::High});
  carving.sink->on_carve_hit(8192, {"pdf", 300, Confidence::Medium});
  EXPECT_EQ(describe_all(carving.job.found),
            (std::vector<std::string>{"arquivo_42.jpg 512+1000 high", "arquivo_43.pdf 8192+300 medium"}));
  EXPECT_EQ(carving.next_id.load(), 44u);
  const Found& f = carving.job.found[0];
  EXPECT_EQ(f.ext, "jpg");
  EXPECT_EQ(f.category, Category::Image);
  EXPECT_EQ(f.origin, Origin::Carved);
  EXPECT_FALSE(f.dir);
  // A later hit at the same offset meets the file just made.
  EXPECT_EQ(carving.sink->on_carve_hit(512, {"jpg", 1000, Confidence::High}), (HitAnswer{HitAnswer::Kind::Taken, 0}));
  EXPECT_EQ(carving.job.found.size(), 2u);
}

// Carving real headers out of a sparse source.
TEST(CarveRange, WhatIsProbedAndWhatIsKept) {
  const Bytes png = test::png_file(400);
  Bytes png_low = test::png_file(400);
  png_low.resize(png_low.size() - 12);  // no IEND: the probe is unsure of the end
  png_low = test::concat({png_low, test::random_bytes(64, 2)});
  const Bytes pdf = test::pdf_file();
  const Bytes pe_mib = test::pe_file({{0x400, static_cast<uint32_t>(MiB - 0x400)}});
  const Bytes jpeg_head = test::jpeg_head();
  const Bytes tiny_bmp = test::bmp_file();
  ASSERT_LT(tiny_bmp.size(), kMinCarvedSize);
  ASSERT_EQ(pe_mib.size(), MiB);

  struct Plant {
    uint64_t at;
    Bytes bytes;
  };
  struct Case {
    std::string name;
    std::vector<Plant> plants;
    RangeState range;
    std::vector<Category> categories;
    std::vector<std::string> found;
    uint64_t source_size = 4 * MiB;
  };
  const std::string n_png = std::to_string(png.size());
  const Case cases[] = {
      {"a range off a sector boundary is probed from the next multiple of 512",
       {{512, png}, {1024, png}}, {700, 64 * 1024, 700}, {}, {"arquivo_1.png 1024+" + n_png + " high"}},
      {"the cursor, not the start, is where carving goes on",
       {{512, png}, {8192, png}}, {0, 64 * 1024, 4096}, {}, {"arquivo_1.png 8192+" + n_png + " high"}},
      {"two medium hits 4 KiB apart, the first 1 MiB long: the second is never probed",
       {{0, pe_mib}, {4096, png}}, {0, 4 * MiB, 0}, {}, {"arquivo_1.exe 0+1048576 medium"}},
      {"after the skipped bytes probing goes on", {{0, pe_mib}, {MiB, png}}, {0, 4 * MiB, 0}, {},
       {"arquivo_1.exe 0+1048576 medium", "arquivo_2.png 1048576+" + n_png + " high"}},
      {"a low-confidence first hit does not shield the sectors it spans",
       {{0, jpeg_head}, {4096, png}}, {0, 64 * 1024, 0}, {},
       {"arquivo_1.jpg 0+65536 low (sem rodapé/estrutura completa: pode estar truncado)",
        "arquivo_2.png 4096+" + n_png + " high"},
       64 * 1024},
      {"a hit of a category left out neither counts nor moves the skip mark",
       {{0, pe_mib}, {4096, pdf}}, {0, 4 * MiB, 0}, {Category::Document},
       {"arquivo_1.pdf 4096+" + std::to_string(pdf.size()) + " high"}},
      {"hits below 256 bytes are ignored", {{0, tiny_bmp}, {512, png_low}}, {0, 64 * 1024, 0}, {},
       {"arquivo_1.png 512+" + std::to_string(png_low.size() - 64) +
        " low (sem rodapé/estrutura completa: pode estar truncado)"}},
      {"a header in the last sector of a window is seen whole through the look-ahead",
       {{8 * MiB - 512, png}}, {0, 16 * MiB, 0}, {}, {"arquivo_1.png 8388096+" + n_png + " high"}, 16 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SparseSource src(c.source_size);
    for (const Plant& p : c.plants) src.put(p.at, p.bytes);
    Carving carving(src);
    RangeState r = c.range;
    EXPECT_EQ(carving.carve(src, r, {c.categories, 8ull << 30}), CarveEnd::Finished);
    EXPECT_EQ(r.next, std::min(r.end, c.source_size));
    EXPECT_EQ(describe_all(carving.job.found), c.found);
  }
}

TEST(CarveRange, ARangeBeyondTheSourceEndsAtItsEnd) {
  test::SparseSource src(64 * 1024 + 100);
  src.put(4096, test::png_file(400));
  Carving carving(src, {}, 1, 10 * MiB);
  RangeState r{0, 10 * MiB, 0};
  EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
  EXPECT_EQ(r.next, 64u * 1024 + 100);
  EXPECT_EQ(carving.job.found.size(), 1u);
  EXPECT_EQ(carving.job.phases, (std::vector<std::string>{"Varredura profunda por assinatura"}));
  EXPECT_EQ(carving.job.done, 64u * 1024 + 100);
}

TEST(CarveRange, AStopBeforeAWindowLeavesTheCursorThere) {
  test::SparseSource src(40 * MiB);
  src.put(20 * MiB, test::png_file(400));
  Carving carving(src, {}, 1, 40 * MiB);
  RangeState r{0, 40 * MiB, 0};
  int asked = 0;
  EXPECT_EQ(carving.carve(src, r, {{}, 8ull << 30}, [&] { return ++asked > 2; }), CarveEnd::Stopped);
  EXPECT_EQ(r.next, 16 * MiB);
  EXPECT_TRUE(carving.job.found.empty());
  // Going on from there finds the rest.
  EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
  EXPECT_EQ(carving.job.found.size(), 1u);
  EXPECT_EQ(carving.job.done, 40 * MiB);
}

// Unreadable windows: skipped and counted, and four in a row mean a lost source.
TEST(CarveRange, UnreadableWindows) {
  struct Case {
    std::string name;
    uint64_t size_mib;
    std::pair<uint64_t, uint64_t> bad_mib;  // [start, start + len)
    int stop_after;                         // stop checks answered false before a true; -1 never
    CarveEnd end;
    uint64_t next_mib;
    uint64_t skipped_windows;
    uint64_t skipped_mib;
    bool png_found;  // a PNG planted at 36 MiB (when the source holds it)
  };
  const Case cases[] = {
      {"three unreadable windows, then a readable one: 24 MiB skipped for good", 40, {0, 24}, -1,
       CarveEnd::Finished, 40, 3, 24, true},
      {"four unreadable windows: the source is lost, cursor at the first", 40, {0, 32}, -1, CarveEnd::SourceLost, 0,
       0, 0, false},
      {"four from the middle: the cursor goes back to the first failed one", 48, {8, 32}, -1, CarveEnd::SourceLost,
       8, 0, 0, false},
      {"a stop while failed windows are skipped keeps the cursor past them", 40, {0, 32}, 2, CarveEnd::Stopped, 16,
       2, 16, false},
      {"a failed last window ends the range", 20, {16, 4}, -1, CarveEnd::Finished, 20, 1, 4, false},
      {"an unreadable look-ahead does not cost its window", 40, {8, 1}, -1, CarveEnd::Finished, 40, 1, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.size_mib * MiB, 0);
    if (c.size_mib > 36) {
      const Bytes png = test::png_file(400);
      std::copy(png.begin(), png.end(), data.begin() + 36 * MiB);
    }
    test::FaultySource src(std::move(data));
    src.fail_range(c.bad_mib.first * MiB, c.bad_mib.second * MiB);
    Carving carving(src, {}, 1, c.size_mib * MiB);
    RangeState r{0, c.size_mib * MiB, 0};
    int asked = 0;
    auto stop = [&] { return c.stop_after >= 0 && asked++ >= c.stop_after; };
    EXPECT_EQ(carving.carve(src, r, {{}, 8ull << 30}, stop), c.end);
    EXPECT_EQ(r.next, c.next_mib * MiB);
    carving.work.failures.settle();
    EXPECT_EQ(carving.work.failures.skipped_windows(), c.skipped_windows);
    EXPECT_EQ(carving.work.failures.skipped_bytes(), c.skipped_mib * MiB);
    EXPECT_EQ(carving.job.found.size(), c.png_found ? 1u : 0u);
    if (c.end == CarveEnd::Finished) {
      EXPECT_EQ(carving.job.done, c.size_mib * MiB);
    }
  }
}

// A disk that vanishes while the free space is cut into small ranges is still
// recognised, and every range it touched is read again on resume.
TEST(CarveRange, AFailureRunCarriesAcrossRanges) {
  test::FaultySource src(Bytes(64 * MiB, 0));
  src.fail_range(0, 64 * MiB);
  Carving carving(src, {}, 1, 20 * MiB);
  std::vector<RangeState> ranges = {
      {0, 4 * MiB, 0}, {10 * MiB, 14 * MiB, 10 * MiB}, {20 * MiB, 28 * MiB, 20 * MiB}, {40 * MiB, 56 * MiB, 40 * MiB}};
  std::vector<CarveEnd> ends;
  for (RangeState& r : ranges) {
    ends.push_back(carving.carve(src, r));
    if (ends.back() != CarveEnd::Finished) break;
  }
  EXPECT_EQ(ends, (std::vector<CarveEnd>{CarveEnd::Finished, CarveEnd::Finished, CarveEnd::Finished,
                                         CarveEnd::SourceLost}));
  for (const RangeState& r : ranges) EXPECT_EQ(r.next, r.start);
  carving.work.failures.settle();
  EXPECT_EQ(carving.work.failures.skipped_windows(), 0u);
}

TEST(CarveRange, UnreadableSpaceWarning) {
  ReadFailures none;
  EXPECT_EQ(unreadable_space_warning(none), std::nullopt);

  RangeState r{0, 100 * MiB, 0};
  ReadFailures one;
  one.failed(r, 16 * MiB, 8 * MiB);
  one.settle();
  EXPECT_EQ(unreadable_space_warning(one),
            "Um trecho do disco não pôde ser lido (8388608 bytes a partir da posição 16777216) e ficou fora da busca "
            "por assinatura; arquivos gravados nele podem não aparecer.");

  ReadFailures three;
  three.failed(r, 8 * MiB, 8 * MiB);
  three.settle();
  three.failed(r, 40 * MiB, 8 * MiB);
  three.failed(r, 48 * MiB, 100);
  three.settle();
  EXPECT_EQ(unreadable_space_warning(three),
            "3 trechos do disco não puderam ser lidos (16777316 bytes ao todo, o primeiro na posição 8388608) e "
            "ficaram fora da busca por assinatura; arquivos gravados neles podem não aparecer.");
}

}  // namespace
}  // namespace zelto
