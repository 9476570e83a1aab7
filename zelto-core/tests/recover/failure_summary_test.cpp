/*
 * Checks how a list of failed files is condensed for the user. failure_kinds groups equal reasons
 * and counts them in the order first met, and all_failed_text puts such a list and a destination
 * into a Portuguese sentence. Each row of one table goes through both functions, so the counts and
 * the wording are tied to the same input.
 */
#include "recover/failure_summary.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(FailureSummary, EachReasonOnceWithItsCount) {
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string eof = "leitura além do fim da origem";
  struct Case {
    const char* name;
    std::vector<RecoverFailure> failed;
    std::vector<std::pair<std::string, uint64_t>> kinds;
    std::string all_failed;
  };
  std::vector<RecoverFailure> many;
  // Eight failures share seven reasons, because i = 0 and i = 7 both give "motivo 0", hence its
  // count of 2. The message spells out five reasons and sums up the remaining two as "mais 2".
  for (uint64_t i = 0; i < 8; ++i) many.emplace_back(i, "motivo " + std::to_string(i % 7));
  const std::vector<Case> cases = {
      {"one file", {{4, enoent}}, {{enoent, 1}},
       "O arquivo escolhido não pôde ser gravado em /proc: No such file or directory (os error 2)."},
      {"one reason", {{1, enoent}, {2, enoent}, {3, enoent}}, {{enoent, 3}},
       "Nenhum dos 3 arquivos pôde ser gravado em /proc: No such file or directory (os error 2)."},
      {"two kinds, in the order first met", {{1, eof}, {2, enoent}, {3, eof}}, {{eof, 2}, {enoent, 1}},
       "Nenhum dos 3 arquivos pôde ser gravado em /proc: leitura além do fim da origem (2); No such file or "
       "directory (os error 2) (1)."},
      {"more kinds than are told", many,
       {{"motivo 0", 2}, {"motivo 1", 1}, {"motivo 2", 1}, {"motivo 3", 1}, {"motivo 4", 1}, {"motivo 5", 1},
        {"motivo 6", 1}},
       "Nenhum dos 8 arquivos pôde ser gravado em /proc: motivo 0 (2); motivo 1 (1); motivo 2 (1); motivo 3 (1); "
       "motivo 4 (1); e mais 2 motivo(s)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_kinds(c.failed), c.kinds);
    EXPECT_EQ(all_failed_text("/proc", c.failed), c.all_failed);
  }
  EXPECT_TRUE(failure_kinds({}).empty());
}

}  // namespace
}  // namespace zelto
