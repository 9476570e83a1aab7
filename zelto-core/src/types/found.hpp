#pragma once
// Found: one found file, the unit that scanning produces and that browsing,
// previews, recovery, exports and sessions work on.
//
// JSON: written as compact text inside session files (all 18 keys in
// declaration order, absent values as null) and read back from text; given as
// an array, the elements are the fields in order, positions 10 to 16 may be
// missing, the note at 17 may not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "types/data_loc.hpp"
#include "types/enums.hpp"
#include "types/record.hpp"

namespace zelto {

struct Found {
  uint64_t id = 0;                 // unique within its scan and its session
  std::string name;                //
  std::optional<std::string> dir;  // the folder inside its volume's tree
  std::string ext;                 // lower case, no dot; empty when none
  Category category = Category::Image;
  uint64_t size = 0;  // bytes
  Origin origin = Origin::Ntfs;
  Confidence confidence = Confidence::Low;
  DataLoc data;
  std::optional<int64_t> modified;  // times: signed Unix seconds
  std::optional<int64_t> created;
  std::optional<int64_t> accessed;
  std::optional<int64_t> taken;  // capture time from the file's own metadata
  std::optional<std::string> camera;
  std::optional<std::pair<uint32_t, uint32_t>> px;  // width, height
  bool gps = false;
  std::optional<uint64_t> sig;        // content fingerprint, for spotting duplicates
  std::optional<std::string> note;    // a remark on the file's state, shown to the user
  bool operator==(const Found&) const = default;
};

template <>
struct Record<Found> {
  static constexpr std::string_view expecting = "struct Found";
  static constexpr auto fields = std::tuple{
      field("id", &Found::id),
      field("name", &Found::name),
      field("dir", &Found::dir),
      field("ext", &Found::ext),
      field("category", &Found::category),
      field("size", &Found::size),
      field("origin", &Found::origin),
      field("confidence", &Found::confidence),
      field("data", &Found::data),
      field("modified", &Found::modified),
      field("created", &Found::created).or_default(),
      field("accessed", &Found::accessed).or_default(),
      field("taken", &Found::taken).or_default(),
      field("camera", &Found::camera).or_default(),
      field("px", &Found::px).or_default(),
      field("gps", &Found::gps).or_default(),
      field("sig", &Found::sig).or_default(),
      field("note", &Found::note),
  };
};

// Forms instantiated once in found.cpp.
extern template Found decode_text<Found>(std::string_view);
extern template Found decode_from<Found>(JsonReader&);
extern template std::vector<Found> decode_text<std::vector<Found>>(std::string_view);
extern template std::vector<Found> decode_from<std::vector<Found>>(JsonReader&);
extern template void encode_compact<Found>(const Found&, std::string&);
extern template void encode_pretty<Found>(const Found&, std::string&);
extern template void encode_compact<std::vector<Found>>(const std::vector<Found>&, std::string&);

}  // namespace zelto
