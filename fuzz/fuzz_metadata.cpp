// Arbitrary bytes as a found file of every kind the metadata reader knows,
// and straight into its text and box parsers. Nothing may crash or read
// outside its input, and one look at a file reads only a bounded amount
// however large the sizes and counts inside claim to be.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "limits.hpp"
#include "meta/media.hpp"

namespace fuzz_metadata_local {

using zelto::fuzz::check;

class CountingSource final : public zelto::ByteSource {
 public:
  CountingSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= size_) return 0;
    const size_t n = std::min<uint64_t>(out.size(), size_ - offset);
    std::copy_n(data_ + offset, n, out.data());
    read_ += n;
    return n;
  }
  uint64_t bytes_read() const { return read_; }

 private:
  const uint8_t* data_;
  size_t size_;
  mutable uint64_t read_ = 0;
};

// The most one look reads: a directory, the end-record tail and two
// members, or a moov and its box headers.
constexpr uint64_t kMostRead = zelto::limits::kZipTailBytes + zelto::limits::kMaxZipDirBytes +
                               4 * zelto::limits::kMaxZipMemberBytes;

ZELTO_FUZZ_TARGET(fuzz_metadata) {
  static const char* const kExts[] = {"jpg", "png", "gif", "bmp", "pdf", "docx", "odt", "mp4"};
  CountingSource src(data, size);
  for (const char* ext : kExts) {
    zelto::Found f;
    f.ext = ext;
    f.size = size;
    f.data.v = zelto::DataLoc::Extents{{zelto::Extent{0, size, false}}};
    const uint64_t before = src.bytes_read();
    const zelto::MediaMetadata md = zelto::extract_metadata(src, f);
    check(src.bytes_read() - before <= kMostRead);
    for (const auto& [label, value] : md.fields) check(!label.empty() && !value.empty());
    // The same bytes as a file claiming to be far larger than its source.
    f.size = uint64_t{1} << 40;
    f.data.v = zelto::DataLoc::Extents{{zelto::Extent{0, f.size, false}}};
    const uint64_t before_big = src.bytes_read();
    zelto::extract_metadata(src, f);
    check(src.bytes_read() - before_big <= kMostRead);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zelto::pdf_tokens(text, "/Title");
  zelto::decode_pdf_text(text);
  if (size > 0) zelto::digits_after_key(text, data[0] % (size + 8));
  const size_t cut = size > 0 ? data[0] % 16 : 0;
  if (cut <= size) zelto::xml_text(text.substr(cut), "dc:title");
  zelto::trim_iso_date(text);
  for (const auto& b : zelto::walk_boxes(zelto::ByteSpan(data, size)))
    check(b.payload.data() >= data && b.payload.data() + b.payload.size() <= data + size);
  return 0;
}

}  // namespace fuzz_metadata_local
