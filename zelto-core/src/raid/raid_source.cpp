#include "raid/raid_source.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "limits.hpp"
#include "raid/parity.hpp"

namespace zelto {
namespace {

CoreError read_failure(const char* text) { return CoreError::io(IoKind::Other, text); }

uint64_t mul_or_throw(uint64_t a, uint64_t b) {
  auto r = checked_mul(a, b);
  if (!r) throw CoreError::invalid_data("posição de membro do RAID além de 64 bits");
  return *r;
}
uint64_t add_or_throw(uint64_t a, uint64_t b) {
  auto r = checked_add(a, b);
  if (!r) throw CoreError::invalid_data("posição de membro do RAID além de 64 bits");
  return *r;
}

// Fills `out` from member `index` at `member_offset` past its data offset,
// looping over short reads; the bytes after an early end stay zero.
void read_member(const RaidMember& m, uint64_t member_offset, std::span<uint8_t> out) {
  if (!m.source) throw read_failure("membro ausente");
  const uint64_t at = add_or_throw(member_offset, m.data_offset);
  size_t done = read_full(*m.source, at, out);
  if (done < out.size()) std::memset(out.data() + done, 0, out.size() - done);
}

// The member of data index i in a RAID 4/5 stripe, and its parity member.
struct ParityPlace {
  size_t p;
  size_t d;
};
ParityPlace r5_place(RaidLayout layout, size_t n, uint64_t s, size_t i) {
  const size_t S = static_cast<size_t>(s % n);
  switch (layout) {
    case RaidLayout::LeftAsymmetric: {
      size_t p = n - 1 - S;
      return {p, i < p ? i : i + 1};
    }
    case RaidLayout::RightAsymmetric: {
      size_t p = S;
      return {p, i < p ? i : i + 1};
    }
    case RaidLayout::LeftSymmetric: {
      size_t p = n - 1 - S;
      return {p, (p + 1 + i) % n};
    }
    case RaidLayout::RightSymmetric:
      return {S, (S + 1 + i) % n};
    case RaidLayout::ParityFirst:
      return {0, i + 1};
    case RaidLayout::ParityLast:
      return {n - 1, i};
  }
  return {n - 1, i};
}

struct R6Place {
  size_t p;
  size_t q;
};
R6Place r6_parity(RaidLayout layout, size_t n, uint64_t s) {
  const size_t S = static_cast<size_t>(s % n);
  switch (layout) {
    case RaidLayout::LeftAsymmetric:
    case RaidLayout::LeftSymmetric: {
      size_t p = n - 1 - S;
      return {p, (p + 1) % n};
    }
    case RaidLayout::RightAsymmetric:
    case RaidLayout::RightSymmetric:
      return {S, (S + 1) % n};
    case RaidLayout::ParityFirst:
      return {0, 1};
    case RaidLayout::ParityLast:
      return {n - 2, n - 1};
  }
  return {n - 2, n - 1};
}
size_t r6_data_member(RaidLayout layout, size_t n, const R6Place& pq, size_t i) {
  switch (layout) {
    case RaidLayout::LeftSymmetric:
      return (pq.p + 2 + i) % n;
    case RaidLayout::RightSymmetric:
      return (static_cast<size_t>(pq.p) + 2 + i) % n;  // p = S here
    case RaidLayout::ParityFirst:
      return i + 2;
    case RaidLayout::ParityLast:
      return i;
    case RaidLayout::LeftAsymmetric:
    case RaidLayout::RightAsymmetric:
      break;
  }
  // The i-th member in ascending order that is neither P nor Q.
  size_t seen = 0;
  for (size_t m = 0; m < n; ++m) {
    if (m == pq.p || m == pq.q) continue;
    if (seen == i) return m;
    ++seen;
  }
  return n - 1;
}

class Reader {
 public:
  Reader(const RaidParams& p, uint64_t member_size) : p_(p), n_(p.members.size()), member_size_(member_size) {}

