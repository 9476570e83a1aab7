/*
 * Wraps decode_value for the two report records, so callers need not include the codec header.
 */
#include "types/case_report.hpp"

#include "types/codec.hpp"

namespace zelto {

CaseInfo case_info_from_value(const nlohmann::json& value) { return decode_value<CaseInfo>(value); }

Hashes hashes_from_value(const nlohmann::json& value) { return decode_value<Hashes>(value); }

}  // namespace zelto
