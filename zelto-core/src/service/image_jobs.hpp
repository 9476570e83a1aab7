#pragma once
// image_start and hash_start: a forensic copy of a whole source (raw, E01,
// AFF4) and the digests of a whole source, each as a job of its own whose
// thread owns the open source. The status shows their progress, then the
// report or the error.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "service/service.hpp"
#include "types/imaging.hpp"

namespace zelto {

// Opens the source (the open failure text), checks that the folder of `dest`
// is not on the source's disk (the refusal unchanged, before any audit entry
// or job), records "image.start", creates the job and starts its thread;
// answers the job's id. The job's target is `dest` as given. An image that
// holds less than it describes opens only with `allow_incomplete`; the job
// then carries its warning (and so does the "image.start" entry).
std::string image_start(Service& service, const std::string& path, const std::string& dest,
                        const ImageFormat& format, bool allow_incomplete = false);

// Opens the source, creates the job and starts its thread; answers its id.
// Of an image that stores the digests of its acquisition (E01), the report
// and "hash.finish" carry them (stored_md5, stored_sha1) and stored_check:
// "confere" when each equals the one computed, else "não confere".
// An incomplete image (opened only with `allow_incomplete`) is not hashed:
// no digest of part of it may stand for the image's, so the job ends in
// error with the warning.
std::string hash_start(Service& service, const std::string& path, bool allow_incomplete = false);

// The jobs' threads, started the way the requests start them: the writer
// (image_start), the hashing of the whole source in 4 MiB blocks (hash_start).
void image_thread(const JobPtr& job, SourcePtr source, std::string dest, ImageFormat format);
void hash_thread(const JobPtr& job, SourcePtr source, std::string path);

// The hashing job's error text for a read failing at `offset`.
std::string hash_read_failure(uint64_t offset, const CoreError& error);

// The methods: path, dest and format (absent: raw); path. Both take
// allow_incomplete (true opens an incomplete image). {"job": id}.
nlohmann::json image_start_method(Service& service, const nlohmann::json& params);
nlohmann::json hash_start_method(Service& service, const nlohmann::json& params);

}  // namespace zelto
