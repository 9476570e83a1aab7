#pragma once
// What travels with the writing of a disk image: the kind of image to write
// with the case metadata stored in it (ImageFormat, the "format" parameter of
// an imaging request, only decoded from a value), and the outcome of the
// writing (ImageResult, only written, as the pretty text of the companion
// file beside the image).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "types/record.hpp"

namespace zelto {

// Unreadable source ranges as (offset, length), ascending, touching ranges joined.
using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;

struct ImageFormat {
  struct Raw {
    bool operator==(const Raw&) const = default;
  };
  struct E01 {
    std::string case_number;
    std::string description;
    std::string evidence_number;
    std::string examiner;
    std::string notes;
    uint64_t segment_mib = 1500;  // size of one segment file in MiB
    uint32_t compression = 1;     // level handed to the E01 writer
    bool operator==(const E01&) const = default;
  };
  struct Aff4 {
    std::string case_number;
    std::string examiner;
    std::string evidence_number;
    std::string notes;
    bool operator==(const Aff4&) const = default;
  };
  std::variant<Raw, E01, Aff4> v;
  bool operator==(const ImageFormat&) const = default;
};

struct ImageResult {
  uint64_t bytes = 0;  // source bytes processed
  std::string sha256;  // of the bytes written, lower-case hex
  std::string md5;
  std::string sha1;
  ByteRanges bad_ranges;  // written to the image as zeros
  bool cancelled = false;
  bool operator==(const ImageResult&) const = default;
};

// Every field of a variant may be left out and takes its default, so a
// variant has no array-form text.
template <>
struct Record<ImageFormat::Raw> {
  static constexpr std::string_view expecting = "struct variant ImageFormat::Raw";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<ImageFormat::E01> {
  static constexpr std::string_view expecting = "struct variant ImageFormat::E01";
  static constexpr auto fields = std::tuple{
      field("case_number", &ImageFormat::E01::case_number).or_default(),
      field("description", &ImageFormat::E01::description).or_default(),
      field("evidence_number", &ImageFormat::E01::evidence_number).or_default(),
      field("examiner", &ImageFormat::E01::examiner).or_default(),
      field("notes", &ImageFormat::E01::notes).or_default(),
      field("segment_mib", &ImageFormat::E01::segment_mib).or_default([] { return uint64_t{1500}; }),
      field("compression", &ImageFormat::E01::compression).or_default([] { return uint32_t{1}; }),
  };
};
template <>
struct Record<ImageFormat::Aff4> {
  static constexpr std::string_view expecting = "struct variant ImageFormat::Aff4";
  static constexpr auto fields = std::tuple{
      field("case_number", &ImageFormat::Aff4::case_number).or_default(),
      field("examiner", &ImageFormat::Aff4::examiner).or_default(),
      field("evidence_number", &ImageFormat::Aff4::evidence_number).or_default(),
      field("notes", &ImageFormat::Aff4::notes).or_default(),
  };
};
template <>
struct Tagged<ImageFormat> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum ImageFormat";
  static constexpr auto variant = &ImageFormat::v;
  static constexpr std::array<std::string_view, 3> names = {"raw", "e01", "aff4"};
};

template <>
struct Record<ImageResult> {
  static constexpr std::string_view expecting = "struct ImageResult";
  static constexpr auto fields = std::tuple{
      field("bytes", &ImageResult::bytes),           field("sha256", &ImageResult::sha256),
      field("md5", &ImageResult::md5),               field("sha1", &ImageResult::sha1),
      field("bad_ranges", &ImageResult::bad_ranges), field("cancelled", &ImageResult::cancelled),
  };
};

// The "format" parameter of an imaging request; a decoding failure throws
// CoreError::json with the decoding message.
ImageFormat image_format_from_value(const nlohmann::json& value);

// The companion file's text: pretty JSON, keys in declaration order, each
// number of an unreadable range on its own line, no line end after the "}".
std::string image_result_to_json(const ImageResult& result);

// A debugging text: the variant's name ("Raw", "E01", "Aff4"), then for E01
// and Aff4 " { field: value, ... }". The imaging request records the name,
// the text up to the first space or "{", as the image format of its audit entry.
std::string image_format_debug(const ImageFormat& format);

}  // namespace zelto