  void piece(uint64_t w, uint64_t v, std::span<uint8_t> out) {
    switch (p_.level) {
      case RaidLevel::R0: {
        const uint64_t moff = add_or_throw(mul_or_throw(w / n_, p_.chunk), v);
        read_member(p_.members[w % n_], moff, out);
        return;
      }
      case RaidLevel::R4:
      case RaidLevel::R5:
        return parity(w, v, out);
      case RaidLevel::R6:
        return r6(w, v, out);
      case RaidLevel::R10:
        return r10(w, v, out);
      case RaidLevel::R1:
      case RaidLevel::Linear:
        break;
    }
  }

  // Every copy holds the logical bytes at the same offsets.
  void r1(uint64_t offset, std::span<uint8_t> out) {
    for (const auto& m : p_.members) {
      if (!m.source) continue;
      try {
        read_member(m, offset, out);
        return;
      } catch (const CoreError&) {
        // The next copy may read.
      }
    }
    throw read_failure("nenhuma cópia legível");
  }

 private:
  std::span<uint8_t> scratch(size_t slot, size_t len) {
    auto& b = bufs_[slot];
    if (b.size() < len) b.resize(len);
    return {b.data(), len};
  }

  void parity(uint64_t w, uint64_t v, std::span<uint8_t> out) {
    const size_t D = n_ - 1;
    const uint64_t s = w / D;
    const auto place = r5_place(p_.layout, n_, s, static_cast<size_t>(w % D));
    const uint64_t moff = add_or_throw(mul_or_throw(s, p_.chunk), v);
    if (p_.members[place.d].source) return read_member(p_.members[place.d], moff, out);
    // Rebuilt: the XOR of the same range of every other member.
    std::memset(out.data(), 0, out.size());
    auto tmp = scratch(0, out.size());
    for (size_t j = 0; j < n_; ++j) {
      if (j == place.d) continue;
      read_member(p_.members[j], moff, tmp);
      raid::xor_into(out.data(), tmp.data(), out.size());
    }
  }

  void r6(uint64_t w, uint64_t v, std::span<uint8_t> out) {
    const size_t D = n_ - 2;
    const uint64_t s = w / D;
    const size_t x = static_cast<size_t>(w % D);
    const auto pq = r6_parity(p_.layout, n_, s);
    const uint64_t moff = add_or_throw(mul_or_throw(s, p_.chunk), v);
    const auto data_member = [&](size_t k) {
      return p_.layout == RaidLayout::RightSymmetric ? (static_cast<size_t>(s % n_) + 2 + k) % n_
                                                      : r6_data_member(p_.layout, n_, pq, k);
    };
    const size_t d = data_member(x);
    if (p_.members[d].source) return read_member(p_.members[d], moff, out);

    std::optional<size_t> other;  // the second missing data index
    size_t missing = 0;
    for (size_t k = 0; k < D; ++k) {
      if (p_.members[data_member(k)].source) continue;
      ++missing;
      if (k != x) other = k;
    }
    const bool has_p = p_.members[pq.p].source != nullptr;
    const bool has_q = p_.members[pq.q].source != nullptr;
    const bool by_p = missing == 1 && has_p;
    const bool by_q = missing == 1 && !has_p && has_q;
    const bool by_pq = missing == 2 && has_p && has_q;
    if (!by_p && !by_q && !by_pq) throw read_failure("RAID 6 sem redundância suficiente nesta linha");

    const size_t len = out.size();
    auto pacc = scratch(0, len);  // P' = Σ D_k over the present data
    auto qacc = scratch(1, len);  // Q' = Σ g^k · D_k over the present data
    auto tmp = scratch(2, len);
    std::memset(pacc.data(), 0, len);
    std::memset(qacc.data(), 0, len);
    for (size_t k = D; k-- > 0;) {
      const auto& m = p_.members[data_member(k)];
      if (!m.source) {
        if (!by_p) raid::mul2_xor(qacc.data(), nullptr, len);
        continue;
      }
      read_member(m, moff, tmp);
      raid::xor_into(pacc.data(), tmp.data(), len);
      if (!by_p) raid::mul2_xor(qacc.data(), tmp.data(), len);
    }
    if (by_p) {
      read_member(p_.members[pq.p], moff, tmp);
      raid::xor_into(pacc.data(), tmp.data(), len);
      std::memcpy(out.data(), pacc.data(), len);
      return;
    }
    read_member(p_.members[pq.q], moff, tmp);
    raid::xor_into(qacc.data(), tmp.data(), len);  // Q ^ Q'
    const uint8_t gx = raid::gf_pow2(x);
    if (by_q) {
      raid::gf_mul_into(out.data(), qacc.data(), len, gf256_inv(gx));
      return;
    }
    read_member(p_.members[pq.p], moff, tmp);
    raid::xor_into(pacc.data(), tmp.data(), len);  // P ^ P'
    const uint8_t gy = raid::gf_pow2(*other);
    const uint8_t inv = gf256_inv(static_cast<uint8_t>(gx ^ gy));
    // D_x = (g^y · P' ^ Q') · inv = (g^y · inv) · P' ^ inv · Q'
    raid::gf_mul_into(out.data(), pacc.data(), len, gf256_mul(gy, inv));
    raid::gf_mul_xor(out.data(), qacc.data(), len, inv);
  }

