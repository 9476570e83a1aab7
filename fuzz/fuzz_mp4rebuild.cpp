// Arbitrary bytes as a carved video: the codec configuration finder and the
// index rebuild, without a donor and with the configuration the input itself
// carries, over a small in-memory source whose reads may fail at one byte or
// come short. The first byte picks those and whether a file header (ftyp and
// an mdat box) is laid in front, so the media-data walk is reached at once.
// Nothing may crash or throw; a rebuilt video must stay inside its region.
// The same bytes go to the walk that ends a media data box left open (the
// header's mdat has size 0), alone and through the ISO box walk: the end it
// finds lies between the payload's start and the limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/nal_stream.hpp"
#include "formats/size_finders.hpp"
#include "fuzz_support.hpp"
#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/rebuild.hpp"

namespace fuzz_mp4rebuild_local {

using zelto::ByteSpan;
using zelto::Bytes;

using FuzzSource = zelto::fuzz::FaultyMemorySource;

ZELTO_FUZZ_TARGET(fuzz_mp4rebuild) {
  using namespace zelto;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  Bytes file;
  if (mode & 1) {
    const uint8_t head[] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                            0, 0, 0, 0,  'm', 'd', 'a', 't'};
    file.assign(head, head + sizeof head);
  }
  file.insert(file.end(), data + 1, data + size);
  const uint64_t bad = (mode & 2) ? file.size() / 2 : UINT64_MAX;
  const size_t cap = (mode & 4) ? 7 : SIZE_MAX;
  FuzzSource src(file, bad, cap);
  const uint64_t length = (mode & 8) ? file.size() : file.size() / 2;
  auto config = find_codec_config(src, 0, file.size());
  auto check_video = [&](const std::optional<RebuiltVideo>& v) {
    if (!v) return;
    fuzz::check(v->frame_count >= 2 && v->width > 0 && v->height > 0);
    fuzz::check(v->payload_start >= v->prefix_len && v->payload_end <= length && v->payload_start <= v->payload_end);
    fuzz::check(v->fps >= 1.0 && v->fps <= 240.0);
  };
  check_video(rebuild_mp4(src, 0, length));
  if (config) check_video(rebuild_mp4(src, 0, length, &*config));
  const uint64_t payload = (mode & 1) ? 24 : 0;
  try {
    if (auto end = nal_stream_end(src, payload, length)) fuzz::check(*end >= payload && *end <= length);
  } catch (const CoreError&) {
    // A read error is thrown as one.
  }
  if (auto hit = size_iso_bmff(src, 0, length)) fuzz::check(hit->size <= length);
  return 0;
}

}  // namespace fuzz_mp4rebuild_local
