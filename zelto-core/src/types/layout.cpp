/*
 * Instantiates the codec templates for the partition map once; the matching extern declarations in
 * the header keep other sources from generating their own copies, so both lists must change
 * together.
 */
#include "types/layout.hpp"

#include "types/codec.hpp"

namespace zelto {

template DiskLayout decode_text<DiskLayout>(std::string_view);
template DiskLayout decode_from<DiskLayout>(JsonReader&);
template std::optional<DiskLayout> decode_from<std::optional<DiskLayout>>(JsonReader&);
template nlohmann::json encode_value<DiskLayout>(const DiskLayout&);
template void encode_compact<DiskLayout>(const DiskLayout&, std::string&);
template std::vector<PartInfo> decode_value<std::vector<PartInfo>>(const nlohmann::json&);
template std::vector<PartInfo> decode_from<std::vector<PartInfo>>(JsonReader&);

}  // namespace zelto