  void r10(uint64_t w, uint64_t v, std::span<uint8_t> out) {
    const uint64_t nc = std::max<uint32_t>(p_.near, 1);
    const uint64_t fc = std::max<uint32_t>(p_.far, 1);
    const uint64_t wn = mul_or_throw(w, nc);
    const size_t first = static_cast<size_t>(wn % n_);
    const uint64_t row = wn / n_;
    const uint64_t base = mul_or_throw(mul_or_throw(row, p_.chunk), p_.offset_layout ? fc : 1);
    const uint64_t stride = p_.offset_layout ? p_.chunk : (member_size_ / fc) / p_.chunk * p_.chunk;

    std::optional<CoreError> last;
    bool any_present = false;
    const auto attempt = [&](size_t member, uint64_t off) {
      const auto& m = p_.members[member];
      if (!m.source) return false;
      any_present = true;
      try {
        read_member(m, add_or_throw(off, v), out);
        return true;
      } catch (const CoreError& e) {
        last = e;
        return false;
      }
    };
    for (uint64_t k = 0; k < fc; ++k) {
      size_t e = first;
      uint64_t o = base;
      for (uint64_t j = 0; j < nc; ++j) {
        const size_t member = static_cast<size_t>((e + k * nc) % n_);
        if (attempt(member, add_or_throw(o, mul_or_throw(k, stride)))) return;
        if (++e == n_) {
          e = 0;
          o = add_or_throw(o, p_.chunk);
        }
      }
    }
    if (last) throw *last;
    (void)any_present;
    throw read_failure("cópias ausentes");
  }

