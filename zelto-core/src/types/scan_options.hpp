#pragma once
// How one scan is run: quick or deep, what carving looks for and how far, the
// storage assembly's options, and what the assembly contributed (extra
// partitions, covered offsets, skipping the source's own table).
//
// Decoded from the "options" of scan_start (a value) and from session text;
// written as compact text only inside a session. Every member always holds a
// value: decoding requires only "mode" and gives the others their defaults
// when their key is absent (null is never a default).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/assembly.hpp"
#include "types/enums.hpp"
#include "types/layout.hpp"
#include "types/record.hpp"

namespace zelto {

// The largest length carving gives a file unless told otherwise: 8 GiB.
inline constexpr uint64_t kDefaultMaxCarveSize = uint64_t{8} << 30;

struct ScanOptions {
  // A value-initialised record is the default one: a deep scan with every
  // other member at its default. (Decoding, by contrast, needs the mode.)
  ScanMode mode = ScanMode::Deep;
  bool include_allocated = false;      // deep: carve the space files use too
  std::vector<Category> categories;    // carved hits kept; empty: every category
  uint64_t max_carve_size = kDefaultMaxCarveSize;
  Assembly assembly;
  std::vector<PartInfo> extra_parts;   // mounted by the assembly, at their offsets in the combined space
  std::vector<uint64_t> covered;       // starts of own partitions holding a RAID member or an LVM volume
  bool skip_primary = false;           // the source is a RAID member: its own table is not used
  std::vector<std::string> references; // intact videos of the same camera, for rebuilding broken ones
  // Ranges read through a RAID geometry discovered, not given by metadata;
  // written only when not empty, so options without one read as before.
  std::vector<Gap> discovered;
  bool operator==(const ScanOptions&) const = default;
};

// The options of a scan started without any (and of the jobs of other kinds).
inline ScanOptions default_scan_options() { return ScanOptions{}; }

template <>
struct Record<ScanOptions> {
  static constexpr std::string_view expecting = "struct ScanOptions";
  // The array form keeps its nine values: "discovered" is a key of the
  // object form only.
  static constexpr size_t array_fields = 9;
  static constexpr auto fields = std::tuple{
      field("mode", &ScanOptions::mode),
      field("include_allocated", &ScanOptions::include_allocated).or_default(),
      field("categories", &ScanOptions::categories).or_default(),
      field("max_carve_size", &ScanOptions::max_carve_size).or_default([] { return kDefaultMaxCarveSize; }),
      field("assembly", &ScanOptions::assembly).or_default(),
      field("extra_parts", &ScanOptions::extra_parts).or_default(),
      field("covered", &ScanOptions::covered).or_default(),
      field("skip_primary", &ScanOptions::skip_primary).or_default(),
      field("references", &ScanOptions::references).or_default(),
      field("discovered", &ScanOptions::discovered).or_default().omit_if_default(),
  };
};

// Forms instantiated once in scan_options.cpp.
extern template ScanOptions decode_value<ScanOptions>(const nlohmann::json&);
extern template ScanOptions decode_from<ScanOptions>(JsonReader&);
extern template ScanOptions decode_text<ScanOptions>(std::string_view);
extern template void encode_compact<ScanOptions>(const ScanOptions&, std::string&);

}  // namespace zelto
