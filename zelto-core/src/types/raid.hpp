#pragma once
// The geometry of a software RAID without metadata, as the examiner gives it:
// level, chunk size, parity layout and disk order. Each part is optional; the
// storage assembly discovers what is left out.
//
// It travels only as the "raid" member of an Assembly: decoded from request
// values and from session text, written as compact text in sessions.
// JSON: {"level":"r5","chunk_kb":64,"layout":"left-symmetric","order":[1,0,2]};
// these four keys are always written, an absent part as null. Two later keys
// are written only when given, so that what older versions wrote and read
// is unchanged (their decoders skip keys they do not know): "missing", the
// array positions that hold no disk, and "data_offset_kb", where the array's
// data begins on every member. Decoding takes null or an absent key as
// absent; no key is required. In the array form the first four values must
// be there (each may be null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/enums.hpp"
#include "types/record.hpp"

namespace zelto {

struct RaidSpec {
  std::optional<RaidLevel> level;
  std::optional<uint64_t> chunk_kb;  // KiB (units of 1024 bytes)
  std::optional<RaidLayout> layout;
  // Entry k is the index of the disk at array position k: 0 is the scanned
  // source, 1, 2, ... the assembly's member disks in list order.
  std::optional<std::vector<uint64_t>> order;
  // Array positions left empty (a degraded array): the array has
  // order.size() + missing.size() positions; the listed ones hold no disk,
  // the others take the disks of `order` in turn.
  std::optional<std::vector<uint64_t>> missing;
  // KiB of every member before the array's data (an md data offset); a
  // geometry given whole without it starts at 0, discovery tries the usual
  // ones.
  std::optional<uint64_t> data_offset_kb;
  bool operator==(const RaidSpec&) const = default;
};

template <>
struct Record<RaidSpec> {
  static constexpr std::string_view expecting = "struct RaidSpec";
  // The array form keeps its four values: "missing" and "data_offset_kb"
  // are keys of the object form only.
  static constexpr size_t array_fields = 4;
  static constexpr auto fields = std::tuple{
      field("level", &RaidSpec::level),
      field("chunk_kb", &RaidSpec::chunk_kb),
      field("layout", &RaidSpec::layout),
      // Disk indexes are machine words: their errors name "usize".
      field<OptionalOf<ListOf<Usize>>>("order", &RaidSpec::order),
      field<OptionalOf<ListOf<Usize>>>("missing", &RaidSpec::missing).or_default().omit_if_default(),
      field("data_offset_kb", &RaidSpec::data_offset_kb).or_default().omit_if_default(),
  };
};

// Forms instantiated once in raid.cpp. null decodes to no RaidSpec.
extern template std::optional<RaidSpec> decode_value<std::optional<RaidSpec>>(const nlohmann::json&);
extern template std::optional<RaidSpec> decode_from<std::optional<RaidSpec>>(JsonReader&);
extern template std::optional<RaidSpec> decode_text<std::optional<RaidSpec>>(std::string_view);
extern template void encode_compact<std::optional<RaidSpec>>(const std::optional<RaidSpec>&, std::string&);

}  // namespace zelto
