/*
 * Checks the CSV export at two levels: the exact bytes of single fields and of the empty list, and
 * whole files read back by Python's csv module, an independent parser. The rows passed to
 * write_csv are pointers into a vector of made files, so that vector must stay alive and unchanged
 * until the writing is done. The last test uses the form that hands out pieces and requires the
 * same bytes as the form that returns one string.
 */
#include "report/csv.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "support/found_maker.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::file;

// Takes the file by value and replaces only its data location, so the size keeps the maker's value
// and need not match the extents.
Found with_extents(Found f, std::vector<Extent> extents) {
  f.data.v = DataLoc::Extents{std::move(extents)};
  return f;
}

// Reads a CSV file back with Python's csv module, as a spreadsheet user's
// script would, and answers its rows.
std::vector<std::vector<std::string>> python_rows(const std::filesystem::path& csv) {
  test::require_tool("python3");
  // An empty newline setting keeps CR LF inside quoted fields intact, and utf-8-sig drops the
  // leading mark so the first header reads "id". JSON carries embedded line breaks back unharmed.
  // The script and the path stand in single quotes for the shell, so neither may contain one.
  const std::string out = test::run(
      "python3 -c 'import csv,json,sys\n"
      "with open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\") as f:\n"
      "  print(json.dumps(list(csv.reader(f, delimiter=\";\"))))' '" +
      csv.string() + "'");
  return nlohmann::json::parse(out).get<std::vector<std::vector<std::string>>>();
}

