/*
 * Compiles the scan options' codec forms; the matching extern declarations stop including sources
 * from instantiating them implicitly.
 */
#include "types/scan_options.hpp"

#include "types/codec.hpp"

namespace zelto {

template ScanOptions decode_value<ScanOptions>(const nlohmann::json&);
template ScanOptions decode_from<ScanOptions>(JsonReader&);
template ScanOptions decode_text<ScanOptions>(std::string_view);
template void encode_compact<ScanOptions>(const ScanOptions&, std::string&);

}  // namespace zelto
