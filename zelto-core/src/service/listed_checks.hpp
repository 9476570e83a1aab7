#pragma once
// A deleted file a file system lists is read only at its first bytes while
// it is listed; whether its bytes are still its own is told by its whole
// check (scan/whole_check.hpp), made later: by carving when a deep scan meets
// it, by the enrichment pass after the scan, or by whatever is about to state
// its confidence first. Until then nothing may state a confidence the check
// has not settled: the job keeps such a file at "média" at most
// (kAwaitingCheck) and remembers what its listing gave it, status says
// ("checking") that checks are under way, and a recovery, an export or a
// report checks the files it states first, or waits for the thread that
// checks them. Settled, a file takes what its listing gave it as lowered by
// the verdict (settle_listing), never more.

#include <cstdint>
#include <functional>
#include <vector>

#include "scan/whole_check.hpp"
#include "service/service.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace zelto {

// A file joining the job (the caller holds the job's mutex): one that needs
// its check is held at kAwaitingCheck until it settles.
void hold_for_check_locked(JobInner& in, Found& file);

// The files of a session being loaded: those a file system listed that were
// saved without their check await it again. A check gives the file its
// fingerprint, so a listed file saved without one was not checked (or its
// bytes could not be read, and another look costs nothing).
void hold_loaded_files(std::vector<Found>& files, AwaitingChecks& awaiting);

// The file as a session stores it (the caller holds the job's mutex): one
// awaiting its check is stored as its listing gave it, so that a load checks
// it again from there.
void as_listed_locked(const JobInner& in, Found& file);

// The check of `id` settled with `result` (the caller holds the job's
// mutex): its confidence and note become what settle_listing makes of what
// its listing gave it, and it takes the fingerprint of the bytes the check
// read. Nothing happens when the file awaits no check.
void settle_check_locked(Job& job, uint64_t id, const WholeCheckResult& result);

// The ids of the job's files that await their check, in found order (the
// caller holds the job's mutex).
std::vector<uint64_t> awaiting_ids_locked(const Job& job);

// Whether the job's listed files still await checks that are under way or
// due: while it scans, or while an enrichment pass is due or runs.
bool checks_under_way_locked(const Job& job);

// Takes the check of the listed file, reads it whole and settles it; false
// (nothing done) when it awaits no check or another thread has taken it.
// `file` is the job's file or a copy of its data location.
bool check_listed(Job& job, const ByteSource& source, const Found& file);

// Before the confidences of the files `ids` of the scan job are stated (a
// recovery's manifest, an export, a report): those that await their check
// are checked on the calling thread, or waited for while another thread
// checks them. `stop` (asked between files) ends it early; `progress` gets
// (checked, to check) as it goes. Answers the ids that awaited a check.
// Without an open source nothing can be checked: they stay at what the job
// shows, which is never above what is settled.
std::vector<uint64_t> check_before_stating(
    const JobPtr& scan, const std::vector<uint64_t>& ids, const std::function<bool()>& stop = [] { return false; },
    const std::function<void(uint64_t done, uint64_t total)>& progress = nullptr);

}  // namespace zelto
