/*
 * Compares the JSON built for devices, disk health, media metadata, update checks, database tables
 * and image reports with complete expected strings. Most converters return a new nlohmann value,
 * while db_table_to_value and value_put_bad_ranges add one key to an object the caller is already
 * building. Because nlohmann objects sort their keys, the expected text is in byte order whatever
 * order the fields were set in. Across all of them an absent optional is written as null and an
 * empty list as [], so the set of keys stays the same.
 */
#include "types/result_values.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zelto {
namespace {

TEST(ResultValues, DeviceKeysAreAllPresentAndSorted) {
  struct Case {
    const char* name;
    Device device;
    const char* text;
  };
  // Leaves model, mounted_at, readable, removable and trim untouched, so the first row also checks
  // their defaults: null for model and trim, false for the two flags, and an empty array of
  // mounts.
  Device bare;
  bare.path = "/dev/sda";
  bare.name = "sda";
  bare.size = 512;
  bare.kind = "SSD";
  Device full = bare;
  full.name = "ST2000DM008";
  full.size = 18446744073709551615ull;
  full.kind = "HD";
  full.removable = true;
  full.model = "ST2000DM008";
  full.mounted_at = {"/", "/media/ana/My Disk"};
  full.readable = true;
  // False must stay distinct from the null of the first device: one is a known answer, the other
  // no answer.
  full.trim = false;
  const Case cases[] = {
      {"absent values are null, no mounts an empty array", bare,
       R"({"kind":"SSD","model":null,"mounted_at":[],"name":"sda","path":"/dev/sda","readable":false,)"
       R"("removable":false,"size":512,"trim":null})"},
      {"every value present", full,
       R"({"kind":"HD","model":"ST2000DM008","mounted_at":["/","/media/ana/My Disk"],"name":"ST2000DM008",)"
       R"("path":"/dev/sda","readable":true,"removable":true,"size":18446744073709551615,"trim":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_to_value(c.device).dump(), c.text);
  }
}

TEST(ResultValues, HealthReportCarriesAllFifteenKeys) {
  // Only three fields are set. The unset disk is written as an empty string while the unset
  // partition is null, so a reader has to test the two differently.
  HealthReport unknown;
  unknown.available = false;
  unknown.status = "unknown";
  unknown.summary = "Imagem de disco: não há SMART para avaliar.";
  EXPECT_EQ(health_report_to_value(unknown).dump(),
            R"({"advice":[],"attributes":[],"available":false,"details":[],"disk":"","health_pct":null,)"
            R"("host_reads":null,"host_writes":null,"info":[],"partition":null,"power_cycles":null,)"
            R"("power_on_hours":null,"status":"unknown","summary":"Imagem de disco: não há SMART para avaliar.",)"
            R"("temperature_c":null})");

  // Uses zeros, a negative temperature and the largest 64-bit values to show that a present number
  // is written as it is. In particular, 0 hours or 0 reads must not turn into null.
  HealthReport r;
  r.available = true;
  r.status = "warning";
  r.summary = "s";
  // Label and text pairs are written as two-element arrays, which keeps their order: Modelo stays
  // ahead of Firmware, where an object would have sorted them.
  r.details = {{"Temperatura", "60 °C (alta)"}};
  r.advice = {"a", "b"};
  r.info = {{"Modelo", "M"}, {"Firmware", "F"}};
  r.health_pct = 100;
  r.temperature_c = -5;
  r.power_on_hours = 0;
  r.power_cycles = 9223372036854775807;
  r.host_reads = 0;
  r.host_writes = 18446744073709551615ull;
  // After the name come value, worst and thresh by position, so -1, 0, 10 is written as value -1,
  // worst 0 and thresh 10. The raw reading is a string even when it looks like a number.
  r.attributes = {{"C2", "Temperature Celsius", 64, std::nullopt, std::nullopt, "36", "ok"},
                  {"05", "Reallocated Sector Ct", -1, 0, 10, "0", "failing"}};
  r.disk = "/dev/sda";
  r.partition = "/dev/sda1";
  // The json delimiter is needed on the line with "60 °C (alta)", because its )" would end a plain
  // raw string early.
  EXPECT_EQ(health_report_to_value(r).dump(),
            R"({"advice":["a","b"],"attributes":[)"
            R"({"id":"C2","name":"Temperature Celsius","raw":"36","status":"ok","thresh":null,"value":64,"worst":null},)"
            R"({"id":"05","name":"Reallocated Sector Ct","raw":"0","status":"failing","thresh":10,"value":-1,"worst":0}],)"
            R"json("available":true,"details":[["Temperatura","60 °C (alta)"]],"disk":"/dev/sda","health_pct":100,)json"
            R"("host_reads":0,"host_writes":18446744073709551615,"info":[["Modelo","M"],["Firmware","F"]],)"
            R"("partition":"/dev/sda1","power_cycles":9223372036854775807,"power_on_hours":0,"status":"warning",)"
            R"("summary":"s","temperature_c":-5})");
}

// Guards against a percentage held in a small integer type being written as a character: 65 must
// come out as 65, not as the letter it encodes.
TEST(ResultValues, HealthPercentIsANumberNotACharacter) {
  HealthReport r;
  // Zero is a present value and must not be taken for an absent one, which would give null.
  r.health_pct = 0;
  EXPECT_EQ(health_report_to_value(r)["health_pct"].dump(), "0");
  r.health_pct = 65;  // 'A'
  EXPECT_EQ(health_report_to_value(r)["health_pct"].dump(), "65");
}

// JSON has no NaN or infinity, so a coordinate that isn't finite becomes null inside its pair. The
// pair keeps both places, unlike a missing position, where gps as a whole is null.
TEST(ResultValues, MediaMetadataKeysAndNonFiniteCoordinates) {
  struct Case {
    const char* name;
    MediaMetadata meta;
    const char* text;
  };
  MediaMetadata photo;
  photo.kind = "Foto JPEG";
  photo.fields = {{"Câmera", "Canon"}, {"Exposição", "1/60 s"}};
  // Here only the latitude is bad and the longitude must survive. -46.625 and -23.5 are exact in
  // binary, so their printed form has no rounding digits.
  photo.gps = std::pair{std::numeric_limits<double>::quiet_NaN(), -46.625};
  photo.taken = -86400;
  photo.camera = "Canon EOS 80D";
  // The largest uint32_t checks that dimensions aren't narrowed to a signed int, which would print
  // -1.
  photo.px = std::pair<uint32_t, uint32_t>{6000, 4294967295u};
  photo.orientation = 65535;
  MediaMetadata located;
  located.kind = "Foto JPEG";
  located.gps = std::pair{-23.5, std::numeric_limits<double>::infinity()};
  located.orientation = 6;
  const Case cases[] = {
      {"nothing read", MediaMetadata{},
       R"({"camera":null,"fields":[],"gps":null,"kind":"","orientation":0,"px":null,"taken":null})"},
      {"latitude not finite", photo,
       R"({"camera":"Canon EOS 80D","fields":[["Câmera","Canon"],["Exposição","1/60 s"]],"gps":[null,-46.625],)"
       R"("kind":"Foto JPEG","orientation":65535,"px":[6000,4294967295],"taken":-86400})"},
      {"longitude infinite", located,
       R"({"camera":null,"fields":[],"gps":[-23.5,null],"kind":"Foto JPEG","orientation":6,"px":null,"taken":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_metadata_to_value(c.meta).dump(), c.text);
  }
}

// An update is reported on any difference between the strings, not on a comparison of version
// numbers.
TEST(ResultValues, UpdateCheckResults) {
  struct Case {
    const char* name;
    const char* current;
    std::optional<std::string> tag;
    const char* text;
  };
  // Leading lower-case v's are removed from the tag first, so vv1.4.0 becomes 1.4.0 and equals the
  // current version. A capital V stays and therefore differs, and a lone v leaves an empty string
  // that differs too. Without a tag, latest_version is null and no update is reported.
  const Case cases[] = {
      {"feed not fetched", "1.4.0", std::nullopt,
       R"({"current_version":"1.4.0","latest_version":null,"update_available":false})"},
      {"same version with v", "1.4.0", "v1.4.0",
       R"({"current_version":"1.4.0","latest_version":"1.4.0","update_available":false})"},
      {"every leading v removed", "1.4.0", "vv1.4.0",
       R"({"current_version":"1.4.0","latest_version":"1.4.0","update_available":false})"},
      {"newer", "1.4.0", "v1.5.0",
       R"({"current_version":"1.4.0","latest_version":"1.5.0","update_available":true})"},
      {"older counts too", "1.4.0", "1.3.9",
       R"({"current_version":"1.4.0","latest_version":"1.3.9","update_available":true})"},
      {"capital V kept", "1.4.0", "V1.4.0",
       R"({"current_version":"1.4.0","latest_version":"V1.4.0","update_available":true})"},
      {"only a v", "1.4.0", "v", R"({"current_version":"1.4.0","latest_version":"","update_available":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison and the conversion are checked together, so a wrong row can come from either
    // step.
    EXPECT_EQ(update_info_to_value(update_info_from_tag(c.current, c.tag)).dump(), c.text);
  }
}

TEST(ResultValues, DatabaseTablesInsideTheInfoAnswer) {
  // Columns are given as name, declared type and primary-key flag. The final 0 is present here and
  // absent in the next table, yet neither output has a key for it.
  DbTable people{"people",
                 2,
                 "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT)",
                 {{"id", "INTEGER", true}, {"name", "TEXT", false}},
                 false,
                 false,
                 0};  // the rowid alias stays out of the JSON form
  // A root page of 4294967295 must print unsigned, and a table without columns still gets an empty
  // columns array.
  DbTable fts{"busca", 4294967295u, "CREATE VIRTUAL TABLE busca USING fts5(t)", {}, true, true, std::nullopt};
  // The answer is built around "tables"; each table gets its row count afterwards.
  nlohmann::json answer = {{"page_size", 4096}, {"pages", 3}, {"file_pages", 3}, {"encoding", "UTF-8"},
                           {"indexes", nlohmann::json::array()}, {"views", {"v"}}, {"warnings", nlohmann::json::array()}};
  db_table_to_value(answer, {people, fts});
  // Counts are attached by index, so the converter has to keep tables in the order it was given
  // them. Here 0 is people and 1 is busca.
  answer["tables"][0]["rows"] = 12;
  answer["tables"][1]["rows"] = 0;
  // Sorting is by byte, which puts page_size before pages: the underscore is lower than the letter
  // s. The json delimiters protect SQL that ends in )".
  EXPECT_EQ(answer.dump(),
            R"({"encoding":"UTF-8","file_pages":3,"indexes":[],"page_size":4096,"pages":3,"tables":[)"
            R"({"columns":[{"decl_type":"INTEGER","name":"id","pk":true},{"decl_type":"TEXT","name":"name","pk":false}],)"
            R"json("name":"people","rootpage":2,"rows":12,"sql":"CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT)",)json"
            R"("virtual_table":false,"without_rowid":false},)"
            R"({"columns":[],"name":"busca","rootpage":4294967295,"rows":0,)"
            R"json("sql":"CREATE VIRTUAL TABLE busca USING fts5(t)","virtual_table":true,"without_rowid":true}],)json"
            R"("views":["v"],"warnings":[]})");
  // With no tables the key is still written, so a caller can loop over it without checking that it
  // exists.
  nlohmann::json none = nlohmann::json::object();
  db_table_to_value(none, {});
  EXPECT_EQ(none.dump(), R"({"tables":[]})");
}

TEST(ResultValues, ImageReportWithItsUnreadableRanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const char* text;
  };
  // Ranges become two-element arrays of unsigned 64-bit numbers, so 18446744073709551615 must
  // appear in full. An empty list still produces the bad_ranges key.
  const Case cases[] = {
      {"no unreadable range", {},
       R"({"bad_ranges":[],"bytes":1048576,"cancelled":false,"md5":"m","sha1":"s1","sha256":"s2"})"},
      {"two ranges", {{0, 512}, {4096, 18446744073709551615ull}},
       R"({"bad_ranges":[[0,512],[4096,18446744073709551615]],"bytes":1048576,"cancelled":false,"md5":"m",)"
       R"("sha1":"s1","sha256":"s2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built as the image job builds its report; the answer lists keys in byte order.
    nlohmann::json report = nlohmann::json::object();
    report["bytes"] = 1048576;
    report["sha256"] = "s2";
    report["md5"] = "m";
    report["sha1"] = "s1";
    // Adds its key among those already set and must leave them unchanged. Although it is called
    // near the end, bad_ranges is printed first because the object sorts its keys.
    value_put_bad_ranges(report, c.ranges);
    report["cancelled"] = false;
    EXPECT_EQ(report.dump(), c.text);
  }
}

}  // namespace
}  // namespace zelto
