/*
 * Checks browse_folder, which answers one folder of the results tree: its direct sub-folders with
 * file and byte counts taken over everything below them, and a page of the files lying in it. Both
 * tests build a FoundIndex over a fixed list and hand it over with the list as a FoundView. Carved
 * files stay out of the disk folders, whatever dir they have, and are gathered under @carved.
 */
#include "explorer/browse.hpp"

#include <gtest/gtest.h>

#include "support/found_maker.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using test::file;

// Reduces rows to their ids in the order given, so a comparison checks sorting as well as
// membership.
std::vector<uint64_t> ids_of(const Json& rows) {
  std::vector<uint64_t> ids;
  for (const Json& r : rows) ids.push_back(r.at("id").get<uint64_t>());
  return ids;
}

Json sub(const char* name, const char* path, uint64_t files, uint64_t bytes) {
  return Json{{"name", name}, {"path", path}, {"files", files}, {"bytes", bytes}};
}

// Each size is a different power of two, so a byte total tells exactly which files were summed:
// 664 for folder a is 8 + 16 + 128 + 512, files 4, 5, 8 and 10. File 7 has dir a too, but is
// carved and adds its 64 to @carved instead.
const std::vector<Found>& tree() {
  static const std::vector<Found> files = {
      file(1).named("z.jpg").no_dir().sized(1),
      file(2).named("Y.jpg").in("").sized(2),
      file(3).named("x.jpg").in("/").sized(4),
      file(4).named("w.doc").in("a/b").sized(8).cat(Category::Document),
      file(5).named("v.jpg").in("/a/").sized(16),
      file(6).named("u.jpg").in("ab").sized(32),
      file(7).named("t.jpg").carved().in("a").sized(64),
      file(8).named("s.jpg").in("a/b/c").sized(128),
      file(9).named("r.jpg").carved().sized(256),
      file(10).named("B.jpg").in("a").sized(512),
  };
  return files;
}

TEST(BrowseFolder, Listings) {
  struct Case {
    const char* name;
    std::string path;
    std::string query;
    Json folders;
    std::vector<uint64_t> files;
    // The path as the answer repeats it, without outer slashes: /a/ comes back as a, and /// as
    // the empty root.
    std::string listed;
  };
  // With no sort in the query, files come by name with case ignored: x, Y, z gives 3, 2, 1, where
  // plain byte order would put Y first. Filters act before counting, so the image query takes file
  // 4, a document, out of folder a and leaves 3 files and 656 bytes.
  const Case cases[] = {
      {"root: no dir, empty and / are its files; carved last",
       "",
       "{}",
       Json::array({sub("a", "a", 4, 8 + 16 + 128 + 512), sub("ab", "ab", 1, 32),
                    sub("Por assinatura", "@carved", 2, 64 + 256)}),
       {3, 2, 1},
       ""},
      {"/a/ is a; ab is not in it; by name", "/a/", "{}", Json::array({sub("b", "a/b", 2, 8 + 128)}), {10, 5}, "a"},
      {"a", "a", "{}", Json::array({sub("b", "a/b", 2, 8 + 128)}), {10, 5}, "a"},
      {"deeper", "a/b", "{}", Json::array({sub("c", "a/b/c", 1, 128)}), {4}, "a/b"},
      {"a query counts only what passes", "", R"({"category":"image"})",
       Json::array({sub("a", "a", 3, 16 + 128 + 512), sub("ab", "ab", 1, 32),
                    sub("Por assinatura", "@carved", 2, 64 + 256)}),
       {3, 2, 1}, ""},
      {"no carved file passes: no Por assinatura", "", R"({"origin":"ntfs"})",
       Json::array({sub("a", "a", 4, 8 + 16 + 128 + 512), sub("ab", "ab", 1, 32)}), {3, 2, 1}, ""},
      {"the query's folder is ignored", "a", R"({"folder":"x"})", Json::array({sub("b", "a/b", 2, 8 + 128)}), {10, 5},
       "a"},
      {"@carved lists the carved files and no folders", "@carved", "{}", Json::array(), {9, 7}, "@carved"},
      {"the query's sort is used", "", R"({"sort":"size"})",
       Json::array({sub("a", "a", 4, 8 + 16 + 128 + 512), sub("ab", "ab", 1, 32),
                    sub("Por assinatura", "@carved", 2, 64 + 256)}),
       {3, 2, 1}, ""},
      {"a sort the explorer does not know: found order", "", R"({"sort":"x"})",
       Json::array({sub("a", "a", 4, 8 + 16 + 128 + 512), sub("ab", "ab", 1, 32),
                    sub("Por assinatura", "@carved", 2, 64 + 256)}),
       {1, 2, 3}, ""},
      {"unknown folder", "nada", "{}", Json::array(), {}, "nada"},
      {"only slashes is the root", "///", R"({"query":"z.jpg"})", Json::array(), {1}, ""},
      {"page of a folder", "", R"({"offset":1,"limit":1})",
       Json::array({sub("a", "a", 4, 8 + 16 + 128 + 512), sub("ab", "ab", 1, 32),
                    sub("Por assinatura", "@carved", 2, 64 + 256)}),
       {2}, ""},
  };
  const FoundIndex index(tree());
  // Shared by all the cases, so an answer kept for one path or query and wrongly given for another
  // would show up.
  QueryCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs without a cache, then twice with it; the second cached run may reuse what the
    // first left and must give the same answer.
    for (QueryCache* with : {static_cast<QueryCache*>(nullptr), &cache, &cache}) {
      const Json answer = browse_folder(FoundView{tree(), index}, c.path, query_from_json(c.query), with);
      EXPECT_EQ(answer.at("path"), Json(c.listed));
      EXPECT_EQ(answer.at("folders"), c.folders);
      EXPECT_EQ(ids_of(answer.at("files")), c.files);
      // total_files counts the whole folder, not the page, so it differs from the expected ids
      // when an offset is set: the paged case lists 1 of the 3 root files.
      if (c.query.find("offset") == std::string::npos) {
        EXPECT_EQ(answer.at("total_files").get<uint64_t>(), c.files.size());
      }
    }
  }
}

// Duplicates are dropped over the whole list before files are shared out to folders. File 4
// repeats file 1, and files 5 and 6 repeat file 2, by signature and size; all three lie under a,
// so that folder vanishes from the deduped answer. In byte order B comes before a, and "a" before
// "a b".
TEST(BrowseFolder, SubFoldersInByteOrderAndDedupeOverAllFolders) {
  const std::vector<Found> files = {
      file(1).in("b").sig(5),
      file(2).in("B").sig(6),
      file(3).in("a b"),
      file(4).in("a").sig(5),  // a duplicate of file 1, in another folder
      file(5).in("a/x").sig(6),
      file(6).in("a/x").sig(6),
  };
  const FoundIndex index(files);
  const Json plain = browse_folder(FoundView{files, index}, "", query_from_json("{}"), nullptr);
  EXPECT_EQ(plain.at("folders"), Json::array({sub("B", "B", 1, 100), sub("a", "a", 3, 300), sub("a b", "a b", 1, 100),
                                              sub("b", "b", 1, 100)}));
  const Json deduped = browse_folder(FoundView{files, index}, "", query_from_json(R"({"dedupe":true})"), nullptr);
  EXPECT_EQ(deduped.at("folders"), Json::array({sub("B", "B", 1, 100), sub("a b", "a b", 1, 100),
                                                sub("b", "b", 1, 100)}));
  // No file lies directly in the root; the files counted above are all in sub-folders.
  EXPECT_EQ(deduped.at("total_files"), 0);
}

}  // namespace
}  // namespace zelto