  const RaidParams& p_;
  size_t n_;
  uint64_t member_size_;
  std::array<Bytes, 3> bufs_;
};

}  // namespace

uint64_t linear_size(std::span<const RaidMember> members) {
  uint64_t total = 0;
  for (const auto& m : members) {
    if (!m.source) continue;
    const uint64_t sz = m.source->size();
    const uint64_t part = sz > m.data_offset ? sz - m.data_offset : 0;
    total = checked_add(total, part).value_or(UINT64_MAX);
  }
  return total;
}

Bytes raid_read_member_chunk(uint64_t length, std::span<const RaidMember> members, uint64_t member_offset,
                             size_t index) {
  if (index >= members.size() || !members[index].source) throw read_failure("membro ausente");
  Bytes out(length, 0);
  read_member(members[index], member_offset, out);
  return out;
}

std::optional<RaidPlace> raid_data_place(RaidLevel level, RaidLayout layout, size_t slots, uint64_t chunk,
                                         uint64_t offset) {
  if (chunk == 0) return std::nullopt;
  const uint64_t w = offset / chunk, v = offset % chunk;
  size_t slot = 0;
  uint64_t row = 0;
  switch (level) {
    case RaidLevel::R0:
      if (slots < 1) return std::nullopt;
      slot = static_cast<size_t>(w % slots);
      row = w / slots;
      break;
    case RaidLevel::R4:
    case RaidLevel::R5: {
      if (slots < 3) return std::nullopt;
      row = w / (slots - 1);
      slot = r5_place(layout, slots, row, static_cast<size_t>(w % (slots - 1))).d;
      break;
    }
    case RaidLevel::R6: {
      if (slots < 4) return std::nullopt;
      row = w / (slots - 2);
      const size_t k = static_cast<size_t>(w % (slots - 2));
      slot = layout == RaidLayout::RightSymmetric ? static_cast<size_t>((row % slots + 2 + k) % slots)
                                                  : r6_data_member(layout, slots, r6_parity(layout, slots, row), k);
      break;
    }
    default:
      return std::nullopt;
  }
  const auto at = checked_mul(row, chunk);
  if (!at) return std::nullopt;
  return RaidPlace{slot, *at + v};
}

std::optional<RaidParitySlots> raid_parity_slots(RaidLevel level, RaidLayout layout, size_t slots, uint64_t row) {
  if ((level == RaidLevel::R4 || level == RaidLevel::R5) && slots >= 3) return RaidParitySlots{r5_place(layout, slots, row, 0).p, {}};
  if (level == RaidLevel::R6 && slots >= 4) {
    const R6Place pq = r6_parity(layout, slots, row);
    return RaidParitySlots{pq.p, pq.q};
  }
  return std::nullopt;
}

uint8_t gf256_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return r;
}

uint8_t gf256_inv(uint8_t x) {
  // x^254 by square and multiply; 0 stays 0.
  uint8_t result = 1, base = x;
  for (unsigned e = 254; e != 0; e >>= 1) {
    if (e & 1) result = gf256_mul(result, base);
    base = gf256_mul(base, base);
  }
  return result;
}

RaidSourceResult raid_source_new(RaidParams params) {
  const size_t n = params.members.size();
  if (n == 0) return std::string("RAID sem membros");
  size_t present = 0;
  std::optional<uint64_t> usable;
  for (const auto& m : params.members) {
    if (!m.source) continue;
    ++present;
    const uint64_t sz = m.source->size();
    const uint64_t u = sz > m.data_offset ? sz - m.data_offset : 0;
    usable = usable ? std::min(*usable, u) : u;
  }
  uint64_t member_size = usable.value_or(0);
  if (params.member_limit != 0 && member_size >= params.member_limit) member_size = params.member_limit;
  const RaidLevel level = params.level;
  if (level != RaidLevel::Linear) {
    const uint64_t unit = std::max<uint64_t>(params.chunk, 512);
    member_size = member_size / unit * unit;
  }

  const size_t missing = n - present;
  std::optional<size_t> tolerated;
  switch (level) {
    case RaidLevel::Linear:
    case RaidLevel::R0:
      tolerated = 0;
      break;
    case RaidLevel::R1:
      tolerated = n - 1;
      break;
    case RaidLevel::R4:
    case RaidLevel::R5:
      tolerated = 1;
      break;
    case RaidLevel::R6:
      tolerated = 2;
      break;
    case RaidLevel::R10:
      break;
  }
  if (tolerated && missing > *tolerated) {
    return "faltam " + std::to_string(missing) + " membro(s); " + std::string(raid_level_label(level)) +
           " tolera no máximo " + std::to_string(*tolerated);
  }
  if (level == RaidLevel::R10 &&
      (n < 2 || static_cast<uint64_t>(params.near) * params.far > n)) {
    return std::string("parâmetros de RAID 10 inválidos");
  }
  if (((level == RaidLevel::R4 || level == RaidLevel::R5) && n < 3) || (level == RaidLevel::R6 && n < 4)) {
    return std::string("poucos membros para o nível");
  }
  // Striping needs a stripe unit; RAID 1 only cuts reads into pieces by it.
  if (params.chunk == 0 && level != RaidLevel::Linear && level != RaidLevel::R1) {
    return std::string(kRaidChunkZeroText);
  }

  std::optional<uint64_t> size;
  switch (level) {
    case RaidLevel::Linear:
      size = linear_size(params.members);
      break;
    case RaidLevel::R0:
      size = checked_mul(n, member_size);
      break;
    case RaidLevel::R1:
      size = member_size;
      break;
    case RaidLevel::R4:
    case RaidLevel::R5:
      size = checked_mul(n - 1, member_size);
      break;
    case RaidLevel::R6:
      size = checked_mul(n - 2, member_size);
      break;
    case RaidLevel::R10: {
      const uint64_t copies = uint64_t{std::max<uint32_t>(params.near, 1)} * std::max<uint32_t>(params.far, 1);
      auto total = checked_mul(n, member_size);
      if (total) size = *total / copies;
      break;
    }
  }
  if (!size) return std::string("tamanho do RAID além de 64 bits");
  return RaidSourcePtr(new RaidSource(std::move(params), *size, member_size));
}

