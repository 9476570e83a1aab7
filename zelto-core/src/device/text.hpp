#pragma once
// UTF-8 helpers for the kernel's text interfaces and smartctl's strings:
// sysfs and the mount table hand over bytes, and only valid text may reach a
// JSON answer.

#include <string>
#include <string_view>

namespace zelto::device_text {

bool is_valid_utf8(std::string_view bytes);

// Valid text as it stands; each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property: tab to carriage
// return, space, NEL, no-break space, the U+2000 spaces, line and paragraph
// separators and the rest) at both ends. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace zelto::device_text
