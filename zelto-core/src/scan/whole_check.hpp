#pragma once
// Whether a listed file's own bytes, read whole through its data location,
// hold up to its format: the walk carving makes of a header's structure to
// its end, where the file ends, and for a JPEG the whole decode. A file
// system says where a file lay and how long it was; only this says its
// bytes are still the file's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace zelto {

enum class WholeCheck : uint8_t {
  Whole,       // the format walks (a JPEG decodes) to the file's end
  Broken,      // the format is recognised and its walk breaks, or needs more than the file
  Shorter,     // the format walks whole (a JPEG decodes) and ends before the file does
  Unchecked,   // no format that can be walked, a walk that cannot tell, empty or too large
  Unreadable,  // its bytes could not all be read
};

// Reads at most limits::kDiscoveredCheckBytes, the cap of the first check of
// this kind (a larger file is Unchecked).
WholeCheck whole_file_check(const ByteSource& source, const Found& file);

// The check with the file's content fingerprint (hash/fingerprint.hpp) from
// the bytes it read: a file too large for the check has its head and tail
// read for it. None for an empty file or one whose bytes could not be read.
struct WholeCheckResult {
  WholeCheck verdict = WholeCheck::Unchecked;
  std::optional<uint64_t> sig;
};
WholeCheckResult check_whole_file(const ByteSource& source, const Found& file);

// The note of a deleted file a file system lists whose bytes do not check.
inline constexpr std::string_view kListedBrokenNote =
    "conteúdo não confere com a estrutura do formato: provavelmente sobrescrito";

// The note of one whose format ends whole before the listed end: data after
// a picture (a phone's motion photo) or a smaller file written over the
// start of this one look alike, and the rest was not checked.
inline constexpr std::string_view kListedShorterNote =
    "a estrutura do formato termina antes do fim do arquivo: o resto não foi verificado";

// What a listing keeps of a verdict: "baixa" with kListedBrokenNote for a
// broken file, "média" with kListedShorterNote for a shorter one; nothing
// for the others (a file that cannot be checked, or read now, keeps what
// its reader gave).
struct ListedVerdict {
  Confidence confidence;
  std::string_view note;
};
std::optional<ListedVerdict> listed_verdict(WholeCheck check);

// Whether `file` is one the check above judges after a file system listed
// it: a deleted file its reader gave "alta" (from free clusters or blocks,
// which a later file may have been written into), or "média" with an
// extension whose format has a signature (a presumed cluster order, a
// guessed chain: its bytes may well not be its own). Carved files carry
// carving's own check.
bool listed_needs_check(const Found& file);

// What a listed file shows while its check has not settled: its content is
// not confirmed, so never "alta".
inline constexpr Confidence kAwaitingCheck = Confidence::Medium;

// What a listed file settles at: its check can only lower what its listing
// gave (`listed`), never raise it; a verdict's note follows the note the
// file has.
struct SettledListing {
  Confidence confidence;
  std::optional<std::string> note;
};
SettledListing settle_listing(Confidence listed, const std::optional<std::string>& note, WholeCheck check);

}  // namespace zelto
