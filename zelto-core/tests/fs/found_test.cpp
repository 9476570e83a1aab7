/*
 * Checks how a file entry from a file-system reader becomes a result: its extension, category,
 * confidence, note and id, and how the first bytes of its data are fetched. Most tests build an
 * entry over a small in-memory disk, pass it with a context to new_found and compare the outcome.
 * Others swap in a source that fails or counts reads, to compare reading heads singly with reading
 * them in a batch. Contexts refer to an id counter owned by the test, so each call to new_found
 * moves that counter on and the order of calls matters wherever ids are compared.
 */
#include "fs/found.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

// Both notes are compared as whole text, so a change of wording in the code under test has to be
// made here too.
constexpr const char* kMismatch = "conteúdo não confere com a extensão: provavelmente sobrescrito";
constexpr const char* kZeroed = "início do arquivo zerado (apagado/TRIM ou sobrescrito)";

DataLoc extents(std::vector<Extent> e) { return DataLoc{DataLoc::Extents{std::move(e)}}; }
DataLoc resident(Bytes bytes) { return DataLoc{DataLoc::Resident{std::move(bytes)}}; }

// A 64 KiB disk: a JPEG start at 0, "00 01" at 4096, zeros at 8192, a PNG
// start at 12288, text at 16384.
SourcePtr disk() {
  // Starting from zeros makes the area at 8192 and the last bytes of the disk count as wiped
  // without writing them; the end-of-source case relies on that.
  Bytes d(65536, 0);
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  std::copy(std::begin(jpeg), std::end(jpeg), d.begin());
  d[4096] = 0x00;
  d[4097] = 0x01;
  for (int i = 4098; i < 4096 + 64; ++i) d[static_cast<size_t>(i)] = 0x41;
  const uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A};
  std::copy(std::begin(png), std::end(png), d.begin() + 12288);
  const std::string text = "hello, world\n";
  std::copy(text.begin(), text.end(), d.begin() + 16384);
  return std::make_shared<MemorySource>(std::move(d));
}

// Confidence defaults to High so that a lowering by the head check shows up in the result.
FsEntry entry(std::string name, DataLoc data, uint64_t size, Confidence c = Confidence::High) {
  FsEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.size = size;
  e.confidence = c;
  e.origin = Origin::Ext;
  return e;
}

