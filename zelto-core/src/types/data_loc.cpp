/*
 * Emits the DataLoc JSON code that other sources link to, since the header declares these forms
 * extern.
 */
#include "types/data_loc.hpp"

#include "types/codec.hpp"

namespace zelto {

template DataLoc decode_text<DataLoc>(std::string_view);
template DataLoc decode_from<DataLoc>(JsonReader&);
template void encode_compact<DataLoc>(const DataLoc&, std::string&);
template void encode_pretty<DataLoc>(const DataLoc&, std::string&);

}  // namespace zelto
