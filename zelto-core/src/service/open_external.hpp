#pragma once
// open_external: a found file copied out of its source into a private
// temporary folder and handed to the desktop's default application.

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "service/desktop.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace zelto {

class Service;

// Found files larger than this are refused (exactly this size is opened).
inline constexpr uint64_t kOpenExternalMaxBytes = 8ull << 30;
// Copies whose modification time lies further back than this are removed.
inline constexpr int64_t kOpenExternalMaxAgeSeconds = 86400;

// TMPDIR (else /tmp) / "zelto-abrir-{uid}": the invoking user's id when the
// program runs elevated and that user is known, else the process's own.
std::filesystem::path open_external_folder(const Environment& env = Environment::process());

// Copies `found` to open_external_folder() / "{id}-{safe name}" with the
// recovery's writer (hashes, times, owner handed back), replacing an earlier
// copy, after removing entries older than a day, then starts the desktop's
// opener on it. The folder is made 0700 and must be a real folder (never a
// link) owned by that user id; anything else is refused before a thing in it
// is removed or written. Answers the copy's path.
// Throws CoreError: the size refusal, the folder's error (I/O), the writer's
// error, or "Não foi possível abrir {path}: {reason}" (the copy stays).
std::filesystem::path open_external(const ByteSource& source, const Found& found, const Launcher& launch,
                                    const Environment& env = Environment::process());

// The method: {job, id} → {path}.
nlohmann::json open_external_method(Service& service, const nlohmann::json& params);

}  // namespace zelto
