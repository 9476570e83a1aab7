#include "scan/carve.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/carve_builders.hpp"
#include "support/faulty_source.hpp"
#include "support/jpeg_photos.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

using test::RecordingSink;
using test::MiB;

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

// The job's files as they stand at the end: each update replaces its file.
std::vector<std::string> describe_final(const RecordingSink& job) {
  std::vector<Found> files = job.found;
  for (const Found& u : job.updated)
    for (Found& f : files)
      if (f.id == u.id) f = u;
  return describe_all(files);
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
                 std::function<bool()> stop = [] { return false; }, unsigned helpers = limits::kMaxCarveHelpers) {
    return carve_range(src, r, filter, stop, *sink, work, helpers);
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
      // A listed file's confidence is its own check's to settle.
      {"a hit at a known start with a higher confidence creates nothing and raises nothing", png_at_4096_low, 4096,
       {"png", 145, Confidence::High}, {K::Taken, 0}, {}},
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
      {"a jpg that no decoder follows to its end is not trusted, and the sectors it spans are still probed", {},
       4096, {"jpg", 5000, Confidence::High}, {K::Unconfirmed, 0},
       {"arquivo_1.jpg 4096+5000 low (sem rodapé/estrutura completa: pode estar truncado)"}},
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
            (std::vector<std::string>{"arquivo_42.jpg 512+1000 low (" + std::string(kTruncatedNote) + ")",
                                      "arquivo_43.pdf 8192+300 medium"}));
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

// A carved file met again at its start (a resumed scan knows it from the
// job) keeps the confidence carving gave it: a file cut where another
// begins is not raised back by the probe's answer for its first bytes. Nor
// is a listed one, whose bytes in a row from its start are not its check.
TEST(CarveSinkRules, AKnownFileKeepsItsOwnConfidenceWhenItsStartIsMetAgain) {
  test::SparseSource src(MiB);
  Carving carving(src);
  note_known_start(carving.starts, 4096, 7, Confidence::Low, true);
  note_known_start(carving.starts, 8192, 8, Confidence::Low);
  EXPECT_EQ(carving.sink->on_carve_hit(4096, {"exe", 9000, Confidence::High}), (HitAnswer{HitAnswer::Kind::Taken, 0}));
  EXPECT_EQ(carving.sink->on_carve_hit(8192, {"png", 145, Confidence::High}), (HitAnswer{HitAnswer::Kind::Taken, 0}));
  EXPECT_TRUE(carving.job.raised.empty());
  EXPECT_TRUE(carving.job.found.empty());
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
      // The disk gave the first file's clusters to the second.
      {"a picture 4 KiB into a 1 MiB program it is no part of: the picture ends the program",
       {{0, pe_mib}, {4096, png}}, {0, 4 * MiB, 0}, {},
       {"arquivo_1.exe 0+4096 low (" + std::string(kOverwrittenNote) + ")", "arquivo_2.png 4096+" + n_png + " high"}},
      // (The builder's program keeps no checksum: medium.)
      {"past the first file's end nothing is cut", {{0, pe_mib}, {MiB, png}}, {0, 4 * MiB, 0}, {},
       {"arquivo_1.exe 0+1048576 medium", "arquivo_2.png 1048576+" + n_png + " high"}},
      {"a low-confidence first hit does not shield the sectors it spans, and ends where the next begins",
       {{0, jpeg_head}, {4096, png}}, {0, 64 * 1024, 0}, {},
       {"arquivo_1.jpg 0+4096 low (" + std::string(kOverwrittenNote) + ")", "arquivo_2.png 4096+" + n_png + " high"},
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
    EXPECT_EQ(describe_final(carving.job), c.found);
  }
}

