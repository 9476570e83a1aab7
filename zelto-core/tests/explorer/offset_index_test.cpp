/*
 * Checks FoundOffsetIndex, which answers which found file owns a byte of the source. It flattens
 * the runs of all files into sorted stretches that do not overlap, each naming one file, and
 * file_at looks a byte up in them. Where runs overlap, the file earliest in the list wins. The
 * last test compares it with walk, a direct reading of the same rule.
 */
#include "explorer/offset_index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/found_maker.hpp"

namespace zelto {
namespace {

using test::file;

Found with_extents(uint64_t id, std::vector<Extent> extents) {
  Found f = file(id);
  f.data.v = DataLoc::Extents{std::move(extents)};
  return f;
}

Found with_parts(uint64_t id, std::vector<Part> parts) {
  Found f = file(id);
  f.data.v = DataLoc::Parts{std::move(parts)};
  return f;
}

// The answer by a walk over every run of every file in list order: the
// first file with a run holding the byte.
std::optional<uint64_t> walk(const std::vector<Found>& files, uint64_t offset, uint64_t end) {
  // Runs may reach past the source's end, but no byte there has an owner.
  if (offset >= end) return std::nullopt;
  for (const Found& f : files) {
    // Subtracting after the >= test keeps the check right even where offset plus length would pass
    // 64 bits.
    if (const auto* ex = std::get_if<DataLoc::Extents>(&f.data.v))
      for (const Extent& e : ex->extents)
        if (!e.sparse && offset >= e.offset && offset - e.offset < e.len) return f.id;
    if (const auto* parts = std::get_if<DataLoc::Parts>(&f.data.v))
      for (const Part& p : parts->parts) {
        if (const auto* r = std::get_if<Part::Run>(&p.v); r && offset >= r->offset && offset - r->offset < r->len)
          return f.id;
        // A packed part covers its length on disk, not its unpacked size: 30 bytes at 7000 end at
        // 7029, though they unpack to 4096.
        if (const auto* k = std::get_if<Packed>(&p.v); k && offset >= k->offset && offset - k->offset < k->disk_len)
          return f.id;
      }
  }
  return std::nullopt;
}

// Resident data, literal bytes, zeros and sparse extents have no place in the source and must own
// nothing, so 5000 has no answer. File 4's run is cut from 10090 to 10000.
TEST(FoundOffsetIndex, RunsOfEachKind) {
  Found resident = file(1);
  resident.data.v = DataLoc::Resident{{1, 2, 3}};
  const std::vector<Found> files = {
      resident,
      with_extents(2, {{1000, 100, false}, {5000, 100, true}, {3000, 50, false}}),
      with_parts(3, {Part{Part::Bytes{{9, 9}}}, Part{Part::Run{2000, 10}}, Part{Part::Zeros{4096}},
                     Part{Packed{7000, 30, 4096, 0, 4096, Codec::Zlib}}}),
      // A carved run that ends past the source's end.
      with_extents(4, {{9990, 100, false}}),
  };
  const FoundOffsetIndex index(files, 10000);
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {0, std::nullopt},    {999, std::nullopt}, {1000, 2},   {1099, 2},  {1100, std::nullopt},
      {3049, 2},            {5000, std::nullopt}, {2000, 3},   {2009, 3},  {2010, std::nullopt},
      {7000, 3},            {7029, 3},           {7030, std::nullopt},     {9990, 4},  {9999, 4},
      {10000, std::nullopt}, {UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(index.file_at(c.offset), c.want) << c.offset;
}

// List position decides, not the id: file 7 beats file 3 because it comes first. File 3 is split
// around it into 50 to 100 and 200 to 350, ends not included, and file 9 keeps only its run at
// 400, since the others lie inside file 7's.
TEST(FoundOffsetIndex, OverlapsNameTheFirstFileInListOrder) {
  const std::vector<Found> files = {
      with_extents(7, {{100, 100, false}}),
      with_extents(3, {{50, 300, false}}),  // around the first
      with_extents(9, {{150, 10, false}, {160, 10, false}, {400, 10, false}}),
  };
  const FoundOffsetIndex index(files, 1000);
  using S = FoundOffsetIndex::Stretch;
  EXPECT_EQ(index.stretches(), (std::vector<S>{{50, 100, 3}, {100, 200, 7}, {200, 350, 3}, {400, 410, 9}}));
}

// Many files with random, overlapping runs: every byte answers as the walk
// over all files does.
TEST(FoundOffsetIndex, AgreesWithAWalkOverEveryFile) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rnd(5);
  std::vector<Found> files;
  for (uint64_t id = 1; id <= 300; ++id) {
    std::vector<Extent> extents;
    for (int k = 0, n = 1 + static_cast<int>(rnd() % 4); k < n; ++k)
      extents.push_back({rnd() % 20000, 1 + rnd() % 300, rnd() % 9 == 0});
    // Every fifth file uses parts instead of extents. Multiplying the id by 11 keeps ids apart
    // from list positions, so mixing them up would fail.
    files.push_back(id % 5 ? with_extents(id * 11, extents)
                           : with_parts(id * 11, {Part{Part::Run{rnd() % 20000, 1 + rnd() % 200}}}));
  }
  // Below the largest run start, 19999, so some runs are cut and others lie wholly outside.
  const uint64_t end = 19000;
  const FoundOffsetIndex index(files, end);
  // Stretches may touch but not overlap, and must be in rising order.
  for (size_t i = 1; i < index.stretches().size(); ++i)
    ASSERT_LE(index.stretches()[i - 1].end, index.stretches()[i].start);
  // Goes on past the source's end and past the last possible run end, 20299.
  for (uint64_t offset = 0; offset < 20500; ++offset)
    ASSERT_EQ(index.file_at(offset), walk(files, offset, end)) << offset;
}

}  // namespace
}  // namespace zelto
