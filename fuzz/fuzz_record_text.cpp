// The release feed comes from an outside server and the settings file from
// disk: whatever text they hold, decoding must end in a record or a JSON
// error, never a crash. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "fuzz_support.hpp"
#include "types/query.hpp"
#include "types/release.hpp"
#include "types/settings.hpp"
#include "update/update.hpp"

namespace fuzz_record_text_local {

ZELTO_FUZZ_TARGET(fuzz_record_text) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0: {
        const zelto::Release release = zelto::release_from_json(text);
        // Choosing the published files: a refusal is a message, never a crash.
        try {
          (void)zelto::choose_assets(release, "_amd64.deb", "no asset ending with `{}` in release {}");
        } catch (const zelto::CoreError& e) {
          if (e.kind() != zelto::CoreError::Kind::Message) __builtin_trap();
        }
        (void)zelto::expected_checksum(text, true);
        break;
      }
      case 1: (void)zelto::settings_to_json(zelto::settings_from_json(text)); break;
      default: (void)zelto::query_from_json(text); break;
    }
  } catch (const zelto::CoreError& e) {
    if (e.kind() != zelto::CoreError::Kind::Json) __builtin_trap();
  }
  return 0;
}

}  // namespace fuzz_record_text_local
