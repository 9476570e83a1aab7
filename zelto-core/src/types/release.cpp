/*
 * Keeps the codec engine behind one plain function, so callers compile without it.
 */
#include "types/release.hpp"

#include "types/codec.hpp"

namespace zelto {

Release release_from_json(std::string_view text) { return decode_text<Release>(text); }

}  // namespace zelto