// A progressive picture's first clusters, then a whole picture right behind
// them, then the rest of the progressive one elsewhere. The end marker behind
// the piece is the other picture's, which no decoder reached from the piece:
// the piece is no cover for that picture, which is found whole on its own,
// and the piece is not trusted. A whole progressive picture that decodes to
// its end keeps its confidence and its exact length.
TEST(CarveRange, APiecesEndMarkerNoDecoderReachedHidesNoPictureBehindIt) {
  test::TempDir dir;
  constexpr uint64_t kHead = 40960;
  struct Case {
    std::string name;
    Bytes progressive;
    Bytes behind;
  };
  const Case cases[] = {
      {"cjpeg, a baseline picture behind", test::cjpeg_photo(dir.path(), 640, 480, 3, "-progressive -quality 90"),
       test::cjpeg_photo(dir.path(), 320, 240, 7, "-quality 85")},
      {"ImageMagick, a progressive picture behind", test::magick_photo(dir.path(), 640, 480, 4, "-interlace JPEG"),
       test::cjpeg_photo(dir.path(), 400, 300, 8, "-progressive")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.progressive.size(), 2 * kHead);
    const uint64_t behind_at = 64 * 1024 + kHead;
    const uint64_t rest_at = 2 * MiB, whole_at = 3 * MiB;
    test::SparseSource src(4 * MiB);
    src.put(0, test::random_bytes(64 * 1024, 1))
        .put(64 * 1024, Bytes(c.progressive.begin(), c.progressive.begin() + kHead))
        .put(behind_at, c.behind)
        .put(rest_at, Bytes(c.progressive.begin() + kHead, c.progressive.end()))
        .put(whole_at, c.progressive);
    Carving carving(src);
    RangeState r{0, 4 * MiB, 0};
    EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
    EXPECT_EQ(describe_all(carving.job.found),
              (std::vector<std::string>{
                  "arquivo_1.jpg 65536+" + std::to_string(kHead) + " low (" + std::string(kTruncatedNote) + ")",
                  "arquivo_2.jpg " + std::to_string(behind_at) + "+" + std::to_string(c.behind.size()) + " high",
                  "arquivo_3.jpg " + std::to_string(whole_at) + "+" + std::to_string(c.progressive.size()) + " high"}));
  }
}

// The first half of a progressive picture followed by the second half of
// another of the same size and settings: every scan's markers line up to
// that picture's end marker, but its data is not this picture's: libjpeg
// finds it broken, so its size is a guess.
TEST(CarveRange, AProgressivePictureNoDecoderFollowsToItsEndIsNotTrusted) {
  test::TempDir dir;
  const Bytes a = test::cjpeg_photo(dir.path(), 320, 240, 3, "-progressive");
  const Bytes b = test::cjpeg_photo(dir.path(), 320, 240, 9, "-progressive");
  const size_t half = a.size() / 2;
  Bytes spliced(a.begin(), a.begin() + static_cast<ptrdiff_t>(half));
  spliced.insert(spliced.end(), b.begin() + static_cast<ptrdiff_t>(b.size() - half), b.end());
  test::SparseSource src(MiB);
  src.put(4096, spliced).put(512 * 1024, test::png_file(400));
  Carving carving(src);
  RangeState r{0, MiB, 0};
  EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
  ASSERT_EQ(carving.job.found.size(), 2u);
  EXPECT_EQ(carving.job.found[1].ext, "png");
  EXPECT_EQ(describe_found(carving.job.found[0]),
            "arquivo_1.jpg 4096+" + std::to_string(spliced.size()) + " low (" + std::string(kTruncatedNote) + ")");
  EXPECT_EQ(carving.sink->unconfirmed_jpegs(), std::vector<uint64_t>{4096});
  EXPECT_TRUE(carving.sink->repair_queue().empty());
}

