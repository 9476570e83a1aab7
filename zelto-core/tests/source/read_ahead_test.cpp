#include "source/read_ahead.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::FaultySource;

// What one read_at call of `s` answers, or "error" when it throws.
std::string answer(const ByteSource& s, uint64_t off, size_t len) {
  Bytes b(len);
  try {
    b.resize(s.read_at(off, b));
  } catch (const CoreError&) {
    return "error";
  }
  return std::string(b.begin(), b.end());
}

// Random small and large reads, forwards and backwards, near the end and past
// it: every answer is the inner source's own, whatever is held at the time.
TEST(ReadAhead, AnswersAsTheInnerSource) {
  struct Case {
    const char* what;
    size_t window;
    size_t cap;  // bytes per inner read; 0: no cap
    bool bad;    // a bad range in the middle
  };
  const Case cases[] = {
      {"sound", 4096, 0, false},
      {"short inner reads", 4096, 1000, false},
      {"bad sectors", 4096, 0, true},
      {"window larger than the source", 1 << 20, 0, true},
  };
  const Bytes data = test::random_bytes(300'000 + 123, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inner = std::make_shared<FaultySource>(data);
    if (c.cap) inner->cap_per_read(c.cap);
    if (c.bad) inner->fail_range(150'000, 700);
    const ReadAheadSource ahead(*inner, c.window);
    EXPECT_EQ(ahead.size(), inner->size());
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; ++i) {
      const uint64_t off = rng() % (data.size() + 5000);
      const size_t len = i % 10 == 0 ? rng() % 20'000 : rng() % 600;
      // A capped inner source answers short; the view answers in full from
      // what it holds, so only the bytes it gives are compared.
      const std::string want = answer(*inner, off, len);
      const std::string got = answer(ahead, off, len);
      if (want == "error" || got == "error") {
        EXPECT_EQ(got, want) << off << "+" << len;
      } else if (c.cap) {
        EXPECT_GE(got.size(), want.size()) << off << "+" << len;
        const uint64_t from = std::min<uint64_t>(off, data.size());
        const uint64_t to = std::min<uint64_t>(off + got.size(), data.size());
        EXPECT_EQ(got, std::string(data.begin() + static_cast<ptrdiff_t>(from), data.begin() + static_cast<ptrdiff_t>(to)));
      } else {
        EXPECT_EQ(got, want) << off << "+" << len;
      }
    }
  }
}

// Reads lying close together cost one inner read per window.
TEST(ReadAhead, NeighbouringReadsShareOneWindow) {
  auto inner = std::make_shared<FaultySource>(test::random_bytes(1 << 20, 2));
  const ReadAheadSource ahead(*inner, 64 << 10);
  Bytes b(128);
  for (uint64_t off = 0; off < (1 << 20); off += 4096) ASSERT_EQ(ahead.read_at(off, b), b.size());
  EXPECT_EQ(inner->reads(), 16u);
}

// A bad sector elsewhere in the window does not fail a read beside it.
TEST(ReadAhead, BadSectorInTheWindowSparesItsNeighbours) {
  const Bytes data = test::random_bytes(1 << 16, 3);
  auto inner = std::make_shared<FaultySource>(data);
  inner->fail_range(40'000, 512);
  const ReadAheadSource ahead(*inner, 64 << 10);
  Bytes b(100);
  ASSERT_EQ(ahead.read_at(1000, b), b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 1000));
  EXPECT_THROW(ahead.read_at(40'100, b), CoreError);
}

}  // namespace
}  // namespace zelto
