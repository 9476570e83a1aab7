#pragma once
// run_scan: one quick or deep scan of one source, from its partition map to
// the end of carving, or its continuation from a resume point. A deep scan
// reads the source once: its search for lost volumes looks at the windows
// carving reads. Everything it finds goes to the job through the JobSink; it
// returns only the resume point when it is cut short (stop or pause
// requested, or a source that stopped answering). It never fails: damage
// becomes warnings.

#include <functional>
#include <optional>
#include <vector>

#include "scan/job_sink.hpp"
#include "source/byte_source.hpp"
#include "types/checkpoint.hpp"
#include "types/found.hpp"
#include "types/scan_options.hpp"

namespace zelto {

// `source`: the combined address space to scan. `earlier`: the files the job
// already holds (none on a fresh scan); new ids continue after theirs, and a
// resumed file-system step does not list them again. `stop` is asked between
// units of work (after each volume, inside the readers, before each carving
// window, which is where a deep scan's search for lost volumes goes too);
// true means return now with a resume point.
std::optional<Checkpoint> run_scan(const SourcePtr& source, const ScanOptions& options,
                                   std::optional<Checkpoint> checkpoint, const std::vector<Found>& earlier,
                                   const std::function<bool()>& stop, JobSink& sink);

}  // namespace zelto
