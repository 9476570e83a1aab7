// The metadata text of an AFF4 volume: every statement read, every value
// looked at as a number. Nothing may crash, hang or read outside the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aff4/turtle.hpp"
#include "fuzz_support.hpp"

namespace fuzz_aff4_turtle_local {

ZELTO_FUZZ_TARGET(fuzz_aff4_turtle) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zelto::TurtleGraph graph = zelto::aff4_statements(text);
  for (const auto& [name, subject] : graph) {
    for (const auto& [predicate, objects] : subject.properties) {
      zelto::fuzz::check(!objects.empty());
      (void)zelto::first_number(subject, predicate);
    }
  }
  zelto::TurtlePrefixes prefixes{{"aff4", "http://aff4.org/Schema#"}};
  size_t pos = 0;
  while (pos < size) {
    const size_t before = pos;
    if (!zelto::parse_turtle(text, pos, prefixes)) break;
    zelto::fuzz::check(pos <= size);
    if (pos == before) ++pos;  // a term that stops at a separator stays there
  }
  return 0;
}

}  // namespace fuzz_aff4_turtle_local
