/*
 * Starts and carries out two kinds of job over a whole source: writing an image of it and
 * computing its digests. The start functions open the source first, so a source that cannot be
 * opened fails the request before a job exists. They then create the job and hand run_job a work
 * function, which does the long reading and reports progress under the job's mutex. The work
 * returns a second function that fills in the report and gives the end state, with the audit entry
 * where there is one.
 */
#include "service/image_jobs.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "ewf/image_job.hpp"
#include "hash/source_hash.hpp"
#include "open/open.hpp"
#include "recover/destination.hpp"
#include "service/dispatch.hpp"
#include "service/job_runner.hpp"
#include "service/params.hpp"
#include "types/codec.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

constexpr const char* kImagePhase = "Criando imagem do disco";
constexpr const char* kHashPhase = "Calculando hashes da origem";
// 4 << 20 is 4194304 bytes, or 4 MiB.
constexpr size_t kHashBlock = 4u << 20;
// Both words go into the job's report and into the audit entry, so a change of wording shows in
// both.
constexpr const char* kStoredMatch = "confere";
constexpr const char* kStoredMismatch = "não confere";

SourcePtr open_or_explain(const std::string& path, bool allow_incomplete) {
  try {
    return open_source(path, OpenOptions{.allow_incomplete = allow_incomplete});
  } catch (const CoreError& e) {
    throw CoreError::message(open_error_text(path, e));
  }
}

// The folder that will hold the image: the destination without its last
// component, "." when nothing is left.
std::string destination_folder(const std::string& dest) {
  // "/mnt/casos/disco.dd" gives "/mnt/casos", and a bare "disco.dd" gives ".".
  const std::filesystem::path p(dest);
  const std::string parent = p.has_filename() ? p.parent_path().string() : std::string();
  return parent.empty() ? std::string(".") : parent;
}

std::string format_word(const ImageFormat& format) {
  // Cuts the debug text at its first space or brace: "Nome { campo: 1 }" becomes "Nome". Text with
  // neither is kept whole, since substr then runs to the end.
  const std::string text = image_format_debug(format);
  return text.substr(0, text.find_first_of(" {"));
}

// The returned function owns the job, the source and the destination, so they outlive the start
// call that made it.
JobWork image_work(JobPtr job, SourcePtr source, std::string dest, ImageFormat format) {
  return [job = std::move(job), source = std::move(source), dest = std::move(dest),
          format = std::move(format)]() -> JobFinish {
    Job& j = *job;
    auto progress = [&j](uint64_t done, uint64_t total) {
      std::lock_guard lk(j.mutex);
      j.inner.progress = Progress{kImagePhase, done, total};
    };
    const ImageResult result = run_image_job(source, dest, format, StopCheck{job}, progress);
    // Captures copies, because the locals of the work are gone when this runs. A cancelled image
    // still gets its report and its audit entry, marked as cancelled, whereas a stopped hash
    // leaves neither.
    return [result, dest](Job& ended) {
      ended.inner.report = encode_value(result);
      JobEnd end;
      end.state = result.cancelled ? JobState::Stopped : JobState::Done;
      end.audit = {"image.finish", Json{{"destination", dest},
                                        {"bytes", result.bytes},
                                        {"md5", result.md5},
                                        {"sha1", result.sha1},
                                        {"sha256", result.sha256},
                                        {"unreadable_ranges", result.bad_ranges.size()},
                                        {"cancelled", result.cancelled}}};
      return end;
    };
  };
}

// The digests an image stores of its disk beside the ones computed: the
// stored values and "confere" when each stored one equals its computed one,
// "não confere" otherwise. Added to the report and to "hash.finish".
void add_stored_check(Json& out, const StoredDigests& stored, const HashDigests& computed) {
  // A digest the image does not store is left out of both the output and the verdict. With a
  // stored md5 that matches and a stored sha1 that differs, the result is "não confere".
  bool equal = true;
  if (!stored.md5.empty()) {
    out["stored_md5"] = stored.md5;
    equal = equal && stored.md5 == computed.md5;
  }
  if (!stored.sha1.empty()) {
    out["stored_sha1"] = stored.sha1;
    equal = equal && stored.sha1 == computed.sha1;
  }
  out["stored_check"] = equal ? kStoredMatch : kStoredMismatch;
}

