/*
 * Tallies the metadata pieces a reader could not read and words them as a single Portuguese
 * warning, absent until a piece has been counted.
 */
#include "fs/unreadable.hpp"

namespace zelto {

void UnreadableMetadata::add(uint64_t at, uint64_t bytes, uint64_t first_record, uint64_t last_record) {
  if (bytes == 0 || last_record < first_record) return;
  ++pieces_;
  // The byte total stops at UINT64_MAX instead of wrapping round to a small number.
  bytes_ = bytes > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + bytes;
  if (!first_at_) first_at_ = at;
  // Neighbouring pieces can share a record: after records 0 to 3, a piece holding 3 to 5 starts at
  // 4 and adds 2.
  if (last_record_ && first_record <= *last_record_) {
    if (last_record <= *last_record_) return;
    first_record = *last_record_ + 1;
  }
  records_ += last_record - first_record + 1;
  last_record_ = last_record;
}

std::optional<std::string> UnreadableMetadata::warning(std::string_view fs, std::string_view structure) const {
  if (pieces_ == 0) return std::nullopt;
  const std::string bytes = std::to_string(bytes_);
  // This is the piece added first, not necessarily the lowest offset, since runs may lie in any
  // order.
  const std::string first = std::to_string(first_at_.value_or(0));
  const std::string records = std::to_string(records_) + (records_ == 1 ? " registro" : " registros");
  std::string text(fs);
  if (pieces_ == 1)
    return text + ": um trecho " + std::string(structure) + " não pôde ser lido (" + bytes +
           " bytes a partir da posição " + first + ", " + records +
           ") e foi ignorado; arquivos apagados registrados nele podem não aparecer.";
  return text + ": " + std::to_string(pieces_) + " trechos " + std::string(structure) + " não puderam ser lidos (" +
         bytes + " bytes ao todo, o primeiro na posição " + first + ", " + records +
         ") e foram ignorados; arquivos apagados registrados neles podem não aparecer.";
}

}  // namespace zelto
