#pragma once
// LVM2 logical volumes as byte sources. A logical volume is a list of
// segments, each mapping a run of the volume onto one run of a physical
// volume (linear), several runs read in turn (striped), several copies of one
// run (mirror) or a RAID array whose members are hidden image volumes.
// Mapping works on one volume group's parsed metadata and never fails its
// caller: what cannot be built is left out with a message.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lvm/text.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// One physical volume as the metadata lists it.
struct LvmPvEntry {
  SourcePtr source;             // none when that PV was not given
  uint64_t pe_start_bytes = 0;  // where its extents begin on it
};

// One run of a segment: on a PV, or on another logical volume (a mirror's
// image); no source when the PV or volume is missing.
struct LvmStripe {
  SourcePtr source;
  uint64_t offset = 0;  // byte offset on the source where the run begins
};

struct LvmSegment {
  enum class Layout { Linear, Striped, Mirror, Raid };
  uint64_t start = 0;   // bytes from the start of the volume
  uint64_t length = 0;  // bytes
  Layout layout = Layout::Linear;
  std::vector<LvmStripe> stripes;  // linear: one; striped: in order; mirror: the copies in order
  uint64_t stripe_size = 0;        // striped only, bytes, never 0
  SourcePtr raid;                  // raid only: the array over the image volumes
};

// One logical volume, immutable once made and shared by every volume that
// uses it. Reads go straight into the caller's buffer, piece by piece.
class LvmVolumeSource final : public ByteSource {
 public:
  // Segments in any order; they are sorted by start (stable) here.
  explicit LvmVolumeSource(std::vector<LvmSegment> segments);

  uint64_t size() const override { return size_; }
  // A position no segment covers reads as zeros. A read error of a PV (or of
  // the RAID array) fails the call; a mirror falls to its next copy and fails
  // with the last copy's error when every copy that has a source failed.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;

  const std::vector<LvmSegment>& segments() const { return segments_; }
  // Whether every run of every segment has its source: a volume with a run
  // on a missing PV serves zeros there, so it must not stand in as a RAID
  // member or a mirror copy beside an intact one.
  bool complete() const { return complete_; }

 private:
  void read_step(const LvmSegment& seg, uint64_t pos, std::span<uint8_t> out) const;
  bool read_striped_gathered(const LvmSegment& seg, uint64_t pos, std::span<uint8_t> out) const;

  std::vector<LvmSegment> segments_;
  std::vector<uint64_t> end_max_;  // greatest segment end up to each index
  uint64_t size_ = 0;
  bool complete_ = true;
};

using LvmVolumePtr = std::shared_ptr<const LvmVolumeSource>;

// One volume group's mapping state.
struct LvmMapContext {
  std::vector<std::string> messages;      // appended to in order
  const LvmTree* logical_volumes = nullptr;  // the group's "logical_volumes" section
  uint64_t extent_size = 0;               // bytes per extent
  std::map<std::string, LvmPvEntry> pv_entries;  // by the PV entry's section name
  std::map<std::string, LvmVolumePtr> built;     // every volume built once per group
  uint64_t steps = 0;                     // mapping calls so far (limits::kMaxLvmMapSteps)
};

// A segment area: a PV entry name or a volume name, and its first extent.
struct LvmArea {
  std::string name;
  int64_t start_extent = 0;
};

// The (name, start extent) pairs of a "stripes", "mirrors" list; other pairs
// are skipped and a last item without a partner is ignored.
std::vector<LvmArea> lvm_segment_areas(const LvmValue* list);

// Builds the named volume (depth 0 from the group builder; sub-volumes one
// deeper, up to 7). No value when it cannot be built; the reason, if any, is
// in the context's messages.
std::optional<LvmVolumePtr> lvm_map_logical_volume(LvmMapContext& context, const std::string& lv_name,
                                                   unsigned depth);

}  // namespace zelto
