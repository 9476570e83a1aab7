// An AFF4 volume in memory, opened and read. With an odd first byte the rest
// is the whole volume as it lies on disk. Otherwise the rest is cut at each
// "|~" into the metadata (after a fixed prefix declaration), a bevy of the
// stream aff4://s and its index, and the entry table and target list of the
// map aff4://m, and a stored ZIP is built around them, so that runs reach the
// reader behind the container. Nothing may crash, hang or break the source's
// contract.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aff4/reader.hpp"
#include "fuzz_support.hpp"

namespace fuzz_aff4_volume_local {

void put(zelto::Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

zelto::Bytes stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  zelto::Bytes out, dir;
  for (const auto& [name, body] : members) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    const uint64_t at = out.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 4);
    put(out, crc, 4);
    put(out, body.size(), 4);
    put(out, body.size(), 4);
    put(out, name.size(), 2);
    put(out, 0, 2);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), body.begin(), body.end());
    put(dir, 0x02014b50, 4);
    put(dir, 20, 2);
    put(dir, 20, 2);
    put(dir, 0, 2);
    put(dir, 0, 2);
    put(dir, 0, 4);
    put(dir, crc, 4);
    put(dir, body.size(), 4);
    put(dir, body.size(), 4);
    put(dir, name.size(), 2);
    put(dir, 0, 2);
    put(dir, 0, 2);
    put(dir, 0, 2);
    put(dir, 0, 2);
    put(dir, 0, 4);
    put(dir, at, 4);
    dir.insert(dir.end(), name.begin(), name.end());
  }
  const uint64_t dir_at = out.size();
  out.insert(out.end(), dir.begin(), dir.end());
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, members.size(), 2);
  put(out, members.size(), 2);
  put(out, dir.size(), 4);
  put(out, dir_at, 4);
  put(out, 0, 2);
  return out;
}

ZELTO_FUZZ_TARGET(fuzz_aff4_volume) {
  if (size < 1) return 0;
  zelto::Bytes volume;
  if (data[0] & 1) {
    volume.assign(data + 1, data + size);
  } else {
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> parts;
    while (parts.size() < 4) {
      size_t cut = rest.find("|~");
      if (cut == std::string_view::npos) break;
      parts.emplace_back(rest.substr(0, cut));
      rest.remove_prefix(cut + 2);
    }
    parts.emplace_back(rest);
    parts.resize(5);
    volume = stored_zip({
        {"container.description", "aff4://v"},
        {"information.turtle", "@prefix aff4: <http://aff4.org/Schema#> .\n" + parts[0]},
        {"aff4%3A%2F%2Fs/00000000", parts[1]},
        {"aff4%3A%2F%2Fs/00000000.index", parts[2]},
        {"aff4%3A%2F%2Fm/map", parts[3]},
        {"aff4%3A%2F%2Fm/idx", parts[4]},
    });
  }
  try {
    auto src = zelto::open_aff4_volume(std::make_shared<zelto::MemorySource>(std::move(volume)));
    zelto::fuzz::check_reads(*src, 30);
  } catch (const zelto::CoreError&) {
  }
  return 0;
}

}  // namespace fuzz_aff4_volume_local
