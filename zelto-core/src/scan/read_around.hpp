#pragma once
// Reading a failing disk around its unreadable sectors, the way data-rescue
// tools do: a read that fails is repeated in smaller steps (64 KiB, 4 KiB,
// then one sector) so that only the sectors that cannot be read are left
// out, and everything else is still examined.

#include <cstdint>
#include <span>
#include <vector>

#include "source/byte_source.hpp"
#include "types/data_loc.hpp"

namespace zelto {

// Unreadable bytes as sorted, merged runs.
class Spans {
 public:
  void add(uint64_t at, uint64_t len);
  void add(const Spans& other);
  // Bytes from `offset` up to the next run (UINT64_MAX when none follows); 0
  // when `offset` lies inside one.
  uint64_t room(uint64_t offset) const;
  const std::vector<Extent>& runs() const { return runs_; }
  uint64_t bytes() const;
  bool empty() const { return runs_.empty(); }
  void clear() { runs_.clear(); }

 private:
  std::vector<Extent> runs_;
};

struct AroundRead {
  size_t got = 0;     // bytes placed before the source ended
  bool gone = false;  // the source itself is gone (device_gone); nothing more was read
};

// Fills `out` with the bytes at `at`. Pieces whose read fails are read again
// in smaller steps; a sector that still fails is zero-filled and its bytes
// (exactly those of `out`) go into `bad`.
AroundRead read_around(const ByteSource& src, uint64_t at, std::span<uint8_t> out, Spans& bad);

// The source as the header probe sees it while carving a failing disk: an
// unreadable sector reads as the end of the data. A read that would reach a
// sector known to be unreadable gives the bytes before it, one starting on
// such a sector gives none without asking the disk again, and one that fails
// where nothing is known yet is read again in steps up to the failing sector,
// which is then remembered. So a file lying beside bad sectors is sized as on
// a sound disk, and one cut by them is sized as a cut file (its confidence
// says so) instead of being missed. A gone source still fails. On a sound
// disk every read goes straight through. One thread only.
class ReadAroundSource final : public ByteSource {
 public:
  // `known`: unreadable runs found by the carving loop; it may grow between reads.
  ReadAroundSource(const ByteSource& inner, const Spans& known) : inner_(inner), known_(known) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return inner_.gone(); }

 private:
  const ByteSource& inner_;
  const Spans& known_;
  mutable Spans met_;  // sectors the probe's own reads found unreadable
};

}  // namespace zelto
