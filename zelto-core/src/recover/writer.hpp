#pragma once
// Recovering chosen found files into a destination folder.
//
// Each file is copied (write_recovered_file) to a place chosen by a layout, or
// below the name of the results folder it was selected in, under a safe name
// that never replaces anything already there ("foto (1).jpg" when foto.jpg is
// taken). Names and folder names longer than a file system takes (255 bytes)
// are shortened between two characters, keeping the extension. Beside the
// copies the destination keeps:
//  - the journal "zelto-diario.jsonl": one compact JournalEntry line per file
//    written, only ever appended to. A later run into the same destination,
//    for the same source, skips every file whose journal-listed copy is still
//    there with the same SHA-256, MD5 and SHA-1, and writes the others again;
//  - the manifest "zelto-manifesto.json": the run's report with the three
//    hashes of every file, replaced by each run and signed when a signing key
//    is in place.
//
// The journal is outside input when it is read back: only a line whose path
// is relative and free of ".." is used, and its file is looked up beneath the
// destination without following any link, so a planted line or link never
// makes the run delete or vouch for something elsewhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/environment.hpp"
#include "error/core_error.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"
#include "types/journal.hpp"
#include "types/recovery.hpp"

namespace zelto {

inline constexpr const char* kJournalName = "zelto-diario.jsonl";
inline constexpr const char* kManifestName = "zelto-manifesto.json";

// Whether `name`, at the top of a destination, is one the program writes
// there itself (the journal, the manifest, the manifest's signature file) or
// proposes for what the examiner saves beside the recovered files (the case
// report in HTML or PDF with its signature file, the CSV list, a session file
// and its summary). A case-insensitive file system (FAT, exFAT, NTFS, ext4
// with casefolding) takes a name differing only in letter case, or in a
// letter that folds to the same capital (the dotless i, the long s, the
// Kelvin sign), for the same file, so those count too. A recovered file of
// such a name gets the clash name, so that neither overwrites the other; a
// folder of such a name at the top gets " (1)". The temporary files of copies
// and of replaced files begin with a dot, which no recovered name keeps.
bool reserved_in_destination(std::string_view name);

// How recovered files are placed below the destination:
//  Folders: "Recuperados" and the file's own folder path; files without a
//           folder as by Type;
//  Type:    one folder per category ("Fotos", "Documentos", ...);
//  Date:    year and year-month folders ("2019/2019-07") by the file's date,
//           or "Sem data";
//  Flat:    all in the destination itself.
enum class RecoverLayout : uint8_t { Folders, Type, Date, Flat };

// A chosen results folder (without leading or trailing "/"; empty for the
// results root, "@carved" for the carved files) and the output folder name
// given to it (empty for the results root).
struct SelectionRoot {
  std::string folder;
  std::string name;
  bool operator==(const SelectionRoot&) const = default;
};

struct RecoverPlan {
  std::vector<Found> files;  // in the order to process
  std::string destination;   // as the request gave it
  RecoverLayout layout = RecoverLayout::Folders;
  // Present when the files were chosen by folders: then each file goes below
  // the first root holding it, and `layout` is not used.
  std::optional<std::vector<SelectionRoot>> roots;
  std::string source_text;  // names the scanned source in the journal
};

// done files, total files, bytes so far.
using RecoverProgress = std::function<void(uint64_t done, uint64_t total, uint64_t bytes)>;

// Runs the recovery to the end of the list or to a stop (asked before each
// file; the manifest is still written, with cancelled set). A file that fails
// is listed in the report with its reason and the run goes on; once the
// destination's file system is down to its last few inodes (kept for the
// manifest and its signature), every further file fails with kNoInodesText.
// Fails as a whole (I/O CoreError, no report) only when the destination
// cannot be created. A manifest that cannot be written is told to `warn`
// (manifest_warning) and the report is still returned: what was written
// stays, and is listed there and in the journal.
//
// Before the first file written into a folder, the leftover temporary files
// of killed copies are removed from that folder (remove_partial_leftovers);
// when any were, `warn` is told how many with one text for the job's
// warnings.
using RecoverWarn = std::function<void(std::string)>;
RecoverReport recover_files(const ByteSource& source, const RecoverPlan& plan, const std::function<bool()>& stop,
                            const RecoverProgress& progress, const RecoverWarn& warn,
                            const Environment& env = Environment::process());
RecoverReport recover_files(const ByteSource& source, const RecoverPlan& plan, const std::function<bool()>& stop,
                            const RecoverProgress& progress, const Environment& env = Environment::process());

// The warning of a run that removed `n` leftover temporary files.
std::string leftovers_warning(uint64_t n);

// The warning of a run whose manifest could not be written.
std::string manifest_warning(const std::filesystem::path& manifest, const CoreError& error);

// The reason of a file not written because the destination has no inodes
// left but those kept for the manifest.
inline constexpr const char* kNoInodesText =
    "o destino não tem mais inodes livres (os últimos ficam para o manifesto e sua assinatura)";

// The usable lines of a journal's text, by found-file id (a later line
// replaces an earlier one): lines of `source_text` that decode as entries
// and whose path is relative, not empty and free of "..". Text that is not
// UTF-8 is no journal.
std::unordered_map<uint64_t, JournalEntry> parse_journal(std::string_view text, const std::string& source_text);

// The output folder of a category in the type layout.
const char* category_folder(Category c);

}  // namespace zelto
