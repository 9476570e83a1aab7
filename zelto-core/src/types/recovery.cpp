/*
 * Compiles the codec engine for the recovery records; each line pairs with an extern template
 * declaration in the header, and dropping one can leave its callers with an undefined symbol at
 * link time.
 */
#include "types/recovery.hpp"

#include "types/codec.hpp"

namespace zelto {

template RecoveredFile decode_from<RecoveredFile>(JsonReader&);
template RecoveredFile decode_text<RecoveredFile>(std::string_view);
template void encode_compact<RecoveredFile>(const RecoveredFile&, std::string&);
template RecoverReport decode_from<RecoverReport>(JsonReader&);
template RecoverReport decode_text<RecoverReport>(std::string_view);
template void encode_compact<RecoverReport>(const RecoverReport&, std::string&);
template nlohmann::json encode_value<RecoverReport>(const RecoverReport&);
// A list of reports is a separate instantiation; the single-report forms do not supply it.
template std::vector<RecoverReport> decode_from<std::vector<RecoverReport>>(JsonReader&);
template void encode_compact<std::vector<RecoverReport>>(const std::vector<RecoverReport>&, std::string&);

}  // namespace zelto
