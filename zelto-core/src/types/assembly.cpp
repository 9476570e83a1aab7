/*
 * Compiles the codec templates for Assembly and for lists of secrets and saved keys. The header
 * declares the same forms extern, so one used elsewhere but dropped here would fail to link.
 */
#include "types/assembly.hpp"

#include "types/codec.hpp"

namespace zelto {

template Assembly decode_value<Assembly>(const nlohmann::json&);
template Assembly decode_from<Assembly>(JsonReader&);
template Assembly decode_text<Assembly>(std::string_view);
template void encode_compact<Assembly>(const Assembly&, std::string&);
template std::vector<SecretInput> decode_value<std::vector<SecretInput>>(const nlohmann::json&);
template std::vector<SecretInput> decode_text<std::vector<SecretInput>>(std::string_view);
template std::vector<SavedKey> decode_value<std::vector<SavedKey>>(const nlohmann::json&);
template std::vector<SavedKey> decode_text<std::vector<SavedKey>>(std::string_view);

}  // namespace zelto
