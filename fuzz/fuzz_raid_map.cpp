// Arbitrary array parameters over members made of the input: level, layout,
// chunk, copies, missing members, data offsets and limit come from the first
// bytes. Construction refuses or builds; a read never answers more than asked
// and, on a striped level, answers the whole (cut) request or throws. Where
// discovery's data place says a byte is kept is where the array reads it
// (when its slot is present); the parity slots lie inside the array; a
// member offered back into an empty slot is judged without fault.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "raid/member_fit.hpp"
#include "raid/raid_source.hpp"

namespace fuzz_raid_map_local {

using zelto::Bytes;
using zelto::fuzz::check;

ZELTO_FUZZ_TARGET(fuzz_raid_map) {
  if (size < 16) return 0;
  static constexpr uint64_t kChunks[] = {0, 1, 7, 512, 4096, 65536, 1ull << 33, UINT64_MAX};
  static constexpr uint64_t kOffsets[] = {0, 1, 513, 4096, UINT64_MAX};
  zelto::RaidParams p;
  const size_t n = data[0] % 9;
  const uint8_t missing = data[1];
  p.level = static_cast<zelto::RaidLevel>(data[2] % 7);
  p.layout = static_cast<zelto::RaidLayout>(data[3] % 6);
  p.chunk = kChunks[data[4] % 8];
  p.near = data[5] % 5;
  p.far = data[6] % 5;
  p.offset_layout = data[7] & 1;
  p.member_limit = (data[7] & 2) ? uint64_t{data[8]} * 97 : 0;
  const uint8_t offsets = data[9];
  const uint64_t read_at = (uint64_t{data[10]} << 8 | data[11]) * 13;
  const size_t read_len = (size_t{data[12]} << 8 | data[13]) * 3;
  const uint8_t* rest = data + 16;
  const size_t rest_size = size - 16;
  for (size_t i = 0; i < n; ++i) {
    if (missing & (1u << i)) {
      p.members.push_back({nullptr, 0});
      continue;
    }
    // Each member a different slice of the input, of a different length.
    const size_t len = rest_size == 0 ? 0 : (rest_size * (i + 1)) / (n + 1);
    Bytes b(rest + (rest_size - len), rest + rest_size);
    b.resize(b.size() * (1 + i % 3));
    p.members.push_back({std::make_shared<zelto::MemorySource>(std::move(b)), kOffsets[(offsets >> i) % 5]});
  }
  auto r = zelto::raid_source_new(p);
  auto* raid = std::get_if<zelto::RaidSourcePtr>(&r);
  if (!raid) return 0;
  const uint64_t sz = (*raid)->size();
  std::vector<uint8_t> buf(read_len);
  for (uint64_t off : {read_at, sz > read_at ? sz - read_at : 0}) {
    try {
      const size_t got = (*raid)->read_at(off, buf);
      check(got <= buf.size());
      const uint64_t want = off >= sz ? 0 : std::min<uint64_t>(buf.size(), sz - off);
      if (p.level != zelto::RaidLevel::Linear) check(got == want);
    } catch (const zelto::CoreError&) {
    }
  }
  if (sz > 0) {
    const uint64_t at = read_at % sz;
    if (const auto place = zelto::raid_data_place(p.level, p.layout, n, p.chunk, at)) {
      check(place->slot < n);
      const zelto::RaidMember& m = (*raid)->params().members[place->slot];
      const auto from = zelto::checked_add(place->member_offset, m.data_offset);
      if (m.source && from && place->member_offset < (*raid)->member_size()) {
        uint8_t through = 0, direct = 1;
        try {
          if ((*raid)->read_at(at, std::span(&through, 1)) == 1 &&
              zelto::read_full(*m.source, *from, std::span(&direct, 1)) == 1)
            check(through == direct);
        } catch (const zelto::CoreError&) {
        }
      }
    }
    if (const auto ps = zelto::raid_parity_slots(p.level, p.layout, n, at / std::max<uint64_t>(p.chunk, 1))) {
      check(ps->p < n);
      if (ps->q) check(*ps->q < n && *ps->q != ps->p);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (p.members[i].source) continue;
    zelto::raid_member_fits(p, i, std::make_shared<zelto::MemorySource>(Bytes(rest, rest + rest_size)));
    break;
  }
  return 0;
}

}  // namespace fuzz_raid_map_local
