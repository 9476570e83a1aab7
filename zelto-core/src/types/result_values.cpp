/*
 * Turns the display records into JSON values through their field lists, and derives the update
 * check's result from a tag.
 */
#include "types/result_values.hpp"

#include "types/codec.hpp"

namespace zelto {

nlohmann::json device_to_value(const Device& d) { return encode_value(d); }

nlohmann::json health_report_to_value(const HealthReport& r) { return encode_value(r); }

nlohmann::json media_metadata_to_value(const MediaMetadata& m) { return encode_value(m); }

nlohmann::json update_info_to_value(const UpdateInfo& u) { return encode_value(u); }

void db_table_to_value(nlohmann::json& obj, const std::vector<DbTable>& tables) {
  // A null obj becomes an object here; any other non-object makes operator[] throw.
  obj["tables"] = encode_value(tables);
}

void value_put_bad_ranges(nlohmann::json& obj, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  obj["bad_ranges"] = encode_value(ranges);
}

UpdateInfo update_info_from_tag(std::string current_version, const std::optional<std::string>& latest_tag) {
  UpdateInfo u;
  u.current_version = std::move(current_version);
  if (latest_tag) {
    // The view shares latest_tag's text, so stripping copies nothing: "vv1.2" ends as "1.2", and
    // "v" alone as an empty version.
    std::string_view tag = *latest_tag;
    while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
    u.latest_version.emplace(tag);
    // Compares text, not version order: "1.2" and "1.2.0" differ, so they count as an update.
    u.update_available = *u.latest_version != u.current_version;
  }
  return u;
}

}  // namespace zelto