TEST(Csv, EmptyListIsTheMarkAndHeader) {
  const std::string bytes = write_csv({});
  // 3 bytes of mark, 156 of column names, 17 semicolons and 2 of line end make 178, so the header
  // names are written without quotes.
  EXPECT_EQ(bytes.size(), 178u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

TEST(Csv, PythonReadsBackEveryFieldOfHostileFiles) {
  // The extreme times need years of twelve digits, which a 32-bit year could not hold.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The first extent is flagged true and has no place on disk, so the position column must show
  // 8192, not 0.
  Found sparse_first = with_extents(file(5).named("s.bin").from(Origin::Ext).conf(Confidence::Medium),
                                    {{0, 4096, true}, {8192, 4096, false}});
  Found resident = file(6).named("r.txt").cat(Category::Document);
  resident.data.v = DataLoc::Resident{{1, 2, 3}};
  Found parts = file(7).named("p.jpg").carved();
  // Neither literal bytes nor zeros have a disk position, so the third part supplies the 77.
  parts.data.v = DataLoc::Parts{{Part{Part::Bytes{{9}}}, Part{Part::Zeros{10}}, Part{Part::Run{77, 10}}}};
  const std::vector<Found> files = {
      with_extents(file(1).named("a\"b;c\r\nd.txt").in("x;y").modified(0).created(-1).cat(Category::Document),
                   {{512, 10}}),
      with_extents(file(2).named("=SUM(A1)").in("+dir").note("-2+3").camera("@cam").modified(kMax).created(kMin),
                   {{1048576, 100}}),
      file(3).named("\tTAB").in("\rCR").note("\"quoted\" first").px(4000, 3000).gps().taken(1700000000),
      file(4).named("ação café €.jpg").in("Fotos/Férias").accessed(951782400),
      sparse_first,
      resident,
      parts,
  };
  std::vector<const Found*> rows;
  for (const Found& f : files) rows.push_back(&f);
  test::TempDir dir;
  test::write_text(dir / "x.csv", write_csv(rows));
  const auto got = python_rows(dir / "x.csv");
  using R = std::vector<std::string>;
  // Text starting with =, +, -, @, tab or CR comes back with an apostrophe in front, which keeps a
  // spreadsheet from taking it as a formula. The negative year starts with a minus too but stays
  // bare, so time columns are not guarded. The extension column is empty even for p.jpg: it is not
  // derived from the name.
  const std::vector<R> want = {
      {"id", "nome", "pasta", "extensao", "categoria", "tamanho_bytes", "origem", "confianca", "modificado_utc",
       "criado_utc", "acessado_utc", "foto_tirada", "camera", "largura", "altura", "gps", "deslocamento_no_disco",
       "observacao"},
      {"1", "a\"b;c\r\nd.txt", "x;y", "", "document", "100", "ntfs", "low", "1970-01-01 00:00:00",
       "1969-12-31 23:59:59", "", "", "", "", "", "", "512", ""},
      {"2", "'=SUM(A1)", "'+dir", "", "image", "100", "ntfs", "low", "292277026596-12-04 15:30:07",
       "-292277022657-01-27 08:29:52", "", "", "'@cam", "", "", "", "1048576", "'-2+3"},
      {"3", "'\tTAB", "'\rCR", "", "image", "100", "ntfs", "low", "", "", "", "2023-11-14 22:13:20", "", "4000",
       "3000", "sim", "", "\"quoted\" first"},
      {"4", "ação café €.jpg", "Fotos/Férias", "", "image", "100", "ntfs", "low", "", "", "2000-02-29 00:00:00", "",
       "", "", "", "", "", ""},
      {"5", "s.bin", "", "", "image", "100", "ext", "medium", "", "", "", "", "", "", "", "", "8192", ""},
      {"6", "r.txt", "", "", "document", "100", "ntfs", "low", "", "", "", "", "", "", "", "", "", ""},
      {"7", "p.jpg", "", "", "image", "100", "carved", "low", "", "", "", "", "", "", "", "", "77", ""},
  };
  // Must be an assertion that stops the test, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
}

// Even an empty field is quoted, the apostrophe goes inside the quotes, and only the first
// character decides: "a=1" stays as it is.
TEST(Csv, FieldQuotingAndFormulaGuard) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\"\"b\""},
      {"=1", "\"'=1\""},
      {"\tx", "\"'\tx\""},
      {"\"=1", "\"\"\"=1\""},  // begins with a quote after doubling: no guard
      {"'x", "\"'x\""},
      {"a=1", "\"a=1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(Csv, PositionOfCarvedRunWithoutMetadata) {
  Found jpeg = with_extents(file(9).carved(), {{1048576, 5000}});
  EXPECT_EQ(disk_position(jpeg), 1048576u);
  // With only a flagged extent, or none at all, there is no position rather than 0, which would be
  // a valid one.
  EXPECT_EQ(disk_position(with_extents(file(9), {{0, 10, true}})), std::nullopt);
  EXPECT_EQ(disk_position(with_extents(file(9), {})), std::nullopt);
  EXPECT_EQ(report_time(std::nullopt), "");
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// A list written in pieces, with a row far larger than a piece (every
// character a quote, so doubled), reads back whole.
TEST(Csv, PiecesOfALongListReadBackAsOneFile) {
  std::vector<Found> files;
  for (uint64_t i = 1; i <= 20000; ++i) files.push_back(file(i).named("foto_" + std::to_string(i) + "_\"x\".jpg"));
  // Index 7000 holds id 7001, which is also its row number in Python because the header is row 0.
  // Its 3145728 quotes double to 6291456 bytes in the file.
  files[7000] = file(7001).named(std::string(3u << 20, '"'));
  std::vector<const Found*> rows;
  for (const Found& f : files) rows.push_back(&f);
  std::string joined;
  size_t pieces = 0;
  write_csv(rows, [&](std::string_view piece) {
    ++pieces;
    joined.append(piece);
  });
  EXPECT_GT(pieces, 2u);
  EXPECT_EQ(joined, write_csv(rows));
  test::TempDir dir;
  test::write_text(dir / "x.csv", joined);
  test::require_tool("python3");
  const std::string out = test::run(
      "python3 -c 'import csv,sys\n"
      "csv.field_size_limit(1 << 30)\n"
      "with open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\") as f:\n"
      "  r = list(csv.reader(f, delimiter=\";\"))\n"
      "print(len(r), len(r[7001][1]), set(r[7001][1]), r[20000][1])' '" +
      (dir / "x.csv").string() + "'");
  EXPECT_EQ(out, "20001 3145728 {'\"'} foto_20000_\"x\".jpg\n");
}

}  // namespace
}  // namespace zelto
