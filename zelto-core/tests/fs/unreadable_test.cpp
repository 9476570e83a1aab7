/*
 * Checks the tally of metadata that could not be read: pieces are added one by one, then the
 * totals and the Portuguese warning built from them are compared with exact values.
 */
#include "fs/unreadable.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(UnreadableMetadata, CountsPiecesBytesAndRecordsOnce) {
  struct Piece {
    // Both ends are inclusive, so 8 to 11 is four records; a last below first makes the piece
    // empty, and its bytes are not counted either.
    uint64_t at, bytes, first, last;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    uint64_t count, bytes, records;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0, 0},
      {"one piece of whole records", {{4096, 4096, 8, 11}}, 1, 4096, 4},
      // Clusters smaller than records: two pieces share the record between them.
      {"a record split across two pieces", {{1000, 512, 0, 0}, {9000, 1024, 0, 1}}, 2, 1536, 2},
      {"a piece inside records already counted", {{0, 2048, 0, 1}, {5000, 100, 1, 1}}, 2, 2148, 2},
      {"empty pieces are no pieces", {{0, 0, 0, 0}, {10, 10, 3, 2}}, 0, 0, 0},
      {"bytes saturate", {{0, UINT64_MAX, 0, 0}, {1, 5, 1, 1}}, 2, UINT64_MAX, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnreadableMetadata u;
    for (const Piece& p : c.pieces) u.add(p.at, p.bytes, p.first, p.last);
    EXPECT_EQ(u.pieces(), c.count);
    EXPECT_EQ(u.bytes(), c.bytes);
    EXPECT_EQ(u.records(), c.records);
    // A warning exists only once a piece has counted, so empty pieces alone give none.
    EXPECT_EQ(u.warning("NTFS", "da MFT").has_value(), c.count > 0);
  }
}

TEST(UnreadableMetadata, OneWarningInTheReadersWords) {
  UnreadableMetadata one;
  one.add(2457600, 1024, 9, 9);
  EXPECT_EQ(one.warning("NTFS", "da MFT"),
            "NTFS: um trecho da MFT não pôde ser lido (1024 bytes a partir da posição 2457600, 1 registro) e foi "
            "ignorado; arquivos apagados registrados nele podem não aparecer.");
  // The position reported is that of the first piece added, 700, not the lowest, 100; the totals
  // are 10 + 20 + 30 = 60 bytes and 1 + 1 + 3 = 5 records.
  UnreadableMetadata three;
  three.add(700, 10, 0, 0);
  three.add(100, 20, 1, 1);
  three.add(300, 30, 2, 4);
  EXPECT_EQ(three.warning("NTFS", "da MFT"),
            "NTFS: 3 trechos da MFT não puderam ser lidos (60 bytes ao todo, o primeiro na posição 700, 5 "
            "registros) e foram ignorados; arquivos apagados registrados neles podem não aparecer.");
}

}  // namespace
}  // namespace zelto
