/*
 * Fixes the numeric codes, JSON names and error texts of the enums. check_enum walks a list of
 * values in code order and puts each one through the encoder and decoder, as text and as a JSON
 * value, then tries an unknown name. The later tests cover what check_enum leaves out: near misses
 * of a name, input of the wrong type, null, and the separate labels for messages.
 */
#include "types/enums.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"
#include "types/codec.hpp"

namespace zelto {
namespace {

using nlohmann::json;

// Codes in declaration order, names, and the list an unknown name shows.
template <class E>
void check_enum(std::initializer_list<std::pair<E, const char*>> values, const std::string& expected_list) {
  // Codes have to run from 0 without gaps in the order the caller lists the values. Inserting or
  // moving an enumerator shifts the codes after it and fails here.
  uint8_t code = 0;
  for (const auto& [e, name] : values) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<uint8_t>(e), code++);
    EXPECT_EQ(enum_name(e), name);
    EXPECT_EQ(test::compact(e), std::string("\"") + name + "\"");
    EXPECT_EQ(encode_value(e), json(name));
    EXPECT_EQ(decode_text<E>(std::string("\"") + name + "\""), e);
    // A name may also stand as the only key of a map with a null value, so "low" and {"low":null}
    // give the same result. Both forms are tried for text and for JSON values.
    EXPECT_EQ(decode_text<E>(std::string("{\"") + name + "\":null}"), e);
    EXPECT_EQ(decode_value<E>(json(name)), e);
    EXPECT_EQ(decode_value<E>(json::object({{name, nullptr}})), e);
  }
  // The loop sees only the values the caller listed, so this count is what reveals a name in the
  // table that the call left out.
  EXPECT_EQ(EnumNames<E>::names.size(), values.size());
  const std::string unknown = "unknown variant `bogus`, expected " + expected_list;
  EXPECT_EQ(test::value_error<E>(json("bogus")), unknown);
  // Decoding from text adds the position, which a JSON value does not have. The column is 7
  // because the two quotes count with the five letters.
  EXPECT_EQ(test::text_error<E>("\"bogus\""), unknown + " at line 1 column 7");
}

// The lists of names are spelled out rather than built from the values, so the phrasing of the
// message is tested on its own.
TEST(Enums, CodesNamesAndUnknownVariantTexts) {
  check_enum<Category>({{Category::Image, "image"},
                        {Category::Document, "document"},
                        {Category::Video, "video"},
                        {Category::Audio, "audio"},
                        {Category::Archive, "archive"},
                        {Category::Database, "database"},
                        {Category::Other, "other"}},
                       "one of `image`, `document`, `video`, `audio`, `archive`, `database`, `other`");
  // Origin and FsKind share names but not codes: "ext" is 3 here and 5 in FsKind, so a code can't
  // be carried from one enum to the other.
  check_enum<Origin>({{Origin::Ntfs, "ntfs"},
                      {Origin::Fat, "fat"},
                      {Origin::Exfat, "exfat"},
                      {Origin::Ext, "ext"},
                      {Origin::Btrfs, "btrfs"},
                      {Origin::Xfs, "xfs"},
                      {Origin::Hfs, "hfs"},
                      {Origin::Apfs, "apfs"},
                      {Origin::Refs, "refs"},
                      {Origin::Carved, "carved"}},
                     "one of `ntfs`, `fat`, `exfat`, `ext`, `btrfs`, `xfs`, `hfs`, `apfs`, `refs`, `carved`");
  check_enum<Confidence>({{Confidence::Low, "low"}, {Confidence::Medium, "medium"}, {Confidence::High, "high"}},
                         "one of `low`, `medium`, `high`");
  check_enum<Codec>({{Codec::Zlib, "zlib"}, {Codec::Zstd, "zstd"}, {Codec::Lzo, "lzo"}},
                    "one of `zlib`, `zstd`, `lzo`");
  check_enum<FsKind>({{FsKind::Ntfs, "ntfs"},
                      {FsKind::Fat12, "fat12"},
                      {FsKind::Fat16, "fat16"},
                      {FsKind::Fat32, "fat32"},
                      {FsKind::Exfat, "exfat"},
                      {FsKind::Ext, "ext"},
                      {FsKind::Apfs, "apfs"},
                      {FsKind::HfsPlus, "hfsplus"},
                      {FsKind::Btrfs, "btrfs"},
                      {FsKind::Xfs, "xfs"},
                      {FsKind::Refs, "refs"},
                      {FsKind::BitLocker, "bitlocker"},
                      {FsKind::Luks, "luks"},
                      {FsKind::CoreStorage, "corestorage"},
                      {FsKind::Lvm, "lvm"},
                      {FsKind::Raid, "raid"},
                      {FsKind::Unknown, "unknown"}},
                     "one of `ntfs`, `fat12`, `fat16`, `fat32`, `exfat`, `ext`, `apfs`, `hfsplus`, `btrfs`, "
                     "`xfs`, `refs`, `bitlocker`, `luks`, `corestorage`, `lvm`, `raid`, `unknown`");
  // With two names the list reads "`quick` or `deep`"; the longer lists begin with "one of" and
  // use commas.
  check_enum<ScanMode>({{ScanMode::Quick, "quick"}, {ScanMode::Deep, "deep"}}, "`quick` or `deep`");
  check_enum<RaidLevel>({{RaidLevel::Linear, "linear"},
                         {RaidLevel::R0, "r0"},
                         {RaidLevel::R1, "r1"},
                         {RaidLevel::R4, "r4"},
                         {RaidLevel::R5, "r5"},
                         {RaidLevel::R6, "r6"},
                         {RaidLevel::R10, "r10"}},
                        "one of `linear`, `r0`, `r1`, `r4`, `r5`, `r6`, `r10`");
  // These names put a hyphen between words, while FsKind runs them together, as in "hfsplus". The
  // JSON name therefore can't be derived from the enumerator by one common rule.
  check_enum<RaidLayout>({{RaidLayout::LeftAsymmetric, "left-asymmetric"},
                          {RaidLayout::RightAsymmetric, "right-asymmetric"},
                          {RaidLayout::LeftSymmetric, "left-symmetric"},
                          {RaidLayout::RightSymmetric, "right-symmetric"},
                          {RaidLayout::ParityFirst, "parity-first"},
                          {RaidLayout::ParityLast, "parity-last"}},
                         "one of `left-asymmetric`, `right-asymmetric`, `left-symmetric`, `right-symmetric`, "
                         "`parity-first`, `parity-last`");
}

