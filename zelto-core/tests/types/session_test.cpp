/*
 * Checks how a whole session becomes JSON text and is read back. everything() builds a full record
 * and kGolden holds its expected text, so the two must change together. The writer is run in three
 * ways, from the record's own list, from a feeder that supplies found files in pieces, and through
 * a sink that takes the text in blocks, and all must agree byte for byte. Secrets are dropped on
 * writing, so a record is stripped of them before it is compared with what was read. The later
 * tests cover absent, misplaced and damaged input.
 */
#include "types/session.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

// Begins with an empty string because session_file_to_json appends to whatever out already holds.
std::string encoded(const SessionFile& s) {
  std::string out;
  session_file_to_json(s, out);
  return out;
}

// Turns the outcome into one string, so that a table can list failures and successes alike. The
// error kind is checked on the way; an exception of another type is not caught here and fails the
// test.
std::string decode_error(std::string_view text) {
  try {
    (void)session_file_from_json(text);
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), CoreError::Kind::Json) << e.display();
    return e.text();
  }
  return "decoded";
}

// Takes the members in which the found files differ. The rest keep their defaults, which the
// golden text shows as null for dir, the times, camera, px, sig and note, and as false for gps.
Found found_with(uint64_t id, std::string name, std::string ext, Category cat, Origin origin, Confidence conf,
                 DataLoc data, uint64_t size) {
  Found f;
  f.id = id;
  f.name = std::move(name);
  f.ext = std::move(ext);
  f.category = cat;
  f.origin = origin;
  f.confidence = conf;
  f.data = std::move(data);
  f.size = size;
  return f;
}

