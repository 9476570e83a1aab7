/*
 * Hashes a source window by window and gives digests only for a complete run in order, which are
 * then compared with those an image stores.
 */
#include "scan/whole_digest.hpp"

#include <utility>

namespace zelto {

void WholeReadDigest::take(uint64_t at, ByteSpan bytes) {
  // next_ never passes size_, so the subtraction cannot wrap, as adding a large length to next_
  // could.
  if (broken_ || at != next_ || bytes.size() > size_ - next_) {
    broken_ = true;
    return;
  }
  hasher_.update(bytes);
  next_ += bytes.size();
}

std::optional<HashDigests> WholeReadDigest::finish() {
  if (broken_ || next_ != size_) return std::nullopt;
  broken_ = true;  // the hasher's state is consumed
  return hasher_.finish();
}

bool stored_digests_match(const StoredDigests& stored, const HashDigests& computed) {
  // A digest that is not stored counts as matching.
  return (stored.md5.empty() || stored.md5 == computed.md5) && (stored.sha1.empty() || stored.sha1 == computed.sha1);
}

std::string stored_check_text(const StoredDigests& stored, bool match) {
  std::string values;
  if (!stored.md5.empty()) values += "MD5 " + stored.md5;
  if (!stored.sha1.empty()) values += (values.empty() ? "SHA-1 " : ", SHA-1 ") + stored.sha1;
  return std::string("Hashes gravados na imagem: ") + (match ? "confere" : "não confere") + " (" + values + ")";
}

}  // namespace zelto