// A high-quality photo cut short, the rest of its space holding random
// bytes, zeros or another file: what is carved reaches the cut (less at
// most one cluster), at low confidence. At a fine quantiser every hard edge
// of a chart or a fractal is a large step of the DC values, and the DC test
// must not take it for the end of the picture's data; the decoder runs on
// through zeros, which are no picture's data either.
TEST(CarveRange, ACutHighQualityPhotoIsCarvedToTheCut) {
  test::TempDir dir;
  const Bytes photos[] = {test::ffmpeg_photo("testsrc2", 1280, 720, 3, "-quality 94"),
                          test::ffmpeg_photo("mandelbrot", 1280, 720, 4, "-quality 96"),
                          test::ffmpeg_photo("smptehdbars", 1280, 720, 5, "-quality 98")};
  const Bytes other = test::cjpeg_photo(dir.path(), 320, 240, 9, "-quality 85");
  constexpr uint64_t kAt = 64 * 1024;
  for (const Bytes& photo : photos) {
    for (const double share : {0.3, 0.6, 0.85}) {
      const uint64_t cut = static_cast<uint64_t>(static_cast<double>(photo.size()) * share) / 4096 * 4096;
      struct Behind {
        std::string name;
        Bytes bytes;
      };
      const Behind behind[] = {{"random bytes", test::random_bytes(256 * 1024, cut)},
                               {"zeros", Bytes(256 * 1024, 0)},
                               {"another photo", other}};
      for (const Behind& b : behind) {
        SCOPED_TRACE(std::to_string(photo.size()) + " bytes cut at " + std::to_string(cut) + ", " + b.name);
        const uint64_t size = kAt + cut + 256 * 1024;
        test::SparseSource src(size);
        src.put(0, test::random_bytes(kAt, 1)).put(kAt, ByteSpan(photo).first(cut)).put(kAt + cut, b.bytes);
        Carving carving(src);
        RangeState r{0, size, 0};
        EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
        const auto it = std::find_if(carving.job.found.begin(), carving.job.found.end(), [](const Found& f) {
          return std::get<DataLoc::Extents>(f.data.v).extents.at(0).offset == kAt;
        });
        ASSERT_NE(it, carving.job.found.end());
        EXPECT_EQ(it->confidence, Confidence::Low);
        EXPECT_GE(it->size + 4096, cut);
        EXPECT_LE(it->size, cut + 4096);
        if (b.name == "another photo") {
          const std::vector<std::string> all = describe_all(carving.job.found);
          const std::string whole =
              "arquivo_2.jpg " + std::to_string(kAt + cut) + "+" + std::to_string(other.size()) + " high";
          EXPECT_NE(std::find(all.begin(), all.end(), whole), all.end()) << ::testing::PrintToString(all);
        }
      }
    }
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

// A source of `size` zero bytes with a PNG every 256 KiB (at 8 KiB into
// each step), the PNGs' offsets and their length.
struct Planted {
  Bytes data;
  std::vector<uint64_t> pngs;
  uint64_t png_len = 0;
};
Planted pngs_every_256k(uint64_t size) {
  Planted p{Bytes(size, 0), {}, 0};
  const Bytes png = test::png_file(400);
  p.png_len = png.size();
  for (uint64_t at = 8 * 1024; at + png.size() <= size; at += 256 * 1024) {
    std::copy(png.begin(), png.end(), p.data.begin() + static_cast<std::ptrdiff_t>(at));
    p.pngs.push_back(at);
  }
  return p;
}

std::vector<uint64_t> starts_of(const std::vector<Found>& files) {
  std::vector<uint64_t> out;
  for (const Found& f : files) out.push_back(std::get<DataLoc::Extents>(f.data.v).extents.at(0).offset);
  return out;
}

// A window that cannot be read whole is read around its unreadable sectors:
// everything readable is carved, and exactly the unreadable bytes are counted.
TEST(CarveRange, ReadsAroundUnreadableSectors) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> bad;  // [start, start + len), EIO
    std::vector<Extent> counted;
  };
  const Case cases[] = {
      {"one sector", {{16 * MiB + 100 * 1024, 512}}, {{16 * MiB + 100 * 1024, 512, false}}},
      {"a PNG's own sector", {{8 * MiB + 8 * 1024, 512}}, {{8 * MiB + 8 * 1024, 512, false}}},
      {"sectors scattered over several windows",
       {{3 * MiB + 512, 512}, {3 * MiB + 1536, 1024}, {21 * MiB + 7 * 512, 512}, {33 * MiB, 512}},
       {{3 * MiB + 512, 512, false}, {3 * MiB + 1536, 1024, false}, {21 * MiB + 7 * 512, 512, false},
        {33 * MiB, 512, false}}},
      {"a stretch across a window boundary, off every step",
       {{12 * MiB + 512 * 1001, 8 * MiB + 512 * 7}},
       {{12 * MiB + 512 * 1001, 8 * MiB + 512 * 7, false}}},
      {"the look-ahead of a window and the start of the next", {{8 * MiB, 512}}, {{8 * MiB, 512, false}}},
      {"the source's last sector", {{40 * MiB - 512, 512}}, {{40 * MiB - 512, 512, false}}},
  };
  // The same 40 MiB for every case, handed from one case's source to the
  // next (the sources only read them): a fresh copy is mapped and faulted
  // in anew each time under the sanitizers.
  Planted p = pngs_every_256k(40 * MiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultySource src(std::move(p.data));
    for (auto [at, len] : c.bad) src.fail_range(at, len);
    {
      Carving carving(src, {}, 1, 40 * MiB);
      RangeState r{0, 40 * MiB, 0};
      EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
      EXPECT_EQ(r.next, 40 * MiB);
      EXPECT_EQ(carving.job.done, 40 * MiB);
      carving.work.failures.settle();
      EXPECT_EQ(carving.work.failures.counted().runs(), c.counted);
      // Every PNG that no unreadable byte touches is found, whole.
      std::vector<uint64_t> want;
      for (uint64_t at : p.pngs) {
        bool touched = false;
        for (auto [b, len] : c.bad) touched = touched || (at < b + len && b < at + p.png_len);
        if (!touched) want.push_back(at);
      }
      EXPECT_EQ(starts_of(carving.job.found), want);
      for (const Found& f : carving.job.found) EXPECT_EQ(f.size, p.png_len);
    }
    p.data = std::move(src.data());
  }
}

