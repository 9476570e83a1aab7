/*
 * Writes audit trails into temporary folders and compares their bytes, hashes, errors and file
 * owners with expected ones. An entry is one JSON line whose prev holds the hash of the entry
 * before it and whose hash covers prev, a line feed and the line without its hash member, so one
 * append depends on how the last line was read. Expected hashes come from sha256sum or a Python
 * script, not from the code under test. Appends go through audit_append, which throws, or
 * audit_record, which turns a failure into a warning on stderr; audit_verify and verify_trail_text
 * then walk the chain. The last group needs root, because it checks ownership and symbolic links.
 */
#include "audit/trail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error/core_error.hpp"
#include "support/tools.hpp"
#include "text/utc_time.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These must agree with the tester line that SetUp writes to the passwd file; the uid is also the
// SUDO_UID that sudo() sets.
constexpr uid_t kUid = 12345;
constexpr gid_t kGid = 23456;
// Stands where no entry precedes: as prev of entry 1, and as the last hash of a check that
// accepted no entry.
const std::string kZeros(64, '0');

// Cuts at line feeds only, so a carriage return stays in its line. A final piece without a line
// feed is kept, and a final line feed adds no empty line: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1)
    lines.push_back(text.substr(pos, lf - pos));
  if (pos < text.size()) lines.push_back(text.substr(pos));
  return lines;
}

// Ends the last line with a line feed too, as the writer does, so splitting a trail left by the
// writer and joining it again gives the same bytes.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// SHA-256 of prev, a line feed and text, by coreutils' sha256sum.
std::string oracle_hash(const std::string& prev, const std::string& text) {
  test::require_tool("sha256sum");
  test::TempDir t;
  // No line feed follows the text: the hash leaves out the one that ends the stored line, and an
  // extra byte here would change the digest.
  test::write_text(t / "in", prev + "\n" + text);
  // sha256sum prints the digest, then the file name. The cut keeps the 64 hex digits and tr drops
  // the line feed, so the result can be pasted into a JSON string.
  return test::run("sha256sum '" + (t / "in").string() + "' | cut -c1-64 | tr -d '\\n'");
}

// The stored line of a hashed text, its hash from the oracle.
std::string stored_line(const std::string& prev, const std::string& hashed) {
  // Takes off the closing brace and puts the hash in as last member: {"seq":1,...,"prev":"00..."}
  // becomes {"seq":1,...,"prev":"00...","hash":"..."} and a line feed.
  return hashed.substr(0, hashed.size() - 1) + ",\"hash\":\"" + oracle_hash(prev, hashed) + "\"}\n";
}

// Reads the hash the line claims; nothing is recomputed here.
std::string hash_of_line(const std::string& line) { return read_entry(line).hash; }

// A made-up process: not root, no user or host variables unless given.
Environment plain(std::map<std::string, std::string> vars = {}) { return Environment(std::move(vars), 1000); }

// With time, user and host fixed, whole lines can be written out as expected text. The empty
// examiner means that the member is absent, not that it is null.
const AuditStamp kStamp{"2024-05-01T12:00:00Z", "ana", "estacao", std::nullopt};

// ---------------------------------------------------------------- writing

