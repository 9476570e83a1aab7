// Arbitrary data locations read over arbitrary disk bytes, as a damaged file
// system or session can hand them over. The input is a small header that
// describes the location (its kind, up to 16 runs or pieces with their
// lengths, the file's size), followed by the disk. Nothing may crash, read
// outside its buffers or answer more than it was asked, and the bytes
// announced before reading are those that reading gives; failures are
// CoreErrors. The same bytes also go through new_found and sanitize_name.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fs/found.hpp"
#include "recover/read_found.hpp"
#include "types/found_files.hpp"
#include "fuzz_support.hpp"

namespace fuzz_read_found_local {

using namespace zelto;

using zelto::fuzz::check;

// Takes fields from the front of the input; runs dry with zeros.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t u32() {
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint64_t{u8()} << (8 * i);
    return v;
  }
  // Mostly small numbers, sometimes any 64-bit value.
  uint64_t len() {
    const uint8_t tag = u8();
    if (tag == 0xFF) return (u32() << 32) | u32();
    return u32() >> (tag % 24);
  }
};

ZELTO_FUZZ_TARGET(fuzz_read_found) {
  Reader r{data, size};
  const uint8_t kind = r.u8() % 3;
  const unsigned count = r.u8() % 17;
  Found f;
  f.name = "f";
  f.size = r.len();
  DataLoc::Extents ex;
  DataLoc::Parts parts;
  Bytes resident;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t t = r.u8();
    switch (kind) {
      case 0: resident.push_back(t); break;
      case 1: ex.extents.push_back({r.len(), r.len(), (t & 1) != 0}); break;
      default:
        switch (t % 4) {
          case 0: parts.parts.push_back(Part{Part::Bytes{Bytes(r.u8(), t)}}); break;
          case 1: parts.parts.push_back(Part{Part::Run{r.len(), r.len()}}); break;
          case 2: parts.parts.push_back(Part{Part::Zeros{r.len()}}); break;
          default: {
            Packed p;
            p.offset = r.len();
            p.disk_len = r.len();
            p.ram_len = r.len();
            p.skip = r.len();
            p.len = r.len();
            p.codec = static_cast<Codec>(r.u8() % 4);
            parts.parts.push_back(Part{p});
          }
        }
    }
  }
  if (kind == 0) f.data.v = DataLoc::Resident{std::move(resident)};
  else if (kind == 1) f.data.v = std::move(ex);
  else f.data.v = std::move(parts);
  const uint64_t offsets[] = {0, r.len(), r.len(), f.size > 0 ? f.size - 1 : 0};

  auto disk = std::make_shared<MemorySource>(Bytes(r.p, r.p + r.n));
  Bytes buf(1u << 16);
  for (uint64_t off : offsets) {
    for (size_t n : {size_t{1}, size_t{4096}, buf.size()}) {
      try {
        const size_t got = read_found_bytes(*disk, f, off, std::span(buf).first(n));
        check(got <= n);
        check(got == 0 || (off < f.size && got <= f.size - off));
      } catch (const CoreError&) {
      }
    }
  }
  // What is announced before reading is what reading then gives in a row.
  for (uint64_t off : offsets) {
    constexpr uint64_t kAsked = 1u << 18;
    const uint64_t announced = found_bytes_available(*disk, f, off, kAsked);
    check(announced <= kAsked && (announced == 0 || (off < f.size && announced <= f.size - off)));
    try {
      uint64_t got = 0;
      while (got < kAsked) {
        const size_t n = read_found_bytes(*disk, f, off + got, std::span(buf).first(std::min<uint64_t>(buf.size(), kAsked - got)));
        if (n == 0) break;
        got += n;
      }
      check(got == announced);
    } catch (const CoreError&) {
    }
  }
  if (const auto* ps = std::get_if<DataLoc::Parts>(&f.data.v)) {
    for (const Part& p : ps->parts) {
      if (const auto* pk = std::get_if<Packed>(&p.v)) {
        try {
          check(read_compressed_extent(*pk, *disk).size() == pk->len);
        } catch (const CoreError&) {
        }
      }
    }
  }

  // The same input as a draft of a file system and as a name.
  std::atomic<uint64_t> ids{0};
  FsCtx ctx{disk, ids, {}, {}, {}};
  FsEntry e;
  e.name = std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
  e.data = f.data;
  e.size = f.size;
  e.confidence = Confidence::High;
  const Found made = new_found(ctx, std::move(e));
  check(made.id == 0 && ids.load() == 1 && made.ext.size() <= 8);
  const std::string safe = sanitize_name(made.name);
  check(!safe.empty() && safe.find_first_of("*/:<>?\\|\"") == std::string::npos);
  check(category_of_ext(made.ext) == made.category);
  // Text or not, any bytes get an answer; one control byte makes them no text.
  const ByteSpan all(data, size);
  if (text_verdict(all) == TextVerdict::Text && size >= 2 && all[0] != 0xFF && all[0] != 0xFE && all[0] != 0 && all[1] != 0)
    check(std::none_of(all.begin(), all.end(), [](uint8_t b) { return b == 0; }));
  return 0;
}

}  // namespace fuzz_read_found_local