// A session that holds every nested record and every variant.
SessionFile everything() {
  // Other tests lean on the shape of this record: three found files, the second without a note,
  // four secrets and one stored key. Adding or reordering entries affects more than kGolden.
  SessionFile s;
  s.version = 1;
  s.target = "/dev/sda";

  ScanOptions& o = s.options;
  o.mode = ScanMode::Quick;
  o.include_allocated = true;
  o.categories = {Category::Video, Category::Audio};
  o.max_carve_size = 1073741824;
  // The two trailing empty members get no key: the raid object in the golden text ends with order.
  // The order 2, 0, 1 is neither sorted nor reversed, so a rearranged list would be noticed.
  o.assembly.raid = RaidSpec{RaidLevel::R10, 128, RaidLayout::ParityFirst, std::vector<uint64_t>{2, 0, 1}, {}, {}};
  o.assembly.members = {"/dev/sdc", "/dev/sdd"};
  o.assembly.secrets = {{SecretInput::Password{"senha-secreta"}},
                        {SecretInput::Recovery{"123456-654321"}},
                        {SecretInput::Keyfile{"/chaves/startup.bek"}},
                        {SecretInput::Key{"DEADBEEF"}}};
  // With this flag set the key below is written; with it cleared, keys comes out as an empty list.
  o.assembly.remember_keys = true;
  o.assembly.keys = {{1048576, "bitlocker", "00ff"}};
  o.extra_parts = {{9, 1048576, 65536, FsKind::BitLocker, "Dados", true, "BitLocker", "Microsoft basic data"}};
  o.covered = {2048};
  o.skip_primary = true;
  o.references = {"/ref.mp4"};

  Found a = found_with(1, "a\tb\"c\x01\xC3\xA9.jpg", "jpg", Category::Image, Origin::Ntfs, Confidence::High,
                       DataLoc{DataLoc::Resident{{0, 1, 255}}}, 3);
  a.dir = "/DCIM";
  // Negative and zero times are values of their own and must stay apart from an absent time, which
  // is written as null.
  a.modified = -1;
  a.created = 0;
  a.accessed = 1700000000;
  a.taken = 1600000000;
  a.camera = "Canon EOS";
  a.px = std::pair<uint32_t, uint32_t>{4000, 3000};
  a.gps = true;
  a.sig = UINT64_MAX;
  // The literal is split after \xAD because a hex escape swallows each hex digit that follows it,
  // and the c of the next piece is one.
  a.note = "in\xC3\xAD" "cio do arquivo zerado (apagado/TRIM ou sobrescrito)";
  s.found.push_back(a);
  // The size is the sum of the extents, 8192 + 4096 = 12288. The sparse flag is written only when
  // true, so the first extent has two keys and the second three.
  s.found.push_back(found_with(2, "b.docx", "docx", Category::Document, Origin::Fat, Confidence::Medium,
                               DataLoc{DataLoc::Extents{{{4096, 8192, false}, {0, 4096, true}}}}, 12288));
  // Four kinds of part in one file, with size 5 + 10 + 7 + 5 = 27: the packed part counts with its
  // len of 5, not with disk_len 2 or ram_len 3. Its numbers 1 to 5 all differ, so two swapped
  // fields would show in the text. The bytes of hello become aGVsbG8=.
  s.found.push_back(found_with(
      3, "c.mp4", "mp4", Category::Video, Origin::Carved, Confidence::Low,
      DataLoc{DataLoc::Parts{{Part{Part::Bytes{{'h', 'e', 'l', 'l', 'o'}}}, Part{Part::Run{5, 10}},
                              Part{Part::Zeros{7}}, Part{Packed{1, 2, 3, 4, 5, Codec::Lzo}}}}},
      27));

  // A range is start, end, next: the first stands at 512 of 4096, the second has next equal to its
  // end. The next_id of 4 follows the last found id, 3. The checkpoint carries a layout of its
  // own, different from the session's, so a mix-up would show. The last, empty member gets no key.
  s.checkpoint = Checkpoint{true, {{0, 4096, 512}, {8192, 16384, 16384}}, 4, DiskLayout{16384, "none", {}, {}, {}}, true, {}};
  s.layout = DiskLayout{1099511627776, "gpt",
                        {{1, 1048576, 1024, FsKind::Ext, std::nullopt, false, std::nullopt, "Linux filesystem"}},
                        {{0, 1048576}},
                        {"A parti\xC3\xA7\xC3\xA3o 1 est\xC3\xA1 cifrada"}};
  s.warnings = {"linha 1\nlinha 2", "aviso"};
  s.done = false;
  // The failed entries are pairs of id and message, written as arrays such as [2,"fim da origem"]
  // and not as objects. The values after them are total_bytes 3, cancelled true and skipped 1.
  s.recoveries = {{"/mnt/out",
                   {{1, "DCIM/a.jpg", 3, "s", "m", "h", Confidence::High, Origin::Ntfs, false}},
                   {{2, "fim da origem"}},
                   3,
                   true,
                   1}};
  s.started_unix = -5;
  s.fingerprint = "f00d";
  s.source_path = "/dev/sdb";
  // 125.5 is exact in binary floating point, so both the written digits and the equality after
  // reading hold.
  s.elapsed = 125.5;
  return s;
}

