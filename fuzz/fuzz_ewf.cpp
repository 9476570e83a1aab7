// A segment set held in memory, opened and read as an image. The input's
// first byte says how many files it holds (1 to 4); each file but the last is
// preceded by its 16-bit length. Nothing may crash, hang, read outside its
// buffers or allocate beyond the input's own scale, and every answer must
// keep the source's contract; the digests a set stores are whole or absent.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ewf/reader.hpp"
#include "fuzz_support.hpp"

namespace fuzz_ewf_local {

using zelto::fuzz::check;

ZELTO_FUZZ_TARGET(fuzz_ewf) {
  if (size < 1) return 0;
  const size_t files = 1 + data[0] % 4;
  size_t pos = 1;
  std::vector<zelto::SourcePtr> segments;
  for (size_t i = 0; i < files; ++i) {
    size_t len = size - pos;
    if (i + 1 < files) {
      if (size - pos < 2) return 0;
      len = std::min<size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
      pos += 2;
    }
    segments.push_back(std::make_shared<zelto::MemorySource>(zelto::Bytes(data + pos, data + pos + len)));
    pos += len;
  }
  std::shared_ptr<zelto::EwfSource> img;
  try {
    img = std::make_shared<zelto::EwfSource>(zelto::read_ewf_layout(std::move(segments)));
  } catch (const zelto::CoreError&) {
    return 0;
  }
  const uint64_t media = img->size();
  check(media <= img->chunk_count() * img->chunk_size());
  // Stored digests are whole lower-case hex or absent.
  check(img->stored_md5().empty() || img->stored_md5().size() == 32);
  check(img->stored_sha1().empty() || img->stored_sha1().size() == 40);
  // The start, each chunk's first bytes for the first chunks, and the end.
  std::vector<uint8_t> buf(1 << 16);
  auto read = [&](uint64_t off, size_t len) {
    try {
      size_t n = img->read_at(off, std::span(buf.data(), std::min(len, buf.size())));
      check(n <= len && (off >= media ? n == 0 : n <= media - off));
    } catch (const zelto::CoreError&) {
    }
  };
  read(0, buf.size());
  for (uint64_t c = 0; c < std::min<uint64_t>(img->chunk_count(), 64); ++c) read(c * img->chunk_size() + 1, 4096);
  if (media > 0) read(media - 1, 100);
  read(media, 10);
  return 0;
}

}  // namespace fuzz_ewf_local
