#pragma once
// Synthetic H.264/H.265 units and headless MP4 files, written bit by bit from
// the syntax the codecs define, for the cases no encoder is asked to make.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

class BitWriter {
 public:
  BitWriter& bits(uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    return *this;
  }
  BitWriter& bit(unsigned b) {
    if (fill_ == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> fill_);
    fill_ = (fill_ + 1) & 7;
    return *this;
  }
  // Unsigned Exp-Golomb.
  BitWriter& ue(uint64_t v) {
    uint64_t x = v + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    return bits(x, len + 1);
  }
  BitWriter& se(int64_t v) { return ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }
  // rbsp_trailing_bits: a 1 and zeros to the byte end.
  BitWriter& trailing() {
    bit(1);
    while (fill_ != 0) bit(0);
    return *this;
  }
  const Bytes& bytes() const { return out_; }
  bool aligned() const { return fill_ == 0; }

 private:
  Bytes out_;
  unsigned fill_ = 0;
};

// Inserts emulation-prevention bytes into a payload.
inline Bytes add_emulation_prevention(ByteSpan rbsp) {
  Bytes out;
  unsigned zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline Bytes nal(std::initializer_list<uint8_t> header, const BitWriter& payload) {
  Bytes u(header);
  Bytes p = add_emulation_prevention(payload.bytes());
  u.insert(u.end(), p.begin(), p.end());
  return u;
}

struct AvcSpsParams {
  uint8_t profile_idc = 66;  // baseline: no chroma fields
  uint32_t width_mbs = 80, height_map_units = 45;
  bool frame_mbs_only = true;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb = 8;
  bool vui = true;
  bool timing = true;
  uint32_t num_units_in_tick = 1001, time_scale = 60000;
  bool stop_after_crop = false;  // leaves out the VUI flag's byte
};

inline Bytes avc_sps(const AvcSpsParams& p) {
  BitWriter w;
  w.bits(p.profile_idc, 8).bits(0, 8).bits(40, 8).ue(0);
  if (p.profile_idc == 100) {
    w.ue(1).ue(0).ue(0).bit(0).bit(0);  // 4:2:0, 8 bits, no scaling matrix
  }
  w.ue(p.log2_max_frame_num - 4).ue(p.poc_type);
  if (p.poc_type == 0) w.ue(p.log2_max_poc_lsb - 4);
  w.ue(4).bit(0).ue(p.width_mbs - 1).ue(p.height_map_units - 1).bit(p.frame_mbs_only);
  if (!p.frame_mbs_only) w.bit(0);
  w.bit(1);
  bool crop = p.crop_left || p.crop_right || p.crop_top || p.crop_bottom;
  w.bit(crop);
  if (crop) w.ue(p.crop_left).ue(p.crop_right).ue(p.crop_top).ue(p.crop_bottom);
  if (p.stop_after_crop) {
    // Only when the crop fields end on a byte boundary: then no byte holds
    // the VUI flag. Empty otherwise.
    if (!w.aligned()) return {};
    Bytes b = w.bytes();
    Bytes u = {0x67};
    u.insert(u.end(), b.begin(), b.end());
    return u;
  }
  w.bit(p.vui);
  if (p.vui) {
    w.bit(0).bit(0).bit(0).bit(0);  // aspect, overscan, signal type, chroma loc
    w.bit(p.timing);
    if (p.timing) w.bits(p.num_units_in_tick, 32).bits(p.time_scale, 32).bit(1);
    w.bit(0).bit(0).bit(0).bit(0);
  }
  w.trailing();
  return nal({0x67}, w);
}

inline Bytes avc_pps() {
  BitWriter w;
  w.ue(0).ue(0).bit(0).bit(0).ue(0).ue(0).ue(0).bit(0).bits(0, 2).se(0).se(0).se(0).bit(0).bit(0).bit(0).trailing();
  return nal({0x68}, w);
}

struct AvcSliceParams {
  bool idr = false;
  uint8_t nal_ref_idc = 3;
  uint32_t first_mb = 0;
  uint32_t slice_type = 0;  // P; 2 and 7 are I
  uint32_t frame_num = 0;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_lsb = 0;
  uint32_t log2_max_poc_lsb = 8;  // 0: no poc field (pic_order_cnt_type not 0)
  size_t pad = 8;                 // bytes of slice data after the header
};

inline Bytes avc_slice(const AvcSliceParams& p) {
  BitWriter w;
  w.ue(p.first_mb).ue(p.slice_type).ue(0).bits(p.frame_num, p.log2_max_frame_num);
  if (p.idr) w.ue(0);
  if (p.log2_max_poc_lsb) w.bits(p.poc_lsb, p.log2_max_poc_lsb);
  w.bit(1);
  for (size_t i = 0; i < p.pad; ++i) w.bits(0xA5, 8);
  w.trailing();
  uint8_t header = static_cast<uint8_t>((p.nal_ref_idc << 5) | (p.idr ? 5 : 1));
  return nal({header}, w);
}

inline void put_be32(Bytes& b, uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline Bytes box(std::string_view type, ByteSpan payload) {
  Bytes b;
  put_be32(b, 8 + payload.size());
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes ftyp() {
  const std::string p = std::string("isom") + std::string("\0\0\2\0", 4) + "isomiso2avc1mp41";
  return box("ftyp", ByteSpan(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
}

// Units behind their 4-byte big-endian lengths.
inline Bytes length_prefixed(const std::vector<Bytes>& units) {
  Bytes b;
  for (const auto& u : units) {
    put_be32(b, u.size());
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// ftyp, then an mdat holding the payload (32-bit size).
inline Bytes headless_mp4(ByteSpan payload) {
  Bytes f = ftyp();
  Bytes m = box("mdat", payload);
  f.insert(f.end(), m.begin(), m.end());
  return f;
}

// The payload of the box at `path` (types separated by '/'), children of
// the box given; the sample entry's 78 bytes are stepped over.
inline std::optional<ByteSpan> find_box(ByteSpan box_bytes, std::string path) {
  ByteSpan cur = box_bytes;
  size_t pos = 0;
  while (!path.empty()) {
    std::string type = path.substr(0, path.find('/'));
    path = path.find('/') == std::string::npos ? "" : path.substr(path.find('/') + 1);
    bool found = false;
    while (pos + 8 <= cur.size()) {
      uint32_t size = be32(cur, pos);
      if (size < 8 || pos + size > cur.size()) return std::nullopt;
      if (std::memcmp(&cur[pos + 4], type.data(), 4) == 0) {
        cur = cur.subspan(pos + 8, size - 8);
        found = true;
        break;
      }
      pos += size;
    }
    if (!found) return std::nullopt;
    pos = 0;
    if (type == "stsd") pos = 8;
    if (type == "avc1" || type == "hvc1") pos = 78;
    if (type == "dref") pos = 8;
  }
  return cur;
}

}  // namespace zelto::test
