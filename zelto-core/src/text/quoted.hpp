#pragma once
// Texts shown inside debugging and fault messages, where a name from a disk
// or an exception must not break the line it stands in.

#include <string>
#include <string_view>

namespace zelto {

// A text as a quoted literal: in double quotes, with backslash, quote, tab,
// line feed, carriage return and NUL escaped, other control characters as
// \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace zelto
