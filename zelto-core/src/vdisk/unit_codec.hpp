#pragma once
// The decoders of one compressed grain, cluster or chunk of a virtual disk: a
// zlib stream (VMDK, DMG), raw deflate or a zstd frame (QCOW2), a bzip2
// stream (DMG). One decoder state per image, reused for every unit under the
// image's lock.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "source/binary.hpp"

namespace zelto {

enum class UnitCodec : uint8_t { Zlib, Deflate, Zstd, Bzip2 };

class UnitDecoder {
 public:
  // `what` starts the error texts, e.g. "grão VMDK comprimido inválido".
  UnitDecoder(UnitCodec codec, std::string what);
  ~UnitDecoder();
  UnitDecoder(const UnitDecoder&) = delete;
  UnitDecoder& operator=(const UnitDecoder&) = delete;

  // Fills all of `out`: the stream's bytes, zeros after a stream that ends
  // before the unit does, bytes past the unit dropped (a bzip2 stream is not
  // read past a full unit: its blocks are large). A stream that runs out
  // of input before its end and before filling the unit is damage, never
  // padded: it throws "{what}: {decoder text}" (I/O, invalid data), as does
  // any other decoder error.
  void decode(ByteSpan in, std::span<uint8_t> out);

 private:
  struct State;
  UnitCodec codec_;
  std::string what_;
  std::unique_ptr<State> state_;
};

}  // namespace zelto
