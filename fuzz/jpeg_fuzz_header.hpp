#pragma once
// A baseline JPEG header for the JPEG fuzz targets, so that the fuzzer's
// bytes reach the entropy decoder without it having to find a header first:
// 1 to 4 components with sampling factors from `shape`, a DC table giving
// every category 0-11 a 4-bit code and an AC table giving every symbol a
// code (so arbitrary bits decode far), and a restart interval from `shape`.

#include <cstdint>

#include "source/binary.hpp"

namespace zelto::fuzz {

inline void jpeg_segment(Bytes& out, uint8_t marker, const Bytes& payload) {
  out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8),
                         static_cast<uint8_t>(payload.size() + 2)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// `shape`: bits 0-1 components − 1, bits 2-7 sampling and size, bits 8-15
// restart interval.
inline Bytes jpeg_fuzz_header(uint32_t shape) {
  const uint8_t nc = static_cast<uint8_t>((shape & 3) + 1);
  const uint8_t hv = static_cast<uint8_t>(0x11 + ((shape >> 2) & 1) * 0x10 + ((shape >> 3) & 1));
  const uint16_t w = static_cast<uint16_t>(8 + ((shape >> 4) & 15) * 24), h = static_cast<uint16_t>(8 + ((shape >> 4) & 7) * 16);
  Bytes j = {0xFF, 0xD8};
  Bytes q = {0x00};
  for (int i = 0; i < 64; ++i) q.push_back(static_cast<uint8_t>(1 + i % 13));
  jpeg_segment(j, 0xDB, q);
  Bytes sof = {8, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), static_cast<uint8_t>(w >> 8),
               static_cast<uint8_t>(w), nc};
  for (uint8_t c = 0; c < nc; ++c) sof.insert(sof.end(), {static_cast<uint8_t>(c + 1), c == 0 ? hv : uint8_t{0x11}, 0});
  jpeg_segment(j, 0xC0, sof);
  Bytes dht = {0x00, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (uint8_t s = 0; s < 12; ++s) dht.push_back(s);
  dht.insert(dht.end(), {0x10, 0, 0, 0, 0, 0, 0, 0, 255, 1, 0, 0, 0, 0, 0, 0, 0});
  for (int s = 0; s < 256; ++s) dht.push_back(static_cast<uint8_t>(s));
  jpeg_segment(j, 0xC4, dht);
  const uint16_t ri = static_cast<uint16_t>((shape >> 8) & 0xFF);
  if (ri) jpeg_segment(j, 0xDD, {static_cast<uint8_t>(ri >> 8), static_cast<uint8_t>(ri)});
  Bytes sos = {nc};
  for (uint8_t c = 0; c < nc; ++c) sos.insert(sos.end(), {static_cast<uint8_t>(c + 1), 0x00});
  sos.insert(sos.end(), {0, 63, 0});
  jpeg_segment(j, 0xDA, sos);
  return j;
}

}  // namespace zelto::fuzz
