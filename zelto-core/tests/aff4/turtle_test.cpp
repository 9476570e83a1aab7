// The Turtle subset of the volume metadata, term by term and document by
// document, and the names and escapes shared by reader and writer.
#include <gtest/gtest.h>

#include "aff4/turtle.hpp"

namespace zelto {
namespace {

// The address that aff4: expands to. Expected predicates and types are built from it, so it has to
// stay equal to the address declared in kPrefixes, or rows with a prefixed name stop matching.
const std::string kTurtleA = "http://aff4.org/Schema#";
const std::string kPrefixes = "@prefix aff4:  <http://aff4.org/Schema#> .\n@prefix xsd:   <http://www.w3.org/2001/XMLSchema#> .\n";

TEST(Turtle, DocumentsGiveTheirStatements) {
  struct Case {
    const char* name;
    std::string text;
    std::string subject;
    std::string predicate;  // "" checks only that the subject is absent / types
    std::vector<std::string> objects;
    std::vector<std::string> types;
    // How many distinct subjects the graph holds, not how many statements were read: the merging
    // row writes <s> twice and <t> once and expects 2. Zero ends a row's checks, as there is no
    // subject to look up.
    size_t subjects;
  };
  Case cases[] = {
      {"prefixed predicate and typed literal", kPrefixes + "<s> aff4:size \"42\"^^xsd:long .", "s", kTurtleA + "size",
       {"42"}, {}, 1},
      {"no prefixes: words stay as written", "<s> aff4:size \"42\"^^xsd:long .", "s", "aff4:size", {"42"}, {}, 1},
      {"undeclared prefix stays", kPrefixes + "<s> foo:bar \"x\" .", "s", "foo:bar", {"x"}, {}, 1},
      {"a adds types, rdf:type is a property",
       kPrefixes + "@prefix rdf: <R#> .\n<s> a aff4:Image , aff4:Map ; rdf:type aff4:Other .", "s", "R#type",
       {kTurtleA + "Other"}, {kTurtleA + "Image", kTurtleA + "Map"}, 1},
      {"escapes in literals", kPrefixes + "<s> aff4:x \"a\\\"b\\\\c\\nd\" .", "s", kTurtleA + "x", {"a\"b\\cnd"}, {}, 1},
      {"bare number then full stop", kPrefixes + "<s> aff4:size 12.", "s", kTurtleA + "size", {"12"}, {}, 1},
      {"two statements merge, repeated predicate appends",
       kPrefixes + "<s> aff4:v \"1\" , \"2\" .\n<t> aff4:v \"x\" .\n<s> aff4:v \"3\" ; a aff4:T .", "s", kTurtleA + "v",
       {"1", "2", "3"}, {kTurtleA + "T"}, 2},
      {"comments only", "# nothing\n   # more", "", "", {}, {}, 0},
      {"empty text", "", "", "", {}, {}, 0},
      {"a predicate without object is dropped",
       kPrefixes + "<s> aff4:size \"5\" ; aff4:chunkSize", "s", kTurtleA + "size", {"5"}, {}, 1},
      {"literal without its closing quote runs to the end", kPrefixes + "<s> aff4:notes \"open to the end ;",
       "s", kTurtleA + "notes", {"open to the end ;"}, {}, 1},
      {"language tag skipped", kPrefixes + "<s> aff4:n \"olá\"@pt ; aff4:m 1 .", "s", kTurtleA + "m", {"1"}, {}, 1},
      {"empty-prefix subject", "@prefix : <http://x/> .\n: <p> \"v\" .", "http://x/", "p", {"v"}, {}, 1},
      {"later prefix replaces", "@prefix p: <A#> .\n@prefix p: <B#> .\n<s> p:q 1 .", "s", "B#q", {"1"}, {}, 1},
      {"invalid UTF-8 replaced", kPrefixes + "<s> aff4:n \"a\xff\" .", "s", kTurtleA + "n", {"a\xEF\xBF\xBD"}, {}, 1},
      {"nested typed literals", kPrefixes + "<s> aff4:n \"v\"^^\"w\"^^\"x\"^^xsd:int ; aff4:m 2 .", "s", kTurtleA + "m",
       {"2"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurtleGraph g = aff4_statements(c.text);
    EXPECT_EQ(g.size(), c.subjects);
    if (c.subjects == 0) continue;
    ASSERT_TRUE(g.count(c.subject));
    const TurtleSubject& s = g.at(c.subject);
    // Compared in document order. The word a fills types, while a spelled-out rdf:type lands in
    // properties, so the row that uses both expects Image and Map here and Other under R#type.
    EXPECT_EQ(s.types, c.types);
    // Fatal on purpose, because at() below would throw on a predicate the parser did not store.
    ASSERT_TRUE(s.properties.count(c.predicate));
    EXPECT_EQ(s.properties.at(c.predicate), c.objects);
  }
}

TEST(Turtle, TermsOneByOne) {
  TurtlePrefixes p{{"aff4", kTurtleA}};
  std::string text = " <iri> \"lit\"^^<dt> aff4:size a x. , ; # c\n";
  size_t pos = 0;
  std::vector<std::string> got;
  // parse_turtle moves pos past each term it returns. At a separator it returns an empty string
  // and leaves pos on it, so without the manual step the loop would get the same answer again; the
  // size check ends such a run. The bare word in "x." stops before the full stop, the three
  // separators give the three empty strings, and the trailing comment gives nullopt.
  while (auto t = parse_turtle(text, pos, p)) {
    got.push_back(*t);
    if (got.size() > 10) break;
    if (t->empty()) ++pos;  // step over the separator the term stopped at
  }
  EXPECT_EQ(got, (std::vector<std::string>{"iri", "lit", kTurtleA + "size", "a", "x", "", "", ""}));
  size_t end = 0;
  EXPECT_FALSE(parse_turtle("# only a comment", end, p));
}

TEST(Turtle, NumbersFollowTheRule) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // The largest 64-bit value is accepted and the next one up gives nullopt, not a wrapped 0.
  Case cases[] = {{"0", 0},           {"+12", 12},
                  {"18446744073709551615", UINT64_MAX},
                  {"18446744073709551616", std::nullopt},
                  {"+", std::nullopt}, {"-", std::nullopt},
                  {"-5", std::nullopt}, {"", std::nullopt},
                  {"1.5", std::nullopt}, {"12a", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(turtle_number(c.text), c.value);
    TurtleSubject s;
    s.properties["p"] = {c.text};
    EXPECT_EQ(first_number(s, "p"), c.value);
  }
}

TEST(Turtle, MemberNamesAndEscapes) {
  EXPECT_EQ(urn_to_member_name("aff4://0f8e2d4c-5a1b-4c3d-9e7f-2a6b8c0d1e3f"),
            "aff4%3A%2F%2F0f8e2d4c-5a1b-4c3d-9e7f-2a6b8c0d1e3f");
  // A percent sign is kept as it is, so a name that is already escaped would not be escaped twice.
  EXPECT_EQ(urn_to_member_name("a%b"), "a%b");
  EXPECT_EQ(turtle_escape("a\\b\"c\nd\te\rf\x01g\x7fh ç"), "a\\\\b\\\"c\\nd\\te\\rf\\u0001g\\u007Fh ç");
}

}  // namespace
}  // namespace zelto
