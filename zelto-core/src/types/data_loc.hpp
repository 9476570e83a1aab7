#pragma once
// Where a found file's bytes lie: held in the record itself (resident), a list
// of runs on the source (extents), or a list of pieces of mixed kinds (parts:
// literal bytes, runs, zero fill and compressed runs).
//
// JSON (compact text inside session files only): {"kind":"extents","extents":
// [{"offset":0,"len":4096}]}; an extent's "sparse" is written only when true;
// resident bytes are an array of numbers, a piece's bytes base64 text.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "types/enums.hpp"
#include "types/record.hpp"

namespace zelto {

// A run on the source. A sparse run has no stored data and reads as `len`
// zero bytes without touching the source.
struct Extent {
  uint64_t offset = 0;
  uint64_t len = 0;
  bool sparse = false;
  bool operator==(const Extent&) const = default;
};

// A compressed run: `disk_len` stored bytes at `offset`, decompressed by
// `codec` to `ram_len` bytes, of which the piece is `len` bytes from `skip`.
struct Packed {
  uint64_t offset = 0;
  uint64_t disk_len = 0;
  uint64_t ram_len = 0;
  uint64_t skip = 0;
  uint64_t len = 0;
  Codec codec = Codec::Zlib;
  bool operator==(const Packed&) const = default;
};

// One piece of a reassembled file.
struct Part {
  struct Bytes {  // the bytes themselves
    std::vector<uint8_t> bytes;
    bool operator==(const Bytes&) const = default;
  };
  struct Run {  // `len` bytes of the source from `offset`
    uint64_t offset = 0;
    uint64_t len = 0;
    bool operator==(const Run&) const = default;
  };
  struct Zeros {  // `len` zero bytes
    uint64_t len = 0;
    bool operator==(const Zeros&) const = default;
  };
  std::variant<Bytes, Run, Zeros, Packed> v;
  bool operator==(const Part&) const = default;
};

struct DataLoc {
  struct Resident {
    std::vector<uint8_t> bytes;
    bool operator==(const Resident&) const = default;
  };
  struct Extents {
    std::vector<Extent> extents;
    bool operator==(const Extents&) const = default;
  };
  struct Parts {
    std::vector<Part> parts;
    bool operator==(const Parts&) const = default;
  };
  std::variant<Resident, Extents, Parts> v;
  bool operator==(const DataLoc&) const = default;
};

// ---- JSON declarations

template <>
struct Record<Extent> {
  static constexpr std::string_view expecting = "struct Extent";
  static constexpr auto fields = std::tuple{
      field("offset", &Extent::offset),
      field("len", &Extent::len),
      field("sparse", &Extent::sparse).or_default().omit_if_default(),
  };
};

template <>
struct Record<Packed> {
  static constexpr std::string_view expecting = "struct Packed";
  static constexpr auto fields = std::tuple{
      field("offset", &Packed::offset), field("disk_len", &Packed::disk_len), field("ram_len", &Packed::ram_len),
      field("skip", &Packed::skip),     field("len", &Packed::len),           field("codec", &Packed::codec),
  };
};

template <>
struct Record<Part::Bytes> {
  static constexpr std::string_view expecting = "struct variant Part::Bytes";
  static constexpr auto fields = std::tuple{field<Base64>("bytes", &Part::Bytes::bytes)};
};
template <>
struct Record<Part::Run> {
  static constexpr std::string_view expecting = "struct variant Part::Run";
  static constexpr auto fields = std::tuple{field("offset", &Part::Run::offset), field("len", &Part::Run::len)};
};
template <>
struct Record<Part::Zeros> {
  static constexpr std::string_view expecting = "struct variant Part::Zeros";
  static constexpr auto fields = std::tuple{field("len", &Part::Zeros::len)};
};
// A piece's tag may also be its position (0 bytes, 1 run, 2 zeros, 3 packed).
template <>
struct Tagged<Part> {
  static constexpr std::string_view tag = "part";
  static constexpr std::string_view expecting = "internally tagged enum Part";
  static constexpr auto variant = &Part::v;
  static constexpr std::array<std::string_view, 4> names = {"bytes", "run", "zeros", "packed"};
  static constexpr bool index_tag = true;
};

template <>
struct Record<DataLoc::Resident> {
  static constexpr std::string_view expecting = "struct variant DataLoc::Resident";
  static constexpr auto fields = std::tuple{field("bytes", &DataLoc::Resident::bytes)};
};
template <>
struct Record<DataLoc::Extents> {
  static constexpr std::string_view expecting = "struct variant DataLoc::Extents";
  static constexpr auto fields = std::tuple{field("extents", &DataLoc::Extents::extents)};
};
template <>
struct Record<DataLoc::Parts> {
  static constexpr std::string_view expecting = "struct variant DataLoc::Parts";
  static constexpr auto fields = std::tuple{field("parts", &DataLoc::Parts::parts)};
};
template <>
struct Tagged<DataLoc> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum DataLoc";
  static constexpr auto variant = &DataLoc::v;
  static constexpr std::array<std::string_view, 3> names = {"resident", "extents", "parts"};
};

// Forms instantiated once in data_loc.cpp.
extern template DataLoc decode_text<DataLoc>(std::string_view);
extern template DataLoc decode_from<DataLoc>(JsonReader&);
extern template void encode_compact<DataLoc>(const DataLoc&, std::string&);
extern template void encode_pretty<DataLoc>(const DataLoc&, std::string&);

}  // namespace zelto