// One piece uses the delimiter j because its text contains )" itself, which would end a plain raw
// literal early. Accented letters stand here as themselves, so the source must stay UTF-8 to match
// the byte escapes in everything(). The comparison is on text, so key order counts too.
const std::string kGolden =
    R"({"version":1,"target":"/dev/sda",)"
    R"("options":{"mode":"quick","include_allocated":true,"categories":["video","audio"],"max_carve_size":1073741824,)"
    R"("assembly":{"raid":{"level":"r10","chunk_kb":128,"layout":"parity-first","order":[2,0,1]},)"
    R"("members":["/dev/sdc","/dev/sdd"],"secrets":[],"remember_keys":true,)"
    R"("keys":[{"start":1048576,"kind":"bitlocker","key_hex":"00ff"}]},)"
    R"("extra_parts":[{"index":9,"start":1048576,"len":65536,"fs":"bitlocker","label":"Dados","lost":true,)"
    R"("encrypted":"BitLocker","table_type":"Microsoft basic data"}],"covered":[2048],"skip_primary":true,)"
    R"("references":["/ref.mp4"]},)"
    R"("found":[)"
    R"({"id":1,"name":"a\tb\"c\u0001é.jpg","dir":"/DCIM","ext":"jpg","category":"image","size":3,"origin":"ntfs",)"
    R"("confidence":"high","data":{"kind":"resident","bytes":[0,1,255]},"modified":-1,"created":0,)"
    R"("accessed":1700000000,"taken":1600000000,"camera":"Canon EOS","px":[4000,3000],"gps":true,)"
    R"j("sig":18446744073709551615,"note":"início do arquivo zerado (apagado/TRIM ou sobrescrito)"},)j"
    R"({"id":2,"name":"b.docx","dir":null,"ext":"docx","category":"document","size":12288,"origin":"fat",)"
    R"("confidence":"medium","data":{"kind":"extents","extents":[{"offset":4096,"len":8192},)"
    R"({"offset":0,"len":4096,"sparse":true}]},"modified":null,"created":null,"accessed":null,"taken":null,)"
    R"("camera":null,"px":null,"gps":false,"sig":null,"note":null},)"
    R"({"id":3,"name":"c.mp4","dir":null,"ext":"mp4","category":"video","size":27,"origin":"carved",)"
    R"("confidence":"low","data":{"kind":"parts","parts":[{"part":"bytes","bytes":"aGVsbG8="},)"
    R"({"part":"run","offset":5,"len":10},{"part":"zeros","len":7},)"
    R"({"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":4,"len":5,"codec":"lzo"}]},)"
    R"("modified":null,"created":null,"accessed":null,"taken":null,"camera":null,"px":null,"gps":false,)"
    R"("sig":null,"note":null}],)"
    R"("checkpoint":{"fs_done":true,"ranges":[{"start":0,"end":4096,"next":512},)"
    R"({"start":8192,"end":16384,"next":16384}],"next_id":4,)"
    R"("layout":{"size":16384,"table":"none","partitions":[],"gaps":[],"warnings":[]},"io_lost":true},)"
    R"("layout":{"size":1099511627776,"table":"gpt","partitions":[{"index":1,"start":1048576,"len":1024,)"
    R"("fs":"ext","label":null,"lost":false,"encrypted":null,"table_type":"Linux filesystem"}],)"
    R"("gaps":[{"start":0,"len":1048576}],"warnings":["A partição 1 está cifrada"]},)"
    R"("warnings":["linha 1\nlinha 2","aviso"],"done":false,)"
    R"("recoveries":[{"destination":"/mnt/out","recovered":[{"id":1,"path":"DCIM/a.jpg","size":3,"sha256":"s",)"
    R"("md5":"m","sha1":"h","confidence":"high","origin":"ntfs","partial":false}],)"
    R"("failed":[[2,"fim da origem"]],"total_bytes":3,"cancelled":true,"skipped":1}],)"
    R"("started_unix":-5,"fingerprint":"f00d","source_path":"/dev/sdb","elapsed":125.5})";

