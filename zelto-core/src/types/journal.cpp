/*
 * Instantiates the journal entry's decoder and compact encoder that the header declares extern.
 */
#include "types/journal.hpp"

#include "types/codec.hpp"

namespace zelto {

template JournalEntry decode_text<JournalEntry>(std::string_view);
template void encode_compact<JournalEntry>(const JournalEntry&, std::string&);

}  // namespace zelto