TEST(AuditTrail, StoresEachLineByteForByte) {
  struct Case {
    const char* name;
    AuditStamp stamp;
    std::string action;
    json detail;
    std::string hashed;  // the object the hash covers
  };
  AuditStamp with_examiner = kStamp;
  with_examiner.examiner = "Perita \"Ana\"";
  // Head and tail surround the action and detail of a case stamped with kStamp. The examiner case
  // spells out its whole line, because that member falls between host and version. The version is
  // literal text, so it has to change along with the one the writer stores.
  const std::string head = R"({"seq":1,"time":"2024-05-01T12:00:00Z","user":"ana","host":"estacao","version":"1.4.0",)";
  const std::string tail = R"(,"prev":")" + kZeros + "\"}";
  // The expected text is written by hand, so a change in member order or escaping shows up. Names
  // sort by their UTF-8 bytes: Z (5A), _ (5F), a (61), z (7A), é (C3 A9). Keep split literals such
  // as "a\xff" "b" split: a hex escape takes in all hex digits that follow, and the b would become
  // part of it.
  const std::vector<Case> cases = {
      {"no examiner: no member", kStamp, "inspect", json{{"source", "/dev/sdb"}},
       head + R"("action":"inspect","detail":{"source":"/dev/sdb"})" + tail},
      {"examiner between host and version", with_examiner, "inspect", json::object(),
       R"({"seq":1,"time":"2024-05-01T12:00:00Z","user":"ana","host":"estacao","examiner":"Perita \"Ana\"",)"
       R"("version":"1.4.0","action":"inspect","detail":{})" + tail},
      {"members given as source, then job", kStamp, "export.csv",
       json::parse(R"({"source":"/img.dd","job":"j1","rows":3})"),
       head + R"("action":"export.csv","detail":{"job":"j1","rows":3,"source":"/img.dd"})" + tail},
      {"nested objects ordered too, arrays kept", kStamp, "x",
       json::parse(R"({"z":{"b":1,"a":[{"d":0,"c":1}]},"a":[3,1,2]})"),
       head + R"("action":"x","detail":{"a":[3,1,2],"z":{"a":[{"c":1,"d":0}],"b":1}})" + tail},
      {"names ordered by bytes", kStamp, "x", json{{"é", 1}, {"z", 2}, {"Z", 3}, {"a", 4}, {"_", 5}},
       head + R"("action":"x","detail":{"Z":3,"_":5,"a":4,"z":2,"é":1})" + tail},
      {"minimal escaping", kStamp, "x",
       json{{"t", "\"\\/\b\f\n\r\t\x01\x1f\x7f" "é€😀\u2028"}},
       head + "\"action\":\"x\",\"detail\":{\"t\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f" "é€😀\u2028\"}" + tail},
      {"control characters in a name", kStamp, "x", json{{"a\nb", true}},
       head + R"("action":"x","detail":{"a\nb":true})" + tail},
      {"numbers, booleans, null", kStamp, "x",
       json{{"n", -42}, {"u", 18446744073709551615ull}, {"z", 0}, {"f", false}, {"t", true}, {"x", nullptr}},
       head + R"("action":"x","detail":{"f":false,"n":-42,"t":true,"u":18446744073709551615,"x":null,"z":0})" + tail},
      {"a detail that is not an object", kStamp, "x", json::array({"b", "a"}),
       head + R"("action":"x","detail":["b","a"])" + tail},
      {"invalid UTF-8 becomes U+FFFD", kStamp, "x", json{{"p", std::string("a\xff" "b")}},
       head + "\"action\":\"x\",\"detail\":{\"p\":\"a\xEF\xBF\xBD" "b\"}" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case makes the entry the first of its trail, which is what the seq of 1
    // in the expected text and the zeros in tail rely on.
    test::TempDir t;
    audit_append(t / "trail", c.action, c.detail, c.stamp, plain());
    EXPECT_EQ(test::read_text(t / "trail"), stored_line(kZeros, c.hashed));
  }
}

TEST(AuditTrail, SecondEntryContinuesTheFirst) {
  test::TempDir t;
  audit_append(t / "trail", "scan.start", json{{"job", "j1"}}, kStamp, plain());
  audit_append(t / "trail", "scan.finish", json{{"job", "j1"}}, kStamp, plain());
  const auto lines = split_lines(test::read_text(t / "trail"));
  ASSERT_EQ(lines.size(), 2u);
  const std::string first =
      R"({"seq":1,"time":"2024-05-01T12:00:00Z","user":"ana","host":"estacao","version":"1.4.0",)"
      R"("action":"scan.start","detail":{"job":"j1"},"prev":")" + kZeros + "\"}";
  EXPECT_EQ(lines[0] + "\n", stored_line(kZeros, first));
  const std::string h1 = hash_of_line(lines[0]);
  const std::string second =
      R"({"seq":2,"time":"2024-05-01T12:00:00Z","user":"ana","host":"estacao","version":"1.4.0",)"
      R"("action":"scan.finish","detail":{"job":"j1"},"prev":")" + h1 + "\"}";
  EXPECT_EQ(lines[1] + "\n", stored_line(h1, second));
}

// Pins the order in which variables are tried. For the user, SUDO_USER beats USER and LOGNAME, and
// LOGNAME or USERNAME serve when USER is unusable. For the host it is HOSTNAME, COMPUTERNAME, then
// the trimmed hostname file. A value that is empty or not UTF-8 is passed over, and "?" is stored
// when nothing is left.
TEST(AuditTrail, StampFromTheEnvironment) {
  test::TempDir t;
  test::write_text(t / "hostname", " \t maquina-01 \n");
  // Cases about the user or the examiner get this file, so their host is "?" whatever machine runs
  // the test.
  test::write_text(t / "blank", " \n\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    fs::path hostname_file;
    std::string user, host;
    std::optional<std::string> examiner;
  };
  const std::vector<Case> cases = {
      {"nothing set, blank hostname file", {}, t / "blank", "?", "?", std::nullopt},
      {"nothing set, no hostname file", {}, t / "missing", "?", "?", std::nullopt},
      {"hostname file trimmed", {}, t / "hostname", "?", "maquina-01", std::nullopt},
      {"SUDO_USER first", {{"SUDO_USER", "ana"}, {"USER", "root"}, {"LOGNAME", "x"}}, t / "blank", "ana", "?",
       std::nullopt},
      {"empty values skipped", {{"SUDO_USER", ""}, {"USER", ""}, {"USERNAME", "bia"}}, t / "blank", "bia", "?",
       std::nullopt},
      {"invalid UTF-8 skipped", {{"USER", "\xff"}, {"LOGNAME", "caio"}}, t / "blank", "caio", "?", std::nullopt},
      {"HOSTNAME before the file", {{"HOSTNAME", "h1"}, {"COMPUTERNAME", "h2"}}, t / "hostname", "?", "h1",
       std::nullopt},
      {"COMPUTERNAME next", {{"HOSTNAME", ""}, {"COMPUTERNAME", "h2"}}, t / "hostname", "?", "h2", std::nullopt},
      {"examiner set", {{"ZELTO_EXAMINER", "Perita Ana"}}, t / "blank", "?", "?", "Perita Ana"},
      {"examiner empty", {{"ZELTO_EXAMINER", ""}}, t / "blank", "?", "?", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditStamp s = audit_stamp(0, plain(c.vars), c.hostname_file);
    EXPECT_EQ(s.time, "1970-01-01T00:00:00Z");
    EXPECT_EQ(s.user, c.user);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.examiner, c.examiner);
  }
  // 951782400 is 11016 days of 86400 seconds: 10957 days reach 2000-01-01 and 59 more reach 29
  // February, a leap day in a year divisible by 400.
  EXPECT_EQ(audit_stamp(951782400, plain()).time, "2000-02-29T00:00:00Z");
}

