#pragma once
// The resume point of a scan that stopped before its end (pause, stop, or a
// source that stopped answering): whether the file-system step finished, the
// carving ranges with their progress, the next found-file id, the partition
// map the scan works on, and whether reads failed repeatedly.
//
// Stored only inside sessions: written as compact text under "checkpoint"
// (null when there is none) and read back from text.
// JSON: {"fs_done":true,"ranges":[{"start":4096,"end":65536,"next":8192}],
// "next_id":42,"layout":null,"io_lost":false}, then "search" when it is not
// empty. In the array form the layout must be there (maybe null); io_lost and
// search may be left off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/layout.hpp"
#include "types/record.hpp"

namespace zelto {

// One carving range [start, end) whose carving goes on at `next`. Nothing
// checks start <= next <= end; the scan copes with any values.
struct RangeState {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t next = 0;
  bool operator==(const RangeState&) const = default;
};

// A value-initialised checkpoint is the one a fresh scan starts from.
struct Checkpoint {
  bool fs_done = false;  // partition tables and every file-system reader finished
  std::vector<RangeState> ranges;  // in carving order
  uint64_t next_id = 0;            // the id the next found file receives
  std::optional<DiskLayout> layout;
  bool io_lost = false;  // cut short because reads of the source failed repeatedly
  // A deep scan's search for lost volumes, made along carving: the spaces it
  // looks in (each cut short where a read failed). It has looked at what the
  // ranges' cursors passed; the volumes it found are in the layout. Empty
  // when there is no such search (a checkpoint written without it had made
  // the search before reading the layout's volumes).
  std::vector<Gap> search;
  bool operator==(const Checkpoint&) const = default;
};

template <>
struct Record<RangeState> {
  static constexpr std::string_view expecting = "struct RangeState";
  static constexpr auto fields = std::tuple{
      field("start", &RangeState::start),
      field("end", &RangeState::end),
      field("next", &RangeState::next),
  };
};

template <>
struct Record<Checkpoint> {
  static constexpr std::string_view expecting = "struct Checkpoint";
  static constexpr auto fields = std::tuple{
      field("fs_done", &Checkpoint::fs_done),
      field("ranges", &Checkpoint::ranges),
      field("next_id", &Checkpoint::next_id),
      field("layout", &Checkpoint::layout),
      field("io_lost", &Checkpoint::io_lost).or_default(),
      field("search", &Checkpoint::search).or_default().omit_if_default(),
  };
};

// Forms instantiated once in checkpoint.cpp. null decodes to no checkpoint.
extern template std::optional<Checkpoint> decode_from<std::optional<Checkpoint>>(JsonReader&);
extern template std::optional<Checkpoint> decode_text<std::optional<Checkpoint>>(std::string_view);
extern template void encode_compact<std::optional<Checkpoint>>(const std::optional<Checkpoint>&, std::string&);
extern template std::vector<RangeState> decode_text<std::vector<RangeState>>(std::string_view);

}  // namespace zelto
