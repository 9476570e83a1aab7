#pragma once
// LVM2 physical volumes built in memory for tests: the label, the PV header
// with its area lists and metadata areas holding text in their ring, exactly
// where a test wants them (so that wrapped, oversized and damaged copies can
// be made), and the metadata text of a volume group.

#include <cstdint>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

struct LvmMdaSpec {
  uint64_t offset = 4096;     // of the area on the PV
  uint64_t size = 1 << 20;    // of the area
  uint64_t text_offset = 512; // of the text from the area's start (the ring begins at 512)
  std::string text;           // written into the ring, wrapping at the area's end
  uint64_t text_size = 0;     // the size the header states; 0: the text's own
  bool magic = true;          // write the area header's magic
};

struct LvmPvLayout {
  uint64_t size = 3 << 20;
  std::string id = "abcdefghijklmnopqrstuvwxyz012345";  // 32 bytes
  unsigned label_sector = 1;
  uint32_t header_offset = 32;
  std::vector<LvmMdaSpec> mdas;
  uint64_t data_offset = 1 << 20;  // the one data area
};

Bytes build_lvm_pv(const LvmPvLayout& layout);

// The 32-character identifier as the metadata writes it (6-4-4-4-4-4-6).
std::string lvm_metadata_id(const std::string& id32);

// A volume-group text: `vg { id, seqno, extent_size, physical_volumes {...},
// logical_volumes { <lvs> } }` with pv entries (name, metadata id, pe_start
// in sectors). `lvs` is pasted as written.
struct LvmPvEntrySpec {
  std::string name, id;
  uint64_t pe_start_sectors = 2048;
};
std::string lvm_vg_text(const std::string& vg, uint64_t seqno, uint64_t extent_sectors,
                        const std::vector<LvmPvEntrySpec>& pvs, const std::string& lvs);

}  // namespace zelto::test
