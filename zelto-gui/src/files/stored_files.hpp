#pragma once
// The interface files stored in the programs: each file brotli-compressed at
// build time (by zelto-pack-ui) and served, decompressed, from the program's
// own origin by the desktop window and by `zelto serve`, with the content
// policy on HTML.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

struct StoredFile {
  std::string_view path;        // from the origin's root: "/index.html"
  std::string_view compressed;  // brotli
  uint64_t size = 0;            // bytes once decompressed
  // The policy hashes ("'sha256-…'") of the inline scripts of an HTML file.
  std::span<const std::string_view> inline_script_hashes;
};

// A table as zelto-pack-ui writes it.
struct StoredTable {
  std::span<const StoredFile> files;  // sorted by path
  // The page-side scripts the window injects into its pages, in injection
  // order, and their policy hashes, which every HTML response admits.
  std::span<const std::string_view> injected_scripts;
  std::span<const std::string_view> injected_script_hashes;

  const StoredFile* find(std::string_view path) const;
};

// The table of the interface (zelto-gui/web and the vendored libraries).
const StoredTable& interface_files();

struct ServedFile {
  std::string content_type;
  std::shared_ptr<const std::string> body;
  // The Content-Security-Policy header, for HTML only.
  std::optional<std::string> policy;
};

// Serves a table. Files are decompressed on first use and kept; any thread
// may call.
class StoredFiles {
 public:
  explicit StoredFiles(const StoredTable& table);
  const StoredTable& table() const { return table_; }

  // The file at `path` ("/" is "/index.html"); no value when the table lacks
  // it. Throws CoreError when a stored file does not decompress to its
  // recorded size: the program itself is damaged.
  std::optional<ServedFile> serve(std::string_view path) const;

 private:
  const StoredTable& table_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const std::string>> cache_;
};

// The media type of a stored file by its extension. ".mjs" is a script like
// ".js": module imports and workers refuse anything else.
std::string_view content_type_for(std::string_view path);

// Brotli-decompresses `compressed`, which must give exactly `size` bytes.
// Throws CoreError otherwise.
std::string brotli_decompress(std::string_view compressed, uint64_t size);

}  // namespace zelto