TEST(NewFound, ExtensionsFromNames) {
  std::atomic<uint64_t> ids{0};
  FsCtx ctx{disk(), ids, {}, {}, {}};
  struct Case {
    std::string name, ext;
  };
  // The extension is what follows the last dot, in lower case, and is dropped unless it is short
  // and made of ASCII letters and digits: "markdown" with 8 characters passes, "extension" with 9
  // does not. A leading dot counts, so ".profile" gives "profile".
  const std::vector<Case> cases = {
      {"photo.JPG", "jpg"},         {"archive.tar.gz", "gz"}, {"data.extension", ""}, {"notes.markdown", "markdown"},
      {"a.b-c", ""},                {".profile", "profile"},  {"readme", ""},         {"trailing.", ""},
      {"x.Mp4", "mp4"},             {"x.tar.7Z", "7z"},       {"x.jp g", ""},         {"x.ção", ""},
      {"dir.d/file", ""},           {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Found f = new_found(ctx, entry(c.name, extents({{16384, 100}}), 100));
    EXPECT_EQ(f.ext, c.ext);
    // The name keeps its original case; only the extension is lowered.
    EXPECT_EQ(f.name, c.name);
  }
}

TEST(NewFound, HeadCheckSetsConfidenceAndNote) {
  std::atomic<uint64_t> ids{0};
  FsCtx ctx{disk(), ids, {}, {}, {}};
  // Stands for compressed data. The case that uses it expects a mismatch, so a head is not
  // unpacked from parts.
  const Packed packed{0, 100, 4096, 0, 4096, Codec::Zlib};
  struct Case {
    std::string name;
    FsEntry in;
    Confidence want;
    std::optional<std::string> note;
  };
  auto with_note = [](FsEntry e, std::string note) {
    e.note = std::move(note);
    return e;
  };
  // For a non-empty file stored in extents, a head of zeros decides first, whatever the extension.
  // Otherwise a known extension must match the head, and a missing head counts as a mismatch. With
  // no rule for the extension, High drops to Medium and lower values stay. Resident data skips the
  // zero check, because an .ico rightly begins with 00 00 01 00. The head stops at the end of the
  // first stored extent: 3 bytes at 12288 are too few for a PNG even though the next extent
  // continues at 12291.
  std::vector<Case> cases = {
      {"jpeg that starts as a jpeg keeps its confidence", entry("x.jpg", extents({{0, 4096}}), 4096), Confidence::High,
       std::nullopt},
      {"a match keeps the reader's note and confidence",
       with_note(entry("x.jpg", extents({{0, 4096}}), 4096, Confidence::Medium), "nota do leitor"),
       Confidence::Medium, "nota do leitor"},
      {"jpeg that starts with 00 01 is a mismatch", entry("x.jpg", extents({{4096, 4096}}), 4096), Confidence::Low,
       kMismatch},
      {"the mismatch note replaces the reader's",
       with_note(entry("x.png", extents({{0, 4096}}), 4096), "nota do leitor"), Confidence::Low, kMismatch},
      {"resident jpeg of 2 bytes: the rule needs 3", entry("x.jpg", resident({0xFF, 0xD8}), 2), Confidence::Low,
       kMismatch},
      {"resident jpeg of 3 bytes matches", entry("x.jpg", resident({0xFF, 0xD8, 0xFF}), 3), Confidence::High,
       std::nullopt},
      {"jpeg stored as parts has no head", entry("x.jpg", DataLoc{DataLoc::Parts{{Part{packed}}}}, 4096),
       Confidence::Low, kMismatch},
      {"no extension: high becomes medium", entry("readme", extents({{16384, 13}}), 13), Confidence::Medium,
       std::nullopt},
      {"unknown extension: medium stays", entry("a.txt", extents({{16384, 13}}), 13, Confidence::Medium),
       Confidence::Medium, std::nullopt},
      {"unknown extension: low stays", entry("a.txt", extents({{16384, 13}}), 13, Confidence::Low), Confidence::Low,
       std::nullopt},
      {"zeros at the start: zero note whatever the extension", entry("x.jpg", extents({{8192, 4096}}), 4096),
       Confidence::Low, kZeroed},
      {"zeros at the start of a file without a known extension", entry("x.txt", extents({{8192, 100}}), 100),
       Confidence::Low, kZeroed},
      {"the zero note replaces the reader's",
       with_note(entry("x.bin", extents({{8192, 100}}), 100), "nota do leitor"), Confidence::Low, kZeroed},
      {"a zero-length file never gets the zero note", entry("x.txt", extents({{8192, 100}}), 0), Confidence::Medium,
       std::nullopt},
      {"a zero-length jpeg is checked as usual", entry("x.jpg", extents({{8192, 100}}), 0), Confidence::Low,
       kMismatch},
      {"resident zeros are checked against the extension", entry("x.ico", resident({0, 0, 1, 0, 0, 0}), 6),
       Confidence::High, std::nullopt},
      {"resident zeros of an unknown kind", entry("x.bin", resident(Bytes(40, 0)), 40), Confidence::Medium,
       std::nullopt},
      {"the head comes from the first stored extent",
       entry("x.png", extents({{0, 4096, true}, {12288, 4096}}), 8192), Confidence::High, std::nullopt},
      {"a first stored extent of length 0 gives no head", entry("x.png", extents({{0, 0}, {12288, 4096}}), 4096),
       Confidence::Low, kMismatch},
      {"all extents sparse: no head", entry("x.png", extents({{0, 4096, true}}), 4096), Confidence::Low, kMismatch},
      {"no extents: no head", entry("readme", extents({}), 0), Confidence::Medium, std::nullopt},
      {"a short first extent limits the head", entry("x.png", extents({{12288, 3}, {12291, 100}}), 103),
       Confidence::Low, kMismatch},
      {"an extent past the end of the source gives no head", entry("x.jpg", extents({{1u << 20, 4096}}), 4096),
       Confidence::Low, kMismatch},
      {"a head ending at the end of the source is what was read",
       entry("x.jpg", extents({{65536 - 2, 4096}}), 4096), Confidence::Low, kZeroed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is moved out, so a case can run only once; its name stays intact for the trace.
    const Found f = new_found(ctx, std::move(c.in));
    EXPECT_EQ(f.confidence, c.want);
    EXPECT_EQ(f.note, c.note);
  }
}

TEST(NewFound, TakesTheEntryOverAndFillsTheRest) {
  // The id is the counter's value before the increment: this file gets 41 and the counter is left
  // at 42.
  std::atomic<uint64_t> ids{41};
  FsCtx ctx{disk(), ids, {}, {}, {}};
  FsEntry e = entry("Foto.PNG", extents({{12288, 5000}}), 5000, Confidence::High);
  e.dir = "/DCIM/100";
  // Times before 1970 and a time of exactly 0 must come through unchanged, not be taken for unset.
  e.modified = -5;
  e.created = 1700000000;
  e.accessed = 0;
  e.origin = Origin::Fat;
  const Found f = new_found(ctx, e);
  // The note is left at its default on purpose: a matching head adds none.
  Found want;
  want.id = 41;
  want.name = "Foto.PNG";
  want.dir = "/DCIM/100";
  want.ext = "png";
  want.category = Category::Image;
  want.size = 5000;
  want.origin = Origin::Fat;
  want.confidence = Confidence::High;
  want.data = extents({{12288, 5000}});
  want.modified = -5;
  want.created = 1700000000;
  want.accessed = 0;
  EXPECT_EQ(f, want);
  EXPECT_EQ(ids.load(), 42u);
  // Kept after the counter check, since this call takes an id as well.
  EXPECT_EQ(new_found(ctx, entry("readme", extents({}), 0)).category, Category::Other);
}

TEST(NewFound, AnUnreadableHeadOnlyWeakensTheCheck) {
  Bytes d(8192, 0);
  // These bytes would match a JPEG, so the Low result below can only come from the failed read.
  // The file is still returned and still gets its id.
  d[0] = 0xFF, d[1] = 0xD8, d[2] = 0xFF;
  auto src = std::make_shared<test::FaultySource>(d);
  src->fail_range(0, 512);
  std::atomic<uint64_t> ids{0};
  FsCtx ctx{src, ids, {}, {}, {}};
  const Found f = new_found(ctx, entry("x.jpg", extents({{0, 4096}}), 4096));
  EXPECT_EQ(f.confidence, Confidence::Low);
  EXPECT_EQ(f.note, std::optional<std::string>(kMismatch));
  EXPECT_EQ(f.id, 0u);
  // Short reads are looped over: one byte per call still gives the full head.
  auto slow = std::make_shared<test::FaultySource>(d);
  slow->cap_per_read(1);
  FsCtx ctx2{slow, ids, {}, {}, {}};
  EXPECT_EQ(new_found(ctx2, entry("x.jpg", extents({{0, 4096}}), 4096)).confidence, Confidence::High);
  // A head is 32 bytes, which takes 32 one-byte reads; the bound leaves room for one more.
  EXPECT_LE(slow->reads(), 33u);
}

// Many heads at once give each file the head a read of its own would give,
// with far fewer requests where files lie close together; a window over a
// bad sector costs only the heads inside the bad sector.
TEST(ReadFoundHeads, SameHeadsAsOneByOneWithFewerReads) {
  // Random content makes heads differ from place to place, so a head handed to the wrong file
  // shows up.
  Bytes d = test::random_bytes(8 << 20, 7);
  auto src = std::make_shared<test::FaultySource>(d);
  std::atomic<uint64_t> ids{0};
  FsCtx ctx{src, ids, {}, {}, {}};
  std::vector<DataLoc> locs;
  // 2,000 small files 512 bytes apart in reverse order, a few far apart, a
  // head cut by the source's end, one at the end exactly, a sparse start,
  // an empty extent list, resident bytes.
  for (uint64_t i = 0; i < 2000; ++i) locs.push_back(extents({{(1999 - i) * 512 + 100, 300}}));
  for (uint64_t at : {uint64_t{3} << 20, (uint64_t{3} << 20) + 200000, uint64_t{6} << 20})
    locs.push_back(extents({{at, 4096}}));
  // This is entry 2003, with 10 bytes left to read; entry 2004, next, starts at the end and has
  // none.
  locs.push_back(extents({{d.size() - 10, 4096}}));
  locs.push_back(extents({{d.size(), 4096}}));
  locs.push_back(extents({{0, 8192, true}, {5000, 100}}));
  locs.push_back(extents({}));
  locs.push_back(resident(Bytes{1, 2, 3}));
  // The pointers refer to elements of locs, so nothing may be added to locs from here on.
  std::vector<const DataLoc*> ptrs;
  for (const DataLoc& l : locs) ptrs.push_back(&l);

  const auto each = [&] {
    std::vector<Bytes> out;
    for (const DataLoc& l : locs) {
      const FoundHead h = read_found_head(ctx, l);
      out.emplace_back(h.span().begin(), h.span().end());
    }
    return out;
  };
  const auto together = [&] {
    // One slot for each location, matched by index.
    std::vector<FoundHead> heads(locs.size());
    read_found_heads(ctx, ptrs, heads);
    std::vector<Bytes> out;
    for (const FoundHead& h : heads) out.emplace_back(h.span().begin(), h.span().end());
    return out;
  };
  const std::vector<Bytes> want = each();
  // Ties the single reads to the source data itself; the later checks only compare the two ways of
  // reading with each other. The extent has 300 bytes, yet the head stops at 32.
  EXPECT_EQ(want[0], Bytes(d.begin() + 1999 * 512 + 100, d.begin() + 1999 * 512 + 132));
  EXPECT_EQ(want[2003].size(), 10u);
  EXPECT_TRUE(want[2004].empty());
  // The read count is cumulative and already includes the single reads, so only the difference is
  // bounded.
  const uint64_t before = src->reads();
  EXPECT_EQ(together(), want);
  EXPECT_LE(src->reads() - before, 10u);

  // A bad sector in the middle of the close files: only the heads that touch
  // it are lost, as when each is read alone.
  src->fail_range(1000 * 512, 4096);
  const std::vector<Bytes> damaged = each();
  EXPECT_TRUE(damaged[999].empty());
  EXPECT_TRUE(damaged[992].empty());
  EXPECT_FALSE(damaged[991].empty());
  EXPECT_FALSE(damaged[1000].empty());
  EXPECT_EQ(together(), damaged);
}

TEST(NewFound, IdsAreDistinctAndIncreaseAcrossThreads) {
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{disk(), ids, {}, {}, {}};
  // In call order on one thread.
  EXPECT_EQ(new_found(ctx, entry("a", extents({}), 0)).id, 1u);
  EXPECT_EQ(new_found(ctx, entry("b", extents({}), 0)).id, 2u);
  // Several readers of one scan share the counter.
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(new_found(ctx, entry("f", extents({}), 0)).id);
    });
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& g : got) {
    // Ids rise within one thread, though those of other threads may fall in between.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  // Sorting puts equal ids side by side, so finding no equal neighbours means there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 3u);
  // Ids 1 and 2 went to the calls above, so 4 * 500 further ids run from 3 to 2002. With both ends
  // right and no duplicates, none was skipped.
  EXPECT_EQ(all.back(), 2u + kThreads * kEach);
}

TEST(FsCtx, UnsetCallbacksDoNothing) {
  std::atomic<uint64_t> ids{0};
  FsCtx empty{nullptr, ids, {}, {}, {}};
  // An unset stop callback reads as "carry on"; the two calls after it only have to return.
  EXPECT_FALSE(empty.stop());
  empty.report_progress(1, 2);
  empty.emit_found(Found{});

  std::vector<Found> emitted;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  bool stop = false;
  // The lambda captures stop by reference, so setting the flag later is seen at the next query.
  FsCtx ctx{disk(), ids, [&] { return stop; }, [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); },
            [&](Found f) { emitted.push_back(std::move(f)); }};
  EXPECT_FALSE(ctx.stop());
  stop = true;
  EXPECT_TRUE(ctx.stop());
  // A total of 0 is passed on as it is.
  ctx.report_progress(3, 0);
  ctx.emit_found(new_found(ctx, entry("a.txt", extents({}), 0)));
  // Has to end the test on failure, because the next line reads element 0.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].name, "a.txt");
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 0}}));
}

}  // namespace
}  // namespace zelto
