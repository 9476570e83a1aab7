#pragma once
// The content-security policy of the interface's pages: one line of
// directives, sent as the Content-Security-Policy header of every HTML file
// served from the program's own origin, in the window and by `zelto serve`.

#include <span>
#include <string>
#include <string_view>

namespace zelto {

// The map-tile server of the file inspector's optional map: the only outside
// origin any page may load from.
inline constexpr std::string_view kMapTileOrigin = "https://tile.openstreetmap.org";

// The policy with `script_hashes` ("'sha256-…'") admitted by script-src after
// 'self': the injected page-side scripts, then the file's inline scripts.
std::string content_security_policy(std::span<const std::string_view> injected_hashes,
                                    std::span<const std::string_view> inline_hashes);

}  // namespace zelto