// The reading ends in one of three ways, told apart by two optionals: `failure` set means an
// error, `digests` set means success, and neither means the hash was stopped on request.
JobWork hash_work(JobPtr job, SourcePtr source, std::string path) {
  return [job = std::move(job), source = std::move(source), path = std::move(path)]() -> JobFinish {
    Job& j = *job;
    const uint64_t size = source->size();
    const std::optional<StoredDigests> stored = stored_source_digests(*source);
    uint64_t done = 0;
    std::optional<std::string> failure;
    std::optional<HashDigests> digests;
    try {
      // A pause request ends the hash for good: the state becomes Stopped and no partial digest is
      // kept to resume from.
      digests = hash_whole_source(
          *source, kHashBlock, [&j] { return j.pause_requested.load(); },
          [&](uint64_t at) {
            // Kept outside the callback as well, so that a failed read can name the last position
            // reported: after a call with 8388608, the message says "falha de leitura em 8388608".
            done = at;
            std::lock_guard lk(j.mutex);
            j.inner.progress = Progress{kHashPhase, done, size};
          });
    } catch (const CoreError& e) {
      // Held as text rather than thrown on, so that the job ends with the position and the advice
      // in its error.
      failure = hash_read_failure(done, e);
    }
    return [failure, digests, size, path, stored](Job& ended) {
      JobEnd end;
      if (failure) {
        end.state = JobState::Error;
        end.error = *failure;
      } else if (digests) {
        Json report{{"md5", digests->md5}, {"sha1", digests->sha1}, {"sha256", digests->sha256}};
        // The audit entry also names the source and its size, which the report leaves out.
        Json detail{{"source", path},
                    {"bytes", size},
                    {"md5", digests->md5},
                    {"sha1", digests->sha1},
                    {"sha256", digests->sha256}};
        // A mismatch is stated in the report and the audit entry but does not fail the job, which
        // still ends as Done.
        if (stored) {
          add_stored_check(report, *stored, *digests);
          add_stored_check(detail, *stored, *digests);
        }
        ended.inner.report = std::move(report);
        end.state = JobState::Done;
        end.audit = {"hash.finish", std::move(detail)};
      } else {
        end.state = JobState::Stopped;
      }
      return end;
    };
  };
}

}  // namespace

std::string hash_read_failure(uint64_t offset, const CoreError& error) {
  // The I/O error's own text is preferred when there is one; other errors give their general text.
  const std::string why = error.io_error() ? error.io_error()->text() : error.text();
  return "falha de leitura em " + std::to_string(offset) + ": " + why +
         ". Para discos com defeito use a imagem forense.";
}

void image_thread(const JobPtr& job, SourcePtr source, std::string dest, ImageFormat format) {
  run_job(job, image_work(job, std::move(source), std::move(dest), std::move(format)));
}

void hash_thread(const JobPtr& job, SourcePtr source, std::string path) {
  run_job(job, hash_work(job, std::move(source), std::move(path)));
}

// The order matters: opening and the destination check may both throw, and by coming first they
// leave neither an "image.start" entry nor a job behind.
std::string image_start(Service& service, const std::string& path, const std::string& dest,
                        const ImageFormat& format, bool allow_incomplete) {
  SourcePtr source = open_or_explain(path, allow_incomplete);
  // Nor onto the files behind the source: an image's parents and extents.
  check_destination(files_read_with(path), destination_folder(dest));
  const std::optional<std::string> incomplete = incomplete_source_warning(*source);
  Json detail{{"source", path}, {"destination", dest}, {"format", format_word(format)}};
  if (incomplete) detail["incomplete_source"] = *incomplete;
  audit_record("image.start", detail);
  // An image job carries its destination as target, while a hash job carries the source path.
  JobPtr job = service.new_job(JobKind::Image, dest, nullptr);
  // Added before the work starts, so the warning is there for the job's whole run. An incomplete
  // source does not stop an image, unlike a hash.
  if (incomplete) {
    std::lock_guard lk(job->mutex);
    job->inner.warnings.push_back(*incomplete);
  }
  image_thread(job, std::move(source), dest, format);
  return job->id;
}

// Even with allow_incomplete, an incomplete source is never hashed here: digests of the readable
// part would not be those of the whole disk. The flag only lets the source open, so that the
// reason can be given through a job.
std::string hash_start(Service& service, const std::string& path, bool allow_incomplete) {
  SourcePtr source = open_or_explain(path, allow_incomplete);
  JobPtr job = service.new_job(JobKind::Hash, path, nullptr);
  if (std::optional<std::string> incomplete = incomplete_source_warning(*source)) {
    {
      std::lock_guard lk(job->mutex);
      job->inner.warnings.push_back(*incomplete);
    }
    // This work reads nothing and ends the job at once in Error with the warning as its text. The
    // caller still receives a job id and learns the reason from the job.
    run_job(job, [why = *incomplete]() -> JobFinish {
      return [why](Job&) { return JobEnd{JobState::Error, why, std::nullopt, nullptr}; };
    });
    return job->id;
  }
  hash_thread(job, std::move(source), path);
  return job->id;
}

Json image_start_method(Service& service, const Json& params) {
  const std::string path = required_text(params, "path");
  const std::string dest = required_text(params, "dest");
  const Json* f = param(params, "format");
  // Without a "format" parameter the default-constructed ImageFormat is used.
  const ImageFormat format = f ? image_format_from_value(*f) : ImageFormat{};
  return Json{{"job", image_start(service, path, dest, format, flag(params, "allow_incomplete"))}};
}

Json hash_start_method(Service& service, const Json& params) {
  // Answers with the job's id, not the digests; those are in the job's report once it is Done.
  return Json{{"job", hash_start(service, required_text(params, "path"), flag(params, "allow_incomplete"))}};
}

}  // namespace zelto
