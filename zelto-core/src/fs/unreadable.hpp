#pragma once
// Metadata a file-system reader had to pass over because the source would not
// read it. The reader counts each such piece as it meets it and reports them
// all in one warning, so that no unreadable stretch is passed over without a
// word (carving does the same for the windows it cannot read).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

class UnreadableMetadata {
 public:
  // [at, at + bytes) of the source could not be read, losing the reader's
  // records first_record to last_record (both included). Records already
  // counted by an earlier call are counted once, so pieces are expected in
  // rising record order.
  void add(uint64_t at, uint64_t bytes, uint64_t first_record, uint64_t last_record);

  uint64_t pieces() const { return pieces_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t records() const { return records_; }

  // The one warning, or none when nothing was passed over. `fs` starts it
  // ("NTFS"), `structure` names what was lost with its article ("da MFT").
  std::optional<std::string> warning(std::string_view fs, std::string_view structure) const;

 private:
  uint64_t pieces_ = 0;
  uint64_t bytes_ = 0;
  uint64_t records_ = 0;
  std::optional<uint64_t> first_at_;
  std::optional<uint64_t> last_record_;
};

}  // namespace zelto
