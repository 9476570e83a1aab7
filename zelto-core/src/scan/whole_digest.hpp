#pragma once
// The digests of a source that a scan read whole. An image that stores the
// digests of its acquisition (an E01 set) can be checked against them at no
// extra read when carving reads every byte of it anyway: the windows are
// hashed as carving takes them, in source order. Only an unbroken run from the
// first byte to the last gives digests; a window read around bad sectors, a
// hole passed over or a resumed scan leaves the check undone, never guessed.

#include <cstdint>
#include <optional>
#include <string>

#include "hash/multi_hasher.hpp"
#include "open/open.hpp"
#include "source/binary.hpp"

namespace zelto {

class WholeReadDigest {
 public:
  explicit WholeReadDigest(uint64_t size) : size_(size) {}
  // A window read cleanly at `at`: hashed when it follows the bytes hashed
  // so far, else the run is broken.
  void take(uint64_t at, ByteSpan bytes);
  // A window that was not read whole: the run is broken.
  void lose() { broken_ = true; }
  // The digests when every byte of the source was taken in order.
  std::optional<HashDigests> finish();

 private:
  MultiHasher hasher_;
  uint64_t size_;
  uint64_t next_ = 0;
  bool broken_ = false;
};

// Whether each digest the image stores equals the one computed.
bool stored_digests_match(const StoredDigests& stored, const HashDigests& computed);

// The job's notice of the check: "Hashes gravados na imagem: confere (MD5 …,
// SHA-1 …)", or "não confere", naming the stored values.
std::string stored_check_text(const StoredDigests& stored, bool match);

}  // namespace zelto
