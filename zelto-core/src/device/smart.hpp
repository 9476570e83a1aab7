#pragma once
// Reading smartctl's JSON report of one disk (ATA/SATA or NVMe) into a
// health verdict: identification lines, counters, the attribute table, the
// findings behind the verdict, and advice. Pure: it reads only the value it
// is given, and never fails; what is missing or of another type is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/result_values.hpp"

namespace zelto {

// The advice given with every warning or failing verdict; its inner quotes
// and back-quotes belong to it.
inline constexpr std::string_view kImageAdvice =
    "Crie a imagem do disco primeiro (botão \"Criar imagem\" ou `zelto image`) e varra a cópia. "
    "Cada leitura extra pode piorar um disco com defeito.";

HealthReport parse_smart_report(const nlohmann::json& report);

// The raw value of the first ATA attribute row with this id, when it is an
// integer (later rows with the same id are not consulted).
std::optional<int64_t> smart_attribute_raw(const nlohmann::json& report, uint64_t id);

// The link speed text for "current" or "max".
std::optional<std::string> interface_speed(const nlohmann::json& report, std::string_view word);

// A report without health data: status "unknown", the given summary,
// everything else empty.
HealthReport unavailable_report(std::string summary);

// A byte count as the report shows it: decimal units, one decimal digit, a
// decimal comma ("500,1 GB", "512,0 B").
std::string smart_size_text(uint64_t bytes);

}  // namespace zelto