// Names are compared without folding case or trimming, and an empty string is an unknown name like
// any other. The message repeats the input unchanged, including the leading space.
TEST(Enums, NamesMatchExactly) {
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"High", "unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {"HIGH", "unknown variant `HIGH`, expected one of `low`, `medium`, `high`"},
      {" high", "unknown variant ` high`, expected one of `low`, `medium`, `high`"},
      {"", "unknown variant ``, expected one of `low`, `medium`, `high`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<Confidence>(json(c.name)), c.error);
  }
  EXPECT_EQ(test::value_error<RaidLayout>(json("left_symmetric")),
            "unknown variant `left_symmetric`, expected one of `left-asymmetric`, `right-asymmetric`, "
            "`left-symmetric`, `right-symmetric`, `parity-first`, `parity-last`");
  // The numeric code is not an accepted input, even though 0 is the code of Ntfs.
  EXPECT_EQ(test::value_error<FsKind>(json(0)), "invalid type: integer `0`, expected string or map");
  // value_error gives "decoded" when nothing fails: null is a legal empty optional, but an error
  // for the bare enum on the next line.
  EXPECT_EQ(test::value_error<std::optional<Confidence>>(json(nullptr)), "decoded");
  // A JSON value reports "null" here, whereas the text decoder calls a null codec inside a piece a
  // "unit value".
  EXPECT_EQ(test::value_error<Confidence>(json(nullptr)), "invalid type: null, expected string or map");
}

// The labels are separate from the JSON names: R5 is "r5" in JSON and "RAID 5" here, while Linear
// stays "linear" in both. A layout label is spelled like its enumerator.
TEST(Enums, MessageLabels) {
  EXPECT_EQ(raid_level_label(RaidLevel::Linear), "linear");
  EXPECT_EQ(raid_level_label(RaidLevel::R5), "RAID 5");
  EXPECT_EQ(raid_level_label(RaidLevel::R10), "RAID 10");
  EXPECT_EQ(raid_layout_label(RaidLayout::LeftSymmetric), "LeftSymmetric");
  EXPECT_EQ(raid_layout_label(RaidLayout::ParityLast), "ParityLast");
}

}  // namespace
}  // namespace zelto
