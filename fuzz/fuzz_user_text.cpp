// Feeds arbitrary bytes to the parsers of the password file and of outside
// text: no crash, and the UTF-8 repair always gives valid UTF-8 that it leaves
// unchanged the second time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/user.hpp"
#include "fuzz_support.hpp"
#include "text/utf8.hpp"

namespace fuzz_user_text_local {

ZELTO_FUZZ_TARGET(fuzz_user_text) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t uid = size >= 4 ? static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16) : 0;
  auto by_uid = zelto::parse_passwd_line(text, true, uid, {});
  auto by_name = zelto::parse_passwd_line(text, false, 0, text.substr(0, size / 8));
  if (by_uid && by_uid->uid != uid) std::abort();
  if (by_name && by_name->name != text.substr(0, size / 8)) std::abort();
  (void)zelto::parse_id(text);

  std::string fixed = zelto::utf8_lossy(text);
  if (!zelto::is_valid_utf8(fixed) || zelto::utf8_lossy(fixed) != fixed) std::abort();
  if (zelto::is_valid_utf8(text) != (fixed == text)) std::abort();
  std::string_view trimmed = zelto::trim_unicode_whitespace(fixed);
  if (!zelto::is_valid_utf8(trimmed) || trimmed.size() > fixed.size()) std::abort();
  return 0;
}

}  // namespace fuzz_user_text_local
