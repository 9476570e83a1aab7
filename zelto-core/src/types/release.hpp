#pragma once
// The release server's answer for its latest release, of which the update
// check reads the tag and the self-update the published files. The answer
// belongs to the server and carries much more; everything but these four
// members is skipped. Only decoded, from text; nothing encodes these records.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/record.hpp"

namespace zelto {

struct Asset {
  std::string name;  // file name of the published file
  std::string browser_download_url;
  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string tag_name;       // the release's version text
  std::vector<Asset> assets;  // in the feed's order; may be empty
  bool operator==(const Release&) const = default;
};

template <>
struct Record<Asset> {
  static constexpr std::string_view expecting = "struct Asset";
  static constexpr auto fields = std::tuple{
      field("name", &Asset::name),
      field("browser_download_url", &Asset::browser_download_url),
  };
};

template <>
struct Record<Release> {
  static constexpr std::string_view expecting = "struct Release";
  static constexpr auto fields = std::tuple{
      field("tag_name", &Release::tag_name),
      field("assets", &Release::assets),
  };
};

// The whole answer of the feed: exactly one JSON value with only whitespace
// around it. Failures throw CoreError::json with the message and its position.
Release release_from_json(std::string_view text);

}  // namespace zelto
