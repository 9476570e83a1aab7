/*
 * Checks the names that split EWF images give their successive segment files, and the Adler-32
 * sum. Two extension rules are tested alone, a three-character one and a four-character Ex one,
 * then through next_segment_path, which picks the rule from a whole path. No successor is an empty
 * optional, written as nullptr in the tables.
 */
#include "ewf/segment.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace zelto::ewf {
namespace {

// Digits run out at 99 and letters take over, the last one moving fastest: E99, EAA, EAZ, EBA. A
// full pair carries into the first letter, so EZZ gives FAA, and ZZZ has nowhere left to carry.
TEST(EwfSegmentNames, ThreeByteSuccessors) {
  struct Case {
    const char* ext;
    const char* next;  // nullptr: none
  } cases[] = {
      {"E01", "E02"}, {"E09", "E10"}, {"E98", "E99"}, {"E99", "EAA"}, {"EAA", "EAB"}, {"EAZ", "EBA"},
      {"EZZ", "FAA"}, {"YZZ", "ZAA"}, {"ZZZ", nullptr}, {"zzz", nullptr}, {"e01", "e02"}, {"e99", "eaa"},
      {"eaz", "eba"}, {"ezz", "faa"}, {"s01", "s02"},
      // a mixed-case extension follows its first letter
      {"eAz", "eba"}, {"Eaz", "EBA"},
      // not three one-byte characters
      {"E1", nullptr}, {"E001", nullptr}, {"\xc3\xa9" "1", nullptr}, {"\xe2\x82\xac", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    auto next = ewf_segment_extension(c.ext);
    if (c.next) {
      // Stops the whole test on an empty result, since the next line dereferences it.
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, c.next);
    } else {
      // The streamed *next is evaluated only when the check fails, which is when it holds a value.
      EXPECT_FALSE(next) << *next;
    }
  }
}

// Unlike the three-character form, 99 is the end here: no letters follow. The case of both leading
// letters is kept, so eX98 gives eX99.
TEST(EwfSegmentNames, Ex01Successors) {
  struct Case {
    const char* ext;
    const char* next;
  } cases[] = {
      {"Ex01", "Ex02"}, {"EX07", "EX08"}, {"ex07", "ex08"}, {"eX98", "eX99"},
      {"Ex99", nullptr}, {"Ey01", nullptr}, {"ExA1", nullptr}, {"Ex1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    auto next = ex01_segment_extension(c.ext);
    if (c.next) {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, c.next);
    } else {
      EXPECT_FALSE(next);
    }
  }
}

TEST(EwfSegmentNames, NextPathReplacesOnlyTheExtension) {
  struct Case {
    const char* path;
    const char* next;
  } cases[] = {
      {"/cases/disk.E01", "/cases/disk.E02"},
      {"/cases/disk.img.E99", "/cases/disk.img.EAA"},
      {"disk.Ex01", "disk.Ex02"},
      {"/a.b/disk.e09", "/a.b/disk.e10"},
      {"/a.E01/disk", nullptr},   // the dot lies in a folder name
      {"/cases/.E01", nullptr},   // a leading dot starts no extension
      {"/cases/disk.", nullptr},
      {"/cases/disk.raw", "/cases/disk.rax"},  // any three letters count up
      {"/cases/disk.\xff\x30\x31", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto next = next_segment_path(c.path);
    if (c.next) {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, c.next);
    } else {
      EXPECT_FALSE(next);
    }
  }
}

// Adler-32's second sum adds up the first after every byte, so over 3 MiB it overflows 32 bits
// unless reduced modulo 65521 on the way.
TEST(EwfChecksum, MatchesZlibAdler32AcrossLargeBuffers) {
  std::vector<uint8_t> data(3u << 20);
  // i * 131 alone repeats every 256 bytes; the shifted term moves the pattern by one every 512, so
  // blocks differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  EXPECT_EQ(adler32(data.data(), data.size()),
            static_cast<uint32_t>(::adler32(1, data.data(), static_cast<uInt>(data.size()))));
  // With no bytes the sum stays at its starting value, 1, and the null pointer must not be read.
  EXPECT_EQ(adler32(nullptr, 0), 1u);
}

}  // namespace
}  // namespace zelto::ewf
