#pragma once
// The core side of the page's thumbnail and file-bytes addresses: a found
// file of a job together with the job's open source, the status a failed
// lookup answers, and thumbnails made inside the render gate and kept in the
// service's cache.

#include <cstdint>
#include <string>

#include "error/core_error.hpp"
#include "service/service.hpp"

namespace zelto {

struct JobFile {
  Found found;  // a copy taken under the job's mutex
  SourcePtr source;
};

// Throws CoreError: "job {} não existe", "arquivo não encontrado", or the
// message that the job's source is not available.
JobFile job_file(Service& service, const std::string& job_id, uint64_t file_id);

// The request method `metadata` {job, id}: what the found file says about
// itself, read through the job's source outside the job's mutex. Fails as
// job_file does.
nlohmann::json metadata_method(Service& service, const nlohmann::json& params);

// 503 when the error says the source is not available, else 404.
uint16_t status_for_error(const CoreError& error);

// The text job_file fails with when the job holds no source.
extern const char* const kSourceUnavailable;

// A thumbnail, or the status that stands for its absence (404, 415, 422, 503).
struct ThumbAnswer {
  SharedBytes bytes;
  uint16_t status = 200;
};

// Smallest and largest thumbnail side served.
inline constexpr uint32_t kMinThumbSide = 48;
inline constexpr uint32_t kMaxThumbSide = 640;

// The thumbnail of size s (clamped to 48..640): from the cache without
// looking at the job, else rendered inside a render slot and cached, a
// failure included (as an empty entry, answered 422).
ThumbAnswer serve_file(Service& service, const std::string& job_id, uint64_t file_id, uint32_t s);

// One render slot, given back on every way out.
class RenderSlot {
 public:
  explicit RenderSlot(RenderGate& gate) : gate_(gate) { gate_.acquire(); }
  ~RenderSlot() { gate_.release(); }
  RenderSlot(const RenderSlot&) = delete;
  RenderSlot& operator=(const RenderSlot&) = delete;

 private:
  RenderGate& gate_;
};

}  // namespace zelto
