/*
 * Checks compute_facets, which goes over a list of found files and returns the counts the explorer
 * offers as filters. One test fixes the shape for an empty list, the other uses a list built so
 * that each counter has files on both sides of its rule.
 */
#include "explorer/facets.hpp"

#include <gtest/gtest.h>

#include "support/found_maker.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using test::file;

// Compared as text, which nlohmann::json writes with sorted keys. Empty lists must be [] and each
// confidence level must be there with 0, while categories holds only those that occur.
TEST(Facets, EmptyJob) {
  EXPECT_EQ(compute_facets(std::vector<Found>{}).dump(),
            R"({"cameras":[],"carved":0,"categories":{},"confidence":{"high":0,"low":0,"medium":0},)"
            R"("duplicates":0,"folders":[],"gps":0,"mp1":0,"root":0,"small":0,"total":0,"undated":0,"years":[]})");
}

// Depth counts the folders above: a is 0 and a/b is 1.
Json folder(const char* path, const char* name, int depth, uint64_t count) {
  return Json{{"path", path}, {"name", name}, {"depth", depth}, {"count", count}};
}

TEST(Facets, EveryCounter) {
  // Files 1 and 2 sit on either side of two limits: 30720 bytes is not small but 30719 is, and
  // 1000 x 1000 pixels reach one megapixel while 999 x 1000 do not. File 10 shares the signature
  // of 7 to 9 but not their size, so it is no duplicate.
  std::vector<Found> files = {
      file(1).sized(30720).px(1000, 1000).in("a/b").taken(1733011200),                 // 2024-12
      file(2).sized(30719).px(999, 1000).in("a").modified(1709251200),                 // 2024-03
      file(3).sized(10).in("").created(1706659200).cat(Category::Video),               // 2024-01
      file(4).accessed(1706659200).carved().in("a").conf(Confidence::High).gps(),      // undated
      file(5).created(1677974400).in("/x/").conf(Confidence::Medium),                  // 2023-03
      file(6).created(1735603200).no_dir().cat(Category::Video),                       // 2024-12
      file(7).sig(9).sized(5), file(8).sig(9).sized(5), file(9).sig(9).sized(5),      // two duplicates
      file(10).sig(9).sized(6),
  };
  // Added in neither name nor count order for the ties, so Alfa before beta must come from
  // sorting: larger counts first, then by name.
  for (int i = 0; i < 7; ++i) files.push_back(file(100 + i).camera("Zeta"));
  for (int i = 0; i < 5; ++i) files.push_back(file(200 + i).camera("beta"));
  for (int i = 0; i < 5; ++i) files.push_back(file(300 + i).camera("Alfa"));
  // An empty camera text is still a camera and gets its own entry, unlike a file with none.
  files.push_back(file(400).camera(""));

  // The total is 10 + 7 + 5 + 5 + 1 = 28. Root is 24: files 3, 6, 7 to 10 and the 18 camera files.
  // Carved file 4 counts neither there nor in folder a, which holds files 1 and 2.
  const Json want = {
      {"total", 28},
      {"categories", {{"image", 26}, {"video", 2}}},
      {"confidence", {{"low", 26}, {"medium", 1}, {"high", 1}}},
      {"years",
       Json::array({Json{{"year", 2024},
                         {"count", 4},
                         {"months", Json::array({Json{{"month", 12}, {"count", 2}}, Json{{"month", 3}, {"count", 1}},
                                                 Json{{"month", 1}, {"count", 1}}})}},
                    Json{{"year", 2023}, {"count", 1}, {"months", Json::array({Json{{"month", 3}, {"count", 1}}})}}})},
      {"undated", 23},
      {"cameras", Json::array({Json{{"name", "Zeta"}, {"count", 7}}, Json{{"name", "Alfa"}, {"count", 5}},
                               Json{{"name", "beta"}, {"count", 5}}, Json{{"name", ""}, {"count", 1}}})},
      // "/x/" is the folder "x": no nameless folder above it or below it.
      {"folders", Json::array({folder("a", "a", 0, 2), folder("a/b", "b", 1, 1), folder("x", "x", 0, 1)})},
      {"root", 24},
      {"carved", 1},
      {"gps", 1},
      {"duplicates", 2},
      {"small", 27},
      {"mp1", 1},
  };
  EXPECT_EQ(compute_facets(files), want);
}

}  // namespace
}  // namespace zelto
