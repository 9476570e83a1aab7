#pragma once
// The enrichment pass: after a scan ends done or stopped (and after a done
// session is loaded or relinked) a few threads go over the job's found files once and
// fill what the scan leaves empty: a content fingerprint for every file
// without one (what the duplicate rule compares), and the date taken,
// camera, pixel size and GPS flag of photos that have neither size nor date.
// Before them, every listed file still awaiting its whole check is read whole
// and checked by its format (listed_checks.hpp): one whose bytes do not hold
// up becomes "baixa" with a note, one whose format ends before it does at
// most "média", the others take back what their listing gave them. The
// listing itself only reads a file's first bytes, so that a quick scan stays
// quick; the check costs a read and, for a photo, a decode of every file.
// Status shows its progress as "enriching", from the scan's end (or the
// pass's start) to the pass's end.

#include <cstdint>
#include <optional>

#include "hash/fingerprint.hpp"
#include "service/service.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"
#include "types/result_values.hpp"

namespace zelto {


// Folds up to kFingerprintPart bytes of the file from `offset` into `value`
// (looping over short reads until that much, an empty read or a failed
// read) and answers how many were folded.
uint64_t content_fingerprint(const ByteSource& source, const Found& found, uint64_t& value, uint64_t offset);

// The file's fingerprint: FNV-1a started from the offset basis XOR the size,
// over its first 32 KiB and, for a file larger than 64 KiB, its last 32 KiB.
// None for an empty file or one whose first bytes cannot be read.
std::optional<uint64_t> file_fingerprint(const ByteSource& source, const Found& found);

// One file's results written into the list (the caller holds the job's
// mutex): sig replaced; with metadata, taken, camera and GPS flag replaced
// and px set when it has one. A file no longer in the list is skipped.
void write_enrichment_locked(FoundList& found, uint64_t id, std::optional<uint64_t> sig,
                             const std::optional<MediaMetadata>& md);

// The pass itself, on the calling thread and a few more, each taking the
// next file of the list and hashing a few files side by side. `at_once`
// bounds the files under way at one time (0: as many threads as the
// machine's cores pay for; 1: strictly one file after the other, as the
// progress then shows). A pause request alone does not stop it; pause and
// stop together stop every thread before its next file, after finishing
// those it has under way.
void enrich_job(const JobPtr& job, unsigned at_once = 0);
// enrich_job on a detached thread holding the job, counted among the job's
// passes from this call to its end.
void enrich_thread(const JobPtr& job);

// Makes finished scans, loaded and relinked sessions start the pass.
void install_enrichment_hook(Service& service);

}  // namespace zelto
