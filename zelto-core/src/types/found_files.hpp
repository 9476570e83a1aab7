#pragma once
// Pure helpers around found-file records, shared by the file-system readers,
// the carver, the scan and the recovery: what an extension says about the
// content, tidying run lists, and names that are safe to write.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "source/binary.hpp"
#include "types/data_loc.hpp"
#include "types/enums.hpp"

namespace zelto {

// Whether a file's first bytes agree with its extension. Undecided when the
// extension has no known signature.
enum class ContentCheck : uint8_t { Match, Mismatch, Undecided };

// `ext` in any ASCII letter case; `head` the first bytes of the file (up to
// 32 are examined). For a known extension, a head shorter than its signature
// (no head at all included) is a mismatch. A text file's head (text_ext) is
// a mismatch when it is no text (text_verdict), else undecided: no bytes
// tell one text from another.
ContentCheck check_content(std::string_view ext, ByteSpan head);

// Whether bytes can be a stretch of a text file: UTF-8 or a single-byte code
// page without the control bytes no text holds (all below 0x20 but tab, line
// feeds, form feed, carriage return, 0x1A and escape), or UTF-16 of such
// characters (after a byte-order mark, or without one where every other
// byte is 0). Empty bytes are text. Pure: any length may be given, from a
// file's head to the whole of it.
enum class TextVerdict : uint8_t { Text, NotText };
TextVerdict text_verdict(ByteSpan bytes);

// Whether the extension (any ASCII letter case) is one of a plain-text file
// (txt, csv, tsv, md, json, xml, html, htm, srt, ini, yaml, yml, svg).
bool text_ext(std::string_view ext);

// Whether `ext` (any ASCII letter case) is one check_content knows a
// signature for: its files' heads can be told apart from other content.
bool ext_has_signature(std::string_view ext);

// The kind of content an extension (any ASCII letter case) stands for; Other
// when it is unknown or empty.
Category category_of_ext(std::string_view ext);

// Runs of length 0 dropped, sorted by offset (equal offsets in their order),
// overlapping or touching runs merged; a merged run keeps the sparse flag of
// the run it started from. No two runs of the answer overlap or touch.
std::vector<Extent> normalize_extents(std::vector<Extent> runs);

// The runs in order, cut to `size` bytes in total: the last kept run is
// shortened, later runs dropped.
std::vector<Extent> clip_extents(const std::vector<Extent>& runs, uint64_t size);

// A name safe to create on disk: control characters (U+0000 to U+001F,
// U+007F to U+009F), the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) and " * / : < > ? \ | become "_", then
// white space and then dots are trimmed at both ends; nothing left gives
// "arquivo". Bytes that are not UTF-8 are kept as they are.
std::string sanitize_name(std::string_view name);

// The longest file or folder name, in bytes, that the file systems we write
// to accept.
inline constexpr size_t kMaxNameBytes = 255;

// A name cut to at most `max` bytes between two UTF-8 characters, keeping
// `tail` (an extension with its dot, a clash counter) when the name ends with
// it; white space and dots left at the end of the cut part go too. A name
// that fits is returned unchanged.
std::string fit_name(std::string_view name, std::string_view tail, size_t max = kMaxNameBytes);
// The same, keeping "." + `ext` when the name ends with it (letter case
// ignored), as the extension field of a found file gives it.
std::string fit_name_with_ext(std::string_view name, std::string_view ext, size_t max = kMaxNameBytes);

}  // namespace zelto