// However long a band of read errors on a disk that still answers, it is
// carved around: the files beside it on both sides are found.
TEST(CarveRange, ABandOfErrorsIsCarvedAround) {
  Bytes data(96 * MiB, 0);
  const Bytes png = test::png_file(400);
  const uint64_t before = 16 * MiB - 1024, after = 80 * MiB;
  std::copy(png.begin(), png.end(), data.begin() + static_cast<std::ptrdiff_t>(before));
  std::copy(png.begin(), png.end(), data.begin() + static_cast<std::ptrdiff_t>(after));
  test::FaultySource src(std::move(data));
  src.fail_range(16 * MiB, 64 * MiB);
  Carving carving(src, {}, 1, 96 * MiB);
  RangeState r{0, 96 * MiB, 0};
  EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
  EXPECT_EQ(r.next, 96 * MiB);
  carving.work.failures.settle();
  EXPECT_EQ(carving.work.failures.counted().runs(), (std::vector<Extent>{{16 * MiB, 64 * MiB, false}}));
  EXPECT_EQ(starts_of(carving.job.found), (std::vector<uint64_t>{before, after}));
}

// A stop asked for while a bad band is read keeps the cursor after the last
// window read, and what was met so far counts.
TEST(CarveRange, AStopInsideABadBand) {
  test::FaultySource src(Bytes(40 * MiB, 0));
  src.fail_range(0, 32 * MiB);
  Carving carving(src, {}, 1, 40 * MiB);
  RangeState r{0, 40 * MiB, 0};
  int asked = 0;
  EXPECT_EQ(carving.carve(src, r, {{}, 8ull << 30}, [&] { return asked++ >= 2; }), CarveEnd::Stopped);
  EXPECT_EQ(r.next, 16 * MiB);
  carving.work.failures.settle();
  EXPECT_EQ(carving.work.failures.counted().runs(), (std::vector<Extent>{{0, 16 * MiB, false}}));
}

// A source whose reads come up empty from `from` on, and which, when `gone`
// is set, says it is gone from the first such read: an unplugged disk reads
// past its new size of 0.
class Shrunk final : public ByteSource {
 public:
  Shrunk(uint64_t size, uint64_t from, bool gone) : size_(size), from_(from), gone_(gone) {}
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset + out.size() > from_) went_ = true;
    if (offset >= from_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), from_ - offset));
    std::fill_n(out.begin(), n, uint8_t{0});
    return n;
  }
  bool gone() const override { return gone_ && went_; }

 private:
  uint64_t size_, from_;
  bool gone_;
  mutable std::atomic<bool> went_{false};
};

