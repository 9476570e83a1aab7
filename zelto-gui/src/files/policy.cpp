#include "files/policy.hpp"

namespace zelto {

std::string content_security_policy(std::span<const std::string_view> injected_hashes,
                                    std::span<const std::string_view> inline_hashes) {
  // The page's own origin serves every file; "zelto:" is the program's scheme
  // for thumbnails and found files' bytes; data: and blob: carry pictures,
  // media and the PDF worker made in the page. The command bridge needs no
  // network origin: its calls go through the web view's message channel.
  std::string script_src = "'self'";
  for (std::string_view h : injected_hashes) (script_src += ' ') += h;
  for (std::string_view h : inline_hashes) (script_src += ' ') += h;
  std::string policy;
  policy += "default-src 'self'; ";
  policy += "img-src 'self' data: blob: zelto: ";
  policy += kMapTileOrigin;
  policy += "; media-src 'self' blob: zelto:; ";
  policy += "connect-src 'self' zelto:; ";
  policy += "style-src 'self' 'unsafe-inline'; ";
  policy += "script-src " + script_src + "; ";
  policy += "worker-src 'self' blob:; ";
  policy += "frame-src 'none'; ";
  policy += "object-src 'none'; ";
  // No other page may frame this one (and dress its buttons up as its own).
  policy += "frame-ancestors 'none'";
  return policy;
}

}  // namespace zelto