// ZELTO_AUDIT_LOG names the file itself, while the other two name folders. ZELTO_CONFIG_DIR is
// used as it stands, but below XDG_CONFIG_HOME a zelto folder is added.
TEST(AuditTrail, LogPath) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"ZELTO_AUDIT_LOG", {{"ZELTO_AUDIT_LOG", "/x/trilha.jsonl"}, {"ZELTO_CONFIG_DIR", "/cfg"}}, "/x/trilha.jsonl"},
      {"empty: the configuration folder", {{"ZELTO_AUDIT_LOG", ""}, {"ZELTO_CONFIG_DIR", "/cfg"}},
       "/cfg/auditoria.jsonl"},
      {"not UTF-8: the configuration folder", {{"ZELTO_AUDIT_LOG", "/x/\xff"}, {"ZELTO_CONFIG_DIR", "/cfg"}},
       "/cfg/auditoria.jsonl"},
      {"XDG folder", {{"XDG_CONFIG_HOME", "/home/a/.cfg"}}, "/home/a/.cfg/zelto/auditoria.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audit_log_path(plain(c.vars)), c.want);
  }
}

// A trail whose end is not exactly what the writer leaves still takes the
// next entry after its last one, and verifies.
TEST(AuditTrail, AppendsAfterAnyEndOfTheLastLine) {
  test::TempDir w;
  audit_append(w / "one", "a", json::object(), kStamp, plain());
  const std::string line = test::read_text(w / "one");  // ends in a line feed
  // The entry without its line ending. Its hash is the prev expected after each variant that holds
  // an entry, since line endings and blank text around an entry are not part of it.
  const std::string bare = line.substr(0, line.size() - 1);
  struct Case {
    const char* name;
    std::string before;
    uint64_t next_seq;
    std::string kept;  // what stays in front of the new line
  };
  // Existing bytes are not rewritten; at most one line feed is added so that the new entry starts
  // on its own line. For example, bare + "\r" becomes bare + "\r\n" before entry 2 is written. A
  // trail of white space holds no entry, so the next one is seq 1 with a prev of zeros. The bytes
  // C2 A0 are a no-break space, which counts as blank as well.
  const std::vector<Case> cases = {
      {"as the writer left it", line, 2, line},
      {"carriage return and line feed", bare + "\r\n", 2, bare + "\r\n"},
      {"followed by blank lines", line + "\n  \n\t\n", 2, line + "\n  \n\t\n"},
      {"one line without any line feed: one is added", bare, 2, bare + "\n"},
      {"a carriage return alone: a line feed is added", bare + "\r", 2, bare + "\r\n"},
      {"blank text after the last line feed", line + " \xC2\xA0", 2, line + " \xC2\xA0\n"},
      {"empty file", "", 1, ""},
      {"only white space", " \n\r\n\t", 1, " \n\r\n\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    test::write_text(t / "trail", c.before);
    audit_append(t / "trail", "b", json::object(), kStamp, plain());
    const std::string after = test::read_text(t / "trail");
    // Has to stop the test on failure: the substr below would throw if the file were shorter than
    // the kept part.
    ASSERT_TRUE(after.starts_with(c.kept));
    const std::string added = after.substr(c.kept.size());
    Entry e = read_entry(added);
    EXPECT_EQ(e.seq, c.next_seq);
    EXPECT_EQ(e.prev, c.next_seq == 1 ? kZeros : hash_of_line(bare));
    // The only line feed is the last byte, so exactly one line was added.
    EXPECT_EQ(added.find('\n'), added.size() - 1);
    AuditCheck check = audit_verify(t / "trail", plain());
    EXPECT_EQ(check, (AuditCheck{c.next_seq, true, e.hash, std::nullopt}));
  }
}

// The tail window grows (8192, 32768, 131072, ... bytes) until it holds a
// line feed before the last line, or the whole file.
TEST(AuditTrail, FindsLastLinesLongerThanTheWindow) {
  struct Case {
    const char* name;
    // Length of the filler text alone. The members around it, prev and hash among them, make the
    // stored line about 270 bytes longer.
    size_t detail_bytes;
    bool first_is_long;  // the long line is the only one before the append
  };
  const std::vector<Case> cases = {
      {"just under 8192", 8000, false},     {"just over 8192", 8200, false},
      {"over 32768", 40000, false},         {"over 131072", 140000, false},
      {"over 524288, whole file", 600000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    // The short entry puts a line feed in front of the long line, which is where the backward
    // search can stop. Without it, the search has to reach the start of the file.
    if (!c.first_is_long) audit_append(t / "trail", "short", json::object(), kStamp, plain());
    audit_append(t / "trail", "long", json{{"x", std::string(c.detail_bytes, 'x')}}, kStamp, plain());
    audit_append(t / "trail", "after", json::object(), kStamp, plain());
    const auto lines = split_lines(test::read_text(t / "trail"));
    ASSERT_EQ(lines.size(), c.first_is_long ? 2u : 3u);
    Entry last = read_entry(lines.back());
    EXPECT_EQ(last.seq, lines.size());
    // A window that stopped growing too early would give only the end of the long line, which is
    // not a readable entry; a prev equal to that line's hash shows the whole line was found.
    EXPECT_EQ(last.prev, hash_of_line(lines[lines.size() - 2]));
    EXPECT_TRUE(audit_verify(t / "trail", plain()).intact);
  }
}

// An entry cannot be chained to a line that gives no seq and hash, so the append fails and leaves
// the file as it was, instead of starting a new chain behind the damage.
TEST(AuditTrail, UnreadableLastLineBlocksEveryAppend) {
  test::TempDir w;
  audit_append(w / "one", "a", json::object(), kStamp, plain());
  const std::string line = test::read_text(w / "one");
  struct Case {
    const char* name;
    std::string trail;
    std::string error;
  };
  // The columns follow from the text. The first 40 bytes of a line end with the quote that opens
  // "user", so the input stops inside a string at column 40, and {"seq":2} is 9 bytes long. The
  // last case splices in 18446744073709551615, the largest 64-bit unsigned value, to which 1
  // cannot be added without wrapping to 0.
  const std::vector<Case> cases = {
      {"torn write", line + line.substr(0, 40),
       "última linha da trilha inválida: EOF while parsing a string at line 1 column 40"},
      {"not JSON", line + "garbage\n", "última linha da trilha inválida: expected value at line 1 column 1"},
      {"an object that is not an entry", line + "{\"seq\":2}\n",
       "última linha da trilha inválida: missing field `time` at line 1 column 9"},
      {"seq without a successor", "{\"seq\":18446744073709551615" + line.substr(line.find(",\"time\"")),
       "última linha da trilha inválida: seq 18446744073709551615 não tem sucessor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    test::write_text(t / "trail", c.trail);
    EXPECT_EQ(test::error_of([&] { audit_append(t / "trail", "b", json::object(), kStamp, plain()); }), c.error);
    EXPECT_EQ(test::read_text(t / "trail"), c.trail) << "nothing written";

    // Through audit_record: one warning line, and the caller goes on.
    testing::internal::CaptureStderr();
    // The path goes in by variable here, as audit_record takes no path. The warning must carry the
    // action and the same error text that audit_append threw.
    audit_record("scan.start", json{{"job", "j1"}}, plain({{"ZELTO_AUDIT_LOG", (t / "trail").string()}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "aviso: não foi possível gravar a trilha de auditoria (scan.start): " + c.error + "\n");
    EXPECT_EQ(test::read_text(t / "trail"), c.trail);
  }
}

// Neither the file nor its three parent folders exist beforehand.
TEST(AuditTrail, RecordCreatesTheTrailAndItsFolders) {
  test::TempDir t;
  Environment env = plain({{"ZELTO_CONFIG_DIR", (t / "a/b/zelto").string()}, {"USER", "ana"}});
  const int64_t before = unix_now();
  testing::internal::CaptureStderr();
  audit_record("inspect", json{{"source", "/dev/sdb"}, {"size", 512}, {"fingerprint", nullptr}}, env);
  // audit_record reports failure only by its warning, so empty stderr is the sign that the entry
  // was written.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const fs::path trail = t / "a/b/zelto/auditoria.jsonl";
  Entry e = read_entry(test::read_text(trail));
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.user, "ana");
  EXPECT_EQ(e.version, "1.4.0");
  EXPECT_EQ(e.action, "inspect");
  EXPECT_EQ(e.detail, json::parse(R"({"fingerprint":null,"size":512,"source":"/dev/sdb"})"));
  const int64_t after = unix_now();
  std::set<std::string> now;
  // The entry takes its time from the real clock, so a timestamp from any second between the two
  // readings is accepted; comparing with one reading would fail when the second changes in
  // between.
  for (int64_t s = before; s <= after; ++s) now.insert(utc_timestamp(s));
  EXPECT_TRUE(now.count(e.time)) << e.time;
}

// ---------------------------------------------------------------- verifying

TEST(AuditTrail, VerifierFindsTheFirstProblem) {
  test::TempDir t;
  // Odd entries have an examiner and even ones do not, so the edits below meet both shapes. The ü
  // makes the hash cover bytes beyond ASCII.
  for (int i = 1; i <= 5; ++i) {
    AuditStamp s = kStamp;
    s.examiner = i % 2 ? std::optional<std::string>("Ana") : std::nullopt;
    audit_append(t / "trail", "step", json{{"i", i}, {"path", "/tmp/ü" + std::to_string(i)}}, s, plain());
  }
  const auto lines = split_lines(test::read_text(t / "trail"));
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> h;
  for (const auto& l : lines) h.push_back(hash_of_line(l));

  // Replaces the first match in one line and leaves the stored hash alone, unless the hash is what
  // is edited. index counts from 0, so index 1 is the entry with seq 2. The check on at matters: a
  // text that was not found would hand back the untouched trail and test nothing.
  auto edited = [&](int index, const std::string& from, const std::string& to) {
    auto v = lines;
    const size_t at = v[index].find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) v[index].replace(at, from.size(), to);
    return join_lines(v);
  };
  // Takes the positions to drop, counted from 0, and returns lines rather than text so that
  // renumbered can edit them further.
  auto without = [&](std::vector<int> gone) {
    std::vector<std::string> v;
    for (int i = 0; i < 5; ++i)
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) v.push_back(lines[i]);
    return v;
  };
  // Dropping position 2 leaves seq 1, 2, 4, 5; the first 8 bytes, {"seq":4, are then overwritten
  // so that the numbers run 1 to 4. The numbering is now right, but the third line still has the
  // removed entry's hash as its prev.
  auto renumbered = [&] {
    auto v = without({2});
    v[2].replace(0, 8, "{\"seq\":3");
    v[3].replace(0, 8, "{\"seq\":4");
    return join_lines(v);
  };
  // Moves the hash member to the front. The line is still valid JSON with the same members, but
  // the text ,"hash":" that marks the end of the hashed part no longer occurs in it.
  auto hash_first = [&] {
    auto v = lines;
    const std::string member = ",\"hash\":\"" + h[0] + "\"";
    v[0].erase(v[0].find(member), member.size());
    v[0].insert(1, "\"hash\":\"" + h[0] + "\",");
    return join_lines(v);
  };
  auto no_hash_member = [&] {
    auto v = lines;
    // 74 bytes: 9 for ,"hash":" plus 64 digits plus the closing quote.
    v[1].erase(v[1].find(",\"hash\""), 74);  // ,"hash":"<64 digits>"
    return join_lines(v);
  };

  using P = AuditProblem;
  struct Case {
    const char* name;
    std::string text;
    // On a problem, the count and the hash describe the part before it: a fault at entry 3 gives 2
    // entries and h[1].
    AuditCheck want;
  };
  // The results also fix the order of the checks: a line must parse, then its seq, then its prev,
  // then its hash must fit. An edited seq or prev makes the hash stale too, yet the earlier reason
  // is the one expected. Problem numbers count non-blank lines: in the blank-line case lines[2] is
  // the sixth line of the text but is reported as 2. Removing entries from the end leaves a
  // shorter chain that is still intact, so only the count and the last hash tell it from the full
  // one.
  const std::vector<Case> cases = {
      {"intact", join_lines(lines), {5, true, h[4], std::nullopt}},
      {"empty", "", {0, true, kZeros, std::nullopt}},
      {"only white space", " \n\r\n\t\n", {0, true, kZeros, std::nullopt}},
      {"carriage returns and blank lines anywhere",
       "\n \r\n" + lines[0] + "\r\n\n" + lines[1] + "\n\xC2\xA0\xE2\x80\x83\n" + lines[2] + "\r\n" + lines[3] + "\n" +
           lines[4],
       {5, true, h[4], std::nullopt}},
      {"middle entry removed", join_lines(without({2})), {2, false, h[1], P{3, std::string(kAuditOutOfOrder)}}},
      {"last entries removed", join_lines(without({3, 4})), {3, true, h[2], std::nullopt}},
      {"entries renumbered after a removal", renumbered(), {2, false, h[1], P{3, std::string(kAuditBrokenChain)}}},
      {"lines swapped", join_lines({lines[0], lines[2], lines[1], lines[3], lines[4]}),
       {1, false, h[0], P{2, std::string(kAuditOutOfOrder)}}},
      {"a line repeated", join_lines({lines[0], lines[1], lines[1], lines[2]}),
       {2, false, h[1], P{3, std::string(kAuditOutOfOrder)}}},
      {"a detail value changed", edited(1, "\"i\":2", "\"i\":3"), {1, false, h[0], P{2, std::string(kAuditAltered)}}},
      {"the time changed", edited(3, "2024-05-01T12", "2024-05-01T13"),
       {3, false, h[2], P{4, std::string(kAuditAltered)}}},
      {"the user changed", edited(0, "\"user\":\"ana\"", "\"user\":\"bia\""),
       {0, false, kZeros, P{1, std::string(kAuditAltered)}}},
      {"the examiner removed", edited(2, "\"examiner\":\"Ana\",", ""),
       {2, false, h[1], P{3, std::string(kAuditAltered)}}},
      {"a hash digit changed", edited(1, h[1], h[1].substr(0, 63) + (h[1][63] == '0' ? "1" : "0")),
       {1, false, h[0], P{2, std::string(kAuditAltered)}}},
      {"the seq changed", edited(0, "{\"seq\":1,", "{\"seq\":2,"), {0, false, kZeros, P{1, std::string(kAuditOutOfOrder)}}},
      {"the prev changed", edited(0, kZeros, "1" + kZeros.substr(1)),
       {0, false, kZeros, P{1, std::string(kAuditBrokenChain)}}},
      {"damaged JSON", edited(2, "\"detail\":{", "\"detail\":{{"), {2, false, h[1], P{3, std::string(kAuditUnreadable)}}},
      {"text after the object", edited(4, "\"}", "\"} x"), {4, false, h[3], P{5, std::string(kAuditUnreadable)}}},
      {"no hash member", no_hash_member(), {1, false, h[0], P{2, std::string(kAuditUnreadable)}}},
      {"hash member first: no ,\"hash\":\"", hash_first(), {0, false, kZeros, P{1, std::string(kAuditNoHash)}}},
      {"blank lines do not count in the line number", "\n\n" + lines[0] + "\n\n\n" + lines[2] + "\n",
       {1, false, h[0], P{2, std::string(kAuditOutOfOrder)}}},
      {"a stray line inserted", join_lines({lines[0], "garbage", lines[1]}),
       {1, false, h[0], P{2, std::string(kAuditUnreadable)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_trail_text(c.text), c.want);
  }

  // The same through the file, and the I/O errors of the file.
  EXPECT_EQ(audit_verify(t / "trail", plain()), (AuditCheck{5, true, h[4], std::nullopt}));
  // A trail that does not exist is treated as an empty one, not as an error.
  EXPECT_EQ(audit_verify(t / "missing", plain()), (AuditCheck{0, true, kZeros, std::nullopt}));
  // A lone E9 byte is not UTF-8. The file is refused as a whole with an I/O error, even though the
  // five entries before that byte are good.
  test::write_text(t / "latin1", join_lines(lines) + "caf\xe9\n");
  EXPECT_EQ(test::error_of([&] { audit_verify(t / "latin1", plain()); }),
            "erro de E/S: stream did not contain valid UTF-8");
  fs::create_directory(t / "folder");
  EXPECT_EQ(test::error_of([&] { audit_verify(t / "folder", plain()); }), "erro de E/S: Is a directory (os error 21)");
}

// ---------------------------------------------------------------- an independent oracle

TEST(AuditTrail, IndependentRecomputationMatchesByteForByte) {
  test::require_tool("python3");
  test::TempDir t;
  const fs::path trail = t / "trail";
  struct Step {
    std::map<std::string, std::string> vars;
    std::string action;
    json detail;
  };
  // The details are the hard cases for a second implementation: quotes and backslashes, control
  // characters, text beyond ASCII, the largest 64-bit number, nested objects out of order, and
  // details that are an array or null.
  const std::vector<Step> steps = {
      {{{"USER", "ana"}, {"HOSTNAME", "estação"}}, "inspect",
       json{{"source", "/dev/sdb"}, {"size", 1000204886016ull}, {"fingerprint", nullptr}}},
      {{{"ZELTO_EXAMINER", "Perita \"Ana\" \\ Lima"}}, "scan.start",
       json{{"source", "/imagens/caso 7/disco.E01"}, {"job", "j1"}, {"fingerprint", "ab12"},
            {"encrypted_volumes_opened", 0}, {"size", 512}}},
      {{}, "search.start", json{{"terms", {"senha", "ção", "tab\there", "nl\nx", "\x01\x1f\x7f", "€😀\u2028"}},
                                {"source", "/dev/sdc"}}},
      {{{"SUDO_USER", "bia"}}, "recover.finish",
       json{{"scan_job", "j1"}, {"recovered", 10}, {"failed", 0}, {"skipped", 2}, {"cancelled", false},
            {"bytes", 18446744073709551615ull}, {"destination", "/mnt/saída"}}},
      {{}, "x.nested", json::parse(R"({"z":{"é":1,"Z":[{"b":null,"a":-7}],"a":true},"A":[]})")},
      {{}, "x.array", json::array({1, "dois", json::object(), json::array()})},
      {{}, "x.null", nullptr},
      {{}, "sign", json{{"path", "/r/relatório.html"}, {"signature", "/r/relatório.html.assinatura.json"}}},
  };
  // This call passes no stamp, so time and identity come from the clock and the environment. The
  // lines differ from run to run, which is why a script recomputes them instead of comparing fixed
  // text.
  for (const auto& s : steps) audit_append(trail, s.action, s.detail, plain(s.vars));

  const AuditCheck check = audit_verify(trail, plain());
  ASSERT_EQ(check.entries, steps.size());
  const std::string script = (test::source_dir() / "zelto-core/tests/audit/recompute_trail.py").string();
  // The script has to print the entry count, a space and the last hash, here "8 " and 64 digits.
  // That hash depends on the entries before it, so one equal value covers the whole chain.
  EXPECT_EQ(test::run("python3 '" + script + "' '" + trail.string() + "'"),
            std::to_string(steps.size()) + " " + check.last_hash + "\n");

  // The script is not blind: a changed byte is caught.
  std::string text = test::read_text(trail);
  // Changes one letter inside a string, so the line remains valid JSON and the difference lies in
  // the hashed content alone.
  text[text.find("senha")] = 'S';
  test::write_text(t / "changed", text);
  EXPECT_NE(std::system(("python3 '" + script + "' '" + (t / "changed").string() + "' >/dev/null").c_str()), 0);
}

// ---------------------------------------------------------------- many writers

TEST(AuditTrailConcurrency, EightThreadsKeepOneChain) {
  test::TempDir t;
  const fs::path trail = t / "trail";
  const Environment env = plain({{"ZELTO_AUDIT_LOG", trail.string()}, {"USER", "ana"}});
  constexpr int kThreads = 8, kEach = 200;
  // Failures inside the threads would show only as warnings. The capture works on the stderr of
  // the whole process, so it begins before the first thread starts and ends after the last one is
  // joined.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      // w is captured by value because the loop changes it while threads are running; env is
      // shared by reference and outlives them, as they are joined below.
      for (int i = 0; i < kEach; ++i) audit_record("step", json{{"thread", w}, {"i", i}}, env);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const AuditCheck check = audit_verify(trail, env);
  EXPECT_EQ(check.entries, uint64_t{kThreads * kEach});
  EXPECT_TRUE(check.intact);
  const auto lines = split_lines(test::read_text(trail));
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::set<std::pair<int, int>> seen;
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k < lines.size(); ++k) {
    Entry e = read_entry(lines[k]);
    // In file order the seqs must be 1 to 1600 without a gap or a repeat. Two writers that read
    // the same last line would both produce the same number.
    EXPECT_EQ(e.seq, k + 1);
    const int w = e.detail.at("thread").get<int>(), i = e.detail.at("i").get<int>();
    // A call returns only once its entry is in place, so the i values of one thread must rise by
    // one at a time, however the threads interleave.
    EXPECT_EQ(i, next[w]++) << "each thread's entries in its own order";
    seen.emplace(w, i);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
}

// Separate processes share no mutex, so this checks that the appends are serialized through the
// file system and not just within one process.
TEST(AuditTrail, ManyProcessesKeepOneChain) {
  test::TempDir t;
  const fs::path trail = t / "trail";
  constexpr int kProcs = 4, kEach = 50;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed expectation in a child would not reach the parent's results, so exceptions are
      // caught and turned into an exit status. The child must leave through _exit: returning from
      // here would run the remaining tests a second time in the copied process.
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        try {
          audit_append(trail, "step", json{{"proc", p}, {"i", i}}, kStamp, plain());
        } catch (...) {
          failed = 1;
        }
      }
      ::_exit(failed);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED is checked first because a child killed by a signal has no meaningful exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const AuditCheck check = audit_verify(trail, plain());
  EXPECT_EQ(check.entries, uint64_t{kProcs * kEach});
  EXPECT_TRUE(check.intact) << (check.problem ? check.problem->reason : "");
}

// ---------------------------------------------------------------- as root

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};
// Lets a failed comparison print uid:gid instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Owner& w) { return o << w.uid << ":" << w.gid; }
// Uses lstat, so a symbolic link answers with its own owner and not that of its target. A path
// that cannot be examined gives -1 for both ids, which equals neither user nor root.
Owner owner(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}
// The mask can be read only by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: do not call this while another thread creates files.
mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Plays a program started through sudo by uid 12345. The tests change owners for real, hence the
// demand for root, and a failed assertion in SetUp keeps the test body from running.
class AuditTrailAsRoot : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root (as CI does): they check ownership changes";
    // The group expected for new files, 23456, can be found only through this line, since sudo()
    // sets a uid but no gid.
    test::write_text(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:12345:23456:T:/home/tester:/bin/sh\n");
  }
  Environment sudo(std::map<std::string, std::string> vars) const {
    // emplace does not overwrite, so a SUDO_UID passed in by a test would win over this one.
    vars.emplace("SUDO_UID", "12345");
    return Environment(std::move(vars), 0, dir / "passwd");
  }
  // Records one entry and answers what it printed.
  static std::string record(const Environment& env) {
    testing::internal::CaptureStderr();
    audit_record("scan.start", json{{"job", "j1"}}, env);
    return testing::internal::GetCapturedStderr();
  }
  test::TempDir dir;
  const Owner user{kUid, kGid};
  const Owner root{0, 0};
};

TEST_F(AuditTrailAsRoot, TrailAndFoldersBelongToTheInvokingUser) {
  // Made by the test, thus owned by root, to tell folders that were already there from the two
  // that recording has to create below it.
  fs::create_directory(dir / "home");
  Environment env = sudo({{"ZELTO_CONFIG_DIR", (dir / "home/.config/zelto").string()}});
  ASSERT_EQ(record(env), "");
  const fs::path trail = dir / "home/.config/zelto/auditoria.jsonl";
  EXPECT_EQ(owner(dir / "home"), root) << "an existing folder is left as it is";
  EXPECT_EQ(owner(dir / "home/.config"), user);
  EXPECT_EQ(owner(dir / "home/.config/zelto"), user);
  EXPECT_EQ(owner(trail), user);
  struct stat st;
  ASSERT_EQ(::stat(trail.c_str(), &st), 0);
  // The file gets the usual rights for a new file: with a mask of 022, 0666 becomes 0644.
  // Comparing under 07777 also shows that no setuid, setgid or sticky bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~current_umask());

  // A trail that already exists keeps its owner.
  ASSERT_EQ(::chown(trail.c_str(), 0, 0), 0);
  ASSERT_EQ(record(env), "");
  EXPECT_EQ(owner(trail), root);
  // Two entries show that the second record call did append; an unchanged owner alone would also
  // fit a call that wrote nothing.
  EXPECT_EQ(audit_verify(trail, env).entries, 2u);
}

TEST_F(AuditTrailAsRoot, PlantedLinksAreNotFollowed) {
  // ELOOP, number 40 on Linux, is the error for opening a symbolic link when following links is
  // forbidden; no actual loop of links is involved.
  const std::string eloop = "erro de E/S: Too many levels of symbolic links (os error 40)";
  struct Case {
    const char* name;
    bool link_owned_by_user;
    bool target_exists;
  };
  // Who owns the link makes no difference: the one made by root is refused as well. The dangling
  // case covers creation, where following the link would make a new file at the target.
  const std::vector<Case> cases = {
      {"user's link to root's file", true, true},
      {"user's dangling link", true, false},
      {"root's link to root's file", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    fs::create_directory(t / "cfg");
    const fs::path victim = t / "shadow";
    if (c.target_exists) test::write_text(victim, "root:secret\n");
    const fs::path trail = t / "cfg/auditoria.jsonl";
    fs::create_symlink(victim, trail);
    if (c.link_owned_by_user) {
      // lchown changes the link itself; chown would follow it and alter the target, or fail when
      // the target does not exist.
      ASSERT_EQ(::lchown(trail.c_str(), kUid, kGid), 0);
    }

    Environment env = sudo({{"ZELTO_CONFIG_DIR", (t / "cfg").string()}});
    EXPECT_EQ(record(env), "aviso: não foi possível gravar a trilha de auditoria (scan.start): " + eloop + "\n");
    // The refusal must leave the link where it is, neither removed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(trail));
    if (c.target_exists) {
      EXPECT_EQ(test::read_text(victim), "root:secret\n");
      EXPECT_EQ(owner(victim), root);
    } else {
      EXPECT_FALSE(fs::exists(victim));
    }
  }

  // A folder on the way that the user swapped for a link.
  test::TempDir t;
  // Here the last part of the path is an ordinary name and the link is a folder before it, so
  // refusing links at the final name alone would not be enough.
  fs::create_directory(t / "elsewhere");
  fs::create_directory(t / "home");
  fs::create_symlink(t / "elsewhere", t / "home/cfg");
  ASSERT_EQ(::lchown((t / "home/cfg").c_str(), kUid, kGid), 0);
  Environment env = sudo({{"ZELTO_AUDIT_LOG", (t / "home/cfg/auditoria.jsonl").string()}});
  EXPECT_EQ(record(env), "aviso: não foi possível gravar a trilha de auditoria (scan.start): " + eloop + "\n");
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
  // Nor does the verifier read through such a link.
  test::write_text(t / "elsewhere/auditoria.jsonl", "");
  // The target is a real, empty file, which would verify as an intact trail of 0 entries if the
  // link were followed; only the error shows that it was not.
  EXPECT_EQ(test::error_of([&] { audit_verify(t / "home/cfg/auditoria.jsonl", env); }), eloop);
}

}  // namespace
}  // namespace zelto
