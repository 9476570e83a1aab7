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
//  - a manifest of each run: its report with the three hashes of every file
//    it wrote or found verified in place, signed when a signing key is in
//    place. The first run into a folder writes "zelto-manifesto.json", each
//    later one "zelto-manifesto-2.json", "zelto-manifesto-3.json", ... beside
//    the earlier ones, never over them: every file a run wrote stays listed
//    in a signed manifest, and a signature once written keeps proving what it
//    signed. Each is written whole under a temporary name and then renamed to
//    its own, free name, so a manifest is complete or absent, never cut.
//
// Everything is made relative to the destination folder held open since it
// was checked (HeldDestination), never through a link, and the run stops
// once the destination's path no longer names that folder.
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
#include "recover/held_destination.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"
#include "types/journal.hpp"
#include "types/recovery.hpp"

namespace zelto {

inline constexpr const char* kJournalName = "zelto-diario.jsonl";
inline constexpr const char* kManifestName = "zelto-manifesto.json";

// The manifest name of the n-th run into a destination (from 1): the first
// is kManifestName, the n-th "zelto-manifesto-{n}.json".
std::string manifest_name(uint64_t n);
// The run number of a manifest's name or of its signature file's name, as a
// case-insensitive file system compares names ("zelto-manifesto.json" is 1;
// "zelto-manifesto-{digits}.json" its number); nothing for any other name.
std::optional<uint64_t> manifest_number(std::string_view name);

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
// The numbered manifests of later runs and their signatures count too.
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
  // The destination, checked, held open and claimed by the caller
  // (open_checked_destination); without it the run opens and claims
  // `destination` itself, unchecked.
  HeldDestinationPtr held;
};

// What a run leaves besides its report.
struct RecoverOutcome {
  RecoverReport report;
  // The name of the manifest this run wrote at the top of the destination;
  // nothing when it could not be written (`warn` was told why).
  std::optional<std::string> manifest;
  // Set when the run stopped because the destination's path no longer named
  // the folder it writes into (destination_changed_text); the report is then
  // marked cancelled, and the manifest is written into the held folder, where
  // the files are.
  std::optional<std::string> changed;
};

// done files, total files, bytes so far.
using RecoverProgress = std::function<void(uint64_t done, uint64_t total, uint64_t bytes)>;

// Runs the recovery to the end of the list or to a stop (asked before each
// file; the manifest is still written, with cancelled set). A file that fails
// is listed in the report with its reason and the run goes on; once the
// destination's file system is down to its last few inodes (kept for the
// manifest and its signature), every further file fails with kNoInodesText.
// Before each file the destination's path is looked at: once it no longer
// names the held folder, the run ends there (RecoverOutcome::changed).
// Fails as a whole (CoreError, no report) only when the destination cannot
// be made or opened, or is claimed by another recovery (without plan.held).
// A manifest that cannot be written is told to `warn` (manifest_warning) and
// the report is still returned: what was written stays, and is listed there
// and in the journal.
//
// Before the first file written into a folder, the leftover temporary files
// of killed copies are removed from that folder (remove_partial_leftovers);
// when any were, `warn` is told how many with one text for the job's
// warnings.
using RecoverWarn = std::function<void(std::string)>;
RecoverOutcome recover_files(const ByteSource& source, const RecoverPlan& plan, const std::function<bool()>& stop,
                             const RecoverProgress& progress, const RecoverWarn& warn,
                             const Environment& env = Environment::process());
RecoverOutcome recover_files(const ByteSource& source, const RecoverPlan& plan, const std::function<bool()>& stop,
                             const RecoverProgress& progress, const Environment& env = Environment::process());

// The warning of a run that removed `n` leftover temporary files.
std::string leftovers_warning(uint64_t n);

// The warning of a run whose manifest could not be written: the files
// written are in the report, and in the journal when `journal_kept` (every
// one of them got its line there), else the journal failed too.
std::string manifest_warning(const std::filesystem::path& manifest, const CoreError& error, bool journal_kept);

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
