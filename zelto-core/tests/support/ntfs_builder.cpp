/*
 * Builds NTFS structures in memory as byte vectors, with no file system driver involved. The
 * record builder collects encoded attributes in call order and lays them out only in build(),
 * which then applies the pokes and, last, the update sequence. The volume owns one zero-filled
 * image: its constructor writes the boot sector, records and raw bytes are then placed by offset,
 * and finish() completes record 0 and the mirror. Offsets are computed from the same spec that
 * fills the boot sector, so the two agree unless a test overwrites one.
 */
#include "support/ntfs_builder.hpp"

#include <algorithm>
#include <stdexcept>

namespace zelto::test {
namespace {

// The put helpers store the low byte first and drop higher bits that do not fit; they do not check
// that b reaches far enough.
void put16(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

Bytes utf16(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// A resident attribute: 24-byte header, name, value at an 8-byte boundary.
Bytes resident(uint32_t type, const Bytes& value, const std::u16string& name = u"") {
  const Bytes n = utf16(name);
  // The value offset counts the name's bytes, not its characters: a three-letter name ends at 24 +
  // 6 = 30, so the value starts at 32.
  const size_t value_off = align8(24 + n.size());
  Bytes a(align8(value_off + value.size()), 0);
  put32(a, 0, type);
  put32(a, 4, a.size());
  a[8] = 0;
  a[9] = static_cast<uint8_t>(name.size());
  put16(a, 10, 24);
  put32(a, 16, value.size());
  put16(a, 20, value_off);
  std::copy(n.begin(), n.end(), a.begin() + 24);
  std::copy(value.begin(), value.end(), a.begin() + static_cast<ptrdiff_t>(value_off));
  return a;
}

// Bytes a signed number needs in two's complement.
size_t signed_width(int64_t v) {
  size_t n = 1;
  while (n < 8) {
    // One byte covers -128 to 127, so 200 takes two: alone, its top bit would read as a minus
    // sign. The loop stops at n = 8, before the shift could overflow.
    const int64_t lo = -(int64_t{1} << (8 * n - 1));
    const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) break;
    ++n;
  }
  return n;
}

size_t unsigned_width(uint64_t v) {
  // Zero still takes one byte, and testing n < 8 first avoids a shift by the full 64 bits.
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

}  // namespace

// Runs {16, 8}, {hole, 4}, {10, 2} give 11 08 10, 01 04, 11 02 FA, 00 in hex. The last delta is 10
// - 16 = -6, because a hole leaves prev unchanged.
Bytes encode_runs(const std::vector<RunSpec>& runs) {
  Bytes out;
  int64_t prev = 0;
  for (const RunSpec& r : runs) {
    const size_t n = unsigned_width(r.length);
    size_t m = 0;
    int64_t delta = 0;
    if (r.cluster) {
      delta = *r.cluster - prev;
      m = signed_width(delta);
      prev = *r.cluster;
    }
    // The low half of the header is the size of the length field, the high half that of the delta;
    // a high half of 0 is what marks a hole.
    out.push_back(static_cast<uint8_t>((m << 4) | n));
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(r.length >> (8 * i)));
    for (size_t i = 0; i < m; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
  }
  out.push_back(0);
  return out;
}

uint64_t filetime(int64_t unix_seconds) {
  // FILETIME counts 100 ns ticks from 1601, so the seconds are shifted to that epoch before
  // scaling. Times before 1601 would wrap around in the unsigned result.
  return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000ull;
}

MftRecordBuilder& MftRecordBuilder::standard_info(uint64_t created, uint64_t modified, uint64_t changed,
                                                  uint64_t accessed) {
  Bytes v(72, 0);
  put64(v, 0, created);
  put64(v, 8, modified);
  put64(v, 16, changed);
  put64(v, 24, accessed);
  attributes_.push_back(resident(0x10, v));
  return *this;
}

MftRecordBuilder& MftRecordBuilder::file_name(uint64_t parent, const std::u16string& name, uint8_t ns) {
  const Bytes n = utf16(name);
  Bytes v(66 + n.size(), 0);
  // The top 16 bits of a file reference hold the sequence number, matching the 1 that build()
  // stores in each record: parent 5 becomes 0x0001000000000005. The parent must stay below 2^48.
  put64(v, 0, parent | (uint64_t{1} << 48));
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = ns;
  std::copy(n.begin(), n.end(), v.begin() + 66);
  attributes_.push_back(resident(0x30, v));
  return *this;
}

MftRecordBuilder& MftRecordBuilder::data_resident(const Bytes& value, const std::u16string& stream) {
  attributes_.push_back(resident(0x80, value, stream));
  return *this;
}

MftRecordBuilder& MftRecordBuilder::data_runs(const Bytes& pairs, uint64_t real_size, uint16_t attr_flags,
                                              uint64_t lowest_vcn, const std::u16string& stream) {
  const Bytes n = utf16(stream);
  const size_t pairs_off = align8(64 + n.size());
  Bytes a(align8(pairs_off + pairs.size()), 0);
  put32(a, 0, 0x80);
  put32(a, 4, a.size());
  a[8] = 1;
  a[9] = static_cast<uint8_t>(stream.size());
  put16(a, 10, 64);
  put16(a, 12, attr_flags);
  put64(a, 16, lowest_vcn);
  put16(a, 32, pairs_off);
  put64(a, 40, real_size);
  put64(a, 48, real_size);
  put64(a, 56, real_size);
  std::copy(n.begin(), n.end(), a.begin() + 64);
  std::copy(pairs.begin(), pairs.end(), a.begin() + static_cast<ptrdiff_t>(pairs_off));
  attributes_.push_back(std::move(a));
  return *this;
}

MftRecordBuilder& MftRecordBuilder::attribute_list() {
  attributes_.push_back(resident(0x20, Bytes(32, 0)));
  return *this;
}

MftRecordBuilder& MftRecordBuilder::raw(const Bytes& attribute) {
  Bytes a = attribute;
  a.resize(align8(a.size()), 0);
  attributes_.push_back(std::move(a));
  return *this;
}

MftRecordBuilder& MftRecordBuilder::poke(size_t offset, const Bytes& bytes) {
  pokes_.emplace_back(offset, bytes);
  return *this;
}

Bytes MftRecordBuilder::build(size_t size, size_t sector, uint16_t usn) const {
  Bytes r(size, 0);
  // The array holds the sequence number plus one entry per sector: 1024 / 512 + 1 = 3 entries, 6
  // bytes from 48 to 54, so attributes start at 56.
  const size_t usa_count = std::max<size_t>(2, size / sector + 1);
  const size_t usa_off = 48;
  const size_t first = align8(usa_off + 2 * usa_count);
  std::copy_n("FILE", 4, r.begin());
  put16(r, 4, usa_off);
  put16(r, 6, usa_count);
  put16(r, 16, 1);  // sequence number
  put16(r, 18, 1);  // link count
  put16(r, 20, first);
  put16(r, 22, flags_);
  put64(r, 32, base_);
  size_t pos = first;
  for (const Bytes& a : attributes_) {
    // The extra 8 bytes keep room for the end marker, which also counts towards the bytes in use.
    if (pos + a.size() + 8 > size) throw std::runtime_error("attributes do not fit the record");
    std::copy(a.begin(), a.end(), r.begin() + static_cast<ptrdiff_t>(pos));
    pos += a.size();
  }
  put32(r, pos, 0xFFFFFFFF);
  pos += 8;
  put32(r, 24, pos);
  put32(r, 28, size);
  // Pokes run in call order, so a later one wins where they overlap. One that hits a sector's last
  // two bytes ends up in the update sequence array, and one aimed at that array's used entries is
  // overwritten below.
  for (const auto& [at, bytes] : pokes_) {
    if (at + bytes.size() > size) throw std::runtime_error("poke past the record");
    std::copy(bytes.begin(), bytes.end(), r.begin() + static_cast<ptrdiff_t>(at));
  }
  // The update sequence: each sector's last two bytes move into the array and
  // the sequence number takes their place.
  put16(r, usa_off, usn);
  for (size_t i = 1; i < usa_count; ++i) {
    const size_t end = i * sector;
    // This happens when the record is smaller than a sector: the array keeps its minimum of two
    // entries, but there is no sector end to protect.
    if (end > size) break;
    r[usa_off + 2 * i] = r[end - 2];
    r[usa_off + 2 * i + 1] = r[end - 1];
    put16(r, end - 2, usn);
  }
  return r;
}

NtfsVolume::NtfsVolume(NtfsVolumeSpec shape) : spec_(shape), image_(shape.size, 0) {
  Bytes& b = image_;
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::copy_n("NTFS    ", 8, b.begin() + 3);
  put16(b, 11, spec_.bytes_per_sector);
  b[13] = spec_.sectors_per_cluster;
  // The sector count leaves out the volume's last sector, which NTFS reserves for the backup boot
  // sector: 4 MiB gives 8192 - 1 = 8191.
  put64(b, 40, spec_.size / spec_.bytes_per_sector - 1);
  put64(b, 48, spec_.mft_cluster);
  put64(b, 56, spec_.mirror_cluster);
  b[64] = static_cast<uint8_t>(spec_.clusters_per_record);
  b[68] = 1;
  b[510] = 0x55;
  b[511] = 0xAA;
}

uint64_t NtfsVolume::cluster_size() const {
  const uint8_t s = spec_.sectors_per_cluster;
  // Values above 0x80 are a negated power of two: 0xF4 is 244, giving 1 << 12 = 4096 sectors per
  // cluster.
  const uint64_t sectors = s > 0x80 ? uint64_t{1} << (256 - s) : s;
  return spec_.bytes_per_sector * sectors;
}

uint64_t NtfsVolume::record_size() const {
  const int c = spec_.clusters_per_record;
  // A positive byte counts clusters, a negative one is a power of two in bytes: -10 gives 1024,
  // whatever the cluster size.
  return c > 0 ? static_cast<uint64_t>(c) * cluster_size() : uint64_t{1} << (-c);
}

void NtfsVolume::put(uint64_t n, const Bytes& record) {
  // Only put() sets this flag. A record 0 placed with write() is replaced by the default one in
  // finish().
  if (n == 0) has_record0_ = true;
  write(record_offset(n), record);
}

void NtfsVolume::write(uint64_t offset, ByteSpan bytes) {
  if (offset + bytes.size() > image_.size()) throw std::runtime_error("write past the test volume");
  std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<ptrdiff_t>(offset));
}

MftRecordBuilder NtfsVolume::mft_record() const {
  const uint64_t bytes = spec_.mft_records * record_size();
  // Rounds up so that a partly used last cluster is still mapped. By default 64 records of 1024
  // bytes fill 16 clusters of 4096.
  const uint64_t clusters = (bytes + cluster_size() - 1) / cluster_size();
  MftRecordBuilder b(kInUse);
  b.standard_info(filetime(1600000000), filetime(1600000000), filetime(1600000000), filetime(1600000000))
      .file_name(5, u"$MFT")
      .data_runs(encode_runs({{static_cast<int64_t>(spec_.mft_cluster), clusters}}), bytes);
  return b;
}

Bytes NtfsVolume::finish() {
  if (!has_record0_) put(0, mft_record().build(record_size(), spec_.bytes_per_sector));
  const uint64_t mirror = cluster_offset(spec_.mirror_cluster);
  // The mirror is taken after record 0 is in place and replaces anything written there earlier. To
  // make the two copies differ, a test has to change the returned bytes.
  const uint64_t copy = std::min<uint64_t>(4, spec_.mft_records) * record_size();
  Bytes first(image_.begin() + static_cast<ptrdiff_t>(record_offset(0)),
              image_.begin() + static_cast<ptrdiff_t>(record_offset(0) + copy));
  write(mirror, first);
  return image_;
}

}  // namespace zelto::test