TEST(Session, GoldenTextOfEveryRecordAndVariant) {
  const SessionFile s = everything();
  EXPECT_EQ(encoded(s), kGolden);
  // What comes back is the session as stored: everything but the secrets.
  SessionFile stored = s;
  stored.options.assembly.secrets.clear();
  EXPECT_EQ(session_file_from_json(kGolden), stored);
  // Appends: a saver may prefix its own bytes.
  std::string out = "x";
  session_file_to_json(s, out);
  EXPECT_EQ(out, "x" + kGolden);

  // Fed a piece at a time, the found list gives the same text, secrets left
  // out alike; the record's own list is not written then.
  SessionFile head = s;
  // Holds just the first file: if the writer used the record's own list besides the feeder, that
  // file would appear twice.
  head.found = {s.found[0]};
  std::string fed = "x";
  size_t next = 0;
  // The feeder calls put for each file of its piece and returns whether more will follow; for the
  // three files here it returns true, true, false. The number passed, 1000, does not match the
  // files fed, and the text must not depend on it.
  session_file_to_json(head, 1000, [&](const std::function<void(const Found&)>& put) {
    if (next < s.found.size()) put(s.found[next++]);  // one file per piece
    return next < s.found.size();
  }, fed);
  EXPECT_EQ(fed, "x" + kGolden);
  // Many files, past the sample after which room is taken at once.
  SessionFile many = s;
  // Copies are taken from s and not from many, so the growth of many cannot invalidate what is
  // being copied. The list ends with 3 + 1000 = 1003 files.
  for (uint64_t i = 0; i < 1000; ++i) many.found.push_back(s.found[i % 3]);
  std::string whole, pieces;
  session_file_to_json(many, whole);
  // The feeders share this counter by reference, so it must go back to zero before each run, or
  // the next feeder would begin at the end.
  next = 0;
  session_file_to_json(head, 10, [&](const std::function<void(const Found&)>& put) {
    // Pieces of seven: 143 full ones make 1001 files, and a last piece brings the other 2.
    for (size_t k = 0; k < 7 && next < many.found.size(); ++k) put(many.found[next++]);
    return next < many.found.size();
  }, pieces);
  EXPECT_EQ(pieces, whole);

  // Handed to a sink in blocks, the same text; a block is handed only
  // between calls of the feeder, never from inside one.
  for (const size_t block : {size_t{1}, size_t{100}, size_t{1} << 20}) {
    // A block of 1 is filled by any piece, 100 is less than the text of one file, and 1 << 20 is
    // more than the whole text.
    SCOPED_TRACE(block);
    std::string streamed;
    size_t blocks = 0;
    // True while the feeder runs, which lets the sink notice that it was entered from inside a
    // put.
    bool feeding = false;
    next = 0;
    session_file_to_json(
        head,
        [&](const std::function<void(const Found&)>& put) {
          feeding = true;
          for (size_t k = 0; k < 7 && next < many.found.size(); ++k) put(many.found[next++]);
          feeding = false;
          return next < many.found.size();
        },
        [&](std::string_view text) {
          EXPECT_FALSE(feeding);
          EXPECT_FALSE(text.empty());
          streamed += text;
          ++blocks;
        },
        block);
    EXPECT_EQ(streamed, whole);
    // The feeder needs 144 calls for 1003 files and the integer division gives 143, so one block
    // per call is enough to pass.
    if (block == 1) EXPECT_GT(blocks, many.found.size() / 7);
    // The whole text is shorter than 1 MiB, so no block fills up and everything arrives in a
    // single one at the end.
    if (block == (size_t{1} << 20)) EXPECT_EQ(blocks, 1u);
  }
}

// A found list long enough for the reader to take room for the rest from a
// sample reads back whole, whether the files after the sample are longer
// than those in it (the list grows past the room taken) or shorter.
TEST(Session, LongFoundListsReadBackWhole) {
  const SessionFile base = everything();
  for (const bool longer_later : {true, false}) {
    SCOPED_TRACE(longer_later);
    SessionFile s = base;
    s.found.clear();
    for (uint64_t i = 0; i < 9000; ++i) {
      // This file has no note and a short name, so the entries left as they are stay well below
      // those given 200 bytes of name and 300 of note.
      Found f = base.found[1];
      f.id = i + 1;
      const bool later = i >= 4096;
      // Picks the long entries for both runs: with longer_later true they are the 4904 files from
      // index 4096 on, with false the first 4096.
      if (later == longer_later) {
        f.name = std::string(200, 'n');
        f.note = std::string(300, 'x');
      }
      s.found.push_back(std::move(f));
    }
    SessionFile stored = s;
    stored.options.assembly.secrets.clear();
    EXPECT_EQ(session_file_from_json(encoded(s)), stored);
  }
}

