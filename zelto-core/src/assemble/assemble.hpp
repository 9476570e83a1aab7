#pragma once
// Storage assembly: one opened source and the examiner's multi-disk and unlock
// options in, the combined address space out, with the partitions of every
// volume placed in it. RAID, LVM and encrypted-volume readers plug in here;
// a source without any of them assembles to itself.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "source/byte_source.hpp"
#include "types/assembly.hpp"
#include "types/layout.hpp"

namespace zelto {

// An encrypted volume unlocked during assembly; its plaintext replaces its
// ciphertext at `start`.
struct OpenedVolume {
  std::string kind;  // "luks", "bitlocker", "filevault" or "?"
  std::string description;
  uint64_t start = 0;  // offset of the encrypted volume in the combined space
  uint64_t size = 0;   // bytes of plaintext
};

// An encrypted volume left closed: readable as ciphertext only.
struct LockedVolume {
  std::string kind;
  std::string reason;
  uint64_t start = 0;
};

struct Assembled {
  std::vector<OpenedVolume> opened;
  std::vector<LockedVolume> locked;
  std::vector<SavedKey> keys;
  std::vector<PartInfo> parts;    // partitions of placed volumes, combined-space offsets
  std::vector<uint64_t> covered;  // starts of ranges that are members of placed volumes
  std::vector<std::string> messages;
  SourcePtr source;          // the combined space
  bool raid_member = false;  // the source itself is a member of an assembled RAID
  // Ranges of the combined space read through a RAID geometry that
  // discovery found (no metadata, not given whole by the examiner): what is
  // read there is only as right as the geometry.
  std::vector<Gap> discovered;
};

// One source and the examiner's options in, the combined space out: the
// source keeps its bytes at its own offsets; every RAID array (from md
// superblocks or from the RaidSpec) and LVM logical volume is placed behind
// its end on a 1 MiB boundary with at least 1 MiB free before it; every
// unlocked encrypted volume's plaintext replaces its ciphertext in place.
// Nested stacks are taken apart in up to four passes. Runs on the caller's
// thread, keeps nothing, writes nothing. Throws CoreError (message) when the
// options ask for what cannot be built: an unreadable key file or bad key
// text (before any disk is read), a member that does not open, RAID
// parameters that do not fit or cannot be discovered. Each encrypted volume
// gets a budget of key derivations (past it the volume stays closed, saying
// why); `stop` is the job's stop check: once it answers true the unlock under
// way ends and UnlockInterrupted (crypt/kdf.hpp) is thrown.
Assembled assemble_storage(SourcePtr source, const Assembly& assembly, std::function<bool()> stop = {});

// Whether the options give anything to derive keys from (passphrases, key
// files, keys): only then may unlocking take long, and only then does it need
// a job that can be stopped.
bool assembly_derives_keys(const Assembly& assembly);

// The partition map of an assembled source, as inspect answers it and the
// scan works on it: the source's own table emptied when the source is itself
// a RAID member (shown as "membro de RAID"), then each partition of the
// assembled volumes added in order unless one with the same start is already
// listed; the gaps lose whatever an assembled volume's partition covers (a
// piece left of 1 MiB or less is no gap).
void place_assembled_parts(DiskLayout& layout, bool raid_member, const std::vector<PartInfo>& parts);

// What the assembly tells the examiner, in two wordings: inspect adds these
// to the layout's warnings (the assembly's messages, then each volume opened,
// then each left locked) ...
std::vector<std::string> inspect_assembly_warnings(const Assembled& assembled);
// ... and a new scan job starts its warnings with these (each volume opened,
// each left locked, then the messages).
std::vector<std::string> scan_assembly_warnings(const Assembled& assembled);

}  // namespace zelto
