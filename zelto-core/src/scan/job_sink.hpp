#pragma once
// JobSink: the one way a scan reports into the job that runs it. The scan
// knows nothing of requests or jobs; the request service implements this
// interface over its Job, taking the job's mutex for the duration of each
// call, so whatever a call reports is visible to status and results as soon
// as it returns.

#include <cstdint>
#include <string_view>

#include "open/open.hpp"
#include "scan/whole_check.hpp"
#include "types/enums.hpp"
#include "types/found.hpp"
#include "types/layout.hpp"

namespace zelto {

class JobSink {
 public:
  virtual ~JobSink() = default;
  // Appends one file to the job's results.
  virtual void add_found(Found file) = 0;
  // The file with that id, when the job has it, takes the higher of its own
  // confidence and `confidence`.
  virtual void raise_confidence(uint64_t id, Confidence confidence) = 0;
  // Replaces the file with the same id, or appends it when the job has none.
  virtual void update_found(Found file) = 0;
  // The job's progress becomes exactly these three values.
  virtual void set_progress(std::string_view phase, uint64_t done, uint64_t total) = 0;
  // Appended unless the very same text is already among the job's warnings.
  virtual void add_warning(std::string_view text) = 0;
  // The partition map the scan read; the job keeps a copy.
  virtual void set_layout(const DiskLayout& layout) = 0;
  // Carving read the listed file `id` whole and checked it by its format
  // (the check the job otherwise runs after the scan): the job settles the
  // file's confidence by it, and takes its fingerprint.
  virtual void listed_checked(uint64_t id, const WholeCheckResult& result) {
    (void)id;
    (void)result;
  }
  // The scan read the whole image and compared the digests it stores with
  // the ones of the bytes read: `match` when each is equal.
  virtual void stored_digests_checked(const StoredDigests& stored, bool match) {
    (void)stored;
    (void)match;
  }
};

}  // namespace zelto
