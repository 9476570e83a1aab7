/*
 * Instantiates the codec forms for an optional checkpoint and for range lists, matching the extern
 * declarations in the header one for one.
 */
#include "types/checkpoint.hpp"

#include "types/codec.hpp"

namespace zelto {

template std::optional<Checkpoint> decode_from<std::optional<Checkpoint>>(JsonReader&);
template std::optional<Checkpoint> decode_text<std::optional<Checkpoint>>(std::string_view);
template void encode_compact<std::optional<Checkpoint>>(const std::optional<Checkpoint>&, std::string&);
template std::vector<RangeState> decode_text<std::vector<RangeState>>(std::string_view);

}  // namespace zelto