bool RaidSource::gone() const {
  return std::any_of(params_.members.begin(), params_.members.end(),
                     [](const RaidMember& m) { return m.source && m.source->gone(); });
}

size_t RaidSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  const uint64_t len = std::min<uint64_t>(out.size(), size_ - offset);
  out = out.first(static_cast<size_t>(len));

  if (params_.level == RaidLevel::Linear) {
    // The members end to end, each contributing its bytes past the data offset.
    uint64_t start = 0;
    size_t done = 0;
    for (const auto& m : params_.members) {
      if (!m.source) continue;
      const uint64_t sz = m.source->size();
      const uint64_t part = sz > m.data_offset ? sz - m.data_offset : 0;
      const uint64_t at = offset + done;
      if (at >= start + part) {
        start += part;
        continue;
      }
      const uint64_t want = std::min<uint64_t>(out.size() - done, start + part - at);
      const size_t got = m.source->read_at(at - start + m.data_offset, out.subspan(done, static_cast<size_t>(want)));
      done += got;
      if (got < want || done == out.size()) return done;
      start += part;
    }
    return done;
  }

  Reader reader(params_, member_size_);
  // RAID 1 with no chunk recorded still reads in bounded pieces.
  const uint64_t chunk = params_.chunk != 0 ? params_.chunk : 512;
  const auto piecewise = [&](uint64_t pos, std::span<uint8_t> dst_all) {
    size_t done = 0;
    while (done < dst_all.size()) {
      const uint64_t w = pos / chunk;
      const uint64_t v = pos % chunk;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(dst_all.size() - done, chunk - v));
      auto dst = dst_all.subspan(done, piece);
      if (params_.level == RaidLevel::R1) {
        reader.r1(pos, dst);
      } else {
        reader.piece(w, v, dst);
      }
      done += piece;
      pos += piece;
    }
  };

  // Whole rows of RAID 0, 4 and 5 in the middle of a long read go by one
  // vectored read per member run; the partial rows at its ends, and rows the
  // gathered read could not serve, piece by piece.
  const RaidLevel level = params_.level;
  if (level == RaidLevel::R0 || level == RaidLevel::R4 || level == RaidLevel::R5) {
    const uint64_t data_members = level == RaidLevel::R0 ? params_.members.size() : params_.members.size() - 1;
    const uint64_t row = chunk * data_members;
    const uint64_t first_row = (offset + row - 1) / row;
    const uint64_t end_row = (offset + out.size()) / row;
    if (end_row >= first_row + 2 && row <= limits::kRaidGatherBytesMax) {
      const size_t head = static_cast<size_t>(first_row * row - offset);
      piecewise(offset, out.first(head));
      // Batches of rows whose rebuild scratch stays under the cap.
      const uint64_t batch = std::max<uint64_t>(1, limits::kRaidGatherBytesMax / row);
      size_t at = head;
      for (uint64_t r = first_row; r < end_row; r += batch) {
        const uint64_t count = std::min(batch, end_row - r);
        auto part = out.subspan(at, static_cast<size_t>(count * row));
        if (!read_rows_gathered(r, count, part)) piecewise(r * row, part);
        at += part.size();
      }
      piecewise(end_row * row, out.subspan(at));
      return out.size();
    }
  }
  piecewise(offset, out);
  return out.size();
}