TEST(Session, NoSecretReachesTheText) {
  struct Case {
    const char* name;
    bool remember_keys;
    bool keys_written;
  };
  const Case cases[] = {{"keys not remembered", false, false}, {"keys remembered", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFile s = everything();
    s.options.assembly.remember_keys = c.remember_keys;
    const std::string text = encoded(s);
    // Besides the values, the list holds the tags of the secret kinds, so an entry written without
    // its value would be found too. "hex" is searched with its quotes because the key_hex of a
    // remembered key may appear.
    for (const char* secret : {"senha-secreta", "123456-654321", "/chaves/startup.bek", "DEADBEEF", "password",
                               "recovery", "keyfile", "\"hex\""})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find(R"("secrets":[],)"), std::string::npos);
    const std::string keys = R"("keys":[{"start":1048576,"kind":"bitlocker","key_hex":"00ff"}])";
    EXPECT_EQ(text.find(keys) != std::string::npos, c.keys_written);
    EXPECT_EQ(text.find(R"("keys":[])") != std::string::npos, !c.keys_written);
    // The flag is written as it is set in both rows, even when the keys it governs are left out.
    EXPECT_EQ(text.find(c.remember_keys ? R"("remember_keys":true)" : R"("remember_keys":false)") !=
                  std::string::npos,
              true);
    // The record itself is untouched: the scan keeps its secrets in memory.
    EXPECT_EQ(s.options.assembly.secrets.size(), 4u);
    EXPECT_EQ(s.options.assembly.keys.size(), 1u);
  }
}

// Leaves out the seven members that may be absent: checkpoint, layout, recoveries, started_unix,
// fingerprint, source_path and elapsed. It is 96 characters long, so the {} appended in EdgeCases
// begins at column 97.
constexpr std::string_view kMinimal =
    R"({"version":1,"target":"/dev/sda","options":{"mode":"deep"},"found":[],"warnings":[],"done":true})";

