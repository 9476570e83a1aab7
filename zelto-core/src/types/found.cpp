/*
 * Emits the JSON code for single and listed Found records that other sources link to.
 */
#include "types/found.hpp"

#include "types/codec.hpp"

namespace zelto {

template Found decode_text<Found>(std::string_view);
template Found decode_from<Found>(JsonReader&);
template std::vector<Found> decode_text<std::vector<Found>>(std::string_view);
template std::vector<Found> decode_from<std::vector<Found>>(JsonReader&);
template void encode_compact<Found>(const Found&, std::string&);
template void encode_pretty<Found>(const Found&, std::string&);
// Lists are instantiated for compact writing only; found.hpp must declare the same set extern.
template void encode_compact<std::vector<Found>>(const std::vector<Found>&, std::string&);

}  // namespace zelto