bool RaidSource::read_rows_gathered(uint64_t first_row, uint64_t rows, std::span<uint8_t> out) const {
  const size_t n = params_.members.size();
  const uint64_t chunk = params_.chunk;
  const bool has_parity = params_.level != RaidLevel::R0;
  const size_t data_members = has_parity ? n - 1 : n;
  std::optional<size_t> missing;
  for (size_t j = 0; j < n; ++j)
    if (!params_.members[j].source) missing = j;
  if (missing && !has_parity) return false;

  // Each member's chunks of consecutive rows lie end to end on it: they make
  // one run, read by one vectored read straight into the caller's buffer,
  // until a chunk this read does not want (healthy parity) breaks it. Where
  // the missing member holds a row's data, that row's parity goes into
  // scratch and the data is rebuilt by XOR once every run is in.
  struct Run {
    uint64_t start = 0;  // member offset of the run's first chunk
    uint64_t end = 0;
    std::vector<std::span<uint8_t>> parts;
  };
  struct Rebuild {
    uint8_t* row;
    size_t lost;  // data index on the missing member
    const uint8_t* parity;
  };
  thread_local Bytes scratch;
  thread_local Bytes sink;
  if (missing) {
    const uint64_t need = rows * chunk;  // bounded by the caller's batch
    if (scratch.size() < need) scratch.resize(static_cast<size_t>(need));
  } else if (has_parity && sink.size() < chunk) {
    sink.resize(static_cast<size_t>(chunk));
  }
  std::vector<Run> runs(n);
  std::vector<Rebuild> rebuilds;
  size_t scratch_used = 0;
  const auto flush = [&](size_t j) {
    Run& run = runs[j];
    if (run.parts.empty()) return true;
    const RaidMember& m = params_.members[j];
    const bool ok = read_vectored(*m.source, m.data_offset + run.start, run.parts);
    run.parts.clear();
    return ok;
  };
  const auto add = [&](size_t j, uint64_t at, std::span<uint8_t> buf) {
    Run& run = runs[j];
    if (!run.parts.empty() && run.end != at && !flush(j)) return false;
    if (run.parts.empty()) run.start = at;
    run.parts.push_back(buf);
    run.end = at + buf.size();
    return true;
  };

  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t s = first_row + r;
    const uint64_t at = s * chunk;
    uint8_t* row = out.data() + r * chunk * data_members;
    size_t parity_member = n;
    std::optional<size_t> lost;
    for (size_t i = 0; i < data_members; ++i) {
      size_t member = i;
      if (has_parity) {
        const auto place = r5_place(params_.layout, n, s, i);
        member = place.d;
        parity_member = place.p;
      }
      if (member == missing) {
        lost = i;
        continue;
      }
      if (!add(member, at, {row + i * chunk, static_cast<size_t>(chunk)})) return false;
    }
    if (lost) {
      uint8_t* parity = scratch.data() + scratch_used;
      scratch_used += static_cast<size_t>(chunk);
      if (!add(parity_member, at, {parity, static_cast<size_t>(chunk)})) return false;
      rebuilds.push_back({row, *lost, parity});
    } else if (has_parity && parity_member != missing) {
      // Parity nobody needs: read all the same into one chunk that stays in
      // the cache, which costs less than breaking the member's run.
      if (!add(parity_member, at, {sink.data(), static_cast<size_t>(chunk)})) return false;
    }
  }
  for (size_t j = 0; j < n; ++j)
    if (!flush(j)) return false;

  const size_t len = static_cast<size_t>(chunk);
  for (const Rebuild& b : rebuilds) {
    uint8_t* dst = b.row + b.lost * len;
    std::memcpy(dst, b.parity, len);
    for (size_t i = 0; i < data_members; ++i)
      if (i != b.lost) raid::xor_into(dst, b.row + i * len, len);
  }
  return true;
}

}  // namespace zelto
