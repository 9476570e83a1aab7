#pragma once
// The metadata of an AFF4 volume: the small subset of RDF Turtle that
// "information.turtle" is written in, read into a table of subjects, and the
// names shared by the volume's reader and writer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// Namespace IRIs and the terms the reader and writer use.
inline constexpr std::string_view kAff4Ns = "http://aff4.org/Schema#";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema#";
inline constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kAff4SnappyIri = "http://code.google.com/p/snappy/";

// kAff4Ns followed by `name`.
std::string aff4_term(std::string_view name);

struct TurtleSubject {
  std::vector<std::string> types;                                // objects of the keyword a, in order
  std::map<std::string, std::vector<std::string>> properties;    // predicate -> objects, in order
};

using TurtleGraph = std::map<std::string, TurtleSubject>;
using TurtlePrefixes = std::map<std::string, std::string>;

// The next term of `text` from `pos` (advanced past it): a string literal's
// bytes (datatype and language tag dropped), an IRI without its brackets, or
// a bare word with its prefix expanded. None at the end of the text. Never
// fails.
std::optional<std::string> parse_turtle(std::string_view text, size_t& pos, const TurtlePrefixes& prefixes);

// Every statement of the document, subjects merged. Never fails: text it
// cannot use yields fewer or odd statements.
TurtleGraph aff4_statements(std::string_view text);

bool has_type(const TurtleSubject& subject, std::string_view type);
std::optional<std::string> first_value(const TurtleSubject& subject, const std::string& predicate);
// The first value as an unsigned 64-bit decimal: an optional '+' and one or
// more ASCII digits that fit; anything else gives none.
std::optional<uint64_t> first_number(const TurtleSubject& subject, const std::string& predicate);
std::optional<uint64_t> turtle_number(std::string_view text);

// The base of a URN's member names: ':' becomes "%3A", then '/' becomes "%2F".
std::string urn_to_member_name(std::string_view urn);

// Text for a Turtle string literal: backslash, double quote, line feed, tab
// and carriage return get their escapes, every other control byte \u00XX.
std::string turtle_escape(std::string_view text);

}  // namespace zelto