TEST(Session, EdgeCases) {
  // The version is not set here, so the comparison with a decoded version 1 also fixes the default
  // at 1. The same goes for the mode deep.
  SessionFile minimal;
  minimal.target = "/dev/sda";
  minimal.done = true;
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In array form members go by position and done is the eighth, so eight elements suffice and
  // seven fail; a fourteenth is trailing. Missing fields are looked for at the closing brace and
  // the first is named, target before warnings. A wrong value stops decoding at once, which is why
  // {"done":null} reports the null and not the absent version. 4294967296 is 2^32, one more than a
  // u32 holds.
  const Case cases[] = {
      {"optional keys absent", std::string(kMinimal), "decoded"},
      {"checkpoint and layout null",
       R"({"version":1,"target":"/dev/sda","options":{"mode":"deep"},"found":[],"checkpoint":null,"layout":null,)"
       R"("warnings":[],"done":true,"recoveries":[],"started_unix":null,"fingerprint":null,"source_path":null})",
       "decoded"},
      {"extra key anywhere",
       R"({"x":{"a":[1,{"b":null}]},"version":1,"target":"/dev/sda","options":{"mode":"deep"},"found":[],)"
       R"("warnings":[],"y":"z","done":true})",
       "decoded"},
      {"whitespace around", " \n\t" + std::string(kMinimal) + "\r\n ", "decoded"},
      {"eight elements", R"([1,"/dev/sda",["deep"],[],null,null,[],true])", "decoded"},
      {"no done", R"({"version":1,"target":"/dev/sda","options":{"mode":"deep"},"found":[],"warnings":[]})",
       "missing field `done` at line 1 column 84"},
      {"no target nor warnings", R"({"version":1,"options":{"mode":"deep"},"found":[],"done":true})",
       "missing field `target` at line 1 column 62"},
      {"second object after", std::string(kMinimal) + "{}", "trailing characters at line 1 column 97"},
      {"seven elements", R"([1,"/dev/sda",["deep"],[],null,null,[]])",
       "invalid length 7, expected struct SessionFile with 13 elements at line 1 column 39"},
      {"fourteen elements", R"([1,"/dev/sda",["deep"],[],null,null,[],true,[],null,null,null,null,0])",
       "trailing characters at line 1 column 68"},
      {"a number", "5", "invalid type: integer `5`, expected struct SessionFile at line 1 column 1"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"version too large", R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"target twice", R"({"target":"a","target":"b"})", "duplicate field `target` at line 1 column 22"},
      {"found element a number", R"({"found":[5]})", "invalid type: integer `5`, expected struct Found at line 1 column 11"},
      {"found an object", R"({"found":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {"started_unix text", R"({"started_unix":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 19"},
      {"elapsed text", R"({"elapsed":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 14"},
      {"done null", R"({"done":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {"recoveries null", R"({"recoveries":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {"options without mode", R"({"options":{}})", "missing field `mode` at line 1 column 13"},
      {"second line", "{\n\"done\":1}", "invalid type: integer `1`, expected a boolean at line 2 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.text), c.want);
    if (c.want == "decoded") {
      // Every accepted row must mean this same session, so a new row marked decoded has to
      // describe minimal.
      EXPECT_EQ(session_file_from_json(c.text), minimal);
    }
  }
  // The version is kept, and decoding is otherwise the same.
  SessionFile seven = session_file_from_json(
      R"({"version":7,"target":"/dev/sda","options":{"mode":"deep"},"found":[],"warnings":[],"done":true})");
  EXPECT_EQ(seven.version, 7u);
  seven.version = 1;
  EXPECT_EQ(seven, minimal);
  // A minimal session written again: every absent value null, every empty list [].
  EXPECT_EQ(encoded(minimal),
            R"({"version":1,"target":"/dev/sda","options":{"mode":"deep","include_allocated":false,"categories":[],)"
            R"("max_carve_size":8589934592,"assembly":{"raid":null,"members":[],"secrets":[],"remember_keys":false,)"
            R"("keys":[]},"extra_parts":[],"covered":[],"skip_primary":false,"references":[]},"found":[],)"
            R"("checkpoint":null,"layout":null,"warnings":[],"done":true,"recoveries":[],"started_unix":null,)"
            R"("fingerprint":null,"source_path":null,"elapsed":null})");
}

// Damage anywhere: the whole text fails with a JSON error and its position,
// or (damage inside a string or a number) decodes to another session. Never
// a crash, never a partial record.
TEST(Session, DamagedTextFailsAsAWhole) {
  // Every failure names its place: " at line 1 column C", C within the text
  // (a misnamed variant may quote control characters, so look from the end).
  auto check_failure = [&](const std::string& text, const char* what, size_t at) {
    try {
      (void)session_file_from_json(text);
      return false;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), CoreError::Kind::Json) << what << " at " << at;
      const std::string& msg = e.text();
      const size_t p = msg.rfind(" at line 1 column ");
      EXPECT_NE(p, std::string::npos) << what << " at " << at << ": " << msg;
      if (p != std::string::npos) {
        // The searched phrase is 18 characters long, so col is what follows it and must consist of
        // digits alone.
        const std::string col = msg.substr(p + 18);
        EXPECT_TRUE(!col.empty() && col.find_first_not_of("0123456789") == std::string::npos) << msg;
        // The bound lets an error stand one column past the end of the text.
        EXPECT_LE(std::stoul(col), text.size() + 1) << what << " at " << at << ": " << msg;
      }
      return true;
    }
  };
  // These tally replaced and removed bytes, which may go either way; prefixes are not counted, as
  // each of them must fail.
  size_t failed = 0, decoded = 0;
  for (size_t i = 0; i < kGolden.size(); ++i) {
    // Every strict prefix is incomplete.
    EXPECT_TRUE(check_failure(kGolden.substr(0, i), "truncated", i)) << i;
    for (char c : {'x', '"', '}', '0', ',', '\\', '\x01', '\xff'}) {
      // Writing a byte over itself would leave the text whole and count as damage that decoded.
      if (kGolden[i] == c) continue;
      // Damage goes by byte, not by character: the two bytes of é are hit one at a time, which
      // leaves broken UTF-8 behind.
      std::string damaged = kGolden;
      damaged[i] = c;
      (check_failure(damaged, "flipped", i) ? failed : decoded)++;
    }
    std::string cut = kGolden;
    cut.erase(i, 1);
    (check_failure(cut, "byte removed", i) ? failed : decoded)++;
  }
  // Catches a reader that accepts too much; the next check catches one that rejects every change.
  EXPECT_GT(failed, decoded);
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace zelto
