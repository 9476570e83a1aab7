#pragma once
// Lower-casing for matching and ordering found files by their names: the full
// Unicode lower-case mapping (one character may become several, capital
// sigma becomes final sigma at the end of a word), not ASCII only.

#include <string>
#include <string_view>

namespace zelto {

// The text lowered. Bytes that are not UTF-8 are kept as they are. Pure ASCII
// text takes a fast path with the same result.
std::string unicode_lower(std::string_view text);

// Appends the lowering of `text` to `out`.
void unicode_lower_append(std::string_view text, std::string& out);

}  // namespace zelto
