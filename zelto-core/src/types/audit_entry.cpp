/*
 * Instantiates Entry's codec where AnyValue, only forward-declared in the header, is complete.
 */
#include "types/audit_entry.hpp"

#include "types/any_value.hpp"
#include "types/codec.hpp"

namespace zelto {

template Entry decode_text<Entry>(std::string_view);
template void encode_compact<Entry>(const Entry&, std::string&);

}  // namespace zelto
