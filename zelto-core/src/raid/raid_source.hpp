#pragma once
// One software RAID array read as one volume: every read is mapped onto the
// member sources with the Linux md driver's geometry (levels, the six parity
// layouts, near/far/offset copies of RAID 10), and data on a missing member is
// rebuilt from parity or from another copy. md arrays, LVM raid segments and
// geometries found by discovery all read through this one source.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "source/byte_source.hpp"
#include "types/enums.hpp"

namespace zelto {

// One slot of an array. A missing member has no source.
struct RaidMember {
  SourcePtr source;
  uint64_t data_offset = 0;  // bytes of the member before the array's data
};

struct RaidParams {
  std::vector<RaidMember> members;  // in array order (role 0 first)
  uint64_t chunk = 0;               // stripe unit, bytes
  uint64_t member_limit = 0;        // largest data bytes used per member; 0: no limit
  uint32_t near = 0;                // RAID 10: copies on neighbouring members (0 counts as 1)
  uint32_t far = 0;                 // RAID 10: copies in far areas (0 counts as 1)
  bool offset_layout = false;       // RAID 10: far copies in the next chunk row
  RaidLayout layout = RaidLayout::LeftSymmetric;  // parity placement of RAID 4, 5 and 6
  RaidLevel level = RaidLevel::R0;
};

// Immutable once built; any number of threads may read it at once (each read
// owns its rebuild buffers).
class RaidSource final : public ByteSource {
 public:
  uint64_t size() const override { return size_; }
  // Striped levels answer the full (cut) length or throw; linear may answer
  // less when a member ends early. Read failures are I/O errors: "membro
  // ausente", "nenhuma cópia legível", "RAID 6 sem redundância suficiente
  // nesta linha", "cópias ausentes", or the failing member's own error.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;

  const RaidParams& params() const { return params_; }
  uint64_t member_size() const { return member_size_; }

 private:
  friend std::variant<std::shared_ptr<const RaidSource>, std::string> raid_source_new(RaidParams params);
  RaidSource(RaidParams params, uint64_t size, uint64_t member_size)
      : params_(std::move(params)), size_(size), member_size_(member_size) {}
  bool read_rows_gathered(uint64_t first_row, uint64_t rows, std::span<uint8_t> out) const;

  RaidParams params_;
  uint64_t size_;
  uint64_t member_size_;
};

using RaidSourcePtr = std::shared_ptr<const RaidSource>;
// The built array, or the text saying why the parameters do not make one.
using RaidSourceResult = std::variant<RaidSourcePtr, std::string>;

// Validates the parameters against the members and builds the array. The
// texts: "RAID sem membros", "faltam {} membro(s); {} tolera no máximo {}",
// "parâmetros de RAID 10 inválidos", "poucos membros para o nível", and for a
// striped level with no chunk kRaidChunkZeroText.
RaidSourceResult raid_source_new(RaidParams params);

inline constexpr const char* kRaidChunkZeroText = "chunk 0 não define a distribuição do RAID";

// Sum over the present members of (size − data offset), a negative difference
// counting as 0.
uint64_t linear_size(std::span<const RaidMember> members);

// `length` bytes of member `index` at member offset `member_offset` (counted
// from its data offset) in a new zero-filled buffer; a member that ends early
// leaves the rest zero. A missing member fails with "membro ausente".
Bytes raid_read_member_chunk(uint64_t length, std::span<const RaidMember> members, uint64_t member_offset,
                             size_t index);

// Where the array's byte at `offset` is kept: the slot (array position)
// holding it and the offset on that slot past its data offset. For striped
// levels with one place per byte (RAID 0, 4, 5 and 6); no value for the
// others, for a chunk of 0, for too few slots, or where the arithmetic
// would pass 64 bits. The bytes of a missing slot are rebuilt from the
// other slots at the same offset.
struct RaidPlace {
  size_t slot = 0;
  uint64_t member_offset = 0;
  bool operator==(const RaidPlace&) const = default;
};
std::optional<RaidPlace> raid_data_place(RaidLevel level, RaidLayout layout, size_t slots, uint64_t chunk,
                                         uint64_t offset);

// The slots holding a row's parity (P) and, for RAID 6, its syndrome (Q).
// No value for levels without parity or for too few slots.
struct RaidParitySlots {
  size_t p = 0;
  std::optional<size_t> q;
};
std::optional<RaidParitySlots> raid_parity_slots(RaidLevel level, RaidLayout layout, size_t slots, uint64_t row);

// Multiplicative inverse in GF(2^8) with the polynomial 0x11D, as x^254; the
// inverse of 0 is 0.
uint8_t gf256_inv(uint8_t x);
// Product in GF(2^8) with the polynomial 0x11D.
uint8_t gf256_mul(uint8_t a, uint8_t b);

}  // namespace zelto
