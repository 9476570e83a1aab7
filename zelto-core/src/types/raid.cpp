/*
 * Holds the single instantiation of each optional RaidSpec form; a form declared extern in the
 * header needs its counterpart here to link.
 */
#include "types/raid.hpp"

#include "types/codec.hpp"

namespace zelto {

template std::optional<RaidSpec> decode_value<std::optional<RaidSpec>>(const nlohmann::json&);
template std::optional<RaidSpec> decode_from<std::optional<RaidSpec>>(JsonReader&);
template std::optional<RaidSpec> decode_text<std::optional<RaidSpec>>(std::string_view);
template void encode_compact<std::optional<RaidSpec>>(const std::optional<RaidSpec>&, std::string&);

}  // namespace zelto
