/*
 * Looks up one found file of a job and answers its metadata or its thumbnail. A lookup copies the
 * entry and takes the job's source under the job's mutex; reading and rendering then run with that
 * mutex released. A thumbnail request goes from the cache to the lookup, the category check and a
 * render slot, and leaves its result in the cache.
 */
#include "service/found_files.hpp"

#include <algorithm>

#include "meta/media.hpp"
#include "service/params.hpp"
#include "thumb/thumbnail.hpp"
#include "types/result_values.hpp"

namespace zelto {

// status_for_error searches the message for "não está disponível": a rewording that drops this
// phrase turns the 503 into a 404.
const char* const kSourceUnavailable =
    "A origem desta sessão não está disponível. Reconecte o disco ou escolha a origem para pré-visualizar e "
    "recuperar.";

JobFile job_file(Service& service, const std::string& job_id, uint64_t file_id) {
  JobPtr job = service.get_job(job_id);
  std::lock_guard lk(job->mutex);
  const Found* f = job->inner.found.find(file_id);
  if (!f) throw CoreError::message("arquivo não encontrado");
  SourcePtr source = job_source(*job);
  if (!source) throw CoreError::message(kSourceUnavailable);
  return JobFile{*f, std::move(source)};
}

nlohmann::json metadata_method(Service& service, const nlohmann::json& params) {
  const std::string job_id = required_text(params, "job");
  const JobFile jf = job_file(service, job_id, required_id(params, "id"));
  return media_metadata_to_value(extract_metadata(*jf.source, jf.found));
}

uint16_t status_for_error(const CoreError& error) {
  return error.display().find("não está disponível") != std::string::npos ? 503 : 404;
}

namespace {

ThumbAnswer answer_of(SharedBytes bytes) {
  if (bytes->empty()) return ThumbAnswer{nullptr, 422};
  return ThumbAnswer{std::move(bytes), 200};
}

SharedBytes cached(ThumbCache& cache, const ThumbKey& key) {
  std::lock_guard lk(cache.mutex);
  return cache.get_locked(key);
}

}  // namespace

ThumbAnswer serve_file(Service& service, const std::string& job_id, uint64_t file_id, uint32_t s) {
  // Clamped before the key is built, so that requests for 10 and for 48 share one cache entry.
  const uint32_t size = std::clamp(s, kMinThumbSide, kMaxThumbSide);
  const ThumbKey key{job_id, file_id, size};
  if (auto hit = cached(service.thumb_cache, key)) return answer_of(std::move(hit));
  JobFile jf;
  try {
    jf = job_file(service, job_id, file_id);
  } catch (const CoreError& e) {
    return ThumbAnswer{nullptr, status_for_error(e)};
  }
  if (jf.found.category != Category::Image) return ThumbAnswer{nullptr, 415};
  RenderSlot slot(service.render_gate);
  // Another request may have rendered it while this one waited for a slot.
  if (auto hit = cached(service.thumb_cache, key)) return answer_of(std::move(hit));
  auto jpeg = render_thumbnail(*jf.source, jf.found, size);
  // A render without a result is kept as empty bytes, which answer_of turns into 422 for later
  // requests without rendering again.
  auto bytes = std::make_shared<const Bytes>(jpeg ? std::move(*jpeg) : Bytes{});
  {
    std::lock_guard lk(service.thumb_cache.mutex);
    service.thumb_cache.put_locked(key, bytes);
  }
  return answer_of(std::move(bytes));
}

}  // namespace zelto
