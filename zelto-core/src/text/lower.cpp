#include "text/lower.hpp"

#include <climits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace zelto {

void unicode_lower_append(std::string_view text, std::string& out) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // No ASCII letter takes part in a context rule, so this is the mapping.
    const size_t at = out.size();
    out.append(text);
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return;
  }
  // The mapper takes at most 2 GiB; no name or folder comes near that, and
  // such a text is kept as it is rather than lost.
  const size_t at = out.size();
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    out.append(text);
    return;
  }
  // The root locale: no language-specific rules (no Turkish dotless i).
  // Ill-formed bytes are copied unchanged by the case mapper.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            err);
  if (U_FAILURE(err)) {  // only without memory
    out.resize(at);
    out.append(text);
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  unicode_lower_append(text, out);
  return out;
}

}  // namespace zelto
