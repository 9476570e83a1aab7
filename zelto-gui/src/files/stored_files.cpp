/*
 * Answers a request path from a sorted table of brotli-compressed files with the media type, the
 * decompressed bytes and, for HTML, the content policy. An entry's position in the table is also
 * its cache slot, which the first successful request fills and later ones share. The mutex guards
 * the slots alone; the table is read without it.
 */
#include "files/stored_files.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "error/core_error.hpp"
#include "files/policy.hpp"

namespace zelto {

const StoredFile* StoredTable::find(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const StoredFile& f, std::string_view p) { return f.path < p; });
  // lower_bound stops at the first path not less than the one asked for, so a missing "/b.js" may
  // land on "/c.js".
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".md", "text/markdown"},   {".pdf", "application/pdf"},
  };
  // Only the last segment counts: "/v1.2/LICENSE" has no extension, and "/pdf.worker.mjs" has
  // ".mjs".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    std::string_view ext = name.substr(dot);
    for (const Kind& k : kinds)
      if (k.ext == ext) return k.type;
  }
  // Licence texts and other files without a known extension.
  return "text/plain";
}

std::string brotli_decompress(std::string_view compressed, uint64_t size) {
  std::string out(size, '\0');
  // Goes in as the room available and comes back as the bytes written: a longer stream fails for
  // lack of room, a shorter one succeeds with a smaller count.
  size_t out_size = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()),
                                                  &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != size)
    throw CoreError::message("arquivo da interface danificado no programa (" + std::to_string(out_size) + " de " +
                             std::to_string(size) + " bytes)");
  return out;
}

StoredFiles::StoredFiles(const StoredTable& table) : table_(table), cache_(table.files.size()) {}

std::optional<ServedFile> StoredFiles::serve(std::string_view path) const {
  if (path == "/") path = "/index.html";
  const StoredFile* file = table_.find(path);
  if (!file) return std::nullopt;
  // Valid because find points into this same array.
  size_t index = static_cast<size_t>(file - table_.files.data());
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lk(mutex_);
    body = cache_[index];
  }
  if (!body) {
    // Decompressed outside the lock; two first requests may both do it, and
    // the first stored wins.
    auto fresh = std::make_shared<const std::string>(brotli_decompress(file->compressed, file->size));
    std::lock_guard lk(mutex_);
    if (!cache_[index]) cache_[index] = fresh;
    body = cache_[index];
  }
  ServedFile served;
  // "/" has already become "/index.html" here, so it gets the HTML type and the policy.
  served.content_type = std::string(content_type_for(path));
  served.body = std::move(body);
  if (served.content_type == "text/html")
    served.policy = content_security_policy(table_.injected_script_hashes, file->inline_script_hashes);
  return served;
}

}  // namespace zelto