// Only a source that is plainly gone ends carving (SourceLost): an error
// saying the device is gone, or a source answering gone(). The cursor is the
// window that met it, or, when windows with read errors came right before
// it (their errors may have been the disk going away), the first of those.
TEST(CarveRange, AGoneSourceEndsCarving) {
  struct Case {
    std::string name;
    std::function<void(test::FaultySource&)> fail;
    uint64_t next;
    std::vector<Extent> counted;
  };
  const Case cases[] = {
      {"no such device", [](auto& s) { s.fail_range(26 * MiB, MiB, ENODEV); }, 24 * MiB, {}},
      {"no such device or address", [](auto& s) { s.fail_range(26 * MiB, MiB, ENXIO); }, 24 * MiB, {}},
      {"no medium", [](auto& s) { s.fail_range(26 * MiB, MiB, ENOMEDIUM); }, 24 * MiB, {}},
      {"a dead descriptor", [](auto& s) { s.fail_range(26 * MiB, MiB, EBADF); }, 24 * MiB, {}},
      // Gone after the reads of three windows: each is read in pieces, then
      // its look-ahead.
      {"read errors, and the disk's size now reads as 0",
       [](auto& s) { s.vanish_after_reads(3 * (kCarveWindow / kCarveReadPiece + 1)); }, 24 * MiB, {}},
      {"gone in the middle of reading around bad sectors",
       [](auto& s) { s.fail_range(25 * MiB, 512).fail_range(26 * MiB, MiB, ENODEV); }, 24 * MiB, {}},
      {"bad sectors in the windows right before: set back to the first of them",
       [](auto& s) { s.fail_range(9 * MiB, 512).fail_range(17 * MiB, 512).fail_range(26 * MiB, MiB, ENODEV); },
       8 * MiB, {}},
      {"bad sectors before a window that read cleanly count for good",
       [](auto& s) { s.fail_range(MiB, 512).fail_range(26 * MiB, MiB, ENODEV); }, 24 * MiB,
       {{MiB, 512, false}}},
  };
  // The same 40 MiB of zeros for every case, handed from one case's source
  // to the next (the sources only read them).
  Bytes zeros(40 * MiB, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultySource src(std::move(zeros));
    c.fail(src);
    {
      Carving carving(src, {}, 1, 40 * MiB);
      RangeState r{0, 40 * MiB, 0};
      // One window at a time: which reads come before the disk vanishes after
      // so many reads would otherwise depend on the threads reading windows
      // side by side (carving then goes back to the first window that failed).
      EXPECT_EQ(carving.carve(src, r, {{}, 8ull << 30}, [] { return false; }, 0), CarveEnd::SourceLost);
      EXPECT_EQ(r.next, c.next);
      carving.work.failures.settle();
      EXPECT_EQ(carving.work.failures.counted().runs(), c.counted);
    }
    zeros = std::move(src.data());
  }
  {
    SCOPED_TRACE("reads that come up empty on a source that is gone");
    Shrunk src(40 * MiB, 20 * MiB, true);
    Carving carving(src, {}, 1, 40 * MiB);
    RangeState r{0, 40 * MiB, 0};
    EXPECT_EQ(carving.carve(src, r, {{}, 8ull << 30}, [] { return false; }, 0), CarveEnd::SourceLost);
    EXPECT_EQ(r.next, 16 * MiB);
  }
  {
    SCOPED_TRACE("the same on a source that is still there: it is shorter than it said");
    Shrunk src(40 * MiB, 20 * MiB, false);
    Carving carving(src, {}, 1, 40 * MiB);
    RangeState r{0, 40 * MiB, 0};
    EXPECT_EQ(carving.carve(src, r), CarveEnd::Finished);
    EXPECT_EQ(r.next, 40 * MiB);
  }
}

// The windows with read errors right before a loss are set back in every
// range they touched, even when the free space is split into small ranges.
TEST(CarveRange, ASetBackCarriesAcrossRanges) {
  test::FaultySource src(Bytes(64 * MiB, 0));
  src.fail_range(0, 40 * MiB).fail_range(40 * MiB, 24 * MiB, ENODEV);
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
  EXPECT_TRUE(carving.work.failures.counted().empty());
}

TEST(CarveRange, UnreadableSpaceWarning) {
  EXPECT_EQ(unreadable_space_warning(Spans{}), std::nullopt);

  Spans one;
  one.add(16 * MiB, 512);
  EXPECT_EQ(unreadable_space_warning(one),
            "Um trecho do disco não pôde ser lido (512 bytes a partir da posição 16777216) e ficou fora da busca "
            "por assinatura; arquivos gravados nele podem não aparecer.");

  Spans three;
  three.add(8 * MiB, 512);
  three.add(8 * MiB + 512, 1024);  // touches the first: one stretch
  three.add(40 * MiB, 8 * MiB);
  three.add(60 * MiB, 100);
  EXPECT_EQ(unreadable_space_warning(three),
            "3 trechos do disco não puderam ser lidos (8390244 bytes ao todo, o primeiro na posição 8388608) e "
            "ficaram fora da busca por assinatura; arquivos gravados neles podem não aparecer.");
}

}  // namespace
}  // namespace zelto
